// Read ahead of the toolkit runtime's own source, and only there (the build
// force-includes it): the runtime's header first, as the source itself would
// include it, then its formatting macro pointed at talvane_snprintf. Renaming
// snprintf itself would not hold: <cstdio> undefines the name.
#pragma once

#if defined(__gnu_linux__) && !defined(_GNU_SOURCE)
#define _GNU_SOURCE 1
#endif

#include "ToolkitFormat.h"
#include "stdsoap2.h"

#undef SOAP_SNPRINTF
#undef SOAP_SNPRINTF_SAFE
#define SOAP_SNPRINTF(buf, len, num) void)talvane_snprintf((buf), (len)
#define SOAP_SNPRINTF_SAFE(buf, len) void)talvane_snprintf((buf), (len)
