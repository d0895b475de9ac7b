/*
 * Puts real descriptors into the owner under test and asks isOpen after each step whether the
 * kernel still has them open, so a missing or early close shows.
 */
#include "UniqueFd.h"
#include "support/Descriptors.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <utility>

namespace {

using support::isOpen;

/// A fresh descriptor that the test owns.
int openDescriptor() {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    return fd;
}

TEST(UniqueFdTest, ClosesWhatItHoldsExactlyOnce) {
    const int first = openDescriptor();
    // Opened while first is still open, so the two numbers differ and the checks can tell which
    // one was closed.
    const int second = openDescriptor();
    {
        UniqueFd held(first);
        EXPECT_TRUE(held.valid());
        held.reset(held.get());
        EXPECT_TRUE(isOpen(first)) << "resetting to the same descriptor keeps it";
        UniqueFd other(second);
        held = std::move(other);
        EXPECT_FALSE(isOpen(first)) << "the descriptor replaced by a move is closed";
        EXPECT_FALSE(other.valid());
        EXPECT_EQ(held.get(), second);
        UniqueFd moved(std::move(held));
        // held must give up the number here, or two destructors would close it at the block's end.
        EXPECT_FALSE(held.valid());
        EXPECT_TRUE(isOpen(second));
    }
    EXPECT_FALSE(isOpen(second)) << "the last holder closes it";

    const int third = openDescriptor();
    {
        UniqueFd held(third);
        EXPECT_EQ(held.release(), third);
        EXPECT_FALSE(held.valid());
    }
    EXPECT_TRUE(isOpen(third)) << "a released descriptor is the caller's";
    ::close(third);
}

} // namespace
