"""The metrics page of the real host and plugin after a scripted exchange:
every counter has the value the exchange implies, and the page is what a
Prometheus text parser reads (Debian's python3-prometheus-client)."""

import http.client
import os
import pwd
import shutil
import subprocess
import sys
import time
import unittest
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from as_user import switch_to  # noqa: E402
from hostprocess import DEADLINE, Host  # noqa: E402

from prometheus_client.parser import text_string_to_metric_families  # noqa: E402

VERSION = os.environ["TALVANE_VERSION"]
PROMTOOL = shutil.which("promtool")
NS1 = "urn:oskavo:velmora:talvane:proxy:1"
NS3 = "urn:oskavo:velmora:talvane:contracts:1"


def envelope(body):
    return ('<?xml version="1.0" encoding="UTF-8"?>'
            '<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"'
            ' xmlns:ns1="%s" xmlns:ns3="%s"><s:Body>%s</s:Body></s:Envelope>' % (NS1, NS3, body))


def token_body(operation, token, topic=None):
    inner = "<ns3:Token>%s</ns3:Token>" % token
    if topic is not None:
        inner += "<ns3:Topic>%s</ns3:Topic>" % topic
    return "<ns1:%s><ns1:Request>%s</ns1:Request></ns1:%s>" % (operation, inner, operation)


def send_body(token, topic, text):
    return ("<ns1:SendMessage><ns1:Request><ns3:Token>%s</ns3:Token><ns3:Topic>%s</ns3:Topic>"
            "<ns3:ReplyTopic></ns3:ReplyTopic><ns3:Type>t</ns3:Type><ns3:Priority>0</ns3:Priority>"
            "<ns3:MessageId>%s</ns3:MessageId><ns3:Payload>"
            '<p:Text xmlns:p="urn:oskavo:velmora:payload:1">%s</p:Text>'
            "</ns3:Payload></ns1:Request></ns1:SendMessage>" % (token, topic, uuid.uuid4(), text))


def text_of(xml, local):
    start = xml.index(local + ">") + len(local) + 1
    return xml[start:xml.index("<", start)]


class Client:
    """One keep-alive connection to the endpoint."""

    def __init__(self, port):
        self.connection = http.client.HTTPConnection("127.0.0.1", port, timeout=DEADLINE)

    def post(self, body):
        self.connection.request("POST", "/", envelope(body),
                                {"Content-Type": "text/xml; charset=utf-8", "SOAPAction": '""'})
        reply = self.connection.getresponse()
        return reply.status, reply.read().decode()

    def get(self, path):
        self.connection.request("GET", path)
        reply = self.connection.getresponse()
        return reply.status, reply.getheader("Content-Type"), reply.read().decode()

    def close(self):
        self.connection.close()


def samples(page):
    """{(name, frozenset(labels)): value} and the families, as the parser reads them."""
    families = list(text_string_to_metric_families(page))
    values = {}
    for family in families:
        for sample in family.samples:
            values[(sample.name, frozenset(sample.labels.items()))] = sample.value
    return values, families


class MetricsPageTest(unittest.TestCase):
    def setUp(self):
        self.host = Host(os.environ["TALVANE_HOST"])
        self.addCleanup(self.host.close)

    def exchange(self):
        """2 sessions, a subscription, 3 sends, one message taken, one refused
        caller, one fault, one session ended."""
        main = Client(self.host.port)
        self.addCleanup(main.close)
        status, reply = main.post("")
        self.assertEqual(status, 200, reply)
        listener = text_of(reply, "Token")
        status, reply = main.post("")
        sender = text_of(reply, "Token")
        self.assertEqual(main.post(token_body("SubscribeTopic", listener, "news"))[0], 200)
        for n in range(3):
            status, reply = main.post(send_body(sender, "news", "m%d" % n))
            self.assertEqual(text_of(reply, "ErrorCode"), "0", reply)
        status, reply = main.post(token_body("GetMessage", listener))
        self.assertIn("m0", reply)
        self.assertEqual(main.post(token_body("EndSession", sender))[0], 200)

        faulty = Client(self.host.port)
        self.addCleanup(faulty.close)
        status, reply = faulty.post(token_body("EndSession", str(uuid.uuid4())))
        self.assertEqual(status, 500, reply)
        self.assertIn("Invalid SessionToken", reply)

        refused = subprocess.run(
            [sys.executable, "-c",
             "import http.client, sys\n"
             "c = http.client.HTTPConnection('127.0.0.1', %d, timeout=%d)\n"
             "c.request('POST', '/', sys.stdin.read(), {'Content-Type': 'text/xml'})\n"
             "print(c.getresponse().read().decode())\n" % (self.host.port, DEADLINE)],
            input=envelope(""), capture_output=True, text=True, timeout=DEADLINE,
            preexec_fn=switch_to(pwd.getpwnam("nobody")))
        self.assertIn("Authorization failed", refused.stdout, refused.stderr)

    def test_each_counter_has_the_value_the_exchange_implies(self):
        if os.geteuid() != 0:
            self.skipTest("the refused caller runs as nobody, which needs root")
        self.exchange()
        expected = {
            ("talvane_up", ()): 1,
            ("talvane_listening_port", ()): self.host.port,
            ("talvane_sessions_opened_total", ()): 2,
            ("talvane_sessions_open", ()): 1,
            ("talvane_sessions_ended_total", (("how", "EndSession"),)): 1,
            ("talvane_sessions_ended_total", (("how", "stop"),)): 0,
            ("talvane_begin_session_callers_total", (("result", "authorized"),)): 2,
            ("talvane_begin_session_callers_total", (("result", "refused"),)): 1,
            ("talvane_requests_total", (("operation", "BeginSession"),)): 3,
            ("talvane_requests_total", (("operation", "SubscribeTopic"),)): 1,
            ("talvane_requests_total", (("operation", "SendMessage"),)): 3,
            ("talvane_requests_total", (("operation", "GetMessage"),)): 1,
            ("talvane_requests_total", (("operation", "EndSession"),)): 2,
            ("talvane_requests_total", (("operation", "UnsubscribeTopic"),)): 0,
            ("talvane_faults_total", (("fault", "Authorization failed"),)): 1,
            ("talvane_faults_total", (("fault", "Invalid SessionToken"),)): 1,
            ("talvane_faults_total", (("fault", "malformed request"),)): 0,
            ("talvane_messages_sent_total", (("error_code", "0"),)): 3,
            ("talvane_messages_sent_total", (("error_code", "3"),)): 0,
            ("talvane_messages_delivered_total", ()): 3,
            ("talvane_messages_taken_total", ()): 1,
            ("talvane_get_message_answers_total", (("result", "message"),)): 1,
            ("talvane_get_message_answers_total", (("result", "empty"),)): 0,
            ("talvane_get_message_waiting", ()): 0,
            ("talvane_messages_dropped_total", (("cause", "session_gone"),)): 0,
            # The three connections: the exchange's (open), the faulty one and
            # the refused caller's (both closed by their fault), and the page's.
            ("talvane_connections_accepted_total", ()): 4,
            ("talvane_connections_open", ()): 2,
            ("talvane_connections_closed_total", (("cause", "fault"),)): 2,
            ("talvane_connections_closed_total", (("cause", "idle"),)): 0,
            ("talvane_http_get_requests_total", (("page", "/metrics"), ("code", "200"))): 1,
            ("velmora_bus_messages_sent_total", ()): 3,
            ("velmora_bus_messages_delivered_total", ()): 3,
            ("velmora_bus_sinks", ()): 1,
            ("velmora_bus_subscriptions", ()): 1,
            # The listener's inbox: three delivered, one taken.
            ("talvane_inbox_messages", ()): 2,
            ("talvane_get_message_waiting_by_age", (("age", "under_1s"),)): 0,
            ("talvane_delivery_latency_seconds_count", ()): 1,
            ("talvane_delivery_latency_seconds_bucket", (("le", "600"),)): 1,
            ("velmora_build_info", (("version", VERSION),)): 1,
        }
        page = Client(self.host.port)
        self.addCleanup(page.close)
        # The bus delivers on its own threads and a connection is counted closed
        # just after its last reply: read the page until it has settled.
        deadline = time.monotonic() + DEADLINE
        while True:
            status, content_type, text = page.get("/metrics")
            self.assertEqual(status, 200)
            values, families = samples(text)
            wrong = {key: (values.get((key[0], frozenset(key[1]))), want)
                     for key, want in expected.items()
                     if values.get((key[0], frozenset(key[1]))) != want}
            # The page's own GETs count as they repeat.
            wrong.pop(("talvane_http_get_requests_total", (("page", "/metrics"), ("code", "200"))), None)
            if not wrong or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        self.assertEqual(wrong, {}, text)
        self.assertEqual(content_type, "text/plain; version=0.0.4; charset=utf-8")
        self.assertGreater(values[("talvane_received_bytes_total", frozenset())], 0)
        self.assertGreater(values[("talvane_sent_bytes_total", frozenset())], 0)
        self.assertGreater(values[("process_resident_memory_bytes", frozenset())], 0)
        self.assertGreaterEqual(values[("velmora_process_threads", frozenset())], 2)
        self.assertGreater(values[("process_open_fds", frozenset())], 2)
        self.assertGreaterEqual(values[("process_max_fds", frozenset())], values[("process_open_fds", frozenset())])
        self.assertGreaterEqual(values[("process_cpu_seconds_total", frozenset())], 0)
        self.assertLess(abs(values[("process_start_time_seconds", frozenset())] - time.time()), 3600)
        self.assertGreaterEqual(values[("velmora_bus_sink_backlog_high_water_messages", frozenset())], 1)

        for family in families:
            self.assertTrue(family.name.startswith(("talvane_", "velmora_", "process_")), family.name)
            self.assertTrue(family.documentation, family.name + " has its HELP")
            self.assertIn(family.type, ("counter", "gauge", "histogram"), family.name)
        if PROMTOOL:
            lint = subprocess.run([PROMTOOL, "check", "metrics"], input=text, capture_output=True, text=True,
                                  timeout=DEADLINE)
            self.assertEqual((lint.returncode, lint.stdout + lint.stderr), (0, ""))
        for line in text.splitlines():
            if line.startswith("# TYPE ") and line.endswith(" counter"):
                self.assertTrue(line.split()[2].endswith("_total"), line)


if __name__ == "__main__":
    unittest.main(verbosity=2)
