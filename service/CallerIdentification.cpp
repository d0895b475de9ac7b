#include "CallerIdentification.h"

#include "AcceptedConnection.h"
#include "LogLine.h"
#include "PlatformApi.h"
#include "ProcessApi.h"
#include "ServiceLog.h"

#include <strings.h>

namespace {

/// The client's socket of the connection and the process that holds it, by the
/// steps of getProcessIDFromTCPTable and with its lines. Only this one
/// connection is asked for: its whole 4-tuple, so that another user's socket on
/// the same local end (allowed towards another remote end) never answers for it.
bool findCaller(DWORD address, DWORD port, DWORD serverAddress, DWORD serverPort, TcpConnectionInfo& socket,
                DWORD& pid) {
    HANDLE diagnostics = OpenTcpDiagnostics();
    if (diagnostics == nullptr) {
        logLine(ServiceLog::kBaseName, ServiceLog::CallerDiagnosticsUnavailable,
                "TALVANE: getProcessIDFromTCPTable: Error loading Iphlpapi.dll");
        return false;
    }
    const TcpConnectionKey key = {address, port, serverAddress, serverPort};
    const DWORD result = QueryTcpConnection(diagnostics, &key, &socket);
    // Closed before the result is examined, so none of the returns below has to release it.
    CloseHandle(diagnostics);
    if (result == ERROR_INSUFFICIENT_BUFFER) {
        logLine(ServiceLog::kBaseName, ServiceLog::CallerQueryOutgrewBuffer,
                "TALVANE: second getProcessIDFromTCPTable: GetExtendedTcpTable: ERROR_INSUFFICIENT_BUFFER");
        return false;
    }
    if (result == ERROR_INVALID_PARAMETER) {
        logLine(ServiceLog::kBaseName, ServiceLog::CallerQueryInvalidParameter,
                "TALVANE: second getProcessIDFromTCPTable: GetExtendedTcpTable: ERROR_INVALID_PARAMETER");
        return false;
    }
    // ERROR_NOT_FOUND is an answer, not a failed query: it passes on to the next check, which logs
    // it as a missing pid.
    if (result != ERROR_SUCCESS && result != ERROR_NOT_FOUND) {
        logLine(ServiceLog::kBaseName, ServiceLog::CallerQueryFailed,
                "TALVANE: second getProcessIDFromTCPTable: Error calling GetExtendedTcpTable");
        return false;
    }
    // The owner is looked up only after a successful query; no connection and no owner end in the
    // same line.
    if (result == ERROR_NOT_FOUND || FindTcpConnectionOwner(&socket, &pid) != ERROR_SUCCESS) {
        logLine(ServiceLog::kBaseName, ServiceLog::CallerPidNotFound,
                "TALVANE: getProcessIDFromTCPTable: PID not found");
        return false;
    }
    return true;
}

} // namespace

// Keeps the pid and drops the socket record. The lookup writes to a local first, so the caller's
// pid keeps its value on failure.
bool getProcessIDFromTCPTable(DWORD address, DWORD port, DWORD serverAddress, DWORD serverPort, DWORD& pid) {
    TcpConnectionInfo socket;
    DWORD found = 0;
    if (!findCaller(address, port, serverAddress, serverPort, socket, found)) {
        return false;
    }
    pid = found;
    return true;
}

// Goes from pid to process handle, token, user record and SID text, each step needing the one
// before. A failure ahead of the conversion leaves *sidText untouched.
bool getUserIdForProcess(DWORD pid, LPSTR* sidText) {
    HANDLE process = OpenProcess(MAXIMUM_ALLOWED, false, pid);
    if (process == nullptr) {
        DWORD error = GetLastError();
        // Access denied is an ordinary refusal (a more privileged account): no line.
        if (error == ERROR_INVALID_PARAMETER) {
            logLine(ServiceLog::kBaseName, ServiceLog::OpenProcessInvalidParameter,
                    "TALVANE: getUserIdForProcess: OpenProcess: ERROR_INVALID_PARAMETER");
        } else if (error != ERROR_ACCESS_DENIED) {
            logLine(ServiceLog::kBaseName, ServiceLog::OpenProcessFailed,
                    "TALVANE: getUserIdForProcess: Error calling OpenProcess");
        }
        return false;
    }
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token)) {
        CloseHandle(process);
        return false;
    }
    DWORD needed = 0;
    // Called without a buffer to learn the size, so ERROR_INSUFFICIENT_BUFFER is the expected
    // outcome. If needed comes back as 44, 44 bytes are allocated and the second call may report
    // at most 44.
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
        // The record is read in place, so the conversion has to come before releaseBuffer.
        if (ConvertSidToStringSidA(user->user.sid, sidText)) {
            result = true;
        } else {
            // Fetched before any logging call could replace it. Running out of memory returns
            // false without a line.
            error = GetLastError();
            if (error == ERROR_INVALID_SID) {
                logLine(ServiceLog::kBaseName, ServiceLog::SidInvalid,
                        "TALVANE: getUserIdForProcess: ConvertSidToStringSid: ERROR_INVALID_SID");
            } else if (error == ERROR_INVALID_PARAMETER) {
                logLine(ServiceLog::kBaseName, ServiceLog::SidInvalidParameter,
                        "TALVANE: getUserIdForProcess: ConvertSidToStringSid: ERROR_INVALID_PARAMETER");
            } else if (error != ERROR_NOT_ENOUGH_MEMORY) {
                logLine(ServiceLog::kBaseName, ServiceLog::SidConversionFailed,
                        "TALVANE: getUserIdForProcess: ConvertSidToStringSid");
            }
        }
    }
    releaseBuffer(buffer);
    CloseHandle(token);
    CloseHandle(process);
    return result;
}

bool authorizeCaller(DWORD address, DWORD port, DWORD serverAddress, DWORD serverPort) {
    TcpConnectionInfo socket;
    DWORD pid = 0;
    if (!findCaller(address, port, serverAddress, serverPort, socket, pid)) {
        logLine(ServiceLog::kBaseName, ServiceLog::CallerNotFound, "TALVANE: getProcessIDFromTCPTable: Failed");
        return false;
    }
    LPSTR callerSid = nullptr;
    // No line is added here: getUserIdForProcess logs the failures it tells apart and keeps access
    // denied silent.
    if (!getUserIdForProcess(pid, &callerSid)) {
        return false;
    }
    LPSTR ownSid = nullptr;
    if (!getUserIdForProcess(GetCurrentProcessId(), &ownSid)) {
        logLine(ServiceLog::kBaseName, ServiceLog::OwnUserUnreadable,
                "TALVANE: getUserIdForProcess: Current Process: Failed");
        LocalFree(callerSid);
        return false;
    }
    // Who made the socket decides as well as who holds it: a descriptor passed
    // over a Unix socket or inherited across the exec of a setuid program keeps
    // its creator, so another user cannot lend its connection to one of ours.
    LPSTR creatorSid = nullptr;
    // The conversion comes first, so strcasecmp reads creatorSid only once it has been produced.
    // With server and holder under uid 1000 and a socket created by uid 1001, the first comparison
    // matches, the second does not, and the result is false.
    const bool sameUser = ConvertUidToStringSidA(socket.uid, &creatorSid) && strcasecmp(ownSid, callerSid) == 0 &&
                          strcasecmp(ownSid, creatorSid) == 0;
    LocalFree(creatorSid);
    LocalFree(callerSid);
    LocalFree(ownSid);
    return sameUser;
}

bool authorizeConnection(int socket, DWORD peerAddress, DWORD peerPort) {
    // The key is seen from the client's side: for a client on port 50000 and a server on 8080,
    // localPort is 50000 and remotePort 8080.
    TcpConnectionKey key{peerAddress, peerPort, 0, 0};
    if (socket >= 0) {
        acceptedConnectionKey(socket, key);
    }
    return authorizeCaller(key.localAddr, key.localPort, key.remoteAddr, key.remotePort);
}

bool connectionCreator(int socket, DWORD peerAddress, DWORD peerPort, DWORD& uid) {
    TcpConnectionKey key{peerAddress, peerPort, 0, 0};
    if (socket < 0 || !acceptedConnectionKey(socket, key)) {
        return false;
    }
    HANDLE diagnostics = OpenTcpDiagnostics();
    if (diagnostics == nullptr) {
        return false;
    }
    TcpConnectionInfo info{};
    const DWORD result = QueryTcpConnection(diagnostics, &key, &info);
    CloseHandle(diagnostics);
    if (result != ERROR_SUCCESS || info.inode == 0) {
        return false;
    }
    uid = info.uid;
    return true;
}
