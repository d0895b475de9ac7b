#include "PlatformApi.h"
#include "ProcessApi.h"

#include "support/FaultyProcessApi.h"
#include "support/Loopback.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using loopback::End;

std::vector<TcpRowOwnerPid> fetchTable(TCP_TABLE_CLASS tableClass, bool sorted) {
    DWORD size = 0;
    EXPECT_EQ(GetExtendedTcpTable(nullptr, &size, sorted, TCP_FAMILY_IPV4, tableClass, 0), ERROR_INSUFFICIENT_BUFFER);
    // Other programs open sockets meanwhile: leave room for them.
    std::vector<unsigned char> buffer(2 * size + 64 * sizeof(TcpRowOwnerPid));
    size = static_cast<DWORD>(buffer.size());
    EXPECT_EQ(GetExtendedTcpTable(buffer.data(), &size, sorted, TCP_FAMILY_IPV4, tableClass, 0), ERROR_SUCCESS);
    const TcpTableOwnerPid* table = reinterpret_cast<const TcpTableOwnerPid*>(buffer.data());
    EXPECT_LE(tcpTableSize(table->numEntries), buffer.size());
    return std::vector<TcpRowOwnerPid>(tcpTableRows(table), tcpTableRows(table) + table->numEntries);
}

End localOf(const TcpRowOwnerPid& row) {
    return End{ntohl(row.localAddr), ntohs(static_cast<std::uint16_t>(row.localPort))};
}

End remoteOf(const TcpRowOwnerPid& row) {
    return End{ntohl(row.remoteAddr), ntohs(static_cast<std::uint16_t>(row.remotePort))};
}

const TcpRowOwnerPid* findRow(const std::vector<TcpRowOwnerPid>& rows, const End& local, const End& remote) {
    for (const TcpRowOwnerPid& row : rows) {
        if (localOf(row) == local && remoteOf(row) == remote) {
            return &row;
        }
    }
    return nullptr;
}

TEST(TcpTable, ListsBothEndsOfAConnectionWithTheirOwnerAndTheListenerByClass) {
    loopback::Connection connection;
    const End client = loopback::localEnd(connection.client.get());
    const End server = connection.server();
    const End none{0, 0};
    const DWORD self = static_cast<DWORD>(::getpid());

    std::vector<TcpRowOwnerPid> connections = fetchTable(TCP_TABLE_OWNER_PID_CONNECTIONS, true);
    const TcpRowOwnerPid* clientRow = findRow(connections, client, server);
    const TcpRowOwnerPid* serverRow = findRow(connections, server, client);
    ASSERT_NE(clientRow, nullptr);
    ASSERT_NE(serverRow, nullptr);
    EXPECT_EQ(clientRow->state, TCP_STATE_ESTAB);
    EXPECT_EQ(clientRow->owningPid, self);
    EXPECT_EQ(serverRow->owningPid, self);
    EXPECT_EQ(clientRow->localPort >> 16, 0u);
    EXPECT_EQ(findRow(connections, server, none), nullptr);
    for (const TcpRowOwnerPid& row : connections) {
        EXPECT_NE(row.state, TCP_STATE_LISTEN);
    }
    auto key = [](const TcpRowOwnerPid& row) {
        return std::make_tuple(localOf(row).address, localOf(row).port, remoteOf(row).address, remoteOf(row).port);
    };
    EXPECT_TRUE(std::is_sorted(connections.begin(), connections.end(),
                               [&](const TcpRowOwnerPid& a, const TcpRowOwnerPid& b) { return key(a) < key(b); }));

    std::vector<TcpRowOwnerPid> all = fetchTable(TCP_TABLE_OWNER_PID_ALL, false);
    const TcpRowOwnerPid* listenerRow = findRow(all, server, none);
    ASSERT_NE(listenerRow, nullptr);
    EXPECT_EQ(listenerRow->state, TCP_STATE_LISTEN);
    EXPECT_EQ(listenerRow->owningPid, self);
    EXPECT_NE(findRow(all, client, server), nullptr);

    std::vector<TcpRowOwnerPid> listeners = fetchTable(TCP_TABLE_OWNER_PID_LISTENER, true);
    EXPECT_NE(findRow(listeners, server, none), nullptr);
    EXPECT_EQ(findRow(listeners, client, server), nullptr);
}

TEST(TcpTable, RowInTimeWaitHasNoOwner) {
    End client, server;
    {
        loopback::Connection connection;
        client = loopback::localEnd(connection.client.get());
        server = connection.server();
        // The client closes first, so its end is the one left in TIME_WAIT.
        connection.client.reset();
        char ignored;
        ASSERT_EQ(::read(connection.accepted.get(), &ignored, 1), 0);
    }
    const TcpRowOwnerPid* row = nullptr;
    std::vector<TcpRowOwnerPid> rows;
    for (int attempt = 0; attempt < 500; ++attempt) { // generous: the final ACK is near instant
        rows = fetchTable(TCP_TABLE_OWNER_PID_CONNECTIONS, true);
        row = findRow(rows, client, server);
        if (row != nullptr && row->state == TCP_STATE_TIME_WAIT) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->state, TCP_STATE_TIME_WAIT);
    EXPECT_EQ(row->owningPid, 0u);
}

TEST(TcpTable, SizeProtocolAndInvalidParameters) {
    DWORD size = 0;
    ASSERT_EQ(GetExtendedTcpTable(nullptr, &size, true, TCP_FAMILY_IPV4, TCP_TABLE_OWNER_PID_ALL, 0),
              ERROR_INSUFFICIENT_BUFFER);
    EXPECT_GE(size, tcpTableSize(0));
    EXPECT_EQ((size - tcpTableSize(0)) % sizeof(TcpRowOwnerPid), 0u);
    // A buffer too small even for the count is refused and left untouched.
    DWORD tiny = 3;
    unsigned char untouched[3] = {0xAB, 0xAB, 0xAB};
    EXPECT_EQ(GetExtendedTcpTable(untouched, &tiny, true, TCP_FAMILY_IPV4, TCP_TABLE_OWNER_PID_ALL, 0),
              ERROR_INSUFFICIENT_BUFFER);
    EXPECT_GE(tiny, tcpTableSize(0));
    EXPECT_EQ(untouched[0], 0xAB);

    struct Case {
        const char* name;
        bool nullSize;
        ULONG family;
        TCP_TABLE_CLASS tableClass;
        ULONG reserved;
    };
    const Case cases[] = {
        {"no size", true, TCP_FAMILY_IPV4, TCP_TABLE_OWNER_PID_ALL, 0},
        {"IPv6", false, 23, TCP_TABLE_OWNER_PID_ALL, 0},
        {"table without owners", false, TCP_FAMILY_IPV4, TCP_TABLE_BASIC_ALL, 0},
        {"reserved set", false, TCP_FAMILY_IPV4, TCP_TABLE_OWNER_PID_CONNECTIONS, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DWORD any = 0;
        EXPECT_EQ(GetExtendedTcpTable(nullptr, c.nullSize ? nullptr : &any, true, c.family, c.tableClass, c.reserved),
                  ERROR_INVALID_PARAMETER);
    }
}

TEST(Modules, ResolveTheTableQueryByNameIgnoringCase) {
    HMODULE module = LoadLibraryA("IPHLPAPI.DLL");
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(reinterpret_cast<GetExtendedTcpTableFunction>(GetProcAddress(module, "GetExtendedTcpTable")),
              &GetExtendedTcpTable);
    EXPECT_EQ(GetProcAddress(module, "GetTcpTable"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    EXPECT_TRUE(FreeLibrary(module));
    EXPECT_EQ(LoadLibraryA("kernel32.dll"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

/// The SID text of a process's user, or the failing call's status.
std::string sidOf(DWORD pid) {
    HANDLE process = OpenProcess(MAXIMUM_ALLOWED, false, pid);
    if (process == nullptr) {
        return "OpenProcess " + std::to_string(GetLastError());
    }
    std::string result;
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token)) {
        result = "OpenProcessToken " + std::to_string(GetLastError());
    } else {
        DWORD needed = 0;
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
        EXPECT_EQ(LocalFree(text), nullptr);
        EXPECT_TRUE(CloseHandle(token));
    }
    EXPECT_TRUE(CloseHandle(process));
    return result;
}

TEST(ProcessUser, IsTheEffectiveUidOfTheProcess) {
    EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(::getpid()));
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
    ASSERT_EQ(::waitpid(reaped, nullptr, 0), reaped);
    // pid 0, a process already reaped, and a thread that is not a process's leader.
    DWORD thread = 0;
    std::thread worker([&thread] { thread = static_cast<DWORD>(::gettid()); });
    worker.join();
    for (DWORD pid : {DWORD{0}, static_cast<DWORD>(reaped), thread}) {
        SCOPED_TRACE(pid);
        EXPECT_EQ(sidOf(pid), "OpenProcess 87");
    }
}

TEST(ProcessUser, HandleStaysWithTheProcessItOpened) {
    int release[2];
    ASSERT_EQ(::pipe(release), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(release[1]);
        char ignored;
        while (::read(release[0], &ignored, 1) > 0) {
        }
        ::_exit(0);
    }
    ::close(release[0]);
    HANDLE process = OpenProcess(MAXIMUM_ALLOWED, false, static_cast<DWORD>(child));
    ASSERT_NE(process, nullptr);
    ::close(release[1]);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    // Gone, whatever process may now carry its id: the token cannot be read.
    HANDLE token = nullptr;
    EXPECT_FALSE(OpenProcessToken(process, TOKEN_QUERY, &token));
    EXPECT_TRUE(CloseHandle(process));
    EXPECT_FALSE(CloseHandle(process));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(ProcessUser, MalformedSidsAndArguments) {
    unsigned char badRevision[16] = {2, 2, 0, 0, 0, 0, 0, 22};
    unsigned char tooManyParts[16] = {1, 16, 0, 0, 0, 0, 0, 22};
    LPSTR text = nullptr;
    EXPECT_FALSE(ConvertSidToStringSidA(badRevision, &text));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_SID);
    EXPECT_FALSE(ConvertSidToStringSidA(tooManyParts, &text));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_SID);
    EXPECT_FALSE(ConvertSidToStringSidA(nullptr, &text));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(text, nullptr);

    unsigned char wellKnown[12] = {1, 1, 0, 0, 0, 0, 0, 5};
    const DWORD localSystem = 18;
    std::memcpy(wellKnown + 8, &localSystem, sizeof localSystem);
    ASSERT_TRUE(ConvertSidToStringSidA(wellKnown, &text));
    EXPECT_STREQ(text, "S-1-5-18");
    LocalFree(text);

    HANDLE process = OpenProcess(MAXIMUM_ALLOWED, false, GetCurrentProcessId());
    ASSERT_NE(process, nullptr);
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(process, 0, &token));
    DWORD needed = 0;
    EXPECT_FALSE(GetTokenInformation(token, TokenUser, nullptr, 0, &needed));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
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
        ScopedProcessApi installed(&fake);
        EXPECT_EQ(installedProcessApi(), &fake);
        EXPECT_EQ(GetCurrentProcessId(), 4242u);
        // What the fake leaves alone still reaches the real implementation.
        HMODULE module = LoadLibraryA("Iphlpapi.dll");
        EXPECT_NE(module, nullptr);
        FreeLibrary(module);
    }
    EXPECT_EQ(installedProcessApi(), ProcessApi::real());
    EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(::getpid()));
}

TEST(Seam, LastErrorIsKeptPerThread) {
    SetLastError(ERROR_INVALID_SID);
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
