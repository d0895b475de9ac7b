// The GET pages of the endpoint, /metrics and /health, on the real server
// in-process with the real operations, on the endpoint's fixed ports: who may
// see them, what else a GET gets, and that SOAP on the same connection goes on.
#include "DispatcherProxyServer.h"
#include "MessageDispatcher.h"
#include "support/HostProcess.h"
#include "support/OtherUser.h"
#include "support/SoapReply.h"
#include "support/SoapRequests.h"

#include <gtest/gtest.h>

using namespace support;
using soapwire::beginSession;
using soapwire::elementText;
using soapwire::endSession;

namespace {

std::string get(const std::string& path) {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

/// The status and body of the reply to a GET of `path` that a child running
/// as `nobody` sends on a connection of its own.
std::string replyForNobody(uint16_t port, const std::string& path) {
    return asNobody([&] {
        try {
            soapwire::Connection connection(port);
            const soapwire::Reply reply = connection.exchange(get(path));
            std::string line = std::to_string(reply.status) + " " + reply.body;
            if (!connection.closedByPeer()) {
                line += " (connection left open)";
            }
            return line;
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
    });
}

class StatusPagesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("VELMORA_REGISTRY_DIR", registry_.root().c_str(), 1);
        server_.start();
        ASSERT_TRUE(eventually([&] { return exists(registry_.value()); }));
        port_ = publishedPort(registry_.value());
    }
    void TearDown() override {
        MessageDispatcher::getInstance()->start();
        server_.stop();
    }

    // VELMORA_REGISTRY_DIR stays set: the published value is removed at exit,
    // and must be removed from this root, not from a real host's registry.
    RegistryRoot registry_;
    DispatcherProxyServer server_;
    uint16_t port_ = 0;
};

TEST_F(StatusPagesTest, HealthIsOkWhileTheBusDeliversAndUnavailableOnceItIsStopped) {
    soapwire::Connection connection(port_);
    soapwire::Reply reply = connection.exchange(get("/health"));
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body.rfind("ok: listening on 127.0.0.1:" + std::to_string(port_), 0), 0u) << reply.body;
    EXPECT_EQ(reply.body.back(), '\n');

    MessageDispatcher::getInstance()->stop();
    reply = connection.exchange(get("/health"));
    EXPECT_EQ(reply.status, 503) << reply.body;
    EXPECT_NE(reply.body.find("unavailable: "), std::string::npos) << reply.body;

    MessageDispatcher::getInstance()->start();
    EXPECT_EQ(connection.exchange(get("/health")).status, 200) << "a bus that delivers again is healthy again";
}

TEST_F(StatusPagesTest, AnotherUserIsForbiddenEveryPathAndLearnsNothingMore) {
    Account nobody;
    if (::geteuid() != 0 || !nobodyAccount(nobody)) {
        GTEST_SKIP() << "running a caller as nobody needs root and a nobody account";
    }
    for (const char* path : {"/metrics", "/health", "/other"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(replyForNobody(port_, path), "403 forbidden\n");
    }
    // The other methods the toolkit answers by itself, with neither a body nor
    // a SOAP request in them.
    for (const char* method : {"HEAD", "OPTIONS"}) {
        SCOPED_TRACE(method);
        const std::string request = std::string(method) + " / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        EXPECT_EQ(asNobody([&] {
                      soapwire::Connection connection(port_);
                      connection.send(request);
                      bool closed = false;
                      const std::string reply = connection.readToEnd(closed);
                      return reply.substr(0, reply.find("\r\n")) + (closed ? "" : " (connection left open)");
                  }),
                  "HTTP/1.1 403 Forbidden");
        soapwire::Connection own(port_);
        own.send(std::string(method) + " / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        bool closed = false;
        EXPECT_EQ(own.readToEnd(closed).rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << "our own user's answer changed";
    }
}

TEST_F(StatusPagesTest, GetsAreRequestsOfTheConnectionBetweenSoapRequests) {
    soapwire::Connection connection(port_);
    soapwire::Reply reply = connection.exchange(beginSession());
    ASSERT_EQ(reply.status, 200) << reply.body;
    const std::string token = elementText(reply.body, "Token");

    reply = connection.exchange(get("/metrics"));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_NE(reply.body.find("\ntalvane_sessions_open 1\n"), std::string::npos) << reply.body;

    reply = connection.exchange(get("/metrics?name[]=x"));
    EXPECT_EQ(reply.status, 200) << "a query does not change the page";
    reply = connection.exchange(get("/other"));
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, "not found\n");

    reply = connection.exchange(endSession(token));
    EXPECT_EQ(reply.status, 200) << "SOAP after the GETs, on the same connection: " << reply.body;
    EXPECT_NE(reply.header("connection"), "close");
}

} // namespace
