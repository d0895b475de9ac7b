// Where clients find the endpoint: the registry value that names its port,
// written when the endpoint listens and taken away again when the library is
// unloaded (or the process exits), as long as it still names our port. Called
// by the accept thread; the clean-up's record of the port is an atomic.
#pragma once

#include <string>

class Logger;

class PortRegistry {
public:
    /// Names `port` in the value; true when it does now. Every failure, and a
    /// value that another live host of this user holds, is logged on `logger`
    /// under `baseName` and leaves the value as it was.
    static bool publish(Logger* logger, const char* baseName, int port);

    /// The value's path, as log lines name it.
    static std::string valuePath();
};
