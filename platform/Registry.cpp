#include "Registry.h"

#include "UniqueFd.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

/// A key is an open directory: every call below it works relative to that
/// descriptor, so a directory renamed or swapped after the checks is never
/// followed. The predefined hive has no descriptor until a call resolves it.
struct RegistryKey {
    UniqueFd directory;
    REGSAM access;
    bool predefined;
    const char* hiveName;
    std::string path; ///< its directory, for the reason of a refusal
};

namespace {

RegistryKey localMachine = {UniqueFd(), KEY_ALL_ACCESS, true, "HKEY_LOCAL_MACHINE", std::string()};

/// The system's error of this thread's last failed call; see registryFailureReason().
thread_local int lastError = 0;

/// The one place where errno becomes a status code.
LONG registryStatusFromErrno(int error) {
    lastError = error;
    switch (error) {
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
    case ELOOP:
        return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
        return ERROR_ACCESS_DENIED;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case ENOSPC:
    case EDQUOT:
        return ERROR_DISK_FULL;
    default:
        return ERROR_CANTWRITE;
    }
}

/// Why this thread's last call was refused access; see registryRefusal().
thread_local std::string lastRefusal;

LONG refuse(const std::string& directory, const std::string& reason) {
    lastRefusal = directory + " " + reason;
    return ERROR_ACCESS_DENIED;
}

/// Why an open with O_NOFOLLOW | O_DIRECTORY failed (ELOOP or ENOTDIR): a link.
/// Keeps errno for the caller's status.
bool isSymbolicLink(int parent, const std::string& name) {
    const int error = errno;
    struct stat info;
    const bool link = ::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
    errno = error;
    return link;
}

/// Another user's directory, or one that others may write, could hold values
/// planted by someone else: treat it as if we had no right to it.
LONG checkOurs(int directory, const std::string& path) {
    struct stat info;
    if (::fstat(directory, &info) != 0) {
        return registryStatusFromErrno(errno);
    }
    if (!S_ISDIR(info.st_mode)) {
        return refuse(path, "is not a directory");
    }
    if (info.st_uid != ::geteuid()) {
        return refuse(path, "belongs to user " + std::to_string(info.st_uid));
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return refuse(path, "may be written by group or others");
    }
    return ERROR_SUCCESS;
}

/// Opens (creating with `create`) the directory `name` below `parent`, not
/// following a symbolic link, and checks that it is ours.
LONG openDirectory(int parent, const std::string& name, const std::string& path, bool create, UniqueFd* result,
                   bool* created) {
    if (created) {
        *created = false;
    }
    if (create) {
        if (::mkdirat(parent, name.c_str(), 0700) == 0) {
            if (created) {
                *created = true;
            }
        } else if (errno != EEXIST) {
            return registryStatusFromErrno(errno);
        }
    }
    UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) {
        return isSymbolicLink(parent, name) ? refuse(path, "is a symbolic link") : registryStatusFromErrno(errno);
    }
    const LONG status = checkOurs(fd.get(), path);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    *result = std::move(fd);
    return ERROR_SUCCESS;
}

/// Walks an absolute path from "/", one directory at a time, making the
/// missing ones (0700) when `create`. For the registry's root: directories
/// above a shared place are not ours to judge, but one that others may write
/// without the sticky bit lets them rename what is in it, and so is refused.
/// Below a shared place (writable by all, sticky, such as /tmp) anyone could
/// have made a directory before us: there every directory must belong to us
/// (or root) and must not be a symbolic link. The root itself must be ours.
/// With `everywhere`, the rule of a shared place holds for every directory,
/// "/" and the last included, and the last is returned as the others are.
LONG walkPath(const std::string& path, bool create, bool everywhere, UniqueFd* result) {
    UniqueFd current(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!current.valid()) {
        return registryStatusFromErrno(errno);
    }
    bool shared = everywhere;
    struct stat info;
    if (everywhere) {
        if (::fstat(current.get(), &info) != 0) {
            return registryStatusFromErrno(errno);
        }
        if (info.st_uid != ::geteuid() && info.st_uid != 0) {
            return refuse("/", "belongs to user " + std::to_string(info.st_uid));
        }
        if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0) {
            return refuse("/", "may be written by group or others");
        }
    }
    // Below a shared place, and everywhere with `everywhere`.
    const std::string where = everywhere ? "" : " in a shared directory";
    size_t begin = 1;
    while (begin < path.size()) {
        size_t end = path.find('/', begin);
        if (end == std::string::npos) {
            end = path.size();
        }
        const std::string name = path.substr(begin, end - begin);
        const std::string prefix = path.substr(0, end);
        begin = end + 1;
        if (name.empty() || name == ".") {
            continue;
        }
        if (end == path.size() && !everywhere) {
            return openDirectory(current.get(), name, prefix, create, result, nullptr);
        }
        if (create && ::mkdirat(current.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
            return registryStatusFromErrno(errno);
        }
        UniqueFd next(
            ::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (shared ? O_NOFOLLOW : 0)));
        if (!next.valid()) {
            return shared && isSymbolicLink(current.get(), name) ? refuse(prefix, "is a symbolic link" + where)
                                                                 : registryStatusFromErrno(errno);
        }
        if (::fstat(next.get(), &info) != 0) {
            return registryStatusFromErrno(errno);
        }
        if (shared && info.st_uid != ::geteuid() && info.st_uid != 0) {
            return refuse(prefix, "belongs to user " + std::to_string(info.st_uid) + where);
        }
        if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            if ((info.st_mode & S_ISVTX) == 0) {
                return refuse(prefix, "may be written by group or others");
            }
            shared = true;
        }
        current = std::move(next);
    }
    if (!everywhere) {
        return ERROR_PATH_NOT_FOUND;
    }
    *result = std::move(current);
    return ERROR_SUCCESS;
}

LONG openRoot(const std::string& root, bool create, UniqueFd* result) {
    return walkPath(root, create, false, result);
}

bool validName(const std::string& name) {
    return !name.empty() && name[0] != '.' && name.find('/') == std::string::npos &&
           name.find('\n') == std::string::npos;
}

/// Splits a key path at its backslashes; false for an empty component or one
/// that could step outside the tree.
bool splitKeyPath(const char* path, std::vector<std::string>* parts) {
    if (path == nullptr || *path == '\0') {
        return true;
    }
    std::string whole(path);
    size_t begin = 0;
    for (;;) {
        size_t end = whole.find('\\', begin);
        std::string part = whole.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        if (!validName(part)) {
            return false;
        }
        parts->push_back(part);
        if (end == std::string::npos) {
            return true;
        }
        begin = end + 1;
    }
}

/// A descriptor of `key`'s own directory, the caller's own, and its path.
LONG openKeyDirectory(HKEY key, bool create, UniqueFd* result, std::string* path) {
    if (!key->predefined) {
        *path = key->path;
        UniqueFd fd(::fcntl(key->directory.get(), F_DUPFD_CLOEXEC, 0));
        if (!fd.valid()) {
            return registryStatusFromErrno(errno);
        }
        *result = std::move(fd);
        return ERROR_SUCCESS;
    }
    std::string root = registryRoot();
    if (root.empty() || root[0] != '/') {
        return ERROR_PATH_NOT_FOUND;
    }
    UniqueFd rootFd;
    const LONG status = openRoot(root, create, &rootFd);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    *path = root + "/" + key->hiveName;
    return openDirectory(rootFd.get(), key->hiveName, *path, create, result, nullptr);
}

LONG openKey(HKEY key, LPCSTR subKey, bool create, REGSAM access, PHKEY result, LPDWORD disposition) {
    lastRefusal.clear();
    lastError = 0;
    if (result == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    *result = nullptr;
    if (key == nullptr) {
        return ERROR_INVALID_HANDLE;
    }
    std::vector<std::string> parts;
    if (!splitKeyPath(subKey, &parts)) {
        return ERROR_INVALID_PARAMETER;
    }
    UniqueFd current;
    std::string path;
    LONG status = openKeyDirectory(key, create, &current, &path);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    bool created = false;
    for (const std::string& part : parts) {
        UniqueFd next;
        path += "/" + part;
        status = openDirectory(current.get(), part, path, create, &next, &created);
        if (status != ERROR_SUCCESS) {
            return status;
        }
        current = std::move(next);
    }
    // The initialiser runs only when the allocation succeeded: on failure the
    // descriptor is still `current`'s and closed on return.
    RegistryKey* opened = new (std::nothrow) RegistryKey{std::move(current), access, false, nullptr, path};
    if (opened == nullptr) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    *result = opened;
    if (disposition) {
        *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    }
    return ERROR_SUCCESS;
}

LONG writeAll(int fd, const std::string& text) {
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return registryStatusFromErrno(errno);
        }
        data += written;
        left -= static_cast<size_t>(written);
    }
    return ERROR_SUCCESS;
}

/// Writes a temporary file beside the value and renames it over the value, so
/// that readers never see a half-written line.
LONG replaceValue(int directory, const std::string& name, const std::string& line) {
    static std::atomic<unsigned> counter(0);
    std::string temporary = "." + name + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
    UniqueFd file(::openat(directory, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!file.valid()) {
        return registryStatusFromErrno(errno);
    }
    LONG status = writeAll(file.get(), line);
    if (status == ERROR_SUCCESS && ::fsync(file.get()) != 0) {
        status = registryStatusFromErrno(errno);
    }
    if (status == ERROR_SUCCESS && ::renameat(directory, temporary.c_str(), directory, name.c_str()) != 0) {
        status = registryStatusFromErrno(errno);
    }
    if (status != ERROR_SUCCESS) {
        ::unlinkat(directory, temporary.c_str(), 0);
    }
    return status;
}

} // namespace

const HKEY HKEY_LOCAL_MACHINE = &localMachine;

LONG openTrustedDirectory(const std::string& path, UniqueFd* result) {
    lastRefusal.clear();
    lastError = 0;
    if (result == nullptr || path.empty() || path[0] != '/') {
        return ERROR_INVALID_PARAMETER;
    }
    return walkPath(path, false, true, result);
}

std::string registryRefusal() {
    return lastRefusal;
}

std::string registryFailureReason() {
    return lastError != 0 ? std::strerror(lastError) : std::string();
}

std::string registryPath(LPCSTR subKey, LPCSTR valueName) {
    std::string path = registryRoot() + "/" + localMachine.hiveName;
    std::vector<std::string> parts;
    if (splitKeyPath(subKey, &parts)) {
        for (const std::string& part : parts) {
            path += "/" + part;
        }
    }
    if (valueName != nullptr) {
        path += "/";
        path += valueName;
    }
    return path;
}

std::string registryRoot() {
    const char* configured = std::getenv("VELMORA_REGISTRY_DIR");
    if (configured != nullptr && *configured != '\0') {
        return configured;
    }
    uid_t uid = ::geteuid();
    if (uid == 0) {
        return "/run/velmora/registry";
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && *runtime != '\0') {
        return std::string(runtime) + "/velmora/registry";
    }
    return "/tmp/velmora-" + std::to_string(uid) + "/registry";
}

LONG RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD /*reserved*/, LPSTR /*keyClass*/, DWORD /*options*/, REGSAM access,
                     LPSECURITY_ATTRIBUTES /*security*/, PHKEY result, LPDWORD disposition) {
    return openKey(key, subKey, true, access, result, disposition);
}

LONG RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD /*options*/, REGSAM access, PHKEY result) {
    return openKey(key, subKey, false, access, result, nullptr);
}

LONG RegSetValueExA(HKEY key, LPCSTR valueName, DWORD /*reserved*/, DWORD type, const BYTE* data, DWORD size) {
    lastError = 0;
    if (key == nullptr || key->predefined) {
        return ERROR_INVALID_HANDLE;
    }
    if ((key->access & KEY_SET_VALUE) == 0) {
        return ERROR_ACCESS_DENIED;
    }
    if (valueName == nullptr || !validName(valueName) || (data == nullptr && size != 0)) {
        return ERROR_INVALID_PARAMETER;
    }
    std::string line;
    if (type == REG_DWORD) {
        if (size != sizeof(DWORD)) {
            return ERROR_INVALID_PARAMETER;
        }
        DWORD number;
        std::memcpy(&number, data, sizeof number);
        line = "REG_DWORD " + std::to_string(number);
    } else if (type == REG_SZ) {
        std::string text(reinterpret_cast<const char*>(data), size);
        text = text.substr(0, text.find('\0'));
        if (text.find('\n') != std::string::npos) {
            return ERROR_INVALID_PARAMETER;
        }
        line = "REG_SZ " + text;
    } else {
        return ERROR_INVALID_PARAMETER;
    }
    line += '\n';
    return replaceValue(key->directory.get(), valueName, line);
}

LONG RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD /*reserved*/, LPDWORD type, BYTE* data, LPDWORD size) {
    if (key == nullptr || key->predefined) {
        return ERROR_INVALID_HANDLE;
    }
    if ((key->access & KEY_QUERY_VALUE) == 0) {
        return ERROR_ACCESS_DENIED;
    }
    if (valueName == nullptr || !validName(valueName) || (data != nullptr && size == nullptr)) {
        return ERROR_INVALID_PARAMETER;
    }
    UniqueFd file(::openat(key->directory.get(), valueName, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!file.valid()) {
        return registryStatusFromErrno(errno);
    }
    char text[512];
    ssize_t got;
    do {
        got = ::read(file.get(), text, sizeof text - 1);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        return registryStatusFromErrno(errno);
    }
    std::string line(text, static_cast<size_t>(got));
    line = line.substr(0, line.find('\n'));
    std::string bytes;
    DWORD valueType;
    if (line.compare(0, 10, "REG_DWORD ") == 0) {
        char* end = nullptr;
        const unsigned long number = std::strtoul(line.c_str() + 10, &end, 10);
        if (end == line.c_str() + 10 || *end != '\0' || number > 0xFFFFFFFFul) {
            return ERROR_CANTWRITE;
        }
        const DWORD value = static_cast<DWORD>(number);
        bytes.assign(reinterpret_cast<const char*>(&value), sizeof value);
        valueType = REG_DWORD;
    } else if (line.compare(0, 7, "REG_SZ ") == 0) {
        bytes = line.substr(7);
        bytes += '\0';
        valueType = REG_SZ;
    } else {
        return ERROR_CANTWRITE;
    }
    if (type != nullptr) {
        *type = valueType;
    }
    if (size == nullptr) {
        return ERROR_SUCCESS;
    }
    const DWORD room = *size;
    *size = static_cast<DWORD>(bytes.size());
    if (data == nullptr) {
        return ERROR_SUCCESS;
    }
    if (room < bytes.size()) {
        return ERROR_MORE_DATA;
    }
    std::memcpy(data, bytes.data(), bytes.size());
    return ERROR_SUCCESS;
}

LONG RegDeleteValueA(HKEY key, LPCSTR valueName) {
    if (key == nullptr || key->predefined) {
        return ERROR_INVALID_HANDLE;
    }
    if ((key->access & KEY_SET_VALUE) == 0) {
        return ERROR_ACCESS_DENIED;
    }
    if (valueName == nullptr || !validName(valueName)) {
        return ERROR_INVALID_PARAMETER;
    }
    if (::unlinkat(key->directory.get(), valueName, 0) != 0) {
        return registryStatusFromErrno(errno);
    }
    return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY key) {
    if (key == nullptr) {
        return ERROR_INVALID_HANDLE;
    }
    if (key->predefined) {
        return ERROR_SUCCESS;
    }
    delete key; // closes its directory
    return ERROR_SUCCESS;
}
