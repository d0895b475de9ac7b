// The process that holds a socket: the first process whose /proc/<pid>/fd has a
// link "socket:[inode]". Listing a process's descriptors costs about a
// microsecond each, so the search looks first where the caller most likely is
// and stops at the first hit instead of mapping every socket of the machine.
#include "LinuxProcessApi.h"
#include "PlatformApi.h"
#include "UniqueFd.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

/// The directory's entries that are decimal numbers, as numbers.
std::vector<unsigned long> numberedEntries(DIR* directory) {
    std::vector<unsigned long> numbers;
    while (struct dirent* entry = ::readdir(directory)) {
        const char* name = entry->d_name;
        if (*name < '0' || *name > '9') {
            continue;
        }
        char* end = nullptr;
        const unsigned long number = std::strtoul(name, &end, 10);
        if (*end == '\0') {
            numbers.push_back(number);
        }
    }
    return numbers;
}

/// The id the kernel gave out last: ids rise from there, wrapping at the
/// maximum, so counting down from it goes from the newest process to the oldest.
unsigned long lastProcessId() {
    std::string loadavg;
    if (readWholeFile(AT_FDCWD, "/proc/loadavg", loadavg) != 0) {
        return 0;
    }
    // "0.52 0.58 0.59 2/345 12345": the last field.
    const size_t space = loadavg.find_last_of(' ');
    return space == std::string::npos ? 0 : std::strtoul(loadavg.c_str() + space + 1, nullptr, 10);
}

/// Whether the process `pid` holds a descriptor whose link reads `target`.
/// The highest descriptors first: a client's connection is mostly among the
/// last it opened.
bool holds(int procFd, unsigned long pid, const char* target, size_t targetLength) {
    char path[32];
    std::snprintf(path, sizeof path, "%lu/fd", pid);
    UniqueFd fdDir(::openat(procFd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fdDir.valid()) {
        return false; // gone meanwhile, or not ours to inspect
    }
    DIR* fds = ::fdopendir(fdDir.get());
    if (fds == nullptr) {
        return false;
    }
    const int fdDirFd = fdDir.release(); // closedir closes it
    std::vector<unsigned long> descriptors = numberedEntries(fds);
    std::sort(descriptors.begin(), descriptors.end(), [](unsigned long a, unsigned long b) { return a > b; });
    bool found = false;
    for (unsigned long descriptor : descriptors) {
        char name[24];
        std::snprintf(name, sizeof name, "%lu", descriptor);
        char link[64];
        const ssize_t length = ::readlinkat(fdDirFd, name, link, sizeof link);
        if (length == static_cast<ssize_t>(targetLength) && std::memcmp(link, target, targetLength) == 0) {
            found = true;
            break;
        }
    }
    ::closedir(fds);
    return found;
}

} // namespace

DWORD LinuxProcessApi::FindTcpConnectionOwner(const TcpConnectionInfo* info, PDWORD pid) {
    if (info == nullptr || pid == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    if (info->inode == 0) {
        return ERROR_NOT_FOUND;
    }
    char target[32];
    const int targetLength = std::snprintf(target, sizeof target, "socket:[%u]", info->inode);

    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) {
        return statusFromErrno(errno);
    }
    const int procFd = ::dirfd(proc);
    std::vector<unsigned long> processes = numberedEntries(proc);

    // Newest first; this process last, as it holds the server's end of every
    // connection and its own client sockets only in tests.
    const unsigned long newest = lastProcessId();
    const unsigned long self = static_cast<unsigned long>(::getpid());
    auto age = [newest, self](unsigned long process) {
        return process == self ? ~0ul : newest - process; // unsigned: older than a wrap sorts last
    };
    std::sort(processes.begin(), processes.end(), [&age](unsigned long a, unsigned long b) { return age(a) < age(b); });

    // The socket's own user first, in the socket's network namespace (ours:
    // the query found it here): its creator, or whoever it forked, most likely
    // still holds it. Then everyone else. Processes of other namespaces, a
    // container's or a sandbox's, can hold it only if it was passed to them,
    // and may hold thousands of descriptors of their own.
    struct stat ownNamespace {};
    const bool namespaceKnown = ::stat("/proc/self/ns/net", &ownNamespace) == 0;
    std::vector<unsigned long> others;
    DWORD status = ERROR_NOT_FOUND;
    for (unsigned long process : processes) {
        char name[32];
        std::snprintf(name, sizeof name, "%lu", process);
        struct stat owner;
        if (::fstatat(procFd, name, &owner, 0) != 0) {
            continue; // ended meanwhile
        }
        struct stat space {};
        std::snprintf(name, sizeof name, "%lu/ns/net", process);
        const bool sameNamespace =
            !namespaceKnown || (::fstatat(procFd, name, &space, 0) == 0 && space.st_ino == ownNamespace.st_ino &&
                                space.st_dev == ownNamespace.st_dev);
        if (owner.st_uid != info->uid || !sameNamespace) {
            others.push_back(process);
        } else if (holds(procFd, process, target, static_cast<size_t>(targetLength))) {
            *pid = static_cast<DWORD>(process);
            status = ERROR_SUCCESS;
            break;
        }
    }
    for (size_t i = 0; status != ERROR_SUCCESS && i < others.size(); ++i) {
        if (holds(procFd, others[i], target, static_cast<size_t>(targetLength))) {
            *pid = static_cast<DWORD>(others[i]);
            status = ERROR_SUCCESS;
        }
    }
    ::closedir(proc);
    return status;
}
