/*
 * Writes one or more messages as a single byte string and reads such a string back. The encoder
 * sums the exact size with the functions callers also use to plan a pack, then appends the shared
 * header, the count, the node and topic, and one entry per message. decodeFrames checks the first
 * 40 bytes at fixed offsets, then hands a Reader through the read functions, which share its
 * position, and at the end requires that no byte is left. Each read function must therefore take
 * fields in exactly the order its put counterpart wrote them. The first error found ends the
 * decoding and is the one returned.
 */
#include "RelayFrame.h"

#include "UUId.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace {

// Listed by character so that there is no terminating zero: sizeof is 4 both when writing and when
// comparing.
const char kMagic[4] = {'V', 'L', 'R', '1'};
const uint8_t kSingle = 1;
const uint8_t kBatch = 2;
const uint8_t kNamed = 3;
const size_t kHeaderSize = 40; ///< what every version shares: magic to sent-at
// The 40 header bytes plus priority and delivery mode; the topic's length prefix is added in
// frameSize.
const size_t kSingleFixedSize = 48;
// The 40 header bytes plus the 4-byte count.
const size_t kBatchFixedSize = 44;
// 40 header bytes, 8 of topic sequence, 4 of count and 1 of node length make 53.
const size_t kNamedFixedSize = 53; ///< up to the node's length
const size_t kMaxNodeBytes = 64;
const size_t kEntryFixedSize = 8; ///< priority and delivery mode
// The topic is not among them, since a batch carries it once for all entries.
const size_t kStringsPerEntry = 6;

// Highest byte first: 258 in 2 bytes is shifted by 8, then by 0, and gives 01 02.
void putUint(std::string& out, uint64_t value, int bytes) {
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>((value >> shift) & 0xff));
    }
}

// Checks no bounds, so the caller must know that `bytes` bytes are there. The input is unsigned so
// that a byte of 0x80 or more is not sign-extended into the higher bits.
uint64_t getUint(const unsigned char* at, int bytes) {
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) {
        value = (value << 8) | at[i];
    }
    return value;
}

void putString(std::string& out, const std::string& text) {
    putUint(out, text.size(), 4);
    out += text;
}

// Writes 4 + 1 + 3 + 16 + 8 + 8 = 40 bytes, which must stay equal to kHeaderSize. The topic
// sequence is left to encodeBatch because only version 3 has it.
void putHeader(std::string& out, uint8_t version, const RelayFrame& first) {
    out.append(kMagic, sizeof kMagic);
    out.push_back(static_cast<char>(version));
    out.append(3, '\0');
    out.append(reinterpret_cast<const char*>(first.origin.data()), first.origin.size());
    putUint(out, first.sequence, 8);
    putUint(out, first.sentAtMicros, 8);
}

void putModes(std::string& out, const RelayFrame& frame) {
    putUint(out, static_cast<uint32_t>(frame.priority), 4);
    putUint(out, static_cast<uint32_t>(frame.deliveryMode), 4);
}

/// The strings after the topic, in both versions.
void putOtherStrings(std::string& out, const RelayFrame& frame) {
    putString(out, frame.replyTopic);
    putString(out, frame.messageType);
    putString(out, frame.messageId);
    putString(out, frame.sessionId);
    putString(out, frame.userName);
    putString(out, frame.payload);
}

// Six length prefixes take 24 bytes even when all strings are empty; a payload of "abc" alone
// makes 27.
size_t otherStringsSize(const RelayFrame& f) {
    return kStringsPerEntry * 4 + f.replyTopic.size() + f.messageType.size() + f.messageId.size() + f.sessionId.size() +
           f.userName.size() + f.payload.size();
}

// A cursor over bytes it does not own, which must outlive it. `at` and `left` move together. A
// failed uint moves nothing, but a failed string may already have passed its length, so callers
// give up at the first failure.
class Reader {
public:
    Reader(const unsigned char* data, size_t size) : at(data), left(size) {}

    bool uint(uint64_t& out, int bytes) {
        if (left < static_cast<size_t>(bytes)) {
            return false;
        }
        out = getUint(at, bytes);
        at += bytes;
        left -= static_cast<size_t>(bytes);
        return true;
    }

    bool string(std::string& out) {
        uint64_t length = 0;
        // uint has already stepped over the prefix, so `left` counts only the bytes that can
        // belong to the text.
        if (!uint(length, 4) || length > left) {
            return false;
        }
        out.assign(reinterpret_cast<const char*>(at), static_cast<size_t>(length));
        at += length;
        left -= static_cast<size_t>(length);
        return true;
    }

    size_t remaining() const { return left; }

private:
    const unsigned char* at;
    size_t left;
};

FrameError readModes(Reader& reader, RelayFrame& out) {
    uint64_t priority = 0, mode = 0;
    if (!reader.uint(priority, 4) || !reader.uint(mode, 4)) {
        return FrameError::Truncated;
    }
    // Going through uint32_t restores negative values: ff ff ff ff becomes -1.
    out.priority = static_cast<int32_t>(static_cast<uint32_t>(priority));
    out.deliveryMode = static_cast<int32_t>(static_cast<uint32_t>(mode));
    return out.deliveryMode == 0 || out.deliveryMode == 1 ? FrameError::None : FrameError::BadDeliveryMode;
}

FrameError readOtherStrings(Reader& reader, RelayFrame& out) {
    // The order must match putOtherStrings; two fields swapped here would still decode, but into
    // the wrong members.
    std::string* const fields[] = {&out.replyTopic, &out.messageType, &out.messageId,
                                   &out.sessionId,  &out.userName,    &out.payload};
    for (std::string* field : fields) {
        if (!reader.string(*field)) {
            return FrameError::Truncated;
        }
    }
    // The ids are checked only after all six strings are read, so a cut-off frame reports
    // Truncated rather than a bad id.
    if (!UUId::checkValid(out.messageId)) {
        return FrameError::BadMessageId;
    }
    if (!UUId::checkValid(out.sessionId)) {
        return FrameError::BadSessionId;
    }
    return FrameError::None;
}

// Version 1 has the modes before the topic, whereas a batch has its topic before any modes. An
// empty topic is left for decodeFrames to refuse.
FrameError readSingle(Reader& reader, RelayFrame& frame) {
    FrameError error = readModes(reader, frame);
    if (error == FrameError::None && !reader.string(frame.topic)) {
        error = FrameError::Truncated;
    }
    if (error == FrameError::None) {
        error = readOtherStrings(reader, frame);
    }
    return error;
}

// Compares ASCII ranges, so the locale has no say. A dot, which separates the tokens of a NATS
// subject, and the wildcards * and > are refused.
bool isNodeToken(const std::string& node) {
    if (node.empty() || node.size() > kMaxNodeBytes) {
        return false;
    }
    return std::all_of(node.begin(), node.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

/// The node of a version 3 frame, after the count.
FrameError readNode(Reader& reader, RelayFrame& header) {
    uint64_t length = 0;
    if (!reader.uint(length, 1) || length > reader.remaining()) {
        return FrameError::Truncated;
    }
    if (length == 0 || length > kMaxNodeBytes) {
        return FrameError::BadNode;
    }
    header.node.resize(static_cast<size_t>(length));
    // The result of uint can be ignored because the length was compared with the remaining bytes
    // above.
    for (char& c : header.node) {
        uint64_t byte = 0;
        reader.uint(byte, 1);
        c = static_cast<char>(byte);
    }
    return isNodeToken(header.node) ? FrameError::None : FrameError::BadNode;
}

/// Versions 2 and 3 from the count on; `header` holds what precedes it.
FrameError readBatch(Reader& reader, RelayFrame& header, std::vector<RelayFrame>& out) {
    uint64_t count = 0;
    if (!reader.uint(count, 4)) {
        return FrameError::Truncated;
    }
    // A version 2 frame of one message is refused, since encodeBatch writes version 1 for that.
    const uint64_t fewest = header.version == kNamed ? 1 : 2;
    if (count < fewest || count > kMaxBatchMessages) {
        return FrameError::BadCount;
    }
    // The last message gets the first number plus count - 1, which must still fit. With a first
    // number of max - 1, a count of 2 passes and ends at max; a count of 3 is refused. The count
    // is at least 1 here, so count - 1 cannot wrap.
    if (header.sequence > std::numeric_limits<uint64_t>::max() - (count - 1) ||
        header.topicSequence > std::numeric_limits<uint64_t>::max() - (count - 1)) {
        return FrameError::BadSequence;
    }
    if (header.version == kNamed) {
        const FrameError error = readNode(reader, header);
        if (error != FrameError::None) {
            return error;
        }
    }
    std::string topic;
    if (!reader.string(topic)) {
        return FrameError::Truncated;
    }
    if (topic.empty()) {
        return FrameError::EmptyTopic;
    }
    // Every decoded message gets its own copy of the topic, so this holds the copies to 256 times
    // 256 bytes, 64 KiB. A single message may have a longer topic.
    if (count > 1 && topic.size() > kMaxBatchTopicBytes) {
        return FrameError::LongBatchTopic;
    }
    // Only as many as the bytes left could hold, whatever the count claims.
    const size_t entryAtLeast = kEntryFixedSize + kStringsPerEntry * 4;
    // An entry takes at least 8 + 24 = 32 bytes, so a frame claiming 256 messages with 64 bytes
    // left reserves room for 2.
    out.reserve(std::min(static_cast<size_t>(count), reader.remaining() / entryAtLeast));
    for (uint64_t i = 0; i < count; ++i) {
        // Starts from a copy of the header, which gives each message the origin, node, sent-at and
        // version.
        out.push_back(header);
        RelayFrame& frame = out.back();
        frame.sequence = header.sequence + i;
        // Zero means unknown and must stay zero for every message; adding i would make up numbers.
        if (header.topicSequence != 0) {
            frame.topicSequence = header.topicSequence + i;
        }
        frame.topic = topic;
        FrameError error = readModes(reader, frame);
        if (error == FrameError::None) {
            error = readOtherStrings(reader, frame);
        }
        if (error != FrameError::None) {
            return error;
        }
    }
    return FrameError::None;
}

} // namespace

// `version` is not compared, so a message read from a legacy frame can equal one built with the
// default version.
bool RelayFrame::operator==(const RelayFrame& o) const {
    return origin == o.origin && sequence == o.sequence && topicSequence == o.topicSequence && node == o.node &&
           sentAtMicros == o.sentAtMicros && priority == o.priority && deliveryMode == o.deliveryMode &&
           topic == o.topic && replyTopic == o.replyTopic && messageType == o.messageType && messageId == o.messageId &&
           sessionId == o.sessionId && userName == o.userName && payload == o.payload;
}

const char* frameErrorName(FrameError error) {
    switch (error) {
    case FrameError::None:
        return "none";
    case FrameError::Oversize:
        return "oversize";
    case FrameError::Truncated:
        return "truncated";
    case FrameError::BadMagic:
        return "bad magic";
    case FrameError::BadVersion:
        return "bad version";
    case FrameError::Reserved:
        return "reserved bits set";
    case FrameError::BadDeliveryMode:
        return "bad delivery mode";
    case FrameError::TrailingBytes:
        return "trailing bytes";
    case FrameError::EmptyTopic:
        return "empty topic";
    case FrameError::BadMessageId:
        return "bad message id";
    case FrameError::BadSessionId:
        return "bad session id";
    case FrameError::BadCount:
        return "bad message count";
    case FrameError::BadSequence:
        return "sequence numbers wrap";
    case FrameError::LongBatchTopic:
        return "batch topic too long";
    case FrameError::BadNode:
        return "bad node";
    case FrameError::Legacy:
        return "legacy version, not accepted (accept_legacy_frames)";
    }
    return "unknown";
}

// Any version but 3 counts as a single version 1 frame, and the node then adds nothing. With topic
// "a", node "n1" and all else empty, version 3 gives 53 + 2 + 4 + 1 + 32 = 92 and legacy gives 48
// + 4 + 1 + 24 = 77.
size_t frameSize(const RelayFrame& frame, const std::string& node, int version) {
    if (version == kNamed) {
        return batchBaseSize(frame.topic, node, version) + batchEntrySize(frame);
    }
    return kSingleFixedSize + 4 + frame.topic.size() + otherStringsSize(frame);
}

size_t batchEntrySize(const RelayFrame& frame) {
    return kEntryFixedSize + otherStringsSize(frame);
}

// For a lone legacy message, this plus batchEntrySize is 4 bytes more than encodeFrame writes, as
// version 1 has no count.
size_t batchBaseSize(const std::string& topic, const std::string& node, int version) {
    if (version == kNamed) {
        return kNamedFixedSize + node.size() + 4 + topic.size();
    }
    return kBatchFixedSize + 4 + topic.size();
}

// This and encodeBatch call each other without looping: version 3 goes there and stays, while a
// lone legacy message comes here and stays.
std::string encodeFrame(const RelayFrame& frame, int version) {
    if (version == kNamed) {
        return encodeBatch({frame}, version);
    }
    std::string out;
    out.reserve(frameSize(frame, frame.node, version));
    putHeader(out, kSingle, frame);
    putModes(out, frame);
    putString(out, frame.topic);
    putOtherStrings(out, frame);
    return out;
}

std::string encodeBatch(const std::vector<RelayFrame>& frames, int version) {
    const bool named = version == kNamed;
    if (frames.size() == 1 && !named) {
        return encodeFrame(frames.front(), version);
    }
    // The list must not be empty: front() of an empty vector is undefined.
    const RelayFrame& first = frames.front();
    size_t size = batchBaseSize(first.topic, first.node, version);
    for (const RelayFrame& frame : frames) {
        size += batchEntrySize(frame);
    }
    std::string out;
    out.reserve(size);
    putHeader(out, named ? kNamed : kBatch, first);
    if (named) {
        putUint(out, first.topicSequence, 8);
    }
    putUint(out, frames.size(), 4);
    if (named) {
        out.push_back(static_cast<char>(first.node.size()));
        out += first.node;
    }
    putString(out, first.topic);
    // Sequence numbers are not written per message. Messages 7, 8 and 9 store only the 7, and
    // readBatch counts up from it, so a gap in the list would be lost.
    for (const RelayFrame& frame : frames) {
        putModes(out, frame);
        putOtherStrings(out, frame);
    }
    return out;
}

FrameError decodeFrames(const char* data, size_t size, size_t maxBytes, std::vector<RelayFrame>& out,
                        bool acceptLegacy) {
    out.clear();
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(data);
    if (size > maxBytes) {
        return FrameError::Oversize;
    }
    // From here on the fixed offsets below, up to 32 + 8, lie inside the data.
    if (size < kHeaderSize) {
        return FrameError::Truncated;
    }
    if (std::memcmp(bytes, kMagic, sizeof kMagic) != 0) {
        return FrameError::BadMagic;
    }
    const uint8_t version = bytes[4];
    if (version != kSingle && version != kBatch && version != kNamed) {
        return FrameError::BadVersion;
    }
    // Comes after the version check, so Legacy is reported only for versions 1 and 2 and an
    // unknown one stays BadVersion.
    if (version != kNamed && !acceptLegacy) {
        return FrameError::Legacy;
    }
    if (bytes[5] != 0 || bytes[6] != 0 || bytes[7] != 0) {
        return FrameError::Reserved;
    }
    RelayFrame header;
    std::memcpy(header.origin.data(), bytes + 8, header.origin.size());
    header.sequence = getUint(bytes + 24, 8);
    header.sentAtMicros = getUint(bytes + 32, 8);
    header.version = version;
    Reader reader(bytes + kHeaderSize, size - kHeaderSize);
    FrameError error = FrameError::None;
    if (version == kNamed) {
        if (!reader.uint(header.topicSequence, 8)) {
            return FrameError::Truncated;
        }
        // Senders of this version number from 1.
        if (header.sequence == 0 || header.topicSequence == 0) {
            return FrameError::BadSequence;
        }
    }
    if (version == kSingle) {
        // The header goes in first so that readSingle fills the remaining fields in place.
        out.push_back(header);
        error = readSingle(reader, out.back());
        if (error == FrameError::None && out.back().topic.empty()) {
            error = FrameError::EmptyTopic;
        }
    } else {
        error = readBatch(reader, header, out);
    }
    // Looked at only after success, so that an earlier error is not replaced by TrailingBytes.
    if (error == FrameError::None && reader.remaining() != 0) {
        error = FrameError::TrailingBytes;
    }
    return error;
}
