/*
 * Follows a local TCP connection from its two ends to the process and user behind it, using real
 * sockets and child processes. A connection key leads through `query` to a socket inode and uid,
 * the inode leads through `FindTcpConnectionOwner` to a pid, and `sidOf` turns a pid into the SID
 * text of its user. Tests compare these answers with what `fstat`, `geteuid` and `getpid` say.
 * Cases that switch user or network namespace need root and are skipped or left out without it.
 * The last tests cover replacing the implementation behind the free functions and the per-thread
 * last error.
 */
#include "ProcessApi.h"
#include "AcceptedConnection.h"
#include "PlatformApi.h"

#include "support/FaultyProcessApi.h"
#include "support/HeldChild.h"
#include "support/Loopback.h"
#include "support/OtherUser.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using loopback::End;

/// The client's socket of the connection from `local` to `remote`, or the status.
DWORD query(const End& local, const End& remote, TcpConnectionInfo& info) {
    // A fresh diagnostics handle is opened and closed for each call, so queries in one test share
    // no state.
    HANDLE diagnostics = OpenTcpDiagnostics();
    if (diagnostics == nullptr) {
        ADD_FAILURE() << "OpenTcpDiagnostics " << GetLastError();
        return GetLastError();
    }
    // The key is seen from the socket being looked for: its own end goes first, the other end
    // second. Swapping them asks for the socket at the opposite side of the same connection.
    const TcpConnectionKey key = {local.address, local.port, remote.address, remote.port};
    const DWORD status = QueryTcpConnection(diagnostics, &key, &info);
    EXPECT_TRUE(CloseHandle(diagnostics));
    return status;
}

DWORD inodeOf(int fd) {
    // `fstat` on a socket descriptor gives the socket's inode number, the same number the
    // diagnostics report, so a test can tell which of its own sockets was found.
    struct stat st {};
    loopback::check(::fstat(fd, &st) == 0, "fstat");
    return static_cast<DWORD>(st.st_ino);
}

TEST(TcpDiagnostics, FindsEachEndOfAnEstablishedConnectionAndNothingElse) {
    // Client and accepted socket both live in this process, so one connection has two sockets with
    // mirrored ends. The inodes tell them apart; the uid would be the same for both.
    loopback::Connection connection;
    const End client = loopback::localEnd(connection.client.get());
    const End server = connection.server();

    TcpConnectionInfo info{};
    ASSERT_EQ(query(client, server, info), ERROR_SUCCESS);
    EXPECT_EQ(info.inode, inodeOf(connection.client.get()));
    EXPECT_EQ(info.uid, static_cast<DWORD>(::geteuid()));
    ASSERT_EQ(query(server, client, info), ERROR_SUCCESS);
    EXPECT_EQ(info.inode, inodeOf(connection.accepted.get()));

    // The server's address with the client's port: a well-formed end, but not the one this client
    // is connected to.
    End elsewhere = server;
    elsewhere.port = client.port;
    // A listening socket has no peer, which shows as address 0 and port 0. Its local end equals
    // that of the accepted socket, so the state has to exclude it.
    const End none{0, 0};
    struct Case {
        const char* name;
        End local, remote;
    };
    const Case cases[] = {
        {"another remote end", client, elsewhere},
        {"another address", End{0x7F000002, client.port}, server},
        {"the listener, which is not established", server, none},
        {"the ends swapped on one side", client, client},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(query(c.local, c.remote, info), ERROR_NOT_FOUND);
    }
}

TEST(TcpDiagnostics, FindsTheDualStackSocketUnderItsIpv4Ends) {
    UniqueFd listener = loopback::listenOnLoopback();
    const End listening = loopback::localEnd(listener.get());
    UniqueFd client(loopback::connectSocket(listening, nullptr, true));
    ASSERT_GE(client.get(), 0);
    UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_GE(accepted.get(), 0);
    TcpConnectionInfo info{};
    // The ends are read from the accepted socket of the IPv4 listener, which sees its peer as an
    // IPv4 address whatever kind of socket the client used. The inode check then shows that the
    // client's socket was found and not the accepted one.
    ASSERT_EQ(query(loopback::peerEnd(accepted.get()), loopback::localEnd(accepted.get()), info), ERROR_SUCCESS);
    EXPECT_EQ(info.inode, inodeOf(client.get()));
}

TEST(TcpDiagnostics, TimeWaitRemainsAreNotAConnection) {
    End client, server;
    {
        loopback::Connection connection;
        // Both ends are noted while the sockets are open, since `getsockname` needs a live
        // descriptor.
        client = loopback::localEnd(connection.client.get());
        server = connection.server();
        // The client closes first, so its end is the one left in TIME_WAIT.
        connection.client.reset();
        char ignored;
        // A read of 0 shows that the client's FIN has arrived. Only then does the end of the block
        // close the accepted socket; were that side to close first, TIME_WAIT would fall to the
        // server's end and the query would test something else.
        ASSERT_EQ(::read(connection.accepted.get(), &ignored, 1), 0);
    }
    TcpConnectionInfo info{};
    EXPECT_EQ(query(client, server, info), ERROR_NOT_FOUND);
}

TEST(TcpDiagnostics, InvalidArgumentsAndHandles) {
    HANDLE diagnostics = OpenTcpDiagnostics();
    ASSERT_NE(diagnostics, nullptr);
    // The key is well formed but names two loopback ports that no connection is expected to join,
    // so a valid handle answers with not found and not with a bad parameter.
    const TcpConnectionKey key = {loopback::kLoopbackAddress, 1, loopback::kLoopbackAddress, 2};
    TcpConnectionInfo info{};
    EXPECT_EQ(QueryTcpConnection(diagnostics, nullptr, &info), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(QueryTcpConnection(diagnostics, &key, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(QueryTcpConnection(diagnostics, &key, &info), ERROR_NOT_FOUND);
    // A process handle is no diagnostics handle, and a closed one is none at all.
    HANDLE process = OpenProcess(MAXIMUM_ALLOWED, false, GetCurrentProcessId());
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(QueryTcpConnection(process, &key, &info), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(CloseHandle(process));
    EXPECT_TRUE(CloseHandle(diagnostics));
    // The handle's value is unchanged, but after `CloseHandle` it names nothing, and the query
    // treats it like a handle of the wrong kind.
    EXPECT_EQ(QueryTcpConnection(diagnostics, &key, &info), ERROR_INVALID_PARAMETER);
}

// What a server knows at accept names the client's socket for the queries, on
// an IPv4 listener and on a dual-stack one alike; a real IPv6 peer has no key.
TEST(AcceptedConnection, NamesTheClientsSocketForTheQueries) {
    // `IPV6_V6ONLY` is not set here, so taking IPv4 clients as well rests on the system default of
    // Linux, where such a socket is dual-stack.
    UniqueFd dualStack(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    ASSERT_EQ(::bind(dualStack.get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(::listen(dualStack.get(), 4), 0);
    sockaddr_in6 bound{};
    socklen_t length = sizeof bound;
    // The bind asked for port 0, so the kernel chose one; `getsockname` is the way to learn which.
    ASSERT_EQ(::getsockname(dualStack.get(), reinterpret_cast<sockaddr*>(&bound), &length), 0);
    End dualStackEnd{loopback::kLoopbackAddress, ntohs(bound.sin6_port)};
    UniqueFd plain = loopback::listenOnLoopback();

    for (int listener : {plain.get(), dualStack.get()}) {
        SCOPED_TRACE(listener == plain.get() ? "IPv4 listener" : "dual-stack listener");
        // The dual-stack listener is bound to the IPv6 wildcard address, which is no place for an
        // IPv4 client to connect to. The client uses IPv4 loopback with the port that listener was
        // given.
        const End to = listener == plain.get() ? loopback::localEnd(plain.get()) : dualStackEnd;
        UniqueFd client(loopback::connectSocket(to));
        ASSERT_TRUE(client.valid());
        UniqueFd accepted(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        ASSERT_TRUE(accepted.valid());
        TcpConnectionKey key{};
        // The server's view is turned round here: the peer of the accepted socket becomes the
        // key's local end, and the address the client connected to becomes the remote end. That
        // makes the key name the client's socket, as `query` expects.
        ASSERT_TRUE(acceptedConnectionKey(accepted.get(), key));
        const End clientEnd = loopback::localEnd(client.get());
        EXPECT_EQ(key.localAddr, clientEnd.address);
        EXPECT_EQ(key.localPort, clientEnd.port);
        EXPECT_EQ(key.remoteAddr, loopback::kLoopbackAddress);
        EXPECT_EQ(key.remotePort, to.port);
        TcpConnectionInfo info{};
        EXPECT_EQ(query(End{key.localAddr, key.localPort}, End{key.remoteAddr, key.remotePort}, info), ERROR_SUCCESS);
        EXPECT_EQ(info.inode, inodeOf(client.get()));
    }

    UniqueFd v6client(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 loopback6 = bound;
    loopback6.sin6_addr = in6addr_loopback;
    // On a host without IPv6 loopback the connect fails and this part is passed over. Where it
    // works, the peer is `::1`, which has no IPv4 form to put into a key.
    if (::connect(v6client.get(), reinterpret_cast<sockaddr*>(&loopback6), sizeof loopback6) == 0) {
        UniqueFd accepted(::accept4(dualStack.get(), nullptr, nullptr, SOCK_CLOEXEC));
        TcpConnectionKey key{};
        EXPECT_FALSE(acceptedConnectionKey(accepted.get(), key));
    }
    TcpConnectionKey key{};
    EXPECT_FALSE(acceptedConnectionKey(plain.get(), key)); // a listener has no peer
}

TEST(SocketOwner, IsTheProcessHoldingTheSocketWhileOneDoes) {
    loopback::Connection connection;
    // The record is filled in by hand from the inode and the user, so this test depends on the
    // owner search alone and not on the diagnostics.
    TcpConnectionInfo info{inodeOf(connection.client.get()), static_cast<DWORD>(::geteuid())};
    DWORD pid = 0;
    ASSERT_EQ(FindTcpConnectionOwner(&info, &pid), ERROR_SUCCESS);
    EXPECT_EQ(pid, static_cast<DWORD>(::getpid()));

    connection.client.reset();
    // With the last descriptor closed no process holds that inode any more, and the old answer
    // must not be repeated. Inode 0 is likewise reported as not found, not as a bad argument.
    EXPECT_EQ(FindTcpConnectionOwner(&info, &pid), ERROR_NOT_FOUND);
    info.inode = 0;
    EXPECT_EQ(FindTcpConnectionOwner(&info, &pid), ERROR_NOT_FOUND);
    EXPECT_EQ(FindTcpConnectionOwner(nullptr, &pid), ERROR_INVALID_PARAMETER);
}

// A socket that a child of another user holds alone is found in that child,
// also when the search is told another user and has to look beyond it.
TEST(SocketOwner, FindsAnotherUsersProcess) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a client as nobody";
    }
    UniqueFd listener = loopback::listenOnLoopback();
    loopback::NobodyClient child(loopback::localEnd(listener.get()));
    ASSERT_TRUE(child.connected());
    // The child reported its connect as done, so the connection is already waiting in the
    // listener's queue and the accept has something to return.
    UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_GE(accepted.get(), 0);
    TcpConnectionInfo info{};
    ASSERT_EQ(query(loopback::peerEnd(accepted.get()), loopback::localEnd(accepted.get()), info), ERROR_SUCCESS);
    support::Account nobody;
    ASSERT_TRUE(support::nobodyAccount(nobody));
    EXPECT_EQ(info.uid, static_cast<DWORD>(nobody.uid));
    // The first round passes the uid the kernel reported. The second claims root, whose processes
    // do not hold the socket, so an answer can come only from looking past the named user.
    for (DWORD user : {info.uid, DWORD{0}}) {
        SCOPED_TRACE(user);
        info.uid = user;
        DWORD pid = 0;
        ASSERT_EQ(FindTcpConnectionOwner(&info, &pid), ERROR_SUCCESS);
        EXPECT_EQ(pid, static_cast<DWORD>(child.pid()));
    }
}

// The search looks at other network namespaces last, but it does look: a socket
// that went along into a child's namespace of its own is found there.
TEST(SocketOwner, FindsAHolderInAnotherNetworkNamespace) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to make a network namespace";
    }
    loopback::Connection connection;
    // The inode is taken before the client's descriptor is closed below, because `fstat` needs it
    // open here.
    const TcpConnectionInfo info{inodeOf(connection.client.get()), static_cast<DWORD>(::geteuid())};
    // The child must be made while the client socket is still open, so that it inherits a
    // descriptor. `unshare` then moves the child, but not the socket's inode, into a new network
    // namespace.
    support::HeldChild child([] { return ::unshare(CLONE_NEWNET) == 0; });
    connection.client.reset(); // the child's copy is the only one left
    DWORD pid = 0;
    EXPECT_TRUE(child.worked());
    EXPECT_EQ(FindTcpConnectionOwner(&info, &pid), ERROR_SUCCESS);
    EXPECT_EQ(pid, static_cast<DWORD>(child.pid()));
}

/// The SID text of a process's user, or the failing call's status.
std::string sidOf(DWORD pid) {
    HANDLE process = OpenProcess(MAXIMUM_ALLOWED, false, pid);
    if (process == nullptr) {
        // Failures come back as the call's name and its error code, so a test can compare them as
        // text just like a SID.
        return "OpenProcess " + std::to_string(GetLastError());
    }
    std::string result;
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token)) {
        result = "OpenProcessToken " + std::to_string(GetLastError());
    } else {
        DWORD needed = 0;
        // The first call has no buffer and only asks for the size. A buffer one byte short must
        // fail in the same way, and the exact size must succeed and report that size as used.
        EXPECT_FALSE(GetTokenInformation(token, TokenUser, nullptr, 0, &needed));
        EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
        std::vector<unsigned char> buffer(needed);
        DWORD returned = 0;
        EXPECT_FALSE(GetTokenInformation(token, TokenUser, buffer.data(), needed - 1, &returned));
        EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
        EXPECT_TRUE(GetTokenInformation(token, TokenUser, buffer.data(), needed, &returned));
        EXPECT_EQ(returned, needed);
        LPSTR text = nullptr;
        EXPECT_TRUE(ConvertSidToStringSidA(reinterpret_cast<const TokenUserRecord*>(buffer.data())->user.sid, &text));
        result = text != nullptr ? text : "";
        // `LocalFree` returns null on success, also when `text` itself is null after a failed
        // conversion.
        EXPECT_EQ(LocalFree(text), nullptr);
        EXPECT_TRUE(CloseHandle(token));
    }
    EXPECT_TRUE(CloseHandle(process));
    return result;
}

TEST(ProcessUser, IsTheEffectiveUidOfTheProcess) {
    EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(::getpid()));
    // The last part of the SID is the uid itself, so uid 0 reads `S-1-22-1-0`.
    EXPECT_EQ(sidOf(GetCurrentProcessId()), "S-1-22-1-" + std::to_string(::geteuid()));
    if (::geteuid() == 0) {
        UniqueFd listener = loopback::listenOnLoopback();
        loopback::NobodyClient child(loopback::localEnd(listener.get()));
        ASSERT_TRUE(child.connected());
        support::Account nobody;
        ASSERT_TRUE(support::nobodyAccount(nobody));
        EXPECT_EQ(sidOf(static_cast<DWORD>(child.pid())), "S-1-22-1-" + std::to_string(nobody.uid));
    }
}

TEST(ProcessUser, ProcessesThatAreNotThereAreInvalidParameters) {
    pid_t reaped = ::fork();
    ASSERT_GE(reaped, 0);
    if (reaped == 0) {
        ::_exit(0);
    }
    // Until it is waited for, an exited child remains as a zombie that still owns its pid. Reaping
    // it is what makes the id one of no process.
    ASSERT_EQ(::waitpid(reaped, nullptr, 0), reaped);
    // pid 0, a process already reaped, and a thread that is not a process's leader.
    DWORD thread = 0;
    std::thread worker([&thread] { thread = static_cast<DWORD>(::gettid()); });
    // The join comes before `thread` is read, so the worker's write is complete.
    worker.join();
    for (DWORD pid : {DWORD{0}, static_cast<DWORD>(reaped), thread}) {
        SCOPED_TRACE(pid);
        // 87 is `ERROR_INVALID_PARAMETER`, the code `OpenProcess` leaves for each of these ids.
        EXPECT_EQ(sidOf(pid), "OpenProcess 87");
    }
}

TEST(ProcessUser, HandleStaysWithTheProcessItOpened) {
    support::HeldChild child([] { return true; });
    // The handle has to be opened while the child is still held; releasing the child comes after
    // it.
    HANDLE process = OpenProcess(MAXIMUM_ALLOWED, false, static_cast<DWORD>(child.pid()));
    ASSERT_NE(process, nullptr);
    ASSERT_TRUE(child.release());
    // Gone, whatever process may now carry its id: the token cannot be read.
    HANDLE token = nullptr;
    EXPECT_FALSE(OpenProcessToken(process, TOKEN_QUERY, &token));
    EXPECT_TRUE(CloseHandle(process));
    // Closing the handle worked once although its process was gone. The second close fails because
    // the handle itself no longer exists.
    EXPECT_FALSE(CloseHandle(process));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(ProcessUser, MalformedSidsAndArguments) {
    // A SID starts with its revision, which must be 1, and then its count of parts, at most 15.
    // The first array breaks the revision and the second the count, with 16.
    unsigned char badRevision[16] = {2, 2, 0, 0, 0, 0, 0, 22};
    unsigned char tooManyParts[16] = {1, 16, 0, 0, 0, 0, 0, 22};
    LPSTR text = nullptr;
    EXPECT_FALSE(ConvertSidToStringSidA(badRevision, &text));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_SID);
    EXPECT_FALSE(ConvertSidToStringSidA(tooManyParts, &text));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_SID);
    EXPECT_FALSE(ConvertSidToStringSidA(nullptr, &text));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // None of the failed conversions stored a pointer, so there is nothing to free.
    EXPECT_EQ(text, nullptr);

    unsigned char wellKnown[12] = {1, 1, 0, 0, 0, 0, 0, 5};
    const DWORD localSystem = 18;
    // The single part follows the 8-byte head in the machine's byte order, which is why it is
    // copied from a `DWORD`.
    std::memcpy(wellKnown + 8, &localSystem, sizeof localSystem);
    ASSERT_TRUE(ConvertSidToStringSidA(wellKnown, &text));
    EXPECT_STREQ(text, "S-1-5-18");
    LocalFree(text);
    ASSERT_TRUE(ConvertUidToStringSidA(65534, &text));
    EXPECT_STREQ(text, "S-1-22-1-65534");
    LocalFree(text);

    HANDLE process = OpenProcess(MAXIMUM_ALLOWED, false, GetCurrentProcessId());
    ASSERT_NE(process, nullptr);
    HANDLE token = nullptr;
    // The token is opened without `TOKEN_QUERY`. Opening succeeds, and the missing right shows
    // only when information is asked for.
    ASSERT_TRUE(OpenProcessToken(process, 0, &token));
    DWORD needed = 0;
    EXPECT_FALSE(GetTokenInformation(token, TokenUser, nullptr, 0, &needed));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // A process handle in place of a token gives `ERROR_INVALID_HANDLE` here, whereas
    // `QueryTcpConnection` answers a wrong handle with `ERROR_INVALID_PARAMETER`.
    EXPECT_FALSE(GetTokenInformation(process, TokenUser, nullptr, 0, &needed));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_TRUE(CloseHandle(token));
    EXPECT_TRUE(CloseHandle(process));
}

TEST(Seam, InstalledImplementationServesTheFreeFunctionsUntilRestored) {
    struct FixedPid : ProcessApiWrapper {
        DWORD GetCurrentProcessId() override { return 4242; }
    } fake;
    {
        // The fake serves the free functions for as long as this object lives; the end of the
        // block puts the real implementation back.
        ScopedProcessApi installed(&fake);
        EXPECT_EQ(installedProcessApi(), &fake);
        EXPECT_EQ(GetCurrentProcessId(), 4242u);
        // What the fake leaves alone still reaches the real implementation.
        HANDLE diagnostics = OpenTcpDiagnostics();
        EXPECT_NE(diagnostics, nullptr);
        EXPECT_TRUE(CloseHandle(diagnostics));
    }
    EXPECT_EQ(installedProcessApi(), ProcessApi::real());
    EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(::getpid()));
}

TEST(Seam, LastErrorIsKeptPerThread) {
    SetLastError(ERROR_INVALID_SID);
    // Starts at 1 so that reading `ERROR_SUCCESS` proves the new thread wrote its own, fresh last
    // error.
    DWORD seen = 1;
    std::thread other([&seen] {
        seen = GetLastError();
        SetLastError(ERROR_ACCESS_DENIED);
    });
    other.join();
    EXPECT_EQ(seen, ERROR_SUCCESS);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_SID);
}

} // namespace
