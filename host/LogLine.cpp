/*
 * Both logLine overloads meet in one formatter, so the text is complete before a logger sees it.
 */
#include "LogLine.h"

#include "Logger.h"

std::string formatLogLine(const char* base, int line, const std::string& text) {
    // base must be non-null, since std::string reads it up to its terminator.
    std::string result(base);
    result += '[';
    result += std::to_string(line);
    result += "] -> ";
    result += text;
    return result;
}

void logLine(Logger* logger, const char* base, int line, const std::string& text) {
    logger->log(formatLogLine(base, line, text));
}

void logLine(const char* base, int line, const std::string& text) {
    logLine(Logger::getDefaultInstance(), base, line, text);
}
