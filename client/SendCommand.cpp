/*
 * Sends one payload, copies of it, or one message per input line within a single session. The
 * options are first reduced to one Source, and a payload that is not read by line is turned into
 * an element and measured before the session begins. Sender then gives each message its id, sends
 * it and prints the result, while LineReader feeds it in line mode. Stop signals are read from a
 * descriptor between messages and while waiting, so a stop leaves the loops normally and
 * EndSession still follows.
 */
#include "SendCommand.h"

#include "ClientError.h"
#include "EndpointConnection.h"
#include "JsonLine.h"
#include "Output.h"
#include "PayloadText.h"
#include "ServiceContext.h"
#include "StopWatcher.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

constexpr int kRequestReadTimeout = 60;
/// Room for the HTTP header in the endpoint's request bound.
constexpr unsigned long long kHeaderAllowance = 1024;
/// Payloads below this cannot come near the bound even when every byte is escaped.
constexpr size_t kSmallPayload = 1u << 20;
constexpr int kStatusPayloadUnreadable = 3;
constexpr int kStatusEmptyTopic = 4;

enum class Source { kArgument, kMessage, kFile, kLines, kStdin, kNone };

// Collects the name of each source given, so that the error can list the ones in conflict, and
// then picks the one that is left. With none given, standard input is the default unless it is a
// terminal.
Source payloadSource(const Options& o) {
    std::vector<std::string> given;
    if (o.payload && *o.payload != "-") {
        given.push_back("a PAYLOAD argument");
    }
    if (o.message) {
        given.push_back("-m");
    }
    if (o.file) {
        given.push_back("-f");
    }
    if (o.lines) {
        given.push_back("-l");
    }
    // "-s" and a PAYLOAD of "-" mean the same source and share one entry, so giving both is no
    // conflict.
    if (o.stdinPayload || (o.payload && *o.payload == "-")) {
        given.push_back("-s (or '-')");
    }
    if (o.noPayload) {
        given.push_back("-n/--no-payload");
    }
    if (given.size() == 2) {
        throw ClientError("give one payload, not both " + given[0] + " and " + given[1], kExitUsage);
    }
    if (given.size() > 2) {
        std::string all;
        for (const std::string& one : given) {
            all += (all.empty() ? "" : ", ") + one;
        }
        throw ClientError("give one payload, not all of " + all, kExitUsage);
    }
    if (o.noPayload) {
        return Source::kNone;
    }
    if (o.message) {
        return Source::kMessage;
    }
    if (o.file) {
        return Source::kFile;
    }
    if (o.lines) {
        return Source::kLines;
    }
    if (o.payload && *o.payload != "-") {
        return Source::kArgument;
    }
    // Without this check a bare command at a terminal would sit waiting for typed input. An
    // explicit "-" or -s passes, since then the user asked for it.
    if (!o.payload && !o.stdinPayload && ::isatty(STDIN_FILENO)) {
        throw ClientError(
            "no payload: give it as an argument, with -m, -f or -l, pipe it in (or '-'), or say -n/--no-payload",
            kExitUsage);
    }
    return Source::kStdin;
}

/// One final line end is the shell's, not the message's (as with $(...)).
std::string stripLineEnd(std::string data) {
    if (data.size() >= 2 && data.compare(data.size() - 2, 2, "\r\n") == 0) {
        data.resize(data.size() - 2);
    } else if (!data.empty() && data.back() == '\n') {
        data.pop_back();
    }
    return data;
}

// Reads until read(2) returns 0, so pipes that deliver their data in pieces are taken in full; a
// read error discards what was gathered.
std::string readWhole(int fd, const std::string& name) {
    std::string data;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            throw ClientError("cannot read " + name + ": " + std::strerror(errno), kExitUsage);
        }
        if (got == 0) {
            return data;
        }
        data.append(buffer, static_cast<size_t>(got));
    }
}

std::string payloadElement(const Options& o, const std::string& text, const std::string& where) {
    try {
        return o.xml ? PayloadText::xmlElement(text, where) : PayloadText::textElement(text, where);
    } catch (ClientError& error) {
        // Puts the source in front of the message unless the text already begins with it. For a
        // file a.xml, "a.xml is not UTF-8" stays as it is, while a parse error becomes "a.xml: the
        // --xml payload is not ...".
        if (where != "the PAYLOAD argument" && where != "the message" &&
            error.text.compare(0, where.size(), where) != 0) {
            error.text = where + ": " + error.text;
        }
        throw;
    }
}

std::string randomUuid() {
    unsigned char bytes[16];
    size_t have = 0;
    while (have < sizeof bytes) {
        const ssize_t got = ::getrandom(bytes + have, sizeof bytes - have, 0);
        if (got < 0 && errno != EINTR) {
            throw ClientError(std::string("no random source: ") + std::strerror(errno), kExitError);
        }
        // getrandom may return fewer bytes than asked, or -1 with EINTR, which counts as 0 here;
        // the loop goes on until all 16 are filled.
        have += got > 0 ? static_cast<size_t>(got) : 0;
    }
    // These two lines set the version 4 and variant bits of a random UUID: 0xAB in byte 6 becomes
    // 0x4B, and 0xFF in byte 8 becomes 0xBF.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    static const char* const hex = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < 16; ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 form, 36 characters in all.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text += '-';
        }
        text += hex[bytes[i] >> 4];
        text += hex[bytes[i] & 15];
    }
    return text;
}

/// Reads standard input a line at a time as the lines come, and the stop
/// signals beside it.
class LineReader {
public:
    explicit LineReader(int signalFd) : signals(signalFd) {}

    /// The next line, less its line end; false at the end of input or on a stop.
    bool next(std::string* line) {
        for (;;) {
            // One read may bring several lines, so lines already held are handed out before the
            // descriptors are polled again. The search starts at `scanned`, so a long line
            // arriving in pieces is not searched from its start each time.
            const size_t end = pending.find('\n', scanned);
            if (end != std::string::npos) {
                *line = pending.substr(0, end + 1);
                pending.erase(0, end + 1);
                scanned = 0;
                *line = stripLineEnd(*line);
                return true;
            }
            scanned = pending.size();
            // At the end of input a last line without a line end still counts as a line; the call
            // after it finds `pending` empty and returns false.
            if (finished) {
                if (pending.empty()) {
                    return false;
                }
                *line = stripLineEnd(pending);
                pending.clear();
                scanned = 0;
                return true;
            }
            pollfd watched[2] = {{STDIN_FILENO, POLLIN, 0}, {signals, POLLIN, 0}};
            if (::poll(watched, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                throw ClientError(std::string("cannot read standard input: ") + std::strerror(errno), kExitUsage);
            }
            // Looked at before standard input, so a stop wins when both are ready. The signal is
            // not read from the descriptor here.
            if (watched[1].revents != 0) {
                stopped = true;
                return false;
            }
            char buffer[65536];
            const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
                continue;
            }
            if (got < 0) {
                throw ClientError(std::string("cannot read standard input: ") + std::strerror(errno), kExitUsage);
            }
            // Not an immediate return: the append below adds nothing, and the next turn hands out
            // what is left in `pending`.
            if (got == 0) {
                finished = true;
            }
            pending.append(buffer, static_cast<size_t>(got));
        }
    }

    bool stopped = false;

private:
    int signals;
    std::string pending;
    size_t scanned = 0;
    bool finished = false;
};

// Takes one signal record off the descriptor, so the same stop is not reported twice. The send
// loops call it without polling first, so the descriptor must be non-blocking, or a call with no
// signal pending would hang.
bool stopSignalled(int signals) {
    signalfd_siginfo info;
    return ::read(signals, &info, sizeof info) == sizeof info;
}

/// Waits `seconds`, or less when a stop signal comes; true when one came.
bool pause(int signals, double seconds) {
    pollfd watched = {signals, POLLIN, 0};
    // Rounded up so that a delay below a millisecond still waits: 0.0004 s gives 1 ms, not 0. A
    // poll that is interrupted ends the wait early and counts as no stop.
    const int ready = ::poll(&watched, 1, static_cast<int>(std::ceil(seconds * 1000)));
    return ready > 0 && stopSignalled(signals);
}

// Keeps references to the options and the connection, which must outlive it, but its own copy of
// the message shape, whose id and payload it replaces for each send.
class Sender {
public:
    Sender(const Options& given, EndpointConnection& connection, const OutgoingMessage& shape)
        : o(given), wire(connection), message(shape) {}

    void checkSize(const OutgoingMessage& candidate) {
        // Measuring a request is skipped for elements under 262144 bytes (1 << 20 divided by 4),
        // which spares the many small messages of line mode the extra work.
        if (candidate.payloadXml && candidate.payloadXml->size() >= kSmallPayload / 4) {
            const unsigned long long length = wire.requestLength(candidate) + kHeaderAllowance;
            if (length > kMaxRequestLength) {
                throw ClientError("the payload is too large: a request to the endpoint is at most 16 MiB (" +
                                      std::to_string(kMaxRequestLength) + " bytes), and this one would be " +
                                      std::to_string(length) + " bytes; nothing was sent",
                                  kExitUsage)
                    .with("bound", static_cast<long long>(kMaxRequestLength));
            }
        }
    }

    /// Sends one message; false when standard output has gone.
    bool one(const std::string& token, const std::optional<std::string>& payloadXml) {
        // Each copy or line gets a fresh id. A given id is used as it is, which is why run refuses
        // it where several messages may go out.
        message.messageId = o.messageId ? *o.messageId : randomUuid();
        message.payloadXml = payloadXml;
        const int status = wire.send(token, message);
        // Tested before the general case because it has an exit code of its own. In both errors
        // `sent` counts the messages accepted before this one.
        if (status == kStatusPayloadUnreadable) {
            throw ClientError("the service could not read the payload (status 3); this message was not sent",
                              kExitPayloadUnreadable)
                .with("status", status)
                .with("MessageId", message.messageId)
                .with("sent", sent);
        }
        if (status != 0) {
            const std::string why = status == kStatusEmptyTopic ? "empty topic: " : "";
            throw ClientError("SendMessage: " + why + "the bus answered status " + std::to_string(status),
                              kExitBusStatus)
                .with("status", status)
                .with("MessageId", message.messageId)
                .with("sent", sent);
        }
        ++sent;
        if (o.json) {
            return writeOut(JsonLine().add("MessageId", message.messageId).add("ErrorCode", status).text() + "\n");
        }
        // With --quiet nothing is written, so a closed output goes unnoticed and does not end the
        // sending; with --json this line is not reached.
        return o.quiet || writeOut(message.messageId + "\n");
    }

    long long sent = 0;

private:
    const Options& o;
    EndpointConnection& wire;
    OutgoingMessage message;
};

} // namespace

int SendCommand::run(const Options& o) {
    const Source source = payloadSource(o);
    // Checked before any input is read, so a wrong combination fails at once instead of after
    // waiting on a pipe.
    if (o.messageId && (source == Source::kLines || o.repeat > 1)) {
        throw ClientError("--message-id names one message; -l and --repeat send many", kExitUsage);
    }
    if (source == Source::kLines && o.repeat != 1) {
        throw ClientError("--repeat repeats one message; -l sends one a line", kExitUsage);
    }
    // Read and checked before the session opens: a payload that cannot be
    // sent is a usage error with nothing sent.
    std::optional<std::string> element;
    switch (source) {
    case Source::kNone:
    case Source::kLines:
        break;
    case Source::kMessage:
        element = payloadElement(o, *o.message, "-m");
        break;
    case Source::kArgument:
        element = payloadElement(o, *o.payload, "the PAYLOAD argument");
        break;
    case Source::kFile: {
        const int fd = ::open(o.file->c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            throw ClientError("cannot read " + *o.file + ": " + std::strerror(errno), kExitUsage);
        }
        UniqueFd file(fd);
        // A file is sent byte for byte, its final line end included, whereas standard input below
        // loses one.
        const std::string data = readWhole(file.get(), *o.file);
        PayloadText::checkUtf8(data, *o.file);
        element = payloadElement(o, data, *o.file);
        break;
    }
    case Source::kStdin: {
        const std::string data = stripLineEnd(readWhole(STDIN_FILENO, "standard input"));
        PayloadText::checkUtf8(data, "the payload on standard input");
        element = payloadElement(o, data, "standard input");
        break;
    }
    }
    const std::string note = topicNote(o.topic);
    if (!note.empty() && !o.quiet) {
        writeError("talvane: " + note + "\n");
    }

    OutgoingMessage shape;
    shape.topic = o.topic;
    shape.replyTopic = o.replyTopic;
    shape.type = o.type;
    shape.priority = o.priority;
    shape.deliveryMode = o.deliveryMode;
    shape.sessionId = o.sessionId;
    // Without a given id, 36 zeros fill the place of one from randomUuid, so that checkSize
    // measures a request of the right length. Sender::one sets the real id before sending.
    shape.messageId = o.messageId.value_or(std::string(36, '0'));
    shape.payloadXml = element;

    const Endpoint endpoint = EndpointLocator::resolve(o.host, o.port.value_or(0));
    EndpointConnection wire(endpoint, o.soap12, kRequestReadTimeout, o.debug);
    Sender sender(o, wire, shape);
    // In line mode the shape has no payload yet and passes unmeasured; each line is then checked
    // by itself in the loop.
    sender.checkSize(shape);

    // From here on a stop signal ends the session, not the process.
    StopWatcher::blockStopSignals();
    // Opened before BeginSession, so a stop that arrives during that call waits in the descriptor
    // and is found before the first copy goes out.
    const UniqueFd signals = StopWatcher::stopSignals();
    const std::string token = wire.beginSession();
    try {
        if (source != Source::kLines) {
            // The stop is tested before the first send too, so a run stopped early may send
            // nothing and still end its session.
            for (long long index = 0; index < o.repeat && !stopSignalled(signals.get()); ++index) {
                if (!sender.one(token, element)) {
                    break;
                }
                if (o.repeatDelay > 0 && pause(signals.get(), o.repeatDelay)) {
                    break;
                }
            }
        } else {
            LineReader lines(signals.get());
            std::string line;
            for (long long number = 1; lines.next(&line); ++number) {
                if (line.empty()) {
                    continue; // as mosquitto_pub -l
                }
                try {
                    const std::string where = "line " + std::to_string(number) + " of standard input";
                    PayloadText::checkUtf8(line, where);
                    // A fresh copy of the shape for each line, so that the size is measured with
                    // this line's payload and nothing carries over from the line before.
                    OutgoingMessage candidate = shape;
                    candidate.payloadXml = payloadElement(o, line, where);
                    sender.checkSize(candidate);
                    if (!sender.one(token, candidate.payloadXml)) {
                        break;
                    }
                } catch (ClientError& error) {
                    // Lines are read while earlier ones are already sent, so an error here can
                    // follow successful sends; the count tells the user where to resume.
                    error.text += "; " + std::to_string(sender.sent) + " sent before it";
                    throw;
                }
                if (o.repeatDelay > 0 && pause(signals.get(), o.repeatDelay)) {
                    break;
                }
                // LineReader returns lines it already holds without polling, so without this test
                // a stop would wait until its buffer ran dry.
                if (stopSignalled(signals.get())) {
                    break;
                }
            }
        }
    } catch (const ClientError&) {
        // The session is ended before the error goes on. A second failure is swallowed so that the
        // caller sees the first one, which holds the cause.
        try {
            wire.endSession(token);
        } catch (const ClientError&) {
            // A fault has closed the connection; the session ends with the host.
        }
        throw;
    }
    // Each message sent was answered by now, so a failing EndSession does not change the exit
    // code. A stop signal and a closed output also arrive here and count as success.
    try {
        wire.endSession(token);
    } catch (const ClientError&) {
    }
    return kExitOk;
}
