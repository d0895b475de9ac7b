// The relay's wire frame: one bus message with every property and its payload
// text, as the body of an engine message. Engine-neutral and versioned; all
// integers big-endian:
//
//   0  4  magic "VLR1"          24  8  sequence, per origin, from 1
//   4  1  version, 1            32  8  sent at, µs since the epoch (statistics only)
//   5  3  reserved, zero        40  4  priority (int32)
//   8 16  origin instance       44  4  delivery mode (int32, 0 or 1)
//  48  …  seven strings, each a uint32 length and its bytes: topic, reply topic,
//         message type, message id, session id, user name, payload text
//
// Decoding is strict: a frame is accepted only when it is exactly what
// encodeFrame would write for some message. Pure functions; safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

struct RelayFrame {
    std::array<uint8_t, 16> origin{};
    uint64_t sequence = 0;
    uint64_t sentAtMicros = 0;
    int32_t priority = 0;
    int32_t deliveryMode = 0;
    std::string topic;
    std::string replyTopic;
    std::string messageType;
    std::string messageId; ///< UUID text exactly as the sender gave it
    std::string sessionId;
    std::string userName;
    std::string payload; ///< the serialized payload; empty for none

    bool operator==(const RelayFrame& other) const;
};

/// Why a frame was refused; None when it was accepted.
enum class FrameError {
    None,
    Oversize,  ///< longer than the receiver's bound
    Truncated, ///< ends inside the fixed part or inside a string
    BadMagic,
    BadVersion,
    Reserved, ///< a reserved bit is set
    BadDeliveryMode,
    TrailingBytes, ///< bytes after the last string
    EmptyTopic,
    BadMessageId,
    BadSessionId,
};

/// A short name of the error, for log lines.
const char* frameErrorName(FrameError error);

/// The frame's bytes.
std::string encodeFrame(const RelayFrame& frame);

/// Reads `size` bytes into `out`; nothing is allocated for a string before its
/// length has been checked against what remains. `out` is unspecified unless
/// the result is None.
FrameError decodeFrame(const char* data, size_t size, size_t maxBytes, RelayFrame& out);
