/*
 * Walks a request byte by byte as it is received, keeping its place between reads so that a read
 * may end anywhere. After start(), scan() collects the transport header up to its empty line, and
 * readFraming() then settles how the body's end is found. Body bytes go to the encoding check, to
 * the kept opening that yields the SOAP version, and to step(), the state machine that follows
 * tags, attributes and references. The first broken rule sets a violation, which halts the scan
 * until start() is called again; a bad reference just raises a flag that textInvalid() reports.
 */
#include "RequestScanner.h"

#include "XmlText.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {

bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

const char* const kSoap11Envelope = "http://schemas.xmlsoap.org/soap/envelope/";
const char* const kSoap12Envelope = "http://www.w3.org/2003/05/soap-envelope";

/// Content-Length's value as RFC 9112 has it: decimal digits, nothing else
/// (white space around them aside); -1 when it is not that.
long long contentLength(const std::string& line) {
    // The value " 12 \r" leaves positions 1 to 2 and yields 12; an empty one leaves no position
    // and yields -1.
    size_t at = line.find_first_not_of(" \t");
    const size_t end = line.find_last_not_of(" \t\r");
    if (at == std::string::npos || end < at) {
        return -1;
    }
    long long value = 0;
    for (; at <= end; ++at) {
        const char c = line[at];
        // The bound is tested before the multiplication, so the value stays near 2^50 * 10 at
        // most, far below where a long long overflows.
        if (c < '0' || c > '9' || value > (1ll << 50)) {
            return -1;
        }
        value = value * 10 + (c - '0');
    }
    return value;
}

} // namespace

// Must run before each request on a kept connection: a violation or an early byte left from the
// previous one would stop scan() at once. declaredLength starts at -1 because 0 is a legal
// Content-Length, and envelopeVersion at 0 for undecided. The attribute count, name, quote and
// reference are not reset here, since step() sets each before it reads it.
void RequestScanner::start() {
    header = true;
    headerEnd = 0;
    headerText.clear();
    chunked = false;
    declaredLength = -1;
    framingBad = false;
    frame = Frame::Size;
    chunkSize = 0;
    sizeDigits = 0;
    beyond = false;
    body = 0;
    names.clear();
    depth = 0;
    elements = false;
    state = State::Text;
    referenceBad = false;
    violation = nullptr;
    opening.clear();
    envelopeVersion = 0;
    headerVersion = 1;
    text.start();
}

RequestScanner::Verdict RequestScanner::scan(const char* bytes, size_t length) {
    size_t i = 0;
    while (i < length && violation == nullptr && !beyond) {
        if (header) {
            // The transport header ends with an empty line.
            const char c = bytes[i++];
            if (headerText.size() < kMostHeaderBytes) {
                headerText += c;
            }
            // For "\r\n\r\n" the count goes 0, 1, 1, 2 and the header ends at the second line
            // feed; any other character sets it back to 0.
            headerEnd = c == '\n' ? headerEnd + 1 : c == '\r' ? headerEnd : 0;
            header = headerEnd < 2;
            if (!header) {
                readFraming();
            }
        } else if (chunked) {
            // The byte is looked at before it is taken: once the last chunk and trailer are done,
            // it belongs to the next request and must stay outside the accepted count.
            const char c = bytes[i];
            if (frame == Frame::Done) {
                beyond = true;
                break;
            }
            ++i;
            if (chunkData(c)) {
                ++body;
                text.feed(&c, 1);
                keepOpening(&c, 1);
                step(c);
            }
        } else if (declaredLength >= 0) {
            const unsigned long long declared = static_cast<unsigned long long>(declaredLength);
            if (body >= declared) {
                beyond = true;
                break;
            }
            // The part is cut at the declared end. With 10 bytes declared, 7 seen and 5 received,
            // 3 are scanned here; the next pass finds the body full, sets beyond and leaves the
            // other 2 unaccepted.
            const size_t part = static_cast<size_t>(std::min<unsigned long long>(length - i, declared - body));
            scanBody(bytes + i, part);
            i += part;
        } else {
            // With neither chunks nor a length, whatever arrives is body, and bodyComplete() stays
            // false.
            scanBody(bytes + i, length - i);
            i = length;
        }
    }
    if (bodyComplete()) {
        text.end();
    }
    // Once beyond is set, i is the index of the first byte that is not this request's. After a
    // violation the whole read is reported as accepted, although the scan may have stopped earlier
    // in it.
    return Verdict{beyond ? i : length, violation};
}

bool RequestScanner::bodyComplete() const {
    if (header) {
        return false;
    }
    return chunked ? frame == Frame::Done
                   : declaredLength >= 0 && body >= static_cast<unsigned long long>(declaredLength);
}

short RequestScanner::soapVersion() const {
    if (envelopeVersion != 0 || !header) {
        return envelopeVersion != 0 ? envelopeVersion : headerVersion;
    }
    // Refused inside the transport header: what of it has come.
    std::string seen(headerText);
    // The header is lower-cased in place only when readFraming() runs, so a copy is lowered here
    // to find the names in any case.
    for (char& c : seen) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // The media type must stand on the Content-Type line itself. If that line has not ended yet,
    // the line feed search gives npos, and a type already received still counts.
    const size_t type = seen.find("\ncontent-type:");
    return type != std::string::npos && seen.find("application/soap+xml", type) < seen.find('\n', type + 1) ? 2 : 1;
}

/// Body bytes: text and attribute values, where most of them are, are
/// skipped up to the next byte that matters.
void RequestScanner::scanBody(const char* p, size_t length) {
    // The encoding check gets the whole part before the tags are followed, so its verdict also
    // covers bytes after a structural violation.
    text.feed(p, length);
    keepOpening(p, length);
    const char* const end = p + length;
    // The next '&' of this read, found once: most text has none.
    const char* amp = static_cast<const char*>(std::memchr(p, '&', length));
    while (p < end && violation == nullptr) {
        if (state == State::Text || state == State::Value) {
            // The remembered '&' may lie behind p after a reference, or after a comment or other
            // markup that step() walked through; it is then searched for again. Null means that
            // none is left in this read, which stays true as p advances.
            if (amp != nullptr && amp < p) {
                amp = static_cast<const char*>(std::memchr(p, '&', static_cast<size_t>(end - p)));
            }
            const char* const until = amp != nullptr ? amp : end;
            // The search stops at the next '&'. In "ab&amp;<c" the two letters are skipped, step()
            // takes "&amp;" byte by byte, and the following round finds the '<'.
            const void* next = std::memchr(p, state == State::Text ? '<' : quote, static_cast<size_t>(until - p));
            const char* stop = next != nullptr ? static_cast<const char*>(next) : until;
            body += static_cast<unsigned long long>(stop - p);
            p = stop;
            if (p == end) {
                break;
            }
        }
        ++body;
        step(*p++);
    }
}

/// How the body is framed, from the header, lower-cased here. A
/// Content-Length that is no number frames nothing: the request is refused
/// rather than read up to a guess.
void RequestScanner::readFraming() {
    for (char& c : headerText) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // The line feed in the search string ties the name to the start of a line, so a longer name
    // that merely ends the same way is not matched. When the body is chunked, Content-Length is
    // not read.
    const size_t encoding = headerText.find("\ntransfer-encoding:");
    chunked =
        encoding != std::string::npos && headerText.find("chunked", encoding) < headerText.find('\n', encoding + 1);
    const size_t type = headerText.find("\ncontent-type:");
    if (type != std::string::npos && headerText.find("application/soap+xml", type) < headerText.find('\n', type + 1)) {
        headerVersion = 2;
    }
    const size_t length = headerText.find("\ncontent-length:");
    if (!chunked && length != std::string::npos) {
        // 16 is the length of "\ncontent-length:", so the value starts right after the colon.
        const size_t valueAt = length + 16;
        declaredLength = contentLength(headerText.substr(valueAt, headerText.find('\n', valueAt) - valueAt));
        if (declaredLength < 0) {
            framingBad = true;
            violation = "Request refused: Content-Length is not a number of bytes";
        }
    }
}

/// Keeps the body's first bytes until the Envelope's start tag is among them.
void RequestScanner::keepOpening(const char* p, size_t length) {
    if (envelopeVersion != 0 || opening.size() >= kMostOpeningBytes) {
        return;
    }
    opening.append(p, std::min(length, kMostOpeningBytes - opening.size()));
    // A body that does not begin as XML does (after a byte order mark and
    // white space) is answered at once: the toolkit would take it for a
    // further request line and wait for its end.
    const size_t first = opening.find_first_not_of(" \t\r\n", opening.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0);
    // A leading 0xEF is let through because the byte order mark may be split between reads, and
    // the comparison above recognises it only once its three bytes are there.
    if (first != std::string::npos && opening[first] != '<' && (first != 0 || opening[0] != '\xEF')) {
        violation = "Request refused: the body is not XML";
        return;
    }
    decideVersion();
}

/// The version of the first element's namespace, once its start tag is kept
/// whole (or as much of it as is kept).
void RequestScanner::decideVersion() {
    // Each call starts again at the beginning of the kept bytes and returns undecided when a
    // prolog item or the start tag is still incomplete. If the bytes kept run out inside the
    // prolog, the version stays 0 and soapVersion() uses the content type's.
    size_t at = 0;
    for (;;) {
        at = opening.find('<', at);
        if (at == std::string::npos || at + 1 >= opening.size()) {
            return;
        }
        const char next = opening[at + 1];
        if (next != '?' && next != '!') {
            break;
        }
        // Instructions, comments and declarations before the first element are skipped to their
        // own closer, so a tag inside a comment is not taken for the Envelope.
        const char* closer = next == '?' ? "?>" : opening.compare(at, 4, "<!--") == 0 ? "-->" : ">";
        const size_t close = opening.find(closer, at + 2);
        if (close == std::string::npos) {
            return;
        }
        at = close;
    }
    const size_t tagEnd = opening.find('>', at);
    if (tagEnd == std::string::npos && opening.size() < kMostOpeningBytes) {
        return;
    }
    const std::string tag = opening.substr(at, tagEnd == std::string::npos ? std::string::npos : tagEnd - at);
    const size_t nameEnd = tag.find_first_of(" \t\r\n/>");
    const std::string tagName = tag.substr(1, nameEnd == std::string::npos ? std::string::npos : nameEnd - 1);
    const size_t colon = tagName.find(':');
    const std::string declaration = colon == std::string::npos ? "xmlns" : "xmlns:" + tagName.substr(0, colon);
    // The content type's version is the fallback for an unknown or absent namespace. Being
    // nonzero, it also marks the version as decided, which ends the keeping of opening bytes.
    envelopeVersion = headerVersion;
    // The search text can also begin a longer name. In <s:Envelope xmlns:soap="a" xmlns:s="b"> it
    // is "xmlns:s" and first hits "xmlns:soap", where the next character is 'o' and not '=', so
    // the loop goes on to the real declaration.
    for (size_t d = tag.find(declaration); d != std::string::npos; d = tag.find(declaration, d + 1)) {
        size_t v = d + declaration.size();
        // d is at least 1, because the tag begins with '<' and the declaration with 'x', so
        // looking one character back stays inside the string.
        if (!blank(tag[d - 1])) {
            continue;
        }
        v = tag.find_first_not_of(" \t\r\n", v);
        if (v == std::string::npos || tag[v] != '=') {
            continue;
        }
        v = tag.find_first_not_of(" \t\r\n", v + 1);
        if (v == std::string::npos || (tag[v] != '"' && tag[v] != '\'')) {
            continue;
        }
        const size_t close = tag.find(tag[v], v + 1);
        const std::string uri = tag.substr(v + 1, close == std::string::npos ? std::string::npos : close - v - 1);
        if (uri == kSoap12Envelope) {
            envelopeVersion = 2;
        } else if (uri == kSoap11Envelope) {
            envelopeVersion = 1;
        }
        break;
    }
}

/// Follows the chunked framing; true when `c` is a byte of the body's data.
bool RequestScanner::chunkData(char c) {
    // The states carry over between reads. For "1A\r\n" the size becomes 1 * 16 + 10 = 26, and the
    // next 26 bytes are data.
    switch (frame) {
    case Frame::Size:
        if (std::isxdigit(static_cast<unsigned char>(c))) {
            const int digit = std::isdigit(static_cast<unsigned char>(c))
                                  ? c - '0'
                                  : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
            chunkSize = chunkSize * 16 + static_cast<unsigned long long>(digit);
            // Twelve hexadecimal digits, leading zeros included, keep the size below 2^48, so the
            // shift by 16 cannot overflow.
            if (++sizeDigits > 12) {
                violation = "Request refused: invalid chunk size";
            }
        } else if (sizeDigits != 0 && (c == ';' || c == ' ' || c == '\t')) {
            frame = Frame::Extension;
        } else if (sizeDigits != 0 && c == '\r') {
            frame = Frame::SizeEnd;
        } else {
            violation = "Request refused: invalid chunk size";
        }
        return false;
    case Frame::Extension:
        frame = c == '\r' ? Frame::SizeEnd : Frame::Extension;
        return false;
    case Frame::SizeEnd:
        if (c != '\n') {
            violation = "Request refused: invalid chunk size";
        }
        // Data is entered only with a nonzero size, so the countdown there cannot wrap below zero.
        // A zero size is the last chunk, and trailer lines follow.
        frame = chunkSize == 0 ? Frame::TrailerStart : Frame::Data;
        return false;
    case Frame::Data:
        if (--chunkSize == 0) {
            frame = Frame::DataCR;
        }
        return true;
    case Frame::DataCR:
    case Frame::DataLF:
        if (c != (frame == Frame::DataCR ? '\r' : '\n')) {
            violation = "Request refused: invalid chunk framing";
        }
        frame = frame == Frame::DataCR ? Frame::DataLF : Frame::Size;
        // Only the digit count needs a reset for the next size line; chunkSize has already been
        // counted down to 0.
        sizeDigits = 0;
        return false;
    case Frame::TrailerStart:
        // An empty line ends the trailer, and a line with content is skipped up to its line feed.
        // These bytes return false and so never count as body.
        frame = c == '\r' ? Frame::TrailerEnd : c == '\n' ? Frame::Done : Frame::TrailerLine;
        return false;
    case Frame::TrailerLine:
        frame = c == '\n' ? Frame::TrailerStart : Frame::TrailerLine;
        return false;
    case Frame::TrailerEnd:
        frame = Frame::Done;
        return false;
    case Frame::Done:
        beyond = true;
        return false;
    }
    return false;
}

void RequestScanner::step(char c) {
    switch (state) {
    case State::Text:
        if (c == '<') {
            state = State::Open;
        } else if (c == '&') {
            beginReference();
        }
        break;
    case State::Reference:
        if (c == ';') {
            reference += c;
            // The text handed over runs from '&' to ';' inclusive. A bad reference does not stop
            // the scan, so the structural rules go on being checked.
            referenceBad = referenceBad || !xmltext::isKnownReference(reference);
            state = afterReference;
        } else if (blank(c) || c == '<' || c == '>' || c == '&' || c == '"' || c == '\'' ||
                   reference.size() >= kLongestReference) {
            // No reference: the character is markup or text again.
            referenceBad = true;
            state = afterReference;
            // The character is handled again in the restored state, or a '<' after "&lt" would not
            // open its tag and a closing quote would not end its value. Text and Value never call
            // step() themselves, so this goes one level deep.
            step(c);
        } else {
            reference += c;
        }
        break;
    case State::Open:
        if (c == '/') {
            state = State::EndTag;
        } else if (c == '!') {
            state = State::Bang;
        } else if (c == '?') {
            state = State::Instruction;
        } else {
            openElement();
            state = State::ElementName;
        }
        break;
    case State::ElementName:
        if (blank(c)) {
            state = State::InTag;
        } else {
            endOfName(c);
        }
        break;
    case State::InTag:
        if (!blank(c) && !endOfName(c)) {
            // Counted at the attribute's first character, so the 1,025th is refused before its
            // name is read.
            if (++attributes > kMaxAttributes) {
                violation = "Request refused: more than 1024 attributes on one element";
                return;
            }
            name.assign(1, c);
            state = State::AttributeName;
        }
        break;
    case State::AttributeName:
        if (c == '=' || blank(c)) {
            state = c == '=' ? State::BeforeValue : State::BeforeEquals;
        } else if (name.size() < 1024) {
            name += c;
        }
        break;
    case State::BeforeEquals:
        if (c == '=') {
            state = State::BeforeValue;
        }
        break;
    case State::BeforeValue:
        if (c == '"' || c == '\'') {
            quote = c;
            state = State::Value;
            // The set lasts for the whole request and holds names as written, prefix included. A
            // repeated name adds nothing, so only a new one can pass the limit.
            if (names.insert(name).second && names.size() > kMaxAttributeNames) {
                violation = "Request refused: more than 1024 different attribute names";
            }
        }
        break;
    case State::Value:
        // Only the quote that opened the value closes it; '<', '>' and the other quote inside it
        // are plain characters here.
        if (c == quote) {
            state = State::InTag;
        } else if (c == '&') {
            beginReference();
        }
        break;
    case State::SelfClosing:
        if (c == '>') {
            closeElement();
            state = State::Text;
        } else {
            state = State::InTag;
        }
        break;
    case State::EndTag:
        // The end tag's name is not compared with the start tag's, as only the depth matters here.
        if (c == '>') {
            closeElement();
            state = State::Text;
        }
        break;
    case State::Bang:
        state = c == '-' ? State::Comment : c == '[' ? State::CData : State::Declaration;
        // Cleared so that characters kept from earlier markup cannot form part of this closer.
        last.clear();
        break;
    case State::Comment:
        endsWith(c, "-->");
        break;
    case State::CData:
        endsWith(c, "]]>");
        break;
    case State::Declaration:
        if (c == '>') {
            state = State::Text;
        }
        break;
    case State::Instruction:
        endsWith(c, "?>");
        break;
    }
}

// The result lets InTag tell the tag's end from the first character of an attribute; ElementName
// ignores it and passes over the other characters of the name.
bool RequestScanner::endOfName(char c) {
    if (c == '>') {
        state = State::Text;
        return true;
    }
    if (c == '/') {
        state = State::SelfClosing;
        return true;
    }
    return false;
}

void RequestScanner::beginReference() {
    // Saved before the state changes: Text or Value, whichever the reference interrupts.
    afterReference = state;
    reference.assign(1, '&');
    state = State::Reference;
}

void RequestScanner::openElement() {
    attributes = 0;
    elements = true;
    // Depth rises at the start tag, even for "<a/>", which gives it back at its '>'. The 100th
    // level passes and the 101st is refused.
    if (++depth > kMaxDepth) {
        violation = "Request refused: elements nested more than 100 deep";
    }
}

void RequestScanner::closeElement() {
    // depth is unsigned, so without this test a surplus end tag would wrap it round.
    if (depth > 0) {
        --depth;
    }
}

/// Leaves the comment, section or instruction at the end of `closer`.
void RequestScanner::endsWith(char c, const char* closer) {
    last += c;
    const size_t length = std::strlen(closer);
    // A sliding window as long as the closer handles overlaps: for "]]]>" it holds "]]]" and then
    // "]]>", which matches.
    if (last.size() > length) {
        last.erase(0, last.size() - length);
    }
    if (last == closer) {
        state = State::Text;
        last.clear();
    }
}
