// The registry calls the service code makes, over a directory tree that any
// local client can read: a hive is a directory, a key a directory below it (the
// backslashes of a key path separate directories), a value a file named after
// the value holding one line, the type and the data ("REG_DWORD 17008").
//
// The tree's root is registryRoot(). It and every directory under it are made
// with mode 0700 when missing; a root (or a directory under it) that belongs to
// another user or that group or others may write is refused with
// ERROR_ACCESS_DENIED, so that no other local user can plant a value. Value
// writes are atomic: a reader sees the old line or the new one, never a part.
//
// Safe from any thread; one key handle is used by one thread at a time.
// Errors of the operating system are converted to these status codes here.
#pragma once

#include <cstdint>
#include <string>

typedef std::uint32_t DWORD;
typedef std::int32_t LONG;
typedef DWORD REGSAM;
typedef DWORD* LPDWORD;
typedef unsigned char BYTE;
typedef char* LPSTR;
typedef const char* LPCSTR;

/// An open key; opaque to callers.
struct RegistryKey;
typedef RegistryKey* HKEY;
typedef HKEY* PHKEY;

/// Security attributes are accepted and ignored: keys are always 0700.
struct RegistrySecurityAttributes;
typedef RegistrySecurityAttributes* LPSECURITY_ATTRIBUTES;

/// The one predefined key; never needs closing (closing it does nothing).
extern const HKEY HKEY_LOCAL_MACHINE;

// Status codes of the registry calls.
constexpr LONG REGISTRY_SUCCESS = 0;            ///< ERROR_SUCCESS
constexpr LONG REGISTRY_FILE_NOT_FOUND = 2;     ///< ERROR_FILE_NOT_FOUND: no such key or value
constexpr LONG REGISTRY_PATH_NOT_FOUND = 3;     ///< ERROR_PATH_NOT_FOUND: a file where a key must be
constexpr LONG REGISTRY_ACCESS_DENIED = 5;      ///< ERROR_ACCESS_DENIED
constexpr LONG REGISTRY_INVALID_HANDLE = 6;     ///< ERROR_INVALID_HANDLE
constexpr LONG REGISTRY_NOT_ENOUGH_MEMORY = 8;  ///< ERROR_NOT_ENOUGH_MEMORY
constexpr LONG REGISTRY_INVALID_PARAMETER = 87; ///< ERROR_INVALID_PARAMETER
constexpr LONG REGISTRY_DISK_FULL = 112;        ///< ERROR_DISK_FULL
constexpr LONG REGISTRY_CANTWRITE = 1013;       ///< ERROR_CANTWRITE: any other failure

// Options, access rights, dispositions and value types.
constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
/// Accepted; the default roots live on tmpfs, so every key there is volatile.
constexpr DWORD REG_OPTION_VOLATILE = 1;
constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_WRITE = 0x20006;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;
/// Ignored: there is one view of the tree.
constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_DWORD = 4;

/// The directory that holds the hives: $VELMORA_REGISTRY_DIR when set; else
/// /run/velmora/registry for root, $XDG_RUNTIME_DIR/velmora/registry for other
/// users, /tmp/velmora-<uid>/registry when that is unset. Read at every call.
std::string registryRoot();

/// Opens `subKey` below `key`, creating the root, the hive and every missing key
/// on the way. `*disposition` (when not null) tells whether the last key was new.
LONG RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR keyClass, DWORD options, REGSAM access,
                     LPSECURITY_ATTRIBUTES security, PHKEY result, LPDWORD disposition);
/// Opens an existing key; REGISTRY_FILE_NOT_FOUND when it (or the root) is missing.
LONG RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM access, PHKEY result);
/// Replaces the value atomically. Types: REG_DWORD (4 bytes, host order) and
/// REG_SZ (text up to the first NUL, no line break). Needs KEY_SET_VALUE.
LONG RegSetValueExA(HKEY key, LPCSTR valueName, DWORD reserved, DWORD type, const BYTE* data, DWORD size);
/// Removes the value; REGISTRY_FILE_NOT_FOUND when there is none.
LONG RegDeleteValueA(HKEY key, LPCSTR valueName);
LONG RegCloseKey(HKEY key);
