// The sender's helpers: every index once per round, on more than one thread,
// round after round, also when a helper comes late; nothing left running after
// the destructor.
#include "HelperThreads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

TEST(HelperThreadsTest, EveryIndexOnceARoundOnSeveralThreads) {
    HelperThreads helpers(3);
    std::set<std::thread::id> threads;
    std::mutex threadsLock;
    for (size_t round = 0; round < 300; ++round) {
        const size_t n = round % 7 == 0 ? round % 3 : 50 + round; // 0, 1 and 2 run on the caller alone
        std::vector<std::atomic<int>> calls(n);
        helpers.forEach(n, [&](size_t i) {
            ++calls[i];
            if (round % 50 == 1) {
                // Slow calls, so that every helper gets some.
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                std::lock_guard<std::mutex> guard(threadsLock);
                threads.insert(std::this_thread::get_id());
            }
        });
        int wrong = 0;
        for (const std::atomic<int>& c : calls) {
            wrong += c.load() != 1;
        }
        ASSERT_EQ(wrong, 0) << "round " << round;
    }
    EXPECT_GT(threads.size(), 1u);
}

TEST(HelperThreadsTest, NoHelpersRunsOnTheCallerAndAStopJoinsThemAll) {
    {
        HelperThreads none(0);
        std::vector<int> order;
        none.forEach(5, [&](size_t i) { order.push_back(static_cast<int>(i)); });
        EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    }
    std::atomic<int> calls{0};
    {
        HelperThreads helpers(4); // destroyed idle, and after a round
        helpers.forEach(1000, [&](size_t) { ++calls; });
    }
    EXPECT_EQ(calls.load(), 1000);
    HelperThreads idle(2); // never used
}
