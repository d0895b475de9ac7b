// The bytes being read at once are shared by user, on the real server
// in-process: while another user holds all it may of them, every large
// request of the host's own user is still served.
#include "DispatcherProxyServer.h"
#include "InFlightBudget.h"
#include "RequestGuard.h"
#include "support/HostProcess.h"
#include "support/OtherUser.h"
#include "support/Patience.h"
#include "support/SoapReply.h"
#include "support/SoapRequests.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace support;

namespace {

constexpr unsigned long long kBudget = 1024 * 1024;

class BudgetSharesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("VELMORA_REGISTRY_DIR", registry_.root().c_str(), 1);
        setRequestBytesBudgetForTests(kBudget);
        server_.start();
        ASSERT_TRUE(eventually([&] { return exists(registry_.value()); }));
        port_ = publishedPort(registry_.value());
    }
    void TearDown() override {
        server_.stop();
        setRequestBytesBudgetForTests(0);
    }

    RegistryRoot registry_;
    DispatcherProxyServer server_;
    uint16_t port_ = 0;
};

TEST_F(BudgetSharesTest, AnotherUserHoldingItsShareRefusesNoneOfTheOwners) {
    Account nobody;
    if (::geteuid() != 0 || !nobodyAccount(nobody)) {
        GTEST_SKIP() << "running a caller as nobody needs root and a nobody account";
    }
    const std::string token =
        soapwire::elementText(soapwire::Connection(port_).exchange(soapwire::beginSession()).body, "Token");
    ASSERT_FALSE(token.empty());
    // Three requests of the other user, each stopped short of its end and past
    // the first 64 KiB that no request is charged, hold nearly its quarter of
    // the budget and wait until the test lets go.
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    // A token that does not end: the reader takes every byte that comes.
    const std::string start = "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:ns1=\"" +
                              std::string(soapwire::kNs1) + "\" xmlns:ns3=\"" + soapwire::kNs3 +
                              "\"><s:Body><ns1:GetMessage><ns1:Request><ns3:Token>";
    std::string held;
    std::thread other([&] {
        held = asNobody([&] {
            ::close(ready[0]);
            ::close(release[1]);
            std::vector<std::unique_ptr<soapwire::Connection>> connections;
            std::string said = "held";
            for (int i = 0; i < 3; ++i) {
                connections.emplace_back(new soapwire::Connection(port_));
                const std::string body(80 * 1024, 'n');
                if (!connections.back()->send("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n"
                                              "Content-Length: 9999999\r\n\r\n" +
                                              start + body)) {
                    said = "a send failed";
                }
            }
            const char sent = 's';
            ssize_t ignored = ::write(ready[1], &sent, 1);
            (void)ignored;
            char done = 0;
            ignored = ::read(release[0], &done, 1); // until the test closes its end
            return said;
        });
    });
    // The child's ends stay open here until it has gone: it is forked on the
    // other thread, at a moment this one does not know.
    pollfd signal{ready[0], POLLIN, 0};
    ASSERT_EQ(::poll(&signal, 1, static_cast<int>(kPatience.count())), 1) << "the other user's requests never went out";
    char sent = 0;
    ASSERT_EQ(::read(ready[0], &sent, 1), 1);
    // All of them are being read: the other user holds its bytes.
    ASSERT_TRUE(eventually([&] { return InFlightBudget::process().heldBy(nobody.uid) >= 3 * 80 * 1024; }));

    // Four requests of the own user, more than the three quarters of the
    // budget that the other user left, all being read at once: each of them
    // is stopped short of its end until all are counted, then completed.
    std::vector<std::unique_ptr<soapwire::Connection>> owners;
    std::vector<std::string> tails;
    for (int i = 0; i < 4; ++i) {
        soapwire::WireMessage m;
        m.token = token;
        m.topic = "budget.topic";
        m.payload = soapwire::optional(soapwire::textPayload(std::string(200 * 1024, 'o')));
        const std::string whole = soapwire::request(m.body());
        owners.emplace_back(new soapwire::Connection(port_));
        ASSERT_TRUE(owners.back()->send(whole.substr(0, whole.size() - 100)));
        tails.push_back(whole.substr(whole.size() - 100));
    }
    EXPECT_TRUE(eventually([&] { return InFlightBudget::process().heldBy(::geteuid()) >= 4 * 200 * 1024; }));
    for (size_t i = 0; i < owners.size(); ++i) {
        ASSERT_TRUE(owners[i]->send(tails[i]));
        const soapwire::Reply reply = owners[i]->readReply();
        EXPECT_EQ(reply.status, 200) << i << ": " << reply.body.substr(0, 600);
    }
    ::close(release[1]);
    other.join();
    for (int fd : {ready[0], ready[1], release[0]}) {
        ::close(fd);
    }
    EXPECT_EQ(held, "held");
}

} // namespace
