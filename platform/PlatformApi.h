// The process, security and connection queries the service code calls, as free
// functions. Each goes through the ProcessApi installed at the moment of the call
// (see ProcessApi.h), so tests can replace any of them. Safe from any thread.
//
// Failures are reported the way the calling code expects: a false/null result and
// a status code from GetLastError (kept per thread), or a status code returned
// directly (the connection queries). Errors of the operating system are converted to
// these codes inside this layer; callers never see errno.
#pragma once

#include "PlatformTypes.h"

/// A handle for asking the kernel's socket diagnostics about connections,
/// released with CloseHandle. One per call or per thread: a handle is used by
/// one thread at a time. Null with the status from GetLastError when the
/// diagnostics socket cannot be opened (ERROR_TOO_MANY_OPEN_FILES,
/// ERROR_ACCESS_DENIED in a sandbox that forbids it, ...).
HANDLE OpenTcpDiagnostics();
/// The client's socket of exactly the connection `key` (acceptedConnectionKey in
/// AcceptedConnection.h names it from an accepted socket), in state ESTABLISHED,
/// under either family (IPv4, or IPv6 with IPv4-mapped ends). Costs one or two
/// kernel round trips whatever the number of other sockets. Returns 0 and fills
/// `info`; ERROR_NOT_FOUND when no established socket has that connection;
/// ERROR_INSUFFICIENT_BUFFER when the answer did not fit; ERROR_INVALID_PARAMETER
/// for null arguments, a foreign handle or a request the kernel refused; another
/// nonzero status when asking or reading the answer failed.
DWORD QueryTcpConnection(HANDLE diagnostics, const TcpConnectionKey* key, TcpConnectionInfo* info);
/// The process holding a descriptor of the socket `info`: processes of the
/// socket's user in this network namespace first, the last holders found and
/// then the most recently started first, this process last, and the first one
/// found wins (a socket shared after fork has several holders). The first
/// question costs about a microsecond per descriptor of each process looked at
/// before the holder; what was read is remembered (SocketHolders.h), so later
/// questions about sockets of a process already read cost a few microseconds.
/// Processes that may not be inspected are passed over. Returns 0 and writes
/// `*pid`; ERROR_NOT_FOUND when no process holds it or its inode is 0.
DWORD FindTcpConnectionOwner(const TcpConnectionInfo* info, PDWORD pid);
/// The SID text of the user `uid`, as ConvertSidToStringSidA writes it for that
/// user's token; released with LocalFree.
BOOL ConvertUidToStringSidA(DWORD uid, LPSTR* text);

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
