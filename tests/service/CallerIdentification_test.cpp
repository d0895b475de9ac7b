#include "CallerIdentification.h"

#include "LogLine.h"
#include "support/FaultyProcessApi.h"
#include "support/LogCapture.h"
#include "support/Loopback.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using loopback::End;

/// Every line the service logs, by number.
const std::map<int, std::string> lineTexts = {
    {94, "TALVANE: getProcessIDFromTCPTable: PID not found"},
    {101, "TALVANE: second getProcessIDFromTCPTable: GetExtendedTcpTable: ERROR_INSUFFICIENT_BUFFER"},
    {105, "TALVANE: second getProcessIDFromTCPTable: GetExtendedTcpTable: ERROR_INVALID_PARAMETER"},
    {109, "TALVANE: second getProcessIDFromTCPTable: Error calling GetExtendedTcpTable"},
    {116, "TALVANE: getProcessIDFromTCPTable: failed to malloc mem for tcpTable"},
    {123, "TALVANE: first getProcessIDFromTCPTable: GetExtendedTcpTable: ERROR_INVALID_PARAMETER"},
    {127, "TALVANE: first getProcessIDFromTCPTable: Error calling GetExtendedTcpTable"},
    {133, "TALVANE: getProcessIDFromTCPTable: Error getting GetProcAddress for GetExtendedTcpTable"},
    {139, "TALVANE: getProcessIDFromTCPTable: Error loading Iphlpapi.dll"},
    {179, "TALVANE: getUserIdForProcess: ConvertSidToStringSid: ERROR_INVALID_SID"},
    {183, "TALVANE: getUserIdForProcess: ConvertSidToStringSid: ERROR_INVALID_PARAMETER"},
    {187, "TALVANE: getUserIdForProcess: ConvertSidToStringSid"},
    {218, "TALVANE: getUserIdForProcess: OpenProcess: ERROR_INVALID_PARAMETER"},
    {222, "TALVANE: getUserIdForProcess: Error calling OpenProcess"},
    {263, "TALVANE: getUserIdForProcess: Current Process: Failed"},
    {274, "TALVANE: getProcessIDFromTCPTable: Failed"},
};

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
    EXPECT_EQ(pid, static_cast<DWORD>(::getpid()));

    LPSTR sid = nullptr;
    ASSERT_TRUE(getUserIdForProcess(pid, &sid));
    EXPECT_EQ(std::string(sid), "S-1-22-1-" + std::to_string(::geteuid()));
    LocalFree(sid);

    EXPECT_TRUE(authorizeCaller(peer.address, peer.port, server.address, server.port));
    EXPECT_TRUE(lines().empty());
}

/// The ends authorizeCaller is asked about; cases may bend them.
struct Ends {
    End peer;
    End server;
};

struct FailureCase {
    const char* name;
    std::function<void(FaultyProcessApi&, Ends&)> setup;
    std::vector<int> lines;
    bool authorized;
};

TEST_F(CallerIdentificationTest, EachPathLogsItsLinesAndReleasesWhatItHolds) {
    const std::string ownSid = "S-1-22-1-" + std::to_string(::geteuid());
    // Calls are counted per function: OpenProcess, ConvertSidToStringSidA and the
    // token queries run first for the caller, then for this process; the table
    // buffer is the first allocation, the caller's token buffer the second.
    const FailureCase cases[] = {
        {"authorized", [](FaultyProcessApi&, Ends&) {}, {}, true},
        {"library missing", [](FaultyProcessApi& f, Ends&) { f.loadLibrary = {1, ERROR_MOD_NOT_FOUND}; }, {139, 274}, false},
        {"entry point missing", [](FaultyProcessApi& f, Ends&) { f.getProcAddress = {1, ERROR_PROC_NOT_FOUND}; }, {133, 274}, false},
        {"sizing: invalid parameter", [](FaultyProcessApi& f, Ends&) { f.tcpTable = {1, ERROR_INVALID_PARAMETER}; }, {123, 274}, false},
        {"sizing: other error", [](FaultyProcessApi& f, Ends&) { f.tcpTable = {1, ERROR_GEN_FAILURE}; }, {127, 274}, false},
        {"table buffer refused", [](FaultyProcessApi& f, Ends&) { f.allocation = {1, 0}; }, {116, 274}, false},
        {"fetch: table outgrew the buffer", [](FaultyProcessApi& f, Ends&) { f.tcpTable = {2, ERROR_INSUFFICIENT_BUFFER}; }, {101, 274}, false},
        {"fetch: invalid parameter", [](FaultyProcessApi& f, Ends&) { f.tcpTable = {2, ERROR_INVALID_PARAMETER}; }, {105, 274}, false},
        {"fetch: other error", [](FaultyProcessApi& f, Ends&) { f.tcpTable = {2, ERROR_GEN_FAILURE}; }, {109, 274}, false},
        {"no row for the peer", [](FaultyProcessApi&, Ends& e) { e.peer.port = e.server.port; }, {94, 274}, false},
        {"peer's row leads elsewhere", [](FaultyProcessApi&, Ends& e) { e.server.port = e.peer.port; }, {94, 274}, false},
        {"peer's row without owner", [](FaultyProcessApi& f, Ends&) { f.ownerlessRows = true; }, {274}, false},
        {"caller: access denied", [](FaultyProcessApi& f, Ends&) { f.openProcess = {1, ERROR_ACCESS_DENIED}; }, {}, false},
        {"caller: no such process", [](FaultyProcessApi& f, Ends&) { f.openProcess = {1, ERROR_INVALID_PARAMETER}; }, {218}, false},
        {"caller: open fails", [](FaultyProcessApi& f, Ends&) { f.openProcess = {1, ERROR_GEN_FAILURE}; }, {222}, false},
        {"caller: token refused", [](FaultyProcessApi& f, Ends&) { f.openToken = {1, ERROR_ACCESS_DENIED}; }, {}, false},
        {"caller: token sizing fails", [](FaultyProcessApi& f, Ends&) { f.tokenInfo = {1, ERROR_GEN_FAILURE}; }, {}, false},
        {"caller: token buffer refused", [](FaultyProcessApi& f, Ends&) { f.allocation = {2, 0}; }, {}, false},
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
             std::string lower = ownSid;
             lower[0] = 's';
             f.sidTextOnCall[1] = lower;
         }, {}, true},
        {"texts differ", [](FaultyProcessApi& f, Ends&) { f.sidTextOnCall[1] = "S-1-22-1-4242"; }, {}, false},
    };
    const Ends real = {connection.peer(), connection.server()};
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        FaultyProcessApi fake;
        Ends ends = real;
        c.setup(fake, ends);
        const size_t before = lines().size();
        bool authorized = false;
        {
            ScopedProcessApi installed(&fake);
            authorized = authorizeCaller(ends.peer.address, ends.peer.port, ends.server.address, ends.server.port);
        }
        std::vector<std::string> logged = lines();
        logged.erase(logged.begin(), logged.begin() + static_cast<std::ptrdiff_t>(before));
        EXPECT_EQ(authorized, c.authorized);
        EXPECT_EQ(logged, expectedLines(c.lines));
        EXPECT_TRUE(fake.allReleased()) << "libraries " << fake.librariesHeld << ", buffers "
                                        << fake.buffersHeld.size() << ", handles " << fake.handlesHeld.size()
                                        << ", texts " << fake.textsHeld.size() << ", foreign releases "
                                        << fake.foreignReleases;
        // One sizing call and one fetch at most: a failed fetch is not retried.
        EXPECT_LE(fake.tcpTableCalls, 2);
        if (c.lines.size() == 2 && c.lines[0] == 101) {
            EXPECT_EQ(fake.tcpTableCalls, 2);
        }
    }
}

TEST_F(CallerIdentificationTest, RefusesClientOfAnotherUserWithoutALine) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a client as nobody";
    }
    loopback::NobodyClient client(loopback::localEnd(connection.listener.get()));
    ASSERT_TRUE(client.connected());
    UniqueFd accepted(::accept4(connection.listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_GE(accepted.get(), 0);
    const End peer = loopback::peerEnd(accepted.get());
    const End server = loopback::localEnd(accepted.get());

    DWORD pid = 0;
    ASSERT_TRUE(getProcessIDFromTCPTable(peer.address, peer.port, server.address, server.port, pid));
    EXPECT_EQ(pid, static_cast<DWORD>(client.pid()));
    EXPECT_FALSE(authorizeCaller(peer.address, peer.port, server.address, server.port));
    EXPECT_TRUE(lines().empty());
}

// Two sockets share the client's address and port, towards different servers: one
// of this process's user, sorted first, and one of nobody's, connected to us. Only
// the whole connection tells them apart.
TEST_F(CallerIdentificationTest, RefusesAnotherUserSharingTheLocalEndOfOurOwnSocket) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a client as nobody";
    }
    UniqueFd other = loopback::listenOnLoopback();
    // The row towards the lower port comes first in the sorted table.
    int ours = connection.listener.get();
    int elsewhere = other.get();
    if (loopback::localEnd(ours).port < loopback::localEnd(elsewhere).port) {
        std::swap(ours, elsewhere);
    }
    End shared;
    shared.address = loopback::kLoopbackAddress;
    UniqueFd own(loopback::connectSocket(loopback::localEnd(elsewhere), &shared));
    ASSERT_GE(own.get(), 0);
    shared = loopback::localEnd(own.get());

    loopback::NobodyClient client(loopback::localEnd(ours), &shared);
    ASSERT_TRUE(client.connected());
    UniqueFd accepted(::accept4(ours, nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_GE(accepted.get(), 0);
    const End peer = loopback::peerEnd(accepted.get());
    const End server = loopback::localEnd(accepted.get());
    ASSERT_EQ(peer, shared);

    // The first row on the local end alone is our own socket's.
    DWORD size = 0;
    ASSERT_EQ(GetExtendedTcpTable(nullptr, &size, true, TCP_FAMILY_IPV4, TCP_TABLE_OWNER_PID_CONNECTIONS, 0),
              ERROR_INSUFFICIENT_BUFFER);
    std::vector<unsigned char> buffer(2 * size + 4096);
    size = static_cast<DWORD>(buffer.size());
    ASSERT_EQ(GetExtendedTcpTable(buffer.data(), &size, true, TCP_FAMILY_IPV4, TCP_TABLE_OWNER_PID_CONNECTIONS, 0),
              ERROR_SUCCESS);
    const TcpTableOwnerPid* table = reinterpret_cast<const TcpTableOwnerPid*>(buffer.data());
    DWORD firstOnLocalEnd = 0;
    for (DWORD i = 0; i < table->numEntries; ++i) {
        const TcpRowOwnerPid& row = tcpTableRows(table)[i];
        if (ntohl(row.localAddr) == shared.address && ntohs(static_cast<std::uint16_t>(row.localPort)) == shared.port) {
            firstOnLocalEnd = row.owningPid;
            break;
        }
    }
    EXPECT_EQ(firstOnLocalEnd, static_cast<DWORD>(::getpid()));

    DWORD pid = 0;
    ASSERT_TRUE(getProcessIDFromTCPTable(peer.address, peer.port, server.address, server.port, pid));
    EXPECT_EQ(pid, static_cast<DWORD>(client.pid()));
    EXPECT_FALSE(authorizeCaller(peer.address, peer.port, server.address, server.port));
    EXPECT_TRUE(lines().empty());
}

} // namespace
