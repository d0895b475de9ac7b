// SubscribeTopic, UnsubscribeTopic, SendMessage and GetMessage through the real
// serve loop, with the real bus and serializer: the checks and their order,
// the fault texts and log lines, and the conversion of every field both ways.

#include "OperationsFixture.h"

#include "PluginCounters.h"
#include "Serializer.h"
#include "TextPayload.h"

#include <boost/make_shared.hpp>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <vector>

namespace ops {
namespace {

using MessageOperationsTest = OperationsTest;

// The same text is expected from GetMessage and from SendMessage. The client's fault text is only
// the part after "TALVANE: ", so the log line and the fault are compared separately.
const char* const kInvalidTokenLine = "TALVANE: Invalid SessionToken";

// Gives the whole log line as serviceLines() returns it: line(367, kInvalidTokenLine) is
// "ServiceImplementation[367] -> TALVANE: Invalid SessionToken". The number is part of the
// compared text, so a change of the number the service logs fails these tests too.
std::string line(int number, const char* text) {
    return "ServiceImplementation[" + std::to_string(number) + "] -> " + text;
}

/// A token of the right form that no session has.
std::string unknownToken() {
    // Well formed matters: the refusal then comes from the session lookup and not from the shape
    // of the string. The empty token is tried in a row of its own.
    return UUId().getValue();
}

/// The namespace that an element's prefix stands for, from its own or an
/// enclosing declaration.
std::string namespaceOf(const pugi::xml_node& element) {
    // pugixml does not resolve namespaces, it only keeps names as written, so the prefix has to be
    // looked up by hand through the xmlns attributes.
    const std::string name = element.name();
    const size_t colon = name.find(':');
    // "p:Text" has its colon at 1 and gives "xmlns:p"; a name without a colon, such as "Text",
    // falls back to the default declaration "xmlns".
    const std::string attribute = colon == std::string::npos ? "xmlns" : "xmlns:" + name.substr(0, colon);
    // Starts at the element itself and goes outwards, so the nearest declaration wins, as XML
    // scoping requires. The parent of the document node is a null node, which ends the loop.
    for (pugi::xml_node n = element; n; n = n.parent()) {
        if (pugi::xml_attribute a = n.attribute(attribute.c_str())) {
            return a.value();
        }
    }
    // An undeclared prefix gives an empty string, which then fails the caller's comparison with
    // the expected namespace.
    return "";
}

TEST_F(MessageOperationsTest, NilRequestIsASenderFault) {
    // Two places for the nil: on the Request inside the operation, and on the operation element
    // itself, where no Request is present at all. Both must end in the same fault.
    const std::vector<std::string> bodies = {
        "<ns1:EndSession><ns1:Request xsi:nil=\"true\"/></ns1:EndSession>",
        "<ns1:SubscribeTopic><ns1:Request xsi:nil=\"true\"/></ns1:SubscribeTopic>",
        "<ns1:UnsubscribeTopic><ns1:Request xsi:nil=\"true\"/></ns1:UnsubscribeTopic>",
        "<ns1:SendMessage><ns1:Request xsi:nil=\"true\"/></ns1:SendMessage>",
        "<ns1:GetMessage><ns1:Request xsi:nil=\"true\"/></ns1:GetMessage>",
        "<ns1:GetMessage xsi:nil=\"true\"/>",
        "<ns1:SendMessage xsi:nil=\"true\"/>",
    };
    // The trace prints the body of the failing row, since the assertions below are the same for
    // the whole list.
    for (const std::string& body : bodies) {
        SCOPED_TRACE(body);
        const ParsedReply reply = call(body);
        ASSERT_TRUE(reply.isFault()) << reply.raw.body;
        EXPECT_EQ(reply.faultText(), "Invalid request");
        EXPECT_EQ(reply.faultCode(), "SOAP-ENV:Client");
    }
    // Checked once after the loop, so a line logged by any of the bodies fails here.
    EXPECT_TRUE(serviceLines().empty());
}

TEST_F(MessageOperationsTest, SubscriptionsPassTheBusStatus) {
    // One session serves the whole table, so the row order counts: the first row subscribes, the
    // second repeats it on a live subscription, and the third removes it.
    const std::string token = beginSession();
    struct Case {
        const char* operation;
        std::string token;
        std::string topic;
        bool fault;
        // Compared only when fault is false; the 0 in the fault rows is filler.
        int errorCode;
    };
    // A bad token is a fault, while an empty topic with a good token is an ordinary reply that
    // carries the bus's status. The token rows use a valid topic, so only the token can be the
    // cause of the refusal.
    const std::vector<Case> cases = {
        {"SubscribeTopic", token, "subscribe.topic", false, MessageDispatcher::Ok},
        {"SubscribeTopic", token, "subscribe.topic", false, MessageDispatcher::Ok}, // twice is once
        {"UnsubscribeTopic", token, "subscribe.topic", false, MessageDispatcher::Ok},
        {"SubscribeTopic", token, "", false, MessageDispatcher::EmptyTopic},
        {"SubscribeTopic", unknownToken(), "subscribe.topic", true, 0},
        {"UnsubscribeTopic", unknownToken(), "subscribe.topic", true, 0},
        {"SubscribeTopic", "", "subscribe.topic", true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.operation) + " token '" + c.token + "' topic '" + c.topic + "'");
        const ParsedReply reply = call(subscriptionBody(c.operation, c.token, c.topic));
        if (c.fault) {
            ASSERT_TRUE(reply.isFault()) << reply.raw.body;
            EXPECT_EQ(reply.faultText(), "Invalid SessionToken");
        } else {
            ASSERT_FALSE(reply.isFault()) << reply.raw.body;
            // The reply element is named after the operation, for example
            // "SubscribeTopicResponse", which shows that the row reached the operation it names.
            EXPECT_EQ(soapwire::localName(reply.top()), std::string(c.operation) + "Response");
            EXPECT_EQ(reply.errorCode(), c.errorCode);
        }
    }
    // Neither operation logs an unknown token.
    EXPECT_TRUE(serviceLines().empty());
}

TEST_F(MessageOperationsTest, GetMessageWithAnUnknownTokenIsRefused) {
    const ParsedReply reply = call(tokenBody("GetMessage", unknownToken()));
    ASSERT_TRUE(reply.isFault()) << reply.raw.body;
    EXPECT_EQ(reply.faultText(), "Invalid SessionToken");
    // Comparing the whole vector demands exactly one line. The subscription operations refuse the
    // same token without logging, so the two behaviours are pinned separately.
    EXPECT_EQ(serviceLines(), std::vector<std::string>{line(367, kInvalidTokenLine)});
}

// A message from another party on the bus, as GetMessage hands it to the
// client: queued before the call, or arriving while the call waits.
TEST_F(MessageOperationsTest, GetMessageCarriesEveryField) {
    struct Case {
        const char* name;
        // Chooses the path: true puts the message in the session's inbox before the request is
        // sent, false publishes it through the bus once the call is waiting.
        bool queuedBefore;
        bool withPayload;
        CommonMessageProperties::DeliveryMode mode;
        bool withSessionId;
    };
    const std::vector<Case> cases = {
        {"queued, with payload", true, true, CommonMessageProperties::Persistent, true},
        {"published while waiting, no payload, no session id", false, false, CommonMessageProperties::NonPersistent,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new session and a topic of its own for each row keep one row's message out of the
        // other's inbox.
        const std::string token = beginSession();
        const std::string topic = std::string("get.") + c.name;
        ASSERT_EQ(call(subscriptionBody("SubscribeTopic", token, topic)).errorCode(), 0);

        CommonMessageProperties properties;
        properties.targetTopic = topic;
        properties.replyTopic = "get.reply";
        // The markup characters must come back unchanged after parsing, which shows that the text
        // is escaped on its way into the reply.
        properties.messageType = "get.type <&>";
        // A negative value shows that the sign survives the conversion.
        properties.priority = -7;
        properties.deliveryMode = c.mode;
        // Otherwise the properties keep their default session id. The SessionId element is
        // expected in the reply either way, with whatever value the sent message holds.
        if (c.withSessionId) {
            properties.sessionId = UUId();
        }
        properties.userName = "another party";
        // Kept for the comparisons below: no message id is set here, so the expected MessageId can
        // only be read back from this object.
        const boost::shared_ptr<LocalMessage> sent = boost::make_shared<LocalMessage>(properties);
        if (c.withPayload) {
            sent->setPayload(boost::make_shared<TextPayload>("hello <&> world"));
        }

        // A connection of its own lets the test act between sending the request and reading the
        // reply, which a single call() that returns the reply cannot offer.
        soapwire::Connection connection(server.port());
        const std::string request = soapwire::getMessage(token);
        if (c.queuedBefore) {
            // What the bus does on delivery, done here so the message is in
            // the inbox for certain before the call.
            Singleton<_SessionManager>::instance()->findSession(token)->onMessage(sent);
            ASSERT_TRUE(connection.send(request));
        } else {
            ASSERT_TRUE(connection.send(request));
            // Publishing before the call waits would only queue the message and repeat the first
            // row's path.
            waitForWaiter(token);
            ASSERT_EQ(MessageDispatcher::getInstance()->sendMessage(sent), MessageDispatcher::Ok);
        }
        const ParsedReply reply(connection.readReply());
        ASSERT_TRUE(reply.parsed()) << reply.raw.body;
        ASSERT_FALSE(reply.isFault()) << reply.raw.body;

        const pugi::xml_node m = reply.response();
        // Names and order are both compared. Payload is added last and only when the message has
        // one: without a payload the element must be absent, not empty.
        std::vector<std::string> expected = {"Token",    "Topic",        "ReplyTopic", "Type",
                                             "Priority", "DeliveryMode", "SessionId",  "MessageId"};
        if (c.withPayload) {
            expected.push_back("Payload");
        }
        EXPECT_EQ(soapwire::localChildNames(m), expected) << reply.raw.body;
        // The element is present but empty: the reply does not give the session's token back.
        EXPECT_STREQ(soapwire::child(m, "Token").text().get(), "");
        EXPECT_EQ(soapwire::child(m, "Topic").text().get(), topic);
        EXPECT_STREQ(soapwire::child(m, "ReplyTopic").text().get(), "get.reply");
        EXPECT_STREQ(soapwire::child(m, "Type").text().get(), "get.type <&>");
        EXPECT_EQ(soapwire::child(m, "Priority").text().as_int(), -7);
        // The default of -1 keeps a missing or empty element from reading as 0, which is a valid
        // mode.
        EXPECT_EQ(soapwire::child(m, "DeliveryMode").text().as_int(-1), static_cast<int>(c.mode));
        EXPECT_EQ(soapwire::child(m, "SessionId").text().get(), sent->getSessionId().getValue());
        EXPECT_EQ(soapwire::child(m, "MessageId").text().get(), sent->getMessageId().getValue());
        if (c.withPayload) {
            const pugi::xml_node element = soapwire::firstElement(soapwire::child(m, "Payload"));
            EXPECT_EQ(soapwire::localName(element), "Text");
            // The namespace is compared and not the prefix, because a serializer may choose
            // another prefix without changing the meaning.
            EXPECT_EQ(namespaceOf(element), "urn:oskavo:velmora:payload:1");
            EXPECT_STREQ(element.text().get(), "hello <&> world");
            // The element as the client got it reads back as the same payload.
            std::ostringstream xml;
            // print writes this element alone, so a namespace declared only on an enclosing
            // element would be missing from the string. Reading it back therefore also needs the
            // payload to carry its own declaration.
            element.print(xml, "", pugi::format_raw);
            const boost::shared_ptr<ISerializable> back = Serializer::getInstance()->deserialize(xml.str());
            // A null result and an object of another type both give a null pointer here, and the
            // assertion below then shows the XML.
            const TextPayload* text = dynamic_cast<const TextPayload*>(back.get());
            ASSERT_NE(text, nullptr) << xml.str();
            EXPECT_EQ(text->getText(), "hello <&> world");
        }
    }
    EXPECT_TRUE(serviceLines().empty());
}

// SendMessage's checks in their order, each fault and log line, and what
// reaches the bus. A probe on the row's topic sees what was sent; its marker
// shows that a refused row sent nothing.
TEST_F(MessageOperationsTest, SendMessageChecksAndConverts) {
    const std::string token = beginSession();
    const std::string sessionId = UUId().getValue();
    const std::string textPayload = "<p:Text xmlns:p=\"urn:oskavo:velmora:payload:1\">sent &amp; received</p:Text>";
    struct Case {
        const char* name;
        std::function<void(WireMessage&)> change;
        const char* fault;   ///< fault text, or null for a reply
        int logLine;         ///< the one line logged, or 0
        const char* logText; ///< its text
        int errorCode;       ///< of a reply
        bool sent;           ///< reaches the bus
        int deliveryMode;    ///< as the bus gets it
        bool payload;        ///< with the text payload
    };
    const std::vector<Case> cases = {
        {"unknown token", [](WireMessage& m) { m.token = unknownToken(); }, "Invalid SessionToken", 448,
         kInvalidTokenLine, 0, false, 0, false},
        {"token before every field",
         [](WireMessage& m) {
             m.token = unknownToken();
             m.sessionId = optional("abc");
             m.messageId = "";
             m.payload = optional("<x:Unknown xmlns:x=\"urn:x\"/>");
         },
         "Invalid SessionToken", 448, kInvalidTokenLine, 0, false, 0, false},
        {"SessionId before MessageId and the payload",
         [](WireMessage& m) {
             m.sessionId = optional("abc");
             m.messageId = "";
             m.payload = optional("<x:Unknown xmlns:x=\"urn:x\"/>");
         },
         "Invalid SessionId", 486, "TALVANE: Invalid SessionId", 0, false, 0, false},
        {"empty MessageId", [](WireMessage& m) { m.messageId = ""; }, "Null MessageId", 507, "TALVANE: Null MessageId",
         0, false, 0, false},
        {"MessageId not a UUID", [](WireMessage& m) { m.messageId = "not-a-uuid"; }, "Invalid MessageId", 501,
         "TALVANE: Invalid MessageId", 0, false, 0, false},
        {"unrecognised payload", [](WireMessage& m) { m.payload = optional("<x:Unknown xmlns:x=\"urn:x\"/>"); },
         nullptr, 536, "TALVANE: Error - can not deserialize!", 3, false, 0, false},
        {"DeliveryMode 1", [](WireMessage& m) { m.deliveryMode = optional("1"); }, nullptr, 0, nullptr, 0, true, 1,
         false},
        {"DeliveryMode 0", [](WireMessage& m) { m.deliveryMode = optional("0"); }, nullptr, 0, nullptr, 0, true, 0,
         false},
        {"DeliveryMode 2", [](WireMessage& m) { m.deliveryMode = optional("2"); }, nullptr, 0, nullptr, 0, true, 0,
         false},
        {"DeliveryMode -1", [](WireMessage& m) { m.deliveryMode = optional("-1"); }, nullptr, 0, nullptr, 0, true, 0,
         false},
        {"no DeliveryMode, no SessionId", [](WireMessage& m) { m.sessionId.reset(); }, nullptr, 0, nullptr, 0, true, 0,
         false},
        {"text payload", [&](WireMessage& m) { m.payload = optional(textPayload); }, nullptr, 0, nullptr, 0, true, 0,
         true},
        {"text payload whose prefix is declared around it",
         [](WireMessage& m) {
             m.declarations = " xmlns:p=\"urn:oskavo:velmora:payload:1\"";
             m.payload = optional("<p:Text>sent &amp; received</p:Text>");
         },
         nullptr, 0, nullptr, 0, true, 0, true},
        {"text payload in a default namespace declared around it",
         [](WireMessage& m) {
             m.declarations = " xmlns=\"urn:oskavo:velmora:payload:1\"";
             m.payload = optional("<Text>sent &amp; received</Text>");
         },
         nullptr, 0, nullptr, 0, true, 0, true},
        {"empty payload", [](WireMessage& m) { m.payload = optional(""); }, nullptr, 0, nullptr, 0, true, 0, false},
        {"payload of text only", [](WireMessage& m) { m.payload = optional(" just text "); }, nullptr, 0, nullptr, 0,
         true, 0, false},
        {"no target topic: the bus's status", [](WireMessage& m) { m.topic = ""; }, nullptr, 0, nullptr,
         MessageDispatcher::EmptyTopic, false, 0, false},
    };
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string topic = "send." + std::to_string(row++);
        BusProbe probe(topic);
        WireMessage wire;
        wire.token = token;
        wire.topic = topic;
        wire.sessionId = optional(sessionId);
        c.change(wire);
        log.clear();

        const ParsedReply reply = call(wire.body());
        if (c.fault != nullptr) {
            ASSERT_TRUE(reply.isFault()) << reply.raw.body;
            EXPECT_EQ(reply.faultText(), c.fault);
        } else {
            ASSERT_FALSE(reply.isFault()) << reply.raw.body;
            EXPECT_EQ(soapwire::localName(reply.top()), "SendMessageResponse");
            EXPECT_EQ(reply.errorCode(), c.errorCode);
        }
        std::vector<std::string> lines;
        if (c.logLine != 0) {
            lines.push_back(line(c.logLine, c.logText));
        }
        EXPECT_EQ(serviceLines(), lines);

        const std::vector<boost::shared_ptr<LocalMessage>> got = probe.drain();
        if (!c.sent) {
            EXPECT_TRUE(got.empty());
            continue;
        }
        ASSERT_EQ(got.size(), 1u);
        const LocalMessage& m = *got[0];
        EXPECT_EQ(m.getUserName(), "zrp_user");
        EXPECT_EQ(m.getTargetTopic(), topic);
        EXPECT_EQ(m.getReplyTopic(), wire.replyTopic);
        EXPECT_EQ(m.getMessageType(), wire.type);
        EXPECT_EQ(m.getPriority(), 5);
        EXPECT_EQ(static_cast<int>(m.getDeliveryMode()), c.deliveryMode);
        EXPECT_EQ(m.getMessageId().getValue(), wire.messageId);
        EXPECT_EQ(m.getSessionId().getValue(),
                  wire.sessionId ? *wire.sessionId : CommonMessageProperties().sessionId.getValue());
        const TextPayload* payload = dynamic_cast<const TextPayload*>(m.getPayload().get());
        if (c.payload) {
            ASSERT_NE(payload, nullptr);
            EXPECT_EQ(payload->getText(), "sent & received");
        } else {
            EXPECT_FALSE(m.getPayload());
        }
    }
}

// One client sends, the other, subscribed and waiting, receives the same
// message.
TEST_F(MessageOperationsTest, TwoClientsEndToEnd) {
    const std::string receiver = beginSession();
    const std::string sender = beginSession();
    ASSERT_EQ(call(subscriptionBody("SubscribeTopic", receiver, "e2e.topic")).errorCode(), 0);

    // The receiver's request stays open on this connection while the sender's call goes out, so
    // both are in progress at the server together.
    soapwire::Connection waiting(server.port());
    ASSERT_TRUE(waiting.send(soapwire::getMessage(receiver)));
    // Makes sure the message meets a waiting call; without it the test could pass through the
    // inbox instead.
    waitForWaiter(receiver);

    WireMessage wire;
    wire.token = sender;
    wire.topic = "e2e.topic";
    wire.replyTopic = "e2e.reply";
    wire.type = "e2e.type";
    wire.priority = "9";
    wire.deliveryMode = optional("1");
    wire.sessionId = optional(UUId().getValue());
    wire.payload = optional("<p:Text xmlns:p=\"urn:oskavo:velmora:payload:1\">from one client to another</p:Text>");
    const ParsedReply sent = call(wire.body());
    ASSERT_FALSE(sent.isFault()) << sent.raw.body;
    EXPECT_EQ(sent.errorCode(), 0);

    // Read only now, after the sender has its own reply: the answer to the GetMessage sent earlier
    // on this connection.
    const ParsedReply got(waiting.readReply());
    ASSERT_TRUE(got.parsed()) << got.raw.body;
    const pugi::xml_node m = got.response();
    ASSERT_TRUE(m) << got.raw.body;
    EXPECT_STREQ(soapwire::child(m, "Token").text().get(), "");
    EXPECT_STREQ(soapwire::child(m, "Topic").text().get(), "e2e.topic");
    EXPECT_STREQ(soapwire::child(m, "ReplyTopic").text().get(), "e2e.reply");
    EXPECT_STREQ(soapwire::child(m, "Type").text().get(), "e2e.type");
    EXPECT_EQ(soapwire::child(m, "Priority").text().as_int(), 9);
    EXPECT_EQ(soapwire::child(m, "DeliveryMode").text().as_int(), 1);
    EXPECT_EQ(soapwire::child(m, "SessionId").text().get(), *wire.sessionId);
    // The id on the sender's wire must be the one the receiver gets, so it is carried through and
    // not assigned anew.
    EXPECT_EQ(soapwire::child(m, "MessageId").text().get(), wire.messageId);
    const pugi::xml_node payload = soapwire::firstElement(soapwire::child(m, "Payload"));
    EXPECT_EQ(soapwire::localName(payload), "Text");
    EXPECT_EQ(namespaceOf(payload), "urn:oskavo:velmora:payload:1");
    EXPECT_STREQ(payload.text().get(), "from one client to another");
    EXPECT_TRUE(serviceLines().empty());
}

} // namespace
} // namespace ops

namespace ops {
namespace {

// A client killed while its GetMessage waits: the wait ends and the messages published after the kill, before the wait
// has noticed, are not taken for it: the session's next GetMessage, on a new
// connection, gets every one of them, in order.
TEST_F(MessageOperationsTest, AWaitEndsWhenItsClientIsKilledAndTakesNoMessageWithIt) {
    const std::string token = beginSession();
    const std::string topic = "abandoned.wait";
    ASSERT_EQ(call(subscriptionBody("SubscribeTopic", token, topic)).errorCode(), 0);
    // Built before the fork, because composing a string allocates memory, and in the child another
    // thread's lock on the allocator could be held for good.
    const std::string request = soapwire::request(tokenBody("GetMessage", token));
    const uint16_t port = server.port();

    // A separate process is used so that SIGKILL ends the client with no code of its own running;
    // the kernel alone closes the socket.
    const pid_t client = ::fork();
    if (client == 0) {
        // Only system calls after a fork of a threaded process.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Once the whole request is written, the child sleeps with the socket open until it is
        // killed. A failed connect or a short write leads to _exit, which also keeps the child
        // from running on into the rest of the test.
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
            ::pause();
        }
        ::_exit(1);
    }
    // Needed before the kill below: a failed fork returns -1, and kill with -1 would signal every
    // process this user may signal.
    ASSERT_GT(client, 0);
    waitForWaiter(token);
    const boost::shared_ptr<DispatcherDelegateImpl> session =
        Singleton<_SessionManager>::instance()->findSession(token);
    // Establishes that exactly one call waits, so the later drop to 0 can only mean that the dead
    // client's wait has ended.
    ASSERT_TRUE(support::eventually([&] { return session->waitingCalls() == 1; }));
    ::kill(client, SIGKILL);
    ASSERT_EQ(::waitpid(client, nullptr, 0), client); // its socket is closed once it is reaped

    // Published at once, without waiting for the server to notice the closed socket, because that
    // interval is where a message could be handed to the dead client.
    std::vector<std::string> sent;
    for (int i = 0; i < 5; ++i) {
        CommonMessageProperties properties;
        properties.targetTopic = topic;
        properties.messageType = "after the kill " + std::to_string(i);
        sent.push_back(properties.messageType);
        ASSERT_EQ(MessageDispatcher::getInstance()->sendMessage(boost::make_shared<LocalMessage>(properties)), 0);
    }
    EXPECT_TRUE(support::eventually([&] { return session->waitingCalls() == 0; })) << "the dead client's wait goes on";

    soapwire::Connection again(server.port());
    // Five calls must return "after the kill 0" to "after the kill 4". Had the dead wait taken the
    // first message, the first comparison would already see "after the kill 1".
    for (const std::string& type : sent) {
        const ParsedReply reply = call(again, tokenBody("GetMessage", token));
        EXPECT_EQ(soapwire::child(reply.response(), "Type").text().get(), type) << reply.raw.body;
    }
}

// A client that takes its message and resets the connection before the reply
// is written: the message is lost with the reply, the only loss a GetMessage
// allows, and it is counted and logged. The reply is too large for the
// client's small receive buffer, so the server is still writing when the
// client leaves; the session goes on as before.
TEST_F(MessageOperationsTest, AMessageWhoseReplyCannotBeSentIsCountedAsLost) {
    const std::string token = beginSession();
    const std::string topic = "unsent.reply";
    ASSERT_EQ(call(subscriptionBody("SubscribeTopic", token, topic)).errorCode(), 0);
    const auto lost = [] { return pluginCounters().messagesDropped[slot(DropCause::ReplyUnsent)].read(); };
    // The counter may already be above zero, so the test checks the difference from this reading.
    const std::uint64_t before = lost();

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    // Applied before connect, because the receive window the client offers is settled from the
    // buffer size during the TCP handshake.
    const int smallBuffer = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &smallBuffer, sizeof smallBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Wraps the socket connected by hand, since a Connection made from a port would leave no
    // moment to shrink the buffer first.
    soapwire::Connection taker(soapwire::Connection::Connected{fd});
    ASSERT_TRUE(taker.send(soapwire::request(tokenBody("GetMessage", token))));
    waitForWaiter(token);

    CommonMessageProperties large;
    large.targetTopic = topic;
    // 8 << 20 is 8388608 bytes, against a requested receive buffer of 4096, so the reply cannot
    // fit on the client's side.
    large.messageType = std::string(8 << 20, 'x');
    ASSERT_EQ(MessageDispatcher::getInstance()->sendMessage(boost::make_shared<LocalMessage>(large)), 0);
    // The reply has begun: the message is taken. Then the client is gone.
    pollfd replying{taker.fd(), POLLIN, 0};
    // Waits for the first bytes without reading them, so the buffer stays full and the server
    // cannot finish. Leaving before this point could end the wait with the message still untaken,
    // which is the case of the test above.
    ASSERT_EQ(::poll(&replying, 1, soapwire::kPatienceMs), 1);
    taker.reset();

    // Polled, because the server finds out about the failed write in its own time, after the
    // reset.
    EXPECT_TRUE(support::eventually([&] { return lost() == before + 1; })) << lost() - before;
    // Matches the start of the line only and demands exactly one such line for the one lost
    // message.
    EXPECT_TRUE(support::eventually([&] {
        return log.linesStartingWith("ConnectionTally[40] -> TALVANE: a GetMessage reply could not be sent").size() ==
               1;
    }));

    // The session must still be subscribed and must hand out this message next, which also shows
    // that the large one is not delivered again.
    CommonMessageProperties next;
    next.targetTopic = topic;
    next.messageType = "next";
    ASSERT_EQ(MessageDispatcher::getInstance()->sendMessage(boost::make_shared<LocalMessage>(next)), 0);
    const ParsedReply reply = call(tokenBody("GetMessage", token));
    EXPECT_STREQ(soapwire::child(reply.response(), "Type").text().get(), "next") << reply.raw.body;
    // Read again after a reply that did arrive: a successful GetMessage must not raise the count.
    EXPECT_EQ(lost(), before + 1);
}

// A waiting reply is written by the thread that delivers its message, which
// must not wait for a client that reads slowly: what the socket does not take
// at once is sent by the GetMessage's own thread. The sender is not held, the
// client then reads the whole reply, and its connection serves on.
TEST_F(MessageOperationsTest, AWaitingReplyToASlowReaderLeavesWholeWithoutHoldingTheSender) {
    const std::string token = beginSession();
    const std::string topic = "slow.reader";
    ASSERT_EQ(call(subscriptionBody("SubscribeTopic", token, topic)).errorCode(), 0);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    const int smallBuffer = 2048;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &smallBuffer, sizeof smallBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    soapwire::Connection slow(soapwire::Connection::Connected{fd});
    ASSERT_TRUE(slow.send(soapwire::request(tokenBody("GetMessage", token))));
    const boost::shared_ptr<DispatcherDelegateImpl> session =
        Singleton<_SessionManager>::instance()->findSession(token);
    ASSERT_TRUE(support::eventually([&] { return session->replyWaiting(); }));

    // Near the most the delivering thread writes itself, and far more than
    // the client's buffer takes.
    CommonMessageProperties properties;
    properties.targetTopic = topic;
    properties.messageType = std::string(DispatcherDelegateImpl::kDirectReplyBytes - 4096, 'x');
    auto sending = std::async(std::launch::async, [&] {
        return MessageDispatcher::getInstance()->sendMessage(boost::make_shared<LocalMessage>(properties));
    });
    ASSERT_EQ(sending.wait_for(support::kPatience), std::future_status::ready) << "the sender waits for the reader";
    EXPECT_EQ(sending.get(), 0);

    const ParsedReply got(slow.readReply());
    EXPECT_EQ(soapwire::child(got.response(), "Type").text().get(), properties.messageType);
    EXPECT_EQ(call(slow, subscriptionBody("SubscribeTopic", token, topic + ".more")).errorCode(), 0);
}

// A request in flight when a stop begins may carry the token of a session
// that the stop itself has just ended: it is told the service is stopping,
// not that its token was never good, and no line says otherwise.
TEST_F(MessageOperationsTest, ATokenLostToTheStopIsAnsweredServiceIsStopping) {
    _SessionManager* sessions = Singleton<_SessionManager>::instance();
    const std::string token = beginSession();
    sessions->setOpen(false);
    sessions->wakeAllAndClear();
    WireMessage m;
    m.token = token;
    m.topic = "stop.topic";
    for (const std::string& body :
         {tokenBody("GetMessage", token), m.body(), subscriptionBody("SubscribeTopic", token, "stop.topic"),
          tokenBody("EndSession", token)}) {
        const ParsedReply reply = call(body);
        ASSERT_TRUE(reply.isFault()) << reply.raw.body;
        EXPECT_EQ(reply.faultText(), "Service is stopping");
        EXPECT_EQ(reply.faultCode(), "SOAP-ENV:Server");
    }
    sessions->setOpen(true);
    EXPECT_TRUE(serviceLines().empty());
    EXPECT_EQ(call(tokenBody("GetMessage", token)).faultText(), "Invalid SessionToken");
}

} // namespace
} // namespace ops
