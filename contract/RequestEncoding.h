// Whether the raw bytes of a request body are text in the encoding the toolkit
// will read them in. Without a declaration that is UTF-8, and the toolkit does
// not check it: a byte that starts no sequence is read as its Latin-1
// character and an overlong form of NUL ends a string early, so a field would
// silently change. Checked on the bytes as they arrive, in any split: invalid
// sequences, overlong forms, surrogates, code points past U+10FFFF and a
// sequence cut off at the end of the body all fail, and so do the characters
// that XML cannot carry in any encoding: control characters but tab, line feed
// and carriage return (a raw NUL included), U+FFFE and U+FFFF. A body whose XML
// declaration names ISO-8859-* or Latin-* (as the toolkit recognises them) is
// read one byte a character, and any byte is a character then; should the
// toolkit be able to switch back later (a byte order mark, a further
// processing instruction), the check resumes, at the risk of refusing an odd
// but valid request rather than letting an unchecked one through.
//
// One per connection context, used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

class RequestEncoding {
public:
    /// A new request body begins.
    void start();

    /// The next `length` bytes of the body.
    void feed(const char* bytes, size_t length);

    /// The body is complete: a sequence still open is cut off.
    void end();

    /// True once the bytes so far cannot be read as the text they claim to be.
    bool invalid() const { return bad; }

private:
    /// Where the body's first markup stands: an XML declaration there may
    /// change the encoding.
    enum class Prologue : std::uint8_t {
        Bom,         ///< within a leading byte order mark
        Lead,        ///< blanks before the first '<'
        AfterLt,     ///< after '<', blanks allowed
        Instruction, ///< "<?": the declaration's first characters
        Decided,
    };

    void utf8(const unsigned char* p, const unsigned char* end);
    /// Follows the prologue a byte at a time; false once decided.
    bool prologue(unsigned char c);
    void decide();
    /// In Latin-1: looks for what could make the toolkit read UTF-8 again.
    void watchLatin(unsigned char c);

    bool bad = false;
    bool latin = false;
    Prologue stage = Prologue::Bom;
    unsigned bomBytes = 0;
    unsigned char declaration[64] = {}; ///< the first characters of "<?...", as the toolkit keeps them
    unsigned declared = 0;
    /// The UTF-8 sequence in progress: continuation bytes still due, and the
    /// range the next one must fall in.
    unsigned due = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    /// The sequence began EF BF: U+FFFE and U+FFFF are no characters.
    bool nearFFFF = false;
    /// Latin-1 watch: bytes of a byte order mark seen in a row; a '<' seen,
    /// blanks since.
    unsigned markBytes = 0;
    bool afterLt = false;
};
