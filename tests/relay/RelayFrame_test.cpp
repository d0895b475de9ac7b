// The relay's wire frame, its subjects and its sequence guard: pure code, no engine.
#include "RelayFrame.h"
#include "OriginGuard.h"
#include "SubjectMap.h"
#include "UUId.h"

#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// A valid frame that the tests copy and then spoil or vary in one place, so it has to stay
// acceptable to the decoder. The byte checks further down also depend on its exact values.
RelayFrame sampleFrame() {
    RelayFrame frame;
    for (size_t i = 0; i < frame.origin.size(); ++i) {
        // Gives 0xf0, 0xf1 and so on, bytes with the top bit set, which would show a sign
        // extension.
        frame.origin[i] = static_cast<uint8_t>(0xf0 + i);
    }
    // Eight different bytes, so a wrong byte order cannot go unnoticed.
    frame.sequence = 0x0102030405060708ull;
    // UINT64_MAX - 1, which does not survive a detour through a narrower type.
    frame.sentAtMicros = 0xfffffffffffffffeull;
    frame.priority = -7;
    frame.deliveryMode = 1;
    frame.topic = "a topic";
    frame.replyTopic = "reply\r\nhere";
    frame.messageType = "type";
    frame.messageId = "0A1B2C3D-4E5F-4a6b-8c7d-9e0f1a2b3c4d"; // upper case stays as given
    frame.sessionId = "00000000-0000-0000-0000-000000000000";
    frame.userName = "zrp_user";
    frame.payload = "<p:Text xmlns:p=\"urn:oskavo:velmora:payload:1\">hi</p:Text>";
    return frame;
}

// The older versions, read here as a relay with accept_legacy_frames reads them.
FrameError decodeAll(const std::string& bytes, std::vector<RelayFrame>& out, size_t limit = 1 << 20,
                     bool acceptLegacy = true) {
    return decodeFrames(bytes.data(), bytes.size(), limit, out, acceptLegacy);
}

/// Decodes a frame that must carry one message.
FrameError decode(const std::string& bytes, RelayFrame& out, size_t limit = 1 << 20) {
    std::vector<RelayFrame> frames;
    const FrameError error = decodeAll(bytes, frames, limit);
    if (error == FrameError::None) {
        EXPECT_EQ(frames.size(), 1u);
        out = frames.front();
    }
    return error;
}

/// Three messages of one topic as the sender packs them: numbered one after
/// the other, one origin and sent-at, each with properties of its own.
std::vector<RelayFrame> sampleBatch() {
    std::vector<RelayFrame> frames(3, sampleFrame());
    for (size_t i = 0; i < frames.size(); ++i) {
        // A batch carries consecutive numbers, here ending in 08, 09 and 0a.
        frames[i].sequence += i;
        frames[i].messageType = "type " + std::to_string(i);
    }
    frames[1].priority = INT32_MIN;
    frames[1].deliveryMode = 0;
    // An empty field between filled ones: a length of zero must not shift where the next message
    // begins.
    frames[1].payload.clear();
    // The explicit length keeps the leading NUL; without it the string would be empty.
    frames[1].replyTopic = std::string("\0\r\n", 3);
    frames[2].messageId = UUId().getValue();
    return frames;
}

} // namespace

TEST(RelayFrameTest, RoundTripsEveryField) {
    std::string everyByte;
    for (int b = 0; b < 256; ++b) {
        everyByte.push_back(static_cast<char>(b));
    }
    std::vector<RelayFrame> frames(4, sampleFrame());
    frames[1].topic = everyByte; // NUL, CR, LF, the engine's wildcards, non-ASCII
    frames[1].replyTopic = everyByte;
    frames[1].messageType = everyByte;
    frames[1].userName = everyByte;
    frames[2].topic = std::string(1 << 20, 'x'); // a 1 MiB topic
    frames[2].payload.clear();                   // no payload
    frames[2].replyTopic.clear();
    frames[3].priority = INT32_MIN;
    frames[3].deliveryMode = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string bytes = encodeFrame(frames[i], kLegacyFrameVersion);
        RelayFrame back;
        ASSERT_EQ(decode(bytes, back, 4 << 20), FrameError::None);
        EXPECT_TRUE(back == frames[i]);
        EXPECT_EQ(encodeFrame(back, kLegacyFrameVersion), bytes);
    }
    // Big-endian integers at their offsets.
    const std::string bytes = encodeFrame(sampleFrame(), kLegacyFrameVersion);
    EXPECT_EQ(bytes.substr(0, 8), std::string("VLR1\x01\0\0\0", 8));
    EXPECT_EQ(bytes.substr(24, 8), std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
    EXPECT_EQ(bytes.substr(40, 8), std::string("\xff\xff\xff\xf9\0\0\0\x01", 8));
    EXPECT_EQ(bytes.substr(48, 4 + 7), std::string("\0\0\0\x07"
                                                   "a topic",
                                                   11));
}

TEST(RelayFrameTest, RefusesEveryTruncationAndEveryDeparture) {
    const std::string good = encodeFrame(sampleFrame(), kLegacyFrameVersion);
    RelayFrame out;
    for (size_t length = 0; length < good.size(); ++length) {
        SCOPED_TRACE(length);
        EXPECT_NE(decode(good.substr(0, length), out), FrameError::None);
    }
    auto changed = [&](size_t offset, char value) {
        std::string bytes = good;
        bytes[offset] = value;
        return bytes;
    };
    RelayFrame emptyTopic = sampleFrame();
    emptyTopic.topic.clear();
    RelayFrame badId = sampleFrame();
    badId.messageId = "not-a-uuid";
    RelayFrame badSession = sampleFrame();
    badSession.sessionId = "";
    RelayFrame badMode = sampleFrame();
    badMode.deliveryMode = 2;
    // The topic's length claims more than the frame holds.
    std::string hugeLength = good;
    hugeLength.replace(48, 4, std::string("\xff\xff\xff\xf0", 4));
    const struct {
        const char* what;
        std::string bytes;
        size_t limit;
        FrameError error;
    } cases[] = {
        {"bad magic", changed(0, 'X'), 1 << 20, FrameError::BadMagic},
        {"version 4", changed(4, 4), 1 << 20, FrameError::BadVersion},
        {"version 2 on one message", changed(4, 2), 1 << 20, FrameError::BadCount},
        {"reserved bit", changed(7, 1), 1 << 20, FrameError::Reserved},
        {"trailing byte", good + "x", 1 << 20, FrameError::TrailingBytes},
        {"over the bound", good, good.size() - 1, FrameError::Oversize},
        {"length beyond the end", hugeLength, 1 << 20, FrameError::Truncated},
        {"empty topic", encodeFrame(emptyTopic, kLegacyFrameVersion), 1 << 20, FrameError::EmptyTopic},
        {"message id", encodeFrame(badId, kLegacyFrameVersion), 1 << 20, FrameError::BadMessageId},
        {"session id", encodeFrame(badSession, kLegacyFrameVersion), 1 << 20, FrameError::BadSessionId},
        {"delivery mode 2", encodeFrame(badMode, kLegacyFrameVersion), 1 << 20, FrameError::BadDeliveryMode},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(decode(c.bytes, out, c.limit), c.error);
    }
    EXPECT_EQ(decode(good, out, good.size()), FrameError::None);
}

TEST(RelayFrameTest, ABatchRoundTripsAndOneMessageStaysVersionOne) {
    const std::vector<RelayFrame> frames = sampleBatch();
    const std::string bytes = encodeBatch(frames, kLegacyFrameVersion);
    std::vector<RelayFrame> back;
    ASSERT_EQ(decodeAll(bytes, back), FrameError::None);
    ASSERT_EQ(back.size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(back[i] == frames[i]);
    }
    EXPECT_EQ(encodeBatch(back, kLegacyFrameVersion), bytes);
    size_t size = batchBaseSize(frames[0].topic, "", kLegacyFrameVersion);
    for (const RelayFrame& frame : frames) {
        size += batchEntrySize(frame);
    }
    EXPECT_EQ(bytes.size(), size);
    // Version 2, the count, then the topic once.
    EXPECT_EQ(bytes.substr(0, 8), std::string("VLR1\x02\0\0\0", 8));
    EXPECT_EQ(bytes.substr(40, 4 + 4 + 7), std::string("\0\0\0\x03\0\0\0\x07"
                                                       "a topic",
                                                       15));
    // One message goes as version 1, which every relay reads.
    EXPECT_EQ(encodeBatch({sampleFrame()}, kLegacyFrameVersion), encodeFrame(sampleFrame(), kLegacyFrameVersion));
    EXPECT_EQ(frameSize(sampleFrame(), "", kLegacyFrameVersion),
              encodeFrame(sampleFrame(), kLegacyFrameVersion).size());
    // The most a batch may hold.
    std::vector<RelayFrame> full(kMaxBatchMessages, sampleFrame());
    for (size_t i = 0; i < full.size(); ++i) {
        full[i].sequence = i + 1;
    }
    ASSERT_EQ(decodeAll(encodeBatch(full, kLegacyFrameVersion), back), FrameError::None);
    EXPECT_EQ(back.size(), kMaxBatchMessages);
    EXPECT_EQ(back.back().sequence, kMaxBatchMessages);
}

// A batch is refused whole when any part of it is wrong: delivering the good
// messages of a frame that is not what any relay writes would trust its sender
// for the rest.
TEST(RelayFrameTest, RefusesEveryTruncationOfABatchAndABatchWithOneBadMessage) {
    const std::string good = encodeBatch(sampleBatch(), kLegacyFrameVersion);
    std::vector<RelayFrame> out;
    for (size_t length = 0; length < good.size(); ++length) {
        SCOPED_TRACE(length);
        EXPECT_NE(decodeAll(good.substr(0, length), out), FrameError::None);
    }
    auto batchWith = [](const std::function<void(std::vector<RelayFrame>&)>& change) {
        std::vector<RelayFrame> frames = sampleBatch();
        change(frames);
        return encodeBatch(frames, kLegacyFrameVersion);
    };
    auto withCount = [&](uint32_t count) {
        std::string bytes = good;
        bytes.replace(40, 4,
                      std::string{static_cast<char>(count >> 24), static_cast<char>(count >> 16),
                                  static_cast<char>(count >> 8), static_cast<char>(count)});
        return bytes;
    };
    const struct {
        const char* what;
        std::string bytes;
        FrameError error;
    } cases[] = {
        {"a bad message id in the middle", batchWith([](std::vector<RelayFrame>& f) { f[1].messageId = "x"; }),
         FrameError::BadMessageId},
        {"a bad session id at the end", batchWith([](std::vector<RelayFrame>& f) { f[2].sessionId = ""; }),
         FrameError::BadSessionId},
        {"a bad delivery mode", batchWith([](std::vector<RelayFrame>& f) { f[2].deliveryMode = 7; }),
         FrameError::BadDeliveryMode},
        {"an empty topic", batchWith([](std::vector<RelayFrame>& f) { f[0].topic.clear(); }), FrameError::EmptyTopic},
        {"a topic too long for a batch",
         batchWith([](std::vector<RelayFrame>& f) { f[0].topic.assign(kMaxBatchTopicBytes + 1, 't'); }),
         FrameError::LongBatchTopic},
        {"numbers that wrap", batchWith([](std::vector<RelayFrame>& f) { f[0].sequence = UINT64_MAX - 1; }),
         FrameError::BadSequence},
        {"a count of one", withCount(1), FrameError::BadCount},
        {"a count of zero", withCount(0), FrameError::BadCount},
        {"a count over the most", withCount(kMaxBatchMessages + 1), FrameError::BadCount},
        {"a count above the messages", withCount(4), FrameError::Truncated},
        {"a count below the messages", withCount(2), FrameError::TrailingBytes},
        {"a trailing byte", good + "x", FrameError::TrailingBytes},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(decodeAll(c.bytes, out), c.error);
    }
    EXPECT_EQ(decodeAll(good, out, good.size() - 1), FrameError::Oversize);
}

TEST(SubjectMapTest, HashesTopicBytesIntoOneToken) {
    // Fixed values pin the hash: relays that hashed a topic differently would publish and
    // subscribe on different subjects and never meet. Topics may hold NUL, blanks or line ends,
    // and the hex digits keep these out of the subject.
    const struct {
        std::string topic;
        const char* hash;
    } vectors[] = {
        {"greetings", "4ef77f45a5d35be889fff8ef2f5931eb"},
        {std::string("a\0b", 3), "e124fd2fa5b8529eab231b6e59eebda3"},
        {"a b\r\nPUB x 1", "64f849e8599d5864a18cb665c3597573"},
        {"Gr\xc3\xbc\xc3\x9f"
         "e",
         "988b8972371c5d5782619da9b45e13b1"},
    };
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.hash);
        EXPECT_EQ(topicHash(v.topic), v.hash);
    }
    EXPECT_EQ(messageSubject("d1", "abc", "hostA"), "velmora.d1.m.abc.hostA");
    // The * matches exactly one token, so one subscription hears this topic from every node.
    EXPECT_EQ(interestSubject("d1", "abc"), "velmora.d1.m.abc.*");
    // The node is the last token; a subject without a dot has none and gives an empty string.
    EXPECT_EQ(nodeOfSubject("velmora.d1.m.abc.hostA"), "hostA");
    EXPECT_EQ(nodeOfSubject("nodots"), "");

    // The long name has 64 characters, the most allowed; the one in the refused list has 65.
    for (const char* good : {"a", "host-1_B", "0123456789012345678901234567890123456789012345678901234567890123"}) {
        EXPECT_TRUE(validToken(good)) << good;
    }
    // A dot would split the token in two, and * and > are wildcards in a subscription.
    for (const char* bad :
         {"", "a.b", "a b", "a*", ">", "ü", "01234567890123456789012345678901234567890123456789012345678901234"}) {
        EXPECT_FALSE(validToken(bad)) << bad;
    }
}

namespace {

/// sampleBatch as this relay writes it: from a node, each message numbered on its topic too.
std::vector<RelayFrame> namedBatch() {
    std::vector<RelayFrame> frames = sampleBatch();
    for (size_t i = 0; i < frames.size(); ++i) {
        frames[i].node = "host-a";
        frames[i].topicSequence = 40 + i;
    }
    return frames;
}

FrameError decodeNamed(const std::string& bytes, std::vector<RelayFrame>& out) {
    return decodeAll(bytes, out, 4 << 20, false);
}

} // namespace

TEST(RelayFrameTest, VersionThreeNamesItsNodeAndNumbersItsTopic) {
    const std::vector<RelayFrame> frames = namedBatch();
    const std::string bytes = encodeBatch(frames);
    std::vector<RelayFrame> back;
    ASSERT_EQ(decodeNamed(bytes, back), FrameError::None);
    ASSERT_EQ(back.size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(back[i] == frames[i]);
    }
    EXPECT_EQ(encodeBatch(back), bytes);
    EXPECT_EQ(bytes.substr(0, 8), std::string("VLR1\x03\0\0\0", 8));
    EXPECT_EQ(bytes.substr(40, 8 + 4 + 1 + 6 + 4 + 7), std::string("\0\0\0\0\0\0\0\x28"
                                                                   "\0\0\0\x03"
                                                                   "\x06"
                                                                   "host-a"
                                                                   "\0\0\0\x07"
                                                                   "a topic",
                                                                   30));
    size_t size = batchBaseSize(frames[0].topic, "host-a");
    for (const RelayFrame& frame : frames) {
        size += batchEntrySize(frame);
    }
    EXPECT_EQ(bytes.size(), size);

    // One message is a frame of one, whose topic may be long.
    RelayFrame alone = frames[0];
    alone.topic.assign(1 << 20, 'x');
    const std::string one = encodeFrame(alone);
    EXPECT_EQ(one.size(), frameSize(alone, "host-a"));
    ASSERT_EQ(decodeNamed(one, back), FrameError::None);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_TRUE(back[0] == alone);
}

TEST(RelayFrameTest, VersionThreeRefusesWhatNoRelayWrites) {
    auto batchWith = [](const std::function<void(std::vector<RelayFrame>&)>& change) {
        std::vector<RelayFrame> frames = namedBatch();
        change(frames);
        return encodeBatch(frames);
    };
    const std::string good = encodeBatch(namedBatch());
    std::vector<RelayFrame> out;
    for (size_t length = 0; length < good.size(); ++length) {
        SCOPED_TRACE(length);
        EXPECT_NE(decodeNamed(good.substr(0, length), out), FrameError::None);
    }
    std::string zeroCount = good;
    zeroCount[51] = 0;
    const struct {
        const char* what;
        std::string bytes;
        FrameError error;
    } cases[] = {
        {"version 1 where not accepted", encodeFrame(sampleFrame(), kLegacyFrameVersion), FrameError::Legacy},
        {"version 2 where not accepted", encodeBatch(sampleBatch(), kLegacyFrameVersion), FrameError::Legacy},
        {"no node", batchWith([](std::vector<RelayFrame>& f) { f[0].node.clear(); }), FrameError::BadNode},
        {"a node with a dot", batchWith([](std::vector<RelayFrame>& f) { f[0].node = "a.b"; }), FrameError::BadNode},
        {"a node of 65", batchWith([](std::vector<RelayFrame>& f) { f[0].node.assign(65, 'n'); }), FrameError::BadNode},
        {"sequence 0", batchWith([](std::vector<RelayFrame>& f) { f[0].sequence = 0; }), FrameError::BadSequence},
        {"topic sequence 0", batchWith([](std::vector<RelayFrame>& f) { f[0].topicSequence = 0; }),
         FrameError::BadSequence},
        {"topic numbers that wrap", batchWith([](std::vector<RelayFrame>& f) { f[0].topicSequence = UINT64_MAX - 1; }),
         FrameError::BadSequence},
        {"a count of zero", zeroCount, FrameError::BadCount},
        {"a trailing byte", good + "x", FrameError::TrailingBytes},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(decodeNamed(c.bytes, out), c.error);
    }
}

// One floor per origin, and a number far ahead of it opens an epoch of its own
// rather than moving it: a forged 2^64-1 blinds nobody.
TEST(OriginGuardTest, RefusesRepeatsAndIsNotPoisonedByANumberFarAhead) {
    typedef OriginGuard::Verdict V;
    OriginGuard guard(100, 60000);
    const OriginGuard::Instance a{{1}}, b{{2}};
    const struct {
        const char* node;
        const OriginGuard::Instance& instance;
        uint64_t sequence;
        V verdict;
    } steps[] = {
        {"n1", a, 10, V::Next}, // first heard: any number
        {"n1", a, 11, V::Next},
        {"n1", a, 50, V::Next},             // a gap within the bound moves the floor
        {"n1", a, 50, V::Duplicate},        // a repeat
        {"n1", a, 20, V::Duplicate},        // an older one
        {"n2", a, 20, V::Next},             // the same instance under another node is another origin
        {"n1", b, 5, V::Next},              // so is another instance
        {"n1", a, UINT64_MAX, V::NewEpoch}, // far ahead: an epoch of its own
        {"n1", a, 51, V::Next},             // the origin's next numbers still pass
        {"n1", a, 52, V::Next},
        {"n1", a, UINT64_MAX, V::Duplicate}, // and the forged one cannot come again
        {"n1", a, 51, V::Duplicate},
        {"n1", a, 100000, V::NewEpoch}, // a restart of numbering far ahead replaces the older epoch
        {"n1", a, 100001, V::Next},
        {"n1", a, 53, V::Next}, // while the epoch in use goes on
    };
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
        SCOPED_TRACE(i);
        OriginGuard::Origin& origin = guard.find(steps[i].node, steps[i].instance, 0);
        EXPECT_EQ(guard.accept(origin, steps[i].sequence), steps[i].verdict);
    }
    EXPECT_EQ(guard.size(), 3u);
}

TEST(OriginGuardTest, StaysBoundedAndForgetsWhatWentQuiet) {
    OriginGuard guard(100, 1000, 2);
    const OriginGuard::Instance a{{1}}, b{{2}}, c{{3}};
    guard.accept(guard.find("n", a, 0), 7);
    guard.accept(guard.find("n", b, 0), 7);
    guard.accept(guard.find("n", c, 10), 7); // a, the least recently heard, goes
    EXPECT_EQ(guard.size(), 2u);
    EXPECT_EQ(guard.accept(guard.find("n", a, 20), 7), OriginGuard::Verdict::Next);
    EXPECT_EQ(guard.accept(guard.find("n", c, 30), 7), OriginGuard::Verdict::Duplicate);
    guard.find("n", b, 5000); // the others were quiet for longer than 1 s
    EXPECT_EQ(guard.size(), 1u);
}
