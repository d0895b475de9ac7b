/*
 * Builds a JSON object as text by appending to one string. The add methods turn their value into
 * JSON and pass it to member(), which places the separators and returns the object for chaining.
 * The closing brace is added only by text(), so the stored body stays open for more members.
 */
#include "JsonLine.h"

#include <charconv>
#include <cmath>

JsonLine& JsonLine::member(const std::string& name, const std::string& json) {
    // A body of one character is just the opening brace, so the first member gets no comma. Names
    // are not checked for repeats; a second "a" is appended after the first.
    if (body.size() > 1) {
        body += ", ";
    }
    body += quote(name) + ": " + json;
    return *this;
}

JsonLine& JsonLine::add(const std::string& name, const std::string& value) {
    return member(name, quote(value));
}

JsonLine& JsonLine::add(const std::string& name, long long value) {
    return member(name, std::to_string(value));
}

JsonLine& JsonLine::add(const std::string& name, bool value) {
    return member(name, value ? "true" : "false");
}

JsonLine& JsonLine::addNumber(const std::string& name, double value) {
    return member(name, number(value));
}

JsonLine& JsonLine::addNull(const std::string& name) {
    return member(name, "null");
}

// The text goes in unescaped, so an incomplete value would break the whole line.
JsonLine& JsonLine::addRaw(const std::string& name, const std::string& json) {
    return member(name, json);
}

std::string JsonLine::quote(const std::string& text) {
    static const char* const hex = "0123456789abcdef";
    std::string out = "\"";
    for (const char raw : text) {
        // Where char is signed, UTF-8 bytes from 0x80 up would be negative, pass the test below
        // for control characters and index hex out of range.
        const auto c = static_cast<unsigned char>(raw);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 15];
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

std::string JsonLine::number(double value) {
    // NaN and the infinities are not standard JSON; these are the spellings Python's json module
    // reads and writes.
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value > 0 ? "Infinity" : "-Infinity";
    }
    // The bound keeps the cast within long long, where overflow would be undefined. 3.0 becomes
    // "3", while 1e18 itself falls through and becomes "1e+18".
    if (value == std::floor(value) && std::fabs(value) < 1e18) {
        return std::to_string(static_cast<long long>(value));
    }
    char digits[64];
    // to_chars gives the shortest digits that read back as the same double, whatever the locale.
    // It writes no terminating zero, so the string ends at result.ptr.
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    return std::string(digits, result.ptr);
}
