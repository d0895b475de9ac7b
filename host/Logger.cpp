#include "Logger.h"

#include "LogLine.h"

#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>
#include <cerrno>
#include <chrono>
#include <unistd.h>
#include <unordered_map>
#include <vector>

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

/// Counts each line's repeats within its current second. Guarded by its own
/// lock, which is never held while a line is written.
class RepeatLimiter {
public:
    typedef std::chrono::steady_clock Clock;

    /// Whether `line` may be written now; `summaries` gets the count lines of
    /// the seconds that have ended since, for the caller to write first.
    bool admit(const std::string& line, std::vector<std::string>& summaries) BOOST_THREAD_EXCLUDES(lock) {
        const Clock::time_point now = Clock::now();
        boost::lock_guard<boost::mutex> guard(lock);
        // Lines whose second is over: report what they left out, forget them.
        if (now - lastSweep >= kWindow || seen.size() > kMaxLines) {
            lastSweep = now;
            for (auto it = seen.begin(); it != seen.end();) {
                if (now - it->second.since < kWindow) {
                    ++it;
                    continue;
                }
                if (it->second.leftOut != 0) {
                    summaries.push_back(
                        formatLogLine("Logger", LeftOut,
                                      "left out " + std::to_string(it->second.leftOut) + " repeats of: " + it->first));
                }
                it = seen.erase(it);
            }
        }
        Seen& entry = seen[line];
        if (entry.count == 0) {
            entry.since = now;
        }
        if (entry.count < Logger::kRepeatsPerSecond) {
            ++entry.count;
            return true;
        }
        ++entry.leftOut;
        return false;
    }

private:
    struct Seen {
        Clock::time_point since;
        int count = 0;
        unsigned long leftOut = 0;
    };
    /// The numbers of this source's log lines: fixed, as operators know them.
    enum Line : int {
        LeftOut = 30,
    };
    /// More distinct lines than this in one second are swept early.
    static constexpr size_t kMaxLines = 1024;
    static constexpr std::chrono::seconds kWindow{1};

    boost::mutex lock;
    std::unordered_map<std::string, Seen> seen BOOST_THREAD_GUARDED_BY(lock);
    Clock::time_point lastSweep BOOST_THREAD_GUARDED_BY(lock);
};

RepeatLimiter& repeatLimiter() {
    static RepeatLimiter* limiter = new RepeatLimiter; // never destroyed, as the logger
    return *limiter;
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
    // An installed sink (a test's capture) gets every line as it is.
    if (sink) {
        sink(line);
        return;
    }
    std::vector<std::string> summaries;
    if (repeatLimiter().admit(line, summaries)) {
        summaries.push_back(line);
    }
    for (const std::string& each : summaries) {
        writeToStandardError(each);
    }
}
