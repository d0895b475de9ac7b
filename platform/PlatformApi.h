// The process, security and TCP-table queries the service code calls, as free
// functions. Each goes through the ProcessApi installed at the moment of the call
// (see ProcessApi.h), so tests can replace any of them. Safe from any thread.
//
// Failures are reported the way the calling code expects: a false/null result and
// a status code from GetLastError (kept per thread), or a status code returned
// directly (GetExtendedTcpTable). Errors of the operating system are converted to
// these codes inside this layer; callers never see errno.
#pragma once

#include "PlatformTypes.h"

#include <arpa/inet.h> // htonl, htons

/// The module "Iphlpapi.dll" of the built-in module table (names compare without
/// case). Null with ERROR_MOD_NOT_FOUND for any other name.
HMODULE LoadLibraryA(LPCSTR name);
/// A symbol of a loaded module ("GetExtendedTcpTable"); null with
/// ERROR_PROC_NOT_FOUND when the module has no such symbol.
FARPROC GetProcAddress(HMODULE module, LPCSTR name);
BOOL FreeLibrary(HMODULE module);

/// The type of GetExtendedTcpTable, for callers that reach it by GetProcAddress.
typedef DWORD (*GetExtendedTcpTableFunction)(PVOID table, PDWORD size, BOOL sorted, ULONG family,
                                            TCP_TABLE_CLASS tableClass, ULONG reserved);

/// Writes the owner-PID table of the machine's IPv4 TCP sockets into `table`.
/// Classes: TCP_TABLE_OWNER_PID_LISTENER (listeners), _CONNECTIONS (all but
/// listeners), _ALL (both). `sorted` orders rows by local address, local port,
/// remote address, remote port; otherwise they come in the kernel's order.
/// Returns 0; ERROR_INSUFFICIENT_BUFFER with `*size` set to the bytes needed when
/// `table` is null or `*size` is too small; ERROR_INVALID_PARAMETER for a null
/// `size`, a family other than IPv4, another class or a nonzero `reserved`.
DWORD GetExtendedTcpTable(PVOID table, PDWORD size, BOOL sorted, ULONG family, TCP_TABLE_CLASS tableClass,
                          ULONG reserved);

/// A handle on a running process, pinned to that process: if it ends and its id
/// is reused, queries through the handle fail instead of reading the newcomer.
/// Null with ERROR_INVALID_PARAMETER when no such process exists (pid 0
/// included), ERROR_ACCESS_DENIED when it may not be inspected.
HANDLE OpenProcess(DWORD access, BOOL inherit, DWORD pid);
/// The process's token: its effective user, read when the token is opened.
BOOL OpenProcessToken(HANDLE process, DWORD access, PHANDLE token);
/// For TokenUser, a TokenUserRecord followed by the SID it points to. With too
/// small a buffer: false, ERROR_INSUFFICIENT_BUFFER, `*returnLength` the size needed.
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, LPVOID info, DWORD length,
                         PDWORD returnLength);
/// "S-1-22-1-<uid>" for a user; the text is allocated here and released with
/// LocalFree. ERROR_INVALID_SID for a malformed SID, ERROR_INVALID_PARAMETER for
/// null arguments.
BOOL ConvertSidToStringSidA(PSID sid, LPSTR* text);
/// Releases what this layer allocated for the caller; returns null on success.
HLOCAL LocalFree(HLOCAL memory);
BOOL CloseHandle(HANDLE handle);
DWORD GetCurrentProcessId();

/// The status of the last failed call on this thread.
DWORD GetLastError();
void SetLastError(DWORD code);
