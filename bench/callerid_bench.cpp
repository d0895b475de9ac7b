// How long identifying a caller takes on a busy machine: authorizeCaller with
// 1,000 extra loopback connections open, against the time `ss -tnpH` takes to
// report the process of the same socket, measured in the same run.
//
//   callerid_bench [extra-connections] [rounds]
#include "CallerIdentification.h"

#include "Logger.h"
#include "PlatformApi.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

typedef std::chrono::steady_clock Clock;

void fail(const char* what) {
    std::perror(what);
    std::exit(1);
}

sockaddr_in nameOf(int fd, bool peer) {
    sockaddr_in sa{};
    socklen_t length = sizeof sa;
    int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &length)
                  : ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length);
    if (rc != 0) {
        fail("getsockname");
    }
    return sa;
}

int listenOnLoopback() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 4096) != 0) {
        fail("listen");
    }
    return fd;
}

/// Connects a client to the listener and accepts it: {client, accepted}.
std::pair<int, int> connectPair(int listener) {
    sockaddr_in to = nameOf(listener, false);
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    if (client < 0 || ::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        fail("connect");
    }
    int accepted = ::accept(listener, nullptr, nullptr);
    if (accepted < 0) {
        fail("accept");
    }
    return {client, accepted};
}

double median(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    size_t n = samples.size();
    return n % 2 == 1 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
}

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

/// Runs ss for the one socket and returns whether its output names our process.
bool ssReportsOwner(const std::string& filter, const std::string& expected) {
    int out[2];
    if (::pipe(out) != 0) {
        fail("pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string args = filter;
    std::vector<std::string> words = {"ss", "-tnpH"};
    size_t start = 0;
    while (start < args.size()) {
        size_t end = args.find(' ', start);
        if (end == std::string::npos) {
            end = args.size();
        }
        words.push_back(args.substr(start, end - start));
        start = end + 1;
    }
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(&word[0]);
    }
    argv.push_back(nullptr);
    pid_t child = 0;
    if (posix_spawnp(&child, "ss", &actions, nullptr, argv.data(), environ) != 0) {
        fail("posix_spawnp ss");
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string output;
    char chunk[4096];
    ssize_t got;
    while ((got = ::read(out[0], chunk, sizeof chunk)) > 0) {
        output.append(chunk, static_cast<size_t>(got));
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return output.find(expected) != std::string::npos;
}

} // namespace

int main(int argc, char** argv) {
    const int extra = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 51;

    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);

    // Nothing is logged on the measured path; fail loudly if something is.
    int loggedLines = 0;
    Logger::getDefaultInstance()->setSink([&loggedLines](const std::string&) { ++loggedLines; });

    int listener = listenOnLoopback();
    std::vector<int> held;
    for (int i = 0; i < extra; ++i) {
        std::pair<int, int> pair = connectPair(listener);
        held.push_back(pair.first);
        held.push_back(pair.second);
    }
    std::pair<int, int> measured = connectPair(listener);
    const sockaddr_in peer = nameOf(measured.second, true);
    const sockaddr_in server = nameOf(measured.second, false);
    const DWORD peerAddress = ntohl(peer.sin_addr.s_addr), peerPort = ntohs(peer.sin_port);
    const DWORD serverAddress = ntohl(server.sin_addr.s_addr), serverPort = ntohs(server.sin_port);

    const std::string filter = "src 127.0.0.1:" + std::to_string(peerPort) + " dst 127.0.0.1:" +
                               std::to_string(serverPort);
    const std::string owner = "pid=" + std::to_string(::getpid()) + ",";

    std::vector<double> ours, baseline;
    int refused = 0, unreported = 0;
    // Interleaved, so that both see the same machine.
    for (int round = 0; round < rounds; ++round) {
        Clock::time_point start = Clock::now();
        if (!authorizeCaller(peerAddress, peerPort, serverAddress, serverPort)) {
            ++refused;
        }
        ours.push_back(millisecondsSince(start));

        start = Clock::now();
        if (!ssReportsOwner(filter, owner)) {
            ++unreported;
        }
        baseline.push_back(millisecondsSince(start));
    }

    // The whole machine's table is walked, so other programs' sockets count too.
    DWORD size = 0;
    GetExtendedTcpTable(nullptr, &size, true, TCP_FAMILY_IPV4, TCP_TABLE_OWNER_PID_ALL, 0);
    const DWORD machineRows = (size - tcpTableSize(0)) / static_cast<DWORD>(sizeof(TcpRowOwnerPid));

    const double oursMedian = median(ours);
    const double baselineMedian = median(baseline);
    std::printf("callerid_bench: %d extra loopback connections (%d sockets; %u rows in the machine's table), %d rounds\n",
                extra, 2 * extra + 3, machineRows, rounds);
    std::printf("  authorizeCaller          median %8.3f ms  (min %.3f, max %.3f)\n", oursMedian,
                *std::min_element(ours.begin(), ours.end()), *std::max_element(ours.begin(), ours.end()));
    std::printf("  ss -tnpH <that socket>   median %8.3f ms  (min %.3f, max %.3f)\n", baselineMedian,
                *std::min_element(baseline.begin(), baseline.end()),
                *std::max_element(baseline.begin(), baseline.end()));
    std::printf("  ratio authorizeCaller / ss: %.2f\n", oursMedian / baselineMedian);
    // Reset rather than close, so that the run leaves no TIME_WAIT rows behind.
    held.push_back(measured.first);
    held.push_back(measured.second);
    for (int fd : held) {
        linger reset{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(fd);
    }
    ::close(listener);
    if (refused != 0 || unreported != 0 || loggedLines != 0) {
        std::printf("  ERROR: %d refusals, %d ss runs without the owner, %d log lines\n", refused, unreported,
                    loggedLines);
        return 1;
    }
    return 0;
}
