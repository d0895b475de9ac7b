// The registry calls the service code makes, over a directory tree that any
// local client can read: a hive is a directory, a key a directory below it (the
// backslashes of a key path separate directories), a value a file named after
// the value holding one line, the type and the data ("REG_DWORD 17008").
//
// The tree's root is registryRoot(). It and every directory under it are made
// with mode 0700 when missing; a root (or a directory under it) that belongs to
// another user, that group or others may write, or that is a symbolic link is
// refused with ERROR_ACCESS_DENIED, so that no other local user can plant a
// value. On the way to the root, a directory inside a shared place (one that
// all may write, sticky, such as /tmp) must belong to us or root and must not
// be a symbolic link, and one that others may write without the sticky bit is
// refused: else another user could make, swap or rename it first. Value
// writes are atomic: a reader sees the old line or the new one, never a part.
//
// Safe from any thread; one key handle is used by one thread at a time.
// Errors of the operating system are converted to these status codes here.
#pragma once

#include "PlatformTypes.h"
#include "UniqueFd.h"

#include <string>

/// The one predefined key; never needs closing (closing it does nothing).
extern const HKEY HKEY_LOCAL_MACHINE;

// Status codes: ERROR_SUCCESS, and for failures ERROR_FILE_NOT_FOUND (no such
// key or value), ERROR_PATH_NOT_FOUND (a file where a key must be),
// ERROR_ACCESS_DENIED, ERROR_INVALID_HANDLE, ERROR_NOT_ENOUGH_MEMORY,
// ERROR_INVALID_PARAMETER, ERROR_DISK_FULL, ERROR_MORE_DATA (a value larger than
// the buffer), and ERROR_CANTWRITE for any other.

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

/// Opens the directory `path` (absolute, with no symbolic link in it) by
/// descriptors from "/", one directory at a time and never through a link, as
/// the registry walks to its root, with the rule of a shared place held for
/// every directory: "/", each one on the way and `path` itself must belong to
/// this user or root, and one that group or others may write must be sticky.
/// For the files the host trusts outside the registry. ERROR_ACCESS_DENIED
/// with the reason in registryRefusal() for a refused directory.
LONG openTrustedDirectory(const std::string& path, UniqueFd* result);

/// Why the last RegCreateKeyExA, RegOpenKeyExA or openTrustedDirectory of the
/// calling thread was refused with ERROR_ACCESS_DENIED: the directory and the reason, such as
/// "/tmp/velmora-1000 belongs to user 1001 in a shared directory"; empty when
/// that call was not refused so.
std::string registryRefusal();

/// The system's reason (strerror) why the last RegCreateKeyExA, RegOpenKeyExA
/// or RegSetValueExA of the calling thread failed; empty when it did not fail
/// on a system call (a refusal, a bad argument).
std::string registryFailureReason();

/// Where the registry keeps `subKey` of HKEY_LOCAL_MACHINE, with `valueName`
/// the value's file, without it the key's directory: for telling people.
std::string registryPath(LPCSTR subKey, LPCSTR valueName);

/// Opens `subKey` below `key`, creating the root, the hive and every missing key
/// on the way. `*disposition` (when not null) tells whether the last key was new.
LONG RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR keyClass, DWORD options, REGSAM access,
                     LPSECURITY_ATTRIBUTES security, PHKEY result, LPDWORD disposition);
/// Opens an existing key; ERROR_FILE_NOT_FOUND when it (or the root) is missing.
LONG RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM access, PHKEY result);
/// Replaces the value atomically. Types: REG_DWORD (4 bytes, host order) and
/// REG_SZ (text up to the first NUL, no line break). Needs KEY_SET_VALUE.
LONG RegSetValueExA(HKEY key, LPCSTR valueName, DWORD reserved, DWORD type, const BYTE* data, DWORD size);
/// Reads a value. `*size` holds the room in `data` on entry and the value's size
/// on return; ERROR_MORE_DATA when it does not fit, ERROR_FILE_NOT_FOUND
/// when there is no such value. `type`, `data` and `size` may be null. Needs
/// KEY_QUERY_VALUE.
LONG RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type, BYTE* data, LPDWORD size);
/// Removes the value; ERROR_FILE_NOT_FOUND when there is none.
LONG RegDeleteValueA(HKEY key, LPCSTR valueName);
LONG RegCloseKey(HKEY key);
