// A sink that holds a BusMembership as its last member may be destroyed while a
// delivery to it is under way: the destruction waits for that call before any
// member the call touches goes. Without the membership the call below writes to
// a freed string (AddressSanitizer reports it) and the destruction returns first.
#include "BusMembership.h"
#include "IMessageSink.h"
#include "MessageDispatcher.h"
#include "support/Patience.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace {

using support::Latch;

class PrivateBus : public MessageDispatcher {};

struct Watch {
    Latch entered;
    Latch release;
    std::atomic<bool> finished{false};
};

/// Blocks in its first call until released, then writes a member.
class SlowSink : public IMessageSink {
public:
    SlowSink(Watch& w, MessageDispatcher& bus) : watch(w), membership(this, &bus) {}

    void onMessage(boost::shared_ptr<LocalMessage> m) override {
        if (calls++ == 0) {
            watch.entered.open();
            watch.release.wait();
        }
        lastTopic.assign(m->getTargetTopic()).append(64, '!'); // allocates: a freed one shows
        watch.finished = true;
    }

private:
    Watch& watch;
    int calls = 0;
    std::string lastTopic;
    BusMembership membership; ///< last
};

boost::shared_ptr<LocalMessage> message(const std::string& topic) {
    CommonMessageProperties properties;
    properties.targetTopic = topic;
    return boost::shared_ptr<LocalMessage>(new LocalMessage(properties));
}

} // namespace

TEST(BusMembershipTest, DestroyingTheSinkWaitsForTheDeliveryUnderWay) {
    for (const bool enqueueOnly : {false, true}) {
        SCOPED_TRACE(enqueueOnly ? "called on the sending thread" : "called on a bus thread");
        PrivateBus bus;
        Watch watch;
        SlowSink* sink = new SlowSink(watch, bus);
        if (enqueueOnly) {
            ASSERT_EQ(bus.declareEnqueueOnly(sink), 0);
        }
        ASSERT_EQ(bus.subscribe(sink, "t"), 0);
        std::thread sender([&] { bus.sendMessage(message("t")); });
        ASSERT_TRUE(watch.entered.wait());

        // Releases the call once the sink is gone, or after a while if its
        // destruction is (rightly) waiting for the call.
        Latch destroyed;
        std::thread releaser([&] {
            const bool gone = destroyed.waitFor(std::chrono::milliseconds(200));
            watch.release.open();
            EXPECT_FALSE(gone) << "the destruction did not wait for the running call";
        });
        delete sink;
        destroyed.open();
        EXPECT_TRUE(watch.finished) << "the sink was destroyed under a running call";
        releaser.join();
        sender.join();
    }
}

TEST(BusMembershipTest, NoCallReachesTheSinkOnceItsMembershipIsGone) {
    PrivateBus bus;
    Watch watch;
    watch.release.open();
    {
        SlowSink sink(watch, bus);
        ASSERT_EQ(bus.subscribe(&sink, "t"), 0);
        ASSERT_EQ(bus.tap(&sink), 0);
        ASSERT_EQ(bus.sendMessage(message("t")), 0);
        ASSERT_TRUE(support::eventually([&] { return watch.finished.load(); }));
    }
    EXPECT_FALSE(bus.hasSubscribers("t"));
    EXPECT_EQ(bus.sendMessage(message("t")), 0); // a freed tap would be called here
}
