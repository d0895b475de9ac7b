// Shared by the operation tests: the real serve loop on loopback with the real
// operation handlers, session manager, bus and serializer behind it; request
// bodies as a client writes them; reply parsing; a capture of the log lines;
// and a probe that watches a bus topic as another party on the bus would.
#pragma once

#include "CommonMessageProperties.h"
#include "IMessageSink.h"
#include "LocalMessage.h"
#include "Logger.h"
#include "MessageDispatcher.h"
#include "SessionManager.h"
#include "UUId.h"
#include "support/LoopbackSoapServer.h"
#include "support/SoapWire.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ops {

/// Generous bound on every wait of these tests; only a broken build reaches it.
constexpr std::chrono::seconds kPatience(20);

inline std::string escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        default: out += c;
        }
    }
    return out;
}

inline std::string element(const char* name, const std::string& text) {
    return std::string("<") + name + ">" + escape(text) + "</" + name + ">";
}

inline std::string tokenRequest(const char* operation, const std::string& token) {
    return std::string("<ns1:") + operation + "><ns1:Request>" + element("ns3:Token", token)
        + "</ns1:Request></ns1:" + operation + ">";
}

inline std::string subscriptionRequest(const char* operation, const std::string& token,
                                       const std::string& topic) {
    return std::string("<ns1:") + operation + "><ns1:Request>" + element("ns3:Token", token)
        + element("ns3:Topic", topic) + "</ns1:Request></ns1:" + operation + ">";
}

/// An ns3:LocalMessageType as a client fills it; the optional elements are
/// written only when their text is set.
struct WireMessage {
    std::string token;
    std::string topic;
    std::string replyTopic = "reply.topic";
    std::string type = "test.type";
    std::string priority = "5";
    std::unique_ptr<std::string> deliveryMode;
    std::unique_ptr<std::string> sessionId;
    std::string messageId = UUId().getValue();
    std::unique_ptr<std::string> payload; ///< raw XML inside ns3:Payload
    std::string declarations;             ///< namespace declarations on ns1:SendMessage

    std::string sendRequest() const {
        std::string m = element("ns3:Token", token) + element("ns3:Topic", topic)
            + element("ns3:ReplyTopic", replyTopic) + element("ns3:Type", type)
            + element("ns3:Priority", priority);
        if (deliveryMode) {
            m += element("ns3:DeliveryMode", *deliveryMode);
        }
        if (sessionId) {
            m += element("ns3:SessionId", *sessionId);
        }
        m += element("ns3:MessageId", messageId);
        if (payload) {
            m += "<ns3:Payload>" + *payload + "</ns3:Payload>";
        }
        return "<ns1:SendMessage" + declarations + "><ns1:Request>" + m + "</ns1:Request></ns1:SendMessage>";
    }
};

inline std::unique_ptr<std::string> text(const std::string& s) {
    return std::unique_ptr<std::string>(new std::string(s));
}

/// A parsed reply. Elements are found by local name: the prefixes are the
/// server's business.
struct ParsedReply {
    soapwire::Reply raw;
    std::shared_ptr<pugi::xml_document> doc = std::make_shared<pugi::xml_document>();

    static std::string localName(const pugi::xml_node& n) {
        const std::string name = n.name();
        const size_t colon = name.find(':');
        return colon == std::string::npos ? name : name.substr(colon + 1);
    }
    static pugi::xml_node child(const pugi::xml_node& n, const char* local) {
        for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
            if (c.type() == pugi::node_element && localName(c) == local) {
                return c;
            }
        }
        return pugi::xml_node();
    }
    static pugi::xml_node firstElement(const pugi::xml_node& n) {
        for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
            if (c.type() == pugi::node_element) {
                return c;
            }
        }
        return pugi::xml_node();
    }

    pugi::xml_node body() const { return child(firstElement(*doc), "Body"); }
    /// The Body's first element: the response element or the Fault.
    pugi::xml_node top() const { return firstElement(body()); }
    /// The response's ns1:Response child.
    pugi::xml_node response() const { return child(top(), "Response"); }
    bool isFault() const { return localName(top()) == "Fault"; }
    std::string faultString() const { return child(top(), "faultstring").text().get(); }
    std::string faultCode() const { return child(top(), "faultcode").text().get(); }
    int errorCode() const { return child(response(), "ErrorCode").text().as_int(-1000); }
};

/// Captures every line logged while it lives.
class LogCapture {
public:
    LogCapture() {
        previous_ = Logger::getDefaultInstance()->setSink([this](const std::string& line) {
            std::lock_guard<std::mutex> guard(lock_);
            lines_.push_back(line);
        });
    }
    ~LogCapture() { Logger::getDefaultInstance()->setSink(previous_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    /// The lines of the operation handlers, in order; others are left out.
    std::vector<std::string> serviceLines() const {
        std::lock_guard<std::mutex> guard(lock_);
        std::vector<std::string> out;
        for (const auto& l : lines_) {
            if (l.rfind("ServiceImplementation[", 0) == 0) {
                out.push_back(l);
            }
        }
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> guard(lock_);
        lines_.clear();
    }

private:
    mutable std::mutex lock_;
    std::vector<std::string> lines_;
    Logger::Sink previous_;
};

/// Another party on the bus: subscribes to one topic and keeps what arrives.
class BusProbe : public IMessageSink {
public:
    explicit BusProbe(const std::string& topic) : topic_(topic) {
        MessageDispatcher::getInstance()->subscribe(this, topic_);
    }
    ~BusProbe() override {
        // Before our members go: afterwards the bus no longer calls us.
        MessageDispatcher::getInstance()->unsubscribe(this, "");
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
        ParsedReply reply;
        reply.raw = connection.exchange(soapwire::post(soapwire::Version::Soap11,
                                                       soapwire::envelope(soapwire::Version::Soap11, body)));
        EXPECT_TRUE(reply.doc->load_string(reply.raw.body.c_str())) << reply.raw.body;
        return reply;
    }

    std::string beginSession() {
        const ParsedReply reply = call("");
        EXPECT_FALSE(reply.isFault()) << reply.raw.body;
        return ParsedReply::child(reply.response(), "Token").text().get();
    }

    /// Blocks until a handler other than the test holds the session's
    /// delegate, i.e. a GetMessage on it has looked it up and waits (or is
    /// about to: a wake-up from then on reaches it either way).
    void waitForWaiter(const std::string& token) {
        boost::shared_ptr<DispatcherDelegateImpl> delegate =
            Singleton<_SessionManager>::instance()->findSession(token);
        ASSERT_TRUE(delegate);
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        // The map's reference, ours, and the handler's.
        while (delegate.use_count() < 3) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no GetMessage took the session";
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    LogCapture log;
    LoopbackSoapServer server;
};

} // namespace ops
