// Load with full accounting against the real service host and plugin on
// loopback. A few hundred clients, each with its own session, subscribe to
// shared topics, then all send and long-poll at once, each on two keep-alive
// connections (one for its requests, one for its GetMessage polls). Every
// message that SendMessage accepted must reach every session subscribed to its
// topic exactly once, unless that session ended first; lost, duplicated and
// misdelivered messages are counted and fail the test. Afterwards the host
// holds no session, is back to its idle threads and memory, and no line it
// logged names a token. Every token handed out is a version 4 UUID.
#include "support/HostProcess.h"
#include "support/Patience.h"
#include "support/SoapReply.h"
#include "support/SoapRequests.h"
#include "support/SoapWire.h"
#include "support/TokenForm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace reliability {
namespace {

using namespace support;
using soapwire::beginSession;
using soapwire::elementText;
using soapwire::endSession;
using soapwire::getMessage;
using soapwire::sendText;
using soapwire::subscribeTopic;

constexpr int kClients = 200;
constexpr int kTopics = 16;
constexpr int kTopicsPerClient = 2;
constexpr int kMessagesPerClient = 10;
/// Every this many clients, one ends its session halfway through its sends,
/// while the others still send to its topics.
constexpr int kEarlyEnderEvery = 10;
/// Requests per connection before the server closes it.
constexpr int kKeepAliveLimit = 100;

std::string topicName(int topic) {
    return "load/topic-" + std::to_string(topic);
}

/// Unique and valid: the client in the first group, the message in the last.
std::string messageId(int client, int message) {
    char text[40];
    std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012x", static_cast<unsigned>(client),
                  static_cast<unsigned>(message));
    return text;
}

/// All threads meet here; false when not all arrived within kPatience.
class Barrier {
public:
    explicit Barrier(int parties) : waiting_(parties) {}
    bool arriveAndWait() {
        std::unique_lock<std::mutex> hold(lock_);
        if (--waiting_ == 0) {
            arrived_.notify_all();
        }
        return arrived_.wait_for(hold, kPatience, [this] { return waiting_ <= 0; });
    }

private:
    std::mutex lock_;
    std::condition_variable arrived_;
    int waiting_;
};

/// A keep-alive connection used as the server's Keep-Alive header says: at
/// most 100 requests, and not again once it has been idle for the 5 s after
/// which the server closes it; then a new one.
class Channel {
public:
    explicit Channel(uint16_t port, int timeoutMs) : port_(port), timeoutMs_(timeoutMs) {}

    soapwire::Reply exchange(const std::string& request) {
        const auto now = std::chrono::steady_clock::now();
        if (!connection_ || used_ == kKeepAliveLimit || now - lastUsed_ > kIdleLimit) {
            connection_.reset(new soapwire::Connection(port_, timeoutMs_));
            used_ = 0;
        }
        ++used_;
        soapwire::Reply reply = connection_->exchange(request);
        lastUsed_ = std::chrono::steady_clock::now();
        if (reply.status != 200 || reply.header("connection") == "close") {
            connection_.reset(); // a fault or the last request closes the connection
        }
        return reply;
    }

    void close() { connection_.reset(); }

private:
    /// Below the server's 5 s, so that a request never races the close.
    static constexpr std::chrono::milliseconds kIdleLimit{4000};

    const uint16_t port_;
    const int timeoutMs_;
    std::unique_ptr<soapwire::Connection> connection_;
    int used_ = 0;
    std::chrono::steady_clock::time_point lastUsed_;
};

struct Client {
    int index = 0;
    bool endsEarly = false;
    std::set<int> topics;
    std::string token;
    std::string problem; ///< the first thing that went wrong, "" for none

    /// Written by the client's own thread before the send barrier.
    std::vector<std::pair<std::string, int>> accepted; ///< message id, topic
    int refused = 0;

    /// Written by the poller; read by others after it has ended.
    std::map<std::string, int> received; ///< message id to times received
    int misdelivered = 0;                ///< on a topic the session had not subscribed to
    std::string pollProblem;
    /// Written by the poller, read by the client's thread while it waits.
    std::atomic<int> receivedCount{0};
    std::atomic<bool> pollEnded{false};
};

class LoadTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { raiseDescriptorLimit(); }

    void SetUp() override { service_.reset(new ServiceUnderTest(TALVANE_VELMORA_HOST)); }

    void TearDown() override { EXPECT_EQ(service_->stop(), 0) << service_->transcript(); }

    uint16_t port() const { return service_->port(); }

    /// One client doing everything once, so that the bus's threads and the
    /// toolkit's lazy state exist before the idle figures are taken.
    void warmUp() {
        Channel channel(port(), soapwire::kPatienceMs);
        const std::string token = elementText(channel.exchange(beginSession()).body, "Token");
        ASSERT_FALSE(token.empty());
        channel.exchange(subscribeTopic(token, "load/warm-up"));
        channel.exchange(sendText(token, "load/warm-up", messageId(0xffff, 0), "warm"));
        ASSERT_EQ(elementText(channel.exchange(getMessage(token)).body, "MessageId"), messageId(0xffff, 0));
        channel.exchange(endSession(token));
    }

    std::unique_ptr<ServiceUnderTest> service_;
};

void pollUntilEnded(uint16_t port, Client& client) {
    Channel channel(port, 2 * soapwire::kPatienceMs); // a poll waits while others send
    // Bounded: a session cannot be handed more than every message twice.
    for (int i = 0; i < 2 * kClients * kMessagesPerClient + 10; ++i) {
        soapwire::Reply reply;
        try {
            reply = channel.exchange(getMessage(client.token));
        } catch (const std::exception& e) {
            client.pollProblem = std::string("GetMessage: ") + e.what();
            return;
        }
        if (reply.status != 200) {
            // Only after EndSession: the poll came between two waits.
            if (elementText(reply.body, "faultstring") != "Invalid SessionToken" &&
                elementText(reply.body, "Text") != "Invalid SessionToken") {
                client.pollProblem = "GetMessage answered " + std::to_string(reply.status);
            }
            return;
        }
        const std::string id = elementText(reply.body, "MessageId");
        if (id.empty()) {
            return; // the session was ended: the wait returned empty
        }
        const std::string topic = elementText(reply.body, "Topic");
        bool subscribed = false;
        for (int t : client.topics) {
            subscribed = subscribed || topic == topicName(t);
        }
        client.misdelivered += subscribed ? 0 : 1;
        ++client.received[id];
        ++client.receivedCount;
    }
}

TEST_F(LoadTest, EveryAcceptedMessageReachesEverySubscribedSessionExactlyOnce) {
    warmUp();
    const int idleThreads = service_->settledThreads();
    const long idleKiB = service_->residentKiB();
    ASSERT_GT(idleThreads, 0);

    std::vector<Client> clients(kClients);
    for (int i = 0; i < kClients; ++i) {
        Client& client = clients[static_cast<size_t>(i)];
        client.index = i;
        client.endsEarly = i % kEarlyEnderEvery == kEarlyEnderEvery - 1;
        for (int t = 0; t < kTopicsPerClient; ++t) {
            client.topics.insert((i + t * 5) % kTopics);
        }
    }

    Barrier subscribed(kClients), sent(kClients);
    std::atomic<int> peakThreads{0};
    auto runClient = [&](Client& client) {
        Channel channel(port(), soapwire::kPatienceMs);
        std::thread poller;
        auto fail = [&](const std::string& what) {
            if (client.problem.empty()) {
                client.problem = what;
            }
        };
        try {
            const soapwire::Reply begun = channel.exchange(beginSession());
            client.token = elementText(begun.body, "Token");
            if (!isVersion4Text(client.token)) {
                fail("BeginSession gave no version 4 token: " + std::to_string(begun.status) + " " +
                     elementText(begun.body, "faultstring"));
            }
            for (int t : client.topics) {
                if (elementText(channel.exchange(subscribeTopic(client.token, topicName(t))).body, "ErrorCode") !=
                    "0") {
                    fail("SubscribeTopic refused");
                }
            }
        } catch (const std::exception& e) {
            fail(e.what());
        }
        if (!subscribed.arriveAndWait()) {
            fail("not every client subscribed");
        }
        if (client.problem.empty()) {
            poller = std::thread([this, &client] {
                pollUntilEnded(port(), client);
                client.pollEnded = true;
            });
        }
        try {
            const int sends = client.endsEarly ? kMessagesPerClient / 2 : kMessagesPerClient;
            for (int m = 0; m < sends && client.problem.empty(); ++m) {
                const int topic = (client.index * 7 + m * 3) % kTopics;
                const std::string id = messageId(client.index, m);
                const soapwire::Reply reply =
                    channel.exchange(sendText(client.token, topicName(topic), id, "message " + id));
                if (elementText(reply.body, "ErrorCode") == "0") {
                    client.accepted.emplace_back(id, topic);
                } else {
                    ++client.refused;
                }
            }
            const int now = service_->threads();
            for (int peak = peakThreads; now > peak && !peakThreads.compare_exchange_weak(peak, now);) {
            }
            if (client.endsEarly) {
                channel.exchange(endSession(client.token));
            }
        } catch (const std::exception& e) {
            fail(e.what());
        }
        const bool sentByAll = sent.arriveAndWait();
        if (!sentByAll) {
            fail("not every client finished sending");
        }
        if (!client.endsEarly && client.problem.empty() && sentByAll) {
            // Every message accepted on one of our topics is due to us.
            int due = 0;
            for (const Client& other : clients) {
                for (const auto& message : other.accepted) {
                    due += client.topics.count(message.second) != 0 ? 1 : 0;
                }
            }
            eventually([&] { return client.receivedCount >= due || client.pollEnded; });
        }
        if (!client.endsEarly || !client.problem.empty()) {
            // Also after a failure: the poller's wait ends only with the session.
            try {
                channel.exchange(endSession(client.token));
            } catch (const std::exception& e) {
                fail(e.what());
            }
        }
        if (poller.joinable()) {
            poller.join();
        }
        channel.close();
    };

    std::vector<std::thread> threads;
    for (Client& client : clients) {
        threads.emplace_back(runClient, std::ref(client));
    }
    for (std::thread& t : threads) {
        t.join();
    }

    // The accounting, per session.
    long sentCount = 0, acceptedCount = 0, due = 0, received = 0, lost = 0, duplicated = 0, misdelivered = 0,
         unexpected = 0;
    std::map<std::string, int> topicOf;
    for (const Client& client : clients) {
        EXPECT_EQ(client.problem, "") << "client " << client.index;
        EXPECT_EQ(client.pollProblem, "") << "client " << client.index;
        sentCount += static_cast<long>(client.accepted.size()) + client.refused;
        acceptedCount += static_cast<long>(client.accepted.size());
        for (const auto& message : client.accepted) {
            topicOf[message.first] = message.second;
        }
    }
    for (const Client& client : clients) {
        misdelivered += client.misdelivered;
        for (const auto& entry : client.received) {
            received += entry.second;
            duplicated += entry.second - 1;
            const auto sentAs = topicOf.find(entry.first);
            unexpected += sentAs == topicOf.end() || client.topics.count(sentAs->second) == 0 ? 1 : 0;
        }
        if (client.endsEarly) {
            continue; // nothing is due to a session that ended first
        }
        for (const auto& message : topicOf) {
            if (client.topics.count(message.second) != 0) {
                ++due;
                lost += client.received.count(message.first) == 0 ? 1 : 0;
            }
        }
    }
    std::printf(
        "load: %d clients (%d ended early), %ld messages sent, %ld accepted, %ld deliveries due, "
        "%ld received, %ld lost, %ld duplicated, %ld misdelivered, %ld unexpected; host threads "
        "%d idle, %d at peak\n",
        kClients, kClients / kEarlyEnderEvery, sentCount, acceptedCount, due, received, lost, duplicated, misdelivered,
        unexpected, idleThreads, peakThreads.load());
    if (HasFailure()) {
        // Why the service refused a session, in its own words.
        for (const std::string& line : service_->lines()) {
            if (line.find("TALVANE: get") != std::string::npos) {
                std::printf("host: %s\n", line.c_str());
            }
        }
    }
    EXPECT_EQ(acceptedCount, sentCount) << "the bus refused messages";
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(duplicated, 0);
    EXPECT_EQ(misdelivered, 0);
    EXPECT_EQ(unexpected, 0);

    // Every session is gone: each token is refused now.
    for (const Client& client : clients) {
        soapwire::Connection connection(port());
        const soapwire::Reply reply = connection.exchange(subscribeTopic(client.token, "load/after"));
        EXPECT_EQ(reply.status, 500) << "client " << client.index << " still has a session";
    }

    // No worker and no thread beyond the idle set; memory back near its idle figure.
    EXPECT_TRUE(eventually([&] { return service_->threads() == idleThreads; }))
        << service_->threads() << " threads, " << idleThreads << " when idle";
    long afterKiB = service_->residentKiB();
    // Near: within half the idle figure or 16 MiB, whichever is larger (what the
    // allocator keeps varies from run to run by a few MiB; kept connections
    // would cost hundreds).
    const long slackKiB = std::max(idleKiB / 2, 16L * 1024);
    if (!kSanitized) {
        EXPECT_TRUE(eventually(
            [&] {
                afterKiB = service_->residentKiB();
                return afterKiB <= idleKiB + slackKiB;
            },
            std::chrono::seconds(10)))
            << afterKiB << " KiB resident, " << idleKiB << " KiB when idle";
    }
    std::printf("load: host resident memory %ld KiB idle, %ld KiB after\n", idleKiB, afterKiB);

    // No log line names a token.
    const std::vector<std::string> lines = service_->lines();
    for (const Client& client : clients) {
        if (client.token.empty()) {
            continue;
        }
        for (const std::string& line : lines) {
            EXPECT_EQ(line.find(client.token), std::string::npos) << "client " << client.index << "'s token logged";
        }
    }
}

} // namespace
} // namespace reliability
