"""How talvane ends, against the real host and plugin: every stop signal a
terminal can send ends the session first, a clean host stop is a clean end
of listen, and the bus's statuses are named."""

import http.client
import os
import queue
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from hostprocess import DEADLINE, Host  # noqa: E402

CLIENT = os.environ["TALVANE_CLIENT"]
HOST = os.environ["TALVANE_HOST"]


class Listener:
    """`talvane listen` in a process of its own, ready once it has subscribed."""

    def __init__(self, registry, args):
        self.process = subprocess.Popen([CLIENT] + args, env=dict(os.environ, VELMORA_REGISTRY_DIR=registry),
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True)
        self.lines = queue.Queue()
        self.stderr = []

        def read():
            for line in self.process.stderr:
                self.stderr.append(line)
                self.lines.put(line)
            self.lines.put(None)
        self.reader = threading.Thread(target=read, daemon=True)
        self.reader.start()
        deadline = time.monotonic() + DEADLINE
        while True:
            line = self.lines.get(timeout=max(0.0, deadline - time.monotonic()))
            if line is None or line.startswith("talvane: listening to "):
                break
        if line is None:
            raise AssertionError("listen did not start: " + "".join(self.stderr))

    def finish(self):
        out = []
        reader = threading.Thread(target=lambda: out.append(self.process.stdout.read()), daemon=True)
        reader.start()
        try:
            self.process.wait(timeout=DEADLINE)
        finally:
            if self.process.poll() is None:
                self.process.kill()
                self.process.wait()
        self.reader.join(DEADLINE)
        reader.join(DEADLINE)
        return self.process.returncode, "".join(out), "".join(self.stderr)


class EndingsTest(unittest.TestCase):
    def setUp(self):
        self.host = Host(HOST)
        self.addCleanup(self.host.close)

    def send(self, *args):
        return subprocess.run([CLIENT, "send"] + list(args), env=dict(os.environ, VELMORA_REGISTRY_DIR=self.host.registry),
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=DEADLINE)

    def test_every_stop_signal_ends_the_session_first(self):
        for name in ("SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT", "SIGUSR1", "SIGUSR2", "SIGPIPE"):
            with self.subTest(name):
                listener = Listener(self.host.registry, ["--debug", "listen", "-t", "ends"])
                listener.process.send_signal(getattr(signal, name))
                status, _, err = listener.finish()
                self.assertEqual(status, 0, err)
                self.assertIn("<<< EndSession (HTTP 200)", err)

    def test_empty_topic_is_named(self):
        sent = self.send("", "hi")
        self.assertEqual(sent.returncode, 12, sent.stderr)
        self.assertIn("empty topic", sent.stderr)


class HostStopTest(unittest.TestCase):
    def test_a_clean_host_stop_ends_plain_listen_cleanly(self):
        host = Host(HOST)
        try:
            listener = Listener(host.registry, ["listen", "-t", "stopping"])
            self.assertEqual(host.stop(), 0, host.log_text())
            status, out, err = listener.finish()
        finally:
            host.stop()
            host.cleanup()
        self.assertEqual((status, out), (0, ""), err)
        self.assertTrue(err.endswith("talvane: the host stopped\n"), err)

    def test_the_poll_answered_at_a_stop_closes_its_connection_cleanly(self):
        host = Host(HOST)
        try:
            with socket.create_connection(("127.0.0.1", host.port), timeout=DEADLINE) as connection:
                token = re.search(rb"Token>([^<]+)<", post(connection, b"")).group(1)
                poll = (b"<ns1:GetMessage><ns1:Request><ns3:Token>%s</ns3:Token></ns1:Request></ns1:GetMessage>"
                        % token)
                connection.sendall(request(poll))
                waiting = "talvane_get_message_waiting 1"
                deadline = time.monotonic() + DEADLINE
                while waiting not in page(host.port, "/metrics") and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertEqual(host.stop(), 0, host.log_text())
                reply = b""
                while True:
                    chunk = connection.recv(65536)  # a reset raises here
                    if not chunk:
                        break
                    reply += chunk
        finally:
            host.stop()
            host.cleanup()
        head = reply.split(b"\r\n\r\n", 1)[0].lower()
        self.assertIn(b"200 ok", head)
        self.assertIn(b"connection: close", head)
        self.assertIn(b"GetMessageResponse", reply)


ENVELOPE = (b'<?xml version="1.0" encoding="UTF-8"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"'
            b' xmlns:ns1="urn:oskavo:velmora:talvane:proxy:1" xmlns:ns3="urn:oskavo:velmora:talvane:contracts:1">'
            b'<s:Body>%s</s:Body></s:Envelope>')


def request(body):
    envelope = ENVELOPE % body
    return (b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml; charset=utf-8\r\n"
            b"Content-Length: %d\r\n\r\n%s" % (len(envelope), envelope))


def post(connection, body):
    """The reply to one request on a kept-alive connection."""
    connection.sendall(request(body))
    data = b""
    while b"\r\n\r\n" not in data:
        data += connection.recv(65536)
    head, rest = data.split(b"\r\n\r\n", 1)
    length = int(re.search(rb"(?i)content-length: *(\d+)", head).group(1))
    while len(rest) < length:
        rest += connection.recv(65536)
    return rest


def page(port, path):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=DEADLINE)
    try:
        connection.request("GET", path)
        return connection.getresponse().read().decode()
    finally:
        connection.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
