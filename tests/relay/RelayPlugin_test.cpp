// The relay plugin in the real service host beside the real Talvane plugin: two
// host processes on loopback joined by one real nats-server, spoken to by SOAP
// clients; the plugin's exports, its status in the registry and on the metrics
// page, and a host that refuses to start with a relay it cannot set up.
#include "support/HostProcess.h"
#include "support/NatsServer.h"
#include "support/SoapReply.h"
#include "support/SoapRequests.h"
#include "support/SoapWire.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <string>

namespace {

using support::HostProcess;
using support::RegistryRoot;

// A host with its own registry root and configuration file.
class Host {
public:
    explicit Host(const std::string& config) {
        configFile = root.root() + ".conf";
        std::ofstream(configFile) << config;
        ::chmod(configFile.c_str(), 0600);
        process.reset(new HostProcess(TALVANE_VELMORA_HOST, root.root(), {"--config", configFile}));
    }
    uint16_t port() {
        uint16_t found = 0;
        support::eventually([&] { return (found = support::publishedPort(root.value())) != 0 || process->hasEnded(); });
        return found;
    }
    std::string relayValue(const std::string& name) {
        std::string line = support::readFile(root.key() + "/Relay/" + name);
        const std::string prefix = "REG_SZ ";
        return line.rfind(prefix, 0) == 0 ? line.substr(prefix.size(), line.find_last_not_of('\n') + 1 - prefix.size())
                                          : std::string();
    }
    RegistryRoot root;
    std::string configFile;
    std::unique_ptr<HostProcess> process;
};

std::string relayConfig(const std::string& node, const std::string& url) {
    return "[host]\nplugins = libTalvane.so, libVelmoraRelay.so\n[relay]\nenabled = true\nservers "
           "= " +
           url + "\ndomain = hosttest\nnode = " + node + "\nsubscribe_wait_ms = 10000\nallow_anonymous = true\n";
}

std::string session(uint16_t port) {
    soapwire::Connection c(port);
    return soapwire::elementText(c.exchange(soapwire::beginSession()).body, "Token");
}

/// The value of one sample of the host's metrics page ("name" or
/// "name{label=\"value\"}"); -1 when the page lacks it.
double metric(uint16_t port, const std::string& sample) {
    soapwire::Connection c(port);
    const std::string page = c.exchange("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").body;
    const std::string start = "\n" + sample + " ";
    const size_t at = page.find(start);
    return at == std::string::npos ? -1 : std::stod(page.substr(at + start.size()));
}

} // namespace

TEST(RelayPluginTest, OnlyTheEntryPointIsExported) {
    const std::string command = std::string("nm -D --defined-only '") + RELAY_PLUGIN + "'";
    FILE* nm = ::popen(command.c_str(), "r");
    ASSERT_NE(nm, nullptr);
    std::set<std::string> names;
    char line[1024];
    while (std::fgets(line, sizeof line, nm) != nullptr) {
        std::string entry(line);
        entry.erase(entry.find_last_not_of('\n') + 1);
        names.insert(entry.substr(entry.rfind(' ') + 1));
    }
    ASSERT_EQ(::pclose(nm), 0);
    EXPECT_EQ(names, std::set<std::string>{"PF_initPlugin"});
}

// Loaded but not enabled, the relay says so and the host serves as before; an
// enabled relay that cannot be set up stops the host from starting.
TEST(RelayPluginTest, OffUnlessEnabledAndRefusedWhenBroken) {
    {
        Host host("[host]\nplugins = libTalvane.so, libVelmoraRelay.so\n");
        ASSERT_NE(host.port(), 0) << host.process->transcript();
        EXPECT_TRUE(host.process->waitForLine("VELMORA_RELAY: not configured; the bus stays local"));
        EXPECT_FALSE(session(host.port()).empty());
        host.process->terminate();
        EXPECT_EQ(host.process->waitForExit(), 0) << host.process->transcript();
    }
    {
        Host host("[host]\nplugins = libTalvane.so, libVelmoraRelay.so\n[relay]\nenabled = true\n");
        EXPECT_EQ(host.process->waitForExit(), 1) << host.process->transcript();
        EXPECT_FALSE(host.process->linesWith("VELMORA_RELAY: [relay] servers is required").empty())
            << host.process->transcript();
    }
}

// A client on one host sends; a client on the other, waiting in GetMessage,
// receives it. The relay's state and counters are in each host's registry, and
// go with the host.
TEST(RelayPluginTest, AMessageCrossesBetweenHostProcesses) {
    if (!support::natsServerAvailable()) {
        GTEST_SKIP() << "nats-server is not installed";
    }
    support::NatsServer server;
    Host a(relayConfig("hostA", server.url())), b(relayConfig("hostB", server.url()));
    const uint16_t portA = a.port(), portB = b.port();
    ASSERT_NE(portA, 0) << a.process->transcript();
    ASSERT_NE(portB, 0) << b.process->transcript();
    EXPECT_TRUE(a.process->waitForLine("VELMORA_RELAY: allow_anonymous: no credentials; any user of the engine"));
    for (Host* host : {&a, &b}) {
        ASSERT_TRUE(support::eventually([&] { return host->relayValue("State") == "connected"; }))
            << host->process->transcript();
    }
    EXPECT_EQ(a.relayValue("Node"), "hostA");
    EXPECT_EQ(a.relayValue("Engine"), server.url());
    const double publishedBefore = metric(portA, "velmora_relay_messages_published_total");
    const double deliveredBefore = metric(portB, "velmora_relay_messages_delivered_total");
    EXPECT_GE(publishedBefore, 0) << "no relay figures on the metrics page";
    EXPECT_GE(deliveredBefore, 0);

    {
        const std::string receiver = session(portB);
        soapwire::Connection control(portB);
        ASSERT_EQ(soapwire::elementText(control.exchange(soapwire::subscribeTopic(receiver, "across")).body,
                                        "ErrorCode"),
                  "0");
        soapwire::Connection waiting(portB, 60000);
        ASSERT_TRUE(waiting.send(soapwire::getMessage(receiver)));

        const std::string sender = session(portA);
        soapwire::Connection sending(portA);
        ASSERT_EQ(soapwire::elementText(sending
                                            .exchange(soapwire::sendText(sender, "across",
                                                                         "00000000-0000-4000-8000-000000000001",
                                                                         "from A"))
                                            .body,
                                        "ErrorCode"),
                  "0");
        const std::string reply = waiting.readReply().body;
        EXPECT_EQ(soapwire::elementText(reply, "Topic"), "across");
        EXPECT_EQ(soapwire::elementText(reply, "MessageId"), "00000000-0000-4000-8000-000000000001");
        EXPECT_NE(reply.find("from A</p:Text>"), std::string::npos) << reply;
    } // the connections close, so the hosts need not wait for them at stop

    ASSERT_TRUE(support::eventually([&] {
        return b.relayValue("Counters").find("in.delivered=1 ") != std::string::npos;
    })) << b.relayValue("Counters");
    // What B knows of each node it heard from, for an administrator to read.
    ASSERT_TRUE(support::eventually([&] {
        return b.relayValue("Origins/hostA").find(" delivered=1 lost=0 late=0") != std::string::npos;
    })) << b.relayValue("Origins/hostA");
    EXPECT_NE(b.relayValue("Origins/hostA").find(" last_seen=20"), std::string::npos);
    EXPECT_EQ(metric(portB, "velmora_relay_messages_lost_total"), 0);
    // The same figures on each host's metrics page, served by the other plugin.
    EXPECT_EQ(metric(portA, "velmora_relay_state{state=\"connected\"}"), 1);
    EXPECT_EQ(metric(portA, "velmora_relay_state{state=\"off\"}"), 0);
    EXPECT_EQ(metric(portA, "velmora_relay_messages_published_total"), publishedBefore + 1);
    EXPECT_EQ(metric(portA, "velmora_relay_messages_kept_local_total{cause=\"queue_full\"}"), 0);
    EXPECT_EQ(metric(portB, "velmora_relay_messages_delivered_total"), deliveredBefore + 1);
    EXPECT_EQ(metric(portB, "velmora_relay_engine_subscriptions"), 1);
    EXPECT_EQ(metric(portB, "velmora_relay_messages_discarded_total{cause=\"duplicate\"}"), 0);

    // The health check's probe stays on its host: no engine subscription, nothing published.
    const std::string notShared = "velmora_relay_messages_kept_local_total{cause=\"not_shared\"}";
    const double keptBefore = metric(portB, notShared);
    const double publishedByB = metric(portB, "velmora_relay_messages_published_total");
    for (int i = 0; i < 3; ++i) {
        soapwire::Connection c(portB);
        EXPECT_EQ(c.exchange("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").status, 200);
    }
    EXPECT_EQ(metric(portB, notShared), keptBefore + 3);
    EXPECT_EQ(metric(portB, "velmora_relay_messages_published_total"), publishedByB);
    EXPECT_EQ(metric(portB, "velmora_relay_engine_subscriptions"), 1);
    EXPECT_EQ(metric(portB, "velmora_relay_subscribe_wait_timeouts_total"), 0);
    for (Host* host : {&a, &b}) {
        host->process->terminate();
        EXPECT_EQ(host->process->waitForExit(), 0) << host->process->transcript();
        EXPECT_FALSE(support::exists(host->root.key() + "/Relay/State"));
        EXPECT_FALSE(support::exists(host->root.key() + "/Relay/Origins/hostA"));
    }
}
