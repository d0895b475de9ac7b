#include "RequestEncoding.h"

#include <cstddef>
#include <cstring>

namespace {

/// What the toolkit takes for white space between markup.
bool blank(unsigned char c) {
    return c <= 0x20;
}

/// A control character that XML does not allow.
bool forbiddenControl(unsigned char c) {
    return c < 0x20 && c != '\t' && c != '\n' && c != '\r';
}

/// True when the eight bytes hold one below 0x20 or above 0x7F: exact, as the
/// borrow of a byte below 0x20 reaches only bytes above it, which the first
/// such byte already answers for.
bool notPlainAscii(std::uint64_t word) {
    const std::uint64_t high = 0x8080808080808080ull;
    return ((word | ((word - 0x2020202020202020ull) & ~word)) & high) != 0;
}

/// The toolkit's test of an encoding name against a pattern that ends in '*':
/// letters of the name in either case, '-' in the pattern for any character,
/// the name ending at a quote.
/// The length of the well-formed UTF-8 sequence of an XML character at `p`,
/// when all of it lies before `end`; 0 otherwise, and the byte-wise path
/// below decides.
std::ptrdiff_t wholeSequence(const unsigned char* p, const unsigned char* end) {
    const unsigned char c = p[0];
    const std::ptrdiff_t length = c >= 0xC2 && c <= 0xDF   ? 2
                                  : c >= 0xE0 && c <= 0xEF ? 3
                                  : c >= 0xF0 && c <= 0xF4 ? 4
                                                           : 0;
    if (length == 0 || end - p < length) {
        return 0;
    }
    const unsigned char low = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
    if (p[1] < low || p[1] > high) {
        return 0;
    }
    for (std::ptrdiff_t i = 2; i < length; ++i) {
        if ((p[i] & 0xC0) != 0x80) {
            return 0;
        }
    }
    // U+FFFE and U+FFFF.
    if (c == 0xEF && p[1] == 0xBF && p[2] >= 0xBE) {
        return 0;
    }
    return length;
}

bool namePrefix(const unsigned char* name, const char* pattern) {
    for (; *pattern != '*'; ++pattern, ++name) {
        const unsigned char c = *name;
        if (c == 0 || c == '"') {
            return false;
        }
        const unsigned char lower = c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
        if (*pattern != '-' && lower != static_cast<unsigned char>(*pattern)) {
            return false;
        }
    }
    return true;
}

} // namespace

void RequestEncoding::start() {
    *this = RequestEncoding();
}

void RequestEncoding::feed(const char* bytes, size_t length) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes);
    const unsigned char* const end = p + length;
    if (stage != Prologue::Decided) {
        const unsigned char* const from = p;
        while (p < end && prologue(*p)) {
            ++p;
        }
        if (p < end) {
            ++p; // the byte that decided
        }
        if (!latin) {
            utf8(from, p);
        }
    }
    while (latin && p < end) {
        watchLatin(*p++);
    }
    if (!latin) {
        utf8(p, end);
    }
}

void RequestEncoding::end() {
    if (!latin && due != 0) {
        bad = true;
    }
}

void RequestEncoding::utf8(const unsigned char* p, const unsigned char* end) {
    while (p < end && !bad) {
        if (due == 0) {
            // Markup and most text are ASCII: 32 bytes at a time, one test for
            // four words, then eight bytes at a time.
            while (end - p >= 32) {
                std::uint64_t words[4];
                std::memcpy(words, p, sizeof words);
                if (notPlainAscii(words[0]) || notPlainAscii(words[1]) || notPlainAscii(words[2]) ||
                    notPlainAscii(words[3])) {
                    break;
                }
                p += 32;
            }
            while (end - p >= 8) {
                std::uint64_t word;
                std::memcpy(&word, p, sizeof word);
                if (notPlainAscii(word)) {
                    break;
                }
                p += 8;
            }
            while (p < end && *p < 0x80) {
                if (forbiddenControl(*p)) {
                    bad = true;
                    return;
                }
                ++p;
            }
            if (p == end) {
                return;
            }
            // Text in other scripts: a whole sequence at a time.
            if (const std::ptrdiff_t length = wholeSequence(p, end)) {
                p += length;
                continue;
            }
            const unsigned char c = *p++;
            if (c < 0xC2 || c > 0xF4) {
                bad = true; // a continuation byte, an overlong lead, or past U+10FFFF
                return;
            }
            due = c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
            // The second byte's range rules out overlong forms, surrogates
            // (ED A0..BF) and code points past U+10FFFF (F4 90..).
            low = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
            high = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
            nearFFFF = c == 0xEF;
        } else {
            const unsigned char c = *p++;
            if (c < low || c > high) {
                bad = true;
                return;
            }
            low = 0x80;
            // EF BF BE and EF BF BF: U+FFFE and U+FFFF.
            high = nearFFFF && c == 0xBF ? 0xBD : 0xBF;
            nearFFFF = false;
            --due;
        }
    }
}

bool RequestEncoding::prologue(unsigned char c) {
    switch (stage) {
    case Prologue::Bom:
        if (bomBytes == 0 && c != 0xEF) {
            stage = Prologue::Lead;
            return prologue(c);
        }
        if (c != (bomBytes == 0 ? 0xEF : bomBytes == 1 ? 0xBB : 0xBF)) {
            stage = Prologue::Decided;
            return false;
        }
        if (++bomBytes == 3) {
            stage = Prologue::Lead;
        }
        return true;
    case Prologue::Lead:
    case Prologue::AfterLt:
        if (blank(c)) {
            return true;
        }
        if (stage == Prologue::Lead && c == '<') {
            stage = Prologue::AfterLt;
            return true;
        }
        if (stage == Prologue::AfterLt && c == '?') {
            stage = Prologue::Instruction;
            return true;
        }
        stage = Prologue::Decided;
        return false;
    case Prologue::Instruction:
        // The toolkit looks at the first 63 characters up to the first '?',
        // blanks made spaces.
        if (c != '?') {
            declaration[declared++] = blank(c) ? ' ' : c;
        }
        if (c == '?' || declared == sizeof declaration - 1) {
            decide();
            return false;
        }
        return true;
    case Prologue::Decided:
        break;
    }
    return false;
}

void RequestEncoding::decide() {
    stage = Prologue::Decided;
    declaration[declared] = 0;
    const char* text = reinterpret_cast<const char*>(declaration);
    if (std::strncmp(text, "xml ", 4) != 0) {
        return;
    }
    const char* encoding = std::strstr(text, " encoding=");
    if (encoding == nullptr || encoding[10] == 0) {
        return;
    }
    const unsigned char* name = reinterpret_cast<const unsigned char*>(encoding + 11);
    if (namePrefix(name, "iso-8859-*") || namePrefix(name, "latin*")) {
        // Only the prologue came before: what it failed as UTF-8 counts no more.
        latin = true;
        bad = false;
        due = 0;
    }
}

void RequestEncoding::watchLatin(unsigned char c) {
    if (forbiddenControl(c)) {
        bad = true;
    }
    markBytes = c == 0xEF ? 1 : (markBytes == 1 && c == 0xBB) || (markBytes == 2 && c == 0xBF) ? markBytes + 1 : 0;
    const bool instruction = afterLt && c == '?';
    afterLt = c == '<' || (afterLt && blank(c));
    if (markBytes == 3 || instruction) {
        latin = false;
        low = 0x80;
        high = 0xBF;
    }
}
