/*
 * Converts relayed messages to and from the bytes of one engine message, in two versions: a single
 * message, or a batch that stores the topic once. Both start with the same 40-byte header, and
 * integers are big-endian. The encoders and the size functions describe one layout twice, and the
 * decoder reads it in the same order, so a change to a field has to be made in all three. Decoding
 * takes nothing on faith: each length is compared with the bytes left before it is used, and the
 * first error ends it.
 */
#include "RelayFrame.h"

#include "UUId.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace {

const char kMagic[4] = {'V', 'L', 'R', '1'};
const uint8_t kSingle = 1;
const uint8_t kBatch = 2;
// 4 magic, 1 version, 3 reserved, 16 origin, 8 sequence and 8 sent-at bytes make 40. A single
// frame adds 8 bytes of modes (48), a batch its 4-byte count (44).
const size_t kHeaderSize = 40; ///< what both versions share: magic to sent-at
const size_t kSingleFixedSize = 48;
const size_t kBatchFixedSize = 44;
const size_t kEntryFixedSize = 8; ///< priority and delivery mode
const size_t kStringsPerEntry = 6;

// Most significant byte first: 258 in 4 bytes is written as 00 00 01 02.
void putUint(std::string& out, uint64_t value, int bytes) {
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>((value >> shift) & 0xff));
    }
}

// The inverse of putUint. It checks no bounds, so the caller must know that `bytes` bytes are
// there.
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

void putHeader(std::string& out, uint8_t version, const RelayFrame& first) {
    out.append(kMagic, sizeof kMagic);
    out.push_back(static_cast<char>(version));
    // Reserved bytes; decodeFrames refuses a frame in which one of them is not zero.
    out.append(3, '\0');
    out.append(reinterpret_cast<const char*>(first.origin.data()), first.origin.size());
    putUint(out, first.sequence, 8);
    putUint(out, first.sentAtMicros, 8);
}

void putModes(std::string& out, const RelayFrame& frame) {
    // Going through uint32_t keeps the bit pattern of a negative priority, and readModes casts it
    // back: -1 travels as ff ff ff ff.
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

// Must count just what putOtherStrings writes: six 4-byte lengths, 24 bytes, plus the texts.
size_t otherStringsSize(const RelayFrame& f) {
    return kStringsPerEntry * 4 + f.replyTopic.size() + f.messageType.size() + f.messageId.size() + f.sessionId.size() +
           f.userName.size() + f.payload.size();
}

// A cursor over the bytes after the header. A failed read returns false without going past the
// end, but string() may already have consumed the length, so the caller has to stop at the first
// false.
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
        // The length is compared with what is left after its own 4 bytes, before any copy, so a
        // false length neither reads beyond the frame nor allocates for it.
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
    out.priority = static_cast<int32_t>(static_cast<uint32_t>(priority));
    out.deliveryMode = static_cast<int32_t>(static_cast<uint32_t>(mode));
    // Priority may be any 32-bit value, while a delivery mode other than 0 or 1 fails the frame.
    return out.deliveryMode == 0 || out.deliveryMode == 1 ? FrameError::None : FrameError::BadDeliveryMode;
}

FrameError readOtherStrings(Reader& reader, RelayFrame& out) {
    // The order is the wire order of putOtherStrings; swapping two entries would exchange fields
    // without any error.
    std::string* const fields[] = {&out.replyTopic, &out.messageType, &out.messageId,
                                   &out.sessionId,  &out.userName,    &out.payload};
    for (std::string* field : fields) {
        if (!reader.string(*field)) {
            return FrameError::Truncated;
        }
    }
    // The ids are checked after all six strings are read, so a frame that is cut short reports
    // Truncated even when an id is bad too.
    if (!UUId::checkValid(out.messageId)) {
        return FrameError::BadMessageId;
    }
    if (!UUId::checkValid(out.sessionId)) {
        return FrameError::BadSessionId;
    }
    return FrameError::None;
}

// The topic lies between the modes and the other strings here, whereas a batch has it once ahead
// of its entries. decodeFrames checks that it is not empty.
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

// Appends one frame per entry, each starting as a copy of the header, so all share its origin and
// sent-at time. After an error `out` still holds the entries read so far, including the one that
// failed.
FrameError readBatch(Reader& reader, const RelayFrame& header, std::vector<RelayFrame>& out) {
    uint64_t count = 0;
    if (!reader.uint(count, 4)) {
        return FrameError::Truncated;
    }
    // A count of 1 is refused because encodeBatch writes a lone message as a single frame.
    if (count < 2 || count > kMaxBatchMessages) {
        return FrameError::BadCount;
    }
    // The last message gets sequence + count - 1, which must not wrap. Subtracting on the right
    // keeps the test itself from overflowing: with count 3, the highest first number allowed is
    // the maximum minus 2.
    if (header.sequence > std::numeric_limits<uint64_t>::max() - (count - 1)) {
        return FrameError::BadSequence;
    }
    std::string topic;
    if (!reader.string(topic)) {
        return FrameError::Truncated;
    }
    if (topic.empty()) {
        return FrameError::EmptyTopic;
    }
    // The topic is copied into every entry, so this cap limits how far a small frame can grow in
    // memory.
    if (topic.size() > kMaxBatchTopicBytes) {
        return FrameError::LongBatchTopic;
    }
    // Only as many as the bytes left could hold, whatever the count claims.
    const size_t entryAtLeast = kEntryFixedSize + kStringsPerEntry * 4;
    // An entry takes at least 8 + 24 = 32 bytes. With 64 bytes left, a count of 256 reserves room
    // for 2.
    out.reserve(std::min(static_cast<size_t>(count), reader.remaining() / entryAtLeast));
    for (uint64_t i = 0; i < count; ++i) {
        out.push_back(header);
        RelayFrame& frame = out.back();
        frame.sequence = header.sequence + i;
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

// Includes the sent-at time, so a message decoded from a batch equals its source only if that had
// the first message's time.
bool RelayFrame::operator==(const RelayFrame& o) const {
    return origin == o.origin && sequence == o.sequence && sentAtMicros == o.sentAtMicros && priority == o.priority &&
           deliveryMode == o.deliveryMode && topic == o.topic && replyTopic == o.replyTopic &&
           messageType == o.messageType && messageId == o.messageId && sessionId == o.sessionId &&
           userName == o.userName && payload == o.payload;
}

const char* frameErrorName(FrameError error) {
    // Without a default case, compilers that check enum switches can point out a new error that
    // has no name here.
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
    }
    return "unknown";
}

// The exact length encodeFrame produces. With topic "a" and all other strings empty it is 48 + 4 +
// 1 + 24 = 77.
size_t frameSize(const RelayFrame& frame) {
    return kSingleFixedSize + 4 + frame.topic.size() + otherStringsSize(frame);
}

size_t batchEntrySize(const RelayFrame& frame) {
    return kEntryFixedSize + otherStringsSize(frame);
}

// A batch's length is this plus batchEntrySize for each message. For topic "a" the base is 49, so
// two messages with empty strings take 49 + 2 * 32 = 113 bytes, against 154 as two single frames.
size_t batchBaseSize(const std::string& topic) {
    return kBatchFixedSize + 4 + topic.size();
}

std::string encodeFrame(const RelayFrame& frame) {
    std::string out;
    out.reserve(frameSize(frame));
    putHeader(out, kSingle, frame);
    putModes(out, frame);
    putString(out, frame.topic);
    putOtherStrings(out, frame);
    return out;
}

// Needs at least one frame, and frames of one topic and origin with consecutive sequence numbers:
// just the first one's header and topic are written, and the decoder derives the rest from them.
std::string encodeBatch(const std::vector<RelayFrame>& frames) {
    if (frames.size() == 1) {
        return encodeFrame(frames.front());
    }
    size_t size = batchBaseSize(frames.front().topic);
    for (const RelayFrame& frame : frames) {
        size += batchEntrySize(frame);
    }
    std::string out;
    out.reserve(size);
    putHeader(out, kBatch, frames.front());
    putUint(out, frames.size(), 4);
    putString(out, frames.front().topic);
    for (const RelayFrame& frame : frames) {
        putModes(out, frame);
        putOtherStrings(out, frame);
    }
    return out;
}

// `out` is emptied first, so a vector can be reused between calls; its contents count only when
// None is returned.
FrameError decodeFrames(const char* data, size_t size, size_t maxBytes, std::vector<RelayFrame>& out) {
    out.clear();
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(data);
    if (size > maxBytes) {
        return FrameError::Oversize;
    }
    // Makes the fixed offsets below valid, and returns before `data` is read when the size is 0.
    if (size < kHeaderSize) {
        return FrameError::Truncated;
    }
    if (std::memcmp(bytes, kMagic, sizeof kMagic) != 0) {
        return FrameError::BadMagic;
    }
    const uint8_t version = bytes[4];
    if (version != kSingle && version != kBatch) {
        return FrameError::BadVersion;
    }
    if (bytes[5] != 0 || bytes[6] != 0 || bytes[7] != 0) {
        return FrameError::Reserved;
    }
    RelayFrame header;
    std::memcpy(header.origin.data(), bytes + 8, header.origin.size());
    header.sequence = getUint(bytes + 24, 8);
    header.sentAtMicros = getUint(bytes + 32, 8);
    Reader reader(bytes + kHeaderSize, size - kHeaderSize);
    FrameError error = FrameError::None;
    if (version == kSingle) {
        out.push_back(header);
        error = readSingle(reader, out.back());
        if (error == FrameError::None && out.back().topic.empty()) {
            error = FrameError::EmptyTopic;
        }
    } else {
        error = readBatch(reader, header, out);
    }
    // Looked at only after a clean parse, so leftover bytes never hide an earlier error.
    if (error == FrameError::None && reader.remaining() != 0) {
        error = FrameError::TrailingBytes;
    }
    return error;
}
