// A connection's worker thread: it ends when its task throws, and its
// destructor waits for the task.
#include "WorkerThread.h"
#include "support/Patience.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace {

TEST(WorkerThreadTest, FinishesWhenItsTaskThrowsAndItsDestructorWaitsForTheTask) {
    {
        // An exception that leaves a thread's function ends the whole process, so reaching the
        // next line also shows that the worker contained it.
        WorkerThread worker([] { throw std::runtime_error("escaped"); });
        EXPECT_TRUE(support::eventually([&] { return !worker.isRunning(); }));
    }

    support::Latch entered;
    support::Latch release;
    std::atomic<bool> destroyed(false);
    auto* worker = new WorkerThread([&] {
        entered.open();
        release.wait();
    });
    // Without this wait the delete could begin before the task had started.
    ASSERT_TRUE(entered.wait());
    EXPECT_TRUE(worker->isRunning());
    std::thread destroyer([&] {
        delete worker;
        destroyed = true;
    });
    // `destroyed` is set only after the delete returns, and `release` is still shut here.
    EXPECT_FALSE(destroyed.load()) << "the task still runs, so the worker cannot be gone";
    release.open();
    destroyer.join();
    EXPECT_TRUE(destroyed.load());
}

} // namespace
