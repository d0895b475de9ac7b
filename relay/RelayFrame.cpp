#include "RelayFrame.h"

#include "UUId.h"

#include <cstring>

namespace {

const char kMagic[4] = {'V', 'L', 'R', '1'};
const uint8_t kVersion = 1;
const size_t kFixedSize = 48;

void putUint(std::string& out, uint64_t value, int bytes) {
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>((value >> shift) & 0xff));
    }
}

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

class Reader {
public:
    Reader(const unsigned char* data, size_t size) : at(data), left(size) {}

    bool string(std::string& out) {
        if (left < 4) {
            return false;
        }
        const uint64_t length = getUint(at, 4);
        at += 4;
        left -= 4;
        if (length > left) {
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

} // namespace

bool RelayFrame::operator==(const RelayFrame& o) const {
    return origin == o.origin && sequence == o.sequence && sentAtMicros == o.sentAtMicros && priority == o.priority &&
           deliveryMode == o.deliveryMode && topic == o.topic && replyTopic == o.replyTopic &&
           messageType == o.messageType && messageId == o.messageId && sessionId == o.sessionId &&
           userName == o.userName && payload == o.payload;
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
    }
    return "unknown";
}

std::string encodeFrame(const RelayFrame& frame) {
    std::string out;
    out.reserve(kFixedSize + 7 * 4 + frame.topic.size() + frame.replyTopic.size() + frame.messageType.size() +
                frame.messageId.size() + frame.sessionId.size() + frame.userName.size() + frame.payload.size());
    out.append(kMagic, sizeof kMagic);
    out.push_back(static_cast<char>(kVersion));
    out.append(3, '\0');
    out.append(reinterpret_cast<const char*>(frame.origin.data()), frame.origin.size());
    putUint(out, frame.sequence, 8);
    putUint(out, frame.sentAtMicros, 8);
    putUint(out, static_cast<uint32_t>(frame.priority), 4);
    putUint(out, static_cast<uint32_t>(frame.deliveryMode), 4);
    putString(out, frame.topic);
    putString(out, frame.replyTopic);
    putString(out, frame.messageType);
    putString(out, frame.messageId);
    putString(out, frame.sessionId);
    putString(out, frame.userName);
    putString(out, frame.payload);
    return out;
}

FrameError decodeFrame(const char* data, size_t size, size_t maxBytes, RelayFrame& out) {
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(data);
    if (size > maxBytes) {
        return FrameError::Oversize;
    }
    if (size < kFixedSize) {
        return FrameError::Truncated;
    }
    if (std::memcmp(bytes, kMagic, sizeof kMagic) != 0) {
        return FrameError::BadMagic;
    }
    if (bytes[4] != kVersion) {
        return FrameError::BadVersion;
    }
    if (bytes[5] != 0 || bytes[6] != 0 || bytes[7] != 0) {
        return FrameError::Reserved;
    }
    std::memcpy(out.origin.data(), bytes + 8, out.origin.size());
    out.sequence = getUint(bytes + 24, 8);
    out.sentAtMicros = getUint(bytes + 32, 8);
    out.priority = static_cast<int32_t>(static_cast<uint32_t>(getUint(bytes + 40, 4)));
    out.deliveryMode = static_cast<int32_t>(static_cast<uint32_t>(getUint(bytes + 44, 4)));
    if (out.deliveryMode != 0 && out.deliveryMode != 1) {
        return FrameError::BadDeliveryMode;
    }
    Reader reader(bytes + kFixedSize, size - kFixedSize);
    std::string* const fields[] = {&out.topic,     &out.replyTopic, &out.messageType, &out.messageId,
                                   &out.sessionId, &out.userName,   &out.payload};
    for (std::string* field : fields) {
        if (!reader.string(*field)) {
            return FrameError::Truncated;
        }
    }
    if (reader.remaining() != 0) {
        return FrameError::TrailingBytes;
    }
    if (out.topic.empty()) {
        return FrameError::EmptyTopic;
    }
    if (!UUId::checkValid(out.messageId)) {
        return FrameError::BadMessageId;
    }
    if (!UUId::checkValid(out.sessionId)) {
        return FrameError::BadSessionId;
    }
    return FrameError::None;
}
