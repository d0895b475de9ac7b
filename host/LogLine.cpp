#include "LogLine.h"

std::string formatLogLine(const char* base, int line, const std::string& text) {
    std::string result(base);
    result += '[';
    result += std::to_string(line);
    result += "] -> ";
    result += text;
    return result;
}
