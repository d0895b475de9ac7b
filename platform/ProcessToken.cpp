// Processes, tokens and SIDs over /proc/<pid>: the user of a process is its
// effective UID, its SID S-1-22-1-<uid>.
#include "KernelHandles.h"
#include "LinuxProcessApi.h"
#include "PlatformApi.h"
#include "UniqueFd.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <utility>

namespace {

struct ProcessObject : KernelObject {
    DWORD pid = 0;
    /// When it started: a read of /proc/<pid> counts only if the start time
    /// read after it is this one, so a handle never reads a process that got
    /// the id after this one ended. No descriptor is held meanwhile: a burst of
    /// callers identified at once must not run the server out of them.
    unsigned long long startTime = 0;
};

/// The status text of the process of `object`, read while it still runs.
int readStatus(const ProcessObject& object, std::string& status) {
    const std::string path = "/proc/" + std::to_string(object.pid) + "/status";
    int error = readWholeFile(AT_FDCWD, path.c_str(), status);
    unsigned long long startTime = 0;
    if (error == 0) {
        error = processStartTime(object.pid, startTime);
    }
    return error == 0 && startTime != object.startTime ? ENOENT : error;
}

struct TokenObject : KernelObject {
    DWORD access = 0;
    DWORD uid = 0;
};

/// The `index`th number after "<key>:" in a status text, or false.
bool statusField(const std::string& text, const char* key, int index, unsigned long& value) {
    std::string label = std::string("\n") + key + ":";
    size_t at = text.find(label);
    if (at == std::string::npos) {
        return false;
    }
    const char* cursor = text.c_str() + at + label.size();
    for (int i = 0; i <= index; ++i) {
        char* end = nullptr;
        errno = 0;
        value = std::strtoul(cursor, &end, 10);
        if (end == cursor || errno != 0) {
            return false;
        }
        cursor = end;
    }
    return true;
}

constexpr std::uint8_t unixUserAuthority[6] = {0, 0, 0, 0, 0, 22};
constexpr DWORD unixUserDomain = 1;
constexpr DWORD userSidSubAuthorities = 2;
constexpr DWORD userSidSize = static_cast<DWORD>(sizeof(SidHeader) + userSidSubAuthorities * sizeof(DWORD));
// The SID sits right after the record, which keeps it aligned for its fields.
constexpr DWORD tokenUserSize = static_cast<DWORD>(sizeof(TokenUserRecord) + userSidSize);

/// The SID S-1-22-1-<uid> into `sid`, userSidSize bytes.
void writeUserSid(DWORD uid, unsigned char* sid) {
    SidHeader header;
    header.revision = SID_REVISION;
    header.subAuthorityCount = userSidSubAuthorities;
    std::memcpy(header.identifierAuthority, unixUserAuthority, sizeof unixUserAuthority);
    const DWORD subAuthorities[userSidSubAuthorities] = {unixUserDomain, uid};
    std::memcpy(sid, &header, sizeof header);
    std::memcpy(sid + sizeof header, subAuthorities, sizeof subAuthorities);
}

} // namespace

int processStartTime(unsigned long pid, unsigned long long& startTime) {
    // The leading thread's own stat: the process's start time without the
    // sums over every thread that /proc/<pid>/stat makes (10,000 in a server
    // with as many connections).
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%lu/task/%lu/stat", pid, pid);
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        return errno;
    }
    char text[1024];
    ssize_t got;
    do {
        got = ::read(fd.get(), text, sizeof text - 1);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        return errno;
    }
    if (got == 0) {
        return ENOENT; // ended while being opened
    }
    text[got] = '\0';
    // "pid (name) state ...": the name may hold anything, so count from its
    // closing parenthesis; the start time is the 20th field after it.
    const char* cursor = std::strrchr(text, ')');
    for (int field = 0; cursor != nullptr && field < 20; ++field) {
        cursor = std::strchr(cursor + 1, ' ');
    }
    if (cursor == nullptr) {
        return EINVAL;
    }
    char* end = nullptr;
    startTime = std::strtoull(cursor + 1, &end, 10);
    return end == cursor + 1 ? EINVAL : 0;
}

HANDLE LinuxProcessApi::OpenProcess(DWORD /*access*/, BOOL /*inherit*/, DWORD pid) {
    // Handles are never inherited and carry every right we grant: reading the
    // user is the only query there is.
    ProcessObject opened;
    opened.pid = pid;
    int error = pid == 0 ? ENOENT : processStartTime(pid, opened.startTime);
    // /proc also answers for thread ids; only a thread group's leader is a process.
    // Reading the status here also tells "may not be inspected" at open time.
    std::string status;
    if (error == 0) {
        error = readStatus(opened, status);
    }
    unsigned long group = 0;
    if (error == 0 && (!statusField(status, "Tgid", 0, group) || group != pid)) {
        error = ENOENT;
    }
    if (error != 0) {
        ::SetLastError(statusFromErrno(error));
        return nullptr;
    }
    return registerHandle(new ProcessObject(opened));
}

BOOL LinuxProcessApi::OpenProcessToken(HANDLE process, DWORD access, PHANDLE token) {
    ProcessObject* object = lookupHandle<ProcessObject>(process);
    if (object == nullptr) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    if (token == nullptr) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::string status;
    int error = readStatus(*object, status);
    unsigned long effectiveUid = 0;
    if (error == 0 && !statusField(status, "Uid", 1, effectiveUid)) {
        error = EINVAL;
    }
    if (error != 0) {
        ::SetLastError(statusFromErrno(error));
        return 0;
    }
    TokenObject* tokenObject = new TokenObject;
    tokenObject->access = access;
    tokenObject->uid = static_cast<DWORD>(effectiveUid);
    *token = registerHandle(tokenObject);
    return 1;
}

BOOL LinuxProcessApi::GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, LPVOID info, DWORD length,
                                          PDWORD returnLength) {
    TokenObject* object = lookupHandle<TokenObject>(token);
    if (object == nullptr) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    if (infoClass != TokenUser || returnLength == nullptr) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if ((object->access & TOKEN_QUERY) == 0) {
        ::SetLastError(ERROR_ACCESS_DENIED);
        return 0;
    }
    *returnLength = tokenUserSize;
    if (info == nullptr || length < tokenUserSize) {
        ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    unsigned char* bytes = static_cast<unsigned char*>(info);
    unsigned char* sid = bytes + sizeof(TokenUserRecord);
    writeUserSid(object->uid, sid);
    TokenUserRecord record;
    record.user.sid = sid;
    record.user.attributes = 0;
    std::memcpy(bytes, &record, sizeof record);
    ::SetLastError(ERROR_SUCCESS);
    return 1;
}

BOOL LinuxProcessApi::ConvertSidToStringSidA(PSID sid, LPSTR* text) {
    if (sid == nullptr || text == nullptr) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const unsigned char* bytes = static_cast<const unsigned char*>(sid);
    SidHeader header;
    std::memcpy(&header, bytes, sizeof header);
    if (header.revision != SID_REVISION || header.subAuthorityCount > SID_MAX_SUB_AUTHORITIES) {
        ::SetLastError(ERROR_INVALID_SID);
        return 0;
    }
    std::uint64_t authority = 0;
    for (std::uint8_t part : header.identifierAuthority) {
        authority = (authority << 8) | part;
    }
    char number[32];
    std::string result = "S-1-";
    // Authorities that fit in 32 bits are written in decimal, larger ones in hex.
    if (authority <= 0xFFFFFFFFu) {
        std::snprintf(number, sizeof number, "%llu", static_cast<unsigned long long>(authority));
    } else {
        std::snprintf(number, sizeof number, "0x%012llX", static_cast<unsigned long long>(authority));
    }
    result += number;
    for (std::uint8_t i = 0; i < header.subAuthorityCount; ++i) {
        DWORD sub = 0;
        std::memcpy(&sub, bytes + sizeof header + i * sizeof(DWORD), sizeof sub);
        result += '-';
        result += std::to_string(sub);
    }
    char* copy = static_cast<char*>(std::malloc(result.size() + 1)); // released by LocalFree
    if (copy == nullptr) {
        ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    std::memcpy(copy, result.c_str(), result.size() + 1);
    *text = copy;
    ::SetLastError(ERROR_SUCCESS);
    return 1;
}

BOOL LinuxProcessApi::ConvertUidToStringSidA(DWORD uid, LPSTR* text) {
    alignas(DWORD) unsigned char sid[userSidSize];
    writeUserSid(uid, sid);
    return ConvertSidToStringSidA(sid, text);
}
