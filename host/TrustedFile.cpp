/*
 * Judges by owner and mode bits whether other users could alter a file or swap it for another.
 * checkTrustedFile resolves the path first, then tests the file itself, then each directory above
 * it up to the root. It stops at the first failure and leaves the reason in error.
 */
#include "TrustedFile.h"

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

} // namespace

bool checkTrustedFile(const std::string& path, bool secret, std::string& error, bool* missing) {
    if (missing != nullptr) {
        *missing = false;
    }
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) {
        const int code = errno;
        // ENOENT also covers a link whose target is gone; other failures, such as a denied
        // directory, leave the flag false.
        if (code == ENOENT && missing != nullptr) {
            *missing = true;
        }
        error = path + ": " + std::strerror(code);
        return false;
    }
    struct stat info {};
    if (::stat(resolved, &info) != 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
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
    std::string directory(resolved);
    // realpath gives an absolute path, so rfind always finds a slash. For /etc/app/key the loop
    // checks /etc/app, /etc and then /, whose length of 1 ends it.
    while (directory.size() > 1) {
        directory.erase(directory.rfind('/'));
        if (directory.empty()) {
            directory = "/";
        }
        if (::stat(directory.c_str(), &info) != 0) {
            error = directory + ": " + std::strerror(errno);
            return false;
        }
        if (!ownerIsTrusted(info.st_uid)) {
            error =
                "the directory " + directory + " belongs to " + ownerText(info.st_uid) + ", who could replace " + path;
            return false;
        }
        // Mode 0777 is refused and 1777 passes, though the owner test above applies to sticky
        // directories too.
        if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0) {
            error = "the directory " + directory + " may be written by group or others, who could replace " + path;
            return false;
        }
    }
    return true;
}
