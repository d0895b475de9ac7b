// Two buses joined by two relays through one real nats-server on loopback, all
// in this process: what crosses, exactly and in order, what never loops, and
// what is dropped and counted. A raw engine client forges frames to show the
// receiving checks.
#include "Relay.h"
#include "BusMembership.h"
#include "IMessageSink.h"
#include "LocalTopic.h"
#include "MessageDispatcher.h"
#include "RelayFrame.h"
#include "Serializer.h"
#include "SubjectMap.h"
#include "TextPayload.h"
#include "support/LogCapture.h"
#include "support/NatsServer.h"
#include "support/Patience.h"

#include <gtest/gtest.h>
#include <nats/nats.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using support::eventually;

typedef boost::shared_ptr<LocalMessage> MessagePtr;

uint64_t wallMicros() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

const std::chrono::seconds Patience(60);

class PrivateBus : public MessageDispatcher {};

// Keeps every message it receives; leaves its own bus when destroyed.
class Collector : public IMessageSink {
public:
    explicit Collector(MessageDispatcher& b) : bus(b), membership(this, &b) {}

    void onMessage(MessagePtr m) override {
        std::lock_guard<std::mutex> guard(lock);
        messages.push_back(m);
        changed.notify_all();
    }
    bool waitFor(size_t count) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, Patience, [&] { return messages.size() >= count; });
    }
    std::vector<MessagePtr> received() {
        std::lock_guard<std::mutex> guard(lock);
        return messages;
    }
    size_t count() {
        std::lock_guard<std::mutex> guard(lock);
        return messages.size();
    }
    /// Lets every message go.
    void clear() {
        std::lock_guard<std::mutex> guard(lock);
        messages.clear();
    }

private:
    MessageDispatcher& bus;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<MessagePtr> messages;
    BusMembership membership; ///< last
};

MessagePtr message(const std::string& topic, const std::string& type = "", const std::string& text = "") {
    CommonMessageProperties properties;
    properties.targetTopic = topic;
    properties.messageType = type;
    MessagePtr m(new LocalMessage(properties));
    if (!text.empty()) {
        m->setPayload(boost::shared_ptr<ISerializable>(new TextPayload(text)));
    }
    return m;
}

std::string payloadText(const MessagePtr& m) {
    return Serializer::getInstance()->serialize(m->getPayload());
}

class RelayTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!support::natsServerAvailable()) {
            GTEST_SKIP() << "nats-server is not installed";
        }
        server.reset(new support::NatsServer);
    }

    void TearDown() override {
        relays.clear();
        server.reset();
    }

    RelayConfig settings(const std::string& node) {
        RelayConfig config;
        config.enabled = true;
        config.servers = {server->url()};
        config.domain = "test";
        config.node = node;
        // Generous: a loaded machine must not make a SubscribeTopic give up.
        config.subscribeWaitMs = 10000;
        // Under a sanitizer on a loaded machine a burst can take seconds to
        // cross; the age bound has a test of its own.
        config.maxLateMs = 120000;
        return config;
    }

    Relay& startRelay(const RelayConfig& config, MessageDispatcher& bus) {
        relays.emplace_back(new Relay(config, &bus, false));
        Relay& relay = *relays.back();
        relay.start();
        EXPECT_TRUE(eventually([&] { return relay.state() == Relay::State::Connected; })) << config.node;
        return relay;
    }

    /// The common case: relay A on bus1 and relay B on bus2.
    void startBoth(RelayConfig a, RelayConfig b) {
        relay1 = &startRelay(a, bus1);
        relay2 = &startRelay(b, bus2);
    }
    void startBoth() { startBoth(settings("hostA"), settings("hostB")); }

    static uint64_t count(const Relay& relay, RelayCounter counter) { return relay.stats().get(counter); }
    /// Whether the relay has received `messages` and come to an end with each.
    static bool handled(const Relay& relay, uint64_t messages) {
        uint64_t ended = 0;
        for (RelayCounter outcome :
             {RelayCounter::InDelivered, RelayCounter::InMalformed, RelayCounter::InEcho, RelayCounter::InNodeCollision,
              RelayCounter::InTopicMismatch, RelayCounter::InDuplicate, RelayCounter::InUnreadable,
              RelayCounter::InNotShared, RelayCounter::InBusRefused, RelayCounter::InForged, RelayCounter::InLate,
              RelayCounter::InOverBound}) {
            ended += count(relay, outcome);
        }
        return count(relay, RelayCounter::InReceived) == messages && ended == messages;
    }

    std::unique_ptr<support::NatsServer> server;
    PrivateBus bus1, bus2;
    std::vector<std::unique_ptr<Relay>> relays; ///< destroyed before the buses
    Relay* relay1 = nullptr;
    Relay* relay2 = nullptr;
};

// A raw engine client, to publish frames the relays would never write.
class RawClient {
public:
    explicit RawClient(const std::string& url) {
        EXPECT_EQ(natsConnection_ConnectTo(&connection, url.c_str()), NATS_OK);
    }
    ~RawClient() {
        natsSubscription_Destroy(recording);
        natsConnection_Destroy(connection);
    }
    void publish(const std::string& subject, const std::string& body) {
        EXPECT_EQ(natsConnection_Publish(connection, subject.c_str(), body.data(), static_cast<int>(body.size())),
                  NATS_OK);
        EXPECT_EQ(natsConnection_FlushTimeout(connection, 10000), NATS_OK);
    }
    /// Keeps what is published on `subject`, as any engine user may read it.
    void record(const std::string& subject) {
        ASSERT_EQ(natsConnection_SubscribeSync(&recording, connection, subject.c_str()), NATS_OK);
        ASSERT_EQ(natsConnection_FlushTimeout(connection, 10000), NATS_OK);
    }
    /// The next body recorded; empty when none came in time.
    std::string nextRecorded() {
        natsMsg* msg = nullptr;
        if (natsSubscription_NextMsg(&msg, recording, 60000) != NATS_OK) {
            return "";
        }
        const std::string body(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)));
        natsMsg_Destroy(msg);
        return body;
    }

private:
    natsConnection* connection = nullptr;
    natsSubscription* recording = nullptr;
};

/// A frame as another relay (origin byte `from`) of `node` would send it, with
/// fresh ids; its topic numbered as its origin.
RelayFrame forgedFrame(uint8_t from, uint64_t sequence, const std::string& topic, const std::string& type,
                       const std::string& node = "hostC") {
    RelayFrame frame;
    frame.origin[0] = from;
    frame.sequence = sequence;
    frame.topicSequence = sequence;
    frame.node = node;
    frame.sentAtMicros = wallMicros();
    frame.topic = topic;
    frame.messageType = type;
    frame.messageId = UUId().getValue();
    frame.sessionId = UUId::nil().getValue();
    return frame;
}

} // namespace

// Topics of any bytes cross exactly, with every property and the payload; a
// topic nobody subscribed on the far side delivers nothing there.
TEST_F(RelayTest, TopicsAndPropertiesCrossExactly) {
    startBoth();
    const std::vector<std::string> topics = {"plain",
                                             "with space",
                                             "cr\r\nlf\ttab",
                                             "dots.and.*.>",
                                             "#+/",
                                             "Gr\xc3\xbc\xc3\x9f"
                                             "e",
                                             std::string(10000, 'L'),
                                             "$reserved"};
    Collector remote(bus2);
    for (const std::string& topic : topics) {
        ASSERT_EQ(bus2.subscribe(&remote, topic), MessageDispatcher::Ok);
    }
    for (size_t i = 0; i < topics.size(); ++i) {
        CommonMessageProperties p;
        p.targetTopic = topics[i];
        p.replyTopic = "reply " + std::to_string(i) + "\r\n";
        p.messageType = "type\t" + std::to_string(i);
        p.priority = -static_cast<int32_t>(i) - 1;
        p.deliveryMode = i % 2 ? CommonMessageProperties::Persistent : CommonMessageProperties::NonPersistent;
        p.messageId = UUId("ABCDEF01-2345-4678-9ABC-DEF01234567" + std::to_string(i));
        p.sessionId = UUId("00000000-1111-4222-8333-44444444444" + std::to_string(i));
        p.userName = "zrp_user";
        MessagePtr m(new LocalMessage(p));
        if (i != 2) {
            m->setPayload(boost::shared_ptr<ISerializable>(new TextPayload("payload <&> " + topics[i].substr(0, 20))));
        }
        ASSERT_EQ(bus1.sendMessage(m), MessageDispatcher::Ok);
        bus1.sendMessage(message("unsubscribed " + std::to_string(i)));
    }
    ASSERT_TRUE(remote.waitFor(topics.size()));
    const std::vector<MessagePtr> got = remote.received();
    ASSERT_EQ(got.size(), topics.size());
    for (size_t i = 0; i < topics.size(); ++i) {
        SCOPED_TRACE(i);
        const MessagePtr& m = got[i];
        EXPECT_EQ(m->getTargetTopic(), topics[i]);
        EXPECT_EQ(m->getReplyTopic(), "reply " + std::to_string(i) + "\r\n");
        EXPECT_EQ(m->getMessageType(), "type\t" + std::to_string(i));
        EXPECT_EQ(m->getPriority(), -static_cast<int32_t>(i) - 1);
        EXPECT_EQ(m->getDeliveryMode(),
                  i % 2 ? CommonMessageProperties::Persistent : CommonMessageProperties::NonPersistent);
        EXPECT_EQ(m->getMessageId().getValue(), "ABCDEF01-2345-4678-9ABC-DEF01234567" + std::to_string(i));
        EXPECT_EQ(m->getSessionId().getValue(), "00000000-1111-4222-8333-44444444444" + std::to_string(i));
        EXPECT_EQ(m->getUserName(), "zrp_user");
        if (i == 2) {
            EXPECT_FALSE(m->getPayload());
        } else {
            EXPECT_EQ(payloadText(m), payloadText(message("x", "", "payload <&> " + topics[i].substr(0, 20))));
        }
    }
    EXPECT_EQ(count(*relay2, RelayCounter::InMalformed), 0u);
    EXPECT_EQ(count(*relay2, RelayCounter::InTopicMismatch), 0u);
}

// Each side's subscribers get each message once: nothing relayed is published
// again, and the engine never returns a relay's own messages.
TEST_F(RelayTest, NothingLoops) {
    startBoth();
    Collector one(bus1), two(bus2);
    bus1.subscribe(&one, "t");
    bus2.subscribe(&two, "t");
    for (int i = 0; i < 100; ++i) {
        bus1.sendMessage(message("t", "from1"));
    }
    for (int i = 0; i < 50; ++i) {
        bus2.sendMessage(message("t", "from2"));
    }
    ASSERT_TRUE(one.waitFor(150));
    ASSERT_TRUE(two.waitFor(150));
    // A last message from each side, after which nothing more may be on its way.
    bus1.sendMessage(message("t", "end1"));
    bus2.sendMessage(message("t", "end2"));
    ASSERT_TRUE(one.waitFor(152));
    ASSERT_TRUE(two.waitFor(152));
    // Had anything relayed gone out again, the taps would have seen more.
    EXPECT_EQ(one.count(), 152u);
    EXPECT_EQ(two.count(), 152u);
    EXPECT_EQ(count(*relay1, RelayCounter::OutSeen), 101u);
    EXPECT_EQ(count(*relay2, RelayCounter::OutSeen), 51u);
    // Counted once the bus has taken the message, which its sinks may have before.
    EXPECT_TRUE(eventually([&] { return handled(*relay1, 51); })) << relay1->stats().summary();
    EXPECT_TRUE(eventually([&] { return handled(*relay2, 101); })) << relay2->stats().summary();
    EXPECT_EQ(count(*relay1, RelayCounter::InDelivered), 51u);
    EXPECT_EQ(count(*relay2, RelayCounter::InDelivered), 101u);
    for (Relay* relay : {relay1, relay2}) {
        EXPECT_EQ(count(*relay, RelayCounter::InEcho), 0u);
        EXPECT_EQ(count(*relay, RelayCounter::InDuplicate), 0u);
    }
}

// One origin's messages reach the other side in the order its bus accepted
// them, across topics too.
TEST_F(RelayTest, OneSendersOrderHoldsAcrossTwentyTopics) {
    RelayConfig a = settings("hostA");
    a.outboundQueue = 20000;
    startBoth(a, settings("hostB"));
    Collector remote(bus2);
    for (int t = 0; t < 20; ++t) {
        bus2.subscribe(&remote, "topic " + std::to_string(t));
    }
    const int total = 20 * 1000;
    for (int i = 0; i < total; ++i) {
        bus1.sendMessage(message("topic " + std::to_string(i % 20), std::to_string(i)));
    }
    ASSERT_TRUE(remote.waitFor(total)) << remote.count() << " of " << total << "; " << relay1->stats().summary();
    const std::vector<MessagePtr> got = remote.received();
    int inversions = 0;
    for (int i = 0; i < total; ++i) {
        inversions += got[static_cast<size_t>(i)]->getMessageType() != std::to_string(i);
    }
    EXPECT_EQ(inversions, 0);
    EXPECT_EQ(relay1->stats().outDropped(), 0u);
}

// A burst of one topic goes out several messages to an engine message, and
// arrives whole, once each and in order; another topic now and then ends a
// pack, so order holds across packs too. With batching off, each message is
// an engine message of its own, as relays that read only those need.
TEST_F(RelayTest, ABurstCrossesInFewerEngineMessagesInOrder) {
    for (size_t maxBatch : {kMaxBatchMessages, size_t(1)}) {
        SCOPED_TRACE(maxBatch);
        PrivateBus from, to;
        RelayConfig a = settings("hostA" + std::to_string(maxBatch));
        a.outboundQueue = 50000;
        a.maxBatchMessages = maxBatch;
        Relay& sender = startRelay(a, from);
        Relay& receiver = startRelay(settings("hostB" + std::to_string(maxBatch)), to);
        Collector remote(to);
        to.subscribe(&remote, "burst");
        to.subscribe(&remote, "between");
        const int total = 20000;
        for (int i = 0; i < total; ++i) {
            from.sendMessage(message(i % 1000 == 999 ? "between" : "burst", std::to_string(i), "p"));
        }
        ASSERT_TRUE(remote.waitFor(total)) << remote.count() << " of " << total << "; " << sender.stats().summary();
        const std::vector<MessagePtr> got = remote.received();
        int misplaced = 0;
        for (int i = 0; i < total; ++i) {
            misplaced += got[static_cast<size_t>(i)]->getMessageType() != std::to_string(i);
        }
        EXPECT_EQ(misplaced, 0);
        EXPECT_EQ(count(sender, RelayCounter::OutPublished), static_cast<uint64_t>(total));
        EXPECT_TRUE(eventually([&] { return handled(receiver, static_cast<uint64_t>(total)); }))
            << receiver.stats().summary();
        EXPECT_EQ(count(receiver, RelayCounter::InReceived), static_cast<uint64_t>(total));
        EXPECT_EQ(count(receiver, RelayCounter::InDelivered), static_cast<uint64_t>(total));
        EXPECT_EQ(count(receiver, RelayCounter::InDuplicate), 0u);
        EXPECT_EQ(count(receiver, RelayCounter::InMalformed), 0u);
        const uint64_t frames = count(sender, RelayCounter::OutFrames);
        EXPECT_EQ(count(receiver, RelayCounter::InFrames), frames);
        if (maxBatch == 1) {
            EXPECT_EQ(frames, static_cast<uint64_t>(total));
        } else {
            // At least the 20 topic changes end packs; a sender that never
            // fell behind would send one message each.
            EXPECT_GE(frames, 40u);
            EXPECT_LT(frames, static_cast<uint64_t>(total)) << sender.stats().summary();
        }
        relays.clear(); // before their buses
    }
}

// Messages that keep coming, a pair at a time with short pauses, are gathered
// into packs across the pauses; without the wait each pause would end a pack.
TEST_F(RelayTest, AStreamIsGatheredAcrossShortPauses) {
    RelayConfig a = settings("hostA");
    a.batchWaitUs = 10000;
    startBoth(a, settings("hostB"));
    Collector remote(bus2);
    bus2.subscribe(&remote, "stream");
    const int pairs = 200;
    for (int i = 0; i < pairs; ++i) {
        bus1.sendMessage(message("stream", std::to_string(2 * i)));
        bus1.sendMessage(message("stream", std::to_string(2 * i + 1)));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ASSERT_TRUE(remote.waitFor(2 * pairs)) << relay1->stats().summary();
    const std::vector<MessagePtr> got = remote.received();
    int misplaced = 0;
    for (int i = 0; i < 2 * pairs; ++i) {
        misplaced += got[static_cast<size_t>(i)]->getMessageType() != std::to_string(i);
    }
    EXPECT_EQ(misplaced, 0);
    EXPECT_LT(count(*relay1, RelayCounter::OutFrames), static_cast<uint64_t>(pairs) / 2) << relay1->stats().summary();
}

// A batch that is not exactly what a relay writes is refused whole; the
// duplicate guard and the counters look at each message of one that is.
TEST_F(RelayTest, ReceivedBatchesAreCheckedMessageByMessage) {
    startBoth();
    Collector remote(bus2);
    bus2.subscribe(&remote, "batched");
    RawClient raw(server->url());
    const std::string subject = messageSubject("test", topicHash("batched"), "hostC");
    std::vector<RelayFrame> batch;
    for (uint64_t i = 0; i < 3; ++i) {
        batch.push_back(forgedFrame(0xbb, 20 + i, "batched", "first " + std::to_string(i)));
    }
    std::vector<RelayFrame> spoilt = batch;
    spoilt[0].sequence = 30;
    spoilt[2].messageId = "not an id";
    // Numbers 21 to 23: 21 and 22 were delivered already, 23 is new.
    std::vector<RelayFrame> overlapping = batch;
    overlapping[0].sequence = 21;
    overlapping[0].topicSequence = 21;
    overlapping[2].messageType = "new";
    raw.publish(subject, encodeBatch(batch));
    raw.publish(subject, encodeBatch(spoilt));
    raw.publish(subject, encodeBatch(overlapping));
    // One origin's frames are handled in order: once its marker is in, the rest are.
    raw.publish(subject, encodeFrame(forgedFrame(0xbb, 30, "batched", "marker")));
    ASSERT_TRUE(remote.waitFor(5)) << relay2->stats().summary();
    // Counted once the bus has taken it: then every earlier count is in too.
    ASSERT_TRUE(eventually([&] { return count(*relay2, RelayCounter::InDelivered) == 5; }));
    std::vector<std::string> types;
    for (const MessagePtr& m : remote.received()) {
        types.push_back(m->getMessageType());
    }
    EXPECT_EQ(types, (std::vector<std::string>{"first 0", "first 1", "first 2", "new", "marker"}));
    EXPECT_EQ(count(*relay2, RelayCounter::InReceived), 3u + 1u + 3u + 1u);
    EXPECT_EQ(count(*relay2, RelayCounter::InMalformed), 1u);
    EXPECT_EQ(count(*relay2, RelayCounter::InDuplicate), 2u);
    EXPECT_EQ(count(*relay2, RelayCounter::InDelivered), 5u);
    EXPECT_EQ(count(*relay2, RelayCounter::InLost), 30u - 23u - 1u);
}

// A subscription returns once the engine has the interest, so a message sent
// on the other side right after it is delivered.
TEST_F(RelayTest, SubscribeThenSendIsDelivered) {
    startBoth();
    Collector remote(bus2);
    const int rounds = 50;
    for (int i = 0; i < rounds; ++i) {
        const std::string topic = "fresh " + std::to_string(i);
        ASSERT_EQ(bus2.subscribe(&remote, topic), MessageDispatcher::Ok);
        bus1.sendMessage(message(topic, std::to_string(i)));
    }
    ASSERT_TRUE(remote.waitFor(rounds));
    EXPECT_EQ(count(*relay2, RelayCounter::SubsWaitTimeouts), 0u);
    EXPECT_EQ(count(*relay2, RelayCounter::SubsActive), static_cast<uint64_t>(rounds));
}

// The last local subscriber leaving ends the engine subscription: the engine
// stops sending that topic here.
TEST_F(RelayTest, UnsubscribingEndsTheEngineInterest) {
    startBoth();
    Collector remote(bus2);
    bus2.subscribe(&remote, "gone");
    bus2.subscribe(&remote, "marker");
    bus1.sendMessage(message("gone", "before"));
    ASSERT_TRUE(remote.waitFor(1));
    bus2.unsubscribe(&remote, "gone");
    ASSERT_TRUE(eventually([&] { return count(*relay2, RelayCounter::SubsActive) == 1; }));
    const uint64_t received = count(*relay2, RelayCounter::InReceived);
    bus1.sendMessage(message("gone", "after"));
    bus1.sendMessage(message("marker", "marker"));
    ASSERT_TRUE(remote.waitFor(2));
    // One origin's order: had "after" been routed here, it would have come first.
    EXPECT_EQ(count(*relay2, RelayCounter::InReceived), received + 1);
    EXPECT_EQ(remote.received().back()->getMessageType(), "marker");
}

// A message over the engine's bound stays local and is counted; the next one
// crosses.
TEST_F(RelayTest, AnOversizeMessageStaysLocal) {
    RelayConfig a = settings("hostA");
    a.maxFrameBytes = 4096;
    startBoth(a, settings("hostB"));
    Collector local(bus1), remote(bus2);
    bus1.subscribe(&local, "big");
    bus2.subscribe(&remote, "big");
    bus1.sendMessage(message("big", "large", std::string(8192, 'x')));
    bus1.sendMessage(message("big", "small", "x"));
    ASSERT_TRUE(local.waitFor(2));
    ASSERT_TRUE(remote.waitFor(1));
    EXPECT_EQ(remote.received()[0]->getMessageType(), "small");
    EXPECT_EQ(count(*relay1, RelayCounter::OutDroppedTooLarge), 1u);
}

// A queue that cannot keep up drops the newest and counts each drop; what was
// not dropped arrives, in order, and nothing else does.
TEST_F(RelayTest, AFullQueueDropsAndCounts) {
    support::LogCapture log;
    RelayConfig a = settings("hostA");
    a.outboundQueue = 2;
    startBoth(a, settings("hostB"));
    Collector remote(bus2);
    bus2.subscribe(&remote, "burst");
    const int total = 5000;
    const std::string text(4096, 'p');
    for (int i = 0; i < total; ++i) {
        bus1.sendMessage(message("burst", std::to_string(i), text));
    }
    ASSERT_TRUE(eventually([&] {
        return count(*relay1, RelayCounter::OutPublished) + count(*relay1, RelayCounter::OutDroppedQueue) == total;
    })) << relay1->stats().summary();
    const uint64_t published = count(*relay1, RelayCounter::OutPublished);
    EXPECT_GT(count(*relay1, RelayCounter::OutDroppedQueue), 0u);
    // A marker once the queue has room again: what it follows has arrived.
    ASSERT_TRUE(eventually([&] {
        return bus1.sendMessage(message("burst", "marker")) == MessageDispatcher::Ok &&
               count(*relay1, RelayCounter::OutPublished) > published;
    }));
    ASSERT_TRUE(eventually([&] {
        const std::vector<MessagePtr> got = remote.received();
        return !got.empty() && got.back()->getMessageType() == "marker";
    })) << relay2->stats().summary();
    std::vector<MessagePtr> got = remote.received();
    while (got.back()->getMessageType() == "marker") {
        got.pop_back();
    }
    EXPECT_EQ(got.size(), published);
    int last = -1;
    for (const MessagePtr& m : got) {
        EXPECT_GT(std::stoi(m->getMessageType()), last);
        last = std::stoi(m->getMessageType());
    }
    // The tap runs on the senders' threads and only counts; the relay's own
    // thread says so in the log.
    EXPECT_TRUE(eventually([&] {
        return log.text().find("the outbound queue is full; a message stays local (out.dropped.queue") !=
               std::string::npos;
    })) << log.text();
}

// The tap is called on the threads that send; once stop has returned, none of
// them reaches the relay again, though they go on sending while it stops and
// after it is gone.
TEST_F(RelayTest, StopEndsTheTapWhileSendersRun) {
    startBoth();
    std::atomic<bool> done{false};
    std::atomic<uint64_t> sent{0};
    std::vector<std::thread> senders;
    for (int i = 0; i < 4; ++i) {
        senders.emplace_back([&] {
            while (!done) {
                bus1.sendMessage(message("busy"));
                ++sent;
            }
        });
    }
    ASSERT_TRUE(eventually([&] { return count(*relay1, RelayCounter::OutSeen) > 1000; }));
    relay1->stop();
    const uint64_t seen = count(*relay1, RelayCounter::OutSeen);
    const uint64_t sentAtStop = sent.load();
    ASSERT_TRUE(eventually([&] { return sent.load() > sentAtStop + 1000; }));
    EXPECT_EQ(count(*relay1, RelayCounter::OutSeen), seen);
    relays.front().reset(); // senders still running
    const uint64_t sentAtDestruction = sent.load();
    ASSERT_TRUE(eventually([&] { return sent.load() > sentAtDestruction + 1000; }));
    done = true;
    for (std::thread& t : senders) {
        t.join();
    }
}

// share_prefixes keeps every other topic on its host, both ways.
TEST_F(RelayTest, OnlySharedTopicsCross) {
    RelayConfig a = settings("hostA"), b = settings("hostB");
    a.sharePrefixes = {"pub/"};
    b.sharePrefixes = {"pub/", "priv/"}; // b would take priv/, a never sends it
    startBoth(a, b);
    Collector local(bus1), remote(bus2);
    for (const char* topic : {"pub/x", "priv/x"}) {
        bus1.subscribe(&local, topic);
        bus2.subscribe(&remote, topic);
    }
    bus1.sendMessage(message("priv/x", "private"));
    bus1.sendMessage(message("pub/x", "public"));
    ASSERT_TRUE(local.waitFor(2));
    ASSERT_TRUE(remote.waitFor(1));
    // One origin's order: had the private one crossed, it would have come first.
    EXPECT_EQ(remote.received()[0]->getMessageType(), "public");
    EXPECT_EQ(count(*relay1, RelayCounter::OutDroppedNotShared), 1u);
    // Each follows on the engine only the topics it shares.
    EXPECT_EQ(count(*relay1, RelayCounter::SubsActive), 1u);
    EXPECT_EQ(count(*relay2, RelayCounter::SubsActive), 2u);
}

// A topic that starts with the host-local mark (the health probe's) is not
// followed on the engine and its messages stay on their bus, while the other
// topics of the same sender cross as ever.
TEST_F(RelayTest, HostLocalTopicsStayOnTheirHost) {
    startBoth();
    Collector local(bus1), remote(bus2);
    const std::string probe = std::string(1, kLocalTopicMark) + "talvane.health.1";
    bus1.subscribe(&local, probe);
    bus2.subscribe(&remote, probe);
    bus2.subscribe(&remote, "marker");
    bus1.sendMessage(message(probe, "probe"));
    bus1.sendMessage(message("marker", "marker"));
    ASSERT_TRUE(local.waitFor(1));
    ASSERT_TRUE(remote.waitFor(1));
    // One origin's order: had the probe crossed, it would have come first.
    EXPECT_EQ(remote.received()[0]->getMessageType(), "marker");
    EXPECT_EQ(count(*relay1, RelayCounter::OutDroppedNotShared), 1u);
    EXPECT_EQ(count(*relay1, RelayCounter::SubsActive), 0u);
    EXPECT_EQ(count(*relay2, RelayCounter::SubsActive), 1u);
}

// What arrives is checked before it reaches the bus: malformed frames, frames
// whose topic is not the subscription's, replays, our own node name used by
// another relay, payloads this host cannot read. Only the genuine one is delivered.
TEST_F(RelayTest, ReceivedFramesAreCheckedBeforeDelivery) {
    startBoth();
    Collector remote(bus2);
    bus2.subscribe(&remote, "checked");
    RawClient raw(server->url());
    const std::string subjectFromC = messageSubject("test", topicHash("checked"), "hostC");
    const RelayFrame frame = forgedFrame(0xcc, 10, "checked", "genuine");

    RelayFrame otherTopic = frame;
    otherTopic.topic = "not checked";
    RelayFrame unreadable = frame;
    unreadable.sequence = 11;
    unreadable.topicSequence = 11;
    unreadable.payload = "<x:Unknown xmlns:x=\"urn:unknown\"/>";
    RelayFrame replay = frame;
    replay.messageType = "replay";
    RelayFrame collision = frame;
    collision.node = "hostB";
    const RelayFrame marker = forgedFrame(0xcc, 12, "checked", "marker");

    raw.publish(subjectFromC, "VLR1 not a frame");
    raw.publish(subjectFromC, encodeFrame(otherTopic));
    raw.publish(messageSubject("test", topicHash("checked"), "hostB"), encodeFrame(collision));
    raw.publish(subjectFromC, encodeFrame(frame));
    raw.publish(subjectFromC, encodeFrame(replay));
    raw.publish(subjectFromC, encodeFrame(unreadable));
    raw.publish(subjectFromC, encodeFrame(marker));
    ASSERT_TRUE(eventually([&] { return handled(*relay2, 7); })) << relay2->stats().summary();
    ASSERT_TRUE(remote.waitFor(2));
    ASSERT_TRUE(eventually([&] { return count(*relay2, RelayCounter::InDelivered) == 2; }));
    ASSERT_EQ(remote.count(), 2u);
    EXPECT_EQ(remote.received()[0]->getMessageType(), "genuine");
    const struct {
        RelayCounter counter;
        uint64_t value;
    } expected[] = {
        {RelayCounter::InMalformed, 1}, {RelayCounter::InTopicMismatch, 1}, {RelayCounter::InNodeCollision, 1},
        {RelayCounter::InDelivered, 2}, {RelayCounter::InDuplicate, 1},     {RelayCounter::InUnreadable, 1},
        {RelayCounter::InEcho, 0},      {RelayCounter::InLost, 0},
    };
    for (const auto& e : expected) {
        EXPECT_EQ(count(*relay2, e.counter), e.value) << RelayStats::name(e.counter);
    }
}

// The engine down when the relay starts: it starts at once, local delivery
// goes on, and messages flow once the engine is up.
TEST_F(RelayTest, StartsWhileTheEngineIsDownAndCatchesUp) {
    const std::string url = server->url();
    server->kill(SIGKILL);
    RelayConfig a = settings("hostA"), b = settings("hostB");
    relays.emplace_back(new Relay(a, &bus1, false));
    relays.emplace_back(new Relay(b, &bus2, false));
    relay1 = relays[0].get();
    relay2 = relays[1].get();
    relay1->start();
    relay2->start();
    EXPECT_NE(relay1->state(), Relay::State::Connected);
    Collector local(bus1), remote(bus2);
    bus1.subscribe(&local, "t");
    bus2.subscribe(&remote, "t"); // does not wait: the engine is down
    bus1.sendMessage(message("t", "while down"));
    ASSERT_TRUE(local.waitFor(1));

    server->start();
    ASSERT_TRUE(eventually(
        [&] { return relay1->state() == Relay::State::Connected && relay2->state() == Relay::State::Connected; }));
    // Once B's interest is on the engine, A's messages cross.
    ASSERT_TRUE(eventually([&] {
        bus1.sendMessage(message("t", "probe"));
        return remote.count() > 0;
    }));
    EXPECT_EQ(count(*relay1, RelayCounter::OutDroppedDisconnected), 0u);
}

// With one engine user per node, allowed to publish only under its own node
// name, a relay that claims another node's name is refused by the server: its
// messages reach nobody, and it counts the refusals.
TEST(RelayPermissionsTest, TheEngineBindsTheOriginToItsUser) {
    if (!support::natsServerAvailable()) {
        GTEST_SKIP() << "nats-server is not installed";
    }
    const std::string dir = support::makeTempDir("relay-permissions");
    auto writeFile = [&](const std::string& name, const std::string& text) {
        const std::string path = dir + "/" + name;
        std::ofstream(path) << text;
        ::chmod(path.c_str(), 0600);
        return path;
    };
    std::string users;
    for (const char* node : {"hostA", "hostB"}) {
        users += std::string("{ user: ") + node + ", password: pw-" + node +
                 ", permissions: { publish: [\"velmora.test.m.*." + node +
                 "\"], subscribe: [\"velmora.test.m.*.*\"] } }\n";
    }
    const std::string conf = writeFile("server.conf", "authorization { users: [\n" + users + "] }\n");
    support::NatsServer server({"-c", conf});

    PrivateBus bus1, bus2, bus3;
    auto settings = [&](const std::string& node, const std::string& user) {
        RelayConfig config;
        config.enabled = true;
        config.servers = {server.url()};
        config.domain = "test";
        config.node = node;
        config.user = user;
        config.passwordFile = writeFile(user + ".password", "pw-" + user + "\n");
        config.subscribeWaitMs = 10000;
        return config;
    };
    Relay a(settings("hostA", "hostA"), &bus1, false), b(settings("hostB", "hostB"), &bus2, false);
    // hostB's credentials, hostA's name.
    Relay forger(settings("hostA", "hostB"), &bus3, false);
    for (Relay* relay : {&a, &b, &forger}) {
        relay->start();
        ASSERT_TRUE(eventually([&] { return relay->state() == Relay::State::Connected; }));
    }
    Collector remote(bus2);
    bus2.subscribe(&remote, "t");
    bus3.sendMessage(message("t", "forged"));
    ASSERT_TRUE(eventually([&] { return forger.stats().get(RelayCounter::EnginePermissionErrors) > 0; }))
        << forger.stats().summary();
    bus1.sendMessage(message("t", "genuine"));
    ASSERT_TRUE(remote.waitFor(1));
    // The server refused the forged publish before the genuine one was sent.
    ASSERT_EQ(remote.count(), 1u);
    EXPECT_EQ(remote.received()[0]->getMessageType(), "genuine");
    EXPECT_EQ(b.stats().get(RelayCounter::InNodeCollision), 0u);
    for (Relay* relay : {&a, &b, &forger}) {
        relay->stop();
    }
    std::system(("rm -rf '" + dir + "'").c_str());
}

// TLS with the server's certificate checked against the configured CA: a relay
// with the CA connects and messages cross; one that trusts another CA never
// connects (and its messages stay local, counted once the engine is missing).
TEST(RelayTlsTest, TheServerIsCheckedAgainstTheConfiguredCa) {
    if (!support::natsServerAvailable() || std::system("command -v openssl >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "nats-server or openssl is not installed";
    }
    const std::string dir = support::makeTempDir("relay-tls");
    // Two CAs; the server's certificate, for 127.0.0.1, is signed by the first.
    const std::string make =
        "cd '" + dir +
        "' && for ca in ca other; do openssl req -x509 -newkey rsa:2048 -nodes -days 1 "
        "-subj /CN=$ca -keyout $ca.key -out $ca.pem 2>/dev/null || exit 1; done && "
        "openssl req -newkey rsa:2048 -nodes -subj /CN=server -keyout server.key -out server.csr 2>/dev/null && "
        "printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 "
        "-extfile san.ext -out server.pem 2>/dev/null";
    ASSERT_EQ(std::system(make.c_str()), 0);
    support::NatsServer server({"--tls", "--tlscert", dir + "/server.pem", "--tlskey", dir + "/server.key"});
    const std::string url = "tls://127.0.0.1:" + server.url().substr(server.url().rfind(':') + 1);

    PrivateBus bus1, bus2, bus3;
    auto settings = [&](const std::string& node, const std::string& ca) {
        RelayConfig config;
        config.enabled = true;
        config.servers = {url};
        config.domain = "test";
        config.node = node;
        config.tlsCa = dir + "/" + ca;
        config.subscribeWaitMs = 10000;
        config.outageBuffer = 0;
        return config;
    };
    Relay a(settings("hostA", "ca.pem"), &bus1, false), b(settings("hostB", "ca.pem"), &bus2, false);
    Relay misled(settings("hostC", "other.pem"), &bus3, false);
    for (Relay* relay : {&a, &b, &misled}) {
        relay->start();
    }
    for (Relay* relay : {&a, &b}) {
        ASSERT_TRUE(eventually([&] { return relay->state() == Relay::State::Connected; }));
    }
    Collector remote(bus2);
    bus2.subscribe(&remote, "t");
    bus1.sendMessage(message("t", "over TLS"));
    ASSERT_TRUE(remote.waitFor(1));
    EXPECT_EQ(remote.received()[0]->getMessageType(), "over TLS");

    bus3.sendMessage(message("t", "never"));
    ASSERT_TRUE(eventually([&] { return misled.stats().get(RelayCounter::OutDroppedDisconnected) == 1; }));
    EXPECT_NE(misled.state(), Relay::State::Connected);
    EXPECT_EQ(remote.count(), 1u);
    for (Relay* relay : {&a, &b, &misled}) {
        relay->stop();
    }
    std::system(("rm -rf '" + dir + "'").c_str());
}

// What any engine user can do on an engine without permissions, against the
// frames of hostA it can read: speak as hostA from its own subject, replay
// hostA's frame there or on hostA's own subject (also after the receiver's
// interest ended and came back), send hostA's origin with the highest number
// as its own, send a frame of the older layout. None of it silences hostA or
// delivers a second copy; every one is counted.
TEST_F(RelayTest, NoEngineUserSpeaksForAnotherNodeOrSilencesIt) {
    RelayConfig b = settings("hostB");
    b.maxLateMs = 600000; // the guard, not the age, must stop the replays here
    startBoth(settings("hostA"), b);
    Collector remote(bus2);
    bus2.subscribe(&remote, "t");
    RawClient raw(server->url());
    auto subjectOf = [](const std::string& node) { return messageSubject("test", topicHash("t"), node); };
    raw.record(subjectOf("hostA"));
    bus1.sendMessage(message("t", "genuine 0"));
    const std::string recorded = raw.nextRecorded();
    std::vector<RelayFrame> frames;
    ASSERT_EQ(decodeFrames(recorded.data(), recorded.size(), 1 << 20, frames), FrameError::None);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].node, "hostA");
    ASSERT_TRUE(remote.waitFor(1));

    RelayFrame claimsA = frames[0];
    claimsA.messageId = UUId().getValue();
    claimsA.sequence += 1;
    claimsA.topicSequence += 1;
    claimsA.messageType = "claims hostA";
    RelayFrame ownSubject = claimsA; // hostA's origin, named as hostC's, at the end of the numbers
    ownSubject.node = "hostC";
    ownSubject.sequence = UINT64_MAX;
    ownSubject.topicSequence = UINT64_MAX;
    ownSubject.messageType = "hostC with hostA's origin";
    RelayFrame legacy = forgedFrame(0xcc, 1, "t", "legacy");

    raw.publish(subjectOf("hostC"), encodeFrame(claimsA));
    raw.publish(subjectOf("hostC"), recorded);
    raw.publish(subjectOf("hostC"), encodeFrame(ownSubject));
    raw.publish(subjectOf("hostA"), recorded);
    raw.publish(subjectOf("hostC"), encodeFrame(legacy, kLegacyFrameVersion));
    ASSERT_TRUE(eventually([&] { return handled(*relay2, 6); })) << relay2->stats().summary();
    ASSERT_TRUE(remote.waitFor(2)); // the bus hands on what it took before the interest ends
    // The interest ends and comes back: the guard stays.
    bus2.unsubscribe(&remote, "t");
    ASSERT_TRUE(eventually([&] { return count(*relay2, RelayCounter::SubsActive) == 0; }));
    bus2.subscribe(&remote, "t");
    raw.publish(subjectOf("hostA"), recorded);

    const int genuine = 50;
    for (int i = 1; i <= genuine; ++i) {
        bus1.sendMessage(message("t", "genuine " + std::to_string(i)));
    }
    ASSERT_TRUE(eventually([&] { return handled(*relay2, 7u + genuine); })) << relay2->stats().summary();
    ASSERT_TRUE(remote.waitFor(count(*relay2, RelayCounter::InDelivered)));
    std::vector<std::string> fromA, others;
    for (const MessagePtr& m : remote.received()) {
        (m->getMessageType().rfind("genuine", 0) == 0 ? fromA : others).push_back(m->getMessageType());
    }
    ASSERT_EQ(fromA.size(), 1u + genuine);
    for (size_t i = 0; i <= genuine; ++i) {
        EXPECT_EQ(fromA[i], "genuine " + std::to_string(i));
    }
    // hostC may speak as itself, whatever id it uses: that is its own voice.
    EXPECT_EQ(others, (std::vector<std::string>{"hostC with hostA's origin"}));
    const struct {
        RelayCounter counter;
        uint64_t value;
    } expected[] = {
        {RelayCounter::InForged, 2},
        {RelayCounter::InDuplicate, 2},
        {RelayCounter::InMalformed, 1},
        {RelayCounter::InLost, 0},
        {RelayCounter::InDelivered, 2u + genuine},
    };
    for (const auto& e : expected) {
        EXPECT_EQ(count(*relay2, e.counter), e.value) << RelayStats::name(e.counter);
    }
}

// A relayed string obeys the text rule of SOAP input: one that XML cannot
// carry would break every subscriber's GetMessage reply, so the message is
// dropped and counted, and the rest flow on.
TEST_F(RelayTest, RelayedTextObeysTheRuleOfSoapInput) {
    startBoth();
    Collector remote(bus2);
    const std::string nulTopic("a\0b", 3);
    bus2.subscribe(&remote, "t");
    bus2.subscribe(&remote, nulTopic);
    RawClient raw(server->url());
    const struct {
        const char* what;
        std::function<void(RelayFrame&)> spoil;
    } cases[] = {
        {"a control character in the type", [](RelayFrame& f) { f.messageType = "bad\x01"; }},
        {"U+FFFE in the reply topic", [](RelayFrame& f) { f.replyTopic = "r\xef\xbf\xbe"; }},
        {"a lone surrogate in the user name", [](RelayFrame& f) { f.userName = "u\xed\xa0\x80"; }},
        {"a NUL in the reply topic", [](RelayFrame& f) { f.replyTopic = std::string("r\0x", 3); }},
        {"a NUL in the topic", [&](RelayFrame& f) { f.topic = nulTopic; }},
        {"bytes that are no UTF-8 in the payload",
         [](RelayFrame& f) { f.payload = "<p:Text xmlns:p=\"urn:oskavo:velmora:payload:1\">\xc0\xaf</p:Text>"; }},
    };
    uint64_t sequence = 0;
    for (const auto& c : cases) {
        RelayFrame frame = forgedFrame(0xcc, ++sequence, "t", c.what);
        c.spoil(frame);
        raw.publish(messageSubject("test", topicHash(frame.topic), "hostC"), encodeFrame(frame));
    }
    raw.publish(messageSubject("test", topicHash("t"), "hostC"),
                encodeFrame(forgedFrame(0xcc, ++sequence, "t", "genuine")));
    ASSERT_TRUE(remote.waitFor(1));
    ASSERT_TRUE(eventually([&] { return handled(*relay2, sequence); }));
    ASSERT_EQ(remote.count(), 1u);
    EXPECT_EQ(remote.received()[0]->getMessageType(), "genuine");
    EXPECT_EQ(count(*relay2, RelayCounter::InUnreadable), std::size(cases));
}

// What arrives late is dropped; a frame over the bound is refused; and the
// messages of one node may hold only so many bytes here until they are let go.
TEST_F(RelayTest, LateFramesAndHeldBytesAreBounded) {
    RelayConfig b = settings("hostB");
    b.maxLateMs = 5000;
    b.maxFrameBytes = 100 * 1000;
    b.maxInboundBytes = 200 * 1000;
    startBoth(settings("hostA"), b);
    Collector remote(bus2);
    bus2.subscribe(&remote, "t");
    RawClient raw(server->url());
    const std::string subject = messageSubject("test", topicHash("t"), "hostC");
    uint64_t sequence = 0;
    auto frameOf = [&](const std::string& type, size_t payloadBytes) {
        RelayFrame frame = forgedFrame(0xcc, ++sequence, "t", type);
        frame.payload = Serializer::getInstance()->serialize(
            boost::shared_ptr<ISerializable>(new TextPayload(std::string(payloadBytes, 'p'))));
        return frame;
    };
    RelayFrame late = frameOf("late", 10);
    late.sentAtMicros -= 6 * 1000 * 1000;
    raw.publish(subject, encodeFrame(late));
    raw.publish(subject, encodeFrame(frameOf("too large", 100 * 1000)));
    const int held = 10;
    for (int i = 0; i < held; ++i) {
        raw.publish(subject, encodeFrame(frameOf("held " + std::to_string(i), 50 * 1000)));
    }
    ASSERT_TRUE(eventually([&] { return handled(*relay2, sequence); })) << relay2->stats().summary();
    EXPECT_EQ(count(*relay2, RelayCounter::InLate), 1u);
    EXPECT_EQ(count(*relay2, RelayCounter::InMalformed), 1u);
    ASSERT_TRUE(remote.waitFor(count(*relay2, RelayCounter::InDelivered)));
    // As many as fit under 200 kB are held; the rest are dropped and counted.
    size_t heldBytes = 0;
    for (const MessagePtr& m : remote.received()) {
        heldBytes += payloadText(m).size();
    }
    EXPECT_LE(heldBytes, static_cast<size_t>(b.maxInboundBytes));
    EXPECT_GE(remote.count(), 3u);
    EXPECT_GT(count(*relay2, RelayCounter::InOverBound), 0u);
    EXPECT_EQ(remote.count() + count(*relay2, RelayCounter::InOverBound), static_cast<uint64_t>(held));
    // Once the sessions let them go, the node's messages are taken again.
    remote.clear();
    raw.publish(subject, encodeFrame(frameOf("after", 50 * 1000)));
    ASSERT_TRUE(remote.waitFor(1));
    EXPECT_EQ(remote.received()[0]->getMessageType(), "after");
    // The refused frame's number is missing from what followed.
    EXPECT_EQ(count(*relay2, RelayCounter::InLost), 1u);
}

// The engine paused for 5 s while one host sends steadily, with an outage
// buffer too small to hold the pause: every message sent is delivered, counted
// lost or counted late at the receiver, exactly; nothing twice, nothing out
// of order, and a line says how many were lost. Messages on a topic the
// receiver does not follow are not counted as lost.
TEST_F(RelayTest, LossesInAnEnginePauseAreCountedExactly) {
    support::LogCapture log;
    RelayConfig a = settings("hostA");
    a.outageBuffer = 64 * 1024;
    a.pingIntervalMs = 500;
    a.maxPingsOut = 2;
    a.reconnectWaitMs = 100;
    RelayConfig b = settings("hostB");
    b.pingIntervalMs = 500;
    b.maxPingsOut = 2;
    b.reconnectWaitMs = 100;
    startBoth(a, b);
    Collector remote(bus2);
    bus2.subscribe(&remote, "counted");
    std::atomic<int> sent{0};
    std::atomic<bool> done{false};
    std::thread sender([&] {
        while (!done) {
            bus1.sendMessage(message("counted", std::to_string(sent.load())));
            ++sent;
            bus1.sendMessage(message("not followed"));
            std::this_thread::sleep_for(std::chrono::milliseconds(2)); // a steady rate, not a measure
        }
    });
    ASSERT_TRUE(remote.waitFor(100));
    server->kill(SIGSTOP);
    std::this_thread::sleep_for(std::chrono::seconds(5)); // the fault's length
    server->kill(SIGCONT);
    ASSERT_TRUE(eventually([&] {
        return relay1->state() == Relay::State::Connected && relay2->state() == Relay::State::Connected &&
               remote.count() > 0 && std::stoi(remote.received().back()->getMessageType()) > sent.load() - 50;
    }));
    done = true;
    sender.join();
    // The last one sent, once it is in, closes the count.
    const int total = sent.load();
    ASSERT_TRUE(eventually([&] { return std::stoi(remote.received().back()->getMessageType()) == total - 1; }))
        << relay2->stats().summary();

    int last = -1;
    for (const MessagePtr& m : remote.received()) {
        const int index = std::stoi(m->getMessageType());
        ASSERT_GT(index, last);
        last = index;
    }
    const uint64_t delivered = remote.count();
    EXPECT_EQ(count(*relay1, RelayCounter::OutDroppedQueue), 0u);
    EXPECT_EQ(delivered + count(*relay2, RelayCounter::InLost) + count(*relay2, RelayCounter::InLate),
              static_cast<uint64_t>(total))
        << relay1->stats().summary() << "\n"
        << relay2->stats().summary();
    // A frame the client wrote again after the reconnect may come twice; the
    // guard drops it (in.duplicate), and the order check above shows none delivered twice.
    const uint64_t lost = count(*relay2, RelayCounter::InLost);
    const std::regex lossLine("lost ([0-9]+) message\\(s\\) of hostA between ");
    EXPECT_TRUE(eventually([&] {
        uint64_t told = 0;
        for (const std::string& line : log.lines()) {
            std::smatch match;
            if (std::regex_search(line, match, lossLine)) {
                told += std::stoull(match[1]);
            }
        }
        return told == lost;
    })) << log.text();
    // The sender does not claim that nothing was lost in the silence before it noticed.
    EXPECT_TRUE(std::regex_search(log.text(), std::regex("reconnected to .* s; [0-9]+ message\\(s\\) dropped here "
                                                         "meanwhile, and up to [1-9][0-9]* sent before the loss")))
        << log.text();
}
