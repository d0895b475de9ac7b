#include "ServiceLog.h"

#include "LogLine.h"
#include "Logger.h"

namespace ServiceLog {

const char* const BaseName = "ServiceImplementation";

void log(Line line, const std::string& text) {
    // Fetched per line: the host may hand out another default logger later.
    Logger::getDefaultInstance()->log(formatLogLine(BaseName, static_cast<int>(line), text));
}

} // namespace ServiceLog
