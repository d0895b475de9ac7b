#include "ProcessFigures.h"

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/resource.h>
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
    if (std::sscanf(readFile("/proc/self/statm").c_str(), "%llu %llu", &size, &resident) == 2 && page > 0) {
        figures.residentBytes = resident * static_cast<std::uint64_t>(page);
        figures.virtualBytes = size * static_cast<std::uint64_t>(page);
    }

    // The fields after the command name, which may hold spaces and brackets.
    const std::string stat = readFile("/proc/self/stat");
    const size_t afterName = stat.rfind(')');
    if (afterName != std::string::npos) {
        // state(3) ... utime(14) stime(15) ... num_threads(20) ... starttime(22),
        // counted from the field after the name.
        const char* p = stat.c_str() + afterName + 2;
        std::uint64_t fields[22] = {};
        int field = 3;
        while (*p != '\0' && field <= 22) {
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
        const long ticks = ::sysconf(_SC_CLK_TCK);
        if (ticks > 0) {
            figures.cpuSeconds = static_cast<double>(fields[13] + fields[14]) / static_cast<double>(ticks);
            // The boot time as the kernel gives it, so the start time does not
            // drift with the clock the way boot time plus uptime would.
            const std::string boot = readFile("/proc/stat");
            const size_t at = boot.find("\nbtime ");
            if (at != std::string::npos) {
                figures.startTimeSeconds = static_cast<double>(std::strtoull(boot.c_str() + at + 7, nullptr, 10)) +
                                           static_cast<double>(fields[21]) / static_cast<double>(ticks);
            }
        }
    }
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
        figures.maxFds = files.rlim_cur;
    }
    figures.openFds = countEntries("/proc/self/fd");
    return figures;
}
