// The one format of every log line of the system: "Base[line] -> text", where Base
// is the writing source file's name without directory and extension. A pure
// function; safe from any thread.
#pragma once

#include "HostExport.h"

#include <string>

/// Builds "base[line] -> text".
VELMORA_HOST_API std::string formatLogLine(const char* base, int line, const std::string& text);
