// The relay's wire frame: bus messages with every property and their payload
// text, as the body of one engine message. Engine-neutral and versioned; all
// integers big-endian. Version 1 carries one message:
//
//   0  4  magic "VLR1"          24  8  sequence, per origin, from 1
//   4  1  version, 1            32  8  sent at, µs since the epoch (statistics only)
//   5  3  reserved, zero        40  4  priority (int32)
//   8 16  origin instance       44  4  delivery mode (int32, 0 or 1)
//  48  …  seven strings, each a uint32 length and its bytes: topic, reply topic,
//         message type, message id, session id, user name, payload text
//
// Version 2 carries 2 to kMaxBatchMessages consecutive messages of one origin
// and one topic, so that a burst costs the engine one message:
//
//   0 … 40  as version 1, with version 2; the sequence is the first message's,
//           message i has that plus i; one sent-at for all
//  40  4  count
//  44  …  the topic (uint32 length, 1 to kMaxBatchTopicBytes bytes), then per
//         message: priority, delivery mode, and the six other strings in order
//
// A single message always goes as version 1, which every receiver reads; a
// receiver that knows only version 1 refuses a version 2 frame as malformed.
// The topic of a batch is short so that what a frame decodes into stays within
// a small multiple of its size.
//
// Decoding is strict: a frame is accepted only when it is exactly what
// encodeFrame or encodeBatch would write. Pure functions; safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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

/// The most messages one frame carries.
const size_t kMaxBatchMessages = 256;
/// The longest topic whose messages are carried several to a frame.
const size_t kMaxBatchTopicBytes = 256;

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
    BadCount,      ///< a batch of fewer than 2 or more than kMaxBatchMessages
    BadSequence,   ///< a batch's numbers would wrap around
    LongBatchTopic ///< a batch's topic is over kMaxBatchTopicBytes
};

/// A short name of the error, for log lines.
const char* frameErrorName(FrameError error);

/// The version 1 frame of one message.
std::string encodeFrame(const RelayFrame& frame);
/// Bytes encodeFrame writes for `frame`.
size_t frameSize(const RelayFrame& frame);

/// One frame for `frames`: version 1 for one, version 2 for several. The
/// origin, first sequence, sent-at and topic are taken from the first; the
/// caller gives several only when they share origin and topic (short enough for
/// a batch) and are numbered one after the other.
std::string encodeBatch(const std::vector<RelayFrame>& frames);
/// What adding `frame` to a batch adds to its size (the version 2 layout).
size_t batchEntrySize(const RelayFrame& frame);
/// The size of a version 2 frame on `topic` with no message yet.
size_t batchBaseSize(const std::string& topic);

/// Reads one frame of `size` bytes, of either version, into `out` (cleared
/// first), in order. Nothing is allocated for a string before its length has
/// been checked against what remains. `out` is unspecified unless the result is None.
FrameError decodeFrames(const char* data, size_t size, size_t maxBytes, std::vector<RelayFrame>& out);
