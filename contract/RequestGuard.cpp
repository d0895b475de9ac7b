#include "RequestGuard.h"

#include "RequestEncoding.h"
#include "ServiceContext.h"

#include <stdsoap2.h>

#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unordered_set>

namespace {

const char* const kGuardId = "talvane-request-guard";

/// Follows the markup of a byte stream just far enough to count elements,
/// attributes and attribute names. Not a parser: it only has to agree with one
/// on where tags and quoted values begin and end.
/// Bytes of requests being read right now, over every connection.
std::atomic<unsigned long long> bytesInFlight{0};
std::atomic<unsigned long long> bytesBudget{kRequestBytesBudget};

class MarkupCounter {
public:
    /// Null while every bound holds, else the fault text.
    const char* scan(const char* bytes, size_t length) {
        size_t i = 0;
        while (i < length && violation == nullptr) {
            if (header) {
                // The transport header ends with an empty line.
                const char c = bytes[i++];
                if (headerText.size() < kMostHeaderBytes) {
                    headerText += c;
                }
                headerEnd = c == '\n' ? headerEnd + 1 : c == '\r' ? headerEnd : 0;
                header = headerEnd < 2;
                if (!header) {
                    readFraming();
                }
            } else if (chunked) {
                const char c = bytes[i++];
                if (chunkData(c)) {
                    ++body;
                    text.feed(&c, 1);
                    step(c);
                }
            } else if (declaredLength >= 0) {
                const unsigned long long declared = static_cast<unsigned long long>(declaredLength);
                if (body >= declared) {
                    beyond = true;
                    break;
                }
                const size_t part = static_cast<size_t>(std::min<unsigned long long>(length - i, declared - body));
                scanBody(bytes + i, part);
                i += part;
            } else {
                scanBody(bytes + i, length - i);
                i = length;
            }
        }
        if (bodyComplete()) {
            text.end();
        }
        return violation;
    }

    /// The next request's bytes came with this one's: the toolkit would drop
    /// them, so this request's reply ends the connection instead.
    bool pipelined() const { return beyond; }

    /// All of the body has come: more is asked for only when its XML goes on.
    bool bodyComplete() const {
        return chunked ? frame == Frame::Done
                       : declaredLength > 0 && body >= static_cast<unsigned long long>(declaredLength);
    }

    void close() { shut = true; }
    bool closed() const { return shut; }

    /// The body so far is not text in the encoding the toolkit reads it in.
    bool textInvalid() const { return text.invalid(); }

    /// Bytes of the current request after its transport header.
    unsigned long long bodyBytes() const { return body; }

    /// Counts `received` bytes against the budget of requests read at once;
    /// false, and nothing counted, when they would go beyond it. The first
    /// kUncountedBytes of a request are not counted: the budget is for large
    /// requests, and small ones then never touch the shared counter.
    bool reserve(size_t received) {
        size_t counting = received;
        if (held == 0) {
            if (small + received <= kUncountedBytes) {
                small += received;
                return true;
            }
            counting += small;
        }
        if (bytesInFlight.fetch_add(counting) + counting > bytesBudget.load(std::memory_order_relaxed)) {
            bytesInFlight.fetch_sub(counting);
            return false;
        }
        held += counting;
        return true;
    }

    ~MarkupCounter() { bytesInFlight.fetch_sub(held); }

    void startRequest() {
        if (held != 0) {
            bytesInFlight.fetch_sub(held);
        }
        held = 0;
        small = 0;
        header = true;
        headerEnd = 0;
        headerText.clear();
        chunked = false;
        declaredLength = -1;
        frame = Frame::Size;
        chunkSize = 0;
        sizeDigits = 0;
        beyond = false;
        body = 0;
        names.clear();
        depth = 0;
        violation = nullptr;
        arriving = false;
        text.start();
    }

    /// True while the request that began arriving with its first byte is
    /// within its time; the wait for that first byte is not counted.
    bool inTime(size_t received) {
        const std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
        if (!arriving) {
            arriving = received != 0;
            firstByte = now;
            return true;
        }
        return now - firstByte <= std::chrono::seconds(kTransferTimeoutSeconds);
    }

    /// Bytes of the current request have come.
    bool begun() const { return arriving; }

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
    };

    static bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

    /// Body bytes: text and attribute values, where most of them are, are
    /// skipped up to the next byte that matters.
    void scanBody(const char* p, size_t length) {
        text.feed(p, length);
        const char* const end = p + length;
        while (p < end && violation == nullptr) {
            if (state == State::Text || state == State::Value) {
                const void* next = std::memchr(p, state == State::Text ? '<' : quote, static_cast<size_t>(end - p));
                const char* stop = next != nullptr ? static_cast<const char*>(next) : end;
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

    /// How the body is framed, from the header, lower-cased here.
    void readFraming() {
        for (char& c : headerText) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        const size_t encoding = headerText.find("\ntransfer-encoding:");
        chunked =
            encoding != std::string::npos && headerText.find("chunked", encoding) < headerText.find('\n', encoding + 1);
        const size_t length = headerText.find("\ncontent-length:");
        if (!chunked && length != std::string::npos) {
            declaredLength = std::strtoll(headerText.c_str() + length + 16, nullptr, 10);
        }
    }

    enum class Frame { Size, Extension, SizeEnd, Data, DataCR, DataLF, TrailerStart, TrailerLine, TrailerEnd, Done };

    /// Follows the chunked framing; true when `c` is a byte of the body's data.
    bool chunkData(char c) {
        switch (frame) {
        case Frame::Size:
            if (std::isxdigit(static_cast<unsigned char>(c))) {
                const int digit = std::isdigit(static_cast<unsigned char>(c))
                                      ? c - '0'
                                      : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
                chunkSize = chunkSize * 16 + static_cast<unsigned long long>(digit);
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
            sizeDigits = 0;
            return false;
        case Frame::TrailerStart:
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

    void step(char c) {
        switch (state) {
        case State::Text:
            if (c == '<') {
                state = State::Open;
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
                if (names.insert(name).second && names.size() > kMaxAttributeNames) {
                    violation = "Request refused: more than 1024 different attribute names";
                }
            }
            break;
        case State::Value:
            if (c == quote) {
                state = State::InTag;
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
            if (c == '>') {
                closeElement();
                state = State::Text;
            }
            break;
        case State::Bang:
            state = c == '-' ? State::Comment : c == '[' ? State::CData : State::Declaration;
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

    /// In a start tag: '>' or '/' ends it, or begins its end. True when `c` did.
    bool endOfName(char c) {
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

    void openElement() {
        attributes = 0;
        if (++depth > kMaxDepth) {
            violation = "Request refused: elements nested more than 100 deep";
        }
    }

    void closeElement() {
        if (depth > 0) {
            --depth;
        }
    }

    /// Leaves the comment, section or instruction at the end of `closer`.
    void endsWith(char c, const char* closer) {
        last += c;
        const size_t length = std::strlen(closer);
        if (last.size() > length) {
            last.erase(0, last.size() - length);
        }
        if (last == closer) {
            state = State::Text;
            last.clear();
        }
    }

    State state = State::Text;
    unsigned depth = 0;
    size_t attributes = 0;
    std::string name;
    char quote = '"';
    std::string last; ///< the latest characters of a comment, section or instruction
    std::unordered_set<std::string> names;
    RequestEncoding text;
    const char* violation = nullptr;
    bool arriving = false;
    std::chrono::steady_clock::time_point firstByte;
    bool header = true;
    int headerEnd = 0;      ///< line feeds in a row, carriage returns between them aside
    std::string headerText; ///< the first kMostHeaderBytes, lower-cased once read
    static constexpr size_t kMostHeaderBytes = 65536;
    bool chunked = false;
    long long declaredLength = -1; ///< Content-Length; -1 for none
    Frame frame = Frame::Size;
    unsigned long long chunkSize = 0;
    int sizeDigits = 0;
    bool beyond = false;
    unsigned long long body = 0;
    unsigned long long held = 0;  ///< this request's bytes in bytesInFlight
    unsigned long long small = 0; ///< this request's bytes before it counted
    static constexpr unsigned long long kUncountedBytes = 65536;
    bool shut = false;
};

/// The sockets of the connections that are open, so that a stop can shut them
/// down. A socket leaves the set, under the lock, before it is closed, so
/// every descriptor in it still is that connection's.
boost::mutex openLock;
std::unordered_set<int> openSockets BOOST_THREAD_GUARDED_BY(openLock);

/// The toolkit's own function that closes a socket.
std::atomic<int (*)(struct soap*, SOAP_SOCKET)> toolkitCloseSocket{nullptr};

int guardedCloseSocket(struct soap* soap, SOAP_SOCKET socket) {
    {
        boost::lock_guard<boost::mutex> guard(openLock);
        openSockets.erase(socket);
    }
    return toolkitCloseSocket.load()(soap, socket);
}

/// The toolkit's own receive function, which the guard passes every read to.
std::atomic<size_t (*)(struct soap*, char*, size_t)> toolkitReceive{nullptr};
/// The toolkit's own disconnect, which lingeringClose ends with.
std::atomic<int (*)(struct soap*)> toolkitClose{nullptr};

/// What a refused connection's close waits for what the client still sends.
const int kLingerMs = 1000;
const size_t kLingerBytes = 4 << 20;

/// Closes a refused connection gently. The fault is out, but the client may
/// still be sending the rest of its request, and a close with bytes unread
/// resets the connection, often before the client has read the fault: the
/// sending side is shut first, and what still arrives is read and dropped for
/// at most kLingerMs or kLingerBytes; then the toolkit closes as always.
int lingeringClose(struct soap* soap) {
    if (soap_valid_socket(soap->socket)) {
        ::shutdown(soap->socket, SHUT_WR);
        const std::chrono::steady_clock::time_point deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kLingerMs);
        char scratch[4096];
        size_t dropped = 0;
        while (dropped < kLingerBytes) {
            const long long left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                    .count();
            pollfd ready{soap->socket, POLLIN, 0};
            if (left <= 0 || ::poll(&ready, 1, static_cast<int>(left)) <= 0) {
                break;
            }
            const ssize_t got = ::recv(soap->socket, scratch, sizeof scratch, 0);
            if (got <= 0) {
                break;
            }
            dropped += static_cast<size_t>(got);
        }
    }
    soap->fclose = toolkitClose.load();
    return soap->fclose(soap);
}

MarkupCounter* counterOf(struct soap* soap) {
    return static_cast<MarkupCounter*>(soap_lookup_plugin(soap, kGuardId));
}

const char* const kLate = "Request refused: not received within 30 s";

/// Ends the reading as at the end of the input, with this fault instead of the
/// toolkit's own; the fault closes the connection. Before the Envelope is read
/// the version is unknown, and the fault is written in SOAP 1.1, as the
/// toolkit's own faults then are.
size_t refuse(struct soap* soap, MarkupCounter* counter, const char* text) {
    if (soap->version == 0) {
        soap->version = 1;
    }
    soap_sender_fault(soap, text, nullptr);
    // Whatever state the toolkit is in, nothing more is read from this
    // connection: in some states it would take the rest as the next request.
    soap->keep_alive = 0;
    soap->fclose = lingeringClose;
    if (counter != nullptr) {
        counter->close();
    }
    return 0;
}

size_t guardedReceive(struct soap* soap, char* buffer, size_t length) {
    MarkupCounter* counter = counterOf(soap);
    if (counter != nullptr && counter->closed()) {
        return 0;
    }
    // The toolkit asks for more than the declared body when the XML has not
    // ended with it, and would wait for bytes that no client sends. Its count
    // includes the transport header.
    if (counter != nullptr && soap->length > 0 && (soap->mode & SOAP_IO) != SOAP_IO_CHUNK &&
        counter->bodyBytes() >= soap->length) {
        return refuse(soap, counter, "Request refused: the body ends before its XML does");
    }
    const size_t received = toolkitReceive.load()(soap, buffer, length);
    if (counter == nullptr) {
        return received;
    }
    if (received == 0) {
        // The toolkit's own transfer time-out (whole seconds from the start of
        // the request's read, so at times before ours) ends a read as if the
        // input had ended; the request then fails without a reply and the
        // serve loop reads what the client sends next as a new request, with
        // a new bound. The connection must end there, as at our own bound.
        if (counter->begun() && soap->transfer_timeout > 0 &&
            std::difftime(std::time(nullptr), static_cast<std::time_t>(soap->start)) > soap->transfer_timeout) {
            return refuse(soap, counter, kLate);
        }
        return 0;
    }
    // The receive time-out is per read: without a bound on the whole, a
    // client that trickles a byte now and then would hold its connection,
    // and a stop, for as long as it trickles.
    if (!counter->reserve(received)) {
        return refuse(soap, counter, "Request refused: too many requests are being read at once");
    }
    if (!counter->inTime(received)) {
        return refuse(soap, counter, kLate);
    }
    if (const char* violation = counter->scan(buffer, received)) {
        return refuse(soap, counter, violation);
    }
    return received;
}

int copyGuard(struct soap*, struct soap_plugin* copy, struct soap_plugin* original) {
    *copy = *original;
    copy->data = new (std::nothrow) MarkupCounter;
    return copy->data != nullptr ? SOAP_OK : SOAP_EOM;
}

void deleteGuard(struct soap*, struct soap_plugin* plugin) {
    delete static_cast<MarkupCounter*>(plugin->data);
    plugin->data = nullptr;
}

int createGuard(struct soap*, struct soap_plugin* plugin, void*) {
    plugin->id = kGuardId;
    plugin->data = new (std::nothrow) MarkupCounter;
    plugin->fcopy = copyGuard;
    plugin->fdelete = deleteGuard;
    return plugin->data != nullptr ? SOAP_OK : SOAP_EOM;
}

} // namespace

void setRequestBytesBudgetForTests(unsigned long long bytes) {
    bytesBudget.store(bytes != 0 ? bytes : kRequestBytesBudget);
}

void installRequestGuard(struct soap* listening) {
    if (soap_register_plugin_arg(listening, createGuard, nullptr) != SOAP_OK) {
        return;
    }
    toolkitReceive.store(listening->frecv);
    listening->frecv = guardedReceive;
    toolkitClose.store(listening->fclose);
    toolkitCloseSocket.store(listening->fclosesocket);
    listening->fclosesocket = guardedCloseSocket;
}

void trackConnection(struct soap* copy) {
    boost::lock_guard<boost::mutex> guard(openLock);
    openSockets.insert(copy->socket);
}

void shutDownConnections(int how) {
    boost::lock_guard<boost::mutex> guard(openLock);
    for (int socket : openSockets) {
        ::shutdown(socket, how);
    }
}

bool pipelinedRequest(struct soap* soap) {
    const MarkupCounter* counter = counterOf(soap);
    return counter != nullptr && counter->pipelined();
}

void resetRequestGuard(struct soap* soap) {
    if (MarkupCounter* counter = counterOf(soap)) {
        counter->startRequest();
    }
}

bool requestRefused(struct soap* soap) {
    MarkupCounter* counter = counterOf(soap);
    return counter != nullptr && counter->closed();
}

bool requestTextInvalid(struct soap* soap) {
    const MarkupCounter* counter = counterOf(soap);
    return counter != nullptr && counter->textInvalid();
}
