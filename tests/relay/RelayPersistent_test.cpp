// Persistent messages between two buses joined by two relays through a real
// three-server JetStream cluster on loopback, beside plain ones on the same
// topic: what an outage of the whole engine costs each mode, who receives a
// message that arrives late, and what a restarted host is spared.
#include "BusMembership.h"
#include "IMessageSink.h"
#include "MessageDispatcher.h"
#include "Relay.h"
#include "support/NatsCluster.h"
#include "support/Patience.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <mutex>
#include <regex>
#include <set>

namespace {

using support::eventually;

typedef boost::shared_ptr<LocalMessage> MessagePtr;

class PrivateBus : public MessageDispatcher {};

/// The message types a sink received, in order.
class Collector : public IMessageSink {
public:
    explicit Collector(MessageDispatcher& b) : membership(this, &b) {}
    void onMessage(MessagePtr m) override {
        std::lock_guard<std::mutex> guard(lock);
        types.push_back(m->getMessageType());
    }
    std::vector<std::string> received() {
        std::lock_guard<std::mutex> guard(lock);
        return types;
    }
    bool has(const std::string& type) {
        const std::vector<std::string> all = received();
        return std::find(all.begin(), all.end(), type) != all.end();
    }
    /// The types that start with `prefix`, in order.
    std::vector<std::string> only(const std::string& prefix) {
        std::vector<std::string> out;
        for (const std::string& type : received()) {
            if (type.compare(0, prefix.size(), prefix) == 0) {
                out.push_back(type);
            }
        }
        return out;
    }

private:
    std::mutex lock;
    std::vector<std::string> types;
    BusMembership membership; ///< last
};

const char* const kTopic = "p/orders";

void send(MessageDispatcher& bus, const std::string& type, bool persistent) {
    CommonMessageProperties properties;
    properties.targetTopic = kTopic;
    properties.messageType = type;
    properties.deliveryMode = persistent ? CommonMessageProperties::Persistent : CommonMessageProperties::NonPersistent;
    ASSERT_EQ(MessageDispatcher::Ok, bus.sendMessage(MessagePtr(new LocalMessage(properties))));
}

std::vector<std::string> numbered(const std::string& prefix, int first, int last) {
    std::vector<std::string> out;
    for (int i = first; i <= last; ++i) {
        out.push_back(prefix + std::to_string(i));
    }
    return out;
}

uint64_t figure(const Relay& relay, const std::string& name) {
    std::smatch match;
    const std::string summary = relay.persistentSummary();
    if (!std::regex_search(summary, match, std::regex("(?:^| )" + name + "=([0-9]+)"))) {
        return 0;
    }
    return std::stoull(match[1]);
}

uint64_t wallMicros() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

class RelayPersistentTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!support::natsServerAvailable()) {
            GTEST_SKIP() << "nats-server is not installed";
        }
        cluster.reset(new support::NatsCluster(3));
    }
    void TearDown() override {
        relays.clear();
        cluster.reset();
    }

    RelayConfig settings(const std::string& node) {
        RelayConfig config;
        config.enabled = true;
        config.servers = cluster->urls();
        config.domain = "test";
        config.node = node;
        config.subscribeWaitMs = 10000;
        config.reconnectWaitMs = 100;
        config.pingIntervalMs = 500;
        config.persistent.prefixes = {"p/"};
        config.persistent.retryMs = 300;
        config.persistent.maxBytes = 64 << 20; // every server reserves this much room for the stream
        // No gap is given up here.
        config.persistent.ackWaitMs = 3000;
        config.persistent.gapWaitMs = 20000;
        config.persistent.clockToleranceMs = kToleranceMs;
        return config;
    }
    Relay& startRelay(const RelayConfig& config, MessageDispatcher& bus) {
        relays.emplace_back(new Relay(config, &bus, false));
        Relay& relay = *relays.back();
        relay.start();
        EXPECT_TRUE(eventually([&] { return relay.state() == Relay::State::Connected; })) << config.node;
        // The stream made and the node's consumer on it.
        EXPECT_TRUE(eventually([&] {
            return relay.persistentSummary().find("p.consumer=subscribed") != std::string::npos;
        })) << relay.persistentSummary();
        return relay;
    }
    /// Waits until the real-time clock is past `micros` plus the tolerance.
    static void waitPastTolerance(uint64_t micros) {
        ASSERT_TRUE(eventually([&] { return wallMicros() > micros + kToleranceMs * 1000 + 1000; }));
    }

    static const int64_t kToleranceMs = 100;
    std::unique_ptr<support::NatsCluster> cluster;
    PrivateBus busA, busB;
    std::vector<std::unique_ptr<Relay>> relays; ///< destroyed before the buses
};

// The whole engine down for a while: persistent messages are held by the
// sender, stored once it is back and delivered in order to the session that
// was subscribed throughout; a session subscribed meanwhile gets none of them.
// Plain messages of the same sender and topic are lost as before, and counted.
TEST_F(RelayPersistentTest, AnEngineOutageLosesNoPersistentMessage) {
    Relay& a = startRelay(settings("hostA"), busA);
    Relay& b = startRelay(settings("hostB"), busB);
    Collector throughout(busB);
    ASSERT_EQ(MessageDispatcher::Ok, busB.subscribe(&throughout, kTopic));
    for (int i = 0; i < 100; ++i) {
        send(busA, "p" + std::to_string(i), true);
        send(busA, "n" + std::to_string(i), false);
    }
    ASSERT_TRUE(eventually([&] { return throughout.has("p99") && throughout.has("n99"); }));

    for (size_t i = 0; i < cluster->size(); ++i) {
        cluster->kill(i, SIGKILL);
    }
    ASSERT_TRUE(eventually([&] { return a.state() != Relay::State::Connected; }));
    for (int i = 100; i < 300; ++i) {
        send(busA, "p" + std::to_string(i), true);
        send(busA, "n" + std::to_string(i), false);
    }
    const uint64_t lastSent = wallMicros();
    waitPastTolerance(lastSent);
    Collector later(busB);
    ASSERT_EQ(MessageDispatcher::Ok, busB.subscribe(&later, kTopic));
    for (size_t i = 0; i < cluster->size(); ++i) {
        cluster->start(i);
    }
    ASSERT_TRUE(eventually([&] { return throughout.has("p299"); }));
    // A marker sent after the backlog: what the late session has when it
    // arrives is all it will get of what came before.
    send(busA, "p-end", true);
    ASSERT_TRUE(eventually([&] { return later.has("p-end") && throughout.has("p-end"); }));

    std::vector<std::string> expected = numbered("p", 0, 299);
    expected.push_back("p-end");
    EXPECT_EQ(expected, throughout.only("p"));
    EXPECT_EQ(std::vector<std::string>{"p-end"}, later.only("p"));
    EXPECT_TRUE(eventually([&] { return figure(a, "p.acked") == 301; })) << a.persistentSummary();
    EXPECT_EQ(0u, figure(b, "p.skipped"));
    const std::vector<std::string> plain = throughout.only("n");
    EXPECT_EQ(plain.size(), std::set<std::string>(plain.begin(), plain.end()).size());
    std::cout << "plain messages through the outage: " << plain.size() - 100 << " of 200 arrived" << std::endl;
}

// A host that restarts has no session older than its start: what the stream
// holds for it from before is acknowledged without delivery, and what is sent
// after its start arrives.
TEST_F(RelayPersistentTest, ARestartedHostGetsNothingSentBeforeItStarted) {
    startRelay(settings("hostA"), busA);
    {
        Relay& b = startRelay(settings("hostB"), busB);
        Collector first(busB);
        ASSERT_EQ(MessageDispatcher::Ok, busB.subscribe(&first, kTopic));
        send(busA, "p-first", true);
        ASSERT_TRUE(eventually([&] { return first.has("p-first"); }));
        b.stop();
    }
    // While hostB is away its durable consumer collects these.
    for (int i = 0; i < 50; ++i) {
        send(busA, "p" + std::to_string(i), true);
    }
    waitPastTolerance(wallMicros());
    PrivateBus restarted;
    Relay& b = startRelay(settings("hostB"), restarted);
    Collector fresh(restarted);
    ASSERT_EQ(MessageDispatcher::Ok, restarted.subscribe(&fresh, kTopic));
    send(busA, "p-after", true);
    ASSERT_TRUE(eventually([&] { return fresh.has("p-after"); }));
    EXPECT_EQ(std::vector<std::string>{"p-after"}, fresh.only("p"));
    EXPECT_TRUE(eventually([&] { return figure(b, "p.before_start") == 50; })) << b.persistentSummary();
    relays.clear(); // before `restarted` goes
}

} // namespace
