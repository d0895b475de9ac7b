/*
 * The service contract of the dispatcher proxy endpoint: document/literal SOAP
 * over HTTP, one ns1 element per request and reply Body, data types in ns3.
 *
 * Operations (their order below fixes the order in which the dispatcher
 * compares the Body's first element; BeginSession has no request element and
 * takes every request that matches none of the others):
 *   GetMessage        long-poll for the next message delivered to a session
 *   SendMessage       hand a message to the bus
 *   SubscribeTopic    subscribe a session to a topic
 *   UnsubscribeTopic  cancel a subscription
 *   EndSession        close a session; the reply Body is empty
 *   BeginSession      open a session, reply with its token
 *
 * The build regenerates the bindings from this file (contract/CMakeLists.txt):
 *   soapcpp2 -S -L -x -z2 -c++17 -d <build dir> DispatcherProxy.h
 * Nothing that it generates is edited or committed; where the generated code
 * reads otherwise than the contract, GeneratedCodeFixes.cpp says how it is
 * adapted, and PublishWsdl.cmake tidies the published WSDL.
 */

//gsoap ns3 schema namespace:     urn:oskavo:velmora:talvane:contracts:1
//gsoap ns3 schema form:          qualified
//gsoap ns3 schema elementForm:   qualified
//gsoap ns1 service name:         DispatcherProxy
//gsoap ns1 service type:         DispatcherProxyPortType
//gsoap ns1 service port:         http://127.0.0.1:17008/
//gsoap ns1 service namespace:    urn:oskavo:velmora:talvane:proxy:1
//gsoap ns1 service style:        document
//gsoap ns1 service encoding:     literal
//gsoap ns1 schema namespace:     urn:oskavo:velmora:talvane:proxy:1
//gsoap ns1 schema form:          qualified
//gsoap ns1 schema elementForm:   qualified

#include <string>

/// A UUID in text form; the reader takes any text, the operations check it.
typedef std::string ns3__guid;

/// ns3:TokenType: a session token.
class ns3__TokenType
{ public:
    std::string Token 1;
    struct soap *soap;
};

/// ns3:SubscriptionType: a token and a topic.
class ns3__SubscriptionType
{ public:
    std::string Token 1;
    std::string Topic 1;
    struct soap *soap;
};

/// ns3:LocalMessageType-Payload: the serialised payload, one element of any
/// namespace carried as literal XML text.
class _ns3__LocalMessageType_Payload
{ public:
    _XML __any;
};

/// ns3:LocalMessageType: one bus message as it travels to and from a client.
class ns3__LocalMessageType
{ public:
    std::string Token 1;
    std::string Topic 1;
    std::string ReplyTopic 1;
    std::string Type 1;
    int Priority 1;
    int *DeliveryMode 0;
    ns3__guid *SessionId 0;
    ns3__guid MessageId 1;
    _ns3__LocalMessageType_Payload *Payload 0;
    struct soap *soap;
};

/// ns3:DispatcherErrorCodeType: the status of a bus operation.
class ns3__DispatcherErrorCodeType
{ public:
    int ErrorCode 1;
    struct soap *soap;
};

/// ns3:LocalMessageResponseType: declared, used by no operation.
class ns3__LocalMessageResponseType
{ public:
    std::string Token 1;
    int Errorcode 1;
    struct soap *soap;
};

/// ns3:LocalErrorType: the declared content of a fault detail.
class ns3__LocalErrorType
{ public:
    std::string *ExceptionType 0;
    std::string *ExceptionMessage 0;
    std::string *ErrorCode 0;
    std::string *UserMessage 0;
    struct soap *soap;
};

class _ns1__BeginSession
{ public:
    ns3__TokenType *Request 1;
    struct soap *soap;
};

class _ns1__BeginSessionResponse
{ public:
    ns3__TokenType *Response 1;
    struct soap *soap;
};

class _ns1__EndSession
{ public:
    ns3__TokenType *Request 1;
    struct soap *soap;
};

class _ns1__EndSessionResponse
{ public:
    ns3__TokenType *Response 1;
    struct soap *soap;
};

class _ns1__SendMessage
{ public:
    ns3__LocalMessageType *Request 1;
    struct soap *soap;
};

class _ns1__SendMessageResponse
{ public:
    ns3__DispatcherErrorCodeType *Response 1;
    struct soap *soap;
};

class _ns1__GetMessage
{ public:
    ns3__TokenType *Request 1;
    struct soap *soap;
};

class _ns1__GetMessageResponse
{ public:
    ns3__LocalMessageType *Response 0;
    struct soap *soap;
};

class _ns1__SubscribeTopic
{ public:
    ns3__SubscriptionType *Request 1;
    struct soap *soap;
};

class _ns1__SubscribeTopicResponse
{ public:
    ns3__DispatcherErrorCodeType *Response 1;
    struct soap *soap;
};

class _ns1__UnsubscribeTopic
{ public:
    ns3__SubscriptionType *Request 1;
    struct soap *soap;
};

class _ns1__UnsubscribeTopicResponse
{ public:
    ns3__DispatcherErrorCodeType *Response 1;
    struct soap *soap;
};

/// The SOAP header declares no entries.
struct SOAP_ENV__Header
{
};

/// The fault detail: an optional ns3:LocalErrorType, one element of any
/// declared type, and literal XML. No reply of this service fills it.
struct SOAP_ENV__Detail
{
    ns3__LocalErrorType *ns3__LocalErrorType_ 0;
    int __type;
    void *fault;
    _XML __any;
};

//gsoap ns1 service method-documentation: GetMessage waits up to 600000 ms for the next message delivered to the session; an empty reply when none came
//gsoap ns1 service method-style:         GetMessage document
//gsoap ns1 service method-encoding:      GetMessage literal
int __ns1__GetMessage(_ns1__GetMessage *ns1__GetMessage, _ns1__GetMessageResponse *ns1__GetMessageResponse);

//gsoap ns1 service method-documentation: SendMessage hands the message to the bus and replies with the bus status
//gsoap ns1 service method-style:         SendMessage document
//gsoap ns1 service method-encoding:      SendMessage literal
int __ns1__SendMessage(_ns1__SendMessage *ns1__SendMessage, _ns1__SendMessageResponse *ns1__SendMessageResponse);

//gsoap ns1 service method-documentation: SubscribeTopic subscribes the session to the topic and replies with the bus status
//gsoap ns1 service method-style:         SubscribeTopic document
//gsoap ns1 service method-encoding:      SubscribeTopic literal
int __ns1__SubscribeTopic(_ns1__SubscribeTopic *ns1__SubscribeTopic, _ns1__SubscribeTopicResponse *ns1__SubscribeTopicResponse);

//gsoap ns1 service method-documentation: UnsubscribeTopic cancels the session's subscription to the topic and replies with the bus status
//gsoap ns1 service method-style:         UnsubscribeTopic document
//gsoap ns1 service method-encoding:      UnsubscribeTopic literal
int __ns1__UnsubscribeTopic(_ns1__UnsubscribeTopic *ns1__UnsubscribeTopic, _ns1__UnsubscribeTopicResponse *ns1__UnsubscribeTopicResponse);

//gsoap ns1 service method-documentation: EndSession wakes the session's pending GetMessage and removes the session; the reply Body is empty
//gsoap ns1 service method-style:         EndSession document
//gsoap ns1 service method-encoding:      EndSession literal
int __ns1__EndSession(_ns1__EndSession *ns1__EndSession, struct __ns1__EndSessionResponse { } &result);

//gsoap ns1 service method-documentation: BeginSession opens a session for a caller running under the host's user and replies with its token
//gsoap ns1 service method-style:         BeginSession document
//gsoap ns1 service method-encoding:      BeginSession literal
int __ns1__BeginSession(_ns1__BeginSessionResponse *ns1__BeginSessionResponse);
