// Shared by the operation tests: the real serve loop on loopback with the real
// operation handlers, session manager, bus and serializer behind it, the log
// lines captured, and a probe that watches a bus topic as another party on the
// bus would.
#pragma once

#include "BusMembership.h"
#include "CommonMessageProperties.h"
#include "IMessageSink.h"
#include "LocalMessage.h"
#include "MessageDispatcher.h"
#include "SessionManager.h"
#include "support/LogCapture.h"
#include "support/LoopbackSoapServer.h"
#include "support/Patience.h"
#include "support/SoapReply.h"
#include "support/SoapRequests.h"
#include "support/SoapWire.h"

#include <boost/make_shared.hpp>
#include <condition_variable>
#include <deque>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>

namespace ops {

using soapwire::optional;
using soapwire::subscriptionBody;
using soapwire::tokenBody;
using soapwire::WireMessage;
using support::kPatience;

/// A reply as it came and as read.
struct ParsedReply : soapwire::ReplyXml {
    ParsedReply() = default;
    explicit ParsedReply(const soapwire::Reply& reply) : ReplyXml(reply.body), raw(reply) {}
    soapwire::Reply raw;
};

/// Another party on the bus: subscribes to one topic and keeps what arrives.
class BusProbe : public IMessageSink {
public:
    explicit BusProbe(const std::string& topic) : topic_(topic) {
        MessageDispatcher::getInstance()->subscribe(this, topic_);
    }
    void onMessage(boost::shared_ptr<LocalMessage> message) override {
        std::lock_guard<std::mutex> guard(lock_);
        received_.push_back(message);
        arrived_.notify_all();
    }

    /// The next message that arrived, or null when none did within kPatience.
    boost::shared_ptr<LocalMessage> next() {
        std::unique_lock<std::mutex> guard(lock_);
        if (!arrived_.wait_for(guard, kPatience, [this] { return !received_.empty(); })) {
            return boost::shared_ptr<LocalMessage>();
        }
        boost::shared_ptr<LocalMessage> m = received_.front();
        received_.pop_front();
        return m;
    }

    /// Publishes a marker on the topic and takes messages up to it: what came
    /// before it, in order. The bus keeps a sink's order, so a message sent
    /// before the marker and missing here was never sent.
    std::vector<boost::shared_ptr<LocalMessage>> drain() {
        CommonMessageProperties marker;
        marker.targetTopic = topic_;
        marker.messageType = "probe.marker";
        MessageDispatcher::getInstance()->sendMessage(boost::make_shared<LocalMessage>(marker));
        std::vector<boost::shared_ptr<LocalMessage>> before;
        for (;;) {
            boost::shared_ptr<LocalMessage> m = next();
            if (!m || m->getMessageType() == "probe.marker") {
                EXPECT_TRUE(m) << "the marker never arrived";
                return before;
            }
            before.push_back(m);
        }
    }

private:
    const std::string topic_;
    std::mutex lock_;
    std::condition_variable arrived_;
    std::deque<boost::shared_ptr<LocalMessage>> received_;
    BusMembership membership_{this}; ///< last
};

/// The serve loop on an ephemeral loopback port with the real handlers.
class OperationsTest : public ::testing::Test {
protected:
    void TearDown() override {
        // Releases any GetMessage still waiting, so the server can be joined.
        Singleton<_SessionManager>::instance()->wakeAllAndClear();
    }

    /// One request on a connection of its own.
    ParsedReply call(const std::string& body) {
        soapwire::Connection connection(server.port());
        return call(connection, body);
    }

    ParsedReply call(soapwire::Connection& connection, const std::string& body) {
        const ParsedReply reply(connection.exchange(soapwire::request(body)));
        EXPECT_TRUE(reply.parsed()) << reply.raw.body;
        return reply;
    }

    std::string beginSession() {
        const ParsedReply reply = call("");
        EXPECT_FALSE(reply.isFault()) << reply.raw.body;
        return soapwire::child(reply.response(), "Token").text().get();
    }

    /// The lines of the operation handlers, in order; others are left out.
    std::vector<std::string> serviceLines() const { return log.linesStartingWith("ServiceImplementation["); }

    /// Blocks until a handler other than the test holds the session's
    /// delegate, i.e. a GetMessage on it has looked it up and waits (or is
    /// about to: a wake-up from then on reaches it either way).
    void waitForWaiter(const std::string& token) {
        boost::shared_ptr<DispatcherDelegateImpl> delegate = Singleton<_SessionManager>::instance()->findSession(token);
        ASSERT_TRUE(delegate);
        // The map's reference, ours, and the handler's.
        ASSERT_TRUE(support::eventually([&] { return delegate.use_count() >= 3; })) << "no GetMessage took the session";
    }

    support::LogCapture log;
    LoopbackSoapServer server;
};

} // namespace ops
