// The relay's queue: a taker that waits for several messages is not woken by
// fewer, and gets what is there when its time runs out.
#include "OutboundQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

OutboundQueue::MessagePtr message() {
    return OutboundQueue::MessagePtr(new LocalMessage(CommonMessageProperties()));
}

} // namespace

TEST(OutboundQueueTest, ATakerThatWantsFiveIsWokenByTheFifth) {
    OutboundQueue queue(100);
    std::deque<OutboundQueue::MessagePtr> taken;
    std::atomic<bool> returned{false};
    std::thread taker([&] {
        queue.takeAll(taken, 60 * 1000 * 1000, 5);
        returned = true;
    });
    // Pushed one at a time with pauses, so that a taker woken early would
    // return with fewer.
    for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(returned.load()) << "returned after " << i;
        ASSERT_TRUE(queue.push(message()));
    }
    taker.join();
    EXPECT_EQ(taken.size(), 5u);
}

TEST(OutboundQueueTest, ATakerWhoseTimeRunsOutGetsWhatIsThere) {
    OutboundQueue queue(100);
    ASSERT_TRUE(queue.push(message()));
    ASSERT_TRUE(queue.push(message()));
    std::deque<OutboundQueue::MessagePtr> taken;
    EXPECT_TRUE(queue.takeAll(taken, 30 * 1000, 5));
    EXPECT_EQ(taken.size(), 2u);
    EXPECT_FALSE(queue.takeAll(taken, 1000, 1)); // none came
    EXPECT_EQ(taken.size(), 2u);
    // A stopped queue releases a waiting taker at once.
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        queue.stop();
    });
    EXPECT_FALSE(queue.takeAll(taken, 60 * 1000 * 1000, 1));
    stopper.join();
}
