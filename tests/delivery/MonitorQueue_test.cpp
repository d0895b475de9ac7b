#include "MonitorQueue.h"
#include "support/Patience.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using std::chrono::seconds;

// Far longer than any test should take: a take that really waited this long
// would fail the test by its deadline instead of hanging it.
const int kLongWaitMs = 10 * 60 * 1000;
using support::kPatience;

// Tells the test when a taker has found the queue empty. The queue holds its
// lock from that check until the taker is inside the wait, so once the test has
// seen the check, anything it does to the queue reaches a taker that waits.
class WaiterProbe {
public:
    void sawEmpty() {
        std::lock_guard<std::mutex> guard(mutex);
        waiters.insert(std::this_thread::get_id());
        changed.notify_all();
    }

    bool awaitWaiters(size_t count) {
        std::unique_lock<std::mutex> guard(mutex);
        return changed.wait_for(guard, kPatience, [&] { return waiters.size() >= count; });
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::set<std::thread::id> waiters;
};

WaiterProbe* probe = nullptr;

struct ProbedDeque : std::deque<std::string> {
    bool empty() const {
        const bool result = std::deque<std::string>::empty();
        if (result && probe != nullptr) {
            probe->sawEmpty();
        }
        return result;
    }
};

typedef MonitorQueue<std::string, ProbedDeque> Queue;
const size_t kUnlimited = static_cast<size_t>(-1);

typedef std::pair<bool, std::string> TimedResult;

class MonitorQueueTest : public ::testing::Test {
protected:
    void SetUp() override { probe = &waiters; }
    // A failed assertion may leave takers waiting: the stop releases them before
    // the fixture's copies of their futures join them.
    void TearDown() override {
        queue.setStopped(true);
        for (auto& taker : timedTakers) {
            taker.wait();
        }
        for (auto& taker : takers) {
            taker.wait();
        }
        probe = nullptr;
    }

    // Runs a timed take on its own thread.
    std::shared_future<TimedResult> timedPopAsync(int timeoutMs) {
        timedTakers.push_back(std::async(std::launch::async, [this, timeoutMs] {
                                  std::string out = "untouched";
                                  const bool taken = queue.timedPop(out, timeoutMs);
                                  return std::make_pair(taken, out);
                              }).share());
        return timedTakers.back();
    }

    // Runs a blocking take on its own thread.
    std::shared_future<std::string> popAsync() {
        takers.push_back(std::async(std::launch::async, [this] { return queue.pop(); }).share());
        return takers.back();
    }

    WaiterProbe waiters;
    Queue queue{kUnlimited};
    std::vector<std::shared_future<TimedResult>> timedTakers;
    std::vector<std::shared_future<std::string>> takers;
};

TEST_F(MonitorQueueTest, TakesInTheOrderOfPushingWhicheverTakeIsUsed) {
    for (const char* item : {"first", "second", "third"}) {
        ASSERT_EQ(0, queue.push(item));
    }
    std::string out;
    ASSERT_TRUE(queue.tryPop(out));
    EXPECT_EQ("first", out);
    ASSERT_TRUE(queue.timedPop(out, 0));
    EXPECT_EQ("second", out);
    EXPECT_EQ("third", queue.pop());
    EXPECT_FALSE(queue.tryPop(out));
}

TEST_F(MonitorQueueTest, TimedPopOnAnEmptyQueueRunsOutAndLeavesOutAlone) {
    const auto start = std::chrono::steady_clock::now();
    std::string out = "untouched";
    EXPECT_FALSE(queue.timedPop(out, 50));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    EXPECT_EQ("untouched", out);
}

TEST_F(MonitorQueueTest, StopReleasesAWaitingTimedPop) {
    auto taker = timedPopAsync(kLongWaitMs);
    ASSERT_TRUE(waiters.awaitWaiters(1));
    queue.setStopped(true);
    ASSERT_EQ(std::future_status::ready, taker.wait_for(kPatience));
    const auto result = taker.get();
    EXPECT_FALSE(result.first);
    EXPECT_EQ("untouched", result.second);
}

TEST_F(MonitorQueueTest, StopMakesAWaitingPopRaiseCancelled) {
    auto taker = popAsync();
    ASSERT_TRUE(waiters.awaitWaiters(1));
    queue.setStopped(true);
    ASSERT_EQ(std::future_status::ready, taker.wait_for(kPatience));
    try {
        taker.get();
        FAIL() << "pop returned on a stopped, empty queue";
    } catch (const Queue::cancelled& stopped) {
        EXPECT_STREQ("MonitorQueue Stopped", stopped.what());
    }
}

TEST_F(MonitorQueueTest, StoppedQueueHandsOutWhatItHoldsThenFailsWithoutWaiting) {
    ASSERT_EQ(0, queue.push("a"));
    queue.setStopped(true);
    ASSERT_EQ(0, queue.push("b")) << "a stopped queue still accepts items";

    std::string out;
    ASSERT_TRUE(queue.timedPop(out, kLongWaitMs));
    EXPECT_EQ("a", out);
    ASSERT_TRUE(queue.timedPop(out, kLongWaitMs));
    EXPECT_EQ("b", out);

    auto third = timedPopAsync(kLongWaitMs);
    ASSERT_EQ(std::future_status::ready, third.wait_for(kPatience));
    EXPECT_FALSE(third.get().first);
    EXPECT_THROW(queue.pop(), Queue::cancelled);

    ASSERT_EQ(0, queue.push("c"));
    ASSERT_TRUE(queue.tryPop(out));
    EXPECT_EQ("c", out);
}

TEST_F(MonitorQueueTest, FullQueueRefusesAndKeepsWhatItHas) {
    Queue single(1);
    EXPECT_EQ(0, single.push("kept"));
    EXPECT_EQ(1, single.push("refused"));
    std::string out;
    ASSERT_TRUE(single.tryPop(out));
    EXPECT_EQ("kept", out);
    EXPECT_FALSE(single.tryPop(out));
    EXPECT_EQ(0, single.push("room again"));
}

TEST_F(MonitorQueueTest, ClearDropsEveryItem) {
    queue.push("x");
    queue.push("y");
    queue.clear();
    std::string out;
    EXPECT_FALSE(queue.tryPop(out));
}

TEST_F(MonitorQueueTest, OnePushWakesTwoWaitersButFeedsOne) {
    auto first = timedPopAsync(kLongWaitMs);
    auto second = timedPopAsync(kLongWaitMs);
    ASSERT_TRUE(waiters.awaitWaiters(2));
    ASSERT_EQ(0, queue.push("only"));

    // Whichever got the item returns; the other must still be waiting for more.
    auto* winner = &first;
    auto* loser = &second;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (winner->wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
        std::swap(winner, loser);
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "nobody took the item";
    }
    const auto won = winner->get();
    EXPECT_TRUE(won.first);
    EXPECT_EQ("only", won.second);

    // Only a stop ends the other's wait, and it gets nothing.
    EXPECT_NE(std::future_status::ready, loser->wait_for(std::chrono::seconds(0)));
    queue.setStopped(true);
    ASSERT_EQ(std::future_status::ready, loser->wait_for(kPatience));
    const auto lost = loser->get();
    EXPECT_FALSE(lost.first);
    EXPECT_EQ("untouched", lost.second);
}

} // namespace
