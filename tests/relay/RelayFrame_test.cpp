// The relay's wire frame, its subjects and its duplicate guard: pure code, no engine.
#include "RelayFrame.h"
#include "SequenceGuard.h"
#include "SubjectMap.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

RelayFrame sampleFrame() {
    RelayFrame frame;
    for (size_t i = 0; i < frame.origin.size(); ++i) {
        frame.origin[i] = static_cast<uint8_t>(0xf0 + i);
    }
    frame.sequence = 0x0102030405060708ull;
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

FrameError decode(const std::string& bytes, RelayFrame& out, size_t limit = 1 << 20) {
    return decodeFrame(bytes.data(), bytes.size(), limit, out);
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
        const std::string bytes = encodeFrame(frames[i]);
        RelayFrame back;
        ASSERT_EQ(decode(bytes, back, 4 << 20), FrameError::None);
        EXPECT_TRUE(back == frames[i]);
        EXPECT_EQ(encodeFrame(back), bytes);
    }
    // Big-endian integers at their offsets.
    const std::string bytes = encodeFrame(sampleFrame());
    EXPECT_EQ(bytes.substr(0, 8), std::string("VLR1\x01\0\0\0", 8));
    EXPECT_EQ(bytes.substr(24, 8), std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
    EXPECT_EQ(bytes.substr(40, 8), std::string("\xff\xff\xff\xf9\0\0\0\x01", 8));
    EXPECT_EQ(bytes.substr(48, 4 + 7), std::string("\0\0\0\x07"
                                                   "a topic",
                                                   11));
}

TEST(RelayFrameTest, RefusesEveryTruncationAndEveryDeparture) {
    const std::string good = encodeFrame(sampleFrame());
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
        {"version 2", changed(4, 2), 1 << 20, FrameError::BadVersion},
        {"reserved bit", changed(7, 1), 1 << 20, FrameError::Reserved},
        {"trailing byte", good + "x", 1 << 20, FrameError::TrailingBytes},
        {"over the bound", good, good.size() - 1, FrameError::Oversize},
        {"length beyond the end", hugeLength, 1 << 20, FrameError::Truncated},
        {"empty topic", encodeFrame(emptyTopic), 1 << 20, FrameError::EmptyTopic},
        {"message id", encodeFrame(badId), 1 << 20, FrameError::BadMessageId},
        {"session id", encodeFrame(badSession), 1 << 20, FrameError::BadSessionId},
        {"delivery mode 2", encodeFrame(badMode), 1 << 20, FrameError::BadDeliveryMode},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(decode(c.bytes, out, c.limit), c.error);
    }
    EXPECT_EQ(decode(good, out, good.size()), FrameError::None);
}

TEST(SubjectMapTest, HashesTopicBytesIntoOneToken) {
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
    EXPECT_EQ(interestSubject("d1", "abc"), "velmora.d1.m.abc.*");
    EXPECT_EQ(nodeOfSubject("velmora.d1.m.abc.hostA"), "hostA");
    EXPECT_EQ(nodeOfSubject("nodots"), "");

    for (const char* good : {"a", "host-1_B", "0123456789012345678901234567890123456789012345678901234567890123"}) {
        EXPECT_TRUE(validToken(good)) << good;
    }
    for (const char* bad :
         {"", "a.b", "a b", "a*", ">", "ü", "01234567890123456789012345678901234567890123456789012345678901234"}) {
        EXPECT_FALSE(validToken(bad)) << bad;
    }
}

TEST(SequenceGuardTest, RefusesWhatIsNotNewPerOriginAndForgetsTheOldest) {
    SequenceGuard guard(2);
    const SequenceGuard::Origin a{{1}}, b{{2}}, c{{3}};
    EXPECT_TRUE(guard.accept(a, 1));
    EXPECT_TRUE(guard.accept(a, 5)); // gaps are fine: numbers count every publish
    EXPECT_FALSE(guard.accept(a, 5));
    EXPECT_FALSE(guard.accept(a, 4));
    EXPECT_TRUE(guard.accept(b, 1)); // origins are independent
    EXPECT_TRUE(guard.accept(a, 6)); // a is now the most recent
    EXPECT_TRUE(guard.accept(c, 1)); // b, the oldest, is forgotten
    EXPECT_TRUE(guard.accept(b, 1));
    EXPECT_FALSE(guard.accept(c, 1));
}
