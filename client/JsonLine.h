// One JSON object, built member by member in the order given and written on
// one line in the layout Python's json module writes ({"a": 1, "b": "x"}), so
// that scripts reading the old client's --json read this one's the same. Text
// stays UTF-8; only what JSON must escape is escaped. One thread.
#pragma once

#include <string>

class JsonLine {
public:
    JsonLine& add(const std::string& name, const std::string& value);
    JsonLine& add(const std::string& name, const char* value) { return add(name, std::string(value)); }
    JsonLine& add(const std::string& name, long long value);
    JsonLine& add(const std::string& name, int value) { return add(name, static_cast<long long>(value)); }
    JsonLine& add(const std::string& name, bool value);
    /// A number as Python writes a float that is not whole, a whole one as an integer.
    JsonLine& addNumber(const std::string& name, double value);
    JsonLine& addNull(const std::string& name);
    /// `json` is a complete JSON value (a nested object).
    JsonLine& addRaw(const std::string& name, const std::string& json);

    std::string text() const { return body + "}"; }

    static std::string quote(const std::string& text);
    static std::string number(double value);

private:
    JsonLine& member(const std::string& name, const std::string& json);

    std::string body = "{";
};
