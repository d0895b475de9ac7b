#include "CallerIdentification.h"

#include "LogLine.h"
#include "Logger.h"
#include "PlatformApi.h"
#include "ProcessApi.h"

#include <strings.h>

namespace {

// Log lines keep the numbers and the source name clients and operators know them by.
const char* const logSource = "ServiceImplementation";

void logLine(int line, const char* text) {
    Logger::getDefaultInstance()->log(formatLogLine(logSource, line, text));
}

/// The room added to the sized buffer: the table may grow between the two calls.
constexpr DWORD tableSlack = 236;

DWORD lowPort(DWORD field) {
    return ntohs(static_cast<std::uint16_t>(field & 0xFFFFu));
}

} // namespace

bool getProcessIDFromTCPTable(DWORD address, DWORD port, DWORD serverAddress, DWORD serverPort, DWORD& pid) {
    HMODULE library = LoadLibraryA("Iphlpapi.dll");
    if (library == nullptr) {
        logLine(139, "TALVANE: getProcessIDFromTCPTable: Error loading Iphlpapi.dll");
        return false;
    }
    GetExtendedTcpTableFunction getTable =
        reinterpret_cast<GetExtendedTcpTableFunction>(GetProcAddress(library, "GetExtendedTcpTable"));
    if (getTable == nullptr) {
        logLine(133, "TALVANE: getProcessIDFromTCPTable: Error getting GetProcAddress for GetExtendedTcpTable");
        FreeLibrary(library);
        return false;
    }

    // Sized from all endpoints, listeners included, though only connections are
    // fetched: the doubling and the slack leave room for the table to grow.
    DWORD size = 0;
    DWORD result = getTable(nullptr, &size, true, TCP_FAMILY_IPV4, TCP_TABLE_OWNER_PID_ALL, 0);
    if (result != ERROR_SUCCESS && result != ERROR_INSUFFICIENT_BUFFER) {
        if (result == ERROR_INVALID_PARAMETER) {
            logLine(123, "TALVANE: first getProcessIDFromTCPTable: GetExtendedTcpTable: ERROR_INVALID_PARAMETER");
        } else {
            logLine(127, "TALVANE: first getProcessIDFromTCPTable: Error calling GetExtendedTcpTable");
        }
        FreeLibrary(library);
        return false;
    }
    size = 2 * size + tableSlack; // wraps in 32 bits like the size field itself
    TcpTableOwnerPid* table = static_cast<TcpTableOwnerPid*>(allocateBuffer(size));
    if (table == nullptr) {
        logLine(116, "TALVANE: getProcessIDFromTCPTable: failed to malloc mem for tcpTable");
        FreeLibrary(library);
        return false;
    }

    // One attempt only: a table that outgrew the buffer refuses the caller.
    result = getTable(table, &size, true, TCP_FAMILY_IPV4, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    if (result != ERROR_SUCCESS) {
        if (result == ERROR_INSUFFICIENT_BUFFER) {
            logLine(101, "TALVANE: second getProcessIDFromTCPTable: GetExtendedTcpTable: ERROR_INSUFFICIENT_BUFFER");
        } else if (result == ERROR_INVALID_PARAMETER) {
            logLine(105, "TALVANE: second getProcessIDFromTCPTable: GetExtendedTcpTable: ERROR_INVALID_PARAMETER");
        } else {
            logLine(109, "TALVANE: second getProcessIDFromTCPTable: Error calling GetExtendedTcpTable");
        }
        releaseBuffer(table);
        FreeLibrary(library);
        return false;
    }

    // The whole connection must match, not just the client's end: sockets of
    // different users may share a local address and port when their remote ends
    // differ, and the first such row would otherwise decide for all of them.
    const TcpRowOwnerPid* rows = tcpTableRows(table);
    for (DWORD i = 0; i < table->numEntries; ++i) {
        const TcpRowOwnerPid& row = rows[i];
        if (lowPort(row.localPort) == port && ntohl(row.localAddr) == address &&
            lowPort(row.remotePort) == serverPort && ntohl(row.remoteAddr) == serverAddress) {
            pid = row.owningPid;
            releaseBuffer(table);
            FreeLibrary(library);
            return true;
        }
    }
    logLine(94, "TALVANE: getProcessIDFromTCPTable: PID not found");
    releaseBuffer(table);
    FreeLibrary(library);
    return false;
}

bool getUserIdForProcess(DWORD pid, LPSTR* sidText) {
    HANDLE process = OpenProcess(MAXIMUM_ALLOWED, false, pid);
    if (process == nullptr) {
        DWORD error = GetLastError();
        // Access denied is an ordinary refusal (a more privileged account): no line.
        if (error == ERROR_INVALID_PARAMETER) {
            logLine(218, "TALVANE: getUserIdForProcess: OpenProcess: ERROR_INVALID_PARAMETER");
        } else if (error != ERROR_ACCESS_DENIED) {
            logLine(222, "TALVANE: getUserIdForProcess: Error calling OpenProcess");
        }
        return false;
    }
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token)) {
        CloseHandle(process);
        return false;
    }
    DWORD needed = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &needed);
    DWORD error = GetLastError();
    if (error != ERROR_SUCCESS && error != ERROR_INSUFFICIENT_BUFFER) {
        CloseHandle(token);
        CloseHandle(process);
        return false;
    }

    bool result = false;
    void* buffer = allocateBuffer(needed);
    DWORD returned = 0;
    if (buffer != nullptr && GetTokenInformation(token, TokenUser, buffer, needed, &returned) && returned <= needed) {
        const TokenUserRecord* user = static_cast<const TokenUserRecord*>(buffer);
        if (ConvertSidToStringSidA(user->user.sid, sidText)) {
            result = true;
        } else {
            error = GetLastError();
            if (error == ERROR_INVALID_SID) {
                logLine(179, "TALVANE: getUserIdForProcess: ConvertSidToStringSid: ERROR_INVALID_SID");
            } else if (error == ERROR_INVALID_PARAMETER) {
                logLine(183, "TALVANE: getUserIdForProcess: ConvertSidToStringSid: ERROR_INVALID_PARAMETER");
            } else if (error != ERROR_NOT_ENOUGH_MEMORY) {
                logLine(187, "TALVANE: getUserIdForProcess: ConvertSidToStringSid");
            }
        }
    }
    releaseBuffer(buffer);
    CloseHandle(token);
    CloseHandle(process);
    return result;
}

bool authorizeCaller(DWORD address, DWORD port, DWORD serverAddress, DWORD serverPort) {
    DWORD pid = 0;
    // A row without an owner names no process whose user could be checked.
    if (!getProcessIDFromTCPTable(address, port, serverAddress, serverPort, pid) || pid == 0) {
        logLine(274, "TALVANE: getProcessIDFromTCPTable: Failed");
        return false;
    }
    LPSTR callerSid = nullptr;
    if (!getUserIdForProcess(pid, &callerSid)) {
        return false;
    }
    LPSTR ownSid = nullptr;
    if (!getUserIdForProcess(GetCurrentProcessId(), &ownSid)) {
        logLine(263, "TALVANE: getUserIdForProcess: Current Process: Failed");
        LocalFree(callerSid);
        return false;
    }
    const bool sameUser = strcasecmp(ownSid, callerSid) == 0;
    LocalFree(callerSid);
    LocalFree(ownSid);
    return sameUser;
}
