#include "Logger.h"
#include "support/ReadAll.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

TEST(LoggerTest, InstalledSinkGetsEachLineUnchangedAndIsReplaceable) {
    Logger* logger = Logger::getDefaultInstance();
    ASSERT_EQ(logger, Logger::getDefaultInstance());
    std::vector<std::string> first;
    std::vector<std::string> second;
    Logger::Sink before = logger->setSink([&](const std::string& line) { first.push_back(line); });
    logger->log("Talvane[90] -> Talvane: Exception caught.");
    logger->log("");
    Logger::Sink replaced = logger->setSink([&](const std::string& line) { second.push_back(line); });
    logger->log("with\nnewline");
    logger->setSink(before);
    ASSERT_TRUE(replaced);
    replaced("through the returned sink");
    EXPECT_EQ(first,
              (std::vector<std::string>{"Talvane[90] -> Talvane: Exception caught.", "", "through the returned sink"}));
    EXPECT_EQ(second, std::vector<std::string>{"with\nnewline"});
}

// Standard error is pointed at a pipe while threads log; each line must arrive
// whole, in one piece, however the threads interleave. Lines longer than the
// pipe's atomic write size (4096 bytes on Linux) are copied by the kernel in
// pieces, and another thread's line must not come between them.
TEST(LoggerTest, LinesOfManyThreadsReachStandardErrorWhole) {
    struct Case {
        size_t fillerLength;
        int lines; ///< per thread
    };
    const Case cases[] = {{300, 200}, {20000, 40}};
    for (const Case& c : cases) {
        SCOPED_TRACE("line length " + std::to_string(c.fillerLength));
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        int savedStderr = ::dup(STDERR_FILENO);
        ASSERT_GE(savedStderr, 0);
        ASSERT_GE(::dup2(fds[1], STDERR_FILENO), 0);
        ::close(fds[1]);

        std::string received;
        std::thread reader([&] { received = readAll(fds[0]); });

        const int threads = 8;
        const std::string filler(c.fillerLength, 'x');
        Logger::Sink before = Logger::getDefaultInstance()->setSink(Logger::Sink());
        std::vector<std::thread> writers;
        for (int t = 0; t < threads; ++t) {
            writers.emplace_back([&, t] {
                for (int i = 0; i < c.lines; ++i) {
                    Logger::getDefaultInstance()->log("T" + std::to_string(t) + " " + std::to_string(i) + " " + filler);
                }
            });
        }
        for (std::thread& w : writers) {
            w.join();
        }
        Logger::getDefaultInstance()->setSink(before);
        ::dup2(savedStderr, STDERR_FILENO); // closes the pipe's last write end
        ::close(savedStderr);
        reader.join();
        ::close(fds[0]);

        std::map<int, int> next; // thread -> next expected line
        size_t start = 0;
        int count = 0;
        while (start < received.size()) {
            size_t end = received.find('\n', start);
            ASSERT_NE(end, std::string::npos);
            const std::string line = received.substr(start, end - start);
            start = end + 1;
            int t = -1;
            int i = -1;
            int consumed = 0;
            ASSERT_EQ(std::sscanf(line.c_str(), "T%d %d %n", &t, &i, &consumed), 2) << line.substr(0, 80);
            ASSERT_TRUE(line.compare(static_cast<size_t>(consumed), std::string::npos, filler) == 0)
                << line.substr(0, 80);
            ASSERT_EQ(i, next[t]) << line.substr(0, 80);
            ++next[t];
            ++count;
        }
        EXPECT_EQ(count, threads * c.lines);
    }
}

// On standard error a line repeated in a flood is written a few times a
// second; the count of the rest follows once its second is over. Other lines
// pass meanwhile.
TEST(LoggerTest, RepeatsBeyondTheLimitAreCountedNotWritten) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const int savedStderr = ::dup(STDERR_FILENO);
    ASSERT_GE(::dup2(fds[1], STDERR_FILENO), 0);
    ::close(fds[1]);
    std::string received;
    std::thread reader([&] { received = readAll(fds[0]); });
    const Logger::Sink before = Logger::getDefaultInstance()->setSink(Logger::Sink());

    const std::string repeated = "Flood[7] -> TALVANE: refused";
    for (int i = 0; i < 1000; ++i) {
        Logger::getDefaultInstance()->log(repeated);
        Logger::getDefaultInstance()->log("Other[1] -> number " + std::to_string(i));
    }
    // The second is over: the next line brings the count first.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    Logger::getDefaultInstance()->log(repeated);

    Logger::getDefaultInstance()->setSink(before);
    ::dup2(savedStderr, STDERR_FILENO);
    ::close(savedStderr);
    reader.join();
    ::close(fds[0]);
    std::vector<std::string> lines;
    std::istringstream in(received);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 1000u + Logger::kRepeatsPerSecond + 2) << "every other line is there";
    EXPECT_EQ(std::count(lines.begin(), lines.end() - 2, repeated), Logger::kRepeatsPerSecond);
    const std::vector<std::string> last = {"Logger[30] -> left out " +
                                               std::to_string(1000 - Logger::kRepeatsPerSecond) +
                                               " repeats of: " + repeated,
                                           repeated};
    EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()), last);
}
