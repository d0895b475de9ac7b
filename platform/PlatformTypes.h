// The handful of system types, status codes and record layouts that the service
// code was written against, declared here for our Linux stand-ins. Plain values
// only: safe to use from any thread.
#pragma once

#include <cstdint>

typedef std::uint32_t DWORD;
typedef std::uint32_t ULONG;
typedef int BOOL;
typedef void* HANDLE;
typedef void* PVOID;
typedef void* LPVOID;
typedef void* HLOCAL;
typedef void* PSID;
typedef DWORD* PDWORD;
typedef HANDLE* PHANDLE;
typedef char* LPSTR;
typedef const char* LPCSTR;
typedef std::int32_t LONG;
typedef DWORD* LPDWORD;
typedef unsigned char BYTE;

/// A loaded module of the built-in module table; opaque to callers.
struct ModuleRecord;
typedef ModuleRecord* HMODULE;
/// What a symbol lookup hands out; cast to the symbol's real type before calling.
typedef void (*FARPROC)(void);

/// An open registry key; opaque to callers.
struct RegistryKey;
typedef RegistryKey* HKEY;
typedef HKEY* PHKEY;
/// Registry access rights.
typedef DWORD REGSAM;
/// Security attributes of a new key: accepted and ignored, keys are always 0700.
struct RegistrySecurityAttributes;
typedef RegistrySecurityAttributes* LPSECURITY_ATTRIBUTES;

// Status codes, as the calling code tests them: returned by the registry calls
// and GetExtendedTcpTable, kept by the other calls for GetLastError.
constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_GEN_FAILURE = 31;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_DISK_FULL = 112;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
constexpr DWORD ERROR_CANTWRITE = 1013;
constexpr DWORD ERROR_INVALID_SID = 1337;

// Access rights.
constexpr DWORD MAXIMUM_ALLOWED = 0x2000000;
constexpr DWORD TOKEN_QUERY = 0x0008;

/// Address family of the IPv4 TCP table.
constexpr ULONG TCP_FAMILY_IPV4 = 2;

enum TCP_TABLE_CLASS {
    TCP_TABLE_BASIC_LISTENER = 0,
    TCP_TABLE_BASIC_CONNECTIONS = 1,
    TCP_TABLE_BASIC_ALL = 2,
    TCP_TABLE_OWNER_PID_LISTENER = 3,
    TCP_TABLE_OWNER_PID_CONNECTIONS = 4,
    TCP_TABLE_OWNER_PID_ALL = 5,
};

enum TOKEN_INFORMATION_CLASS {
    TokenUser = 1,
};

/// Connection states of a table row.
enum TcpRowState : DWORD {
    TCP_STATE_CLOSED = 1,
    TCP_STATE_LISTEN = 2,
    TCP_STATE_SYN_SENT = 3,
    TCP_STATE_SYN_RCVD = 4,
    TCP_STATE_ESTAB = 5,
    TCP_STATE_FIN_WAIT1 = 6,
    TCP_STATE_FIN_WAIT2 = 7,
    TCP_STATE_CLOSE_WAIT = 8,
    TCP_STATE_CLOSING = 9,
    TCP_STATE_LAST_ACK = 10,
    TCP_STATE_TIME_WAIT = 11,
};

/// One row of the owner-PID TCP table. Addresses and ports are in network byte
/// order; a port sits in the low 16 bits of its field, the high bits are zero.
/// `owningPid` is 0 when no process owns the socket or its owner may not be read.
struct TcpRowOwnerPid {
    DWORD state;
    DWORD localAddr;
    DWORD localPort;
    DWORD remoteAddr;
    DWORD remotePort;
    DWORD owningPid;
};

/// The owner-PID TCP table: a 32-bit row count, then that many rows, packed.
struct TcpTableOwnerPid {
    DWORD numEntries;
    // rows follow
};

/// Size in bytes of a table of `rows` rows.
constexpr DWORD tcpTableSize(DWORD rows) {
    return static_cast<DWORD>(sizeof(DWORD) + rows * sizeof(TcpRowOwnerPid));
}

/// The rows of a table in a buffer of at least tcpTableSize(numEntries) bytes.
inline TcpRowOwnerPid* tcpTableRows(TcpTableOwnerPid* table) {
    return reinterpret_cast<TcpRowOwnerPid*>(reinterpret_cast<unsigned char*>(table) + sizeof(DWORD));
}
inline const TcpRowOwnerPid* tcpTableRows(const TcpTableOwnerPid* table) {
    return reinterpret_cast<const TcpRowOwnerPid*>(reinterpret_cast<const unsigned char*>(table) + sizeof(DWORD));
}

/// A security identifier's binary form: revision (1), number of sub-authorities
/// (at most 15), a 48-bit identifier authority (big endian), then the 32-bit
/// sub-authorities in host order.
struct SidHeader {
    std::uint8_t revision;
    std::uint8_t subAuthorityCount;
    std::uint8_t identifierAuthority[6];
    // sub-authorities follow
};
constexpr std::uint8_t SID_REVISION = 1;
constexpr std::uint8_t SID_MAX_SUB_AUTHORITIES = 15;

struct SidAndAttributes {
    PSID sid;
    DWORD attributes;
};

/// The token-user record: the user's SID, which points into the same buffer.
struct TokenUserRecord {
    SidAndAttributes user;
};
