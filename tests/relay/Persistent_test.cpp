// The durable stream on a real three-server JetStream cluster on loopback:
// what a publisher holds until stored, what a node's consumer takes, through
// a server's failure, a frozen server and the whole engine's restart.
#include "NatsLink.h"
#include "PersistentConsumer.h"
#include "PersistentPublisher.h"
#include "PersistentStream.h"
#include "support/NatsCluster.h"
#include "support/Patience.h"

#include <gtest/gtest.h>
#include <nats/nats.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>

namespace {

const char* const kDomain = "t";
const char* const kOrigin = "0123456789abcdef0123456789abcdef";

/// `inbox`: the reply subjects' prefix, as the relay's client of a node makes them.
natsConnection* connect(const std::vector<std::string>& urls, const std::string& inbox = "") {
    std::vector<const char*> list;
    for (const std::string& url : urls) {
        list.push_back(url.c_str());
    }
    natsOptions* options = nullptr;
    natsConnection* connection = nullptr;
    natsOptions_Create(&options);
    natsOptions_SetServers(options, list.data(), static_cast<int>(list.size()));
    natsOptions_SetMaxReconnect(options, -1);
    natsOptions_SetReconnectWait(options, 100);
    natsOptions_SetPingInterval(options, 500);
    natsOptions_SetMaxPingsOut(options, 2);
    if (!inbox.empty()) {
        natsOptions_SetCustomInboxPrefix(options, inbox.c_str());
    }
    const natsStatus status = natsConnection_Connect(&connection, options);
    natsOptions_Destroy(options);
    if (status != NATS_OK) {
        throw std::runtime_error(std::string("connect: ") + natsStatus_GetText(status));
    }
    return connection;
}

/// Of one size whatever the number, so that a bound in bytes is one in messages.
std::string payload(uint64_t sequence) {
    char text[16];
    std::snprintf(text, sizeof(text), "m%06llu", static_cast<unsigned long long>(sequence));
    return text;
}

/// What a node's bus was handed, in order.
class Recorder : public PersistentConsumer::Receiver {
public:
    bool onPersistent(const std::string&, const char* data, size_t size, const std::string& origin,
                      uint64_t sequence) override {
        std::lock_guard<std::mutex> guard(lock);
        if (refuseFrom != 0 && sequence >= refuseFrom) {
            return false;
        }
        sequences.push_back(sequence);
        EXPECT_EQ(kOrigin, origin);
        EXPECT_EQ(payload(sequence), std::string(data, size));
        return true;
    }
    std::vector<uint64_t> taken() {
        std::lock_guard<std::mutex> guard(lock);
        return sequences;
    }
    bool has(size_t count) { return taken().size() >= count; }
    void refuse(uint64_t from) {
        std::lock_guard<std::mutex> guard(lock);
        refuseFrom = from;
    }

private:
    std::mutex lock;
    std::vector<uint64_t> sequences;
    uint64_t refuseFrom = 0;
};

std::vector<uint64_t> range(uint64_t first, uint64_t last) {
    std::vector<uint64_t> out;
    for (uint64_t i = first; i <= last; ++i) {
        out.push_back(i);
    }
    return out;
}

class PersistentTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!support::natsServerAvailable()) {
            GTEST_SKIP() << "nats-server is not installed";
        }
        settings.retryMs = 300;
        settings.maxBytes = 64 << 20; // every server reserves this much room for the stream
        // A delivery lost with a server comes again after ackWaitMs; no gap is
        // given up in these tests.
        settings.ackWaitMs = 3000;
        settings.gapWaitMs = 20000;
        cluster.reset(new support::NatsCluster(3));
        publisherLink = connect(cluster->urls());
        consumerLink = connect(cluster->urls());
        jsCtx* js = nullptr;
        ASSERT_EQ(NATS_OK, natsConnection_JetStream(&js, publisherLink, nullptr));
        PersistentStream stream(settings, kDomain, cluster->size());
        std::string error;
        // The cluster elects its JetStream leader a moment after it listens.
        EXPECT_TRUE(support::eventually([&] { return stream.ensure(js, error); })) << error;
        jsCtx_Destroy(js);
    }

    void TearDown() override {
        consumer.reset();
        if (publisher) {
            publisher->stop(0);
        }
        for (natsConnection* link : {publisherLink, consumerLink}) {
            if (link != nullptr) {
                natsConnection_Close(link);
            }
        }
        publisher.reset();
        for (natsConnection* link : {publisherLink, consumerLink}) {
            natsConnection_Destroy(link);
        }
    }

    void startPublisher() {
        publisher.reset(new PersistentPublisher(settings, kOrigin));
        std::string error;
        ASSERT_TRUE(publisher->start(publisherLink, error)) << error;
    }
    void startConsumer() {
        consumer.reset(new PersistentConsumer(settings, persistentStreamName(kDomain),
                                              persistentStreamSubjects(kDomain), "n2", recorder));
        std::string error;
        ASSERT_TRUE(consumer->start(consumerLink, error)) << error;
        ASSERT_TRUE(support::eventually([&] { return consumer->state().subscribed; })) << consumer->lastError();
    }
    uint64_t send(uint64_t expected) {
        return publisher->add(persistentSubject(kDomain, "h", "n1"), payload(expected));
    }
    void sendRange(uint64_t first, uint64_t last) {
        for (uint64_t i = first; i <= last; ++i) {
            ASSERT_EQ(i, send(i));
        }
    }
    bool allAcked() { return publisher->pendingMessages() == 0; }
    /// What the two sides say, for a failure's message.
    std::string report() {
        const PersistentPublisher::Counters& p = publisher->counters();
        const PersistentConsumer::Counters& c = consumer->counters();
        const PersistentConsumer::State s = consumer->state();
        const std::vector<uint64_t> taken = recorder.taken();
        return "pending " + std::to_string(publisher->pendingMessages()) + " acked " + std::to_string(p.acked) +
               " retried " + std::to_string(p.retried) + " errors " + std::to_string(p.engineErrors) + "; received " +
               std::to_string(c.received) + " taken " + std::to_string(c.taken) + " held " + std::to_string(c.held) +
               " duplicates " + std::to_string(c.duplicates) + " redelivered " + std::to_string(c.redelivered) +
               " skipped " + std::to_string(c.skipped) + " last " +
               (taken.empty() ? "none" : std::to_string(taken.back())) + " floor " + std::to_string(s.ackFloor) +
               " consumer pending " + std::to_string(s.numPending) + " " + consumer->lastError();
    }
    uint64_t storedMessages() {
        jsCtx* js = nullptr;
        natsConnection_JetStream(&js, consumerLink, nullptr);
        PersistentStream::State state;
        std::string error;
        PersistentStream(settings, kDomain, 3).state(js, state, error);
        jsCtx_Destroy(js);
        return state.messages;
    }

    PersistentSettings settings;
    std::unique_ptr<support::NatsCluster> cluster;
    natsConnection* publisherLink = nullptr;
    natsConnection* consumerLink = nullptr;
    Recorder recorder;
    std::unique_ptr<PersistentPublisher> publisher;
    std::unique_ptr<PersistentConsumer> consumer;
};

TEST_F(PersistentTest, ServerFaultsLoseAndRepeatNothing) {
    startPublisher();
    startConsumer();
    sendRange(1, 200);
    ASSERT_TRUE(support::eventually([&] { return recorder.has(200); }));

    // Each of the servers killed in turn while messages flow, then started again.
    uint64_t next = 201;
    for (size_t victim = 0; victim < cluster->size(); ++victim) {
        SCOPED_TRACE("server " + std::to_string(victim));
        sendRange(next, next + 99);
        cluster->kill(victim, SIGKILL);
        sendRange(next + 100, next + 199);
        cluster->start(victim);
        sendRange(next + 200, next + 299);
        next += 300;
        ASSERT_TRUE(support::eventually([&] { return recorder.has(next - 1); })) << report();
    }
    // A frozen server: what it took is answered late or sent again elsewhere.
    sendRange(next, next + 99);
    cluster->kill(0, SIGSTOP);
    sendRange(next + 100, next + 199);
    ASSERT_TRUE(support::eventually([&] { return recorder.has(next + 199); }));
    cluster->kill(0, SIGCONT);
    next += 200;

    ASSERT_TRUE(support::eventually([&] { return allAcked(); }));
    EXPECT_EQ(range(1, next - 1), recorder.taken());
    EXPECT_EQ(next - 1, storedMessages());
    EXPECT_EQ(next - 1, publisher->counters().acked.load());
    EXPECT_EQ(0u, consumer->counters().skipped.load());
}

TEST_F(PersistentTest, WholeEngineDownHeldUntilItReturns) {
    startPublisher();
    startConsumer();
    sendRange(1, 100);
    ASSERT_TRUE(support::eventually([&] { return recorder.has(100) && allAcked(); }));
    for (size_t i = 0; i < cluster->size(); ++i) {
        cluster->kill(i, SIGKILL);
    }
    sendRange(101, 400);
    EXPECT_EQ(300u, publisher->pendingMessages());
    for (size_t i = 0; i < cluster->size(); ++i) {
        cluster->start(i);
    }
    // File storage: the stream and the node's consumer came back with the servers.
    ASSERT_TRUE(support::eventually([&] { return recorder.has(400); }));
    ASSERT_TRUE(support::eventually([&] { return allAcked(); }));
    EXPECT_EQ(range(1, 400), recorder.taken());
    EXPECT_EQ(400u, storedMessages());
}

TEST_F(PersistentTest, WhatExceedsThePendingBoundsIsCountedExactly) {
    settings.pendingBytes = static_cast<int64_t>(50 * payload(0).size());
    settings.pendingAgeMs = 1000;
    startPublisher();
    startConsumer();
    sendRange(1, 40);
    ASSERT_TRUE(support::eventually([&] { return recorder.has(40) && allAcked(); }));
    for (size_t i = 0; i < cluster->size(); ++i) {
        cluster->kill(i, SIGSTOP);
    }
    // 50 fit; the 30 after them are refused by the bound, and the 50 held
    // age out while the engine is frozen.
    sendRange(41, 90);
    for (uint64_t i = 91; i <= 120; ++i) {
        EXPECT_EQ(0u, send(i));
    }
    EXPECT_EQ(30u, publisher->counters().droppedBound.load());
    ASSERT_TRUE(support::eventually([&] { return publisher->counters().droppedAge.load() == 50; }));
    for (size_t i = 0; i < cluster->size(); ++i) {
        cluster->kill(i, SIGCONT);
    }
    // A message sent once the engine is back says that 41..90 are settled, so
    // the receiver does not wait for them. Some of them may have been stored
    // before the engine froze their answers; none arrives out of order.
    ASSERT_EQ(91u, send(91));
    ASSERT_TRUE(support::eventually([&] {
        const std::vector<uint64_t> taken = recorder.taken();
        return !taken.empty() && taken.back() == 91;
    }));
    const std::vector<uint64_t> taken = recorder.taken();
    EXPECT_TRUE(std::is_sorted(taken.begin(), taken.end()));
    EXPECT_EQ(taken.end(), std::adjacent_find(taken.begin(), taken.end()));
}

TEST_F(PersistentTest, AConsumerResumesFromItsAcknowledgementFloor) {
    settings.ackWaitMs = 1000;
    settings.gapWaitMs = 1500;
    startPublisher();
    startConsumer();
    recorder.refuse(151);
    sendRange(1, 200);
    ASSERT_TRUE(support::eventually([&] { return consumer->counters().refused.load() >= 50; }));
    consumer.reset();
    EXPECT_EQ(range(1, 150), recorder.taken());

    // The node's next consumer is offered again what was refused (not
    // acknowledged) and gets what came while there was none. What it releases
    // of the refused ones depends on what it saw first of that sender; none
    // twice, none out of order, and all of it acknowledged.
    sendRange(201, 300);
    recorder.refuse(0);
    startConsumer();
    ASSERT_TRUE(support::eventually([&] { return consumer->state().ackFloor == 300; }))
        << consumer->state().ackFloor << " pending " << consumer->state().numAckPending << " held "
        << consumer->counters().held << " taken " << consumer->counters().taken << " dup "
        << consumer->counters().duplicates << " received " << consumer->counters().received;
    const std::vector<uint64_t> taken = recorder.taken();
    EXPECT_TRUE(std::is_sorted(taken.begin(), taken.end()));
    EXPECT_EQ(taken.end(), std::adjacent_find(taken.begin(), taken.end()));
    EXPECT_TRUE(std::includes(taken.begin(), taken.end(), taken.begin(), taken.begin() + 150));
    const std::vector<uint64_t> later = range(201, 300);
    EXPECT_TRUE(std::includes(taken.begin(), taken.end(), later.begin(), later.end()));
    EXPECT_LE(50u, consumer->counters().redelivered.load());
}

} // namespace

namespace {

/// The shipped server template's users, for domain "t", with password "pw".
std::string templateAuthorization() {
    std::ifstream in(ENGINE_TEMPLATE);
    std::stringstream text;
    text << in.rdbuf();
    std::string conf = text.str();
    const size_t begin = conf.find("authorization {");
    const size_t end = conf.find("\n}\n", begin);
    std::string block = conf.substr(begin, end + 3 - begin);
    for (const auto& swap :
         std::vector<std::pair<std::string, std::string>>{{"velmora.lab.", "velmora.t."},
                                                          {"VELMORA_lab", "VELMORA_t"},
                                                          {"$2a$11$REPLACE_WITH_BCRYPT_HASH", "pw"}}) {
        for (size_t at = block.find(swap.first); at != std::string::npos; at = block.find(swap.first, at)) {
            block.replace(at, swap.first.size(), swap.second);
            at += swap.second.size();
        }
    }
    return block;
}

} // namespace

// The rights the server template gives a host's user are enough for the
// stream, the publisher and the host's own consumer, and no more than that:
// a host cannot publish a persistent message under another's name, nor read
// the answers the engine sends another host.
TEST(PersistentRightsTest, TheTemplatesRightsCarryPersistentMessages) {
    if (!support::natsServerAvailable()) {
        GTEST_SKIP() << "nats-server is not installed";
    }
    const std::string dir = support::makeTempDir("nats-rights");
    {
        std::ofstream conf(dir + "/server.conf");
        conf << "jetstream { store_dir: \"" << dir << "/store\" }\n" << templateAuthorization();
    }
    support::NatsServer server({"-c", dir + "/server.conf"});
    const std::string port = server.url().substr(server.url().rfind(':') + 1);
    natsConnection* a = connect({"nats://host-a:pw@127.0.0.1:" + port}, NatsLink::inboxPrefix("host-a"));
    natsConnection* b = connect({"nats://host-b:pw@127.0.0.1:" + port}, NatsLink::inboxPrefix("host-b"));
    PersistentSettings settings;
    settings.retryMs = 300;
    settings.maxBytes = 64 << 20;
    jsCtx* js = nullptr;
    ASSERT_EQ(NATS_OK, natsConnection_JetStream(&js, a, nullptr));
    std::string error;
    EXPECT_TRUE(PersistentStream(settings, kDomain, 1).ensure(js, error)) << error;
    jsCtx_Destroy(js);

    Recorder recorder;
    {
        PersistentPublisher publisher(settings, kOrigin);
        PersistentConsumer consumer(settings, persistentStreamName(kDomain), persistentStreamSubjects(kDomain),
                                    "host-b", recorder);
        ASSERT_TRUE(publisher.start(a, error)) << error;
        ASSERT_TRUE(consumer.start(b, error)) << error;
        ASSERT_TRUE(support::eventually([&] { return consumer.state().subscribed; })) << consumer.lastError();
        for (uint64_t i = 1; i <= 10; ++i) {
            EXPECT_EQ(i, publisher.add(persistentSubject(kDomain, "h", "host-a"), payload(i)));
        }
        EXPECT_TRUE(support::eventually([&] { return recorder.has(10); }));
        EXPECT_TRUE(support::eventually([&] { return consumer.state().ackFloor == 10; }));
        EXPECT_EQ(range(1, 10), recorder.taken());

        // host-b speaking as host-a is refused by the server, so never stored.
        jsCtx* forger = nullptr;
        ASSERT_EQ(NATS_OK, natsConnection_JetStream(&forger, b, nullptr));
        jsPubAck* ack = nullptr;
        jsPubOptions options;
        jsPubOptions_Init(&options);
        options.MaxWait = 1000;
        const std::string body = payload(11);
        EXPECT_NE(NATS_OK, js_Publish(&ack, forger, persistentSubject(kDomain, "h", "host-a").c_str(), body.data(),
                                      static_cast<int>(body.size()), &options, nullptr));
        jsPubAck_Destroy(ack);
        jsCtx_Destroy(forger);

        // host-b listening for host-a's answers (the acknowledgements above
        // went there) is refused by the server.
        for (const std::string& peek : {std::string("_INBOX.>"), NatsLink::inboxPrefix("host-a") + ".>"}) {
            SCOPED_TRACE(peek);
            natsSubscription* spy = nullptr;
            ASSERT_EQ(NATS_OK, natsConnection_SubscribeSync(&spy, b, peek.c_str()));
            EXPECT_TRUE(support::eventually([&] {
                const char* text = nullptr;
                natsConnection_GetLastError(b, &text);
                return text != nullptr &&
                       std::string(text).find("Subscription to \"" + peek + "\"") != std::string::npos;
            }));
            natsSubscription_Destroy(spy);
        }
        publisher.stop(0);
        consumer.stop();
        natsConnection_Close(a);
        natsConnection_Close(b);
    }
    natsConnection_Destroy(a);
    natsConnection_Destroy(b);
    std::system(("rm -rf '" + dir + "'").c_str());
}
