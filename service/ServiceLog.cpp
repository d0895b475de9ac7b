/*
 * Defines the base name shared by the service's log lines.
 */
#include "ServiceLog.h"

namespace ServiceLog {

const char* const kBaseName = "ServiceImplementation";

} // namespace ServiceLog
