// A ProcessApi for tests: forwards to the real one, fails the calls a test picks
// (by the call's number, counted from 1 per function) and keeps track of what the
// code under test acquired and has not released. One thread at a time.
#pragma once

#include "PlatformApi.h"
#include "ProcessApi.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>

/// Fails the `onCall`th call of a function with `error`; 0 never.
struct Fault {
    // Counters are raised before they are compared, so the first call is number 1 and 0 matches
    // nothing. With 2, the first call goes through, the second fails and the third goes through
    // again.
    int onCall = 0;
    // The connection query and the owner search return this value themselves; the other functions
    // signal failure by their result and leave this as the last error. For those two it must be
    // nonzero, since 0 is ERROR_SUCCESS and would report success with the outputs untouched.
    DWORD error = 0;
};

// An override first counts the call and checks its fault, and an injected failure returns before
// the real implementation runs, so nothing is acquired. Otherwise it forwards, then records what
// was handed out or strikes off what was given back.
class FaultyProcessApi : public ProcessApiWrapper {
public:
    Fault openDiagnostics, query, ownerSearch, allocation, openProcess, openToken, tokenInfo, convertSid, convertUid;
    /// This call of GetTokenInformation succeeds but reports more bytes than it was given.
    int overlongTokenInfoOnCall = 0;
    /// Texts that replace what the SID conversion produces, by call number.
    std::map<int, std::string> sidTextOnCall;
    /// Edits of every connection found: its inode, or the user that made it.
    bool socketWithoutInode = false;
    bool socketOfOtherUser = false;

    // Injected failures count too, so this is the number of attempts, not of lookups that reached
    // the real table.
    int queryCalls = 0;

    /// What is still held, and releases of things never handed out.
    std::set<void*> buffersHeld, handlesHeld, textsHeld;
    int foreignReleases = 0;

    // Also true when nothing was ever acquired, so a test that needs proof of an acquisition must
    // check that separately.
    bool allReleased() const {
        return buffersHeld.empty() && handlesHeld.empty() && textsHeld.empty() && foreignReleases == 0;
    }

    HANDLE OpenTcpDiagnostics() override {
        if (fails(openDiagnostics, openDiagnosticsCalls_)) {
            return nullptr;
        }
        HANDLE diagnostics = ProcessApiWrapper::OpenTcpDiagnostics();
        if (diagnostics != nullptr) {
            handlesHeld.insert(diagnostics);
        }
        return diagnostics;
    }
    DWORD QueryTcpConnection(HANDLE diagnostics, const TcpConnectionKey* key, TcpConnectionInfo* info) override {
        ++queryCalls;
        if (queryCalls == query.onCall) {
            return query.error;
        }
        DWORD result = ProcessApiWrapper::QueryTcpConnection(diagnostics, key, info);
        // The edits touch a successful result only, after the real lookup has filled it in; both
        // can apply to the same connection.
        if (result == ERROR_SUCCESS && socketWithoutInode) {
            info->inode = 0;
        }
        if (result == ERROR_SUCCESS && socketOfOtherUser) {
            info->uid = 4242;
        }
        return result;
    }
    DWORD FindTcpConnectionOwner(const TcpConnectionInfo* info, PDWORD pid) override {
        ++ownerSearchCalls_;
        if (ownerSearchCalls_ == ownerSearch.onCall) {
            return ownerSearch.error;
        }
        return ProcessApiWrapper::FindTcpConnectionOwner(info, pid);
    }
    void* allocate(std::size_t bytes) override {
        if (fails(allocation, allocateCalls_)) {
            return nullptr;
        }
        void* memory = ProcessApiWrapper::allocate(bytes);
        buffersHeld.insert(memory);
        return memory;
    }
    void release(void* memory) override {
        if (memory != nullptr) {
            // Erasing yields 1 for a held buffer and 0 otherwise, so releasing the same buffer
            // twice clears it the first time and adds one foreign release the second.
            foreignReleases += buffersHeld.erase(memory) == 1 ? 0 : 1;
        }
        ProcessApiWrapper::release(memory);
    }
    HANDLE OpenProcess(DWORD access, BOOL inherit, DWORD pid) override {
        if (fails(openProcess, openProcessCalls_)) {
            return nullptr;
        }
        HANDLE process = ProcessApiWrapper::OpenProcess(access, inherit, pid);
        if (process != nullptr) {
            handlesHeld.insert(process);
        }
        return process;
    }
    BOOL OpenProcessToken(HANDLE process, DWORD access, PHANDLE token) override {
        if (fails(openToken, openTokenCalls_)) {
            return 0;
        }
        BOOL ok = ProcessApiWrapper::OpenProcessToken(process, access, token);
        if (ok) {
            handlesHeld.insert(*token);
        }
        return ok;
    }
    BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, LPVOID info, DWORD length,
                             PDWORD returnLength) override {
        if (fails(tokenInfo, tokenInfoCalls_)) {
            return 0;
        }
        BOOL ok = ProcessApiWrapper::GetTokenInformation(token, infoClass, info, length, returnLength);
        // The counter already includes this call. With a length of 64 the reported size becomes
        // 65, while the buffer keeps what the real call wrote.
        if (ok && tokenInfoCalls_ == overlongTokenInfoOnCall) {
            *returnLength = length + 1;
        }
        return ok;
    }
    BOOL ConvertSidToStringSidA(PSID sid, LPSTR* text) override {
        if (fails(convertSid, convertCalls_)) {
            return 0;
        }
        auto replacement = sidTextOnCall.find(convertCalls_);
        // A replacement skips the real conversion, but its text is recorded like a real one and
        // must come back through LocalFree. The extra byte carries the terminating null.
        if (replacement != sidTextOnCall.end()) {
            *text = static_cast<LPSTR>(std::malloc(replacement->second.size() + 1));
            std::memcpy(*text, replacement->second.c_str(), replacement->second.size() + 1);
        } else if (!ProcessApiWrapper::ConvertSidToStringSidA(sid, text)) {
            return 0;
        }
        textsHeld.insert(*text);
        return 1;
    }
    BOOL ConvertUidToStringSidA(DWORD uid, LPSTR* text) override {
        // The fault is tested first, so an injected failure never reaches the real conversion and
        // leaves no text behind to free.
        if (fails(convertUid, convertUidCalls_) || !ProcessApiWrapper::ConvertUidToStringSidA(uid, text)) {
            return 0;
        }
        textsHeld.insert(*text);
        return 1;
    }
    HLOCAL LocalFree(HLOCAL memory) override {
        if (memory != nullptr) {
            foreignReleases += textsHeld.erase(memory) == 1 ? 0 : 1;
        }
        return ProcessApiWrapper::LocalFree(memory);
    }
    BOOL CloseHandle(HANDLE handle) override {
        // Null gets no exemption here, unlike in release and LocalFree: closing a null handle
        // counts as foreign. Diagnostics, process and token handles share one set.
        foreignReleases += handlesHeld.erase(handle) == 1 ? 0 : 1;
        return ProcessApiWrapper::CloseHandle(handle);
    }

private:
    // The last error is set only when the fault strikes; callers return at once, so no later call
    // overwrites it.
    bool fails(const Fault& fault, int& calls) {
        ++calls;
        if (calls != fault.onCall) {
            return false;
        }
        ::SetLastError(fault.error);
        return true;
    }

    int openDiagnosticsCalls_ = 0, ownerSearchCalls_ = 0, allocateCalls_ = 0, openProcessCalls_ = 0,
        openTokenCalls_ = 0, tokenInfoCalls_ = 0, convertCalls_ = 0, convertUidCalls_ = 0;
};

/// Installs an implementation for one scope.
class ScopedProcessApi {
public:
    // The pointer is not owned: the implementation must outlive this scope. Nested scopes must end
    // in reverse order, or an earlier implementation is put back too soon.
    explicit ScopedProcessApi(ProcessApi* api) : previous_(installProcessApi(api)) {}
    ~ScopedProcessApi() { installProcessApi(previous_); }
    ScopedProcessApi(const ScopedProcessApi&) = delete;
    ScopedProcessApi& operator=(const ScopedProcessApi&) = delete;

private:
    ProcessApi* previous_;
};
