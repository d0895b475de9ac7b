// The host's logger. Thread safe: any thread may log at any time; each line is
// written whole, in one write, so lines of several threads never interleave.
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

    /// Writes the line unchanged, followed by a newline, to the current sink.
    virtual void log(const std::string& line);

protected:
    Logger();
};
