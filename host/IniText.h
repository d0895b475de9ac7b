// The configuration file's format: "[section]" headers, "key = value" lines,
// whole-line comments starting with # or ;, and after an unquoted value a
// comment starting with " #". A value in double quotes keeps its spaces and may
// use the escapes \\ \" \n \t and \xHH. Keys before any section, a repeated
// key, or any other line are errors. A pure function; safe from any thread.
#pragma once

#include "HostExport.h"

#include <map>
#include <string>
#include <utility>

/// (section, key) -> value
typedef std::map<std::pair<std::string, std::string>, std::string> IniValues;

/// Parses `text` into `values`; false with `error` ("line N: why") otherwise.
VELMORA_HOST_API bool parseIni(const std::string& text, IniValues& values, std::string& error);
