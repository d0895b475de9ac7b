#include "Logger.h"

#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>
#include <cerrno>
#include <unistd.h>

namespace {

// Guards the installed sink; never destroyed, so logging stays safe from
// destructors of other static objects at exit.
boost::mutex& sinkLock() {
    static boost::mutex* lock = new boost::mutex;
    return *lock;
}

// Held for the whole of one line's write. The kernel keeps a write to a pipe
// whole only up to PIPE_BUF bytes; a longer one is copied in pieces as the reader
// makes room, and another thread's write could land between them. Never held
// while another lock is taken.
boost::mutex& standardErrorLock() {
    static boost::mutex* lock = new boost::mutex;
    return *lock;
}

Logger::Sink& installedSink() {
    static Logger::Sink* sink = new Logger::Sink;
    return *sink;
}

void writeToStandardError(const std::string& line) {
    std::string whole = line;
    whole += '\n';
    const char* data = whole.data();
    size_t left = whole.size();
    // One write for the whole line; the loop only finishes a line that a signal
    // cut short.
    boost::lock_guard<boost::mutex> guard(standardErrorLock());
    while (left > 0) {
        ssize_t written = ::write(STDERR_FILENO, data, left);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        data += written;
        left -= static_cast<size_t>(written);
    }
}

} // namespace

Logger::Logger() {}

Logger::~Logger() {}

Logger* Logger::getDefaultInstance() {
    static Logger* instance = new Logger; // never destroyed on purpose
    return instance;
}

Logger::Sink Logger::setSink(const Sink& sink) {
    boost::lock_guard<boost::mutex> guard(sinkLock());
    Sink previous = installedSink();
    installedSink() = sink;
    return previous;
}

void Logger::log(const std::string& line) {
    Sink sink;
    {
        boost::lock_guard<boost::mutex> guard(sinkLock());
        sink = installedSink();
    }
    if (sink) {
        sink(line);
    } else {
        writeToStandardError(line);
    }
}
