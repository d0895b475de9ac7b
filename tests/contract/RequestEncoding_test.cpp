// The byte check of request bodies: UTF-8 unless the XML declaration names an
// encoding the toolkit reads a byte a character, whatever the split of the
// bytes into reads.

#include "RequestEncoding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Runs a table of bodies through RequestEncoding and compares the verdict with the expected one
// for each body fed whole, cut in two at each inner position, and one byte at a time. These runs
// go through validFed, which brackets the reads with start() and end() on a new checker. A second
// test keeps one checker across several requests instead, to show that neither the encoding nor
// the verdict of one request reaches the next.
struct Case {
    const char* name;
    // Keeps its length apart from its bytes, so a NUL can sit inside. The raw NUL row passes the
    // count 10 (3 + 3 + 4), as conversion from a plain literal would stop at the NUL.
    std::string body;
    bool valid;
};

const std::string kLatinDeclaration = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>";

// Defined after kLatinDeclaration because some rows are built from it during initialization, which
// runs in order of definition. The two padded declarations bracket a limit: with 20 extra blanks
// the encoding's value closes at byte 60 (19 + 20 + 21) and counts; with 40 it closes at byte 80
// and is ignored, so the E9 byte is judged as UTF-8 and fails.
const std::vector<Case> kCases = {
    {"ASCII", "<a>text</a>", true},
    {"two, three and four bytes", "<a>\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80</a>", true},
    {"the edges around the surrogates and the last code point", "<a>\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF</a>",
     true},
    {"a lone continuation byte", "<a>\x80</a>", false},
    {"a Latin-1 byte", "<a>caf\xE9</a>", false},
    {"overlong NUL", "<a>\xC0\x80</a>", false},
    {"overlong two bytes", "<a>\xC1\xBF</a>", false},
    {"overlong three bytes", "<a>\xE0\x80\xAF</a>", false},
    {"overlong four bytes", "<a>\xF0\x80\x80\xAF</a>", false},
    {"a surrogate", "<a>\xED\xA0\x80</a>", false},
    {"past U+10FFFF", "<a>\xF4\x90\x80\x80</a>", false},
    {"a lead byte past F4", "<a>\xF5\x80\x80\x80</a>", false},
    {"a sequence cut short by markup", "<a>\xE2\x82</a>", false},
    {"a sequence cut short by the end", "<a></a>\xE2\x82", false},
    {"tab, line feed and carriage return", "<a>\t\n\r</a>", true},
    {"a raw NUL", std::string("<a>x\0y</a>", 10), false},
    {"a control character in a long ASCII run", std::string(40, 'a') + "\x1F" + std::string(40, 'b'), false},
    {"U+FFFE", "<a>\xEF\xBF\xBE</a>", false},
    {"U+FFFF", "<a>\xEF\xBF\xBF</a>", false},
    {"U+FFFD, the last character before them", "<a>\xEF\xBF\xBD\xEF\xBE\xBF</a>", true},
    {"a control character in declared Latin-1", kLatinDeclaration + "<a>\xE9\x01</a>", false},
    {"long ASCII runs around a character", std::string(70, 'a') + "\xE2\x82\xAC" + std::string(40, 'b'), true},
    {"long ASCII runs around an overlong NUL", std::string(70, 'a') + "\xC0\x80" + std::string(40, 'b'), false},
    {"declared ISO-8859-1", kLatinDeclaration + "<a>caf\xE9\xFF\x80</a>", true},
    {"declared latin1, in other case and quotes", "<?xml version='1.0' encoding='LATIN1'?><a>\xE9</a>", true},
    {"a byte order mark, blanks, then the declaration", "\xEF\xBB\xBF\n< ?xml encoding=\"iso-8859-15\"?><a>\xE9</a>",
     true},
    {"declared UTF-8", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a>caf\xE9</a>", false},
    {"a declaration with its encoding within what the toolkit reads",
     "<?xml version=\"1.0\"" + std::string(20, ' ') + "encoding=\"ISO-8859-1\"?><a>\xE9</a>", true},
    {"a declaration with its encoding past what the toolkit reads",
     "<?xml version=\"1.0\"" + std::string(40, ' ') + "encoding=\"ISO-8859-1\"?><a>\xE9</a>", false},
    {"a declaration after other markup", "<!-- --><?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xE9</a>", false},
    {"Latin-1, then a byte order mark", kLatinDeclaration + "<a>\xE9</a>\xEF\xBB\xBF<b>\xE9</b>", false},
    {"Latin-1, then a processing instruction", kLatinDeclaration + "<a>\xE9</a><?x?><b>\xE9</b>", false},
};

bool validFed(const std::vector<std::string>& reads) {
    RequestEncoding encoding;
    encoding.start();
    for (const std::string& read : reads) {
        encoding.feed(read.data(), read.size());
    }
    // A sequence still open after the last read, such as E2 82 with nothing behind it, is known to
    // be cut short only here, so the verdict is read after end().
    encoding.end();
    return !encoding.invalid();
}

TEST(RequestEncodingTest, ChecksTheBytesInTheDeclaredEncodingInAnySplit) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(validFed({c.body}), c.valid);
        for (size_t at = 1; at < c.body.size(); ++at) {
            SCOPED_TRACE("split at " + std::to_string(at));
            ASSERT_EQ(validFed({c.body.substr(0, at), c.body.substr(at)}), c.valid);
        }
        std::vector<std::string> bytes;
        for (char b : c.body) {
            bytes.emplace_back(1, b);
        }
        EXPECT_EQ(validFed(bytes), c.valid) << "a byte a read";
    }
}

TEST(RequestEncodingTest, EachRequestStartsOver) {
    RequestEncoding encoding;
    encoding.start();
    const std::string latin = kLatinDeclaration + "<a>\xE9</a>";
    encoding.feed(latin.data(), latin.size());
    ASSERT_FALSE(encoding.invalid());
    // The next body has no declaration: were ISO-8859-1 kept from the first request, its E9 byte
    // would pass.
    encoding.start();
    encoding.feed("<a>\xE9</a>", 8);
    EXPECT_TRUE(encoding.invalid());
    encoding.start();
    EXPECT_FALSE(encoding.invalid());
}

} // namespace
