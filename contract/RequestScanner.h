// Follows the raw bytes of one connection's requests as they are received,
// before the toolkit parses them, just far enough to hold each request to the
// rules that the toolkit does not enforce (RequestRules.h lists them with
// their owners): the HTTP framing of the body (exactly Content-Length bytes,
// or correct chunks), elements nested at most kMaxDepth deep, at most
// kMaxAttributes attributes (namespace declarations included) on one element,
// at most kMaxAttributeNames different attribute names in one request, and
// bytes that are text in the encoding the toolkit reads them in
// (RequestEncoding.h). Not a parser: it only has to agree with one on where
// tags and quoted values begin and end. It also notes the request's SOAP
// version, so that a refusal can be written in it before the toolkit has read
// the Envelope.
//
// One per connection context, used by one thread at a time; no I/O.
#pragma once

#include "RequestEncoding.h"

#include <cstddef>
#include <string>
#include <unordered_set>

constexpr unsigned kMaxDepth = 100;
constexpr std::size_t kMaxAttributes = 1024;
constexpr std::size_t kMaxAttributeNames = 1024;

class RequestScanner {
public:
    struct Verdict {
        /// The leading bytes of the read that belong to this request; the
        /// rest came early for a following one.
        std::size_t accepted;
        /// Null while every rule holds, else the refusal's text.
        const char* violation;
    };

    /// A new request begins.
    void start();

    /// The next `length` bytes received on the connection.
    Verdict scan(const char* bytes, std::size_t length);

    /// The transport header has been read.
    bool headerDone() const { return !header; }

    /// All of the body has come: anything the toolkit asks for after it is
    /// XML that runs past the body.
    bool bodyComplete() const;

    /// The body's end is declared (Content-Length or chunks); without either
    /// it ends where the client stops sending.
    bool framed() const { return chunked || declaredLength >= 0; }

    /// Bytes came in after the end of this request's body (pipelining); they
    /// were not accepted.
    bool pipelined() const { return beyond; }

    /// The refusal is of the transport header itself (HTTP 400), not of the
    /// request's XML.
    bool badFraming() const { return framingBad; }

    /// The body so far is not text in the encoding the toolkit reads it in,
    /// or it holds a reference to no character that XML allows (an undefined
    /// entity, "&#0;", a code point past U+10FFFF).
    bool textInvalid() const { return text.invalid() || referenceBad; }

    /// A start tag has been seen in the body.
    bool sawElement() const { return elements; }

    /// Bytes of the current request after its transport header.
    unsigned long long bodyBytes() const { return body; }

    /// The request's SOAP version as far as the bytes so far show it: 2 when
    /// the Envelope is in the SOAP 1.2 namespace (or, before it is seen, the
    /// content type is SOAP 1.2's), else 1.
    short soapVersion() const;

private:
    enum class State {
        Text,
        Open,        ///< after '<'
        ElementName, ///< a start tag's name
        InTag,       ///< between attributes
        AttributeName,
        BeforeEquals,
        BeforeValue,
        Value,
        SelfClosing, ///< after '/' in a start tag
        EndTag,
        Bang, ///< after "<!"
        Comment,
        CData,
        Declaration,
        Instruction, ///< after "<?"
        Reference,   ///< after '&' in text or a value
    };
    enum class Frame { Size, Extension, SizeEnd, Data, DataCR, DataLF, TrailerStart, TrailerLine, TrailerEnd, Done };

    void scanBody(const char* p, std::size_t length);
    void readFraming();
    bool chunkData(char c);
    void step(char c);
    bool endOfName(char c);
    void beginReference();
    void openElement();
    void closeElement();
    void endsWith(char c, const char* closer);
    void keepOpening(const char* p, std::size_t length);
    void decideVersion();

    State state = State::Text;
    unsigned depth = 0;
    bool elements = false;
    std::size_t attributes = 0;
    std::string name;
    char quote = '"';
    std::string last; ///< the latest characters of a comment, section or instruction
    std::unordered_set<std::string> names;
    std::string reference; ///< the reference being read, from its '&'
    State afterReference = State::Text;
    static constexpr std::size_t kLongestReference = 16; ///< "&#x0010FFFF;" and then some
    bool referenceBad = false;
    RequestEncoding text;
    const char* violation = nullptr;
    bool header = true;
    int headerEnd = 0;      ///< line feeds in a row, carriage returns between them aside
    std::string headerText; ///< the first kMostHeaderBytes, lower-cased once read
    static constexpr std::size_t kMostHeaderBytes = 65536;
    bool chunked = false;
    long long declaredLength = -1; ///< Content-Length; -1 for none
    bool framingBad = false;
    Frame frame = Frame::Size;
    unsigned long long chunkSize = 0;
    int sizeDigits = 0;
    bool beyond = false;
    unsigned long long body = 0;
    /// The body's first bytes, up to the Envelope's start tag, for its version.
    std::string opening;
    static constexpr std::size_t kMostOpeningBytes = 4096;
    short envelopeVersion = 0; ///< 0 until the Envelope's start tag is seen
    short headerVersion = 1;
};
