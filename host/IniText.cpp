/*
 * Parses configuration text line by line into a map and stops at the first error. parseIni trims
 * each line and tells blanks, comments, headers and key lines apart; unquote decodes values that
 * start with a quote. Entries stored before an error stay in the map, so a caller that must keep
 * its old settings parses into a separate one.
 */
#include "IniText.h"

namespace {

// The carriage return lets files with CRLF line ends parse like those with plain newlines.
const char* const kBlank = " \t\r";

std::string trim(const std::string& text) {
    const size_t first = text.find_first_not_of(kBlank);
    if (first == std::string::npos) {
        return std::string();
    }
    return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads a quoted value starting at text[0] == '"'; false with why on error.
bool unquote(const std::string& text, std::string& value, std::string& why) {
    size_t i = 1;
    for (; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] != '\\') {
            value.push_back(text[i]);
            continue;
        }
        // A backslash at the very end escapes nothing; leaving the loop here reports the value as
        // unterminated below.
        if (++i == text.size()) {
            break;
        }
        switch (text[i]) {
        case '\\':
            value.push_back('\\');
            break;
        case '"':
            value.push_back('"');
            break;
        case 'n':
            value.push_back('\n');
            break;
        case 't':
            value.push_back('\t');
            break;
        case 'x': {
            const int high = i + 1 < text.size() ? hexDigit(text[i + 1]) : -1;
            const int low = i + 2 < text.size() ? hexDigit(text[i + 2]) : -1;
            if (high < 0 || low < 0) {
                why = "\\x needs two hex digits";
                return false;
            }
            // For \x41 this is 4 * 16 + 1 = 65, the letter A. Adding 2 leaves i on the last digit,
            // and the loop's own increment steps past it.
            value.push_back(static_cast<char>(high * 16 + low));
            i += 2;
            break;
        }
        default:
            why = std::string("unknown escape \\") + text[i];
            return false;
        }
    }
    if (i >= text.size()) {
        why = "unterminated quoted value";
        return false;
    }
    // Unlike after an unquoted value, a comment here needs no space before its mark.
    const std::string rest = trim(text.substr(i + 1));
    if (!rest.empty() && rest[0] != '#' && rest[0] != ';') {
        why = "text after the quoted value";
        return false;
    }
    return true;
}

} // namespace

bool parseIni(const std::string& text, IniValues& values, std::string& error) {
    std::string section;
    bool inSection = false;
    size_t start = 0;
    for (int number = 1; start <= text.size(); ++number) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string line = trim(text.substr(start, end - start));
        // Advanced before the checks, because blank lines, comments and headers continue from
        // there.
        start = end + 1;
        auto fail = [&](const std::string& why) {
            error = "line " + std::to_string(number) + ": " + why;
            return false;
        };
        if (line.empty() || line[0] == '#' || line[0] == ';') {
            continue;
        }
        if (line[0] == '[') {
            // The size test rejects "[]" and a lone bracket. A comment after the header is an
            // error, since the line must end in a bracket.
            if (line.back() != ']' || line.size() < 3) {
                return fail("a section header is \"[name]\"");
            }
            section = trim(line.substr(1, line.size() - 2));
            inSection = true;
            continue;
        }
        // Only the first equals sign splits the line, so "a = b=c" sets a to "b=c".
        const size_t equals = line.find('=');
        if (equals == std::string::npos) {
            return fail("expected \"key = value\"");
        }
        const std::string key = trim(line.substr(0, equals));
        if (key.empty()) {
            return fail("a key is missing before '='");
        }
        if (!inSection) {
            return fail("\"" + key + "\" is outside any [section]");
        }
        std::string raw = trim(line.substr(equals + 1));
        std::string value;
        if (!raw.empty() && raw[0] == '"') {
            std::string why;
            if (!unquote(raw, value, why)) {
                return fail(why);
            }
        } else {
            // The space is part of the mark: "a#b # note" keeps "a#b".
            const size_t comment = raw.find(" #");
            value = trim(comment == std::string::npos ? raw : raw.substr(0, comment));
        }
        // emplace leaves an existing entry alone and reports it, so the caller's map should start
        // empty. A section may be reopened as long as its keys differ.
        if (!values.emplace(std::make_pair(section, key), value).second) {
            return fail("[" + section + "] " + key + " is set twice");
        }
    }
    return true;
}
