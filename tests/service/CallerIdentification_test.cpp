/*
 * Follows an accepted connection from its two ends to the process that holds the client socket, to
 * that process's user and to the final yes or no of authorizeCaller. Some tests use real sockets,
 * made by this process or by a child running as nobody, and compare the process found with the one
 * expected. One test puts a fake process API in place and makes a single step fail at a time. The
 * fixture supplies the listener and captures the log, so that each test can also demand the exact
 * lines, which for a refusal by comparison means none.
 */
#include "CallerIdentification.h"

#include "LogLine.h"
#include "support/FaultyProcessApi.h"
#include "support/LogCapture.h"
#include "support/Loopback.h"
#include "support/OtherUser.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using loopback::End;

/// Every line caller identification logs, by number.
const std::map<int, std::string> lineTexts = {
    {94, "TALVANE: getProcessIDFromTCPTable: PID not found"},
    {101, "TALVANE: second getProcessIDFromTCPTable: GetExtendedTcpTable: ERROR_INSUFFICIENT_BUFFER"},
    {105, "TALVANE: second getProcessIDFromTCPTable: GetExtendedTcpTable: ERROR_INVALID_PARAMETER"},
    {109, "TALVANE: second getProcessIDFromTCPTable: Error calling GetExtendedTcpTable"},
    {139, "TALVANE: getProcessIDFromTCPTable: Error loading Iphlpapi.dll"},
    {179, "TALVANE: getUserIdForProcess: ConvertSidToStringSid: ERROR_INVALID_SID"},
    {183, "TALVANE: getUserIdForProcess: ConvertSidToStringSid: ERROR_INVALID_PARAMETER"},
    {187, "TALVANE: getUserIdForProcess: ConvertSidToStringSid"},
    {218, "TALVANE: getUserIdForProcess: OpenProcess: ERROR_INVALID_PARAMETER"},
    {222, "TALVANE: getUserIdForProcess: Error calling OpenProcess"},
    {263, "TALVANE: getUserIdForProcess: Current Process: Failed"},
    {274, "TALVANE: getProcessIDFromTCPTable: Failed"},
};

// Builds the full text in the order given, since the comparison with the log is ordered: {139,
// 274} becomes "ServiceImplementation[139] -> " with the text of 139, then the same for 274. A
// number that `lineTexts` lacks throws from at() instead of passing unnoticed.
std::vector<std::string> expectedLines(const std::vector<int>& numbers) {
    std::vector<std::string> lines;
    for (int number : numbers) {
        lines.push_back("ServiceImplementation[" + std::to_string(number) + "] -> " + lineTexts.at(number));
    }
    return lines;
}

/// A real connection of this process and the lines logged while a test runs.
class CallerIdentificationTest : public ::testing::Test {
protected:
    // Returns all that was logged since the fixture was built, not since the last call. A test
    // that loops over cases must subtract the earlier lines itself or expect none at all.
    std::vector<std::string> lines() { return log_.lines(); }

    loopback::Connection connection;

private:
    support::LogCapture log_;
};

TEST_F(CallerIdentificationTest, FindsOwnClientSocketAndAuthorizesIt) {
    const End peer = connection.peer();
    const End server = connection.server();
    DWORD pid = 0;
    ASSERT_TRUE(getProcessIDFromTCPTable(peer.address, peer.port, server.address, server.port, pid));
    // This process holds both ends of the fixture's connection, so the client socket must lead
    // back to its own pid.
    EXPECT_EQ(pid, static_cast<DWORD>(::getpid()));

    LPSTR sid = nullptr;
    ASSERT_TRUE(getUserIdForProcess(pid, &sid));
    EXPECT_EQ(std::string(sid), "S-1-22-1-" + std::to_string(::geteuid()));
    // A successful getUserIdForProcess leaves the text to its caller, who must free it with
    // LocalFree.
    LocalFree(sid);

    EXPECT_TRUE(authorizeCaller(peer.address, peer.port, server.address, server.port));
    EXPECT_TRUE(lines().empty());
}

/// The ends authorizeCaller is asked about; cases may bend them.
struct Ends {
    End peer;
    End server;
};

// One row of the failure table. A fault such as {2, ERROR_ACCESS_DENIED} names the call of that
// function that fails, here the second, and the error it reports.
struct FailureCase {
    const char* name;
    // Gets the fake and the ends by reference and changes them in place before authorizeCaller
    // runs. Both are made afresh for each row, so no fault carries over.
    std::function<void(FaultyProcessApi&, Ends&)> setup;
    // The numbers of the lines expected, in the order they are logged. With {218, 263} the inner
    // failure comes first and then the line about the current process.
    std::vector<int> lines;
    bool authorized;
};

// Each row sets up at most one fault and checks three things: the answer, the exact log lines and
// that all buffers, handles and texts were given back. A row's place in the sequence shows in its
// call number: openProcess {1, ...} hits the caller, {2, ...} this process.
TEST_F(CallerIdentificationTest, EachPathLogsItsLinesAndReleasesWhatItHolds) {
    const std::string ownSid = "S-1-22-1-" + std::to_string(::geteuid());
    // Calls are counted per function: OpenProcess, ConvertSidToStringSidA and the
    // token queries run first for the caller, then for this process, so the
    // caller's token buffer is the first allocation.
    // One case a row.
    // clang-format off
    const FailureCase cases[] = {
        {"authorized", [](FaultyProcessApi&, Ends&) {}, {}, true},
        {"diagnostics cannot be opened", [](FaultyProcessApi& f, Ends&) { f.openDiagnostics = {1, ERROR_TOO_MANY_OPEN_FILES}; }, {139, 274}, false},
        {"answer did not fit", [](FaultyProcessApi& f, Ends&) { f.query = {1, ERROR_INSUFFICIENT_BUFFER}; }, {101, 274}, false},
        {"query refused as invalid", [](FaultyProcessApi& f, Ends&) { f.query = {1, ERROR_INVALID_PARAMETER}; }, {105, 274}, false},
        {"query fails", [](FaultyProcessApi& f, Ends&) { f.query = {1, ERROR_GEN_FAILURE}; }, {109, 274}, false},
        {"no connection from the peer", [](FaultyProcessApi&, Ends& e) { e.peer.port = e.server.port; }, {94, 274}, false},
        {"peer's socket leads elsewhere", [](FaultyProcessApi&, Ends& e) { e.server.port = e.peer.port; }, {94, 274}, false},
        {"socket without inode", [](FaultyProcessApi& f, Ends&) { f.socketWithoutInode = true; }, {94, 274}, false},
        {"no process holds the socket", [](FaultyProcessApi& f, Ends&) { f.ownerSearch = {1, ERROR_NOT_FOUND}; }, {94, 274}, false},
        {"socket made by another user", [](FaultyProcessApi& f, Ends&) { f.socketOfOtherUser = true; }, {}, false},
        {"creator's SID text fails", [](FaultyProcessApi& f, Ends&) { f.convertUid = {1, ERROR_NOT_ENOUGH_MEMORY}; }, {}, false},
        {"caller: access denied", [](FaultyProcessApi& f, Ends&) { f.openProcess = {1, ERROR_ACCESS_DENIED}; }, {}, false},
        {"caller: no such process", [](FaultyProcessApi& f, Ends&) { f.openProcess = {1, ERROR_INVALID_PARAMETER}; }, {218}, false},
        {"caller: open fails", [](FaultyProcessApi& f, Ends&) { f.openProcess = {1, ERROR_GEN_FAILURE}; }, {222}, false},
        {"caller: token refused", [](FaultyProcessApi& f, Ends&) { f.openToken = {1, ERROR_ACCESS_DENIED}; }, {}, false},
        {"caller: token sizing fails", [](FaultyProcessApi& f, Ends&) { f.tokenInfo = {1, ERROR_GEN_FAILURE}; }, {}, false},
        {"caller: token buffer refused", [](FaultyProcessApi& f, Ends&) { f.allocation = {1, 0}; }, {}, false},
        {"caller: token query fails", [](FaultyProcessApi& f, Ends&) { f.tokenInfo = {2, ERROR_GEN_FAILURE}; }, {}, false},
        {"caller: token overfills", [](FaultyProcessApi& f, Ends&) { f.overlongTokenInfoOnCall = 2; }, {}, false},
        {"caller: conversion out of memory", [](FaultyProcessApi& f, Ends&) { f.convertSid = {1, ERROR_NOT_ENOUGH_MEMORY}; }, {}, false},
        {"caller: invalid SID", [](FaultyProcessApi& f, Ends&) { f.convertSid = {1, ERROR_INVALID_SID}; }, {179}, false},
        {"caller: conversion invalid parameter", [](FaultyProcessApi& f, Ends&) { f.convertSid = {1, ERROR_INVALID_PARAMETER}; }, {183}, false},
        {"caller: conversion fails", [](FaultyProcessApi& f, Ends&) { f.convertSid = {1, ERROR_GEN_FAILURE}; }, {187}, false},
        {"own process: access denied", [](FaultyProcessApi& f, Ends&) { f.openProcess = {2, ERROR_ACCESS_DENIED}; }, {263}, false},
        {"own process: no such process", [](FaultyProcessApi& f, Ends&) { f.openProcess = {2, ERROR_INVALID_PARAMETER}; }, {218, 263}, false},
        {"own process: invalid SID", [](FaultyProcessApi& f, Ends&) { f.convertSid = {2, ERROR_INVALID_SID}; }, {179, 263}, false},
        {"texts differ only in case", [ownSid](FaultyProcessApi& f, Ends&) {
             // For uid 0 the caller's text becomes "s-1-22-1-0" while this process keeps
             // "S-1-22-1-0". The row expects a yes, so the comparison must ignore case.
             std::string lower = ownSid;
             lower[0] = 's';
             f.sidTextOnCall[1] = lower;
         }, {}, true},
        {"texts differ", [](FaultyProcessApi& f, Ends&) { f.sidTextOnCall[1] = "S-1-22-1-4242"; }, {}, false},
    };
    // clang-format on
    const Ends real = {connection.peer(), connection.server()};
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        FaultyProcessApi fake;
        // A copy, because rows such as "no connection from the peer" overwrite a port that the
        // later rows still need.
        Ends ends = real;
        c.setup(fake, ends);
        // The capture runs on through all rows. By the third row the second has left two lines, so
        // `before` is 2 and those two are cut off below.
        const size_t before = lines().size();
        bool authorized = false;
        {
            // The fake stays installed for this one call only, and `installed` is gone before the
            // fake's counts are read and before the fake itself is destroyed.
            ScopedProcessApi installed(&fake);
            authorized = authorizeCaller(ends.peer.address, ends.peer.port, ends.server.address, ends.server.port);
        }
        std::vector<std::string> logged = lines();
        logged.erase(logged.begin(), logged.begin() + static_cast<std::ptrdiff_t>(before));
        EXPECT_EQ(authorized, c.authorized);
        EXPECT_EQ(logged, expectedLines(c.lines));
        EXPECT_TRUE(fake.allReleased()) << "buffers " << fake.buffersHeld.size() << ", handles "
                                        << fake.handlesHeld.size() << ", texts " << fake.textsHeld.size()
                                        << ", foreign releases " << fake.foreignReleases;
        // One query for the connection: a failed one is not retried.
        EXPECT_LE(fake.queryCalls, 1);
    }
}

/// The connection that `listener` accepts next, held open, and its ends as the
/// server sees them.
struct Accepted : Ends {
    // Must stay open while the ends are being asked about, because closing it would end the
    // connection under test.
    UniqueFd socket;
};

// Blocks until a client has connected, so the connect has to come first. The ends are read from
// the accepted socket: `peer` is the client's end and `server` is ours, the same order in which
// authorizeCaller takes them.
Accepted acceptNext(int listener) {
    Accepted accepted;
    accepted.socket.reset(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    loopback::check(accepted.socket.get() >= 0, "accept");
    accepted.peer = loopback::peerEnd(accepted.socket.get());
    accepted.server = loopback::localEnd(accepted.socket.get());
    return accepted;
}

// The client is an IPv6 socket that reaches the IPv4 listener, while the server sees plain IPv4
// ends. The lookup must still match the two.
TEST_F(CallerIdentificationTest, AuthorizesDualStackClientOfOurUser) {
    const loopback::End listening = loopback::localEnd(connection.listener.get());
    UniqueFd client(loopback::connectSocket(listening, nullptr, true));
    ASSERT_GE(client.get(), 0);
    const Accepted ends = acceptNext(connection.listener.get());
    DWORD pid = 0;
    ASSERT_TRUE(
        getProcessIDFromTCPTable(ends.peer.address, ends.peer.port, ends.server.address, ends.server.port, pid));
    EXPECT_EQ(pid, static_cast<DWORD>(::getpid()));
    EXPECT_TRUE(authorizeCaller(ends.peer.address, ends.peer.port, ends.server.address, ends.server.port));
    EXPECT_TRUE(lines().empty());
}

// A connection that nobody made is refused whoever holds it now: nobody itself,
// or a process of ours that nobody handed the socket to (SCM_RIGHTS), with or
// without nobody keeping its copy. The refusal is by comparison: no line.
TEST_F(CallerIdentificationTest, RefusesEveryConnectionAnotherUserMade) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a client as nobody";
    }
    struct Case {
        const char* name;
        bool dualStack, handOver, keepOwnCopy;
        bool foundInChild; ///< the search meets nobody's copy before ours
    };
    // The last column follows from who still holds the socket. As long as nobody keeps a copy the
    // child's pid is expected, even after a handover; once it has closed its copy, this process is
    // the only holder left.
    const Case cases[] = {
        {"nobody's own socket", false, false, true, true},
        {"nobody's dual-stack socket", true, false, true, true},
        {"handed to us, nobody keeps a copy", false, true, true, true},
        {"handed to us, nobody closed its copy", false, true, false, false},
        {"dual-stack, handed to us", true, true, false, false},
    };
    const loopback::End listening = loopback::localEnd(connection.listener.get());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        loopback::ClientOptions options;
        options.dualStack = c.dualStack;
        options.handOver = c.handOver;
        options.keepOwnCopy = c.keepOwnCopy;
        loopback::NobodyClient client(listening, options);
        ASSERT_TRUE(client.connected());
        // Each case makes one connection and accepts one, so the next in the queue is this
        // client's.
        const Accepted ends = acceptNext(connection.listener.get());
        DWORD pid = 0;
        ASSERT_TRUE(
            getProcessIDFromTCPTable(ends.peer.address, ends.peer.port, ends.server.address, ends.server.port, pid));
        // Checks that the case is really the one intended. In the two rows with foundInChild false
        // the holder found is this process itself, so the refusal cannot come from the holder's
        // user.
        EXPECT_EQ(pid, static_cast<DWORD>(c.foundInChild ? client.pid() : ::getpid()));
        // One refusal could be luck, so the answer has to be the same twenty times in a row.
        for (int round = 0; round < 20; ++round) {
            EXPECT_FALSE(authorizeCaller(ends.peer.address, ends.peer.port, ends.server.address, ends.server.port));
        }
        EXPECT_TRUE(lines().empty());
    }
}

// Two sockets share the client's address and port, towards different servers:
// one of this process's user and one of nobody's. Each is judged by its own
// connection only.
TEST_F(CallerIdentificationTest, RefusesAnotherUserSharingTheLocalEndOfOurOwnSocket) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a client as nobody";
    }
    UniqueFd other = loopback::listenOnLoopback();
    End shared;
    shared.address = loopback::kLoopbackAddress;
    UniqueFd own(loopback::connectSocket(loopback::localEnd(other.get()), &shared));
    ASSERT_GE(own.get(), 0);
    // Reads back the address and port that the first connection really has, so that nobody's
    // client can be bound to the same ones.
    shared = loopback::localEnd(own.get());
    const Accepted ours = acceptNext(other.get());

    loopback::NobodyClient client(loopback::localEnd(connection.listener.get()), &shared);
    ASSERT_TRUE(client.connected());
    const Accepted theirs = acceptNext(connection.listener.get());
    // Without this the two clients might have different ports and the answers below would prove
    // nothing about sharing.
    ASSERT_EQ(theirs.peer, shared);
    ASSERT_EQ(ours.peer, shared);

    DWORD pid = 0;
    ASSERT_TRUE(getProcessIDFromTCPTable(theirs.peer.address, theirs.peer.port, theirs.server.address,
                                         theirs.server.port, pid));
    EXPECT_EQ(pid, static_cast<DWORD>(client.pid()));
    EXPECT_FALSE(authorizeCaller(theirs.peer.address, theirs.peer.port, theirs.server.address, theirs.server.port));
    // The peer is the same as in the refusal just above. Only the server's port differs, and it
    // alone turns the answer to yes.
    EXPECT_TRUE(authorizeCaller(ours.peer.address, ours.peer.port, ours.server.address, ours.server.port));
    EXPECT_TRUE(lines().empty());
}

/// A setuid-root program that a nobody process executes, which inherits that
/// process's connection and sits at its password prompt; optionally a helper of
/// nobody's, forked first, keeps the socket too. Needs root and a setuid su.
class SetuidInheritor {
public:
    // Tells whether the scene can be set up here: root is needed to switch a child to nobody, and
    // su must be owned by root with its set-uid bit on, or the exec would leave the program
    // running as nobody.
    static bool possible() {
        struct stat st {};
        return ::geteuid() == 0 && ::stat(kSu, &st) == 0 && st.st_uid == 0 && (st.st_mode & S_ISUID) != 0;
    }

    // Forks a child that becomes nobody, connects to `to`, forks the helper if asked and then
    // executes su. Returns when the password prompt has been seen or the wait for it has failed,
    // so callers must check prompting() before they rely on the program's user.
    SetuidInheritor(const End& to, bool withHelper) {
        support::Account nobody;
        loopback::check(support::nobodyAccount(nobody), "getpwnam(nobody)");
        // `input` and `output` become su's standard streams, `release` ends the helper and
        // `helper` carries its pid back. All are close-on-exec, so su keeps only the duplicates on
        // 0, 1 and 2, which dup2 makes without that flag.
        int input[2], output[2], release[2], helper[2];
        loopback::check(::pipe2(input, O_CLOEXEC) == 0 && ::pipe2(output, O_CLOEXEC) == 0 &&
                            ::pipe2(release, O_CLOEXEC) == 0 && ::pipe2(helper, O_CLOEXEC) == 0,
                        "pipe");
        pid_ = ::fork();
        loopback::check(pid_ >= 0, "fork");
        if (pid_ == 0) {
            // Our ends stay with us alone, or the helper would keep its own
            // release pipe open and the test's output with it.
            ::close(input[1]);
            ::close(output[0]);
            ::close(release[1]);
            ::close(helper[0]);
            // Has to come before the connect: the socket must be created by nobody, which is what
            // the refusal depends on.
            if (!support::switchTo(nobody)) {
                ::_exit(1);
            }
            const int fd = loopback::connectSocket(to);
            if (fd < 0 || ::fcntl(fd, F_SETFD, 0) != 0) { // inherited across the exec
                ::_exit(1);
            }
            if (withHelper) {
                // Forked after the connect, so it inherits the socket, and before the exec, so it
                // goes on running as nobody.
                const pid_t kept = ::fork();
                if (kept == 0) {
                    for (int stdio = 0; stdio <= 2; ++stdio) {
                        ::close(stdio);
                    }
                    char ignored;
                    // Nothing is ever written to this pipe. The read blocks until the last write
                    // end is closed, then returns 0 and the helper exits.
                    while (::read(release[0], &ignored, 1) > 0) {
                    }
                    ::_exit(0);
                }
                // The helper is a grandchild of the test process, which cannot learn its pid from
                // fork, so the child in between reports it.
                if (kept < 0 || ::write(helper[1], &kept, sizeof kept) != sizeof kept) {
                    ::_exit(1);
                }
            }
            ::dup2(input[0], 0);
            ::dup2(output[1], 1);
            ::dup2(output[1], 2);
            ::execl(kSu, "su", "root", "-c", "true", static_cast<char*>(nullptr));
            ::_exit(1);
        }
        ::close(input[0]);
        ::close(output[1]);
        ::close(release[0]);
        ::close(helper[1]);
        // Kept open and never written to. If it were closed, su would read end of file at the
        // prompt and exit instead of waiting.
        input_.reset(input[1]);
        release_.reset(release[1]);
        // Our copy of the write end is already closed, so if the child exits before it forks the
        // helper, this read returns 0 instead of hanging, and the pid becomes -1.
        if (withHelper && ::read(helper[0], &helper_, sizeof helper_) != sizeof helper_) {
            helper_ = -1;
        }
        ::close(helper[0]);
        // At the prompt the program has started with its own effective user and
        // waits on our pipe for a password that never comes.
        std::string seen;
        pollfd ready{output[0], POLLIN, 0};
        char chunk[256];
        // The prompt may arrive in pieces, so the search runs over everything read so far: "Pass"
        // and then "word: " still match. The 20 seconds apply to each wait, not to the whole loop.
        while (seen.find("Password") == std::string::npos && ::poll(&ready, 1, 20000) == 1) {
            const ssize_t got = ::read(output[0], chunk, sizeof chunk);
            // When su exits, poll reports the hang-up as ready and the read returns 0, which ends
            // the loop without a prompt.
            if (got <= 0) {
                break;
            }
            seen.append(chunk, static_cast<size_t>(got));
        }
        ::close(output[0]);
        prompting_ = seen.find("Password") != std::string::npos;
    }
    // The object owns a process that its destructor kills and reaps, and a copy would do both a
    // second time.
    SetuidInheritor(const SetuidInheritor&) = delete;
    SetuidInheritor& operator=(const SetuidInheritor&) = delete;
    // Kills the program, which would otherwise sit at its prompt, and waits for it so that no
    // zombie remains.
    ~SetuidInheritor() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        release_.reset(); // the helper, reparented, ends on its own
    }

    bool prompting() const { return prompting_; }
    pid_t program() const { return pid_; }
    // Stays -1 when no helper was asked for or its pid did not arrive.
    pid_t helper() const { return helper_; }

private:
    static constexpr const char* kSu = "/usr/bin/su";
    pid_t pid_ = -1;
    pid_t helper_ = -1;
    bool prompting_ = false;
    UniqueFd input_, release_;
};

// nobody makes the connection and a setuid-root program inherits it. With a
// helper of nobody's still holding it, the search meets the helper; without,
// the only holder runs as root, our user, and only the socket's creator tells.
TEST_F(CallerIdentificationTest, RefusesASocketInheritedByASetuidProgram) {
    if (!SetuidInheritor::possible()) {
        GTEST_SKIP() << "needs root and a setuid-root su";
    }
    for (bool withHelper : {true, false}) {
        SCOPED_TRACE(withHelper ? "a helper of nobody's holds it too" : "the setuid program alone holds it");
        SetuidInheritor inheritor(loopback::localEnd(connection.listener.get()), withHelper);
        // Before the exec the child still runs as nobody and would be refused for that reason
        // alone. The prompt proves that su has taken over.
        ASSERT_TRUE(inheritor.prompting());
        const Accepted ends = acceptNext(connection.listener.get());
        DWORD pid = 0;
        ASSERT_TRUE(
            getProcessIDFromTCPTable(ends.peer.address, ends.peer.port, ends.server.address, ends.server.port, pid));
        // With a helper, two processes hold the socket and the one running as nobody is expected.
        // Without it, only the su process is left to find.
        EXPECT_EQ(pid, static_cast<DWORD>(withHelper ? inheritor.helper() : inheritor.program()));
        LPSTR sid = nullptr;
        ASSERT_TRUE(getUserIdForProcess(static_cast<DWORD>(inheritor.program()), &sid));
        // Confirms that the program now counts as root, the user this test runs as. Comparing the
        // holder's user with our own would therefore say yes.
        EXPECT_EQ(std::string(sid), "S-1-22-1-0");
        LocalFree(sid);
        for (int round = 0; round < 20; ++round) {
            EXPECT_FALSE(authorizeCaller(ends.peer.address, ends.peer.port, ends.server.address, ends.server.port));
        }
        EXPECT_TRUE(lines().empty());
    }
}

} // namespace
