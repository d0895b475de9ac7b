// Wire-level tests of the service contract and its serve loop: raw HTTP requests
// on a loopback connection to the real serve loop, with recording handlers.
// Every test runs once with SOAP 1.1 and once with SOAP 1.2 envelopes.
#include "RecordingHandlers.h"
#include "support/LoopbackSoapServer.h"
#include "support/SoapWire.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <string>
#include <vector>

using soapwire::Version;

namespace {

/// What a reply says, reduced to what the tests compare.
struct Outcome {
    int status = 0;
    std::string bodyElement; ///< local name of the Body's first child, "" for none
    std::string faultCode;   ///< faultcode / Code/Value text
    std::string faultText;   ///< faultstring / Reason/Text text
    bool faultDetail = false;
    pugi::xml_document doc;
};

std::string localName(const pugi::xml_node& n) {
    std::string name = n.name();
    size_t colon = name.find(':');
    return colon == std::string::npos ? name : name.substr(colon + 1);
}

pugi::xml_node child(const pugi::xml_node& n, const char* local) {
    for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
        if (c.type() == pugi::node_element && localName(c) == local) {
            return c;
        }
    }
    return pugi::xml_node();
}

pugi::xml_node firstElement(const pugi::xml_node& n) {
    for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
        if (c.type() == pugi::node_element) {
            return c;
        }
    }
    return pugi::xml_node();
}

class WireTest : public ::testing::TestWithParam<Version> {
protected:
    void SetUp() override { handlers::reset(); }

    Version version() const { return GetParam(); }

    std::string request(const std::string& body, const std::string* header = nullptr) const {
        return soapwire::post(version(), soapwire::envelope(version(), body, header));
    }

    static void parse(const soapwire::Reply& reply, Outcome& out) {
        out.status = reply.status;
        ASSERT_TRUE(out.doc.load_string(reply.body.c_str())) << reply.body;
        pugi::xml_node body = child(out.doc.document_element(), "Body");
        ASSERT_TRUE(body) << reply.body;
        pugi::xml_node first = firstElement(body);
        out.bodyElement = first ? localName(first) : "";
        if (out.bodyElement == "Fault") {
            if (pugi::xml_node code = child(first, "faultcode")) {
                out.faultCode = code.text().get();
                out.faultText = child(first, "faultstring").text().get();
                out.faultDetail = child(first, "detail");
            } else {
                out.faultCode = child(child(first, "Code"), "Value").text().get();
                out.faultText = child(child(first, "Reason"), "Text").text().get();
                out.faultDetail = child(first, "Detail");
            }
        }
    }

    /// Sends one request on a fresh connection and parses the reply.
    void exchange(const std::string& body, Outcome& out, const std::string* header = nullptr) {
        soapwire::Connection c(server_.port());
        parse(c.exchange(request(body, header)), out);
    }

    std::string senderCode() const {
        return version() == Version::Soap11 ? "SOAP-ENV:Client" : "SOAP-ENV:Sender";
    }

    LoopbackSoapServer server_;
};

std::string versionLabel(const ::testing::TestParamInfo<Version>& info) {
    return info.param == Version::Soap11 ? "Soap11" : "Soap12";
}

const std::string kTokenRequest = "<ns1:Request><ns3:Token>t</ns3:Token></ns1:Request>";
const std::string kSubscription = "<ns1:Request><ns3:Token>t</ns3:Token><ns3:Topic>x</ns3:Topic></ns1:Request>";

constexpr const char* kTagMismatch = "Validation constraint violation: tag name or namespace mismatch";
constexpr const char* kOccurs = "Validation constraint violation: occurrence constraint violation";

TEST_P(WireTest, DispatchChoosesTheOperationByTheBodysFirstElement) {
    struct Case {
        const char* name;
        std::string body;
        const char* call;  ///< the handler call recorded, "" for none
        const char* reply; ///< the Body's first element, "Fault" or "" for an empty Body
        const char* faultPrefix;
    };
    const std::vector<Case> cases = {
        {"GetMessage", "<ns1:GetMessage>" + kTokenRequest + "</ns1:GetMessage>",
         "GetMessage {Token=\"t\"}", "GetMessageResponse", ""},
        {"SendMessage",
         "<ns1:SendMessage><ns1:Request><ns3:Token>t</ns3:Token><ns3:Topic>x</ns3:Topic>"
         "<ns3:ReplyTopic/><ns3:Type/><ns3:Priority>0</ns3:Priority><ns3:MessageId>m</ns3:MessageId>"
         "</ns1:Request></ns1:SendMessage>",
         "SendMessage {Token=\"t\" Topic=\"x\" ReplyTopic=\"\" Type=\"\" Priority=0 DeliveryMode=null "
         "SessionId=null MessageId=\"m\" Payload=null}",
         "SendMessageResponse", ""},
        {"SubscribeTopic", "<ns1:SubscribeTopic>" + kSubscription + "</ns1:SubscribeTopic>",
         "SubscribeTopic {Token=\"t\" Topic=\"x\"}", "SubscribeTopicResponse", ""},
        {"UnsubscribeTopic", "<ns1:UnsubscribeTopic>" + kSubscription + "</ns1:UnsubscribeTopic>",
         "UnsubscribeTopic {Token=\"t\" Topic=\"x\"}", "UnsubscribeTopicResponse", ""},
        {"EndSession answers with an empty Body", "<ns1:EndSession>" + kTokenRequest + "</ns1:EndSession>",
         "EndSession {Token=\"t\"}", "", ""},
        {"empty Body runs BeginSession", "", "BeginSession", "BeginSessionResponse", ""},
        {"a client's own prefix for ns1",
         "<p:GetMessage xmlns:p=\"urn:oskavo:velmora:talvane:proxy:1\"><p:Request>"
         "<q:Token xmlns:q=\"urn:oskavo:velmora:talvane:contracts:1\">t</q:Token></p:Request></p:GetMessage>",
         "GetMessage {Token=\"t\"}", "GetMessageResponse", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        handlers::reset();
        Outcome out;
        exchange(c.body, out);
        EXPECT_EQ(out.bodyElement, c.reply);
        EXPECT_EQ(out.status, 200);
        EXPECT_EQ(handlers::calls(), std::vector<std::string>{c.call});
    }
}

INSTANTIATE_TEST_SUITE_P(Soap, WireTest, ::testing::Values(Version::Soap11, Version::Soap12), versionLabel);

} // namespace
