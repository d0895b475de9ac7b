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

/// This network namespace's TIME_WAIT rows and their bound (tcp_max_tw_buckets),
/// past which closing a connection leaves no row at all; -1 where unknown.
struct TimeWaitTable {
    long rows = -1;
    long bound = -1;

    TimeWaitTable() {
        std::ifstream sockstat("/proc/net/sockstat");
        std::string word;
        while (rows < 0 && sockstat >> word) {
            if (word == "tw") {
                sockstat >> rows;
            }
        }
        std::ifstream("/proc/sys/net/ipv4/tcp_max_tw_buckets") >> bound;
    }
    /// Too full for the churn's rows and the clients' own (some thousands).
    bool full() const { return rows >= 0 && bound >= 0 && rows + 10000 > bound; }
    std::string text() const {
        return std::to_string(rows) + " TIME_WAIT rows in the namespace of at most " + std::to_string(bound);
    }
};

// 200 clients of our user open 1,000 sessions at once while other threads open
// and close loopback connections by the thousand, some from the very local
// ports that clients use, so that TIME_WAIT remains share a live client's end.
// Every BeginSession is authorized and nothing is logged.
//
// The kernel makes no TIME_WAIT row once the namespace holds
// tcp_max_tw_buckets of them, so the test runs in a namespace of its own where
// it can, and only the churn from the shared ports ends in TIME_WAIT (the rest
// resets). Those 4-tuples recur and each new connect takes over the old row,
// so the rows are counted by the clients themselves, while they are connected.
TEST_F(CallerIdentificationWireTest, EveryCallerIsAuthorizedWhileConnectionsChurn) {
    constexpr int kClients = 200;
    constexpr int kSessionsPerClient = 5;
    constexpr int kSharedPorts = 16; ///< clients bound to a port that churn uses too
    constexpr int kChurners = 4;
    constexpr int kListenersPerChurner = 8;
    constexpr int kMaxChurnPerThread = 100000;

    if (TimeWaitTable().full()) {
        GTEST_SKIP() << "no room for the churn's TIME_WAIT rows: " << TimeWaitTable().text();
    }
    // The shared local ports: held by a bound socket each, so that no
    // ephemeral connection takes them meanwhile.
    std::vector<UniqueFd> anchors;
    std::vector<End> shared;
    for (int i = 0; i < kSharedPorts; ++i) {
        UniqueFd anchor(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        int on = 1;
        End any;
        any.address = loopback::kLoopbackAddress;
        sockaddr_in sa = loopback::address(any);
        ASSERT_EQ(::setsockopt(anchor.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
        ASSERT_EQ(::bind(anchor.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        shared.push_back(loopback::localEnd(anchor.get()));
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
                if (from == nullptr) {
                    // A reset: no TIME_WAIT row that would crowd the shared ports' out.
                    linger reset{1, 0};
                    ::setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                }
                client.reset(); // first: a shared port's end stays in TIME_WAIT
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

    std::atomic<int> authorized{0}, refused{0}, broken{0}, twins{0};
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
                    twins += timeWaitOn({shared[static_cast<size_t>(c)].port});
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
    std::printf(
        "churn: %d BeginSessions authorized, %d refused, %d clients broken; %ld connections churned"
        " meanwhile, %ld in all (%ld connects refused), %d TIME_WAIT rows on the clients' shared ports"
        " while they were connected; %s\n",
        authorized.load(), refused.load(), broken.load(), churnedAlongside, churned.load(), churnRefused.load(),
        twins.load(), TimeWaitTable().text().c_str());
    EXPECT_EQ(authorized.load(), kClients * kSessionsPerClient);
    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(broken.load(), 0);
    EXPECT_GT(churnedAlongside, 1000);
    EXPECT_GT(twins.load(), 0);
    EXPECT_TRUE(serviceLines().empty());
}

} // namespace
} // namespace ops
