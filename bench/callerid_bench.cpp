// How long identifying a caller takes on a busy machine: authorizeCaller with
// 1,000 and 5,000 extra loopback connections open, against the time `ss -tnpH`
// takes to report the process of the same socket, measured in the same run.
//
// The extra connections (both ends of each) are held by another process started
// before the caller, as a busy machine's are; the caller is the newest process.
// A last figure per level has the server's own process as the caller, which the
// owner search looks at last, after every other process and so also after the
// extras' holder: listing a process's descriptors is what the search pays for.
//
//   callerid_bench [levels, e.g. 1000,5000] [rounds]
#include "CallerIdentification.h"
#include "support/HeldChild.h"

#include "Logger.h"
#include "PlatformApi.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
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

/// Closes with a reset, so that the run leaves no TIME_WAIT rows behind.
void resetAndClose(int fd) {
    linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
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
bool ssReportsOwner(const std::string& source, const std::string& destination, const std::string& expected) {
    int out[2];
    if (::pipe(out) != 0) {
        fail("pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> words = {"ss", "-tnpH", "src", source, "dst", destination};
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

/// TCP sockets of every state on the machine (this network namespace).
long machineSockets() {
    long rows = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        for (bool heading = true; std::getline(in, line); heading = false) {
            rows += heading ? 0 : 1;
        }
    }
    return rows;
}

struct Measured {
    int client = -1;
    int accepted = -1;
    DWORD peerAddress = 0, peerPort = 0, serverAddress = 0, serverPort = 0;
};

Measured measuredConnection(int listener) {
    Measured m;
    std::pair<int, int> pair = connectPair(listener);
    m.client = pair.first;
    m.accepted = pair.second;
    const sockaddr_in peer = nameOf(m.accepted, true);
    const sockaddr_in server = nameOf(m.accepted, false);
    m.peerAddress = ntohl(peer.sin_addr.s_addr);
    m.peerPort = ntohs(peer.sin_port);
    m.serverAddress = ntohl(server.sin_addr.s_addr);
    m.serverPort = ntohs(server.sin_port);
    return m;
}

/// One authorizeCaller of the measured connection, in ms; counts refusals.
double timeAuthorize(const Measured& m, int& refused) {
    const Clock::time_point start = Clock::now();
    if (!authorizeCaller(m.peerAddress, m.peerPort, m.serverAddress, m.serverPort)) {
        ++refused;
    }
    return millisecondsSince(start);
}

/// The connection query alone, in ms: with a diagnostics handle per call (as
/// the service opens it) or with one kept across calls.
double timeQuery(const Measured& m, HANDLE kept, int& missed) {
    const Clock::time_point start = Clock::now();
    HANDLE diagnostics = kept != nullptr ? kept : OpenTcpDiagnostics();
    const TcpConnectionKey key = {m.peerAddress, m.peerPort, m.serverAddress, m.serverPort};
    TcpConnectionInfo info{};
    if (QueryTcpConnection(diagnostics, &key, &info) != ERROR_SUCCESS) {
        ++missed;
    }
    if (kept == nullptr) {
        CloseHandle(diagnostics);
    }
    return millisecondsSince(start);
}

/// What the rounds of one level measured, in ms, and what went wrong.
struct Samples {
    std::vector<double> ours, perCall, kept, baseline, selfCalls;
    long sockets = 0;
    int refused = 0, missed = 0, unreported = 0, loggedLines = 0;
};

/// `rounds` rounds of one level. This process is the server. The extra
/// connections are another process's, started first; the caller is the newest
/// process. Then the caller is this process itself, which the search looks at
/// last.
void runLevel(int extra, int rounds, Samples& samples) {
    int loggedLines = 0;
    Logger::getDefaultInstance()->setSink([&loggedLines](const std::string&) { ++loggedLines; });
    // Flushed first, so that a child that fails does not repeat the output.
    std::fflush(stdout);
    support::HeldChild holder([extra] {
        const int listener = listenOnLoopback();
        for (int i = 0; i < extra; ++i) {
            const std::pair<int, int> pair = connectPair(listener);
            // Reset when the holder ends, as resetAndClose would.
            const linger reset{1, 0};
            ::setsockopt(pair.first, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            ::setsockopt(pair.second, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        }
        return true;
    });
    if (!holder.worked()) {
        fail("holder");
    }
    const int listener = listenOnLoopback();
    const sockaddr_in listening = nameOf(listener, false);
    support::HeldChild client([&listening] {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&listening), sizeof listening) != 0) {
            fail("connect");
        }
        return true;
    });
    if (!client.worked()) {
        fail("client");
    }
    Measured m;
    m.accepted = ::accept(listener, nullptr, nullptr);
    if (m.accepted < 0) {
        fail("accept");
    }
    const sockaddr_in peer = nameOf(m.accepted, true);
    m.peerAddress = ntohl(peer.sin_addr.s_addr);
    m.peerPort = ntohs(peer.sin_port);
    m.serverAddress = ntohl(listening.sin_addr.s_addr);
    m.serverPort = ntohs(listening.sin_port);
    const std::string source = "127.0.0.1:" + std::to_string(m.peerPort);
    const std::string destination = "127.0.0.1:" + std::to_string(m.serverPort);
    const std::string owner = "pid=" + std::to_string(client.pid()) + ",";

    HANDLE keptHandle = OpenTcpDiagnostics();
    // Interleaved, so that all see the same machine.
    for (int round = 0; round < rounds; ++round) {
        samples.ours.push_back(timeAuthorize(m, samples.refused));
        samples.perCall.push_back(timeQuery(m, nullptr, samples.missed));
        samples.kept.push_back(timeQuery(m, keptHandle, samples.missed));
        const Clock::time_point start = Clock::now();
        if (!ssReportsOwner(source, destination, owner)) {
            ++samples.unreported;
        }
        samples.baseline.push_back(millisecondsSince(start));
    }
    CloseHandle(keptHandle);
    client.release();
    resetAndClose(m.accepted);

    // This process as the caller: every other process is searched first.
    const Measured self = measuredConnection(listener);
    for (int round = 0; round < rounds; ++round) {
        samples.selfCalls.push_back(timeAuthorize(self, samples.refused));
    }
    samples.sockets = std::max(samples.sockets, machineSockets());
    resetAndClose(self.client);
    resetAndClose(self.accepted);
    ::close(listener);
    holder.release();
    samples.loggedLines += loggedLines;
}

int report(int extra, const Samples& s) {
    const double oursMedian = median(s.ours);
    const double baselineMedian = median(s.baseline);
    std::printf(
        "callerid_bench: %d extra loopback connections held by another process, %zu rounds; "
        "%ld TCP sockets on the machine\n",
        extra, s.ours.size(), s.sockets);
    std::printf("  authorizeCaller          median %8.3f ms  (min %.3f, max %.3f)\n", oursMedian,
                *std::min_element(s.ours.begin(), s.ours.end()), *std::max_element(s.ours.begin(), s.ours.end()));
    std::printf("  connection query         median %8.4f ms  (handle per call; %.4f ms with one kept)\n",
                median(s.perCall), median(s.kept));
    std::printf("  ss -tnpH <that socket>   median %8.3f ms  (min %.3f, max %.3f)\n", baselineMedian,
                *std::min_element(s.baseline.begin(), s.baseline.end()),
                *std::max_element(s.baseline.begin(), s.baseline.end()));
    std::printf("  ratio authorizeCaller / ss: %.3f\n", oursMedian / baselineMedian);
    std::printf("  authorizeCaller, the server's own process the caller (searched last): median %.3f ms\n",
                median(s.selfCalls));
    if (s.refused != 0 || s.missed != 0 || s.unreported != 0 || s.loggedLines != 0) {
        std::printf("  ERROR: %d refusals, %d queries without an answer, %d ss runs without the owner, %d log lines\n",
                    s.refused, s.missed, s.unreported, s.loggedLines);
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string levels = argc > 1 ? argv[1] : "1000,5000";
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 51;

    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);

    std::vector<int> extras;
    size_t start = 0;
    while (start < levels.size()) {
        size_t end = levels.find(',', start);
        if (end == std::string::npos) {
            end = levels.size();
        }
        extras.push_back(std::atoi(levels.substr(start, end - start).c_str()));
        start = end + 1;
    }
    // The levels take turns, a third of the rounds each time, so that a busy
    // spell of the machine falls on all of them alike.
    std::vector<Samples> samples(extras.size());
    const int turns = 3;
    for (int turn = 0; turn < turns; ++turn) {
        for (size_t level = 0; level < extras.size(); ++level) {
            runLevel(extras[level], (rounds + turns - 1 - turn) / turns, samples[level]);
        }
    }
    int result = 0;
    for (size_t level = 0; level < extras.size(); ++level) {
        result |= report(extras[level], samples[level]);
    }
    if (extras.size() == 2) {
        std::printf("callerid_bench: ratio of the medians, %d / %d extra connections: %.2f\n", extras[1], extras[0],
                    median(samples[1].ours) / median(samples[0].ours));
    }
    return result;
}
