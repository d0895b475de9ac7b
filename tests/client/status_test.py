"""`talvane status` and what the host tells about itself, against the real
host and plugin: the table and --json of a healthy host, the status line the
service manager gets, another user refused, and a host that bound no port."""

import http.client
import json
import os
import pwd
import signal
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from as_user import switch_to  # noqa: E402
from hostprocess import DEADLINE, Host  # noqa: E402

CLIENT = os.environ["TALVANE_CLIENT"]
HOST = os.environ["TALVANE_HOST"]

BEGIN_SESSION = ('<?xml version="1.0" encoding="UTF-8"?>'
                 '<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body/></s:Envelope>')


def talvane(host_registry, *args, user=None):
    env = dict(os.environ, VELMORA_REGISTRY_DIR=host_registry)
    return subprocess.run([CLIENT] + list(args), env=env, capture_output=True, text=True,
                          timeout=DEADLINE, preexec_fn=switch_to(user))


class HealthyHostTest(unittest.TestCase):
    def setUp(self):
        self.host = Host(HOST)
        self.addCleanup(self.host.close)

    def test_the_table_json_and_the_status_line_follow_the_sessions(self):
        listening = "STATUS=Listening on 127.0.0.1:%d, " % self.host.port
        self.assertTrue(self.host.wait_notification(listening + "0 sessions open"), self.host.notifications)
        connection = http.client.HTTPConnection("127.0.0.1", self.host.port, timeout=DEADLINE)
        self.addCleanup(connection.close)
        connection.request("POST", "/", BEGIN_SESSION, {"Content-Type": "text/xml; charset=utf-8"})
        self.assertEqual(connection.getresponse().read().count(b"Token>"), 2)
        self.assertTrue(self.host.wait_notification(listening + "1 session open"), self.host.notifications)

        shown = talvane(self.host.registry, "status")
        self.assertEqual(shown.returncode, 0, shown.stderr)
        rows = dict(line.split(None, 1) for line in shown.stdout.splitlines())
        self.assertEqual(rows["endpoint"], "127.0.0.1:%d, listening" % self.host.port)
        self.assertTrue(rows["health"].startswith("ok: "), rows["health"])
        self.assertTrue(rows["sessions"].startswith("1 open, 1 opened"), rows["sessions"])

        shown = talvane(self.host.registry, "--json", "status")
        self.assertEqual(shown.returncode, 0, shown.stderr)
        status = json.loads(shown.stdout)
        self.assertTrue(status["healthy"])
        self.assertEqual(status["port"], self.host.port)
        self.assertEqual(status["metrics"]["talvane_sessions_open"], 1)
        self.assertEqual(status["metrics"]["talvane_begin_session_callers_total"]["result=authorized"], 1)

    def test_the_relays_durable_path_is_a_row_and_an_object(self):
        shown = talvane(self.host.registry, "status")
        self.assertNotIn("persistent", dict(line.split(None, 1) for line in shown.stdout.splitlines()))
        # As the relay writes it, beside its status.
        relay = os.path.join(self.host.registry, "HKEY_LOCAL_MACHINE", "Software", "Oskavo", "Velmora", "Relay")
        os.makedirs(relay, mode=0o700, exist_ok=True)
        with open(os.path.join(relay, "Persistent"), "w") as value:
            value.write("REG_SZ p.published=12 p.acked=10 p.retried=1 p.pending_bytes=2048 p.dropped.bound=0"
                        " p.dropped.age=1 p.received=7 p.redelivered=0 p.delivered=5 p.for_nobody=2"
                        " p.before_start=0 p.skipped=0 p.consumer=subscribed p.ack_floor=7 p.consumer_pending=3\n")

        shown = talvane(self.host.registry, "status")
        self.assertEqual(shown.returncode, 0, shown.stderr)
        rows = dict(line.split(None, 1) for line in shown.stdout.splitlines())
        self.assertEqual(rows["persistent"],
                         "consumer subscribed, acknowledged to 7, 3 in the stream for it; published 12, stored 10,"
                         " 2.0 KiB held, 1 resent, dropped 0 by the bound and 1 by age; received 7, delivered 5,"
                         " 2 for nobody")
        shown = talvane(self.host.registry, "--json", "status")
        persistent = json.loads(shown.stdout)["persistent"]
        self.assertEqual((persistent["consumer"], persistent["ack_floor"], persistent["dropped.age"]),
                         ("subscribed", 7, 1))

    def test_a_supervisor_that_reads_nothing_more_holds_nothing_up(self):
        # The notify socket queues ten datagrams; past them, a send that waits
        # would stop the accept thread, and the host's stop, for good.
        connection = http.client.HTTPConnection("127.0.0.1", self.host.port, timeout=DEADLINE)
        self.addCleanup(connection.close)
        for _ in range(50):
            connection.request("POST", "/", BEGIN_SESSION, {"Content-Type": "text/xml; charset=utf-8"})
            reply = connection.getresponse()
            reply.read()
            self.assertEqual(reply.status, 200)
            time.sleep(0.3)  # the status goes at most once a second: 15 of them
        self.assertEqual(self.host.stop(), 0, "the host stopped within the deadline")

    def test_another_user_is_refused_the_pages(self):
        if os.geteuid() != 0:
            self.skipTest("running the client as nobody needs root")
        shown = talvane(self.host.registry, "status", "--port", str(self.host.port), user=pwd.getpwnam("nobody"))
        self.assertEqual(shown.returncode, 18, shown.stdout + shown.stderr)
        self.assertIn("refused its pages", shown.stderr)


class NoPortBoundTest(unittest.TestCase):
    def test_the_host_says_it_does_not_listen_and_status_fails(self):
        holders = []
        for port in range(17008, 17020):
            holder = socket.socket()
            # Earlier tests' connections may sit in TIME_WAIT on these ports.
            holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            holder.bind(("127.0.0.1", port))
            holder.listen(1)
            holders.append(holder)
        self.addCleanup(lambda: [h.close() for h in holders])
        host = Host(HOST, publishes=False, listens=False)
        self.addCleanup(host.cleanup)

        why = "no port of 127.0.0.1:17008-17019 could be bound (Address already in use)"
        self.assertTrue(host.wait_notification("STATUS=Not listening: " + why), host.notifications)
        self.assertIn("DispatcherProxyServer[282] -> DISPATCHER_PROXY_SERVER: not listening: " + why,
                      host.log_text().splitlines())
        shown = talvane(host.registry, "status")
        self.assertEqual(shown.returncode, 3, "no port in the registry: " + shown.stdout + shown.stderr)
        # STOPPING=1 follows whatever the host sent before: up to it, no READY=1.
        host.process.send_signal(signal.SIGTERM)
        self.assertEqual(host.process.wait(timeout=DEADLINE), 0)
        while host._receive_notification(0) is not None:
            pass
        self.assertIn("STOPPING=1", host.notifications)
        self.assertNotIn("READY=1", host.notifications)
        host.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
