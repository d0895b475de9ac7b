/*
 * Reads a whole file into memory after checking who could have changed it. The path is split into
 * parent and name; the parent is resolved and walked, and the file is opened relative to the
 * descriptor that the walk yields. The ownership and mode checks and the reads then all use the
 * one file descriptor. On every failure content is left empty and error holds the reason.
 */
#include "TrustedFile.h"

#include "Registry.h"
#include "UniqueFd.h"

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
    // Mode 0640 passes the write test above but is refused here for a secret; 0600 passes both.
    if (secret && (info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        error = path + " holds a secret but group or others may read it (chmod 600)";
        return false;
    }
    return true;
}

} // namespace

bool readTrustedFile(const std::string& path, bool secret, size_t maxBytes, std::string& content, std::string& error,
                     bool* absent) {
    if (absent != nullptr) {
        *absent = false;
    }
    content.clear();
    const auto missing = [absent](int code) {
        if (absent != nullptr && (code == ENOENT || code == ENOTDIR || code == EACCES)) {
            *absent = true;
        }
    };
    // "/etc/a.conf" splits into "/etc" and "a.conf", "/a.conf" has the parent "/", and a bare
    // "a.conf" has ".". A trailing slash leaves an empty name, which openat refuses with ENOENT.
    const size_t slash = path.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    char resolved[PATH_MAX];
    // Resolves only the parent: links among the directories are followed here, while a link as the
    // last component remains for O_NOFOLLOW to refuse.
    if (::realpath(parent.c_str(), resolved) == nullptr) {
        missing(errno);
        error = parent + ": " + std::strerror(errno);
        return false;
    }
    // The registry's walk: every directory checked on the descriptor that the
    // next is opened from, so none can be swapped between check and use.
    UniqueFd directory;
    const LONG walked = openTrustedDirectory(resolved, &directory);
    // A failed walk leaves absent false, so the caller can tell a refused directory from a file
    // that is not there.
    if (walked == ERROR_ACCESS_DENIED && !registryRefusal().empty()) {
        error = "the directory " + registryRefusal() + ", who could replace " + path;
        return false;
    }
    if (walked != ERROR_SUCCESS) {
        error = std::string(resolved) + ": " + registryFailureReason();
        return false;
    }
    // Non-blocking, so that a FIFO planted under the name cannot hold the open.
    const UniqueFd file(
        ::openat(directory.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!file.valid()) {
        // Saved at once, because building the messages may change errno.
        const int code = errno;
        if (code == ELOOP) {
            error = path + " is a symbolic link; name the file itself";
            return false;
        }
        missing(code);
        error = path + ": " + std::strerror(code);
        return false;
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    if (!checkFile(path, info, secret, error)) {
        return false;
    }
    char buffer[8192];
    for (;;) {
        const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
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
        // Tested before the append, so content never grows past maxBytes. With a limit of 10000,
        // reads of 8192 and 1808 bytes are accepted; one byte more is refused.
        if (content.size() + static_cast<size_t>(got) > maxBytes) {
            error = path + " is larger than " + std::to_string(maxBytes) + " bytes";
            content.clear();
            return false;
        }
        content.append(buffer, static_cast<size_t>(got));
    }
}
