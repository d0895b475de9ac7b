// The bus's hooks for components that follow all traffic: taps, sends that leave
// out their origin, and the topic-interest listener. Each test runs its own bus,
// so the process-wide one (and other tests' topics) never interferes.
#include "BusMembership.h"
#include "IMessageSink.h"
#include "ITopicInterestListener.h"
#include "MessageDispatcher.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::chrono::seconds Deadline(60);

class PrivateBus : public MessageDispatcher {};

boost::shared_ptr<LocalMessage> message(const std::string& topic, const std::string& type = "") {
    CommonMessageProperties properties;
    properties.targetTopic = topic;
    properties.messageType = type;
    return boost::shared_ptr<LocalMessage>(new LocalMessage(properties));
}

// Records the types of the messages it receives; leaves its own bus when destroyed.
class Sink : public IMessageSink {
public:
    explicit Sink(MessageDispatcher& b) : bus(b), membership(this, &b) {}

    void onMessage(boost::shared_ptr<LocalMessage> m) override {
        std::lock_guard<std::mutex> guard(lock);
        types.push_back(m->getMessageType());
        changed.notify_all();
    }

    bool waitFor(size_t count) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, Deadline, [&] { return types.size() >= count; });
    }

    std::vector<std::string> received() {
        std::lock_guard<std::mutex> guard(lock);
        return types;
    }

private:
    MessageDispatcher& bus;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> types;
    BusMembership membership; ///< last
};

// Records every listener call as "+topic" or "-topic".
class RecordingListener : public ITopicInterestListener {
public:
    void onSubscribed(const std::string& topic) override { add("+" + topic); }
    void onTopicIdle(const std::string& topic) override { add("-" + topic); }

    std::vector<std::string> take() {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<std::string> result;
        result.swap(calls);
        return result;
    }

private:
    void add(const std::string& call) {
        std::lock_guard<std::mutex> guard(lock);
        calls.push_back(call);
    }
    std::mutex lock;
    std::vector<std::string> calls;
};

typedef std::vector<std::string> Strings;

} // namespace

// A tap sees every accepted message, topics without subscribers included, in the
// acceptance order that subscribers see, and a tap that also subscribes gets
// each message once. Taps are no subscribers.
TEST(MessageDispatcherObserversTest, TapSeesEveryTopicOnceInAcceptanceOrder) {
    PrivateBus bus;
    Sink tap(bus), subscriber(bus);
    ASSERT_EQ(bus.tap(&tap), MessageDispatcher::Ok);
    ASSERT_EQ(bus.tap(&tap), MessageDispatcher::Ok); // twice is one tap
    ASSERT_EQ(bus.subscribe(&tap, "b"), MessageDispatcher::Ok);
    ASSERT_EQ(bus.subscribe(&subscriber, "a"), MessageDispatcher::Ok);
    EXPECT_EQ(bus.tap(nullptr), MessageDispatcher::NullSink);
    EXPECT_FALSE(bus.hasSubscribers("x"));

    const Strings sent = {"a", "x", "b", "a", "y"};
    for (size_t i = 0; i < sent.size(); ++i) {
        ASSERT_EQ(bus.sendMessage(message(sent[i], sent[i] + std::to_string(i))), MessageDispatcher::Ok);
    }
    ASSERT_TRUE(tap.waitFor(sent.size()));
    ASSERT_TRUE(subscriber.waitFor(2));
    EXPECT_EQ(tap.received(), (Strings{"a0", "x1", "b2", "a3", "y4"}));
    EXPECT_EQ(subscriber.received(), (Strings{"a0", "a3"}));

    // Leaving its one topic keeps the tap (and what is queued for it).
    ASSERT_EQ(bus.unsubscribe(&tap, "b"), MessageDispatcher::Ok);
    bus.sendMessage(message("b", "b5"));
    ASSERT_TRUE(tap.waitFor(6));
    EXPECT_EQ(tap.received().back(), "b5");

    // unsubscribe(sink, "") ends the tap; a later message to the subscriber shows
    // that nothing more reached the tap meanwhile.
    ASSERT_EQ(bus.unsubscribe(&tap, ""), MessageDispatcher::Ok);
    bus.sendMessage(message("a", "a6"));
    ASSERT_TRUE(subscriber.waitFor(3));
    EXPECT_EQ(tap.received().size(), 6u);
}

// sendMessageFrom leaves out the origin, through its tap and its subscriptions,
// and nobody else; with a null origin it is sendMessage.
TEST(MessageDispatcherObserversTest, SendMessageFromLeavesOutOnlyTheOrigin) {
    PrivateBus bus;
    Sink origin(bus), peer(bus), otherTap(bus);
    bus.tap(&origin);
    bus.subscribe(&origin, "t");
    bus.subscribe(&peer, "t");
    bus.tap(&otherTap);

    EXPECT_EQ(bus.sendMessageFrom(&origin, message("t", "from-origin")), MessageDispatcher::Ok);
    EXPECT_EQ(bus.sendMessageFrom(&origin, message("u", "untopic")), MessageDispatcher::Ok);
    EXPECT_EQ(bus.sendMessageFrom(nullptr, message("t", "from-nobody")), MessageDispatcher::Ok);
    EXPECT_EQ(bus.sendMessageFrom(&origin, boost::shared_ptr<LocalMessage>()), MessageDispatcher::NullMessage);
    EXPECT_EQ(bus.sendMessageFrom(&origin, message("")), MessageDispatcher::EmptyTopic);

    ASSERT_TRUE(otherTap.waitFor(3));
    ASSERT_TRUE(peer.waitFor(2));
    ASSERT_TRUE(origin.waitFor(1));
    EXPECT_EQ(otherTap.received(), (Strings{"from-origin", "untopic", "from-nobody"}));
    EXPECT_EQ(peer.received(), (Strings{"from-origin", "from-nobody"}));
    EXPECT_EQ(origin.received(), (Strings{"from-nobody"}));
}

// A late message reaches only the subscriptions made by the time it was sent;
// subscribing again keeps the first time, and taps see it as any message.
TEST(MessageDispatcherObserversTest, SendMessageFromSinceLeavesOutLaterSubscriptions) {
    PrivateBus bus;
    Sink early(bus), late(bus), tap(bus);
    bus.subscribe(&early, "t");
    bus.tap(&tap);
    const auto wallMicros = [] {
        return static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
    };
    const uint64_t sentAt = wallMicros();
    while (wallMicros() <= sentAt) {
    }
    bus.subscribe(&late, "t");
    bus.subscribe(&early, "t");

    EXPECT_EQ(bus.sendMessageFromSince(nullptr, message("t", "old"), sentAt), MessageDispatcher::Ok);
    EXPECT_EQ(bus.sendMessageFromSince(nullptr, message("t", "new"), wallMicros()), MessageDispatcher::Ok);
    ASSERT_TRUE(early.waitFor(2));
    ASSERT_TRUE(late.waitFor(1));
    ASSERT_TRUE(tap.waitFor(2));
    EXPECT_EQ(early.received(), (Strings{"old", "new"}));
    EXPECT_EQ(late.received(), (Strings{"new"}));
    EXPECT_EQ(tap.received(), (Strings{"old", "new"}));
}

// Records without a lock, as a lock-free tap must: its calls never overlap, and
// each publishes its slot with the count.
class LockFreeSink : public IMessageSink {
public:
    explicit LockFreeSink(MessageDispatcher& b, size_t capacity)
        : bus(b), types(capacity), callers(capacity), membership(this, &b) {}

    void onMessage(boost::shared_ptr<LocalMessage> m) override {
        if (inside.exchange(true)) {
            ++overlaps;
        }
        const size_t at = count.load(std::memory_order_relaxed);
        if (at < types.size()) {
            types[at] = m->getMessageType();
            callers[at] = std::this_thread::get_id();
            count.store(at + 1, std::memory_order_release);
        }
        inside = false;
    }

    size_t received() const { return count.load(std::memory_order_acquire); }

    MessageDispatcher& bus;
    std::vector<std::string> types;
    std::vector<std::thread::id> callers;
    std::atomic<size_t> count{0};
    std::atomic<bool> inside{false};
    std::atomic<int> overlaps{0};
    BusMembership membership; ///< last
};

// A lock-free tap is called inside the send, on the sending thread, never two
// calls at once, in the acceptance order the subscribers see; sendMessageFrom
// leaves it out and unsubscribe(sink, "") ends it.
TEST(MessageDispatcherObserversTest, ALockFreeTapIsCalledOnTheSendingThreadInAcceptanceOrder) {
    PrivateBus bus;
    const int senders = 4, each = 200;
    LockFreeSink tap(bus, senders * each + 10);
    Sink subscriber(bus);
    EXPECT_EQ(bus.declareLockFree(nullptr), MessageDispatcher::NullSink);
    ASSERT_EQ(bus.declareLockFree(&tap), MessageDispatcher::Ok);
    ASSERT_EQ(bus.tap(&tap), MessageDispatcher::Ok);
    ASSERT_EQ(bus.subscribe(&subscriber, "a"), MessageDispatcher::Ok);

    std::vector<std::thread> threads;
    std::vector<std::thread::id> senderIds(senders);
    for (int s = 0; s < senders; ++s) {
        threads.emplace_back([&, s] {
            senderIds[static_cast<size_t>(s)] = std::this_thread::get_id();
            for (int i = 0; i < each; ++i) {
                const size_t before = tap.received();
                bus.sendMessage(message(i % 2 == 0 ? "a" : "z", std::to_string(s) + ":" + std::to_string(i)));
                // Called inside the send: at least this one has arrived.
                ASSERT_GT(tap.received(), before);
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    const size_t total = senders * each;
    ASSERT_EQ(tap.received(), total);
    EXPECT_EQ(tap.overlaps.load(), 0);
    std::vector<int> next(senders, 0);
    Strings toA;
    for (size_t k = 0; k < total; ++k) {
        const std::string& type = tap.types[k];
        const size_t s = static_cast<size_t>(std::stoi(type.substr(0, type.find(':'))));
        const int i = std::stoi(type.substr(type.find(':') + 1));
        ASSERT_EQ(i, next[s]) << type;
        ++next[s];
        ASSERT_EQ(tap.callers[k], senderIds[s]) << type;
        if (i % 2 == 0) {
            toA.push_back(type);
        }
    }
    ASSERT_TRUE(subscriber.waitFor(toA.size()));
    EXPECT_EQ(subscriber.received(), toA);

    bus.sendMessageFrom(&tap, message("a", "from-tap"));
    ASSERT_EQ(bus.unsubscribe(&tap, ""), MessageDispatcher::Ok);
    bus.sendMessage(message("a", "after"));
    ASSERT_TRUE(subscriber.waitFor(toA.size() + 2));
    EXPECT_EQ(tap.received(), total);
}

// The listener hears of every successful subscription and of each topic losing
// its last subscriber, whichever way it goes; taps count for nothing.
TEST(MessageDispatcherObserversTest, InterestListenerRules) {
    PrivateBus bus;
    RecordingListener listener;
    bus.setInterestListener(&listener);
    Sink one(bus), two(bus), tap(bus);
    auto subscribedTopics = [&] {
        Strings names = bus.subscribedTopics();
        std::sort(names.begin(), names.end());
        return names;
    };

    struct Step {
        const char* what;
        std::function<void()> run;
        Strings calls;
        Strings topicsAfter;
    };
    const Step steps[] = {
        {"first subscriber", [&] { bus.subscribe(&one, "a"); }, {"+a"}, {"a"}},
        {"the same again", [&] { bus.subscribe(&one, "a"); }, {"+a"}, {"a"}},
        {"a second subscriber", [&] { bus.subscribe(&two, "a"); }, {"+a"}, {"a"}},
        {"refused subscription", [&] { bus.subscribe(&two, ""); }, {}, {"a"}},
        {"a tap", [&] { bus.tap(&tap); }, {}, {"a"}},
        {"one of two leaves", [&] { bus.unsubscribe(&one, "a"); }, {}, {"a"}},
        {"the last leaves", [&] { bus.unsubscribe(&two, "a"); }, {"-a"}, {}},
        {"not subscribed", [&] { bus.unsubscribe(&two, "a"); }, {}, {}},
        {"two topics",
         [&] {
             bus.subscribe(&one, "b");
             bus.subscribe(&one, "c");
         },
         {"+b", "+c"},
         {"b", "c"}},
        {"unsubscribe all", [&] { bus.unsubscribe(&one, ""); }, {"-b", "-c"}, {}},
        {"the tap ends", [&] { bus.unsubscribe(&tap, ""); }, {}, {}},
        {"destroyed sink",
         [&] {
             Sink passing(bus);
             bus.subscribe(&passing, "d");
         },
         {"+d", "-d"},
         {}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.run();
        Strings calls = listener.take();
        Strings expected = step.calls;
        std::sort(calls.begin(), calls.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(calls, expected);
        EXPECT_EQ(subscribedTopics(), step.topicsAfter);
        for (const char* topic : {"a", "b", "c", "d"}) {
            bool listed = std::count(step.topicsAfter.begin(), step.topicsAfter.end(), topic) != 0;
            EXPECT_EQ(bus.hasSubscribers(topic), listed) << topic;
        }
    }

    bus.setInterestListener(nullptr);
    bus.subscribe(&one, "e");
    EXPECT_TRUE(listener.take().empty());
}

// A listener may use the bus from inside its calls (no bus lock is held), and
// removing it waits for a call under way.
TEST(MessageDispatcherObserversTest, ListenerCallsRunWithoutTheLockAndRemovalWaitsForThem) {
    PrivateBus bus;
    Sink sink(bus), inner(bus);

    struct Blocking : ITopicInterestListener {
        PrivateBus* bus = nullptr;
        Sink* inner = nullptr;
        std::mutex lock;
        std::condition_variable changed;
        bool entered = false, released = false, sawSubscriber = false;
        void onSubscribed(const std::string& topic) override {
            if (topic != "blocking") {
                return;
            }
            // Calls back into the bus while the subscriber waits for this call.
            sawSubscriber = bus->hasSubscribers(topic) && bus->subscribedTopics().size() == 1;
            bus->subscribe(inner, "nested");
            bus->unsubscribe(inner, "nested");
            std::unique_lock<std::mutex> guard(lock);
            entered = true;
            changed.notify_all();
            changed.wait_for(guard, Deadline, [&] { return released; });
        }
        void onTopicIdle(const std::string&) override {}
    } listener;
    listener.bus = &bus;
    listener.inner = &inner;
    bus.setInterestListener(&listener);

    std::thread subscriber([&] { bus.subscribe(&sink, "blocking"); });
    {
        std::unique_lock<std::mutex> guard(listener.lock);
        ASSERT_TRUE(listener.changed.wait_for(guard, Deadline, [&] { return listener.entered; }));
    }
    EXPECT_TRUE(listener.sawSubscriber);
    // Other bus traffic goes on meanwhile.
    Sink other(bus);
    bus.tap(&other);
    bus.sendMessage(message("any", "m"));
    EXPECT_TRUE(other.waitFor(1));

    std::atomic<bool> removed(false);
    std::thread remover([&] {
        bus.setInterestListener(nullptr);
        removed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(removed) << "setInterestListener(null) returned during a call under way";
    {
        std::lock_guard<std::mutex> guard(listener.lock);
        listener.released = true;
        listener.changed.notify_all();
    }
    remover.join();
    subscriber.join();
    EXPECT_TRUE(removed);
}

// Taps come and go, and interest is queried, while messages flow on other
// threads: every tap sees only whole messages and no call after it left (under
// the sanitizers this also checks the records' lifetime), and a topic that is
// subscribed throughout is reported so throughout.
TEST(MessageDispatcherObserversTest, SnapshotsAndTapsUnderChurn) {
    PrivateBus bus;
    RecordingListener listener;
    bus.setInterestListener(&listener);
    Sink steady(bus);
    bus.subscribe(&steady, "steady");

    std::atomic<bool> stop(false);
    std::thread sender([&] {
        for (int i = 0; !stop; ++i) {
            bus.sendMessage(message(i % 2 ? "steady" : "churn", "m"));
        }
    });
    std::thread churner([&] {
        Sink churnSink(bus);
        for (int i = 0; !stop; ++i) {
            bus.subscribe(&churnSink, "churn");
            bus.unsubscribe(&churnSink, "churn");
        }
    });
    bool alwaysSeen = true;
    for (int round = 0; round < 300; ++round) {
        std::unique_ptr<Sink> tap(new Sink(bus));
        bus.tap(tap.get());
        alwaysSeen = alwaysSeen && bus.hasSubscribers("steady");
        Strings topics = bus.subscribedTopics();
        alwaysSeen = alwaysSeen && std::count(topics.begin(), topics.end(), "steady") == 1;
        bus.unsubscribe(tap.get(), "");
        tap.reset();
    }
    stop = true;
    sender.join();
    churner.join();
    EXPECT_TRUE(alwaysSeen);
    bus.setInterestListener(nullptr);
}
