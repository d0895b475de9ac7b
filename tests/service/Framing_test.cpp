// A request's body is exactly its declared bytes: Content-Length's, or the
// chunks'. XML that ends before the body may only be followed by white space,
// XML that runs past it is refused, a length that is no number is refused
// before anything is read, and no byte past the body is ever acted on or read
// as the next request.

#include "OperationsFixture.h"

#include "PluginCounters.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

namespace ops {
namespace {

using FramingTest = OperationsTest;

const char* const kTopic = "framing/the-whole-topic";
const char* const kMarkerTopic = "framing/marker";

std::string head(const std::string& length) {
    return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: " + length +
           "\r\n\r\n";
}

std::string chunkedHead() {
    return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml; charset=utf-8\r\n"
           "Transfer-Encoding: chunked\r\n\r\n";
}

std::string hex(size_t n) {
    char text[32];
    std::snprintf(text, sizeof text, "%zx", n);
    return text;
}

void publish(const std::string& topic, const std::string& type) {
    CommonMessageProperties properties;
    properties.targetTopic = topic;
    properties.messageType = type;
    MessageDispatcher::getInstance()->sendMessage(boost::make_shared<LocalMessage>(properties));
}

TEST_F(FramingTest, TheBodyIsExactlyItsDeclaredBytes) {
    const std::string token = beginSession();
    ASSERT_EQ(call(subscriptionBody("SubscribeTopic", token, kMarkerTopic)).errorCode(), 0);
    const std::string subscribe =
        soapwire::envelope(soapwire::Version::Soap11, subscriptionBody("SubscribeTopic", token, kTopic));
    const size_t insideTopic = subscribe.find("the-whole") + 4;

    enum Outcome { Served, Refused, BadRequest };
    struct Case {
        const char* name;
        std::string bytes;
        Outcome outcome;
        Fault fault; ///< its text, and the count on the metrics page it moves
    };
    const Case cases[] = {
        {"white space after the XML, within the length",
         head(std::to_string(subscribe.size() + 10)) + subscribe + " \r\n\t      ", Served, Fault::kCount},
        {"a length past the XML: its rest is taken as the next request",
         head(std::to_string(subscribe.size() + 10)) + subscribe + "0123456789", Refused, Fault::RefusedAfterXml},
        {"a length that ends inside the topic, the rest in the same write",
         head(std::to_string(insideTopic)) + subscribe, Refused, Fault::RefusedXmlPastBody},
        {"a body that is not XML", head("5") + "hello", Refused, Fault::RefusedNotXml},
        {"a negative length", head("-5") + subscribe, BadRequest, Fault::RefusedNotANumber},
        {"a length that is no number", head("abc") + subscribe, BadRequest, Fault::RefusedNotANumber},
        {"a length with a sign", head("+" + std::to_string(subscribe.size())) + subscribe, BadRequest,
         Fault::RefusedNotANumber},
        {"a chunk declared 20 bytes longer than its data",
         chunkedHead() + hex(subscribe.size() + 20) + "\r\n" + subscribe + "\r\n0\r\n\r\n", Refused,
         Fault::RefusedAfterXml},
        {"chunks that end inside the topic",
         chunkedHead() + hex(insideTopic) + "\r\n" + subscribe.substr(0, insideTopic) + "\r\n0\r\n\r\n", Refused,
         Fault::RefusedXmlPastBody},
        {"correct chunks",
         chunkedHead() + hex(10) + "\r\n" + subscribe.substr(0, 10) + "\r\n" + hex(subscribe.size() - 10) + "\r\n" +
             subscribe.substr(10) + "\r\n0\r\n\r\n",
         Served, Fault::kCount},
    };
    const std::map<Fault, std::string> texts = {
        {Fault::RefusedAfterXml, "Request refused: more than white space follows the XML in the body"},
        {Fault::RefusedXmlPastBody, "Request refused: the body ends before its XML does"},
        {Fault::RefusedNotXml, "Request refused: the body is not XML"},
        {Fault::RefusedNotANumber, "Request refused: Content-Length is not a number of bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint64_t countedBefore = c.outcome != Served ? pluginCounters().faults[slot(c.fault)].read() : 0;
        soapwire::Connection connection(server.port());
        ASSERT_TRUE(connection.send(c.bytes));
        const ParsedReply reply(connection.readReply());
        if (c.outcome == Served) {
            EXPECT_EQ(reply.raw.status, 200) << reply.raw.body;
            EXPECT_EQ(reply.errorCode(), 0) << reply.raw.body;
            ASSERT_EQ(call(subscriptionBody("UnsubscribeTopic", token, kTopic)).errorCode(), 0);
            continue;
        }
        EXPECT_EQ(reply.raw.status, c.outcome == BadRequest ? 400 : 500) << reply.raw.body;
        ASSERT_TRUE(reply.isFault()) << reply.raw.body;
        EXPECT_EQ(reply.faultCode(), "SOAP-ENV:Client");
        EXPECT_EQ(reply.faultText(), texts.at(c.fault));
        EXPECT_TRUE(connection.closedByPeer()) << "the connection stayed open";
        EXPECT_EQ(pluginCounters().faults[slot(c.fault)].read(), countedBefore + 1);
        // Neither the whole topic nor its cut-off start was subscribed: the
        // marker published after both is the first thing the session gets.
        publish(kTopic, "whole");
        publish(subscribe.substr(subscribe.find(kTopic), insideTopic - subscribe.find(kTopic)), "cut");
        publish(kMarkerTopic, "marker");
        const ParsedReply delivered = call(tokenBody("GetMessage", token));
        EXPECT_EQ(soapwire::child(delivered.response(), "Type").text().get(), std::string("marker"));
    }
}

// Bytes past a complete body are never read as a request of their own: the
// reply says the connection closes, and the second request has no effect.
TEST_F(FramingTest, BytesPastTheBodyAreNotTheNextRequest) {
    const std::string token = beginSession();
    ASSERT_EQ(call(subscriptionBody("SubscribeTopic", token, kMarkerTopic)).errorCode(), 0);
    soapwire::Connection connection(server.port());
    ASSERT_TRUE(connection.send(soapwire::request(subscriptionBody("UnsubscribeTopic", token, "framing/none")) +
                                soapwire::request(subscriptionBody("SubscribeTopic", token, kTopic))));
    const ParsedReply first(connection.readReply());
    EXPECT_EQ(first.raw.status, 200);
    EXPECT_EQ(first.raw.header("connection"), "close");
    EXPECT_TRUE(connection.closedByPeer());
    publish(kTopic, "whole");
    publish(kMarkerTopic, "marker");
    const ParsedReply delivered = call(tokenBody("GetMessage", token));
    EXPECT_EQ(soapwire::child(delivered.response(), "Type").text().get(), std::string("marker"));
}

} // namespace
} // namespace ops
