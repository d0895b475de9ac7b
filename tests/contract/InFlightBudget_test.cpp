// Shares of the bytes being read at once: the host's own user has the whole
// budget, the others half of it again and a quarter each, so that no other
// user can make the own user's requests be refused.

#include "InFlightBudget.h"

#include <gtest/gtest.h>

namespace {

constexpr unsigned kOwn = 1000;
constexpr unsigned kOther = 65534;
constexpr unsigned kThird = 4242;

TEST(InFlightBudgetTest, OthersNeverTakeTheOwnUsersShare) {
    InFlightBudget budget(1000, kOwn);
    // Another user up to its quarter, no further.
    EXPECT_TRUE(budget.reserve(kOther, 250));
    EXPECT_FALSE(budget.reserve(kOther, 1));
    // A third user to the others' half.
    EXPECT_TRUE(budget.reserve(kThird, 250));
    EXPECT_FALSE(budget.reserve(kThird, 1));
    // The own user still has all of its budget, and no more.
    EXPECT_TRUE(budget.reserve(kOwn, 1000));
    EXPECT_FALSE(budget.reserve(kOwn, 1));
    // Bytes given back are free again, for whoever gave them.
    budget.release(kOther, 250);
    EXPECT_TRUE(budget.reserve(kOther, 250));
    budget.release(kOwn, 400);
    EXPECT_TRUE(budget.reserve(kOwn, 400));
    EXPECT_FALSE(budget.reserve(kOwn, 1));
}

TEST(InFlightBudgetTest, ARefusedReservationCountsNothing) {
    InFlightBudget budget(1000, kOwn);
    EXPECT_FALSE(budget.reserve(kOther, 251));
    EXPECT_TRUE(budget.reserve(kOther, 250));
    EXPECT_FALSE(budget.reserve(kOwn, 1001));
    EXPECT_TRUE(budget.reserve(kOwn, 1000));
}

} // namespace
