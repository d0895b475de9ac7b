// Wire-level tests of the service contract and its serve loop: raw HTTP requests
// on a loopback connection to the real serve loop, with recording handlers.
// Every test runs once with SOAP 1.1 and once with SOAP 1.2 envelopes.
#include "RecordingHandlers.h"
#include "ServiceContext.h"
#include "support/LoopbackSoapServer.h"
#include "support/SoapReply.h"
#include "support/SoapWire.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

using soapwire::Version;

namespace {

/// What a reply says, reduced to what the tests compare.
struct Outcome {
    // Zero is no HTTP status, so an Outcome that parse has not filled cannot pass for a served
    // request.
    int status = 0;
    std::string bodyElement; ///< local name of the Body's first child, "" for none
    std::string faultCode;   ///< faultcode / Code/Value text
    std::string faultText;   ///< faultstring / Reason/Text text
    // This and the two fault strings keep their defaults when the reply is not a Fault, since
    // parse sets them only in that case.
    bool faultDetail = false;
    // Kept so that a test can still look at nodes, such as the Header or the Response, after parse
    // has returned.
    soapwire::ReplyXml xml;
};

// Fixture of the wire tests. googletest builds a new object for each test and version, so each has
// a server_ of its own, but the recorded calls and the handler plan live in the handlers namespace
// and outlast it. A test usually builds a Body fragment, sends it with exchange, then compares the
// Outcome and handlers::calls().
class WireTest : public ::testing::TestWithParam<Version> {
protected:
    // Clears what an earlier test recorded or planned. A test that loops over cases has to reset
    // again for each case, because this runs once per test.
    void SetUp() override { handlers::reset(); }

    Version version() const { return GetParam(); }

    // A null header leaves the Header element out, while a pointer to an empty string asks for an
    // empty one. ReplyCarriesAnEmptyHeaderExactlyWhenTheRequestHadOne relies on that difference.
    std::string request(const std::string& body, const std::string* header = nullptr) const {
        return soapwire::post(version(), soapwire::envelope(version(), body, header));
    }

    // Returns its result through `out` because the ASSERT macros work only in functions returning
    // void. A failed ASSERT leaves this function alone: the calling test goes on, with the status
    // set and the later fields still at their defaults.
    static void parse(const soapwire::Reply& reply, Outcome& out) {
        out.status = reply.status;
        out.xml = soapwire::ReplyXml(reply.body);
        ASSERT_TRUE(out.xml.parsed()) << reply.body;
        ASSERT_TRUE(out.xml.body()) << reply.body;
        out.bodyElement = out.xml.topName();
        // xml now holds the parsed reply, so the fault texts are read from it with entities
        // already decoded.
        if (out.xml.isFault()) {
            out.faultCode = out.xml.faultCode();
            out.faultText = out.xml.faultText();
            out.faultDetail = out.xml.hasFaultDetail();
        }
    }

    /// Sends one request on a fresh connection and parses the reply.
    void exchange(const std::string& body, Outcome& out, const std::string* header = nullptr) {
        // A new connection for each call, because the server closes one after a fault and the next
        // case of a table would otherwise find it dead.
        soapwire::Connection c(server_.port());
        parse(c.exchange(request(body, header)), out);
    }

    // SOAP 1.1 calls a fault of the requester Client and SOAP 1.2 calls it Sender. The prefix is
    // part of the compared text, so a reply with the same code under another prefix would fail.
    std::string senderCode() const { return version() == Version::Soap11 ? "SOAP-ENV:Client" : "SOAP-ENV:Sender"; }

    LoopbackSoapServer server_;
};

// Gives the last part of each test's name. googletest accepts only letters, digits and underscores
// there, hence no "1.1".
std::string versionLabel(const ::testing::TestParamInfo<Version>& info) {
    return info.param == Version::Soap11 ? "Soap11" : "Soap12";
}

// The fragments here use the prefixes ns1 and ns3 without declaring them, so they have a meaning
// only inside the envelope that request() puts around them.
const std::string kTokenRequest = "<ns1:Request><ns3:Token>t</ns3:Token></ns1:Request>";
const std::string kSubscription = "<ns1:Request><ns3:Token>t</ns3:Token><ns3:Topic>x</ns3:Topic></ns1:Request>";

// The tests compare these two only with the start of a fault's text, so more may follow them. This
// one also answers a repeated child and a second element in a Payload; kOccurs answers a required
// element that is absent.
constexpr const char* kTagMismatch = "Validation constraint violation: tag name or namespace mismatch";
constexpr const char* kOccurs = "Validation constraint violation: occurrence constraint violation";

/// A SendMessage Body whose ns3:LocalMessageType holds `children`.
std::string sendMessage(const std::string& children) {
    // The children go in as they are, so a case can reorder them, leave some out or make them
    // invalid.
    return "<ns1:SendMessage><ns1:Request>" + children + "</ns1:Request></ns1:SendMessage>";
}

// The members a SendMessage must have; DeliveryMode, SessionId and Payload are the optional ones.
// sentMessage and one row of Dispatch spell out the same values, so a change here has to be made
// there too.
const std::string kRequiredMessageChildren =
    "<ns3:Token>t</ns3:Token><ns3:Topic>x</ns3:Topic><ns3:ReplyTopic>r</ns3:ReplyTopic>"
    "<ns3:Type>y</ns3:Type><ns3:Priority>4</ns3:Priority><ns3:MessageId>m</ns3:MessageId>";

/// The record of a SendMessage whose message is kRequiredMessageChildren plus `rest`.
std::string sentMessage(const std::string& rest) {
    // `rest` must go on in the order of the record, from DeliveryMode through SessionId and
    // MessageId to Payload. MessageId belongs in it although kRequiredMessageChildren already
    // sends one, because the record lists it after the optional members.
    return "SendMessage {Token=\"t\" Topic=\"x\" ReplyTopic=\"r\" Type=\"y\" Priority=4 " + rest + "}";
}

// Nothing is escaped here: "<a/>" becomes a child element and "&lt;a/&gt;" stays text, which the
// cases below tell apart.
std::string withPayload(const std::string& content) {
    return sendMessage(kRequiredMessageChildren + "<ns3:Payload>" + content + "</ns3:Payload>");
}

// `any` carries its own quotes, so that a captured literal, "\"<a/>\"", differs from a Payload
// that held no element, recorded as a bare null.
std::string payloadRecord(const std::string& any) {
    return sentMessage("DeliveryMode=null SessionId=null MessageId=\"m\" Payload={" + any + "}");
}

/// A request and what must come of it: the handler call it makes, or the
/// fault (by the start of its text) that refuses it with no call at all.
struct ReadCase {
    // Shown by SCOPED_TRACE when a check of this case fails.
    const char* name;
    std::string body;
    std::string call;        ///< "" when the request is refused
    const char* faultPrefix; ///< "" when it is served
};

// Each request is either served with exactly the recorded call or refused before a handler runs.
// An empty `call` selects the second, so a row fills in either `call` or `faultPrefix`.
TEST_P(WireTest, ReadRules) {
    // Some rows mark limits. Priority 2147483648 is one above the largest signed 32-bit number and
    // is refused, while -2147483648 is the smallest and arrives unchanged. A nil request element
    // reaches the handler as "<null>" and a nil Request child as "null", which are the two cases a
    // handler such as EndSession must test for before it reads the token. A captured Payload gains
    // only outer bindings that it uses: the x:doc row gets ns3 but not ns1.
    const std::vector<ReadCase> cases = {
        // Children in any order; each member once.
        {"children in reverse order",
         sendMessage("<ns3:Payload><a/></ns3:Payload><ns3:MessageId>m</ns3:MessageId>"
                     "<ns3:SessionId>s</ns3:SessionId><ns3:DeliveryMode>1</ns3:DeliveryMode>"
                     "<ns3:Priority>4</ns3:Priority><ns3:Type>y</ns3:Type><ns3:ReplyTopic>r</ns3:ReplyTopic>"
                     "<ns3:Topic>x</ns3:Topic><ns3:Token>t</ns3:Token>"),
         sentMessage("DeliveryMode=1 SessionId=\"s\" MessageId=\"m\" Payload={\"<a/>\"}"), ""},
        {"optional members absent", sendMessage(kRequiredMessageChildren),
         sentMessage("DeliveryMode=null SessionId=null MessageId=\"m\" Payload=null"), ""},
        {"undeclared child",
         "<ns1:GetMessage><ns1:Request><ns3:Token>t</ns3:Token><ns3:Extra/></ns1:Request></ns1:GetMessage>", "",
         kTagMismatch},
        {"child in another namespace",
         "<ns1:GetMessage><ns1:Request><o:Token xmlns:o=\"urn:other\">t</o:Token></ns1:Request></ns1:GetMessage>", "",
         kTagMismatch},
        {"repeated child",
         "<ns1:SubscribeTopic><ns1:Request><ns3:Token>t</ns3:Token><ns3:Topic>x</ns3:Topic>"
         "<ns3:Topic>y</ns3:Topic></ns1:Request></ns1:SubscribeTopic>",
         "", kTagMismatch},
        {"missing Request", "<ns1:GetMessage></ns1:GetMessage>", "", kOccurs},
        {"missing Topic",
         "<ns1:SubscribeTopic><ns1:Request><ns3:Token>t</ns3:Token></ns1:Request></ns1:SubscribeTopic>", "", kOccurs},
        {"missing MessageId",
         sendMessage("<ns3:Token>t</ns3:Token><ns3:Topic>x</ns3:Topic><ns3:ReplyTopic/><ns3:Type/>"
                     "<ns3:Priority>4</ns3:Priority>"),
         "", kOccurs},
        // Nil forms.
        {"nil Request", "<ns1:GetMessage><ns1:Request xsi:nil=\"true\"/></ns1:GetMessage>", "GetMessage null", ""},
        {"nil request element", "<ns1:GetMessage xsi:nil=\"true\"/>", "GetMessage <null>", ""},
        {"nil string value",
         "<ns1:EndSession><ns1:Request><ns3:Token xsi:nil=\"true\"/></ns1:Request></ns1:EndSession>",
         "EndSession {Token=\"\"}", ""},
        {"nil optional members",
         sendMessage(kRequiredMessageChildren +
                     "<ns3:SessionId xsi:nil=\"true\"/><ns3:DeliveryMode xsi:nil=\"true\"/>"),
         sentMessage("DeliveryMode=null SessionId=null MessageId=\"m\" Payload=null"), ""},
        // Integer and string text.
        {"integer text not a number",
         sendMessage("<ns3:Token/><ns3:Topic/><ns3:ReplyTopic/><ns3:Type/><ns3:Priority>abc</ns3:Priority>"
                     "<ns3:MessageId/>"),
         "", "Validation constraint violation: invalid value"},
        {"integer beyond 32 bits",
         sendMessage("<ns3:Token/><ns3:Topic/><ns3:ReplyTopic/><ns3:Type/><ns3:Priority>2147483648</ns3:Priority>"
                     "<ns3:MessageId/>"),
         "", "Validation constraint violation: invalid value"},
        {"integer at the 32-bit minimum",
         sendMessage("<ns3:Token/><ns3:Topic/><ns3:ReplyTopic/><ns3:Type/><ns3:Priority>-2147483648</ns3:Priority>"
                     "<ns3:MessageId>not a uuid</ns3:MessageId>"),
         "SendMessage {Token=\"\" Topic=\"\" ReplyTopic=\"\" Type=\"\" Priority=-2147483648 DeliveryMode=null "
         "SessionId=null MessageId=\"not a uuid\" Payload=null}",
         ""},
        {"entities decoded, white space kept",
         "<ns1:SubscribeTopic><ns1:Request><ns3:Token> a&amp;b&lt;c </ns3:Token><ns3:Topic>&#x41;</ns3:Topic>"
         "</ns1:Request></ns1:SubscribeTopic>",
         "SubscribeTopic {Token=\" a&b<c \" Topic=\"A\"}", ""},
        {"non-ASCII text arrives as UTF-8",
         "<ns1:SubscribeTopic><ns1:Request><ns3:Token>t</ns3:Token><ns3:Topic>\xC3\xA9\xE2\x82\xAC</ns3:Topic>"
         "</ns1:Request></ns1:SubscribeTopic>",
         "SubscribeTopic {Token=\"t\" Topic=\"\xC3\xA9\xE2\x82\xAC\"}", ""},
        // Payload forms.
        {"Payload element captured with its tags",
         withPayload("\n  <x:doc xmlns:x=\"urn:x\" k=\"v\">1 &lt; 2<x:i/></x:doc>"),
         payloadRecord("\"<x:doc xmlns:x=\"urn:x\" k=\"v\">1 &lt; 2<x:i/></x:doc>\""), ""},
        // The literal leaves the request, so it takes along the bindings it relies on.
        {"Payload element using prefixes declared around it",
         withPayload("<ns3:doc a=\"1\" ns1:b=\"2\"><ns3:i/></ns3:doc>"),
         payloadRecord(std::string("\"<ns3:doc xmlns:ns1=\"") + soapwire::kNs1 + "\" xmlns:ns3=\"" + soapwire::kNs3 +
                       "\" a=\"1\" ns1:b=\"2\"><ns3:i/></ns3:doc>\""),
         ""},
        {"Payload element using an enclosing prefix only below its root",
         withPayload("<x:doc xmlns:x=\"urn:x\" k=\"ns3:v\">ns3: <x:i/><ns3:i/></x:doc>"),
         payloadRecord(std::string("\"<x:doc xmlns:ns3=\"") + soapwire::kNs3 +
                       "\" xmlns:x=\"urn:x\" k=\"ns3:v\">ns3: <x:i/><ns3:i/></x:doc>\""),
         ""},
        {"Payload element in a default namespace declared around it",
         sendMessage(kRequiredMessageChildren +
                     "<ns3:Payload xmlns=\"urn:d\" xmlns:q=\"urn:q\"><doc><q:i/></doc></ns3:Payload>"),
         payloadRecord("\"<doc xmlns=\"urn:d\" xmlns:q=\"urn:q\"><q:i/></doc>\""), ""},
        {"Payload element declaring what it uses keeps its tags",
         sendMessage(kRequiredMessageChildren +
                     "<ns3:Payload xmlns=\"urn:d\"><q:doc xmlns:q=\"urn:q\" xmlns=\"\"><e/></q:doc></ns3:Payload>"),
         payloadRecord("\"<q:doc xmlns=\"\" xmlns:q=\"urn:q\"><e/></q:doc>\""), ""},
        {"Payload of text only", withPayload("just text"), payloadRecord("null"), ""},
        {"Payload of an escaped element", withPayload("&lt;a/&gt;"), payloadRecord("null"), ""},
        {"Payload of a CDATA section", withPayload("<![CDATA[<a>]]>"), payloadRecord("null"), ""},
        {"Payload empty", withPayload(""), payloadRecord("null"), ""},
        {"Payload of two elements", withPayload("<a/><b/>"), "", kTagMismatch},
        {"Payload of text and an element", withPayload("<![CDATA[x]]><a/>"), "",
         "Validation constraint violation: closing tag expected"},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The calls of the previous case would otherwise still be in the list, and the comparison
        // with a single call would fail.
        handlers::reset();
        Outcome out;
        exchange(c.body, out);
        if (c.call.empty()) {
            EXPECT_EQ(out.bodyElement, "Fault");
            // rfind with position 0 can match only at the start of the text, so this is a test for
            // the prefix; without a match it yields npos.
            EXPECT_EQ(out.faultText.rfind(c.faultPrefix, 0), 0u) << out.faultText;
            // The refusal has to come while the request is read, before a handler could have had
            // an effect.
            EXPECT_TRUE(handlers::calls().empty());
        } else {
            EXPECT_EQ(out.status, 200) << out.faultText;
            // Comparing the whole list also catches a handler that ran twice or a second handler
            // that ran as well.
            EXPECT_EQ(handlers::calls(), std::vector<std::string>{c.call});
        }
    }
}

// A payload far past one receive buffer, whose markup, references and
// multibyte characters fall at every offset of an eight-byte step and across
// the buffer's and the capture's block boundaries, is captured byte for byte.
TEST_P(WireTest, LargePayloadIsCapturedByteForByte) {
    // Pieces that could mislead a scanner looking for the end of a tag: a slash, quote or ">" in
    // plain text, a slash inside an attribute value, and markup characters inside a comment and a
    // CDATA section. The three non-ASCII ones take two, three and four bytes in UTF-8.
    const std::vector<std::string> specials = {"/",
                                               "\"",
                                               "'",
                                               ">",
                                               "&amp;",
                                               "&#x41;",
                                               "\xC3\xA9",
                                               "\xE2\x82\xAC",
                                               "\xF0\x9F\x98\x80",
                                               "<x:i a=\"v/w\"/>",
                                               "<x:j>in</x:j>",
                                               "<!-- c/> -->",
                                               "<![CDATA[ <&> ]]>",
                                               "\n\t"};
    // The root declares x, the one prefix used inside, so the capture has no binding to add and
    // must equal the content exactly.
    std::string content = "<x:doc xmlns:x=\"urn:x\">";
    // Each step adds a run of 0 to 22 letters and then one special. With 14 specials and 23 run
    // lengths, which share no factor, a pairing returns only after 322 steps, and 100000 bytes
    // take several thousand. Step 0 adds just "/", step 5 adds "fffff&#x41;". The size is tested
    // before a step, so the content ends slightly above the limit.
    for (size_t i = 0; content.size() < 100000; ++i) {
        content.append(i % 23, static_cast<char>('a' + i % 26));
        content += specials[i % specials.size()];
    }
    content += "</x:doc>";
    handlers::reset();
    Outcome out;
    exchange(withPayload(content), out);
    EXPECT_EQ(out.status, 200) << out.faultText;
    // The literal is compared undecoded: "&#x41;" must come back as six characters here, whereas
    // ReadRules expects the same reference in a Topic to arrive as "A".
    EXPECT_EQ(handlers::calls(), std::vector<std::string>{payloadRecord("\"" + content + "\"")});
}

// The Request is only a reference, and its target stands later in the Body, so the reader must
// fill in the Token after it has passed the Request. The reference is written "#r" in SOAP 1.1 and
// plain "r" in SOAP 1.2.
TEST_P(WireTest, MultiReferenceFormsAreResolved) {
    // The form differs: SOAP 1.1 has id and href, SOAP 1.2 enc:id and enc:ref.
    const std::string body =
        version() == Version::Soap11
            ? "<ns1:GetMessage><ns1:Request href=\"#r\"/></ns1:GetMessage>"
              "<ns3:TokenType id=\"r\"><ns3:Token>t</ns3:Token></ns3:TokenType>"
            : "<ns1:GetMessage xmlns:e=\"http://www.w3.org/2003/05/soap-encoding\"><ns1:Request e:ref=\"r\"/>"
              "</ns1:GetMessage><ns3:TokenType xmlns:e=\"http://www.w3.org/2003/05/soap-encoding\" e:id=\"r\">"
              "<ns3:Token>t</ns3:Token></ns3:TokenType>";
    Outcome out;
    exchange(body, out);
    EXPECT_EQ(out.status, 200) << out.faultText;
    // A single call: the TokenType that holds the target is read as data and starts no operation
    // of its own.
    EXPECT_EQ(handlers::calls(), std::vector<std::string>{"GetMessage {Token=\"t\"}"});
}

// One reply to be written: `fill` builds it inside the recording GetMessage handler, and the other
// members say what the client must see.
struct WriteCase {
    const char* name;
    // Gets the context so that it can allocate the reply there. A null function leaves Response
    // unset, as the last case needs.
    std::function<void(struct soap*, _ns1__GetMessageResponse&)> fill;
    std::vector<std::string> responseChildren; ///< of ns1:Response; empty: no ns1:Response
    std::vector<std::string> present;          ///< byte strings the reply holds
};

// Builds a message with every member set, from which the cases take away what they test. It all
// belongs to the gSOAP context and is released with it, so the caller must not delete any part.
ns3__LocalMessageType* fullMessage(struct soap* soap) {
    auto* m = soap_new_ns3__LocalMessageType(soap);
    m->Token = "t";
    m->Topic = "x";
    m->ReplyTopic = "r";
    m->Type = "y";
    m->Priority = -5;
    // Optional members are pointers, and null means absent. soap_malloc does not initialise the
    // memory, so the value has to be stored before the reply is written.
    m->DeliveryMode = static_cast<int*>(soap_malloc(soap, sizeof(int)));
    *m->DeliveryMode = 1;
    m->SessionId = soap_new_std__string(soap);
    *m->SessionId = "s";
    m->MessageId = "m";
    m->Payload = soap_new__ns3__LocalMessageType_Payload(soap);
    // This is markup already, with its own references, and must reach the client without being
    // escaped again: "&lt;" may not turn into "&amp;lt;". The copy belongs to the context like the
    // rest of the message.
    m->Payload->__any = soap_strdup(soap, "<x:doc xmlns:x=\"urn:x\">1 &lt; 2</x:doc>");
    return m;
}

TEST_P(WireTest, WriteRules) {
    // The order counts, because the names are compared as a sequence and not as a set.
    const std::vector<std::string> all = {"ns3:Token",     "ns3:Topic",     "ns3:ReplyTopic",
                                          "ns3:Type",      "ns3:Priority",  "ns3:DeliveryMode",
                                          "ns3:SessionId", "ns3:MessageId", "ns3:Payload"};
    const std::vector<WriteCase> cases = {
        {"every member, in table order, payload verbatim",
         [](struct soap* s, _ns1__GetMessageResponse& r) { r.Response = fullMessage(s); },
         all,
         {"<ns3:Priority>-5</ns3:Priority>", "<ns3:DeliveryMode>1</ns3:DeliveryMode>",
          "<ns3:Payload><x:doc xmlns:x=\"urn:x\">1 &lt; 2</x:doc></ns3:Payload>"}},
        {"null pointers left out, empty strings written",
         [](struct soap* s, _ns1__GetMessageResponse& r) {
             r.Response = fullMessage(s);
             // Token is a string and not a pointer, so it cannot be absent: empty, it is still
             // written as an element. The three members set to null below vanish from the reply.
             r.Response->Token.clear();
             r.Response->DeliveryMode = nullptr;
             r.Response->SessionId = nullptr;
             r.Response->Payload = nullptr;
         },
         {"ns3:Token", "ns3:Topic", "ns3:ReplyTopic", "ns3:Type", "ns3:Priority", "ns3:MessageId"},
         {"<ns3:Token/>"}},
        {"a payload without text is an empty element",
         [](struct soap* s, _ns1__GetMessageResponse& r) {
             r.Response = fullMessage(s);
             // The Payload object remains and only its text is missing, so the element must still
             // appear, unlike in the case above where the Payload pointer itself is null.
             r.Response->Payload->__any = nullptr;
         },
         all,
         {"<ns3:Payload></ns3:Payload>"}},
        {"special characters as entities, non-ASCII as UTF-8",
         [](struct soap* s, _ns1__GetMessageResponse& r) {
             r.Response = fullMessage(s);
             // In element text "<" and "&" must become entities while the double quote may stay as
             // it is. The last two bytes are one character in UTF-8 and must pass unchanged.
             r.Response->Topic = "a<b&c\"\xC3\xA9";
         },
         all,
         {"<ns3:Topic>a&lt;b&amp;c\"\xC3\xA9</ns3:Topic>"}},
        {"a null Response is an empty response element",
         nullptr,
         {},
         {"<ns1:GetMessageResponse></ns1:GetMessageResponse>"}},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        HandlerPlan plan;
        // The plan must be in place before the request is sent, as the handler runs it on the
        // server's side while the client waits.
        plan.getMessage = c.fill;
        handlers::reset(plan);
        soapwire::Connection conn(server_.port());
        // Sent directly and not through exchange(), because the checks below need the raw bytes of
        // the reply as well as the parsed Outcome.
        const soapwire::Reply reply = conn.exchange(request("<ns1:GetMessage>" + kTokenRequest + "</ns1:GetMessage>"));
        Outcome out;
        parse(reply, out);
        ASSERT_EQ(out.bodyElement, "GetMessageResponse") << reply.body;
        const pugi::xml_node response = out.xml.response();
        // An empty list stands for no ns1:Response at all, which differs from a Response without
        // children.
        if (c.responseChildren.empty()) {
            EXPECT_FALSE(response);
        } else {
            EXPECT_EQ(soapwire::childNames(response), c.responseChildren);
        }
        for (const std::string& bytes : c.present) {
            EXPECT_NE(reply.body.find(bytes), std::string::npos) << bytes << "\n" << reply.body;
        }
        // The first four would mark an encoded message, but replies are plain literal XML. The
        // last is what appears when UTF-8 is encoded twice: the bytes C3 A9 taken as two Latin-1
        // characters become C3 83 C2 A9.
        for (const char* never : {"xsi:type", " id=", "href=", "encodingStyle", "\xC3\x83"}) {
            EXPECT_EQ(reply.body.find(never), std::string::npos) << never;
        }
    }
}

// Which handler a Body leads to. A Body without one of the other five request elements, even an
// empty one, runs BeginSession, provided that its elements are declared and valid.
TEST_P(WireTest, Dispatch) {
    struct Case {
        const char* name;
        std::string body;
        const char* call;  ///< the handler call recorded, "" for none
        const char* reply; ///< the Body's first element, "Fault", or "" for an empty Body
        const char* faultPrefix;
    };
    // The last rows show that the Body is read to its end before the handler runs: a valid
    // SubscribeTopic followed by an undeclared element ends in a fault and leaves no call behind.
    const std::vector<Case> cases = {
        {"GetMessage", "<ns1:GetMessage>" + kTokenRequest + "</ns1:GetMessage>", "GetMessage {Token=\"t\"}",
         "GetMessageResponse", ""},
        {"SendMessage", sendMessage(kRequiredMessageChildren),
         "SendMessage {Token=\"t\" Topic=\"x\" ReplyTopic=\"r\" Type=\"y\" Priority=4 DeliveryMode=null "
         "SessionId=null MessageId=\"m\" Payload=null}",
         "SendMessageResponse", ""},
        {"SubscribeTopic", "<ns1:SubscribeTopic>" + kSubscription + "</ns1:SubscribeTopic>",
         "SubscribeTopic {Token=\"t\" Topic=\"x\"}", "SubscribeTopicResponse", ""},
        {"UnsubscribeTopic", "<ns1:UnsubscribeTopic>" + kSubscription + "</ns1:UnsubscribeTopic>",
         "UnsubscribeTopic {Token=\"t\" Topic=\"x\"}", "UnsubscribeTopicResponse", ""},
        {"EndSession answers with an empty Body", "<ns1:EndSession>" + kTokenRequest + "</ns1:EndSession>",
         "EndSession {Token=\"t\"}", "", ""},
        {"a client's own prefix for ns1",
         "<p:GetMessage xmlns:p=\"urn:oskavo:velmora:talvane:proxy:1\"><p:Request>"
         "<q:Token xmlns:q=\"urn:oskavo:velmora:talvane:contracts:1\">t</q:Token></p:Request></p:GetMessage>",
         "GetMessage {Token=\"t\"}", "GetMessageResponse", ""},
        {"empty Body runs BeginSession", "", "BeginSession", "BeginSessionResponse", ""},
        {"BeginSession with a Request, read and dropped", "<ns1:BeginSession>" + kTokenRequest + "</ns1:BeginSession>",
         "BeginSession", "BeginSessionResponse", ""},
        {"BeginSession without Request", "<ns1:BeginSession/>", "", "Fault", kOccurs},
        {"BeginSession with a bad Request",
         "<ns1:BeginSession><ns1:Request><ns3:Bad/></ns1:Request></ns1:BeginSession>", "", "Fault", kTagMismatch},
        {"declared response element runs BeginSession", "<ns1:GetMessageResponse/>", "BeginSession",
         "BeginSessionResponse", ""},
        {"declared type element runs BeginSession", "<ns3:TokenType><ns3:Token>t</ns3:Token></ns3:TokenType>",
         "BeginSession", "BeginSessionResponse", ""},
        {"declared elements after BeginSession's",
         "<ns1:BeginSession>" + kTokenRequest +
             "</ns1:BeginSession>"
             "<ns3:TokenType><ns3:Token>t</ns3:Token></ns3:TokenType>",
         "BeginSession", "BeginSessionResponse", ""},
        {"undeclared element", "<ns1:Nothing/>", "", "Fault", kTagMismatch},
        {"request name in another namespace",
         "<o:GetMessage xmlns:o=\"urn:oskavo:velmora:talvane:proxy:2\"><o:Request/></o:GetMessage>", "", "Fault",
         kTagMismatch},
        {"declared element after a request, read and dropped",
         "<ns1:SubscribeTopic>" + kSubscription + "</ns1:SubscribeTopic><ns1:GetMessageResponse/>",
         "SubscribeTopic {Token=\"t\" Topic=\"x\"}", "SubscribeTopicResponse", ""},
        {"undeclared element after a request",
         "<ns1:SubscribeTopic>" + kSubscription + "</ns1:SubscribeTopic><ns1:Nothing/>", "", "Fault", kTagMismatch},
        {"invalid declared element after a request",
         "<ns1:EndSession>" + kTokenRequest + "</ns1:EndSession><ns3:TokenType/>", "", "Fault", kOccurs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        handlers::reset();
        Outcome out;
        exchange(c.body, out);
        // An empty name is a valid expectation here: EndSession succeeds with nothing in the Body.
        EXPECT_EQ(out.bodyElement, c.reply);
        // `call` is a C string, so its first character tells whether a call is expected.
        if (*c.call != '\0') {
            EXPECT_EQ(out.status, 200) << out.faultText;
            EXPECT_EQ(handlers::calls(), std::vector<std::string>{c.call});
        } else {
            EXPECT_EQ(out.faultText.rfind(c.faultPrefix, 0), 0u) << out.faultText;
            EXPECT_TRUE(handlers::calls().empty());
        }
    }
}

// A fault raised by a handler must reach the client with its text intact, for each of the six
// operations.
TEST_P(WireTest, HandlerFaultIsASenderFaultWithTheHandlersTextAndNoDetail) {
    // The empty string is an empty Body, which runs BeginSession.
    const std::vector<std::string> requests = {
        "",
        "<ns1:EndSession>" + kTokenRequest + "</ns1:EndSession>",
        "<ns1:GetMessage>" + kTokenRequest + "</ns1:GetMessage>",
        sendMessage(kRequiredMessageChildren),
        "<ns1:SubscribeTopic>" + kSubscription + "</ns1:SubscribeTopic>",
        "<ns1:UnsubscribeTopic>" + kSubscription + "</ns1:UnsubscribeTopic>",
    };
    for (const std::string& body : requests) {
        SCOPED_TRACE(body);
        HandlerPlan plan;
        // The characters at the end need escaping in XML. Written raw they would make the reply
        // fail to parse, and escaped twice they would differ from this text after decoding.
        plan.faultText = "TALVANE: Invalid SessionToken <&>";
        handlers::reset(plan);
        Outcome out;
        exchange(body, out);
        EXPECT_EQ(out.bodyElement, "Fault");
        // Only a lower bound, because the two SOAP versions can send a requester's fault with
        // different HTTP statuses, 500 for SOAP 1.1 and 400 for SOAP 1.2.
        EXPECT_GE(out.status, 400);
        EXPECT_EQ(out.faultCode, senderCode());
        EXPECT_EQ(out.faultText, "TALVANE: Invalid SessionToken <&>");
        EXPECT_FALSE(out.faultDetail);
        // The handler did run, which separates this fault from those raised while the request is
        // read.
        EXPECT_EQ(handlers::calls().size(), 1u);
    }
}

// Faults found before a handler is chosen or run. The code follows the SOAP version, except for
// MustUnderstand, which is the same in both.
TEST_P(WireTest, ToolkitFaultsCarryTheToolkitsCodeAndText) {
    struct Case {
        const char* name;
        std::string body;
        std::string header; ///< "" for none
        std::string code;
        const char* faultPrefix;
    };
    const std::string sender = senderCode();
    // The header row has an empty Body on purpose: were the entry ignored, BeginSession would run
    // and its call would show up. The flag is written "1" for SOAP 1.1 and "true" for SOAP 1.2.
    const std::vector<Case> cases = {
        {"malformed XML", "<ns1:GetMessage><ns1:Request></ns1:GetMessage>", "", sender,
         "Validation constraint violation: syntax error"},
        {"undeclared element", "<ns1:Nothing/>", "", sender, kTagMismatch},
        {"missing element", "<ns1:GetMessage/>", "", sender, kOccurs},
        {"header entry that must be understood", "",
         "<h:Trace xmlns:h=\"urn:h\" s:mustUnderstand=\"" + std::string(version() == Version::Soap11 ? "1" : "true") +
             "\"/>",
         "SOAP-ENV:MustUnderstand", "The data in element 'h:Trace' must be understood"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        handlers::reset();
        Outcome out;
        // An empty string in the table means no header, so it is turned into null; passing its
        // address would send an empty Header element.
        exchange(c.body, out, c.header.empty() ? nullptr : &c.header);
        EXPECT_EQ(out.bodyElement, "Fault");
        EXPECT_GE(out.status, 400);
        EXPECT_EQ(out.faultCode, c.code);
        EXPECT_EQ(out.faultText.rfind(c.faultPrefix, 0), 0u) << out.faultText;
        EXPECT_FALSE(out.faultDetail);
        EXPECT_TRUE(handlers::calls().empty());
    }
}

TEST_P(WireTest, HeaderLinesOfUpToAKibibyteAreRead) {
    // One more header line, `length` bytes without its line end.
    const auto withHeaderLine = [this](size_t length) {
        // The Body is a valid GetMessage, so the length of the added line alone decides between
        // service and fault.
        std::string post = request("<ns1:GetMessage>" + kTokenRequest + "</ns1:GetMessage>");
        const std::string name = "User-Agent: ";
        // Inserted right after the request line, as the first header. The name takes 12 bytes, so
        // length 1022 means 1010 letters; a length below 12 would wrap around in the unsigned
        // subtraction.
        post.insert(post.find("\r\n") + 2, name + std::string(length - name.size(), 'a') + "\r\n");
        return post;
    };
    struct Case {
        size_t length;
        bool served;
    };
    // The bound includes the line end: 1022 bytes and CR LF make 1024 and are read, one byte more
    // is refused. The last length lies far beyond the bound.
    for (const Case& c : {Case{1022, true}, Case{1023, false}, Case{8000, false}}) {
        SCOPED_TRACE(c.length);
        handlers::reset();
        soapwire::Connection conn(server_.port());
        Outcome out;
        parse(conn.exchange(withHeaderLine(c.length)), out);
        if (c.served) {
            EXPECT_EQ(handlers::calls(), std::vector<std::string>{"GetMessage {Token=\"t\"}"});
        } else {
            // Even here the client gets a complete SOAP fault that parses, not just a closed
            // connection.
            EXPECT_EQ(out.faultText, "Header line too long");
            EXPECT_TRUE(handlers::calls().empty());
        }
    }
}

TEST_P(WireTest, ConnectionClosesAfterAnyFault) {
    // The first body is valid and fails only through the plan's fault text. The other two fail
    // while being read, so the plan plays no part in them.
    const std::vector<std::pair<const char*, std::string>> faults = {
        {"handler fault", "<ns1:GetMessage>" + kTokenRequest + "</ns1:GetMessage>"},
        {"reading fault", "<ns1:Nothing/>"},
        {"malformed XML", "<ns1:GetMessage>"},
    };
    for (const auto& [name, body] : faults) {
        SCOPED_TRACE(name);
        HandlerPlan plan;
        plan.faultText = "refused";
        handlers::reset(plan);
        soapwire::Connection conn(server_.port());
        Outcome out;
        parse(conn.exchange(request(body)), out);
        EXPECT_EQ(out.bodyElement, "Fault");
        // A second request on the connection is never read.
        conn.send(request("<ns1:EndSession>" + kTokenRequest + "</ns1:EndSession>"));
        EXPECT_TRUE(conn.closedByPeer());
        // The first case has recorded its one faulting GetMessage, so serving the EndSession as
        // well would make two.
        EXPECT_LE(handlers::calls().size(), 1u);
    }
}

// The reply's Header mirrors only the presence of the request's: an entry sent by the client is
// not copied back.
TEST_P(WireTest, ReplyCarriesAnEmptyHeaderExactlyWhenTheRequestHadOne) {
    struct Case {
        const char* name;
        // Null for no Header element, which is not the same as a pointer to an empty string.
        const std::string* header;
    };
    const std::string empty;
    const std::string entry = "<h:Trace xmlns:h=\"urn:h\">1</h:Trace>";
    const std::vector<Case> cases = {{"no header", nullptr}, {"empty header", &empty}, {"header entry", &entry}};
    for (const Case& c : cases) {
        // One operation that answers with a response element and one that answers with an empty
        // Body, since the Header must be right in both forms.
        for (const std::string& body : {std::string(), "<ns1:EndSession>" + kTokenRequest + "</ns1:EndSession>"}) {
            SCOPED_TRACE(std::string(c.name) + " " + body);
            handlers::reset();
            Outcome out;
            exchange(body, out, c.header);
            EXPECT_EQ(out.status, 200);
            const pugi::xml_node header = out.xml.header();
            EXPECT_EQ(static_cast<bool>(header), c.header != nullptr);
            // Holds without a Header too, because pugixml returns a null node as the child of a
            // null node.
            EXPECT_FALSE(header.first_child());
            EXPECT_EQ(handlers::calls().size(), 1u);
        }
    }
}

// The limit counts requests of either kind on one connection, and the hundredth is still answered
// in full.
TEST_P(WireTest, AConnectionServesExactlyOneHundredRequests) {
    soapwire::Connection conn(server_.port());
    for (int i = 1; i <= 100; ++i) {
        SCOPED_TRACE(i);
        // Odd turns run BeginSession through an empty Body, even turns run GetMessage.
        const std::string body = i % 2 ? std::string() : "<ns1:GetMessage>" + kTokenRequest + "</ns1:GetMessage>";
        Outcome out;
        parse(conn.exchange(request(body)), out);
        // Stops at the first failure, as the remaining turns would only repeat it on a dead
        // connection.
        ASSERT_EQ(out.status, 200);
    }
    conn.send(request(""));
    EXPECT_TRUE(conn.closedByPeer());
    // Exactly one hundred, so the extra request sent above did not reach a handler.
    EXPECT_EQ(handlers::calls().size(), 100u);
}

TEST_P(WireTest, RequestsBeyondTheLengthBoundAreNotServed) {
    const std::string token = "<ns1:GetMessage><ns1:Request><ns3:Token>";
    const std::string end = "</ns3:Token></ns1:Request></ns1:GetMessage>";
    {
        // The block ends this connection before the oversized request opens its own. The token
        // here is 1048576 bytes long and must still be served.
        soapwire::Connection conn(server_.port());
        Outcome out;
        parse(conn.exchange(request(token + std::string(1u << 20, 'a') + end)), out);
        EXPECT_EQ(out.status, 200);
    }
    soapwire::Connection conn(server_.port());
    // The token alone is as long as the whole request may be, so the markup around it takes the
    // request over the bound.
    conn.send(request(token + std::string(kMaxRequestLength, 'a') + end));
    // Whether a fault gets through before the close depends on how much of the
    // request was still in flight; the request is never served either way.
    EXPECT_TRUE(conn.drainUntilClosed());
    // The one call is that of the first, accepted request.
    EXPECT_EQ(handlers::calls().size(), 1u);
}

// Runs each TEST_P above once per version, under names such as Soap/WireTest.Dispatch/Soap12. A
// test added to the fixture is covered for both without further work.
INSTANTIATE_TEST_SUITE_P(Soap, WireTest, ::testing::Values(Version::Soap11, Version::Soap12), versionLabel);

} // namespace
