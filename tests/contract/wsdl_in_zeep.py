"""Loads the published WSDL with zeep, as a client generator would, and checks
that it describes the six operations with their request and reply elements in a
SOAP 1.1 and a SOAP 1.2 binding, and that it holds none of the constructs that
made other stacks refuse it (a binding naming a part its message lacks, a
top-level element beside a same-named member, which JAX-WS cannot tell apart).
Usage: wsdl_in_zeep.py <path of DispatcherProxy.wsdl>"""
import sys

try:
    import zeep
    from lxml import etree
except ImportError:
    print("zeep is not installed")
    sys.exit(77)

NS1 = "{urn:oskavo:velmora:talvane:proxy:1}"
WSDL = "http://schemas.xmlsoap.org/wsdl/"
XSD = "http://www.w3.org/2001/XMLSchema"
EXPECTED = {
    "BeginSession": ("BeginSession", "BeginSessionResponse"),
    "EndSession": ("EndSession", None),
    "SendMessage": ("SendMessage", "SendMessageResponse"),
    "GetMessage": ("GetMessage", "GetMessageResponse"),
    "SubscribeTopic": ("SubscribeTopic", "SubscribeTopicResponse"),
    "UnsubscribeTopic": ("UnsubscribeTopic", "UnsubscribeTopicResponse"),
}
failures = []


def element_name(message):
    body = message.body
    if body is None:
        return None
    assert body.qname.namespace == NS1[1:-1], body.qname
    return body.qname.localname


client = zeep.Client(sys.argv[1])
kinds = {}
for service in client.wsdl.services.values():
    for port in service.ports.values():
        kind = type(port.binding).__name__
        found = {name: (element_name(op.input), element_name(op.output))
                 for name, op in port.binding._operations.items()}
        kinds[kind] = found
        if found != EXPECTED:
            failures.append("%s: %s, expected %s" % (kind, found, EXPECTED))
if sorted(kinds) != ["Soap11Binding", "Soap12Binding"]:
    failures.append("bindings %s, expected one SOAP 1.1 and one SOAP 1.2" % sorted(kinds))

# BeginSession with no arguments sends a nil Request, which the service reads
# and drops; zeep must not ask its caller for a token it does not have.
envelope = client.create_message(client.service, "BeginSession")
request = envelope.find(".//%sBeginSession/%sRequest" % (NS1, NS1))
if request is None or request.get("{http://www.w3.org/2001/XMLSchema-instance}nil") != "true":
    failures.append("BeginSession() sends %s" % etree.tostring(envelope))

# Messages the client builds from the WSDL carry the contract's fields.
message = client.get_element(NS1 + "SendMessage")(
    Request={"Token": "t", "Topic": "x", "ReplyTopic": "", "Type": "", "Priority": 1,
             "MessageId": "m"})
assert message.Request.Priority == 1

doc = etree.parse(sys.argv[1])
parts = {m.get("name"): {p.get("name") for p in m.findall("{%s}part" % WSDL)}
         for m in doc.getroot().findall("{%s}message" % WSDL)}
for body in doc.iter("{*}body"):
    if body.get("parts") is not None:
        failures.append("a binding names parts=%r" % body.get("parts"))
if parts.get("EndSessionResponse") != set():
    failures.append("EndSession's reply has parts %s" % parts.get("EndSessionResponse"))
top_level = {e.get("name") for schema in doc.iter("{%s}schema" % XSD)
             for e in schema.findall("{%s}element" % XSD)}
if "LocalMessageType-Payload" in top_level:
    failures.append("the Payload type's element is published")

for failure in failures:
    print(failure)
sys.exit(1 if failures else 0)
