#include "TrustedFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// Root may own what we trust: it could change anything anyway.
bool ownerIsTrusted(uid_t owner) {
    return owner == ::geteuid() || owner == 0;
}

std::string ownerText(uid_t owner) {
    return "user " + std::to_string(owner);
}

class Descriptor {
public:
    explicit Descriptor(int d) : fd(d) {}
    ~Descriptor() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    const int fd;
};

bool checkFile(const std::string& path, const struct stat& info, bool secret, std::string& error) {
    if (!S_ISREG(info.st_mode)) {
        error = path + " is not a regular file";
        return false;
    }
    if (!ownerIsTrusted(info.st_uid)) {
        error = path + " belongs to " + ownerText(info.st_uid) + ", not to this host's user";
        return false;
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        error = path + " may be written by group or others (chmod go-w)";
        return false;
    }
    if (secret && (info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        error = path + " holds a secret but group or others may read it (chmod 600)";
        return false;
    }
    return true;
}

bool checkDirectories(const std::string& path, std::string& error) {
    const size_t slash = path.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    char resolved[PATH_MAX];
    if (::realpath(parent.c_str(), resolved) == nullptr) {
        error = parent + ": " + std::strerror(errno);
        return false;
    }
    std::string directory(resolved);
    for (;;) {
        struct stat info {};
        if (::stat(directory.c_str(), &info) != 0) {
            error = directory + ": " + std::strerror(errno);
            return false;
        }
        if (!ownerIsTrusted(info.st_uid)) {
            error =
                "the directory " + directory + " belongs to " + ownerText(info.st_uid) + ", who could replace " + path;
            return false;
        }
        if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0) {
            error = "the directory " + directory + " may be written by group or others, who could replace " + path;
            return false;
        }
        if (directory == "/") {
            return true;
        }
        directory.erase(directory.rfind('/'));
        if (directory.empty()) {
            directory = "/";
        }
    }
}

} // namespace

bool readTrustedFile(const std::string& path, bool secret, size_t maxBytes, std::string& content, std::string& error,
                     bool* absent) {
    if (absent != nullptr) {
        *absent = false;
    }
    content.clear();
    // Non-blocking, so that a FIFO planted under the name cannot hold the open.
    const Descriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (file.fd < 0) {
        const int code = errno;
        if (code == ELOOP) {
            error = path + " is a symbolic link; name the file itself";
            return false;
        }
        if (absent != nullptr && (code == ENOENT || code == ENOTDIR || code == EACCES)) {
            *absent = true;
        }
        error = path + ": " + std::strerror(code);
        return false;
    }
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    if (!checkFile(path, info, secret, error) || !checkDirectories(path, error)) {
        return false;
    }
    char buffer[8192];
    for (;;) {
        const ssize_t got = ::read(file.fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            error = path + " cannot be read: " + std::strerror(errno);
            content.clear();
            return false;
        }
        if (got == 0) {
            return true;
        }
        if (content.size() + static_cast<size_t>(got) > maxBytes) {
            error = path + " is larger than " + std::to_string(maxBytes) + " bytes";
            content.clear();
            return false;
        }
        content.append(buffer, static_cast<size_t>(got));
    }
}
