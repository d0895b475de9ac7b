/*
 * Opens eight loopback connections first, then lets one thread per connection ask authorizeCaller
 * about its own pair of ends, ten times over. The threads share only an atomic count of the yes
 * answers and the log capture, which are both read after every thread has joined.
 */
#include "CallerIdentification.h"

#include "support/LogCapture.h"
#include "support/Loopback.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Connection threads identify their callers at the same time: each must find its
// own client and nothing may be logged.
TEST(CallerIdentificationThreads, ConcurrentCallersAreEachAuthorized) {
    support::LogCapture log;
    const int threadCount = 8;
    const int callsPerThread = 10;
    std::vector<std::unique_ptr<loopback::Connection>> connections;
    for (int i = 0; i < threadCount; ++i) {
        connections.emplace_back(new loopback::Connection);
    }
    std::atomic<int> authorized{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < threadCount; ++i) {
        const loopback::End peer = connections[static_cast<size_t>(i)]->peer();
        const loopback::End server = connections[static_cast<size_t>(i)]->server();
        // The ends are copied into the lambda because they are locals of the loop body and are
        // gone once the next thread is made.
        threads.emplace_back([peer, server, &authorized] {
            for (int call = 0; call < callsPerThread; ++call) {
                if (authorizeCaller(peer.address, peer.port, server.address, server.port)) {
                    ++authorized;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // 8 threads with 10 calls each must give exactly 80, so a single refusal fails the test.
    EXPECT_EQ(authorized.load(), threadCount * callsPerThread);
    EXPECT_EQ(log.lines(), std::vector<std::string>());
}

} // namespace
