// The relay's link to a real nats-server that refuses it: each refusal of the
// engine or of TLS is named and counted, the relay says "refused" and keeps
// trying, and fixing the server side (or the password file) restores the link
// without a restart, with the subscriptions made meanwhile.
#include "BusMembership.h"
#include "EngineCredentials.h"
#include "IMessageSink.h"
#include "MessageDispatcher.h"
#include "Relay.h"
#include "support/NatsServer.h"
#include "support/Patience.h"

#include <gtest/gtest.h>
#include <nats/nats.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using support::eventually;

class PrivateBus : public MessageDispatcher {};

class Counter : public IMessageSink {
public:
    explicit Counter(MessageDispatcher& bus) : membership(this, &bus) {}
    void onMessage(boost::shared_ptr<LocalMessage>) override { ++received; }
    std::atomic<int> received{0};

private:
    BusMembership membership; ///< last
};

/// The message types a sink received, in order.
class Collector : public IMessageSink {
public:
    explicit Collector(MessageDispatcher& bus) : membership(this, &bus) {}
    void onMessage(boost::shared_ptr<LocalMessage> m) override {
        std::lock_guard<std::mutex> guard(lock);
        types.push_back(m->getMessageType());
    }
    std::vector<std::string> received() {
        std::lock_guard<std::mutex> guard(lock);
        return types;
    }

private:
    std::mutex lock;
    std::vector<std::string> types;
    BusMembership membership; ///< last
};

void sendPersistent(MessageDispatcher& bus, const std::string& topic, const std::string& type) {
    CommonMessageProperties properties;
    properties.targetTopic = topic;
    properties.messageType = type;
    properties.deliveryMode = CommonMessageProperties::Persistent;
    ASSERT_EQ(MessageDispatcher::Ok, bus.sendMessage(boost::shared_ptr<LocalMessage>(new LocalMessage(properties))));
}

void writeFile(const std::string& path, const std::string& text, mode_t mode = 0600) {
    std::ofstream(path, std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
}

// A CA the relay trusts, another it does not, and server certificates: for
// localhost from each CA, and one for another name.
class Certificates {
public:
    Certificates() : dir(support::makeTempDir("engine-link-certs")) {
        const std::string make =
            "cd '" + dir +
            "' && for ca in trusted other; do openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
            "-nodes -keyout $ca-ca.key -out $ca-ca.pem -days 2 -subj /CN=$ca-test-ca; done && "
            "issue() { printf 'subjectAltName=%s\\n' \"$3\" > $1.ext && openssl req -newkey ec -pkeyopt "
            "ec_paramgen_curve:prime256v1 -nodes -keyout $1.key -out $1.csr -subj /CN=$1 && openssl x509 -req "
            "-in $1.csr -CA $2-ca.pem -CAkey $2-ca.key -CAcreateserial -days 2 -extfile $1.ext -out $1.pem; } && "
            "issue local trusted DNS:localhost,IP:127.0.0.1 && issue stranger other DNS:localhost,IP:127.0.0.1 && "
            "issue elsewhere trusted DNS:other.example";
        made = std::system(("( " + make + " ) >/dev/null 2>&1").c_str()) == 0;
    }
    ~Certificates() { std::system(("rm -rf '" + dir + "'").c_str()); }
    std::string path(const std::string& name) const { return dir + "/" + name; }
    std::vector<std::string> tlsArgs(const std::string& server) const {
        return {"--tls", "--tlscert", path(server + ".pem"), "--tlskey", path(server + ".key")};
    }
    const std::string dir;
    bool made = false;
};

class EngineLinkTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { certificates = new Certificates; }
    static void TearDownTestSuite() {
        delete certificates;
        certificates = nullptr;
    }
    void SetUp() override {
        if (!support::natsServerAvailable()) {
            GTEST_SKIP() << "nats-server is not installed";
        }
        ASSERT_TRUE(certificates->made) << "openssl could not make the test certificates";
        files = support::makeTempDir("engine-link");
    }
    void TearDown() override {
        relays.clear();
        std::system(("rm -rf '" + files + "'").c_str());
    }

    RelayConfig settings(const std::string& node, const std::string& url) {
        RelayConfig config;
        config.enabled = true;
        config.servers = {url};
        config.domain = "link";
        config.node = node;
        config.subscribeWaitMs = 10000;
        // Short, so that a fix is seen within a second or two.
        config.reconnectWaitMs = 100;
        config.reconnectMaxWaitMs = 400;
        return config;
    }

    Relay& startRelay(const RelayConfig& config, MessageDispatcher& on) {
        relays.emplace_back(new Relay(config, &on, false));
        relays.back()->start();
        return *relays.back();
    }

    static std::string tlsUrl(const support::NatsServer& server) {
        return "tls://" + server.url().substr(std::string("nats://").size());
    }

    static Certificates* certificates;
    std::string files;
    PrivateBus bus, peerBus;
    std::vector<std::unique_ptr<Relay>> relays; ///< destroyed before the buses
};

Certificates* EngineLinkTest::certificates = nullptr;

const std::vector<std::string> kAliceOnly = {"--user", "alice", "--pass", "right-pw"};

// Each way the engine or TLS refuses the relay at start: the cause named,
// "refused" (or "connecting" when nothing listens), the right counter, and
// the link restored once the server side or the password file is fixed.
TEST_F(EngineLinkTest, EachRefusalIsNamedAndTheFixRestoresTheLink) {
    const Certificates& certs = *certificates;
    const std::string password = files + "/password";
    const struct {
        const char* name;
        std::vector<std::string> serverArgs;
        bool tls; ///< the relay speaks TLS
        std::function<void(RelayConfig&)> client;
        EngineFailure::Kind kind;
        const char* says;
        RelayCounter counter;
        std::vector<std::string> fixedServerArgs; ///< empty: the server stays as it is
        std::function<void()> fixFiles;
    } cases[] = {
        {"no credentials",
         kAliceOnly,
         false,
         [](RelayConfig&) {},
         EngineFailure::Authorization,
         "authorization violation",
         RelayCounter::EngineAuthErrors,
         {"--debug"},
         nullptr},
        {"wrong password",
         kAliceOnly,
         false,
         [&](RelayConfig& c) {
             writeFile(password, "wrong-pw\n");
             c.user = "alice";
             c.passwordFile = password;
         },
         EngineFailure::Authorization,
         "authorization violation",
         RelayCounter::EngineAuthErrors,
         {},
         [&] { writeFile(password, "right-pw\n"); }},
        {"a CA that did not sign the server's certificate", certs.tlsArgs("stranger"), true,
         [&](RelayConfig& c) { c.tlsCa = certs.path("trusted-ca.pem"); }, EngineFailure::Certificate,
         "certificate verification failed", RelayCounter::EngineTlsErrors, certs.tlsArgs("local"), nullptr},
        {"no CA given",
         certs.tlsArgs("local"),
         true,
         [](RelayConfig&) {},
         EngineFailure::Certificate,
         "certificate verification failed",
         RelayCounter::EngineTlsErrors,
         {},
         nullptr},
        // The client moves to TLS when the server asks, and verifies it.
        {"nats:// to a TLS-only server",
         certs.tlsArgs("local"),
         false,
         [](RelayConfig&) {},
         EngineFailure::Certificate,
         "certificate verification failed",
         RelayCounter::EngineTlsErrors,
         {"--debug"},
         nullptr},
        // Without tls_server_name the server's name in the URL is expected.
        {"a certificate for another name", certs.tlsArgs("elsewhere"), true,
         [&](RelayConfig& c) { c.tlsCa = certs.path("trusted-ca.pem"); }, EngineFailure::ServerName,
         "server name mismatch", RelayCounter::EngineTlsErrors, certs.tlsArgs("local"), nullptr},
        {"a wrong tls_server_name", certs.tlsArgs("local"), true,
         [&](RelayConfig& c) {
             c.tlsCa = certs.path("trusted-ca.pem");
             c.tlsServerName = "other.example";
         },
         EngineFailure::ServerName, "server name mismatch", RelayCounter::EngineTlsErrors, certs.tlsArgs("elsewhere"),
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        support::NatsServer server(c.serverArgs);
        RelayConfig config = settings("refused", c.tls ? tlsUrl(server) : server.url());
        c.client(config);
        PrivateBus own;
        std::unique_ptr<Relay> relay(new Relay(config, &own, false));
        relay->start();
        ASSERT_TRUE(eventually([&] { return relay->state() == Relay::State::Refused; }))
            << Relay::stateName(relay->state()) << "; " << relay->lastFailure().text();
        const EngineFailure failure = relay->lastFailure();
        EXPECT_EQ(failure.kind, c.kind) << failure.text();
        EXPECT_NE(failure.text().find(c.says), std::string::npos) << failure.text();
        EXPECT_GE(relay->stats().get(c.counter), 1u);
        if (c.fixedServerArgs.empty() && !c.fixFiles) {
            continue;
        }
        if (!c.fixedServerArgs.empty()) {
            server.restartWith(c.fixedServerArgs);
        }
        if (c.fixFiles) {
            c.fixFiles();
        }
        EXPECT_TRUE(eventually([&] { return relay->state() == Relay::State::Connected; }))
            << Relay::stateName(relay->state()) << "; " << relay->lastFailure().text();
        EXPECT_EQ(relay->lastFailure().kind, EngineFailure::None);
    }
}

// Nothing listening is no refusal: the relay says "connecting", names the
// cause, and connects once a server is there.
TEST_F(EngineLinkTest, NothingListeningIsConnectingThenConnected) {
    std::unique_ptr<support::NatsServer> server(new support::NatsServer);
    const std::string url = server->url();
    server->kill(SIGKILL);
    Relay& relay = startRelay(settings("early", url), bus);
    ASSERT_TRUE(eventually([&] { return relay.lastFailure().kind == EngineFailure::Refused; }))
        << relay.lastFailure().text();
    EXPECT_EQ(relay.state(), Relay::State::Connecting);
    EXPECT_NE(relay.lastFailure().text().find("connection refused"), std::string::npos);
    server->start();
    EXPECT_TRUE(eventually([&] { return relay.state() == Relay::State::Connected; })) << relay.lastFailure().text();
}

// A refusal that comes later, when the server returns with other settings,
// is named as well, and the link comes back once the server is fixed again.
TEST_F(EngineLinkTest, ARefusalAfterConnectingIsNamedToo) {
    support::NatsServer server(kAliceOnly);
    const std::string password = files + "/password";
    writeFile(password, "right-pw\n");
    RelayConfig config = settings("later", server.url());
    config.user = "alice";
    config.passwordFile = password;
    Relay& relay = startRelay(config, bus);
    ASSERT_TRUE(eventually([&] { return relay.state() == Relay::State::Connected; }));
    server.restartWith({"--user", "alice", "--pass", "changed-pw"});
    ASSERT_TRUE(eventually([&] { return relay.state() == Relay::State::Refused; }))
        << Relay::stateName(relay.state()) << "; " << relay.lastFailure().text();
    EXPECT_EQ(relay.lastFailure().kind, EngineFailure::Authorization) << relay.lastFailure().text();
    server.restartWith(kAliceOnly);
    EXPECT_TRUE(eventually([&] { return relay.state() == Relay::State::Connected; }))
        << Relay::stateName(relay.state()) << "; " << relay.lastFailure().text();
}

// After the engine refused the password twice the client library gives up for
// good; the relay builds a new client with the rotated password, and a topic
// subscribed while refused is followed on it: a peer's messages arrive.
TEST_F(EngineLinkTest, ARotatedPasswordRestoresTheLinkAndItsSubscriptions) {
    support::NatsServer server(kAliceOnly);
    const std::string password = files + "/password", good = files + "/good";
    writeFile(password, "wrong-pw\n");
    writeFile(good, "right-pw\n");
    RelayConfig refused = settings("rotating", server.url());
    refused.user = "alice";
    refused.passwordFile = password;
    Relay& relay = startRelay(refused, bus);
    Counter local(bus);
    bus.subscribe(&local, "news");
    ASSERT_TRUE(eventually([&] { return relay.stats().get(RelayCounter::EngineAuthErrors) >= 2; }));
    EXPECT_EQ(relay.state(), Relay::State::Refused);

    RelayConfig peerSettings = settings("peer", server.url());
    peerSettings.user = "alice";
    peerSettings.passwordFile = good;
    Relay& peer = startRelay(peerSettings, peerBus);
    ASSERT_TRUE(eventually([&] { return peer.state() == Relay::State::Connected; }));

    writeFile(password, "right-pw\n");
    ASSERT_TRUE(eventually([&] { return relay.state() == Relay::State::Connected; }))
        << Relay::stateName(relay.state()) << "; " << relay.lastFailure().text();
    // The peer learns of the interest once the new client has subscribed.
    ASSERT_TRUE(eventually([&] {
        CommonMessageProperties properties;
        properties.targetTopic = "news";
        peerBus.sendMessage(boost::shared_ptr<LocalMessage>(new LocalMessage(properties)));
        return local.received.load() > 0;
    }));
}

// Persistent delivery follows the new client too: what was sent while the
// engine refused the password is held, stored once the rotated password lets
// the new client in, and reaches a peer in order; the peer's persistent
// messages reach this host through its consumer on the new client.
TEST_F(EngineLinkTest, ARotatedPasswordKeepsPersistentDelivery) {
    std::vector<std::string> args = kAliceOnly;
    args.insert(args.end(), {"-js", "-sd", files + "/store"});
    support::NatsServer server(args);
    const std::string password = files + "/password", good = files + "/good";
    writeFile(password, "wrong-pw\n");
    writeFile(good, "right-pw\n");
    auto persistentSettings = [&](const std::string& node, const std::string& file) {
        RelayConfig config = settings(node, server.url());
        config.user = "alice";
        config.passwordFile = file;
        config.persistent.prefixes = {"p/"};
        config.persistent.retryMs = 300;
        config.persistent.maxBytes = 16 << 20;
        return config;
    };
    auto consuming = [](const Relay& relay) {
        return relay.persistentSummary().find("p.consumer=subscribed") != std::string::npos;
    };
    Relay& peer = startRelay(persistentSettings("peer", good), peerBus);
    Collector atPeer(peerBus);
    peerBus.subscribe(&atPeer, "p/orders");
    ASSERT_TRUE(eventually([&] { return consuming(peer); })) << peer.persistentSummary();

    Relay& relay = startRelay(persistentSettings("rotating", password), bus);
    Collector here(bus);
    bus.subscribe(&here, "p/orders");
    ASSERT_TRUE(eventually([&] { return relay.stats().get(RelayCounter::EngineAuthErrors) >= 2; }));
    const std::vector<std::string> held = {"held-1", "held-2", "held-3"};
    for (const std::string& type : held) {
        sendPersistent(bus, "p/orders", type);
    }

    // The engine's answers to this host come to its own inbox, which the
    // server's rights can keep to it.
    natsConnection* spy = nullptr;
    natsSubscription* answers = nullptr;
    ASSERT_EQ(NATS_OK, natsConnection_ConnectTo(&spy, ("nats://alice:right-pw@" + server.url().substr(7)).c_str()));
    ASSERT_EQ(NATS_OK, natsConnection_SubscribeSync(&answers, spy, (NatsLink::inboxPrefix("rotating") + ".>").c_str()));
    ASSERT_EQ(NATS_OK, natsConnection_Flush(spy));

    writeFile(password, "right-pw\n");
    ASSERT_TRUE(eventually([&] { return atPeer.received().size() >= held.size(); }))
        << relay.persistentSummary() << "; " << relay.lastFailure().text();
    EXPECT_EQ(held, atPeer.received());
    EXPECT_TRUE(eventually([&] {
        int messages = 0, bytes = 0;
        return natsSubscription_GetPending(answers, &messages, &bytes) == NATS_OK && messages > 0;
    }));
    natsSubscription_Destroy(answers);
    natsConnection_Destroy(spy);
    ASSERT_TRUE(eventually([&] { return consuming(relay); })) << relay.persistentSummary();
    sendPersistent(peerBus, "p/orders", "from-peer");
    EXPECT_TRUE(eventually([&] {
        const std::vector<std::string> all = here.received();
        return std::find(all.begin(), all.end(), "from-peer") != all.end();
    })) << relay.persistentSummary();
}

// An NKey seed is all the relay needs: the public key it presents is the one
// the seed signs for, so a server that knows that key lets it in.
TEST_F(EngineLinkTest, AnNKeySeedAuthenticates) {
    // A user seed of the key bytes 1 to 32, encoded as NKeys are.
    const std::string seed = "SUAACAQDAQCQMBYIBEFAWDANBYHRAEISCMKBKFQXDAMRUGY4DUPB6IC5CQ";
    const std::string publicKey = EngineCredentials::publicKeyOfSeed(seed);
    ASSERT_EQ(publicKey.size(), 56u) << "not a seed: " << seed;
    EXPECT_EQ(publicKey[0], 'U');
    EXPECT_EQ(EngineCredentials::publicKeyOfSeed(seed.substr(0, seed.size() - 1) + "A"), "");

    const std::string conf = files + "/server.conf", seedFile = files + "/seed";
    writeFile(conf, "authorization { users = [ { nkey: " + publicKey + " } ] }\n");
    writeFile(seedFile, seed + "\n");
    support::NatsServer server({"-c", conf});
    RelayConfig config = settings("keyed", server.url());
    config.nkeySeedFile = seedFile;
    Relay& relay = startRelay(config, bus);
    EXPECT_TRUE(eventually([&] { return relay.state() == Relay::State::Connected; })) << relay.lastFailure().text();
}

} // namespace
