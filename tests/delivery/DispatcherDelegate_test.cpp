#include "BusMembership.h"
#include "DispatcherDelegateImpl.h"
#include "LongWait.h"
#include "MessageDispatcher.h"
#include "TextPayload.h"
#include "support/LogCapture.h"
#include "support/Patience.h"

#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <type_traits>
#include <unistd.h>
#include <vector>

namespace {

typedef boost::shared_ptr<LocalMessage> MessagePtr;

// Only a broken delegate or bus ever reaches it; getMessage's own wait is ten
// minutes, so a result within it means getMessage did not wait that out.
using support::kPatience;

// Each test uses topics of its own, so tests never see each other's messages.
std::string topicName(const std::string& suffix) {
    return std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "/" + suffix;
}

MessagePtr message(const std::string& topic) {
    CommonMessageProperties properties;
    properties.targetTopic = topic;
    return MessagePtr(new LocalMessage(properties));
}

// A delegate that also tells the test how many messages the bus has handed it.
class CountingDelegate : public DispatcherDelegateImpl {
public:
    void onMessage(MessagePtr m) override {
        DispatcherDelegateImpl::onMessage(m);
        std::lock_guard<std::mutex> guard(lock);
        ++delivered;
        changed.notify_all();
    }

    bool awaitDelivered(int count) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, kPatience, [&] { return delivered >= count; });
    }

private:
    std::mutex lock;
    std::condition_variable changed;
    int delivered = 0;
    BusMembership membership{this}; ///< last: the delegate's own leaves after this part
};

// The message getMessage returns, or the text of the error it raises.
struct Outcome {
    MessagePtr message;
    std::string error;
};

std::future<Outcome> getMessageAsync(IDispatcherDelegate& delegate) {
    return std::async(std::launch::async, [&delegate] {
        Outcome outcome;
        try {
            outcome.message = delegate.getMessage();
        } catch (const std::runtime_error& e) {
            outcome.error = e.what();
        }
        return outcome;
    });
}

Outcome awaitOutcome(std::future<Outcome>& pending) {
    if (pending.wait_for(kPatience) != std::future_status::ready) {
        ADD_FAILURE() << "getMessage is still waiting";
        return Outcome();
    }
    return pending.get();
}

TEST(DispatcherDelegateTest, MessageDeliveredBeforeGetMessageIsReturnedWithoutWaiting) {
    CountingDelegate delegate;
    const std::string topic = topicName("news");
    ASSERT_EQ(0, delegate.subscribeTopic(topic));
    const MessagePtr sent = message(topic);
    ASSERT_EQ(0, delegate.sendMessage(sent));
    ASSERT_TRUE(delegate.awaitDelivered(1));

    auto pending = getMessageAsync(delegate);
    const Outcome outcome = awaitOutcome(pending);
    EXPECT_EQ(sent, outcome.message) << outcome.error;
}

// What the host's long-wait hook was told, and on which thread.
struct HookCalls {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::pair<bool, std::thread::id>> calls;
};
HookCalls hookCalls;

void recordLongWait(bool waiting) {
    std::lock_guard<std::mutex> guard(hookCalls.lock);
    hookCalls.calls.emplace_back(waiting, std::this_thread::get_id());
    hookCalls.changed.notify_all();
}

// The host may lighten a thread only for a wait that is likely long: a
// GetMessage that finds a message says nothing, one that waits says so before
// and after, on its own thread.
TEST(DispatcherDelegateTest, OnlyAGetMessageThatWaitsTellsTheHost) {
    setLongWaitHook(&recordLongWait);
    DispatcherDelegateImpl delegate;
    const MessagePtr queued = message(topicName("queued"));
    delegate.onMessage(queued);
    EXPECT_EQ(queued, delegate.getMessageFor(-1));
    {
        std::lock_guard<std::mutex> guard(hookCalls.lock);
        EXPECT_TRUE(hookCalls.calls.empty());
    }

    std::thread::id waiter;
    auto pending = std::async(std::launch::async, [&] {
        waiter = std::this_thread::get_id();
        return delegate.getMessageFor(-1);
    });
    bool told = false;
    {
        std::unique_lock<std::mutex> guard(hookCalls.lock);
        told = hookCalls.changed.wait_for(guard, kPatience, [] { return !hookCalls.calls.empty(); });
    }
    EXPECT_TRUE(told) << "the waiting GetMessage did not tell the host";
    const MessagePtr later = message(topicName("later"));
    delegate.onMessage(later);
    ASSERT_EQ(pending.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(later, pending.get());
    setLongWaitHook(nullptr);
    std::lock_guard<std::mutex> guard(hookCalls.lock);
    const std::vector<std::pair<bool, std::thread::id>> expected = {{true, waiter}, {false, waiter}};
    EXPECT_EQ(hookCalls.calls, expected);
}

// A wait for a client ends when the client hangs up, with nothing delivered
// to wake it, and keeps the inbox's messages; bytes the client sends (a
// pipelined request) are no hang-up: that wait goes on and takes the next
// message.
TEST(DispatcherDelegateTest, AWaitForAClientEndsWhenItHangsUpAndOnlyThen) {
    struct Case {
        const char* name;
        void (*act)(int clientEnd);
        bool gone;
        bool closes;
    };
    const Case cases[] = {
        {"close", [](int fd) { ::close(fd); }, true, true},
        {"shut down its sending half", [](int fd) { ::shutdown(fd, SHUT_WR); }, true, false},
        {"send more bytes", [](int fd) { ASSERT_EQ(::write(fd, "POST", 4), 4); }, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        DispatcherDelegateImpl delegate;
        auto pending = std::async(std::launch::async, [&] {
            Outcome outcome;
            try {
                outcome.message = delegate.getMessageFor(ends[0]);
            } catch (const std::runtime_error& e) {
                outcome.error = e.what();
            }
            return outcome;
        });
        ASSERT_TRUE(support::eventually([&] { return delegate.waitingCalls() == 1; }));
        c.act(ends[1]);
        if (!c.gone) {
            const MessagePtr marker = message(topicName("marker"));
            delegate.onMessage(marker);
            EXPECT_EQ(marker, awaitOutcome(pending).message);
        } else {
            EXPECT_EQ("Client gone", awaitOutcome(pending).error);
            const MessagePtr kept = message(topicName("kept"));
            delegate.onMessage(kept);
            EXPECT_EQ(kept, delegate.getMessage());
        }
        if (!c.closes) {
            ::close(ends[1]);
        }
        ::close(ends[0]);
    }
}

TEST(DispatcherDelegateTest, BusStatusesPassThroughUnchanged) {
    DispatcherDelegateImpl delegate;
    EXPECT_EQ(MessageDispatcher::EmptyTopic, delegate.subscribeTopic(""));
    EXPECT_EQ(MessageDispatcher::NullMessage, delegate.sendMessage(MessagePtr()));
    EXPECT_EQ(MessageDispatcher::EmptyTopic, delegate.sendMessage(message("")));
    EXPECT_EQ(0, delegate.unsubscribeTopic(topicName("never subscribed")));
}

TEST(DispatcherDelegateTest, UnsubscribedTopicIsNoLongerDelivered) {
    CountingDelegate delegate;
    const std::string left = topicName("left");
    const std::string kept = topicName("kept");
    ASSERT_EQ(0, delegate.subscribeTopic(left));
    ASSERT_EQ(0, delegate.subscribeTopic(kept));
    ASSERT_EQ(0, delegate.unsubscribeTopic(left));

    // The bus keeps each sink's messages in sending order, so a delivery of the
    // first send would arrive before the second.
    ASSERT_EQ(0, delegate.sendMessage(message(left)));
    const MessagePtr second = message(kept);
    ASSERT_EQ(0, delegate.sendMessage(second));
    ASSERT_TRUE(delegate.awaitDelivered(1));
    EXPECT_EQ(second, delegate.getMessage());
}

TEST(DispatcherDelegateTest, WakeUpReleasesAWaitingGetMessage) {
    DispatcherDelegateImpl delegate;
    auto pending = getMessageAsync(delegate);
    delegate.wakeUp();
    const Outcome outcome = awaitOutcome(pending);
    EXPECT_FALSE(outcome.message);
    EXPECT_EQ("Queue is empty", outcome.error);
}

TEST(DispatcherDelegateTest, WokenDelegateHandsOutWhatItHoldsThenFailsAtOnce) {
    DispatcherDelegateImpl delegate;
    const MessagePtr first = message(topicName("a"));
    const MessagePtr second = message(topicName("b"));
    delegate.onMessage(first);
    delegate.wakeUp();
    delegate.onMessage(second); // the bus may still deliver after a wake-up

    EXPECT_EQ(first, delegate.getMessage());
    EXPECT_EQ(second, delegate.getMessage());
    auto pending = getMessageAsync(delegate);
    EXPECT_EQ("Queue is empty", awaitOutcome(pending).error);
}

TEST(DispatcherDelegateTest, DestructionReleasesQueuedMessages) {
    boost::weak_ptr<LocalMessage> queued;
    {
        DispatcherDelegateImpl delegate;
        const MessagePtr m = message(topicName("kept"));
        queued = m;
        delegate.onMessage(m);
    }
    EXPECT_TRUE(queued.expired());
}

TEST(DispatcherDelegateTest, DestructionDetachesFromTheBus) {
    // The bus tells sinks apart by address. A new delegate built where a destroyed
    // one lived would inherit its subscriptions if the destroyed one had not left.
    std::aligned_storage<sizeof(CountingDelegate), alignof(CountingDelegate)>::type place;
    const std::string old = topicName("old");
    const std::string fresh = topicName("fresh");

    DispatcherDelegateImpl* before = new (&place) DispatcherDelegateImpl;
    ASSERT_EQ(0, before->subscribeTopic(old));
    before->~DispatcherDelegateImpl();

    CountingDelegate* after = new (&place) CountingDelegate;
    ASSERT_EQ(0, after->subscribeTopic(fresh));
    ASSERT_EQ(0, after->sendMessage(message(old)));
    const MessagePtr expected = message(fresh);
    ASSERT_EQ(0, after->sendMessage(expected));
    ASSERT_TRUE(after->awaitDelivered(1));
    EXPECT_EQ(expected, after->getMessage());
    after->~CountingDelegate();
}

} // namespace

namespace {

// A full inbox drops its oldest message, counts it and says so once; a
// session on the same topic with room gets every message, in order.
TEST(DispatcherDelegateTest, AFullInboxDropsTheOldestAndCounts) {
    support::LogCapture log;
    const std::string topic = topicName("bounded");
    const uint64_t droppedBefore = DispatcherDelegateImpl::droppedMessagesInProcess();
    {
        DispatcherDelegateImpl slow(3);
        DispatcherDelegateImpl live;
        ASSERT_EQ(slow.subscribeTopic(topic), 0);
        ASSERT_EQ(live.subscribeTopic(topic), 0);
        std::vector<MessagePtr> sent;
        for (int i = 0; i < 7; ++i) {
            sent.push_back(message(topic));
            ASSERT_EQ(MessageDispatcher::getInstance()->sendMessage(sent.back()), 0);
        }
        for (size_t i = 0; i < 7; ++i) {
            EXPECT_EQ(live.getMessage(), sent[i]) << i;
        }
        // The bus keeps each sink's order, not one order across sinks: the
        // slow one may still be handed messages after the live one has all
        // seven. It has had all seven once it has dropped four.
        ASSERT_TRUE(support::eventually([&] { return slow.droppedMessages() == 4u; }));
        for (size_t i = 4; i < 7; ++i) {
            EXPECT_EQ(slow.getMessage(), sent[i]) << i;
        }
        EXPECT_EQ(slow.droppedMessages(), 4u);
        EXPECT_EQ(live.droppedMessages(), 0u);
        EXPECT_EQ(DispatcherDelegateImpl::droppedMessagesInProcess() - droppedBefore, 4u);
    }
    const std::vector<std::string> expected = {
        "DispatcherDelegateImpl[30] -> TALVANE: a session's inbox is full (3 messages): dropping the oldest from now on",
        "DispatcherDelegateImpl[31] -> TALVANE: session ended; its full inbox dropped 4 messages in all",
    };
    EXPECT_EQ(log.linesStartingWith("DispatcherDelegateImpl["), expected);
}

/// A message whose payload is `bytes` of text.
MessagePtr sized(const std::string& topic, size_t bytes) {
    MessagePtr m = message(topic);
    m->setPayload(boost::make_shared<TextPayload>(std::string(bytes, 'x')));
    return m;
}

// Beside the count, an inbox holds at most its bytes, and all inboxes
// together at most the host's: past either the oldest go, counted, and the
// bytes of what is taken or dropped come free again.
TEST(DispatcherDelegateTest, InboxesHoldAtMostTheirBytesAndAllOfThemTheHosts) {
    support::LogCapture log;
    const std::string abandoned = topicName("left");
    const std::string polled = topicName("read");
    const size_t each = DispatcherDelegateImpl::messageBytes(*sized(abandoned, 100000));
    const size_t before = DispatcherDelegateImpl::bytesInAllInboxes();
    DispatcherDelegateImpl::setAllInboxesBytesForTests(before + 5 * each);
    {
        DispatcherDelegateImpl left(1000, 3 * each);
        DispatcherDelegateImpl reader(1000, 3 * each);
        ASSERT_EQ(left.subscribeTopic(abandoned), 0);
        ASSERT_EQ(reader.subscribeTopic(polled), 0);
        std::vector<MessagePtr> sent;
        for (int i = 0; i < 5; ++i) {
            sent.push_back(sized(abandoned, 100000));
            ASSERT_EQ(MessageDispatcher::getInstance()->sendMessage(sent.back()), 0);
        }
        ASSERT_TRUE(support::eventually([&] { return left.droppedMessages() == 2u; }));
        EXPECT_EQ(left.bytesHeld(), 3 * each);
        // The host's bound: two more fit beside the three; for the third the
        // inbox that holds the most, the one nobody reads, drops its oldest.
        std::vector<MessagePtr> read;
        for (int i = 0; i < 3; ++i) {
            read.push_back(sized(polled, 100000));
            ASSERT_EQ(MessageDispatcher::getInstance()->sendMessage(read.back()), 0);
        }
        ASSERT_TRUE(support::eventually([&] { return left.droppedMessages() == 3u; }));
        EXPECT_EQ(reader.droppedMessages(), 0u);
        EXPECT_EQ(DispatcherDelegateImpl::bytesInAllInboxes() - before, 5 * each);
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(reader.getMessage(), read[i]) << i;
        }
        for (size_t i = 3; i < 5; ++i) {
            EXPECT_EQ(left.getMessage(), sent[i]) << i;
        }
        EXPECT_EQ(left.bytesHeld(), 0u);
        ASSERT_EQ(MessageDispatcher::getInstance()->sendMessage(sized(abandoned, 100000)), 0);
        ASSERT_TRUE(support::eventually([&] { return left.bytesHeld() == each; }));
    }
    EXPECT_EQ(DispatcherDelegateImpl::bytesInAllInboxes(), before) << "a delegate that ends gives its bytes back";
    DispatcherDelegateImpl::setAllInboxesBytesForTests(0);
    const std::vector<std::string> lines = log.linesStartingWith("DispatcherDelegateImpl[3");
    ASSERT_GE(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("DispatcherDelegateImpl[32] -> TALVANE: a session's inbox holds its most bytes", 0), 0u)
        << lines[0];
}

// Sessions that are read keep receiving while all inboxes are full: the
// inbox that holds the most makes room, however little the newcomer's holds.
TEST(DispatcherDelegateTest, AnInboxNobodyReadsGivesWayToOnesThatAreRead) {
    support::LogCapture log;
    const std::string abandoned = topicName("left");
    const std::string polled = topicName("read");
    const size_t each = DispatcherDelegateImpl::messageBytes(*sized(abandoned, 100000));
    const size_t before = DispatcherDelegateImpl::bytesInAllInboxes();
    DispatcherDelegateImpl::setAllInboxesBytesForTests(before + 4 * each);
    {
        DispatcherDelegateImpl left(1000, 100 * each);
        DispatcherDelegateImpl reader(1000, 100 * each);
        ASSERT_EQ(left.subscribeTopic(abandoned), 0);
        ASSERT_EQ(reader.subscribeTopic(polled), 0);
        std::vector<MessagePtr> sent;
        for (int i = 0; i < 4; ++i) {
            sent.push_back(sized(abandoned, 100000));
            ASSERT_EQ(MessageDispatcher::getInstance()->sendMessage(sent.back()), 0);
        }
        ASSERT_TRUE(support::eventually([&] { return left.bytesHeld() == 4 * each; }));
        std::vector<MessagePtr> read;
        for (int i = 0; i < 2; ++i) {
            read.push_back(sized(polled, 100000));
            ASSERT_EQ(MessageDispatcher::getInstance()->sendMessage(read.back()), 0);
        }
        ASSERT_TRUE(support::eventually([&] { return reader.bytesHeld() == 2 * each; }));
        EXPECT_EQ(reader.droppedMessages(), 0u);
        EXPECT_EQ(left.droppedMessages(), 2u);
        EXPECT_EQ(reader.getMessage(), read[0]);
        EXPECT_EQ(reader.getMessage(), read[1]);
        EXPECT_EQ(left.getMessage(), sent[2]);
    }
    DispatcherDelegateImpl::setAllInboxesBytesForTests(0);
    const std::vector<std::string> lines = log.linesStartingWith("DispatcherDelegateImpl[33]");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("DispatcherDelegateImpl[33] -> TALVANE: all inboxes together hold", 0), 0u) << lines[0];
}

} // namespace

namespace {

// A waiting reply that records what was written into it and where; write()
// may be held at a latch, to act while the delivering thread owns the reply.
class RecordingReply final : public WaitingReply {
public:
    void write(const MessagePtr& m) noexcept override {
        written = m;
        writer = std::this_thread::get_id();
        writing.open();
        if (holdWrites) {
            release.wait();
        }
    }

    MessagePtr written;
    std::thread::id writer;
    bool holdWrites = false;
    support::Latch writing, release;
};

std::future<Outcome> getMessageForAsync(DispatcherDelegateImpl& delegate, int socket, WaitingReply& reply) {
    return std::async(std::launch::async, [&delegate, socket, &reply] {
        Outcome outcome;
        try {
            outcome.message = delegate.getMessageFor(socket, reply);
        } catch (const std::runtime_error& e) {
            outcome.error = e.what();
        }
        return outcome;
    });
}

// A message for a waiting reply is written by the delivering thread, and the
// wait ends with nothing taken; the next message finds no reply waiting and is
// queued, so the session's next GetMessage gets it: each message once, in
// order. Two replies waiting are served oldest first.
TEST(DispatcherDelegateTest, AWaitingReplyIsWrittenByTheDeliveringThreadOldestFirst) {
    DispatcherDelegateImpl delegate;
    RecordingReply first, second;
    auto firstWait = getMessageForAsync(delegate, -1, first);
    ASSERT_TRUE(support::eventually([&] { return delegate.replyWaiting(); }));
    auto secondWait = getMessageForAsync(delegate, -1, second);
    ASSERT_TRUE(support::eventually([&] { return delegate.waitingCalls() == 2; }));

    const MessagePtr a = message(topicName("a")), b = message(topicName("b")), c = message(topicName("c"));
    delegate.onMessage(a);
    EXPECT_EQ(first.written, a);
    EXPECT_EQ(first.writer, std::this_thread::get_id());
    const Outcome firstOutcome = awaitOutcome(firstWait);
    EXPECT_FALSE(firstOutcome.message);
    EXPECT_EQ(firstOutcome.error, "");

    ASSERT_TRUE(support::eventually([&] { return delegate.replyWaiting(); }));
    delegate.onMessage(b);
    EXPECT_EQ(second.written, b);
    EXPECT_FALSE(awaitOutcome(secondWait).message);

    delegate.onMessage(c);
    EXPECT_EQ(delegate.bytesHeld(), DispatcherDelegateImpl::messageBytes(*c));
    EXPECT_EQ(delegate.getMessage(), c);
    EXPECT_EQ(delegate.bytesHeld(), 0u);
}

// Messages sent one after another through the bus reach a GetMessage loop
// each once and in order, whether the delivering thread wrote them into the
// waiting reply or the waiting thread took them from the inbox.
TEST(DispatcherDelegateTest, MessagesReachAGetMessageLoopOnceAndInOrderByEitherPath) {
    CountingDelegate delegate;
    const std::string topic = topicName("sequence");
    ASSERT_EQ(0, delegate.subscribeTopic(topic));
    const int count = 1000;
    std::vector<std::string> got;
    int written = 0;
    std::thread receiving([&] {
        while (static_cast<int>(got.size()) < count) {
            RecordingReply reply;
            const MessagePtr taken = delegate.getMessageFor(-1, reply);
            got.push_back((taken ? taken : reply.written)->getMessageType());
            written += taken ? 0 : 1;
        }
    });
    std::vector<std::string> sent;
    for (int i = 0; i < count; ++i) {
        // Every 25th waits for the reply to wait, so both paths take turns.
        if (i % 25 == 0) {
            ASSERT_TRUE(support::eventually([&] { return delegate.replyWaiting(); }));
        }
        CommonMessageProperties properties;
        properties.targetTopic = topic;
        properties.messageType = std::to_string(i);
        sent.push_back(properties.messageType);
        ASSERT_EQ(0, delegate.sendMessage(MessagePtr(new LocalMessage(properties))));
    }
    receiving.join();
    EXPECT_EQ(got, sent);
    EXPECT_GE(written, count / 25);
}

// What the delivering thread leaves to the waiting worker: a message too large
// to write on a bus thread, and any message once the session was woken or the
// client has gone. Either the worker takes it or it stays for the session's
// next GetMessage; a woken worker may still take what came before it left.
TEST(DispatcherDelegateTest, AWaitingReplyIsNotWrittenForALargeMessageAWokenSessionOrAGoneClient) {
    struct Case {
        const char* name;
        size_t typeBytes;
        bool wake;
        bool hangUp;
    };
    const Case cases[] = {
        {"large message", DispatcherDelegateImpl::kDirectReplyBytes, false, false},
        {"woken session", 0, true, false},
        {"client gone", 0, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        DispatcherDelegateImpl delegate;
        RecordingReply reply;
        auto pending = getMessageForAsync(delegate, ends[0], reply);
        ASSERT_TRUE(support::eventually([&] { return delegate.replyWaiting(); }));
        if (c.wake) {
            delegate.wakeUp();
        }
        if (c.hangUp) {
            ::close(ends[1]);
            ends[1] = -1;
        }
        CommonMessageProperties properties;
        properties.targetTopic = topicName(c.name);
        properties.messageType = std::string(c.typeBytes, 'x');
        const MessagePtr sent(new LocalMessage(properties));
        delegate.onMessage(sent);

        const Outcome outcome = awaitOutcome(pending);
        EXPECT_FALSE(reply.written);
        if (!c.wake) {
            EXPECT_EQ(outcome.message != nullptr, !c.hangUp) << outcome.error;
        }
        MessagePtr left;
        if (!outcome.message) {
            left = delegate.getMessage();
        }
        EXPECT_EQ(outcome.message ? outcome.message : left, sent);
        ::close(ends[0]);
        if (ends[1] >= 0) {
            ::close(ends[1]);
        }
    }
}

// Once the delivering thread owns a waiting reply, neither a wake-up (an
// EndSession, a stop) nor the client's hang-up ends the wait under it: the
// worker goes on only when the reply is given back.
TEST(DispatcherDelegateTest, AWaitingReplyBeingWrittenIsWaitedForThroughWakeUpAndHangUp) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    DispatcherDelegateImpl delegate;
    RecordingReply reply;
    reply.holdWrites = true;
    auto pending = getMessageForAsync(delegate, ends[0], reply);
    ASSERT_TRUE(support::eventually([&] { return delegate.replyWaiting(); }));
    const MessagePtr sent = message(topicName("held"));
    std::thread delivering([&] { delegate.onMessage(sent); });
    ASSERT_TRUE(reply.writing.wait());

    delegate.wakeUp();
    ::close(ends[1]);
    // A marker the worker would have to pass: a later wait of the session
    // ends at once, so the wake-up has been seen.
    EXPECT_THROW(delegate.getMessage(), std::runtime_error);
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

    reply.release.open();
    delivering.join();
    const Outcome outcome = awaitOutcome(pending);
    EXPECT_FALSE(outcome.message);
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(reply.written, sent);
    ::close(ends[0]);
}

} // namespace
