// What a test asks about the process's file descriptors: whether one is open,
// and how many are. Plain functions; the count is exact only while no other
// thread opens or closes descriptors.
#pragma once

#include <dirent.h>
#include <fcntl.h>

#include <cstddef>

namespace support {

inline bool isOpen(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

/// The entries of /proc/self/fd: the same constant apart from the open
/// descriptors at every call (".", ".." and the listing's own).
inline std::size_t openDescriptorCount() {
    DIR* dir = ::opendir("/proc/self/fd");
    std::size_t count = 0;
    while (dir != nullptr && ::readdir(dir) != nullptr) {
        ++count;
    }
    if (dir != nullptr) {
        ::closedir(dir);
    }
    return count;
}

} // namespace support
