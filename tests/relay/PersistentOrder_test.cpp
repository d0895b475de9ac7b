#include "PersistentOrder.h"

#include <gtest/gtest.h>

namespace {

struct Arrival {
    const char* origin;
    uint64_t sequence;
    uint64_t settled;
};

// Handles are the sequence numbers times ten, plus one for origin "b".
uint64_t handleOf(const Arrival& a) {
    return a.sequence * 10 + (a.origin[0] == 'b' ? 1 : 0);
}

TEST(PersistentOrderTest, ReleasesEachSenderInOrderOnceAndPassesOverSettledGaps) {
    struct Case {
        const char* name;
        std::vector<Arrival> arrivals;
        std::vector<uint64_t> released;
        uint64_t skipped;
        size_t held;
    };
    const std::vector<Case> cases = {
        {"in order", {{"a", 1, 1}, {"a", 2, 1}, {"a", 3, 2}}, {10, 20, 30}, 0, 0},
        {"a retry stored late", {{"a", 1, 1}, {"a", 3, 1}, {"a", 4, 1}, {"a", 2, 1}}, {10, 20, 30, 40}, 0, 0},
        {"a redelivery", {{"a", 1, 1}, {"a", 2, 1}, {"a", 1, 1}, {"a", 3, 3}, {"a", 3, 3}}, {10, 20, 30}, 0, 0},
        {"held twice", {{"a", 1, 1}, {"a", 3, 1}, {"a", 3, 1}}, {10}, 0, 1},
        {"dropped by its sender", {{"a", 1, 1}, {"a", 3, 1}, {"a", 5, 4}}, {10, 30}, 1, 1},
        {"a sender first seen late starts at its mark", {{"a", 7, 6}, {"a", 6, 6}}, {60, 70}, 0, 0},
        {"senders apart", {{"a", 1, 1}, {"b", 2, 1}, {"a", 2, 1}, {"b", 1, 1}}, {10, 20, 11, 21}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PersistentOrder order;
        std::vector<uint64_t> released;
        for (const Arrival& a : c.arrivals) {
            order.offer(a.origin, a.sequence, a.settled, handleOf(a), 0, released);
        }
        order.settle(1000, 1000, released);
        EXPECT_EQ(c.released, released);
        EXPECT_EQ(c.skipped, order.skipped());
        EXPECT_EQ(c.held, order.held());
    }
}

TEST(PersistentOrderTest, GivesUpAGapOnlyAfterItsWait) {
    PersistentOrder order;
    std::vector<uint64_t> released;
    EXPECT_EQ(PersistentOrder::Verdict::Ready, order.offer("a", 1, 1, 10, 1000, released));
    EXPECT_EQ(PersistentOrder::Verdict::Held, order.offer("a", 3, 1, 30, 1000, released));
    EXPECT_EQ(PersistentOrder::Verdict::Held, order.offer("a", 4, 1, 40, 1500, released));
    order.expire(1999, 1000, released);
    EXPECT_EQ(std::vector<uint64_t>({10}), released);
    order.expire(2000, 1000, released);
    EXPECT_EQ(std::vector<uint64_t>({10, 30, 40}), released);
    EXPECT_EQ(1u, order.skipped());
    // The lost number, should it come after all, is not delivered out of order.
    EXPECT_EQ(PersistentOrder::Verdict::Duplicate, order.offer("a", 2, 1, 20, 2100, released));
}

// A number below the settled mark was stored before the message carrying the
// mark, yet arrives after it when its first delivery was lost on the way.
TEST(PersistentOrderTest, ASettledMarkPassesOverAGapOnlyAfterItsWait) {
    PersistentOrder order;
    std::vector<uint64_t> released;
    order.offer("a", 1, 1, 10, 1000, released);
    EXPECT_EQ(PersistentOrder::Verdict::Held, order.offer("a", 3, 3, 30, 1000, released));
    EXPECT_EQ(PersistentOrder::Verdict::Held, order.offer("a", 5, 5, 50, 1100, released));
    order.settle(1999, 1000, released);
    EXPECT_EQ(std::vector<uint64_t>({10}), released);
    // The lost one comes again in time: all of it in order, nothing passed over.
    EXPECT_EQ(PersistentOrder::Verdict::Ready, order.offer("a", 2, 1, 20, 1999, released));
    EXPECT_EQ(std::vector<uint64_t>({10, 20, 30}), released);
    // 4 never comes: the mark 5, seen at 1100, passes over it once its wait is up.
    order.settle(2099, 1000, released);
    EXPECT_EQ(std::vector<uint64_t>({10, 20, 30}), released);
    order.settle(2100, 1000, released);
    EXPECT_EQ(std::vector<uint64_t>({10, 20, 30, 50}), released);
    EXPECT_EQ(1u, order.skipped());
    EXPECT_EQ(0u, order.held());
}

// A consumer that moves to a new client lets what it held go; the engine
// brings those again, and they are released then, while what was released
// before stays a redelivery.
TEST(PersistentOrderTest, WhatWasHeldAndForgottenIsReleasedWhenItComesAgain) {
    PersistentOrder order;
    std::vector<uint64_t> released;
    order.offer("a", 1, 1, 10, 0, released);
    EXPECT_EQ(PersistentOrder::Verdict::Held, order.offer("a", 3, 1, 30, 0, released));
    order.forgetHeld();
    EXPECT_EQ(0u, order.held());
    EXPECT_EQ(PersistentOrder::Verdict::Duplicate, order.offer("a", 1, 1, 11, 0, released));
    EXPECT_EQ(PersistentOrder::Verdict::Held, order.offer("a", 3, 1, 31, 0, released));
    EXPECT_EQ(PersistentOrder::Verdict::Ready, order.offer("a", 2, 1, 21, 0, released));
    EXPECT_EQ(std::vector<uint64_t>({10, 21, 31}), released);
}

TEST(PersistentOrderTest, ForgetsTheLeastRecentSenderWithNothingHeld) {
    PersistentOrder order(2);
    std::vector<uint64_t> released;
    order.offer("a", 1, 1, 10, 1, released);
    order.offer("b", 1, 1, 11, 2, released);
    order.offer("b", 3, 1, 31, 3, released); // b holds
    order.offer("c", 1, 1, 12, 4, released); // a goes
    // a seen again starts afresh at its mark: the old number counts as new.
    EXPECT_EQ(PersistentOrder::Verdict::Ready, order.offer("a", 1, 1, 10, 5, released));
    // b's held message was kept.
    EXPECT_EQ(1u, order.held());
}

} // namespace
