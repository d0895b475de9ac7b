// Text that XML cannot carry is refused in every request field before it has
// an effect, and every kind of reply, written with the most awkward text that
// XML can carry, is well-formed to a strict parser (expat).

#include "OperationsFixture.h"

#include "RequestGuard.h"
#include "TextPayload.h"
#include "support/Loopback.h"

#include <boost/make_shared.hpp>
#include <expat.h>

#include <functional>
#include <string>
#include <vector>

namespace ops {
namespace {

using RequestTextTest = OperationsTest;

/// Empty when expat reads `xml` as one well-formed document, else its complaint.
std::string strictParseError(const std::string& xml) {
    XML_Parser parser = XML_ParserCreateNS(nullptr, ' ');
    std::string error;
    if (XML_Parse(parser, xml.data(), static_cast<int>(xml.size()), 1) != XML_STATUS_OK) {
        error = std::string(XML_ErrorString(XML_GetErrorCode(parser))) + " at line " +
                std::to_string(XML_GetCurrentLineNumber(parser));
    }
    XML_ParserFree(parser);
    return error;
}

/// What a client puts on the wire, raw bytes or a character reference.
struct Poison {
    const char* name;
    std::string wire;
    /// False for bytes the reader cannot follow as XML: such a request is
    /// refused as a whole, before any handler looks at its token.
    bool readable = true;
};

const std::vector<Poison> kPoisons = {
    {"lone surrogate, raw", "\xED\xA0\x80"},
    {"surrogate reference", "&#xD800;"},
    {"control character, raw", "\x01"},
    {"control character reference", "&#1;"},
    {"U+FFFE, raw", "\xEF\xBF\xBE"},
    {"U+FFFF reference", "&#xFFFF;"},
    // Bytes that are no UTF-8, which the reader would otherwise take as other
    // characters than were sent.
    {"a Latin-1 byte", "\xE9"},
    {"a lone continuation byte", "\x80"},
    {"overlong NUL", "\xC0\x80"},
    {"overlong '/'", "\xE0\x80\xAF"},
    {"past U+10FFFF", "\xF4\x90\x80\x80"},
    {"a sequence cut short", "\xE2\x82", false},
    // Text the reader would have changed without a word.
    {"NUL, raw", std::string(1, '\0')},
    {"NUL reference", "&#0;"},
    {"reference past U+10FFFF", "&#x110000;"},
    {"undefined entity", "&nbsp;"},
    {"an ampersand that starts no reference", "a & b", false},
};

const char* const kMark = "@POISON@";

std::string poisoned(std::string body, const std::string& wire) {
    const size_t at = body.find(kMark);
    EXPECT_NE(at, std::string::npos);
    return body.replace(at, std::strlen(kMark), wire);
}

TEST_F(RequestTextTest, TextThatXmlCannotCarryIsRefusedWithoutEffect) {
    const std::string subscriber = beginSession();
    const std::string sender = beginSession();
    const std::string topic = "text.checked";
    ASSERT_EQ(call(subscriptionBody("SubscribeTopic", subscriber, topic)).errorCode(), 0);

    // Each field of each request, the poison at its mark.
    // A token that names no session is answered so, whatever else the
    // request holds: the session comes first.
    struct Field {
        const char* name;
        std::function<std::string()> body;
        const char* fault = "Invalid request";
    };
    const char* const kNoSession = "Invalid SessionToken";
    const auto message = [&](const std::function<void(WireMessage&)>& change) {
        WireMessage m;
        m.token = sender;
        m.topic = topic;
        change(m);
        return m.body();
    };
    const std::vector<Field> fields = {
        {"SendMessage Token", [&] { return message([](WireMessage& m) { m.token = kMark; }); }, kNoSession},
        {"SendMessage Topic", [&] { return message([&](WireMessage& m) { m.topic = topic + kMark; }); }},
        {"SendMessage ReplyTopic", [&] { return message([](WireMessage& m) { m.replyTopic = kMark; }); }},
        {"SendMessage Type", [&] { return message([](WireMessage& m) { m.type = kMark; }); }},
        {"SendMessage SessionId", [&] { return message([](WireMessage& m) { m.sessionId = optional(kMark); }); }},
        {"SendMessage MessageId", [&] { return message([](WireMessage& m) { m.messageId = kMark; }); }},
        {"SendMessage payload text",
         [&] {
             return message([](WireMessage& m) {
                 m.payload =
                     optional(std::string("<p:Text xmlns:p=\"urn:oskavo:velmora:payload:1\">a") + kMark + "b</p:Text>");
             });
         }},
        {"SendMessage payload attribute",
         [&] {
             return message([](WireMessage& m) {
                 m.payload = optional(std::string("<p:Text xmlns:p=\"urn:oskavo:velmora:payload:1\" a=\"") + kMark +
                                      "\">ab</p:Text>");
             });
         }},
        {"SubscribeTopic Topic", [&] { return subscriptionBody("SubscribeTopic", subscriber, topic + kMark); }},
        {"SubscribeTopic Token", [&] { return subscriptionBody("SubscribeTopic", kMark, topic); }, kNoSession},
        {"UnsubscribeTopic Topic", [&] { return subscriptionBody("UnsubscribeTopic", subscriber, topic + kMark); }},
        {"GetMessage Token", [&] { return tokenBody("GetMessage", kMark); }, kNoSession},
        {"EndSession Token", [&] { return tokenBody("EndSession", kMark); }, kNoSession},
    };

    for (const Poison& poison : kPoisons) {
        for (const Field& field : fields) {
            SCOPED_TRACE(std::string(field.name) + ", " + poison.name);
            const ParsedReply refused = call(poisoned(field.body(), poison.wire));
            ASSERT_TRUE(refused.isFault()) << refused.raw.body;
            EXPECT_EQ(refused.faultText(), poison.readable ? field.fault : "Invalid request");
            EXPECT_EQ(refused.faultCode(), "SOAP-ENV:Client");
            EXPECT_EQ(strictParseError(refused.raw.body), "");
        }
    }

    // Nothing of the above reached the bus or changed a subscription: the next
    // good message is the first the subscriber gets, and it reads as XML.
    WireMessage good;
    good.token = sender;
    good.topic = topic;
    good.type = "good";
    ASSERT_EQ(call(good.body()).errorCode(), 0);
    const ParsedReply delivered = call(tokenBody("GetMessage", subscriber));
    EXPECT_EQ(strictParseError(delivered.raw.body), "") << delivered.raw.body;
    EXPECT_STREQ(soapwire::child(delivered.response(), "Type").text().get(), "good") << delivered.raw.body;
    for (const std::string& line : log.linesStartingWith("ServiceImplementation[")) {
        EXPECT_NE(line.find("TALVANE: Invalid SessionToken"), std::string::npos) << line;
    }
}

// A request that declares ISO-8859-1 is read a byte a character, as declared:
// its bytes from 0x80 up are characters, not broken UTF-8.
TEST_F(RequestTextTest, ARequestDeclaredLatin1IsReadAsLatin1) {
    const std::string token = beginSession();
    ASSERT_EQ(call(subscriptionBody("SubscribeTopic", token, "text.latin")).errorCode(), 0);
    WireMessage m;
    m.token = token;
    m.topic = "text.latin";
    m.type = "caf\xE9 \xFF";
    // Latin-1 bytes that would also read as a UTF-8 sequence: two characters.
    m.payload = soapwire::optional(soapwire::textPayload("caf\xE9 \xC3\xA9"));
    std::string latin = soapwire::envelope(soapwire::Version::Soap11, m.body());
    const std::string utf8 = "encoding=\"UTF-8\"";
    latin.replace(latin.find(utf8), utf8.size(), "encoding=\"ISO-8859-1\"");
    soapwire::Connection connection(server.port());
    const ParsedReply sent(connection.exchange(soapwire::post(soapwire::Version::Soap11, latin)));
    ASSERT_EQ(sent.errorCode(), 0) << sent.raw.body;

    const ParsedReply got = call(tokenBody("GetMessage", token));
    EXPECT_STREQ(soapwire::child(got.response(), "Type").text().get(), "caf\xC3\xA9 \xC3\xBF") << got.raw.body;
    EXPECT_STREQ(soapwire::firstElement(soapwire::child(got.response(), "Payload")).text().get(),
                 "caf\xC3\xA9 \xC3\x83\xC2\xA9");
}

/// Every legal oddity at once: markup characters, the end of a CDATA section,
/// white space that end-of-line handling would change, the edges of the
/// character ranges, and a character outside the basic plane.
const std::string kAwkward = "<&>\"' ]]> \t\n x\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBD\xF4\x8F\xBF\xBF\xF0\x9F\x98\x80";

TEST_F(RequestTextTest, EveryReplyKindIsWellFormed) {
    const std::string token = beginSession();
    std::vector<ParsedReply> replies;
    const auto keep = [&](const ParsedReply& reply) {
        replies.push_back(reply);
        return reply;
    };
    keep(call(""));                                                  // BeginSession
    keep(call(subscriptionBody("SubscribeTopic", token, kAwkward))); // SubscribeTopic
    WireMessage m;
    m.token = token;
    m.topic = kAwkward;
    m.replyTopic = kAwkward;
    m.type = kAwkward;
    m.payload =
        optional("<p:Text xmlns:p=\"urn:oskavo:velmora:payload:1\">" + soapwire::escape(kAwkward) + "</p:Text>");
    ASSERT_EQ(keep(call(m.body())).errorCode(), 0); // SendMessage

    const ParsedReply got = keep(call(tokenBody("GetMessage", token))); // GetMessage with a message
    const pugi::xml_node message = got.response();
    EXPECT_EQ(soapwire::child(message, "Topic").text().get(), kAwkward) << got.raw.body;
    EXPECT_EQ(soapwire::child(message, "ReplyTopic").text().get(), kAwkward);
    EXPECT_EQ(soapwire::child(message, "Type").text().get(), kAwkward);
    EXPECT_EQ(soapwire::firstElement(soapwire::child(message, "Payload")).text().get(), kAwkward);

    keep(call(subscriptionBody("UnsubscribeTopic", token, kAwkward))); // UnsubscribeTopic
    WireMessage stranger;
    stranger.token = UUId().getValue();
    keep(call(stranger.body()));                // a fault
    keep(call(tokenBody("EndSession", token))); // the empty Body
    Singleton<_SessionManager>::instance()->wakeAllAndClear();
    keep(call(tokenBody("GetMessage", token))); // an unknown token's fault

    const std::string waiting = beginSession();
    soapwire::Connection connection(server.port());
    ASSERT_TRUE(connection.send(
        soapwire::post(soapwire::Version::Soap11,
                       soapwire::envelope(soapwire::Version::Soap11, tokenBody("GetMessage", waiting)))));
    waitForWaiter(waiting);
    call(tokenBody("EndSession", waiting));
    replies.push_back(ParsedReply(connection.readReply())); // the empty GetMessageResponse

    for (const ParsedReply& reply : replies) {
        EXPECT_EQ(strictParseError(reply.raw.body), "") << reply.raw.body;
    }
}

} // namespace
} // namespace ops

namespace ops {
namespace {

// All connections together may be reading only so many request bytes at once:
// a request that would go beyond is refused, and the bytes of a connection
// come free again when it ends. The budget is made small through the seam.
TEST_F(RequestTextTest, RequestsReadAtOnceStayWithinTheBudget) {
    setRequestBytesBudgetForTests(256 * 1024);
    const std::string head =
        "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nContent-Length: 1048576\r\n\r\n";
    // A token that does not end: the reader takes every byte that comes.
    const std::string start = "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:ns1=\"" +
                              std::string(soapwire::kNs1) + "\" xmlns:ns3=\"" + soapwire::kNs3 +
                              "\"><s:Body><ns1:GetMessage><ns1:Request><ns3:Token>";
    {
        soapwire::Connection first(server.port());
        ASSERT_TRUE(first.send(head + start + std::string(200 * 1024, 'a')));
        ASSERT_TRUE(support::eventually([&] { return loopback::serverHasRead(server.port(), first.localPort()); }));

        soapwire::Connection second(server.port());
        ASSERT_TRUE(second.send(head + start + std::string(150 * 1024, 'b')));
        bool closed = false;
        const std::string reply = second.readToEnd(closed);
        const soapwire::ReplyXml fault(soapwire::httpBody(reply));
        ASSERT_TRUE(fault.isFault()) << reply.substr(0, 300);
        EXPECT_EQ(fault.faultText(), "Request refused: too many requests are being read at once");
    }
    // The first connection has ended: its bytes count no more.
    EXPECT_TRUE(support::eventually([&] {
        soapwire::Connection again(server.port());
        return !ParsedReply(again.exchange(soapwire::request(""))).isFault();
    }));
    soapwire::Connection third(server.port());
    ASSERT_TRUE(third.send(head + start + std::string(150 * 1024, 'c')));
    ASSERT_TRUE(support::eventually([&] { return loopback::serverHasRead(server.port(), third.localPort()); }));
    setRequestBytesBudgetForTests(0);
}

} // namespace
} // namespace ops
