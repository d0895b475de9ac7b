"""Loads the published WSDL with zeep, as a client generator would, and checks
that it describes the six operations with their request and reply elements.
Usage: wsdl_in_zeep.py <path of DispatcherProxy.wsdl>"""
import sys

try:
    import zeep
except ImportError:
    print("zeep is not installed")
    sys.exit(77)

NS1 = "{urn:oskavo:velmora:talvane:proxy:1}"
EXPECTED = {
    "BeginSession": (None, "BeginSessionResponse"),
    "EndSession": ("EndSession", None),
    "SendMessage": ("SendMessage", "SendMessageResponse"),
    "GetMessage": ("GetMessage", "GetMessageResponse"),
    "SubscribeTopic": ("SubscribeTopic", "SubscribeTopicResponse"),
    "UnsubscribeTopic": ("UnsubscribeTopic", "UnsubscribeTopicResponse"),
}


def element_name(message):
    body = message.body
    if body is None:
        return None
    assert body.qname.namespace == NS1[1:-1], body.qname
    return body.qname.localname


client = zeep.Client(sys.argv[1])
found = {}
for service in client.wsdl.services.values():
    for port in service.ports.values():
        for name, op in port.binding._operations.items():
            found[name] = (element_name(op.input), element_name(op.output))
            print(f"{name}: {found[name][0]} -> {found[name][1]}")

if found != EXPECTED:
    print(f"expected {EXPECTED}")
    sys.exit(1)
# Messages the client builds from the WSDL carry the contract's fields.
message = client.get_element(NS1 + "SendMessage")(
    Request={"Token": "t", "Topic": "x", "ReplyTopic": "", "Type": "", "Priority": 1, "MessageId": "m"})
assert message.Request.Priority == 1
