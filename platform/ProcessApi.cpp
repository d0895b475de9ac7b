/*
 * Routes the free functions to one replaceable implementation, and holds the parts of the real one
 * that need little more than the C library. The installed pointer is loaded anew on each forwarded
 * call, so a swap takes effect from the next call, while calls already running finish in the old
 * implementation. The last error is kept outside that seam, per thread, and is shared by real and
 * replacement implementations alike.
 */
#include "LinuxProcessApi.h"
#include "PlatformApi.h"
#include "UniqueFd.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace {

/// Null while the real implementation is in use.
std::atomic<ProcessApi*> installedApi{nullptr};

thread_local DWORD lastError = ERROR_SUCCESS;

} // namespace

// Several errno values share one status. ENOENT and ESRCH both arise when a process is gone from
// /proc, so they are reported as an invalid parameter, which is what OpenProcess promises for an
// unknown pid.
DWORD statusFromErrno(int error) {
    switch (error) {
    case ENOENT:
    case ESRCH:
    case EINVAL:
        return ERROR_INVALID_PARAMETER;
    case EACCES:
    case EPERM:
        return ERROR_ACCESS_DENIED;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    default:
        return ERROR_GEN_FAILURE;
    }
}

// Appends in chunks until read returns 0, so existing text is kept, and whatever was read before a
// failure stays in it as well.
int readWholeFile(int directory, const char* path, std::string& text) {
    UniqueFd fd(::openat(directory, path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        return errno;
    }
    char chunk[16384];
    int error = 0;
    for (;;) {
        ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR) {
                // A signal interrupted the read before any bytes arrived, so it is simply tried
                // again.
                continue;
            }
            // Saved at once, because closing the descriptor on return may change errno.
            error = errno;
            break;
        }
        if (got == 0) {
            break;
        }
        text.append(chunk, static_cast<size_t>(got));
    }
    return error;
}

ProcessApi::~ProcessApi() {}

ProcessApi* ProcessApi::real() {
    static ProcessApi* api = new LinuxProcessApi; // never destroyed on purpose
    return api;
}

ProcessApi* installProcessApi(ProcessApi* api) {
    ProcessApi* previous = installedApi.exchange(api);
    // Never returns null, so the result can be handed back later to restore what was in use
    // before.
    return previous != nullptr ? previous : ProcessApi::real();
}

ProcessApi* installedProcessApi() {
    ProcessApi* api = installedApi.load();
    return api != nullptr ? api : ProcessApi::real();
}

HLOCAL LinuxProcessApi::LocalFree(HLOCAL memory) {
    // Matches the malloc in ConvertSidToStringSidA; free accepts null, so releasing nothing also
    // succeeds.
    std::free(memory);
    return nullptr;
}

DWORD LinuxProcessApi::GetCurrentProcessId() {
    return static_cast<DWORD>(::getpid());
}

void* LinuxProcessApi::allocate(std::size_t bytes) {
    return std::malloc(bytes);
}

void LinuxProcessApi::release(void* memory) {
    std::free(memory);
}

// The free functions: each goes through whatever is installed now.

HANDLE OpenTcpDiagnostics() {
    return installedProcessApi()->OpenTcpDiagnostics();
}

DWORD QueryTcpConnection(HANDLE diagnostics, const TcpConnectionKey* key, TcpConnectionInfo* info) {
    return installedProcessApi()->QueryTcpConnection(diagnostics, key, info);
}

DWORD FindTcpConnectionOwner(const TcpConnectionInfo* info, PDWORD pid) {
    return installedProcessApi()->FindTcpConnectionOwner(info, pid);
}

HANDLE OpenProcess(DWORD access, BOOL inherit, DWORD pid) {
    return installedProcessApi()->OpenProcess(access, inherit, pid);
}

BOOL OpenProcessToken(HANDLE process, DWORD access, PHANDLE token) {
    return installedProcessApi()->OpenProcessToken(process, access, token);
}

BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, LPVOID info, DWORD length,
                         PDWORD returnLength) {
    return installedProcessApi()->GetTokenInformation(token, infoClass, info, length, returnLength);
}

BOOL ConvertSidToStringSidA(PSID sid, LPSTR* text) {
    return installedProcessApi()->ConvertSidToStringSidA(sid, text);
}

BOOL ConvertUidToStringSidA(DWORD uid, LPSTR* text) {
    return installedProcessApi()->ConvertUidToStringSidA(uid, text);
}

HLOCAL LocalFree(HLOCAL memory) {
    return installedProcessApi()->LocalFree(memory);
}

BOOL CloseHandle(HANDLE handle) {
    return installedProcessApi()->CloseHandle(handle);
}

DWORD GetCurrentProcessId() {
    return installedProcessApi()->GetCurrentProcessId();
}

void* allocateBuffer(std::size_t bytes) {
    // Release the buffer while the same implementation is installed, since a replacement may track
    // its own allocations.
    return installedProcessApi()->allocate(bytes);
}

void releaseBuffer(void* memory) {
    installedProcessApi()->release(memory);
}

DWORD GetLastError() {
    // Meaningful only right after a failed call: a successful CloseHandle, for one, leaves an
    // older code in place.
    return lastError;
}

void SetLastError(DWORD code) {
    lastError = code;
}
