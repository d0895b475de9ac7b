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
    int onCall = 0;
    DWORD error = 0;
};

class FaultyProcessApi : public ProcessApiWrapper {
public:
    Fault loadLibrary, getProcAddress, tcpTable, allocation, openProcess, openToken, tokenInfo, convertSid;
    /// This call of GetTokenInformation succeeds but reports more bytes than it was given.
    int overlongTokenInfoOnCall = 0;
    /// Texts that replace what the SID conversion produces, by call number.
    std::map<int, std::string> sidTextOnCall;
    /// Every row of fetched tables loses its owner.
    bool ownerlessRows = false;

    int tcpTableCalls = 0;

    /// What is still held, and releases of things never handed out.
    int librariesHeld = 0;
    std::set<void*> buffersHeld, handlesHeld, textsHeld;
    int foreignReleases = 0;

    bool allReleased() const {
        return librariesHeld == 0 && buffersHeld.empty() && handlesHeld.empty() && textsHeld.empty() &&
               foreignReleases == 0;
    }

    HMODULE LoadLibraryA(LPCSTR name) override {
        if (fails(loadLibrary, loadCalls_)) {
            return nullptr;
        }
        HMODULE module = ProcessApiWrapper::LoadLibraryA(name);
        librariesHeld += module != nullptr ? 1 : 0;
        return module;
    }
    FARPROC GetProcAddress(HMODULE module, LPCSTR name) override {
        return fails(getProcAddress, procCalls_) ? nullptr : ProcessApiWrapper::GetProcAddress(module, name);
    }
    BOOL FreeLibrary(HMODULE module) override {
        --librariesHeld;
        return ProcessApiWrapper::FreeLibrary(module);
    }
    DWORD GetExtendedTcpTable(PVOID table, PDWORD size, BOOL sorted, ULONG family, TCP_TABLE_CLASS tableClass,
                              ULONG reserved) override {
        ++tcpTableCalls;
        if (tcpTableCalls == tcpTable.onCall) {
            return tcpTable.error;
        }
        DWORD result = ProcessApiWrapper::GetExtendedTcpTable(table, size, sorted, family, tableClass, reserved);
        if (result == ERROR_SUCCESS && ownerlessRows) {
            TcpTableOwnerPid* header = static_cast<TcpTableOwnerPid*>(table);
            for (DWORD i = 0; i < header->numEntries; ++i) {
                tcpTableRows(header)[i].owningPid = 0;
            }
        }
        return result;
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
        if (replacement != sidTextOnCall.end()) {
            *text = static_cast<LPSTR>(std::malloc(replacement->second.size() + 1));
            std::memcpy(*text, replacement->second.c_str(), replacement->second.size() + 1);
        } else if (!ProcessApiWrapper::ConvertSidToStringSidA(sid, text)) {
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
        foreignReleases += handlesHeld.erase(handle) == 1 ? 0 : 1;
        return ProcessApiWrapper::CloseHandle(handle);
    }

private:
    bool fails(const Fault& fault, int& calls) {
        ++calls;
        if (calls != fault.onCall) {
            return false;
        }
        ::SetLastError(fault.error);
        return true;
    }

    int loadCalls_ = 0, procCalls_ = 0, allocateCalls_ = 0, openProcessCalls_ = 0, openTokenCalls_ = 0,
        tokenInfoCalls_ = 0, convertCalls_ = 0;
};

/// Installs an implementation for one scope.
class ScopedProcessApi {
public:
    explicit ScopedProcessApi(ProcessApi* api) : previous_(installProcessApi(api)) {}
    ~ScopedProcessApi() { installProcessApi(previous_); }
    ScopedProcessApi(const ScopedProcessApi&) = delete;
    ScopedProcessApi& operator=(const ScopedProcessApi&) = delete;

private:
    ProcessApi* previous_;
};
