#include "Registry.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

/// A key is an open directory: every call below it works relative to that
/// descriptor, so a directory renamed or swapped after the checks is never
/// followed. The predefined hive has no descriptor until a call resolves it.
struct RegistryKey {
    int directory;
    REGSAM access;
    bool predefined;
    const char* hiveName;
};

namespace {

RegistryKey localMachine = {-1, KEY_ALL_ACCESS, true, "HKEY_LOCAL_MACHINE"};

/// The one place where errno becomes a status code.
LONG statusFromErrno(int error) {
    switch (error) {
    case ENOENT:
        return REGISTRY_FILE_NOT_FOUND;
    case ENOTDIR:
    case ELOOP:
        return REGISTRY_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
        return REGISTRY_ACCESS_DENIED;
    case ENOMEM:
        return REGISTRY_NOT_ENOUGH_MEMORY;
    case ENOSPC:
    case EDQUOT:
        return REGISTRY_DISK_FULL;
    default:
        return REGISTRY_CANTWRITE;
    }
}

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

private:
    int fd_;
};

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
LONG openDirectory(int parent, const std::string& name, bool create, int* result, bool* created) {
    if (created) {
        *created = false;
    }
    if (create) {
        if (::mkdirat(parent, name.c_str(), 0700) == 0) {
            if (created) {
                *created = true;
            }
        } else if (errno != EEXIST) {
            return statusFromErrno(errno);
        }
    }
    int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (parent == AT_FDCWD ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        return statusFromErrno(errno);
    }
    if (!trustworthy(fd)) {
        ::close(fd);
        return REGISTRY_ACCESS_DENIED;
    }
    *result = fd;
    return REGISTRY_SUCCESS;
}

/// Makes the missing directories of an absolute path, each 0700. Directories
/// above the root are not ours to judge; the root itself is checked on open.
LONG makeRootPath(const std::string& root) {
    for (size_t slash = root.find('/', 1); slash != std::string::npos; slash = root.find('/', slash + 1)) {
        std::string prefix = root.substr(0, slash);
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
            return statusFromErrno(errno);
        }
    }
    if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) {
        return statusFromErrno(errno);
    }
    return REGISTRY_SUCCESS;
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

/// A descriptor of `key`'s own directory that the caller closes.
LONG openKeyDirectory(HKEY key, bool create, int* result) {
    if (!key->predefined) {
        int fd = ::fcntl(key->directory, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) {
            return statusFromErrno(errno);
        }
        *result = fd;
        return REGISTRY_SUCCESS;
    }
    std::string root = registryRoot();
    if (root.empty() || root[0] != '/') {
        return REGISTRY_PATH_NOT_FOUND;
    }
    if (create) {
        LONG status = makeRootPath(root);
        if (status != REGISTRY_SUCCESS) {
            return status;
        }
    }
    int rootFd = -1;
    LONG status = openDirectory(AT_FDCWD, root, false, &rootFd, nullptr);
    if (status != REGISTRY_SUCCESS) {
        return status;
    }
    Descriptor rootDescriptor(rootFd);
    return openDirectory(rootFd, key->hiveName, create, result, nullptr);
}

LONG openKey(HKEY key, LPCSTR subKey, bool create, REGSAM access, PHKEY result, LPDWORD disposition) {
    if (result == nullptr) {
        return REGISTRY_INVALID_PARAMETER;
    }
    *result = nullptr;
    if (key == nullptr) {
        return REGISTRY_INVALID_HANDLE;
    }
    std::vector<std::string> parts;
    if (!splitKeyPath(subKey, &parts)) {
        return REGISTRY_INVALID_PARAMETER;
    }
    int fd = -1;
    LONG status = openKeyDirectory(key, create, &fd);
    if (status != REGISTRY_SUCCESS) {
        return status;
    }
    Descriptor current(fd);
    bool created = false;
    for (const std::string& part : parts) {
        int next = -1;
        status = openDirectory(current.get(), part, create, &next, &created);
        if (status != REGISTRY_SUCCESS) {
            return status;
        }
        current.reset(next);
    }
    RegistryKey* opened = new (std::nothrow) RegistryKey{current.get(), access, false, nullptr};
    if (opened == nullptr) {
        return REGISTRY_NOT_ENOUGH_MEMORY;
    }
    current.release();
    *result = opened;
    if (disposition) {
        *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    }
    return REGISTRY_SUCCESS;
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
            return statusFromErrno(errno);
        }
        data += written;
        left -= static_cast<size_t>(written);
    }
    return REGISTRY_SUCCESS;
}

/// Writes a temporary file beside the value and renames it over the value, so
/// that readers never see a half-written line.
LONG replaceValue(int directory, const std::string& name, const std::string& line) {
    static std::atomic<unsigned> counter(0);
    std::string temporary = "." + name + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
    Descriptor file(::openat(directory, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (file.get() < 0) {
        return statusFromErrno(errno);
    }
    LONG status = writeAll(file.get(), line);
    if (status == REGISTRY_SUCCESS && ::fsync(file.get()) != 0) {
        status = statusFromErrno(errno);
    }
    if (status == REGISTRY_SUCCESS && ::renameat(directory, temporary.c_str(), directory, name.c_str()) != 0) {
        status = statusFromErrno(errno);
    }
    if (status != REGISTRY_SUCCESS) {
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
        return REGISTRY_INVALID_HANDLE;
    }
    if ((key->access & KEY_SET_VALUE) == 0) {
        return REGISTRY_ACCESS_DENIED;
    }
    if (valueName == nullptr || !validName(valueName) || (data == nullptr && size != 0)) {
        return REGISTRY_INVALID_PARAMETER;
    }
    std::string line;
    if (type == REG_DWORD) {
        if (size != sizeof(DWORD)) {
            return REGISTRY_INVALID_PARAMETER;
        }
        DWORD number;
        std::memcpy(&number, data, sizeof number);
        line = "REG_DWORD " + std::to_string(number);
    } else if (type == REG_SZ) {
        std::string text(reinterpret_cast<const char*>(data), size);
        text = text.substr(0, text.find('\0'));
        if (text.find('\n') != std::string::npos) {
            return REGISTRY_INVALID_PARAMETER;
        }
        line = "REG_SZ " + text;
    } else {
        return REGISTRY_INVALID_PARAMETER;
    }
    line += '\n';
    return replaceValue(key->directory, valueName, line);
}

LONG RegDeleteValueA(HKEY key, LPCSTR valueName) {
    if (key == nullptr || key->predefined) {
        return REGISTRY_INVALID_HANDLE;
    }
    if ((key->access & KEY_SET_VALUE) == 0) {
        return REGISTRY_ACCESS_DENIED;
    }
    if (valueName == nullptr || !validName(valueName)) {
        return REGISTRY_INVALID_PARAMETER;
    }
    if (::unlinkat(key->directory, valueName, 0) != 0) {
        return statusFromErrno(errno);
    }
    return REGISTRY_SUCCESS;
}

LONG RegCloseKey(HKEY key) {
    if (key == nullptr) {
        return REGISTRY_INVALID_HANDLE;
    }
    if (key->predefined) {
        return REGISTRY_SUCCESS;
    }
    ::close(key->directory);
    delete key;
    return REGISTRY_SUCCESS;
}
