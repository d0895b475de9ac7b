// The host's logger. Thread safe: any thread may log at any time; each line is
// written whole, in one write, so lines of several threads never interleave.
// On standard error, a line that repeats (the very same text) is written at
// most kRepeatsPerSecond times a second; what was left out is counted, and the
// count is written as a line of its own once that second is over, before the
// next line that is logged. An installed sink gets every line.
#pragma once

#include "HostExport.h"

#include <boost/function.hpp>
#include <string>

class VELMORA_HOST_API Logger {
public:
    /// Receives each finished line; installed by tests to capture what is logged.
    typedef boost::function<void(const std::string& line)> Sink;

    /// The process-wide logger; never destroyed.
    static Logger* getDefaultInstance();

    virtual ~Logger();

    /// Replaces where lines go; an empty sink restores standard error.
    /// Returns the sink that was installed before.
    virtual Sink setSink(const Sink& sink);

    /// Passes the line to the installed sink; without one, writes it unchanged,
    /// followed by a newline, to standard error unless it is a repeat beyond
    /// the limit.
    virtual void log(const std::string& line);

    /// How often one line may repeat in a second before repeats are left out.
    static constexpr int kRepeatsPerSecond = 5;

protected:
    Logger();
};
