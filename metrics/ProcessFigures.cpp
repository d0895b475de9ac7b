/*
 * Gathers four figures about the running process from text under /proc and from a count of its
 * descriptor directory. The sources are read one after another, and a failed read leaves its
 * figure at zero without stopping the rest. Uptime depends on two of them, the start time in stat
 * and the machine's own uptime.
 */
#include "ProcessFigures.h"

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <string>
#include <unistd.h>

namespace {

std::string readFile(const char* path) {
    std::string text;
    FILE* file = std::fopen(path, "re");
    if (file == nullptr) {
        return text;
    }
    char buffer[4096];
    size_t n = 0;
    // Reads until nothing more comes, since files under /proc report no useful size beforehand.
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        text.append(buffer, n);
    }
    std::fclose(file);
    return text;
}

std::uint64_t countEntries(const char* directory) {
    DIR* dir = ::opendir(directory);
    if (dir == nullptr) {
        return 0;
    }
    std::uint64_t count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    ::closedir(dir);
    // The directory stream held a descriptor of its own while it was counted.
    return count > 0 ? count - 1 : 0;
}

} // namespace

ProcessFigures readProcessFigures() {
    ProcessFigures figures;
    const long page = ::sysconf(_SC_PAGESIZE);
    unsigned long long size = 0;
    unsigned long long resident = 0;
    // The second number of statm is resident memory in pages: 500 pages of 4096 bytes give
    // 2048000.
    if (std::sscanf(readFile("/proc/self/statm").c_str(), "%llu %llu", &size, &resident) == 2 && page > 0) {
        figures.residentBytes = resident * static_cast<std::uint64_t>(page);
    }

    // The fields after the command name, which may hold spaces and brackets.
    const std::string stat = readFile("/proc/self/stat");
    const size_t afterName = stat.rfind(')');
    if (afterName != std::string::npos) {
        // state(3) ... num_threads(20) ... starttime(22), counted from the field after the name.
        const char* p = stat.c_str() + afterName + 2;
        // Field n of stat sits at index n - 1, so threads (20) come from fields[19] and the start
        // time (22) from fields[21].
        std::uint64_t fields[22] = {};
        int field = 3;
        while (*p != '\0' && field <= 22) {
            // Field 3 is the state letter, not a number, so it is stepped over.
            if (field > 3) {
                fields[field - 1] = std::strtoull(p, nullptr, 10);
            }
            p = std::strchr(p, ' ');
            if (p == nullptr) {
                break;
            }
            ++p;
            ++field;
        }
        figures.threads = fields[19];
        double sinceBoot = 0;
        const long ticks = ::sysconf(_SC_CLK_TCK);
        if (std::sscanf(readFile("/proc/uptime").c_str(), "%lf", &sinceBoot) == 1 && ticks > 0) {
            // The start time counts clock ticks since boot: 250000 ticks at 100 per second is 2500
            // seconds, and a machine up for 2600 seconds gives an uptime of 100.
            const double started = static_cast<double>(fields[21]) / static_cast<double>(ticks);
            figures.uptimeSeconds = sinceBoot > started ? sinceBoot - started : 0;
        }
    }
    figures.openFds = countEntries("/proc/self/fd");
    return figures;
}
