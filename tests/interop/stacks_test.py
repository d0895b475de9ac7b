#!/usr/bin/python3
"""Two more SOAP stacks that nobody on this project wrote, each from the
published WSDL without edits, against the real service host and plugin: Python
suds (SOAP 1.1) and PHP's SoapClient (SOAP 1.1 and 1.2). Each runs the whole
exchange (BeginSession, SubscribeTopic, SendMessage, GetMessage,
UnsubscribeTopic, EndSession, a fault, a waiting GetMessage woken by
EndSession) and the checks below are the same for every stack."""

import json
import os
import subprocess
import sys
import threading
import unittest
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from hostprocess import DEADLINE, Host  # noqa: E402

HOST = os.environ["TALVANE_HOST"]
WSDL = os.environ["TALVANE_WSDL"]
PHP = os.environ.get("TALVANE_PHP", "/usr/bin/php")
HERE = os.path.dirname(os.path.abspath(__file__))

TEXT_NS = "urn:oskavo:velmora:payload:1"
TEXT = "Grüße €"
PAYLOAD = '<p:Text xmlns:p="%s">%s</p:Text>' % (TEXT_NS, TEXT)

host = None


def setUpModule():
    global host
    host = Host(HOST)


def tearDownModule():
    host.close()


def zeep_call(operation, **kwargs):
    """One operation through zeep, a stack the test trusts already."""
    import requests
    import zeep
    import zeep.transports
    session = requests.Session()
    session.trust_env = False
    client = zeep.Client(WSDL, transport=zeep.transports.Transport(session=session))
    try:
        return getattr(client.create_service(next(iter(client.wsdl.bindings)),
                                             "http://127.0.0.1:%d/" % host.port), operation)(**kwargs)
    finally:
        session.close()


def end_session(token):
    zeep_call("EndSession", Request={"Token": token})


class Exchange:
    """The checks; a stack provides exchange(topic, message) and wait(), which
    returns once the host has read the stack's GetMessage."""

    SENDER_FAULT = None  # the fault code as the stack reports it

    def message(self, topic):
        return {"Token": "", "Topic": topic, "ReplyTopic": "antwort/ü", "Type": "grüße",
                "Priority": -7, "DeliveryMode": 1, "SessionId": str(uuid.uuid4()),
                "MessageId": str(uuid.uuid4()), "Payload": PAYLOAD}

    def test_whole_exchange(self):
        topic = "stacks/%s/%s/€" % (type(self).__name__, uuid.uuid4())
        sent = self.message(topic)
        out = self.exchange(topic, sent)
        self.assertEqual(str(uuid.UUID(out["token"])), out["token"])
        self.assertEqual((out["subscribe"], out["send"], out["unsubscribe"]), (0, 0, 0))
        got = out["received"]
        self.assertIn(got["Token"], ("", None))  # the token never travels back
        for name in ("Topic", "ReplyTopic", "Type", "Priority", "DeliveryMode", "SessionId",
                     "MessageId"):
            self.assertEqual(got[name], sent[name], name)
        self.assert_payload(got["Payload"])
        self.assertTrue(out["ended"])
        fault = out["fault"]
        self.assertEqual(fault["faultstring"], "Invalid SessionToken")
        self.assertEqual(fault["faultcode"].split(":")[-1], self.SENDER_FAULT)
        self.assertFalse(fault["detail"])
        self.assertEqual(len(out["after_fault"]), 36)

    def assert_payload(self, payload):
        # The payload element keeps its namespace on itself, so a stack that
        # hands it over as text or as a detached element keeps it too.
        from lxml import etree
        element = etree.fromstring(payload.encode("utf-8"))
        self.assertEqual(element.tag, "{%s}Text" % TEXT_NS)
        self.assertEqual(element.text, TEXT)

    def test_end_session_wakes_a_waiting_get_message(self):
        # EndSession wakes a GetMessage that the server already holds; if it
        # came first the GetMessage is refused instead, and we go again.
        for _ in range(5):
            token, finish = self.wait()
            end_session(token)
            out = finish()
            if out.get("fault", {}).get("faultstring") == "Invalid SessionToken":
                continue
            self.assertEqual(out.get("reply"), "empty", out)
            return
        self.fail("GetMessage never reached the server before EndSession")


class SudsTest(Exchange, unittest.TestCase):
    SENDER_FAULT = "Client"

    def client(self):
        import suds.client
        import suds.plugin

        class KeepReply(suds.plugin.MessagePlugin):
            """suds reads an xsd:any into an object of the element's children
            and drops the element's name and namespace: keep the reply as it
            came, to read the payload from."""
            def received(self, context):
                self.reply = context.reply

        self.reply = KeepReply()
        # suds's default reply time-out is 90 s; a GetMessage may take 600.
        return suds.client.Client("file://" + os.path.abspath(WSDL),
                                  location="http://127.0.0.1:%d/" % host.port,
                                  timeout=660, cache=None, plugins=[self.reply])

    @staticmethod
    def fault(raised):
        fault = raised.fault
        return {"faultcode": fault.faultcode, "faultstring": fault.faultstring,
                "detail": hasattr(fault, "detail")}

    def exchange(self, topic, message):
        import suds
        from suds.sax.text import Raw
        soap = self.client()
        out = {}
        token = soap.service.BeginSession().Token
        out["token"] = token
        out["subscribe"] = soap.service.SubscribeTopic({"Token": token, "Topic": topic}).ErrorCode
        request = soap.factory.create("{urn:oskavo:velmora:talvane:contracts:1}LocalMessageType")
        for name, value in message.items():
            setattr(request, name, value)
        request.Token = token
        # suds escapes text; Raw goes out as written, as the xsd:any wants.
        request.Payload = Raw(message["Payload"])
        out["send"] = soap.service.SendMessage(request).ErrorCode
        got = soap.service.GetMessage({"Token": token})
        received = {name: getattr(got, name, None) for name in
                    ("Token", "Topic", "ReplyTopic", "Type", "Priority", "DeliveryMode",
                     "SessionId", "MessageId")}
        received["Payload"] = self.payload_xml(self.reply.reply)
        out["received"] = received
        out["unsubscribe"] = soap.service.UnsubscribeTopic({"Token": token, "Topic": topic}).ErrorCode
        soap.service.EndSession({"Token": token})
        out["ended"] = True
        try:
            soap.service.EndSession({"Token": token})
        except suds.WebFault as raised:
            out["fault"] = self.fault(raised)
        again = soap.service.BeginSession().Token
        soap.service.EndSession({"Token": again})
        out["after_fault"] = again
        return out

    @staticmethod
    def payload_xml(reply):
        from lxml import etree
        payload = etree.fromstring(reply).find(
            ".//{urn:oskavo:velmora:talvane:contracts:1}Payload")
        return etree.tostring(payload[0], encoding="unicode", with_tail=False)

    def wait(self):
        import suds
        soap = self.client()
        token = soap.service.BeginSession().Token
        out = {}
        before = host.connections()

        def poll():
            try:
                reply = soap.service.GetMessage({"Token": token})
                out["reply"] = "empty" if reply is None else "message"
            except suds.WebFault as raised:
                out["fault"] = self.fault(raised)
        waiter = threading.Thread(target=poll)
        waiter.start()
        self.assertTrue(host.wait_for_request_read(before), "the GetMessage never reached the host")

        def finish():
            waiter.join(DEADLINE)
            self.assertFalse(waiter.is_alive(), "GetMessage was not woken")
            return out
        return token, finish


class Php:
    """PHP's SoapClient in a process of its own (exchange.php)."""

    VERSION = None

    def php(self, *args, **kwargs):
        return subprocess.Popen([PHP, os.path.join(HERE, "exchange.php"), WSDL,
                                 str(host.port), self.VERSION] + list(args),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, **kwargs)

    def exchange(self, topic, message):
        process = self.php("exchange", topic, json.dumps(message))
        out, err = process.communicate(timeout=DEADLINE * 2)
        self.assertEqual(process.returncode, 0, err)
        return json.loads(out)

    def wait(self):
        begun = zeep_call("BeginSession")
        token = getattr(begun, "Token", begun)
        before = host.connections()
        process = self.php("wait", token)
        if not host.wait_for_request_read(before):
            process.kill()
            self.fail("the GetMessage never reached the host: %s" % process.communicate()[1])

        def finish():
            out, err = process.communicate(timeout=DEADLINE * 2)
            self.assertEqual(process.returncode, 0, err)
            return json.loads(out)
        return token, finish


class PhpSoap11Test(Php, Exchange, unittest.TestCase):
    VERSION = "1.1"
    SENDER_FAULT = "Client"


class PhpSoap12Test(Php, Exchange, unittest.TestCase):
    VERSION = "1.2"
    SENDER_FAULT = "Sender"


if __name__ == "__main__":
    unittest.main(verbosity=2)
