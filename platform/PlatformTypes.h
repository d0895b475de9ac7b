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
// and the connection queries, kept by the other calls for GetLastError.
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
constexpr DWORD ERROR_MORE_DATA = 234;
constexpr DWORD ERROR_CANTWRITE = 1013;
constexpr DWORD ERROR_NOT_FOUND = 1168;
constexpr DWORD ERROR_INVALID_SID = 1337;

// Access rights.
constexpr DWORD MAXIMUM_ALLOWED = 0x2000000;
constexpr DWORD TOKEN_QUERY = 0x0008;

enum TOKEN_INFORMATION_CLASS {
    TokenUser = 1,
};

/// One TCP connection, named by both of its ends, addresses and ports in host
/// order (127.0.0.1 is 0x7F000001). The local end is the client's socket of the
/// connection, the remote end the server's; an IPv4 connection made from a
/// dual-stack IPv6 socket is named by its IPv4 ends as well.
struct TcpConnectionKey {
    DWORD localAddr;
    DWORD localPort;
    DWORD remoteAddr;
    DWORD remotePort;
};

/// The client's socket of an established connection, as the kernel lists it.
struct TcpConnectionInfo {
    /// The socket's inode, which the descriptors of its holders link to;
    /// 0 when no open file stands behind it any more.
    DWORD inode;
    /// The effective user that created the socket. Passing the descriptor to
    /// another process or inheriting it does not change it.
    DWORD uid;
};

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
