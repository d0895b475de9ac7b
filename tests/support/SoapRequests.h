// The six operations' requests as a client writes them: Body contents, and
// whole HTTP posts of SOAP 1.1 envelopes for the tests that only need those.
// Texts are escaped; raw XML goes in only where a field says so. Plain
// functions and values: use from any thread.
#pragma once

#include "support/SoapWire.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

namespace soapwire {

inline std::string escape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '&':
            out += "&amp;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

/// `<name>text</name>`, the text escaped.
inline std::string element(const char* name, const std::string& text) {
    return std::string("<") + name + ">" + escape(text) + "</" + name + ">";
}

/// The Body of an operation whose request holds only the token: EndSession, GetMessage.
inline std::string tokenBody(const char* operation, const std::string& token) {
    return std::string("<ns1:") + operation + "><ns1:Request>" + element("ns3:Token", token) +
           "</ns1:Request></ns1:" + operation + ">";
}

/// The Body of SubscribeTopic or UnsubscribeTopic.
inline std::string subscriptionBody(const char* operation, const std::string& token, const std::string& topic) {
    return std::string("<ns1:") + operation + "><ns1:Request>" + element("ns3:Token", token) +
           element("ns3:Topic", topic) + "</ns1:Request></ns1:" + operation + ">";
}

/// The host's text payload element holding `text`.
inline std::string textPayload(const std::string& text) {
    return "<p:Text xmlns:p=\"urn:oskavo:velmora:payload:1\">" + escape(text) + "</p:Text>";
}

/// A valid version 4 UUID text that no other call in this process returns.
inline std::string freshMessageId() {
    static std::atomic<unsigned long long> next{1};
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012llx", next++);
    return text;
}

inline std::unique_ptr<std::string> optional(const std::string& text) {
    return std::unique_ptr<std::string>(new std::string(text));
}

/// An ns3:LocalMessageType as a client fills it for SendMessage; the optional
/// elements are written only when set.
struct WireMessage {
    std::string token;
    std::string topic;
    std::string replyTopic = "reply.topic";
    std::string type = "test.type";
    std::string priority = "5";
    std::unique_ptr<std::string> deliveryMode;
    std::unique_ptr<std::string> sessionId;
    std::string messageId = freshMessageId();
    std::unique_ptr<std::string> payload; ///< raw XML inside ns3:Payload
    std::string declarations;             ///< namespace declarations on ns1:SendMessage

    std::string body() const {
        std::string m = element("ns3:Token", token) + element("ns3:Topic", topic) +
                        element("ns3:ReplyTopic", replyTopic) + element("ns3:Type", type) +
                        element("ns3:Priority", priority);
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

/// An HTTP post of an envelope around `body`.
inline std::string request(const std::string& body, Version v = Version::Soap11) {
    return post(v, envelope(v, body));
}

// Whole requests, SOAP 1.1.
inline std::string beginSession() {
    return request("");
}
inline std::string endSession(const std::string& token) {
    return request(tokenBody("EndSession", token));
}
inline std::string getMessage(const std::string& token) {
    return request(tokenBody("GetMessage", token));
}
inline std::string subscribeTopic(const std::string& token, const std::string& topic) {
    return request(subscriptionBody("SubscribeTopic", token, topic));
}
inline std::string unsubscribeTopic(const std::string& token, const std::string& topic) {
    return request(subscriptionBody("UnsubscribeTopic", token, topic));
}
/// SendMessage of a text payload, the other fields as a plain client fills them.
inline std::string sendText(const std::string& token, const std::string& topic, const std::string& messageId,
                            const std::string& text) {
    WireMessage m;
    m.token = token;
    m.topic = topic;
    m.replyTopic = "";
    m.type = "text";
    m.priority = "0";
    m.messageId = messageId;
    m.payload = optional(textPayload(text));
    return request(m.body());
}

} // namespace soapwire
