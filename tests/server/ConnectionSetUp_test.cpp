// The set-up thread of accepted connections: a process that has reached its
// thread limit after the server started still sets connections up, on the
// accepting thread, instead of ending.
#include "ConnectionSetUp.h"
#include "support/OtherUser.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace {

TEST(ConnectionSetUpTest, WithNoThreadToBeHadAConnectionIsSetUpOnTheAcceptingThread) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run as nobody, whom the thread limit binds";
    }
    const std::string result = support::asNobody([] {
        struct rlimit limit;
        ::getrlimit(RLIMIT_NPROC, &limit);
        struct rlimit none = {0, limit.rlim_max};
        ::setrlimit(RLIMIT_NPROC, &none);
        std::thread::id ranOn;
        unsigned user = 0;
        try {
            ConnectionSetUp setUp([&](struct soap*, unsigned peerUser) {
                ranOn = std::this_thread::get_id();
                user = peerUser;
            });
            setUp.queue(nullptr, 7);
            setUp.finish();
        } catch (const std::exception& e) {
            return std::string("threw: ") + e.what();
        }
        if (ranOn != std::this_thread::get_id() || user != 7) {
            return std::string("not set up on the accepting thread");
        }
        return std::string("ok");
    });
    EXPECT_EQ(result, "ok");
}

} // namespace
