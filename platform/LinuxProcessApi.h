// The real ProcessApi: connections from the kernel's socket diagnostics, their
// holders and every process's user from /proc. Keeps no state of its own beyond
// the table of open handles, which a lock guards; safe from any thread.
#pragma once

#include "ProcessApi.h"

#include <string>

class LinuxProcessApi : public ProcessApi {
public:
    HANDLE OpenTcpDiagnostics() override; // TcpDiagnostics.cpp
    DWORD QueryTcpConnection(HANDLE diagnostics, const TcpConnectionKey* key, TcpConnectionInfo* info) override;
    DWORD FindTcpConnectionOwner(const TcpConnectionInfo* info, PDWORD pid) override; // SocketOwner.cpp
    HANDLE OpenProcess(DWORD access, BOOL inherit, DWORD pid) override;               // ProcessToken.cpp, as the rest
    BOOL OpenProcessToken(HANDLE process, DWORD access, PHANDLE token) override;
    BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, LPVOID info, DWORD length,
                             PDWORD returnLength) override;
    BOOL ConvertSidToStringSidA(PSID sid, LPSTR* text) override;
    BOOL ConvertUidToStringSidA(DWORD uid, LPSTR* text) override;
    HLOCAL LocalFree(HLOCAL memory) override;
    BOOL CloseHandle(HANDLE handle) override; // KernelHandles.cpp
    DWORD GetCurrentProcessId() override;
    void* allocate(std::size_t bytes) override;
    void release(void* memory) override;
};

/// The status code for an errno of a failed system call.
DWORD statusFromErrno(int error);

/// When the process `pid` started (clock ticks after boot, from its stat): two
/// reads that give the same time read the same process. Returns 0 or the errno
/// of the failed open or read (ENOENT once it is gone), EINVAL for a stat it
/// cannot parse.
int processStartTime(unsigned long pid, unsigned long long& startTime);

/// Appends the whole of the file at `path` to `text`; a relative `path` is taken
/// from the open directory `directory` (AT_FDCWD for the working directory).
/// Returns 0 or the errno of the open or read that failed.
int readWholeFile(int directory, const char* path, std::string& text);
