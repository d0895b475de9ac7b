// The one format and the one path of every log line of the system:
// "Base[line] -> text", where Base is the writing source file's name without
// directory and extension, and line a fixed number that the source names in an
// enum of its own (never __LINE__: operators and tests match on the numbers).
// Safe from any thread.
//
// The logger: a component (a class that logs) fetches the host's default logger
// once, when it is made, and passes it here; code that is no component (the
// operation handlers, the host's main) uses the default logger of the moment.
#pragma once

#include "HostExport.h"

#include <string>

class Logger;

/// Builds "base[line] -> text".
VELMORA_HOST_API std::string formatLogLine(const char* base, int line, const std::string& text);

/// Writes "base[line] -> text" to `logger`.
VELMORA_HOST_API void logLine(Logger* logger, const char* base, int line, const std::string& text);

/// Writes "base[line] -> text" to the default logger of this moment.
VELMORA_HOST_API void logLine(const char* base, int line, const std::string& text);
