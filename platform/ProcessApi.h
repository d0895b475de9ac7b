// The seam behind the free functions of PlatformApi.h. One real implementation
// asks the kernel (socket diagnostics, /proc); tests install a ProcessApiWrapper subclass that overrides just the
// calls a test needs to fail or to count, and forwards the rest.
//
// Threads: every implementation must be safe for concurrent calls. Installing
// swaps one atomic pointer; install a fake before the threads that use it start
// and restore the previous one after they end, and keep it alive until then.
#pragma once

#include "PlatformTypes.h"

#include <cstddef>

class ProcessApi {
public:
    /// The implementation over /proc; never destroyed.
    static ProcessApi* real();

    virtual ~ProcessApi();

    virtual HANDLE OpenTcpDiagnostics() = 0;
    virtual DWORD QueryTcpConnection(HANDLE diagnostics, const TcpConnectionKey* key, TcpConnectionInfo* info) = 0;
    virtual DWORD FindTcpConnectionOwner(const TcpConnectionInfo* info, PDWORD pid) = 0;
    virtual HANDLE OpenProcess(DWORD access, BOOL inherit, DWORD pid) = 0;
    virtual BOOL OpenProcessToken(HANDLE process, DWORD access, PHANDLE token) = 0;
    virtual BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, LPVOID info, DWORD length,
                                     PDWORD returnLength) = 0;
    virtual BOOL ConvertSidToStringSidA(PSID sid, LPSTR* text) = 0;
    virtual BOOL ConvertUidToStringSidA(DWORD uid, LPSTR* text) = 0;
    virtual HLOCAL LocalFree(HLOCAL memory) = 0;
    virtual BOOL CloseHandle(HANDLE handle) = 0;
    virtual DWORD GetCurrentProcessId() = 0;
    /// The C allocator (malloc, free), behind the seam so that tests can refuse
    /// an allocation and see every buffer released.
    virtual void* allocate(std::size_t bytes) = 0;
    virtual void release(void* memory) = 0;
};

/// Forwards every call to `target` (leveldb's EnvWrapper pattern).
class ProcessApiWrapper : public ProcessApi {
public:
    /// `target` must outlive the wrapper; by default the real implementation.
    explicit ProcessApiWrapper(ProcessApi* target = ProcessApi::real()) : target_(target) {}

    HANDLE OpenTcpDiagnostics() override { return target_->OpenTcpDiagnostics(); }
    DWORD QueryTcpConnection(HANDLE diagnostics, const TcpConnectionKey* key, TcpConnectionInfo* info) override {
        return target_->QueryTcpConnection(diagnostics, key, info);
    }
    DWORD FindTcpConnectionOwner(const TcpConnectionInfo* info, PDWORD pid) override {
        return target_->FindTcpConnectionOwner(info, pid);
    }
    HANDLE OpenProcess(DWORD access, BOOL inherit, DWORD pid) override {
        return target_->OpenProcess(access, inherit, pid);
    }
    BOOL OpenProcessToken(HANDLE process, DWORD access, PHANDLE token) override {
        return target_->OpenProcessToken(process, access, token);
    }
    BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, LPVOID info, DWORD length,
                             PDWORD returnLength) override {
        return target_->GetTokenInformation(token, infoClass, info, length, returnLength);
    }
    BOOL ConvertSidToStringSidA(PSID sid, LPSTR* text) override { return target_->ConvertSidToStringSidA(sid, text); }
    BOOL ConvertUidToStringSidA(DWORD uid, LPSTR* text) override { return target_->ConvertUidToStringSidA(uid, text); }
    HLOCAL LocalFree(HLOCAL memory) override { return target_->LocalFree(memory); }
    BOOL CloseHandle(HANDLE handle) override { return target_->CloseHandle(handle); }
    DWORD GetCurrentProcessId() override { return target_->GetCurrentProcessId(); }
    void* allocate(std::size_t bytes) override { return target_->allocate(bytes); }
    void release(void* memory) override { target_->release(memory); }

private:
    ProcessApi* const target_;
};

/// Routes the free functions to `api` from now on; null restores the real
/// implementation. Returns the one installed before.
ProcessApi* installProcessApi(ProcessApi* api);
/// The implementation the free functions use at this moment.
ProcessApi* installedProcessApi();

/// The C allocator through the installed implementation.
void* allocateBuffer(std::size_t bytes);
void releaseBuffer(void* memory);
