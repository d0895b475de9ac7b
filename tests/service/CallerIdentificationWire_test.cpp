// Caller identification behind the real serve loop: BeginSession from clients
// of every kind that a user runs (dual-stack, many at once while the machine's
// sockets churn) and from connections that another user made and lent to us.

#include "OperationsFixture.h"
#include "support/Loopback.h"

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace ops {
namespace {

using loopback::End;
using CallerIdentificationWireTest = OperationsTest;

/// The endpoint's end, for connecting to it.
End endpoint(uint16_t port) {
    End end;
    end.address = loopback::kLoopbackAddress;
    end.port = port;
    return end;
}

/// BeginSession on `connection`: the token, or "" when refused.
std::string beginSessionOn(soapwire::Connection& connection) {
    const ParsedReply reply(connection.exchange(soapwire::beginSession()));
    return reply.isFault() ? std::string() : reply.text("Token");
}

TEST_F(CallerIdentificationWireTest, DualStackClientOfOurUserGetsASession) {
    soapwire::Connection connection(
        soapwire::Connection::Connected{loopback::connectSocket(endpoint(server.port()), nullptr, true)});
    EXPECT_FALSE(beginSessionOn(connection).empty());
    EXPECT_TRUE(serviceLines().empty());
}

// A nobody child makes the connection and hands it to this process over a Unix
// socket (keeping its copy or not); the BeginSession then comes through it from
// a process of our user, and is refused, every time.
TEST_F(CallerIdentificationWireTest, ConnectionThatAnotherUserMadeIsRefusedWhoeverSendsOnIt) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a client as nobody";
    }
    for (bool keepOwnCopy : {true, false}) {
        for (bool dualStack : {false, true}) {
            SCOPED_TRACE(std::string(keepOwnCopy ? "nobody keeps a copy" : "ours alone") +
                         (dualStack ? ", dual-stack" : ""));
            loopback::ClientOptions options;
            options.handOver = true;
            options.keepOwnCopy = keepOwnCopy;
            options.dualStack = dualStack;
            loopback::NobodyClient lender(endpoint(server.port()), options);
            ASSERT_TRUE(lender.connected());
            soapwire::Connection connection(soapwire::Connection::Connected{lender.handedOver().release()});
            const ParsedReply reply(connection.exchange(soapwire::beginSession()));
            EXPECT_TRUE(reply.isFault());
            EXPECT_EQ(reply.faultText(), "Authorization failed");
        }
    }
    EXPECT_TRUE(serviceLines().empty());
}

/// Sockets in TIME_WAIT whose local port is one of `ports`, in this network
/// namespace.
int timeWaitOn(const std::set<std::uint32_t>& ports) {
    int count = 0;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line); // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        const std::uint32_t port =
            static_cast<std::uint32_t>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16));
        count += state == "06" && ports.count(port) != 0 ? 1 : 0;
    }
    return count;
}

// 200 clients of our user open 1,000 sessions at once while other threads open
// and close loopback connections by the thousand, some from the very local
// ports that clients use, so that TIME_WAIT remains share a live client's end.
// Every BeginSession is authorized and nothing is logged.
TEST_F(CallerIdentificationWireTest, EveryCallerIsAuthorizedWhileConnectionsChurn) {
    constexpr int kClients = 200;
    constexpr int kSessionsPerClient = 5;
    constexpr int kSharedPorts = 16; ///< clients bound to a port that churn uses too
    constexpr int kChurners = 4;
    constexpr int kListenersPerChurner = 8;
    constexpr int kMaxChurnPerThread = 100000;

    // The shared local ports: held by a bound socket each, so that no
    // ephemeral connection takes them meanwhile.
    std::vector<UniqueFd> anchors;
    std::vector<End> shared;
    std::set<std::uint32_t> sharedPorts;
    for (int i = 0; i < kSharedPorts; ++i) {
        UniqueFd anchor(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        int on = 1;
        End any;
        any.address = loopback::kLoopbackAddress;
        sockaddr_in sa = loopback::address(any);
        ASSERT_EQ(::setsockopt(anchor.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
        ASSERT_EQ(::bind(anchor.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        shared.push_back(loopback::localEnd(anchor.get()));
        sharedPorts.insert(shared.back().port);
        anchors.push_back(std::move(anchor));
    }

    std::atomic<bool> stop{false};
    std::atomic<long> churned{0}, churnRefused{0};
    std::atomic<int> warmedUp{0};
    std::vector<std::thread> churners;
    for (int t = 0; t < kChurners; ++t) {
        churners.emplace_back([&, t] {
            std::vector<UniqueFd> listeners;
            for (int l = 0; l < kListenersPerChurner; ++l) {
                listeners.push_back(loopback::listenOnLoopback());
            }
            bool counted = false;
            const auto deadline = std::chrono::steady_clock::now() + support::kPatience;
            for (int i = 0; i < kMaxChurnPerThread && !stop && std::chrono::steady_clock::now() < deadline; ++i) {
                const int listener = listeners[static_cast<size_t>(i) % listeners.size()].get();
                const End* from = i % 3 == 0 ? &shared[static_cast<size_t>(i / 3 + t) % shared.size()] : nullptr;
                UniqueFd client(loopback::connectSocket(loopback::localEnd(listener), from));
                if (!client.valid()) {
                    ++churnRefused; // that 4-tuple still in TIME_WAIT: expected now and then
                    continue;
                }
                UniqueFd accepted(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
                client.reset(); // the client closes first: its end stays in TIME_WAIT
                ++churned;
                if (!counted && i >= 200) {
                    ++warmedUp;
                    counted = true;
                }
            }
            if (!counted) {
                ++warmedUp;
            }
        });
    }
    EXPECT_TRUE(support::eventually([&] { return warmedUp == kChurners; }));

    std::atomic<int> authorized{0}, refused{0}, broken{0};
    const long churnedBefore = churned;
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            try {
                if (c < kSharedPorts) {
                    // One connection from a shared port, kept alive for all its
                    // sessions: the port's TIME_WAIT rows pile up around it.
                    soapwire::Connection connection(soapwire::Connection::Connected{
                        loopback::connectSocket(endpoint(server.port()), &shared[static_cast<size_t>(c)])});
                    for (int s = 0; s < kSessionsPerClient; ++s) {
                        ++(beginSessionOn(connection).empty() ? refused : authorized);
                    }
                    return;
                }
                for (int s = 0; s < kSessionsPerClient; ++s) {
                    soapwire::Connection connection(server.port());
                    ++(beginSessionOn(connection).empty() ? refused : authorized);
                }
            } catch (const std::exception&) {
                ++broken;
            }
        });
    }
    for (std::thread& client : clients) {
        client.join();
    }
    const long churnedAlongside = churned - churnedBefore;
    stop = true;
    for (std::thread& churner : churners) {
        churner.join();
    }
    const int twins = timeWaitOn(sharedPorts);
    std::printf(
        "churn: %d BeginSessions authorized, %d refused, %d clients broken; %ld connections churned"
        " meanwhile, %ld in all (%ld connects refused), %d TIME_WAIT rows on the clients' shared ports\n",
        authorized.load(), refused.load(), broken.load(), churnedAlongside, churned.load(), churnRefused.load(), twins);
    EXPECT_EQ(authorized.load(), kClients * kSessionsPerClient);
    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(broken.load(), 0);
    EXPECT_GT(churnedAlongside, 1000);
    EXPECT_GT(twins, 0);
    EXPECT_TRUE(serviceLines().empty());
}

} // namespace
} // namespace ops
