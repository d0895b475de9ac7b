// Test helper: what a pipe or socket delivers until its writers close it.
#pragma once

#include <string>
#include <sys/types.h>
#include <unistd.h>

/// Reads `fd` to its end (or to the first error) and returns what came.
inline std::string readAll(int fd) {
    std::string all;
    char chunk[4096];
    ssize_t got;
    while ((got = ::read(fd, chunk, sizeof chunk)) > 0) {
        all.append(chunk, static_cast<size_t>(got));
    }
    return all;
}
