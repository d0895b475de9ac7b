#!/usr/bin/python3
"""The real service host with the real plugin, spoken to by a SOAP stack that
nobody on this project wrote: zeep, driven by the published WSDL, in SOAP 1.1
and SOAP 1.2, and the talvane client in processes of its own.

The host runs once for the module, on a registry root of its own, and is
stopped by its PID with SIGTERM at the end."""

import datetime
import json
import os
import pwd
import queue
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import uuid

import requests
import zeep
import zeep.exceptions
import zeep.transports
from lxml import etree

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import as_user  # noqa: E402
from hostprocess import DEADLINE, Host  # noqa: E402

HOST = os.environ["TALVANE_HOST"]
CLIENT = os.environ["TALVANE_CLIENT"]
WSDL = os.environ["TALVANE_WSDL"]

ENV11 = "http://schemas.xmlsoap.org/soap/envelope/"
ENV12 = "http://www.w3.org/2003/05/soap-envelope"
TEXT_NS = "urn:oskavo:velmora:payload:1"
NIL_UUID = "00000000-0000-0000-0000-000000000000"

# Text that Latin-1 handling, double encoding or missing escapes would damage.
NON_ASCII = "Grüße, 世界 — ✓ <tag> & \"quotes\" 'apostrophes' 🚀"

host = None


def setUpModule():
    global host
    host = Host(HOST)


def tearDownModule():
    host.close()


class Soap:
    """One zeep client of the endpoint: one keep-alive connection."""

    def __init__(self, version):
        self.version = version
        self.envelope = ENV11 if version == "1.1" else ENV12
        session = requests.Session()
        session.trust_env = False
        transport = zeep.transports.Transport(session=session, operation_timeout=(10, 660))
        self.client = zeep.Client(WSDL, transport=transport)
        kind = "Soap11Binding" if version == "1.1" else "Soap12Binding"
        binding = next(q for q, b in self.client.wsdl.bindings.items()
                       if type(b).__name__ == kind)
        self.service = self.client.create_service(binding, "http://127.0.0.1:%d/" % host.port)

    def __getattr__(self, operation):
        return getattr(self.service, operation)

    def close(self):
        self.client.transport.session.close()

    def raw(self, operation, **kwargs):
        with self.client.settings(raw_response=True):
            return getattr(self.service, operation)(**kwargs)

    def begin(self):
        token = self.service.BeginSession()
        return getattr(token, "Token", token)


def error_code(result):
    return getattr(result, "ErrorCode", result)


def text_payload(text):
    el = etree.Element("{%s}Text" % TEXT_NS, nsmap={"p": TEXT_NS})
    el.text = text
    return {"_value_1": el}


def message(token, topic, **fields):
    m = {"Token": token, "Topic": topic, "ReplyTopic": "", "Type": "", "Priority": 0,
         "MessageId": str(uuid.uuid4())}
    m.update(fields)
    return m


def payload_text(received):
    el = received.Payload._value_1
    assert el.tag == "{%s}Text" % TEXT_NS, etree.tostring(el)
    return "".join(el.itertext())


class Operations:
    """The six operations from the WSDL, for one SOAP version (VERSION)."""

    VERSION = None

    def soap(self):
        """A client on a connection of its own, closed after the test."""
        soap = Soap(self.VERSION)
        self.addCleanup(soap.close)
        return soap

    def setUp(self):
        self.control = self.soap()
        self.poll = self.soap()  # a GetMessage holds its connection
        self.token = self.control.begin()
        self.topic = "interop/%s/%s" % (self.VERSION, uuid.uuid4())

    def tearDown(self):
        try:
            self.control.EndSession(Request={"Token": self.token})
        except zeep.exceptions.Fault:
            pass  # the test ended it already

    def subscribe(self, topic=None):
        self.assertEqual(error_code(self.control.SubscribeTopic(
            Request={"Token": self.token, "Topic": topic or self.topic})), 0)

    def send(self, **fields):
        """Sends from a session of its own, on a connection of its own."""
        sender = self.soap()
        token = sender.begin()
        m = message(token, fields.pop("Topic", self.topic), **fields)
        status = error_code(sender.SendMessage(Request=m))
        sender.EndSession(Request={"Token": token})
        return status, m

    def get(self):
        return self.poll.GetMessage(Request={"Token": self.token})

    def test_begin_session_hands_out_fresh_uuid_tokens(self):
        other = self.control.begin()
        for token in (self.token, other):
            self.assertEqual(str(uuid.UUID(token)), token)  # lower-case 36-character form
            self.assertEqual(uuid.UUID(token).version, 4)
        self.assertNotEqual(self.token, other)
        self.control.EndSession(Request={"Token": other})

    def test_message_with_non_ascii_text_round_trips_field_by_field(self):
        self.subscribe()
        session_id = str(uuid.uuid4())
        status, sent = self.send(ReplyTopic="antwort/ü-" + NON_ASCII, Type="grüße/✓",
                                 Priority=-7, DeliveryMode=1, SessionId=session_id,
                                 Payload=text_payload(NON_ASCII))
        self.assertEqual(status, 0)
        got = self.get()
        self.assertIsNotNone(got)
        self.assertIn(got.Token, (None, ""))  # the session token never travels back
        self.assertEqual(got.Topic, self.topic)
        self.assertEqual(got.ReplyTopic, sent["ReplyTopic"])
        self.assertEqual(got.Type, sent["Type"])
        self.assertEqual(got.Priority, -7)
        self.assertEqual(got.DeliveryMode, 1)
        self.assertEqual(got.SessionId, session_id)
        self.assertEqual(got.MessageId, sent["MessageId"])
        self.assertEqual(payload_text(got), NON_ASCII)

    def test_non_ascii_topic(self):
        topic = "thema/" + NON_ASCII
        self.subscribe(topic)
        status, sent = self.send(Topic=topic, Payload=text_payload("x"))
        self.assertEqual(status, 0)
        got = self.get()
        self.assertEqual((got.Topic, got.MessageId), (topic, sent["MessageId"]))

    def test_optional_fields_and_their_defaults(self):
        self.subscribe()
        # (what is sent, DeliveryMode that arrives): the service takes 0 and 1,
        # and 0 for anything else or nothing.
        cases = [({}, 0), ({"DeliveryMode": 0}, 0), ({"DeliveryMode": 1}, 1),
                 ({"DeliveryMode": 2}, 0), ({"DeliveryMode": -1}, 0)]
        for fields, mode in cases:
            with self.subTest(**{k: str(v) for k, v in fields.items()}):
                status, sent = self.send(**fields)
                self.assertEqual(status, 0)
                got = self.get()
                self.assertEqual(got.MessageId, sent["MessageId"])
                self.assertEqual(got.DeliveryMode, mode)
                self.assertEqual(got.SessionId, NIL_UUID)  # always present
                self.assertIsNone(got.Payload)  # sent without one
                self.assertIn(got.Type, (None, ""))
                self.assertIn(got.ReplyTopic, (None, ""))
                self.assertEqual(got.Priority, 0)

    def test_extreme_priorities(self):
        self.subscribe()
        for priority in (2**31 - 1, -2**31):
            with self.subTest(priority=priority):
                status, sent = self.send(Priority=priority)
                self.assertEqual(status, 0)
                self.assertEqual(self.get().Priority, priority)

    def test_unreadable_payload_answers_3_and_sends_nothing(self):
        self.subscribe()
        unknown = etree.Element("{urn:example:unknown}Thing")
        status, _ = self.send(Payload={"_value_1": unknown})
        self.assertEqual(status, 3)
        # Delivery keeps the order of sending: the next message is the marker.
        status, marker = self.send(Payload=text_payload("marker"))
        self.assertEqual(status, 0)
        got = self.get()
        self.assertEqual((got.MessageId, payload_text(got)), (marker["MessageId"], "marker"))

    def test_unsubscribe_stops_delivery(self):
        other = self.topic + "/other"
        self.subscribe()
        self.subscribe(other)
        self.assertEqual(error_code(self.control.UnsubscribeTopic(
            Request={"Token": self.token, "Topic": self.topic})), 0)
        self.assertEqual(self.send()[0], 0)
        status, marker = self.send(Topic=other)
        self.assertEqual(status, 0)
        self.assertEqual(self.get().MessageId, marker["MessageId"])

    def test_end_session_has_an_empty_body_and_ends_the_token(self):
        response = self.control.raw("EndSession", Request={"Token": self.token})
        self.assertEqual(response.status_code, 200)
        body = etree.fromstring(response.content).find("{%s}Body" % self.control.envelope)
        self.assertIsNotNone(body)
        self.assertEqual(len(body), 0)
        self.assert_fault(self.soap(), "EndSession", "Invalid SessionToken",
                          Request={"Token": self.token})

    def test_end_session_wakes_a_waiting_get_message(self):
        # EndSession can only wake a GetMessage that the server already holds;
        # if it came first, the GetMessage is refused instead, and we go again.
        for _ in range(5):
            token = self.control.begin()
            outcome = {}
            poll = self.soap()
            before = host.connections()

            def wait():
                try:
                    outcome["reply"] = poll.GetMessage(Request={"Token": token})
                except zeep.exceptions.Fault as fault:
                    outcome["fault"] = fault.message
            waiter = threading.Thread(target=wait)
            waiter.start()
            # The host has read the whole request: its handler is about to wait.
            self.assertTrue(host.wait_for_request_read(before), "the GetMessage never reached the host")
            self.control.EndSession(Request={"Token": token})
            waiter.join(DEADLINE)
            self.assertFalse(waiter.is_alive(), "GetMessage was not woken")
            if "fault" in outcome:
                self.assertEqual(outcome["fault"], "Invalid SessionToken")
                continue
            self.assertIsNone(outcome["reply"])
            return
        self.fail("GetMessage never reached the server before EndSession")

    # ---- faults

    def assert_fault(self, soap, operation, text, **kwargs):
        """The fault reply, field by field, on the wire and as zeep reads it."""
        response = soap.raw(operation, **kwargs)
        self.assertEqual(response.status_code, 500 if self.VERSION == "1.1" else 400)
        media = response.headers["Content-Type"].split(";")[0].strip()
        self.assertEqual(media, "text/xml" if self.VERSION == "1.1" else "application/soap+xml")
        envelope = etree.fromstring(response.content)
        body = envelope.find("{%s}Body" % soap.envelope)
        self.assertEqual(len(body), 1)
        fault = body[0]
        self.assertEqual(fault.tag, "{%s}Fault" % soap.envelope)
        if self.VERSION == "1.1":
            code = fault.find("faultcode")
            self.assertEqual(etree.QName(code.nsmap[code.text.split(":")[0]],
                                         code.text.split(":")[1]),
                             etree.QName(ENV11, "Client"))
            self.assertEqual(fault.findtext("faultstring"), text)
            self.assertIsNone(fault.find("detail"))
        else:
            value = fault.find("{%s}Code/{%s}Value" % (ENV12, ENV12))
            prefix, local = value.text.split(":")
            self.assertEqual(etree.QName(value.nsmap[prefix], local),
                             etree.QName(ENV12, "Sender"))
            self.assertEqual(fault.findtext("{%s}Reason/{%s}Text" % (ENV12, ENV12)), text)
            self.assertIsNone(fault.find("{%s}Detail" % ENV12))
        # And as the SOAP stack reports it to its caller.
        with self.assertRaises(zeep.exceptions.Fault) as raised:
            getattr(self.soap(), operation)(**kwargs)
        self.assertEqual(raised.exception.message, text)
        self.assertIsNone(raised.exception.detail)

    def test_faults(self):
        bogus = str(uuid.uuid4())  # a well-formed token that names no session
        t = self.token
        cases = [
            ("GetMessage", {"Request": {"Token": bogus}}, "Invalid SessionToken"),
            ("SendMessage", {"Request": message(bogus, "t")}, "Invalid SessionToken"),
            ("SubscribeTopic", {"Request": {"Token": bogus, "Topic": "t"}},
             "Invalid SessionToken"),
            ("UnsubscribeTopic", {"Request": {"Token": bogus, "Topic": "t"}},
             "Invalid SessionToken"),
            ("EndSession", {"Request": {"Token": bogus}}, "Invalid SessionToken"),
            ("EndSession", {"Request": {"Token": ""}}, "Invalid SessionToken"),
            ("SendMessage", {"Request": message(t, "t", SessionId="abc", MessageId="")},
             "Invalid SessionId"),
            ("SendMessage", {"Request": message(t, "t", MessageId="")}, "Null MessageId"),
            ("SendMessage", {"Request": message(t, "t", MessageId="not-a-uuid")},
             "Invalid MessageId"),
            ("SendMessage", {"Request": message(t, "t", MessageId=str(uuid.uuid4()) + "0")},
             "Invalid MessageId"),
        ]
        for operation, kwargs, text in cases:
            with self.subTest(operation=operation, fault=text):
                self.assert_fault(self.soap(), operation, text, **kwargs)

    def test_nil_request_is_a_sender_fault(self):
        for operation in ("GetMessage", "SendMessage", "SubscribeTopic", "UnsubscribeTopic",
                          "EndSession"):
            with self.subTest(operation=operation):
                self.assert_fault(self.soap(), operation, "Invalid request",
                                  Request=None)
        # The request element itself nil, which zeep cannot write: posted as is.
        envelope = ('<e:Envelope xmlns:e="%s" xmlns:x="urn:oskavo:velmora:talvane:proxy:1" '
                    'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"><e:Body>'
                    '<x:GetMessage xsi:nil="true"/></e:Body></e:Envelope>'
                    % self.control.envelope)
        media = "text/xml" if self.VERSION == "1.1" else "application/soap+xml"
        response = requests.post("http://127.0.0.1:%d/" % host.port, data=envelope.encode(),
                                 headers={"Content-Type": media + "; charset=utf-8"},
                                 timeout=DEADLINE)
        with self.assertRaises(zeep.exceptions.Fault) as raised:
            binding = self.control.service._binding
            binding.process_reply(self.control.client,
                                  binding.get("GetMessage"), response)
        self.assertEqual(raised.exception.message, "Invalid request")

    def test_session_of_another_user_is_refused(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to run a client as nobody")
        soap = self.soap()  # loaded here; the child needs no files
        nobody = pwd.getpwnam("nobody")
        read, write = os.pipe()
        child = os.fork()
        if child == 0:
            try:
                os.close(read)
                as_user.switch_to(nobody)()
                try:
                    soap.BeginSession()
                    result = {"fault": None}
                except zeep.exceptions.Fault as fault:
                    result = {"fault": fault.message, "code": fault.code,
                              "detail": fault.detail is not None}
                os.write(write, json.dumps(result).encode())
            finally:
                os._exit(0)
        os.close(write)
        with os.fdopen(read) as f:
            result = json.loads(f.read() or "{}")
        os.waitpid(child, 0)
        self.assertEqual(result.get("fault"), "Authorization failed")
        self.assertTrue(result["code"].endswith(":Client" if self.VERSION == "1.1"
                                                else ":Sender"))
        self.assertFalse(result["detail"])


class Soap11Test(Operations, unittest.TestCase):
    VERSION = "1.1"


class Soap12Test(Operations, unittest.TestCase):
    VERSION = "1.2"


# ---------------------------------------------------------------- the client

def client_env():
    return dict(os.environ, VELMORA_REGISTRY_DIR=host.registry)


def run_client(args, user=None, client=CLIENT):
    return subprocess.run([client] + args, env=client_env(), stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=DEADLINE * 2,
                          preexec_fn=as_user.switch_to(user))


class Listener:
    """`talvane listen` in a process of its own, ready once it has subscribed.
    A thread reads its standard error line by line, so that waiting for a line
    never stalls on lines already read into a buffer."""

    def __init__(self, args, env=None):
        self.process = subprocess.Popen([CLIENT] + args, env=env or client_env(),
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        self.stderr = []
        self.lines = queue.Queue()

        def read():
            for line in self.process.stderr:
                self.stderr.append(line)
                self.lines.put(line)
            self.lines.put(None)
        self.reader = threading.Thread(target=read, daemon=True)
        self.reader.start()
        self.wait_for("talvane: listening to ")

    def wait_for(self, prefix):
        """Waits for the line of standard error that starts with prefix."""
        deadline = time.monotonic() + DEADLINE
        while True:
            try:
                line = self.lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                line = None
            if line is None:
                break
            if line.startswith(prefix):
                return line
        self.process.kill()
        self.reader.join(DEADLINE)
        raise AssertionError("listen said no %r: %s" % (prefix, "".join(self.stderr)))

    def errors(self):
        """All of standard error, once the process has ended."""
        self.reader.join(DEADLINE)
        return "".join(self.stderr)

    def finish(self):
        out = []
        reader = threading.Thread(target=lambda: out.append(self.process.stdout.read()),
                                  daemon=True)
        reader.start()
        try:
            self.process.wait(timeout=DEADLINE * 2)
        finally:
            if self.process.poll() is None:
                self.process.kill()
        reader.join(DEADLINE)
        return self.process.returncode, "".join(out), self.errors()


class ClientTest(unittest.TestCase):

    def topic(self):
        return "cli/%s/ü" % uuid.uuid4()

    def test_port_is_the_registry_value(self):
        result = run_client(["port"])
        self.assertEqual((result.returncode, result.stdout), (0, "%d\n" % host.port))

    def test_listen_prints_what_send_sends_from_another_process(self):
        topic = self.topic()
        listener = Listener(["--json", "listen", topic, "--count", "1"])
        session_id = str(uuid.uuid4())
        sent = run_client(["send", topic, NON_ASCII, "--type", "grüße", "--priority", "5",
                           "--reply-topic", "antwort", "--delivery-mode", "persistent",
                           "--session-id", session_id])
        self.assertEqual(sent.returncode, 0, sent.stderr)
        message_id = sent.stdout.strip()
        self.assertEqual(str(uuid.UUID(message_id)), message_id)
        status, out, err = listener.finish()
        self.assertEqual(status, 0, err)
        lines = out.splitlines()
        self.assertEqual(len(lines), 1, out)
        record = json.loads(lines[0])
        self.assertRegex(record.pop("ReceivedAt"), r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
        self.assertEqual(record, {
            "Topic": topic, "ReplyTopic": "antwort", "Type": "grüße", "Priority": 5,
            "DeliveryMode": 1, "SessionId": session_id, "MessageId": message_id,
            "Payload": '<p:Text xmlns:p="%s">%s</p:Text>'
                       % (TEXT_NS, NON_ASCII.replace("&", "&amp;").replace("<", "&lt;")
                          .replace(">", "&gt;")),
            "Text": NON_ASCII})

    def test_listen_in_text_over_soap12_with_two_topics(self):
        first, second = self.topic(), self.topic()
        listener = Listener(["--soap12", "listen", first, second, "--count", "2"])
        for topic, text in ((first, "eins"), (second, "zwei")):
            sent = run_client(["--soap12", "send", topic, text, "--type", "t"])
            self.assertEqual(sent.returncode, 0, sent.stderr)
        status, out, err = listener.finish()
        self.assertEqual(status, 0, err)
        blocks = [b for b in out.split("\n\n") if b.strip()]
        self.assertEqual(len(blocks), 2, out)
        for block, (topic, text) in zip(blocks, ((first, "eins"), (second, "zwei"))):
            fields = dict(line.split(":", 1) for line in block.splitlines())
            self.assertEqual(fields["Topic"].strip(), topic)
            self.assertEqual(fields["Text"].strip(), text)
            self.assertEqual(fields["Type"].strip(), "t")

    def test_send_xml_payload_from_stdin(self):
        topic = self.topic()
        listener = Listener(["--json", "listen", topic, "--count", "1"])
        xml = '<p:Text xmlns:p="%s">from standard input</p:Text>' % TEXT_NS
        sent = subprocess.run([CLIENT, "send", topic, "--xml"], input=xml + "\n",
                              env=client_env(), capture_output=True, text=True,
                              timeout=DEADLINE * 2)
        self.assertEqual(sent.returncode, 0, sent.stderr)
        status, out, err = listener.finish()
        self.assertEqual(status, 0, err)
        self.assertEqual(json.loads(out)["Text"], "from standard input")

    def test_listen_timeout_ends_the_session(self):
        listener = Listener(["listen", self.topic(), "--count", "1", "--timeout", "1"])
        status, out, err = listener.finish()
        self.assertEqual(status, 16, err)
        self.assertIn("0 of 1 messages", err)
        self.assertEqual(out, "")

    def test_listen_ends_on_sigterm(self):
        listener = Listener(["listen", self.topic()])
        listener.process.send_signal(signal.SIGTERM)
        status, out, err = listener.finish()
        self.assertEqual(status, 0, err)

    def test_send_faults_and_statuses(self):
        cases = [
            (["--message-id", "not-a-uuid"], 9, "Invalid MessageId"),
            (["--message-id", ""], 10, "Null MessageId"),
            (["--session-id", "abc"], 8, "Invalid SessionId"),
            (["--xml", "<x:Thing xmlns:x='urn:example:unknown'/>"], 13, "status 3"),
        ]
        for extra, code, text in cases:
            with self.subTest(text):
                payload = [] if "--xml" in extra else ["x"]
                result = run_client(["send", self.topic()] + payload + extra)
                self.assertEqual(result.returncode, code, result.stderr)
                self.assertIn(text, result.stderr)
                result = run_client(["--json", "send", self.topic()] + payload + extra)
                self.assertEqual(json.loads(result.stderr)["exit"], code)

    def test_send_lines_in_one_session_arrive_in_order(self):
        topic = self.topic()
        lines = ["zeile %d ü <&>" % i for i in range(1000)]
        listener = Listener(["listen", "-t", topic, "-o", "-C", str(len(lines))])
        # A blank line is not sent, as with mosquitto_pub -l.
        stdin = "\n".join(lines[:500]) + "\n\n" + "\n".join(lines[500:]) + "\n"
        sent = subprocess.run([CLIENT, "--debug", "send", "-t", topic, "-l"], input=stdin,
                              env=client_env(), capture_output=True, text=True,
                              timeout=DEADLINE * 2)
        self.assertEqual(sent.returncode, 0, sent.stderr[-3000:])
        ids = sent.stdout.splitlines()
        self.assertEqual(len(set(ids)), len(lines))
        self.assertEqual(sent.stderr.count(" BeginSession\n"), 1)  # one session for all
        self.assertEqual(sent.stderr.count("<<< SendMessage (HTTP 200)"), len(lines))
        self.assertEqual(sent.stderr.count("<<< EndSession (HTTP 200)"), 1)
        status, out, err = listener.finish()
        self.assertEqual(status, 0, err)
        self.assertEqual(out.splitlines(), lines)

    def test_send_payload_sources_and_listen_json_timestamps(self):
        topic = self.topic()
        listener = Listener(["--json", "listen", "-t", topic, "-C", "6"])
        with tempfile.NamedTemporaryFile("w", encoding="utf-8", suffix=".txt") as f:
            f.write("aus der Datei\nzweite Zeile\n")
            f.flush()
            cases = [  # (arguments, standard input, payload texts, ids printed)
                (["-t", topic, "-m", "eins"], None, ["eins"]),
                ([topic, "-f", f.name], None, ["aus der Datei\nzweite Zeile\n"]),
                (["-t", topic, "--repeat", "2", "-m", "zwei"], None, ["zwei", "zwei"]),
                (["-t", topic, "-s"], "drei\n", ["drei"]),
                (["-t", topic, "vier"], None, ["vier"]),
            ]
            expected = []
            for args, stdin, texts in cases:
                with self.subTest(" ".join(args[2:])):
                    sent = subprocess.run([CLIENT, "send"] + args, input=stdin or "",
                                          env=client_env(), capture_output=True, text=True,
                                          timeout=DEADLINE * 2)
                    self.assertEqual(sent.returncode, 0, sent.stderr)
                    ids = sent.stdout.splitlines()
                    self.assertEqual(len(ids), len(texts))
                    expected += zip(ids, texts)
        before = datetime.datetime.now(datetime.timezone.utc)
        status, out, err = listener.finish()
        self.assertEqual(status, 0, err)
        records = [json.loads(line) for line in out.splitlines()]
        self.assertEqual([(r["MessageId"], r["Text"]) for r in records], expected)
        for record in records:
            stamp = datetime.datetime.strptime(record["ReceivedAt"], "%Y-%m-%dT%H:%M:%S.%fZ")
            stamp = stamp.replace(tzinfo=datetime.timezone.utc)
            self.assertLess(abs((stamp - before).total_seconds()), DEADLINE * 2)

    def test_listen_one_line_shapes(self):
        for flag, expected in (("-v", "%s Grüße €\n"), ("-o", "Grüße €\n")):
            with self.subTest(flag):
                topic = self.topic()
                listener = Listener(["listen", "-t", topic, flag, "-C", "1"])
                self.assertEqual(run_client(["send", "-t", topic, "-m", "Grüße €"]).returncode,
                                 0)
                status, out, err = listener.finish()
                self.assertEqual((status, out), (0, expected.replace("%s", topic)), err)

    def test_sighup_and_a_closed_output_end_the_session(self):
        listener = Listener(["--debug", "listen", "-t", self.topic()])
        listener.process.send_signal(signal.SIGHUP)
        status, out, err = listener.finish()
        self.assertEqual(status, 0, err)
        self.assertIn("<<< EndSession", err)

        # As `talvane listen | head -1`: the reader goes after one message.
        topic = self.topic()
        listener = Listener(["--debug", "listen", "-t", topic, "-o"])
        self.assertEqual(run_client(["send", "-t", topic, "-m", "eins"]).returncode, 0)
        readable, _, _ = select.select([listener.process.stdout], [], [], DEADLINE)
        self.assertEqual(listener.process.stdout.readline() if readable else "", "eins\n")
        listener.process.stdout.close()
        status = listener.process.wait(timeout=DEADLINE)
        err = listener.errors()
        self.assertEqual(status, 0, err)
        self.assertIn("<<< EndSession", err)
        self.assertNotIn("Traceback", err)
        self.assertNotIn("BrokenPipe", err)

    def test_version_and_debug_without_the_token(self):
        version = run_client(["--version"])
        self.assertEqual(version.returncode, 0, version.stderr)
        self.assertRegex(version.stdout, r"^talvane \d+\.\d+\.\d+\n$")
        for command in (["send", "-t", self.topic(), "-m", "x"],
                        ["listen", "-t", self.topic(), "-W", "0.5"]):
            with self.subTest(command[0]):
                result = run_client(["--debug"] + command)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn("BeginSession", result.stderr)
                self.assertIn("EndSession", result.stderr)
                tokens = re.findall(r"<(?:\w+:)?Token\b[^>/]*>([^<]*)</", result.stderr)
                self.assertTrue(tokens, result.stderr)
                for token in tokens:
                    self.assertRegex(token, r"^[0-9a-f]{8}…$")

    def test_send_lines_stop_at_a_line_that_cannot_be_sent(self):
        topic = self.topic()
        listener = Listener(["listen", "-t", topic, "-o", "-C", "1"])
        sent = subprocess.run([CLIENT, "send", "-t", topic, "-l"], input="gut\nbell \x07\nnie\n",
                              env=client_env(), capture_output=True, text=True,
                              timeout=DEADLINE * 2)
        self.assertEqual(sent.returncode, 2, sent.stderr)
        self.assertIn("line 2 of standard input", sent.stderr)
        self.assertIn("1 sent before it", sent.stderr)
        status, out, err = listener.finish()
        self.assertEqual((status, out), (0, "gut\n"), err)

    def test_session_of_another_user_is_refused(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to run a client as nobody")
        # A copy that nobody may read, wherever the build tree lies.
        copy = tempfile.mkdtemp(prefix="talvane-nobody-")
        try:
            os.chmod(copy, 0o755)
            for source in (CLIENT, WSDL):
                shutil.copy(source, copy)
            client = os.path.join(copy, os.path.basename(CLIENT))
            os.chmod(client, 0o755)
            os.chmod(os.path.join(copy, os.path.basename(WSDL)), 0o644)
            result = run_client(["--port", str(host.port), "send", "t", "x"],
                                user=pwd.getpwnam("nobody"), client=client)
            self.assertEqual(result.returncode, 6, result.stderr)
            self.assertIn("Authorization failed", result.stderr)
        finally:
            shutil.rmtree(copy)


class ReconnectTest(unittest.TestCase):
    """listen --reconnect across a restart of a host of its own."""

    def test_a_restarted_host_is_found_again_on_its_new_port(self):
        # A placeholder holds the next free port while the first host starts,
        # and is gone when the second does: the second takes the port the
        # placeholder had, so the listener must read the registry again.
        placeholder = Host(HOST)
        first = Host(HOST)
        env = dict(os.environ, VELMORA_REGISTRY_DIR=first.registry)
        second = None
        try:
            listener = Listener(["listen", "-t", "again", "-o", "--reconnect", "-C", "2"],
                                env=env)
            send = [CLIENT, "send", "-t", "again", "--quiet", "-m"]
            self.assertEqual(subprocess.run(send + ["vorher"], env=env,
                                            timeout=DEADLINE).returncode, 0)
            self.assertEqual(placeholder.stop(), 0, placeholder.log_text())
            self.assertEqual(first.stop(), 0, first.log_text())
            second = Host(HOST, registry=first.registry)
            self.assertNotEqual(second.port, first.port)
            listener.wait_for("talvane: listening again to 'again' on 127.0.0.1:%d"
                              % second.port)
            self.assertEqual(subprocess.run(send + ["nachher"], env=env,
                                            timeout=DEADLINE).returncode, 0)
            status, out, err = listener.finish()
            self.assertEqual((status, out), (0, "vorher\nnachher\n"), err)
        finally:
            for host_process in (second, first, placeholder):
                if host_process is not None:
                    host_process.stop()
                    host_process.cleanup()


if __name__ == "__main__":
    unittest.main(verbosity=2)
