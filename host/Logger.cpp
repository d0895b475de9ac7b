#include "Logger.h"

#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>
#include <cerrno>
#include <unistd.h>

namespace {

/// The installed sink and its lock; never destroyed, so logging stays safe
/// from destructors of other static objects at exit.
struct InstalledSink {
    boost::mutex lock;
    Logger::Sink sink BOOST_THREAD_GUARDED_BY(lock);
};

InstalledSink& installedSink() {
    static InstalledSink* installed = new InstalledSink;
    return *installed;
}

// Held for the whole of one line's write. The kernel keeps a write to a pipe
// whole only up to PIPE_BUF bytes; a longer one is copied in pieces as the reader
// makes room, and another thread's write could land between them. Never held
// while another lock is taken.
boost::mutex& standardErrorLock() {
    static boost::mutex* lock = new boost::mutex;
    return *lock;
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
    InstalledSink& installed = installedSink();
    boost::lock_guard<boost::mutex> guard(installed.lock);
    Sink previous = installed.sink;
    installed.sink = sink;
    return previous;
}

void Logger::log(const std::string& line) {
    Sink sink;
    {
        InstalledSink& installed = installedSink();
        boost::lock_guard<boost::mutex> guard(installed.lock);
        sink = installed.sink;
    }
    if (sink) {
        sink(line);
    } else {
        writeToStandardError(line);
    }
}
