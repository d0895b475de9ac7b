// The host's message bus: status codes, fan-out and its order, unsubscribing
// while deliveries run, and sinks that throw or go away.
#include "MessageDispatcher.h"
#include "BusMembership.h"
#include "IMessageSink.h"
#include "support/LogCapture.h"
#include "support/Patience.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace {

using support::kPatience;
using support::Latch;

MessageDispatcher* bus() {
    return MessageDispatcher::getInstance();
}

// Each test uses topics of its own, so tests never see each other's messages.
std::string topicName(const std::string& suffix) {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string(info->name()) + "/" + suffix;
}

boost::shared_ptr<LocalMessage> message(const std::string& topic, const std::string& type = "") {
    CommonMessageProperties properties;
    properties.targetTopic = topic;
    properties.messageType = type;
    return boost::shared_ptr<LocalMessage>(new LocalMessage(properties));
}

// Records what it receives and on which thread.
class RecordingSink : public IMessageSink {
public:
    void onMessage(boost::shared_ptr<LocalMessage> m) override {
        std::lock_guard<std::mutex> guard(lock);
        types.push_back(m->getMessageType());
        threads.push_back(std::this_thread::get_id());
        changed.notify_all();
    }

    bool waitFor(size_t count) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, kPatience, [&] { return types.size() >= count; });
    }

    std::vector<std::string> received() {
        std::lock_guard<std::mutex> guard(lock);
        return types;
    }

    std::vector<std::thread::id> callers() {
        std::lock_guard<std::mutex> guard(lock);
        return threads;
    }

private:
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> types;
    std::vector<std::thread::id> threads;
    BusMembership membership{this}; ///< last
};

std::vector<std::string> numbered(const std::string& prefix, int count) {
    std::vector<std::string> result;
    for (int i = 0; i < count; ++i) {
        result.push_back(prefix + std::to_string(i));
    }
    return result;
}

} // namespace

TEST(MessageDispatcherTest, StatusCodes) {
    RecordingSink sink;
    const std::string topic = topicName("t");
    struct Case {
        const char* what;
        int32_t status;
        int32_t expected;
    };
    const Case cases[] = {
        {"subscribe", bus()->subscribe(&sink, topic), MessageDispatcher::Ok},
        {"subscribe again", bus()->subscribe(&sink, topic), MessageDispatcher::Ok},
        {"subscribe null sink", bus()->subscribe(nullptr, topic), MessageDispatcher::NullSink},
        {"subscribe empty topic", bus()->subscribe(&sink, ""), MessageDispatcher::EmptyTopic},
        {"send null", bus()->sendMessage(boost::shared_ptr<LocalMessage>()), MessageDispatcher::NullMessage},
        {"send to empty topic", bus()->sendMessage(message("")), MessageDispatcher::EmptyTopic},
        {"send without subscriber", bus()->sendMessage(message(topicName("nobody"))), MessageDispatcher::Ok},
        {"unsubscribe other topic", bus()->unsubscribe(&sink, topicName("other")), MessageDispatcher::Ok},
        {"unsubscribe null sink", bus()->unsubscribe(nullptr, ""), MessageDispatcher::NullSink},
        {"unsubscribe", bus()->unsubscribe(&sink, topic), MessageDispatcher::Ok},
        {"unsubscribe again", bus()->unsubscribe(&sink, topic), MessageDispatcher::Ok},
        {"unsubscribe all, nothing left", bus()->unsubscribe(&sink, ""), MessageDispatcher::Ok},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.status, c.expected);
        EXPECT_NE(c.status, 3);
    }
    RecordingSink never;
    EXPECT_EQ(bus()->unsubscribe(&never, ""), MessageDispatcher::Ok);
    EXPECT_EQ(bus()->unsubscribe(&never, topic), MessageDispatcher::Ok);
}

// Topics match exactly; every subscriber gets every message once, in order, on a
// bus thread; subscribing twice changes nothing.
TEST(MessageDispatcherTest, FanOutInOrderOnBusThreads) {
    const std::string topic = topicName("news");
    const std::string near[] = {topicName("News"), topicName("news "), topicName("new"), topicName("news/sub")};
    const int sinks = 50;
    const int messages = 300;
    std::vector<std::unique_ptr<RecordingSink>> subscribers;
    for (int i = 0; i < sinks; ++i) {
        subscribers.emplace_back(new RecordingSink);
        ASSERT_EQ(bus()->subscribe(subscribers.back().get(), topic), 0);
        ASSERT_EQ(bus()->subscribe(subscribers.back().get(), topic), 0);
    }
    RecordingSink bystander;
    for (const std::string& other : near) {
        ASSERT_EQ(bus()->subscribe(&bystander, other), 0);
    }
    for (int i = 0; i < messages; ++i) {
        ASSERT_EQ(bus()->sendMessage(message(topic, "m" + std::to_string(i))), 0);
    }
    // The bystander's marker comes after everything sent on the other topic.
    ASSERT_EQ(bus()->sendMessage(message(near[0], "marker")), 0);

    const std::vector<std::string> expected = numbered("m", messages);
    for (auto& sink : subscribers) {
        ASSERT_TRUE(sink->waitFor(messages));
        EXPECT_EQ(sink->received(), expected);
        for (std::thread::id caller : sink->callers()) {
            ASSERT_NE(caller, std::this_thread::get_id());
        }
    }
    ASSERT_TRUE(bystander.waitFor(1));
    EXPECT_EQ(bystander.received(), std::vector<std::string>{"marker"});
}

// Concurrent senders: each sender's messages keep their order, and all sinks see
// one and the same order of acceptance, the one that senders call included.
TEST(MessageDispatcherTest, ConcurrentSendersGiveEverySinkTheSameOrder) {
    const std::string topic = topicName("t");
    const int senders = 4;
    const int each = 250;
    RecordingSink a, b, c;
    ASSERT_EQ(bus()->declareEnqueueOnly(&c), 0);
    for (RecordingSink* sink : {&a, &b, &c}) {
        ASSERT_EQ(bus()->subscribe(sink, topic), 0);
    }
    std::vector<std::thread> threads;
    for (int s = 0; s < senders; ++s) {
        threads.emplace_back([&, s] {
            for (int i = 0; i < each; ++i) {
                bus()->sendMessage(message(topic, std::to_string(s) + ":" + std::to_string(i)));
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    const size_t total = senders * each;
    for (RecordingSink* sink : {&a, &b, &c}) {
        ASSERT_TRUE(sink->waitFor(total));
    }
    std::vector<std::string> order = a.received();
    ASSERT_EQ(order.size(), total);
    EXPECT_EQ(b.received(), order);
    EXPECT_EQ(c.received(), order);
    std::vector<int> next(senders, 0);
    for (const std::string& type : order) {
        int s = std::stoi(type.substr(0, type.find(':')));
        int i = std::stoi(type.substr(type.find(':') + 1));
        ASSERT_EQ(i, next[static_cast<size_t>(s)]) << type;
        ++next[static_cast<size_t>(s)];
    }
}

// An enqueue-only sink gets each message inside sendMessage, on the sending
// thread, while the others stay on bus threads; the declaration outlives its
// topics and ends with unsubscribe(sink, "").
TEST(MessageDispatcherTest, EnqueueOnlySinkIsCalledOnTheSendingThread) {
    const std::string topic = topicName("t");
    RecordingSink onBus, onSender;
    EXPECT_EQ(bus()->declareEnqueueOnly(nullptr), MessageDispatcher::NullSink);
    ASSERT_EQ(bus()->declareEnqueueOnly(&onSender), 0);
    ASSERT_EQ(bus()->subscribe(&onBus, topic), 0);
    ASSERT_EQ(bus()->subscribe(&onSender, topic), 0);
    const int messages = 100;
    for (int i = 0; i < messages; ++i) {
        ASSERT_EQ(bus()->sendMessage(message(topic, "m" + std::to_string(i))), 0);
        ASSERT_EQ(onSender.received().size(), static_cast<size_t>(i + 1));
    }
    ASSERT_TRUE(onBus.waitFor(messages));
    EXPECT_EQ(onSender.received(), numbered("m", messages));
    EXPECT_EQ(onBus.received(), numbered("m", messages));
    for (std::thread::id caller : onSender.callers()) {
        ASSERT_EQ(caller, std::this_thread::get_id());
    }
    for (std::thread::id caller : onBus.callers()) {
        ASSERT_NE(caller, std::this_thread::get_id());
    }

    ASSERT_EQ(bus()->unsubscribe(&onSender, topic), 0);
    ASSERT_EQ(bus()->subscribe(&onSender, topic), 0);
    ASSERT_EQ(bus()->sendMessage(message(topic, "again")), 0);
    ASSERT_EQ(onSender.received().size(), static_cast<size_t>(messages + 1));
    EXPECT_EQ(onSender.callers().back(), std::this_thread::get_id());

    ASSERT_EQ(bus()->unsubscribe(&onSender, ""), 0);
    ASSERT_EQ(bus()->subscribe(&onSender, topic), 0);
    ASSERT_EQ(bus()->sendMessage(message(topic, "plain")), 0);
    ASSERT_TRUE(onSender.waitFor(messages + 2));
    EXPECT_NE(onSender.callers().back(), std::this_thread::get_id());
}

// A message to more enqueue-only sinks than a sender calls itself: the bus
// threads call the rest, and every sink still gets every message once and in
// order, also when the next message finds some of them busy with the last.
TEST(MessageDispatcherTest, AWideFanOutOfEnqueueOnlySinksIsSharedWithTheBusThreads) {
    const std::string topic = topicName("t");
    const size_t sinks = 300;
    const int messages = 20;
    std::vector<std::unique_ptr<RecordingSink>> all;
    for (size_t i = 0; i < sinks; ++i) {
        all.emplace_back(new RecordingSink);
        ASSERT_EQ(bus()->declareEnqueueOnly(all.back().get()), 0);
        ASSERT_EQ(bus()->subscribe(all.back().get(), topic), 0);
    }
    for (int i = 0; i < messages; ++i) {
        ASSERT_EQ(bus()->sendMessage(message(topic, "m" + std::to_string(i))), 0);
    }
    size_t onSender = 0;
    size_t onBus = 0;
    for (auto& sink : all) {
        ASSERT_TRUE(sink->waitFor(messages));
        EXPECT_EQ(sink->received(), numbered("m", messages));
        for (std::thread::id caller : sink->callers()) {
            ++(caller == std::this_thread::get_id() ? onSender : onBus);
        }
    }
    EXPECT_GT(onSender, 0u);
    EXPECT_GT(onBus, 0u);
    EXPECT_LE(onSender, 64u * messages);
}

TEST(MessageDispatcherTest, UnsubscribingOneTopicKeepsTheOthers) {
    const std::string one = topicName("one");
    const std::string two = topicName("two");
    RecordingSink sink;
    ASSERT_EQ(bus()->subscribe(&sink, one), 0);
    ASSERT_EQ(bus()->subscribe(&sink, two), 0);
    ASSERT_EQ(bus()->unsubscribe(&sink, one), 0);
    bus()->sendMessage(message(one, "lost"));
    bus()->sendMessage(message(two, "kept"));
    ASSERT_TRUE(sink.waitFor(1));
    EXPECT_EQ(sink.received(), std::vector<std::string>{"kept"});
}

namespace {

// Blocks in its first onMessage until released; counts every call and flags a
// call that begins after its owner said the sink is gone.
class BlockingSink : public IMessageSink {
public:
    struct Watch {
        Latch entered;
        Latch release;
        std::atomic<int> calls{0};
        std::atomic<bool> gone{false};
        std::atomic<bool> lateCall{false};
        std::atomic<bool> inCall{false};
    };

    explicit BlockingSink(Watch& w) : watch(w) {}

    void onMessage(boost::shared_ptr<LocalMessage>) override {
        if (watch.gone) {
            watch.lateCall = true;
        }
        watch.inCall = true;
        if (watch.calls++ == 0) {
            watch.entered.open();
            watch.release.wait();
        }
        watch.inCall = false;
    }

private:
    Watch& watch;
};

} // namespace

// unsubscribe(sink, "") from another thread while the bus is inside the sink's
// onMessage returns only after that call, and no call follows: the sink is
// destroyed right away, and stale messages queued for it are not delivered to a
// new sink built at the very same address. The same for an enqueue-only sink,
// whose call runs on a sending thread (held here only to widen the window).
TEST(MessageDispatcherTest, UnsubscribeWaitsForTheRunningCallAndNothingFollows) {
    const std::string topic = topicName("t");
    for (int round = 0; round < 40; ++round) {
        const bool enqueueOnly = round % 2 == 1;
        SCOPED_TRACE(std::to_string(round) + (enqueueOnly ? ", enqueue-only" : ""));
        BlockingSink::Watch watch;
        alignas(BlockingSink) alignas(
            RecordingSink) unsigned char storage[sizeof(BlockingSink) + sizeof(RecordingSink)];
        BlockingSink* sink = new (storage) BlockingSink(watch);
        if (enqueueOnly) {
            ASSERT_EQ(bus()->declareEnqueueOnly(sink), 0);
        }
        ASSERT_EQ(bus()->subscribe(sink, topic), 0);
        // The held call of an enqueue-only sink holds its sender too.
        std::thread sender([&] {
            for (int i = 0; i < 100; ++i) {
                bus()->sendMessage(message(topic));
            }
        });
        ASSERT_TRUE(watch.entered.wait());

        std::atomic<bool> calling{false};
        bool callEndedFirst = false;
        std::thread unsubscriber([&] {
            calling = true;
            bus()->unsubscribe(sink, "");
            callEndedFirst = !watch.inCall;
        });
        // Release the call once the unsubscriber is on its way into the bus, most
        // rounds while it is already waiting there; in every round it must not
        // return while the call runs.
        while (!calling) {
            std::this_thread::yield();
        }
        for (int i = 0; i < round * 25; ++i) {
            std::this_thread::yield();
        }
        watch.release.open();
        unsubscriber.join();
        sender.join();
        EXPECT_TRUE(callEndedFirst);
        watch.gone = true;
        int callsAtUnsubscribe = watch.calls;
        sink->~BlockingSink();

        RecordingSink* successor = new (storage) RecordingSink;
        ASSERT_EQ(static_cast<void*>(successor), static_cast<void*>(sink));
        ASSERT_EQ(bus()->subscribe(successor, topic), 0);
        bus()->sendMessage(message(topic, "fresh"));
        ASSERT_TRUE(successor->waitFor(1));
        EXPECT_EQ(successor->received(), std::vector<std::string>{"fresh"});
        successor->~RecordingSink();

        EXPECT_FALSE(watch.lateCall);
        EXPECT_EQ(watch.calls, callsAtUnsubscribe);
    }
}

namespace {

// Unsubscribes itself in its first onMessage and then deletes itself there.
class SelfRemovingSink : public IMessageSink {
public:
    SelfRemovingSink(std::atomic<int>& c, Latch& d, int32_t& s) : calls(c), done(d), status(s) {}

    void onMessage(boost::shared_ptr<LocalMessage>) override {
        ++calls;
        status = bus()->unsubscribe(this, "");
        Latch& finished = done;
        delete this;
        finished.open();
    }

private:
    std::atomic<int>& calls;
    Latch& done;
    int32_t& status;
};

} // namespace

TEST(MessageDispatcherTest, SinkMayUnsubscribeAndDeleteItselfInsideOnMessage) {
    const std::string topic = topicName("t");
    std::atomic<int> calls{0};
    Latch done;
    int32_t status = -1;
    IMessageSink* sink = new SelfRemovingSink(calls, done, status);
    RecordingSink witness;
    ASSERT_EQ(bus()->subscribe(sink, topic), 0);
    ASSERT_EQ(bus()->subscribe(&witness, topic), 0);
    for (int i = 0; i < 50; ++i) {
        bus()->sendMessage(message(topic, std::to_string(i)));
    }
    ASSERT_TRUE(done.wait());
    // Everything sent is delivered to the witness; the removed sink had its one call.
    ASSERT_TRUE(witness.waitFor(50));
    bus()->sendMessage(message(topic, "after"));
    ASSERT_TRUE(witness.waitFor(51));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(calls, 1);
}

namespace {

class ThrowingSink : public IMessageSink {
public:
    void onMessage(boost::shared_ptr<LocalMessage> m) override {
        if (m->getMessageType() == "std") {
            throw std::runtime_error("sink failure");
        }
        if (m->getMessageType() == "int") {
            throw 42;
        }
        recorder.onMessage(m);
    }
    RecordingSink recorder;
    BusMembership membership{this}; ///< last: `recorder` is used by onMessage
};

} // namespace

TEST(MessageDispatcherTest, ThrowingSinkIsLoggedAndKeepsReceiving) {
    const std::string topic = topicName("t");
    support::LogCapture log;
    {
        ThrowingSink sink;
        ASSERT_EQ(bus()->subscribe(&sink, topic), 0);
        for (const char* type : {"std", "a", "int", "b"}) {
            bus()->sendMessage(message(topic, type));
        }
        ASSERT_TRUE(sink.recorder.waitFor(2));
        EXPECT_EQ(sink.recorder.received(), (std::vector<std::string>{"a", "b"}));
    }
    const std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("MessageDispatcher[", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("] -> MessageDispatcher: a sink's onMessage threw: sink failure"), std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("unknown exception"), std::string::npos) << lines[1];
}

// Many sinks come and go while several threads send: the destructor's
// unsubscribe is what keeps the bus from calling a destroyed sink, which the
// sanitizer builds would report.
TEST(MessageDispatcherTest, SinksDestroyedWhileMessagesFlow) {
    const std::string topic = topicName("t");
    std::atomic<bool> stop{false};
    std::vector<std::thread> senders;
    for (int s = 0; s < 3; ++s) {
        senders.emplace_back([&] {
            for (int i = 0; i < 100000 && !stop; ++i) {
                bus()->sendMessage(message(topic));
            }
        });
    }
    for (int round = 0; round < 300; ++round) {
        std::unique_ptr<RecordingSink> sink(new RecordingSink);
        if (round % 2 == 0) {
            ASSERT_EQ(bus()->declareEnqueueOnly(sink.get()), 0);
        }
        ASSERT_EQ(bus()->subscribe(sink.get(), topic), 0);
        if (round % 3 == 0) {
            bus()->sendMessage(message(topic));
            ASSERT_TRUE(sink->waitFor(1));
        }
    }
    stop = true;
    for (std::thread& t : senders) {
        t.join();
    }
}

// stop() waits for the call under way and then calls no sink; a stopped bus
// refuses sends and subscriptions; start() delivers what stayed queued. The
// figures follow every step.
TEST(MessageDispatcherTest, StopAndStartWithTheFiguresOfEachStep) {
    const std::string topic = topicName("t");
    const BusFigures before = bus()->figures();
    BlockingSink::Watch watch;
    BlockingSink sink(watch);
    ASSERT_EQ(bus()->subscribe(&sink, topic), 0);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(bus()->sendMessage(message(topic)), 0);
    }
    ASSERT_TRUE(watch.entered.wait());
    BusFigures now = bus()->figures();
    EXPECT_EQ(now.sent - before.sent, 3u);
    EXPECT_GE(now.backlogHighWater, 2u) << "two waited while the first was delivered";
    EXPECT_TRUE(now.running);

    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        bus()->stop();
        stopped = true;
    });
    // stop() cannot return before the call under way ends.
    EXPECT_TRUE(support::eventually([&] { return !bus()->figures().running; }));
    EXPECT_FALSE(stopped);
    watch.release.open();
    stopper.join();

    EXPECT_EQ(bus()->sendMessage(message(topic)), MessageDispatcher::Stopped);
    RecordingSink other;
    EXPECT_EQ(bus()->subscribe(&other, topic), MessageDispatcher::Stopped);
    now = bus()->figures();
    EXPECT_EQ(now.delivered - before.delivered, 1u) << "nothing after the call under way";
    EXPECT_EQ(now.sent - before.sent, 3u) << "the refused send is not counted";

    bus()->start();
    EXPECT_TRUE(support::eventually([&] { return watch.calls == 3; }));
    now = bus()->figures();
    EXPECT_TRUE(now.running);
    EXPECT_EQ(now.delivered - before.delivered, 3u);
    EXPECT_EQ(bus()->unsubscribe(&sink, ""), 0);
}
