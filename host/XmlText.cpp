#include "XmlText.h"

#include <cstdint>
#include <cstring>

namespace xmltext {

namespace {

bool isXmlChar(uint32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

/// True when all eight bytes at p are printable ASCII, 0x20 to 0x7F: none has
/// the high bit set, and none borrows when 0x20 is taken from it (may say false
/// for a word that is printable after all, never true for one that is not).
bool eightPrintable(const unsigned char* p) {
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    const uint64_t high = 0x8080808080808080ull;
    const uint64_t below = (word - 0x2020202020202020ull) & ~word;
    return ((word | below) & high) == 0;
}

bool startsWith(std::string_view s, size_t at, const char* prefix) {
    return s.compare(at, std::strlen(prefix), prefix) == 0;
}

// Checks the reference starting at s[at] == '&'; on success sets `end` past the ';'.
bool checkReference(std::string_view s, size_t at, size_t& end) {
    static const char* const kNamed[] = {"&amp;", "&lt;", "&gt;", "&quot;", "&apos;"};
    for (const char* name : kNamed) {
        if (startsWith(s, at, name)) {
            end = at + std::strlen(name);
            return true;
        }
    }
    size_t i = at + 1;
    if (i >= s.size() || s[i] != '#') {
        return false;
    }
    ++i;
    bool hex = i < s.size() && s[i] == 'x';
    if (hex) {
        ++i;
    }
    uint32_t value = 0;
    size_t digits = 0;
    for (; i < s.size() && s[i] != ';'; ++i, ++digits) {
        char c = s[i];
        uint32_t d;
        if (c >= '0' && c <= '9') {
            d = static_cast<uint32_t>(c - '0');
        } else if (hex && c >= 'a' && c <= 'f') {
            d = static_cast<uint32_t>(c - 'a' + 10);
        } else if (hex && c >= 'A' && c <= 'F') {
            d = static_cast<uint32_t>(c - 'A' + 10);
        } else {
            return false;
        }
        value = value * (hex ? 16u : 10u) + d;
        if (value > 0x10FFFF) {
            return false;
        }
    }
    if (i >= s.size() || digits == 0 || !isXmlChar(value)) {
        return false;
    }
    end = i + 1;
    return true;
}

const char* referenceFor(char c) {
    switch (c) {
    case '&':
        return "&amp;";
    case '<':
        return "&lt;";
    case '>':
        return "&gt;";
    case '\r':
        return "&#13;";
    case '"':
        return "&quot;";
    case '\t':
        return "&#9;";
    default: // '\n'
        return "&#10;";
    }
}

// Appends the runs between the characters that need a reference in one go:
// a payload is mostly such a run.
void appendEscaped(std::string& out, const char* text, bool attribute) {
    const char* const needReference = attribute ? "&<>\r\"\t\n" : "&<>\r";
    for (const char* run = text;;) {
        const size_t plain = std::strcspn(run, needReference);
        out.append(run, plain);
        run += plain;
        if (*run == '\0') {
            return;
        }
        out += referenceFor(*run);
        ++run;
    }
}

} // namespace

bool isXmlText(std::string_view text) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char* end = p + text.size();
    while (p < end) {
        // Most text is printable ASCII, which needs no decoding: a word at a time.
        if (end - p >= 8 && eightPrintable(p)) {
            p += 8;
            continue;
        }
        unsigned char lead = *p;
        if (lead >= 0x20 && lead < 0x80) {
            ++p;
            continue;
        }
        uint32_t c;
        int more;
        uint32_t least;
        if (lead < 0x80) {
            c = lead;
            more = 0;
            least = 0;
        } else if ((lead & 0xE0) == 0xC0) {
            c = lead & 0x1Fu;
            more = 1;
            least = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            c = lead & 0x0Fu;
            more = 2;
            least = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            c = lead & 0x07u;
            more = 3;
            least = 0x10000;
        } else {
            return false;
        }
        ++p;
        if (end - p < more) {
            return false;
        }
        for (int i = 0; i < more; ++i, ++p) {
            if ((*p & 0xC0) != 0x80) {
                return false;
            }
            c = (c << 6) | (*p & 0x3Fu);
        }
        // Overlong forms and surrogates are not UTF-8; isXmlChar refuses the latter.
        if (c < least || !isXmlChar(c)) {
            return false;
        }
    }
    return true;
}

bool hasOnlyKnownReferences(std::string_view document) {
    // Only "<" (which may open a comment, a CDATA section or a processing
    // instruction, inside which "&" means nothing) and "&" matter: jump from one
    // to the next.
    const size_t none = std::string_view::npos;
    size_t open = document.find('<');
    size_t amp = document.find('&');
    while (open != none || amp != none) {
        if (amp < open) {
            size_t end = 0;
            if (!checkReference(document, amp, end)) {
                return false;
            }
            amp = document.find('&', end);
            continue;
        }
        const char* closer = nullptr;
        if (startsWith(document, open, "<!--")) {
            closer = "-->";
        } else if (startsWith(document, open, "<![CDATA[")) {
            closer = "]]>";
        } else if (startsWith(document, open, "<?")) {
            closer = "?>";
        }
        if (!closer) {
            open = document.find('<', open + 1);
            continue;
        }
        const size_t close = document.find(closer, open + 2);
        if (close == none) {
            return false;
        }
        const size_t after = close + std::strlen(closer);
        open = document.find('<', after);
        if (amp < after) {
            amp = document.find('&', after);
        }
    }
    return true;
}

bool isKnownReference(std::string_view reference) {
    size_t end = 0;
    return !reference.empty() && reference[0] == '&' && checkReference(reference, 0, end) && end == reference.size();
}

void appendEscapedText(std::string& out, const char* text) {
    appendEscaped(out, text, false);
}

void appendEscapedAttribute(std::string& out, const char* text) {
    appendEscaped(out, text, true);
}

} // namespace xmltext
