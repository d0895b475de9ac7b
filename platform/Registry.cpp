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
};

namespace {

RegistryKey localMachine = {UniqueFd(), KEY_ALL_ACCESS, true, "HKEY_LOCAL_MACHINE"};

/// The one place where errno becomes a status code.
LONG registryStatusFromErrno(int error) {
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

/// Another user's directory, or one that others may write, could hold values
/// planted by someone else: treat it as if we had no right to it.
bool trustworthy(int directory) {
    struct stat info;
    if (::fstat(directory, &info) != 0) {
        return false;
    }
    return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

/// Opens (creating with `create`) the directory `name` below `parent`, or the
/// absolute path `name` when `parent` is AT_FDCWD, and checks that it is ours.
LONG openDirectory(int parent, const std::string& name, bool create, UniqueFd* result, bool* created) {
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
    UniqueFd fd(
        ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (parent == AT_FDCWD ? 0 : O_NOFOLLOW)));
    if (!fd.valid()) {
        return registryStatusFromErrno(errno);
    }
    if (!trustworthy(fd.get())) {
        return ERROR_ACCESS_DENIED;
    }
    *result = std::move(fd);
    return ERROR_SUCCESS;
}

/// Makes the missing directories of an absolute path, each 0700. Directories
/// above the root are not ours to judge; the root itself is checked on open.
LONG makeRootPath(const std::string& root) {
    for (size_t slash = root.find('/', 1); slash != std::string::npos; slash = root.find('/', slash + 1)) {
        std::string prefix = root.substr(0, slash);
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
            return registryStatusFromErrno(errno);
        }
    }
    if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) {
        return registryStatusFromErrno(errno);
    }
    return ERROR_SUCCESS;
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

/// A descriptor of `key`'s own directory, the caller's own.
LONG openKeyDirectory(HKEY key, bool create, UniqueFd* result) {
    if (!key->predefined) {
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
    if (create) {
        LONG status = makeRootPath(root);
        if (status != ERROR_SUCCESS) {
            return status;
        }
    }
    UniqueFd rootFd;
    LONG status = openDirectory(AT_FDCWD, root, false, &rootFd, nullptr);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    return openDirectory(rootFd.get(), key->hiveName, create, result, nullptr);
}

LONG openKey(HKEY key, LPCSTR subKey, bool create, REGSAM access, PHKEY result, LPDWORD disposition) {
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
    LONG status = openKeyDirectory(key, create, &current);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    bool created = false;
    for (const std::string& part : parts) {
        UniqueFd next;
        status = openDirectory(current.get(), part, create, &next, &created);
        if (status != ERROR_SUCCESS) {
            return status;
        }
        current = std::move(next);
    }
    // The initialiser runs only when the allocation succeeded: on failure the
    // descriptor is still `current`'s and closed on return.
    RegistryKey* opened = new (std::nothrow) RegistryKey{std::move(current), access, false, nullptr};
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

LONG RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD /*reserved*/, LPSTR /*keyClass*/, DWORD /*options*/,
                     REGSAM access, LPSECURITY_ATTRIBUTES /*security*/, PHKEY result, LPDWORD disposition) {
    return openKey(key, subKey, true, access, result, disposition);
}

LONG RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD /*options*/, REGSAM access, PHKEY result) {
    return openKey(key, subKey, false, access, result, nullptr);
}

LONG RegSetValueExA(HKEY key, LPCSTR valueName, DWORD /*reserved*/, DWORD type, const BYTE* data, DWORD size) {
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
        return REGISTRY_INVALID_HANDLE;
    }
    if ((key->access & KEY_QUERY_VALUE) == 0) {
        return REGISTRY_ACCESS_DENIED;
    }
    if (valueName == nullptr || !validName(valueName) || (data != nullptr && size == nullptr)) {
        return REGISTRY_INVALID_PARAMETER;
    }
    Descriptor file(::openat(key->directory, valueName, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (file.get() < 0) {
        return statusFromErrno(errno);
    }
    char text[512];
    ssize_t got;
    do {
        got = ::read(file.get(), text, sizeof text - 1);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        return statusFromErrno(errno);
    }
    std::string line(text, static_cast<size_t>(got));
    line = line.substr(0, line.find('\n'));
    std::string bytes;
    DWORD valueType;
    if (line.compare(0, 10, "REG_DWORD ") == 0) {
        char* end = nullptr;
        const unsigned long number = std::strtoul(line.c_str() + 10, &end, 10);
        if (end == line.c_str() + 10 || *end != '\0' || number > 0xFFFFFFFFul) {
            return REGISTRY_CANTWRITE;
        }
        const DWORD value = static_cast<DWORD>(number);
        bytes.assign(reinterpret_cast<const char*>(&value), sizeof value);
        valueType = REG_DWORD;
    } else if (line.compare(0, 7, "REG_SZ ") == 0) {
        bytes = line.substr(7);
        bytes += '\0';
        valueType = REG_SZ;
    } else {
        return REGISTRY_CANTWRITE;
    }
    if (type != nullptr) {
        *type = valueType;
    }
    if (size == nullptr) {
        return REGISTRY_SUCCESS;
    }
    const DWORD room = *size;
    *size = static_cast<DWORD>(bytes.size());
    if (data == nullptr) {
        return REGISTRY_SUCCESS;
    }
    if (room < bytes.size()) {
        return REGISTRY_MORE_DATA;
    }
    std::memcpy(data, bytes.data(), bytes.size());
    return REGISTRY_SUCCESS;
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
