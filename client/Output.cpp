/*
 * Both writers share one loop over write(2), so a text goes out in full or stops at the first
 * error other than EINTR.
 */
#include "Output.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool writeAll(int fd, const std::string& text) {
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // After a short write the loop goes on with the rest: 4 of 10 bytes taken leave 6.
        data += written;
        left -= static_cast<size_t>(written);
    }
    return true;
}

} // namespace

bool writeOut(const std::string& text) {
    if (writeAll(STDOUT_FILENO, text)) {
        return true;
    }
    // Nothing must go into the broken pipe again, not even at exit.
    const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    // If /dev/null cannot be opened, standard output stays as it was and the result is still
    // false.
    if (devnull >= 0) {
        ::dup2(devnull, STDOUT_FILENO);
        ::close(devnull);
    }
    return false;
}

void writeError(const std::string& text) {
    (void)writeAll(STDERR_FILENO, text);
}

bool outputIsPipe() {
    struct stat info;
    return ::fstat(STDOUT_FILENO, &info) == 0 && (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode));
}
