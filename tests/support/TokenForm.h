// The form every session token must have.
#pragma once

#include <string>

namespace support {

/// True for the 36-character lower-case text of a version 4 (random) UUID of
/// the standard variant: xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx.
inline bool isVersion4Text(const std::string& token) {
    if (token.size() != 36) {
        return false;
    }
    for (size_t i = 0; i < token.size(); ++i) {
        const char c = token[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return token[14] == '4' && std::string("89ab").find(token[19]) != std::string::npos;
}

} // namespace support
