// The formatter that the toolkit's runtime calls in place of snprintf
// (ToolkitRuntimePrelude.h routes its calls here). The runtime formats a tag, a
// namespace declaration or a header line several times a request; the C
// library's snprintf sets up a stream for each. Formats of plain text, %s, %c
// and decimal integers are written directly; anything else goes to vsnprintf.
// Same contract as snprintf; thread safe.
#pragma once

#include <cstddef>

extern "C" int talvane_snprintf(char* out, std::size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
