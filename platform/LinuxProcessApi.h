// The real ProcessApi: modules from a built-in table, the TCP table from
// /proc/net/tcp, processes and their users from /proc/<pid>. Keeps no state of its
// own beyond the table of open handles, which a lock guards; safe from any thread.
#pragma once

#include "ProcessApi.h"

#include <string>

class LinuxProcessApi : public ProcessApi {
public:
    HMODULE LoadLibraryA(LPCSTR name) override;
    FARPROC GetProcAddress(HMODULE module, LPCSTR name) override;
    BOOL FreeLibrary(HMODULE module) override;
    DWORD GetExtendedTcpTable(PVOID table, PDWORD size, BOOL sorted, ULONG family, TCP_TABLE_CLASS tableClass,
                              ULONG reserved) override; // TcpTable.cpp
    HANDLE OpenProcess(DWORD access, BOOL inherit, DWORD pid) override; // ProcessToken.cpp, as the rest
    BOOL OpenProcessToken(HANDLE process, DWORD access, PHANDLE token) override;
    BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, LPVOID info, DWORD length,
                             PDWORD returnLength) override;
    BOOL ConvertSidToStringSidA(PSID sid, LPSTR* text) override;
    HLOCAL LocalFree(HLOCAL memory) override;
    BOOL CloseHandle(HANDLE handle) override;
    DWORD GetCurrentProcessId() override;
    void* allocate(std::size_t bytes) override;
    void release(void* memory) override;
};

/// The status code for an errno of a failed system call.
DWORD statusFromErrno(int error);

/// Appends the whole of the file at `path` to `text`; a relative `path` is taken
/// from the open directory `directory` (AT_FDCWD for the working directory).
/// Returns 0 or the errno of the open or read that failed.
int readWholeFile(int directory, const char* path, std::string& text);
