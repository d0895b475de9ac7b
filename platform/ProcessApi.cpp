#include "LinuxProcessApi.h"
#include "PlatformApi.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string_view>
#include <strings.h>
#include <unistd.h>

// The module table: the one library the service code loads at run time.
struct ModuleRecord {
    const char* name;
    const char* symbol;
    FARPROC function;
};

namespace {

ModuleRecord builtInModules[] = {
    {"Iphlpapi.dll", "GetExtendedTcpTable", reinterpret_cast<FARPROC>(&::GetExtendedTcpTable)},
};

/// Null while the real implementation is in use.
std::atomic<ProcessApi*> installedApi{nullptr};

thread_local DWORD lastError = ERROR_SUCCESS;

bool isBuiltInModule(HMODULE module) {
    for (ModuleRecord& record : builtInModules) {
        if (module == &record) {
            return true;
        }
    }
    return false;
}

} // namespace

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

int readWholeFile(int directory, const char* path, std::string& text) {
    int fd = ::openat(directory, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    char chunk[16384];
    int error = 0;
    for (;;) {
        ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = errno;
            break;
        }
        if (got == 0) {
            break;
        }
        text.append(chunk, static_cast<size_t>(got));
    }
    ::close(fd);
    return error;
}

ProcessApi::~ProcessApi() {}

ProcessApi* ProcessApi::real() {
    static ProcessApi* api = new LinuxProcessApi; // never destroyed on purpose
    return api;
}

ProcessApi* installProcessApi(ProcessApi* api) {
    ProcessApi* previous = installedApi.exchange(api);
    return previous != nullptr ? previous : ProcessApi::real();
}

ProcessApi* installedProcessApi() {
    ProcessApi* api = installedApi.load();
    return api != nullptr ? api : ProcessApi::real();
}

HMODULE LinuxProcessApi::LoadLibraryA(LPCSTR name) {
    if (name != nullptr) {
        for (ModuleRecord& record : builtInModules) {
            if (strcasecmp(name, record.name) == 0) {
                return &record;
            }
        }
    }
    ::SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

FARPROC LinuxProcessApi::GetProcAddress(HMODULE module, LPCSTR name) {
    if (!isBuiltInModule(module)) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (name == nullptr || std::string_view(name) != module->symbol) {
        ::SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return module->function;
}

BOOL LinuxProcessApi::FreeLibrary(HMODULE module) {
    // Built-in modules stay loaded; freeing only checks the handle.
    if (!isBuiltInModule(module)) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return 1;
}

HLOCAL LinuxProcessApi::LocalFree(HLOCAL memory) {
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

HMODULE LoadLibraryA(LPCSTR name) {
    return installedProcessApi()->LoadLibraryA(name);
}

FARPROC GetProcAddress(HMODULE module, LPCSTR name) {
    return installedProcessApi()->GetProcAddress(module, name);
}

BOOL FreeLibrary(HMODULE module) {
    return installedProcessApi()->FreeLibrary(module);
}

DWORD GetExtendedTcpTable(PVOID table, PDWORD size, BOOL sorted, ULONG family, TCP_TABLE_CLASS tableClass,
                          ULONG reserved) {
    return installedProcessApi()->GetExtendedTcpTable(table, size, sorted, family, tableClass, reserved);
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
    return installedProcessApi()->allocate(bytes);
}

void releaseBuffer(void* memory) {
    installedProcessApi()->release(memory);
}

DWORD GetLastError() {
    return lastError;
}

void SetLastError(DWORD code) {
    lastError = code;
}
