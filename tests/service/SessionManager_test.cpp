#include "SessionManager.h"
#include "UUId.h"
#include "support/LogCapture.h"
#include "support/Patience.h"
#include "support/TokenForm.h"

#include <boost/weak_ptr.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// getMessage's own wait is ten minutes: a waiter that ends within this was woken.
using support::kPatience;

_SessionManager* manager() {
    return Singleton<_SessionManager>::instance();
}

// The error text a getMessage on the delegate ends with, or "" when it returned a
// message.
std::future<std::string> getMessageAsync(boost::shared_ptr<DispatcherDelegateImpl> delegate) {
    return std::async(std::launch::async, [delegate] {
        try {
            delegate->getMessage();
            return std::string();
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
    });
}

std::string awaitError(std::future<std::string>& pending) {
    if (pending.wait_for(kPatience) != std::future_status::ready) {
        return "still waiting";
    }
    return pending.get();
}

TEST(SessionManagerTest, EachSessionGetsAFreshUuidTokenAndItsOwnDelegate) {
    const std::string first = manager()->createSession();
    const std::string second = manager()->createSession();
    EXPECT_TRUE(UUId::checkValid(first)) << first;
    EXPECT_TRUE(UUId::checkValid(second)) << second;
    EXPECT_NE(first, second);

    const auto firstDelegate = manager()->findSession(first);
    const auto secondDelegate = manager()->findSession(second);
    ASSERT_TRUE(firstDelegate);
    ASSERT_TRUE(secondDelegate);
    EXPECT_NE(firstDelegate, secondDelegate);
    EXPECT_EQ(firstDelegate, manager()->findSession(first));

    manager()->removeSession(first);
    manager()->removeSession(second);
}

// Tokens are the credential of every request: random version 4 UUIDs in lower
// case, never repeated.
TEST(SessionManagerTest, TwoThousandTokensAreDistinctVersion4Uuids) {
    std::vector<std::string> tokens;
    std::set<std::string> distinct;
    for (int i = 0; i < 2000; ++i) {
        tokens.push_back(manager()->createSession());
        EXPECT_TRUE(support::isVersion4Text(tokens.back()))
            << "not a lower-case version 4 UUID: '" << tokens.back() << "'";
        EXPECT_TRUE(UUId::checkValid(tokens.back())) << tokens.back();
        EXPECT_TRUE(distinct.insert(tokens.back()).second) << "repeated";
    }
    EXPECT_EQ(distinct.size(), 2000u);
    for (const std::string& token : tokens) {
        manager()->removeSession(token);
    }
}

TEST(SessionManagerTest, OnlyTheExactTokenFindsItsSession) {
    const std::string token = manager()->createSession();
    std::string upper = token;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    ASSERT_NE(token, upper) << "a token without letters cannot show case-sensitivity";

    const struct {
        const char* what;
        std::string token;
    } refused[] = {
        {"empty", ""},
        {"never issued", UUId().getValue()},
        {"case changed", upper},
        {"braced", "{" + token + "}"},
        {"prefix", token.substr(0, token.size() - 1)},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(manager()->findSession(c.token));
    }
    EXPECT_TRUE(manager()->findSession(token));
    manager()->removeSession(token);
}

TEST(SessionManagerTest, RemoveWakesAWaitingGetMessageAndRefusesTheTokenAfterwards) {
    const std::string token = manager()->createSession();
    const std::string other = manager()->createSession();
    auto waiter = getMessageAsync(manager()->findSession(token));

    manager()->removeSession(token);
    EXPECT_EQ("Queue is empty", awaitError(waiter));
    EXPECT_FALSE(manager()->findSession(token));

    // A second removal finds nothing to do and touches no other session.
    manager()->removeSession(token);
    EXPECT_FALSE(manager()->findSession(token));
    EXPECT_TRUE(manager()->findSession(other));
    manager()->removeSession(other);
}

TEST(SessionManagerTest, RemovedSessionLivesOnForWhoStillHoldsIt) {
    const std::string token = manager()->createSession();
    const auto held = manager()->findSession(token);
    manager()->removeSession(token);

    // Still usable, and woken: it hands out what arrives, then fails at once.
    const boost::shared_ptr<LocalMessage> late(new LocalMessage(CommonMessageProperties()));
    held->onMessage(late);
    EXPECT_EQ(late, held->getMessage());
    auto waiter = getMessageAsync(held);
    EXPECT_EQ("Queue is empty", awaitError(waiter));
}

TEST(SessionManagerTest, WakeAllAndClearWakesEveryWaiterAndForgetsEveryToken) {
    std::vector<std::string> tokens;
    std::vector<std::future<std::string>> waiters;
    for (int i = 0; i < 5; ++i) {
        tokens.push_back(manager()->createSession());
        waiters.push_back(getMessageAsync(manager()->findSession(tokens.back())));
    }

    manager()->wakeAllAndClear();
    for (size_t i = 0; i < tokens.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ("Queue is empty", awaitError(waiters[i]));
        EXPECT_FALSE(manager()->findSession(tokens[i]));
    }

    // The manager stays, empty, and serves new sessions.
    const std::string later = manager()->createSession();
    EXPECT_TRUE(manager()->findSession(later));
    manager()->removeSession(later);
}

TEST(SessionManagerTest, ConcurrentSessionsFromManyThreads) {
    // Creation, lookup and removal racing on one lock; TSan checks the rest.
    const int threads = 8;
    const int perThread = 50;
    std::vector<std::future<std::set<std::string>>> workers;
    for (int t = 0; t < threads; ++t) {
        workers.push_back(std::async(std::launch::async, [] {
            std::set<std::string> issued;
            for (int i = 0; i < perThread; ++i) {
                const std::string token = manager()->createSession();
                issued.insert(token);
                if (!manager()->findSession(token)) {
                    throw std::logic_error("a new session was not found");
                }
                manager()->removeSession(token);
            }
            return issued;
        }));
    }
    std::set<std::string> all;
    for (auto& worker : workers) {
        const std::set<std::string> issued = worker.get();
        all.insert(issued.begin(), issued.end());
    }
    EXPECT_EQ(static_cast<size_t>(threads * perThread), all.size());
}

// Counts its constructions, and makes the first one slow to widen the race.
struct Counted {
    static std::atomic<int> constructed;
    Counted() {
        ++constructed;
        for (int i = 0; i < 1000; ++i) {
            std::this_thread::yield();
        }
    }
};
std::atomic<int> Counted::constructed{0};

template <typename T>
std::vector<T*> firstCallsFromManyThreads() {
    const int threads = 16;
    std::atomic<bool> go{false};
    std::vector<std::future<T*>> callers;
    for (int t = 0; t < threads; ++t) {
        callers.push_back(std::async(std::launch::async, [&go] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            return Singleton<T>::instance();
        }));
    }
    go = true;
    std::vector<T*> seen;
    for (auto& caller : callers) {
        seen.push_back(caller.get());
    }
    return seen;
}

TEST(SingletonTest, ConcurrentFirstCallsConstructExactlyOneInstance) {
    const std::vector<Counted*> counted = firstCallsFromManyThreads<Counted>();
    EXPECT_EQ(1, Counted::constructed.load());
    ASSERT_NE(nullptr, counted.front());
    EXPECT_EQ(1u, std::set<Counted*>(counted.begin(), counted.end()).size());

    // CTest runs each test in its own process, so these are the manager's first
    // calls there too.
    const std::vector<_SessionManager*> managers = firstCallsFromManyThreads<_SessionManager>();
    ASSERT_NE(nullptr, managers.front());
    EXPECT_EQ(1u, std::set<_SessionManager*>(managers.begin(), managers.end()).size());
}

} // namespace

namespace {

// A session nobody uses is ended after the idle limit, as EndSession would end
// it: its waiters are woken, its delegate (and with it its inbox) is freed, and
// one line says so. A waiting GetMessage keeps its session.
TEST(SessionManagerTest, IdleSessionsAreEndedAfterTheLimit) {
    support::LogCapture log;
    manager()->setIdleLimitForTests(std::chrono::milliseconds(200));
    const std::string abandoned = manager()->createSession();
    const std::string waiting = manager()->createSession();
    boost::weak_ptr<DispatcherDelegateImpl> abandonedDelegate = manager()->findSession(abandoned);
    const boost::shared_ptr<DispatcherDelegateImpl> waitedOn = manager()->findSession(waiting);
    auto pending = getMessageAsync(waitedOn);
    ASSERT_TRUE(support::eventually([&] { return waitedOn->waitingCalls() != 0; }));
    // Looking a session up is a use of it, so only the delegate tells here.
    EXPECT_TRUE(support::eventually([&] {
        manager()->endIdleSessions();
        return abandonedDelegate.expired();
    })) << "the idle session was not ended, or its delegate not freed";
    EXPECT_FALSE(manager()->findSession(abandoned));
    EXPECT_TRUE(manager()->findSession(waiting)) << "a session with a waiting GetMessage was ended";
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

    manager()->removeSession(waiting);
    EXPECT_EQ(awaitError(pending), "Queue is empty");
    manager()->setIdleLimitForTests(std::chrono::milliseconds(0));
    const std::vector<std::string> expected = {
        "SessionManager[90] -> TALVANE: Session ended after 0 s without a request"};
    EXPECT_EQ(log.linesStartingWith("SessionManager["), expected);
}

// A stopping server closes the manager before it ends the sessions: a
// BeginSession that comes in meanwhile gets no session to hold the stop up.
TEST(SessionManagerTest, AClosedManagerMakesNoSession) {
    manager()->setOpen(false);
    EXPECT_EQ(manager()->createSession(), "");
    manager()->setOpen(true);
    EXPECT_TRUE(manager()->findSession(manager()->createSession()));
}

} // namespace
