// The raw-byte rules of a request on their own: framing, references, bounds
// and the SOAP version, whatever the split of the bytes into reads.

#include "RequestScanner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Builds raw HTTP requests, pushes them through RequestScanner in reads of a chosen size and
// compares what it reports. post() puts headers before a body; feed() plays the reading side and
// gathers the accepted bytes and the refusal text in an Outcome, whose scanner the tests then
// query. One test checks where a request stops when other bytes follow it, the other runs a table
// of good and bad requests. Both repeat with one-byte reads, which split every token.
const std::string kEnvelope11 =
    "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><a x=\"1&amp;2\">t&lt;</a>"
    "</s:Body></s:Envelope>";
// The 1.1 namespace is bound here too, and first, but to a prefix the Envelope does not use.
// Version 2 is expected, so the version has to follow the Envelope's own prefix.
const std::string kEnvelope12 =
    "<?xml version=\"1.0\"?><!-- c --><e:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:e='http://www.w3.org/2003/05/soap-envelope'><e:Body/></e:Envelope>";

std::string post(const std::string& body, const std::string& type = "text/xml") {
    return "POST / HTTP/1.1\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

struct Outcome {
    size_t accepted = 0;
    std::string violation;
    RequestScanner scanner;
};

/// Feeds `bytes` in reads of `each` bytes, as the toolkit would ask for them:
/// nothing more once a read was not accepted whole.
void feed(Outcome& out, const std::string& bytes, size_t each) {
    // Resets the scanner only: the accepted count and the violation would carry over, so each run
    // needs a new Outcome.
    out.scanner.start();
    for (size_t at = 0; at < bytes.size(); at += each) {
        const std::string read = bytes.substr(at, each);
        const RequestScanner::Verdict v = out.scanner.scan(read.data(), read.size());
        out.accepted += v.accepted;
        if (v.violation != nullptr) {
            out.violation = v.violation;
            return;
        }
        // A short count without a violation marks the end of the request. With two requests in one
        // read, only the first one's bytes are accepted; in one-byte reads, the second one's first
        // byte gets 0.
        if (v.accepted < read.size()) {
            return;
        }
    }
}

TEST(RequestScannerTest, TheBodyEndsAtItsDeclaredBytesInAnySplit) {
    const std::string request = post(kEnvelope11);
    const std::string next = post(kEnvelope12);
    // One chunk of five bytes, "<s:En", then the zero-size chunk that ends the body. The accepted
    // count covers the size lines and line ends too, while bodyBytes() is just the 5. The body
    // counts as complete although its XML is not.
    const std::string chunked = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n" +
                                kEnvelope11.substr(0, 5) + "\r\n" + std::to_string(0) + "\r\n\r\n";
    for (size_t each : {size_t(1), size_t(7), size_t(4096)}) {
        SCOPED_TRACE("reads of " + std::to_string(each));
        Outcome alone;
        feed(alone, request, each);
        EXPECT_EQ(alone.accepted, request.size());
        EXPECT_TRUE(alone.scanner.bodyComplete());
        EXPECT_FALSE(alone.scanner.pipelined());
        EXPECT_FALSE(alone.scanner.textInvalid());

        Outcome followed;
        feed(followed, request + next, each);
        EXPECT_EQ(followed.accepted, request.size());
        EXPECT_TRUE(followed.scanner.pipelined());

        Outcome chunks;
        feed(chunks, chunked + "GET", each);
        EXPECT_EQ(chunks.accepted, chunked.size());
        EXPECT_TRUE(chunks.scanner.bodyComplete());
        EXPECT_EQ(chunks.scanner.bodyBytes(), 5u);
    }
}

TEST(RequestScannerTest, RefusalsAndTheirVersion) {
    struct Case {
        const char* name;
        std::string request;
        const char* violation; ///< "" for none
        // Separate from a violation: the rows that set it expect no refusal text.
        bool textInvalid;
        short version;
        // Expected only for the Content-Length refusals; the bad chunk size is refused with this
        // flag false.
        bool badFraming;
    };
    // The Envelope and 120 open elements make 121 levels, over the limit of 100. Version 2 is
    // expected despite post()'s default text/xml, as the Envelope's namespace arrives before the
    // refusal.
    const std::string deep = std::string("<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\">") + [] {
        std::string d;
        for (int i = 0; i < 120; ++i) {
            d += "<d>";
        }
        return d;
    }();
    const std::vector<Case> cases = {
        {"SOAP 1.1", post(kEnvelope11), "", false, 1, false},
        {"SOAP 1.2 after a declaration and a comment", post(kEnvelope12), "", false, 2, false},
        {"the content type before the Envelope is seen", post("  ", "application/soap+xml"), "", false, 2, false},
        {"nested too deep, in SOAP 1.2", post(deep), "Request refused: elements nested more than 100 deep", false, 2,
         false},
        {"a negative length",
         "POST / HTTP/1.1\r\nContent-Type: application/soap+xml\r\nContent-Length: -5\r\n\r\n" + kEnvelope12,
         "Request refused: Content-Length is not a number of bytes", false, 2, true},
        {"a length with letters", "POST / HTTP/1.1\r\nContent-Length: 12a\r\n\r\n" + kEnvelope11,
         "Request refused: Content-Length is not a number of bytes", false, 1, true},
        {"a bad chunk size", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
         "Request refused: invalid chunk size", false, 1, false},
        {"an undefined entity", post("<a>&nbsp;</a>"), "", true, 1, false},
        {"a NUL reference in a value", post("<a b='&#0;'/>"), "", true, 1, false},
        {"a reference past U+10FFFF", post("<a>&#x110000;</a>"), "", true, 1, false},
        {"an ampersand alone", post("<a>a & b</a>"), "", true, 1, false},
        {"references XML allows", post("<a b=\"&#x10FFFF;&quot;\">&#9;&apos;&#xD7FF;</a>"), "", false, 1, false},
        {"an ampersand in a comment or CDATA", post("<a><!-- & --><![CDATA[&]]></a>"), "", false, 1, false},
    };
    for (const Case& c : cases) {
        for (size_t each : {size_t(1), size_t(4096)}) {
            SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(each));
            Outcome out;
            feed(out, c.request, each);
            EXPECT_EQ(out.violation, c.violation);
            EXPECT_EQ(out.scanner.textInvalid(), c.textInvalid);
            EXPECT_EQ(out.scanner.soapVersion(), c.version);
            EXPECT_EQ(out.scanner.badFraming(), c.badFraming);
        }
    }
}

} // namespace
