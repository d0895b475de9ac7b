// The relay's wire frame: bus messages with every property and their payload
// text, as the body of one engine message. Engine-neutral and versioned; all
// integers big-endian. Version 3, which senders write, carries 1 to
// kMaxBatchMessages consecutive messages of one origin and one topic and names
// the sending node, so that a receiver can hold the frame to the node whose
// subject carried it:
//
//   0  4  magic "VLR1"          40  8  topic sequence: per origin and topic, from 1
//   4  1  version, 3            48  4  count, 1 to kMaxBatchMessages
//   5  3  reserved, zero        52  1  node length n, 1 to 64
//   8 16  origin instance       53  n  node ([A-Za-z0-9_-])
//  24  8  sequence, per origin, from 1, of the first message; message i has that plus i
//  32  8  sent at, µs since the epoch, one for all
//   …     the topic (uint32 length and bytes; at most kMaxBatchTopicBytes
//         when count > 1), then per message: priority (int32), delivery mode
//         (int32, 0 or 1) and six strings, each a uint32 length and its bytes:
//         reply topic, message type, message id, session id, user name, payload
//
// Versions 1 and 2, read only where a receiver allows them (a domain rolling
// over), name no node and carry no topic sequence. Version 1 carries one message:
//
//   0 … 40  as version 3, with version 1, then priority, delivery mode and seven
//           strings: topic, then the six above
//
// Version 2 carries 2 to kMaxBatchMessages: as version 1 up to offset 40, then
// count, the topic and the messages as in version 3.
//
// The topic of a batch is short so that what a frame decodes into stays within
// a small multiple of its size.
//
// Decoding is strict: a frame is accepted only when it is exactly what
// encodeBatch would write. Pure functions; safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

/// The version senders write; the older ones are read on request only.
const int kFrameVersion = 3;
/// The version whose frames other senders of a rolling domain still read.
const int kLegacyFrameVersion = 2;

struct RelayFrame {
    std::array<uint8_t, 16> origin{};
    uint64_t sequence = 0;
    uint64_t topicSequence = 0;  ///< 0 in a legacy frame: unknown
    std::string node;            ///< the sending node; empty in a legacy frame
    int version = kFrameVersion; ///< as decoded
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
    BadCount,       ///< a batch of fewer than 2 or more than kMaxBatchMessages
    BadSequence,    ///< a batch's numbers would wrap around
    LongBatchTopic, ///< a batch's topic is over kMaxBatchTopicBytes
    BadNode,        ///< the node is no token
    Legacy          ///< version 1 or 2, where they are not accepted
};

/// A short name of the error, for log lines.
const char* frameErrorName(FrameError error);

/// The frame of one message, of `version` (3, or 2 for a version 1 frame).
std::string encodeFrame(const RelayFrame& frame, int version = kFrameVersion);
/// Bytes encodeFrame writes for `frame` from `node`.
size_t frameSize(const RelayFrame& frame, const std::string& node, int version = kFrameVersion);

/// One frame for `frames`: in version 3 for any number, else version 1 for one
/// and version 2 for several. The origin, first sequences, sent-at, node and
/// topic are taken from the first; the caller gives several only when they
/// share origin and topic (short enough for a batch) and are numbered one after
/// the other.
std::string encodeBatch(const std::vector<RelayFrame>& frames, int version = kFrameVersion);
/// What adding `frame` to a batch adds to its size.
size_t batchEntrySize(const RelayFrame& frame);
/// The size of a batch frame from `node` on `topic` with no message yet.
size_t batchBaseSize(const std::string& topic, const std::string& node, int version = kFrameVersion);

/// Reads one frame of `size` bytes into `out` (cleared first), in order;
/// versions 1 and 2 only when `acceptLegacy`. Nothing is allocated for a string
/// before its length has been checked against what remains. `out` is
/// unspecified unless the result is None.
FrameError decodeFrames(const char* data, size_t size, size_t maxBytes, std::vector<RelayFrame>& out,
                        bool acceptLegacy = false);
