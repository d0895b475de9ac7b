#!/usr/bin/python3
"""Writes the seed inputs of the serve-loop fuzz target into corpus/: one valid
request of each of the six operations in SOAP 1.1 and in SOAP 1.2, and one
keep-alive exchange of several requests per version. Inputs name their session
with the harness's token stand-in (ServeLoopHarness.h). Run it again after a
change of the contract; regression inputs beside the seeds are left alone."""

import os

NS1 = "urn:oskavo:velmora:talvane:proxy:1"
NS3 = "urn:oskavo:velmora:talvane:contracts:1"
PAYLOAD_NS = "urn:oskavo:velmora:payload:1"
TOKEN = "session-token-stand-in-0000000000000"
ENVELOPES = {
    "soap11": ("http://schemas.xmlsoap.org/soap/envelope/", 'text/xml; charset=utf-8\r\nSOAPAction: ""'),
    "soap12": ("http://www.w3.org/2003/05/soap-envelope", "application/soap+xml; charset=utf-8"),
}


def token_request(element):
    return (f"<ns1:{element}><ns1:Request><ns3:Token>{TOKEN}</ns3:Token></ns1:Request></ns1:{element}>")


def subscription(element, topic):
    return (f"<ns1:{element}><ns1:Request><ns3:Token>{TOKEN}</ns3:Token><ns3:Topic>{topic}</ns3:Topic>"
            f"</ns1:Request></ns1:{element}>")


def send_message(topic, message_id):
    return ("<ns1:SendMessage><ns1:Request>"
            f"<ns3:Token>{TOKEN}</ns3:Token><ns3:Topic>{topic}</ns3:Topic>"
            "<ns3:ReplyTopic>fuzz/replies</ns3:ReplyTopic><ns3:Type>note</ns3:Type>"
            "<ns3:Priority>5</ns3:Priority><ns3:DeliveryMode>1</ns3:DeliveryMode>"
            "<ns3:SessionId>6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b</ns3:SessionId>"
            f"<ns3:MessageId>{message_id}</ns3:MessageId>"
            f'<ns3:Payload><p:Text xmlns:p="{PAYLOAD_NS}">a &lt; b &amp; "c"</p:Text></ns3:Payload>'
            "</ns1:Request></ns1:SendMessage>")


def request(version, body):
    envelope_ns, content_type = ENVELOPES[version]
    content = ('<?xml version="1.0" encoding="UTF-8"?>\n'
               f'<s:Envelope xmlns:s="{envelope_ns}" xmlns:ns1="{NS1}" xmlns:ns3="{NS3}" '
               'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">'
               f"<s:Body>{body}</s:Body></s:Envelope>").encode()
    head = (f"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: {content_type}\r\n"
            f"Content-Length: {len(content)}\r\n\r\n").encode()
    return head + content


OPERATIONS = {
    "BeginSession": "",
    "EndSession": token_request("EndSession"),
    "SubscribeTopic": subscription("SubscribeTopic", "fuzz/topic"),
    "UnsubscribeTopic": subscription("UnsubscribeTopic", "fuzz/topic"),
    "SendMessage": send_message("fuzz/topic", "0f9e8d7c-6b5a-4938-a716-253443526170"),
    "GetMessage": token_request("GetMessage"),
}
EXCHANGE = [
    subscription("SubscribeTopic", "fuzz/topic"),
    send_message("fuzz/topic", "1a2b3c4d-5e6f-4a70-8b91-a2b3c4d5e6f7"),
    send_message("fuzz/other", "2b3c4d5e-6f70-4b81-9ca2-b3c4d5e6f708"),
    token_request("GetMessage"),
    token_request("GetMessage"),
    subscription("UnsubscribeTopic", "fuzz/topic"),
    token_request("EndSession"),
    "",
]


def main():
    corpus = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
    os.makedirs(corpus, exist_ok=True)
    for version in ENVELOPES:
        for name, body in OPERATIONS.items():
            with open(os.path.join(corpus, f"seed-{version}-{name}"), "wb") as out:
                out.write(request(version, body))
        with open(os.path.join(corpus, f"seed-{version}-exchange"), "wb") as out:
            out.write(b"".join(request(version, body) for body in EXCHANGE))


if __name__ == "__main__":
    main()
