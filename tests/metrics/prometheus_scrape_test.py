#!/usr/bin/python3
"""Debian's own Prometheus, running as its own user `prometheus`, scrapes a host
of another user (root here) that names it in metrics_readers: its HTTP API shows
the target up and a counter's value. The same reader is still refused a session,
and a user that is no reader is refused the page."""

import http.client
import json
import os
import pwd
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from as_user import switch_to  # noqa: E402
from hostprocess import DEADLINE, Host  # noqa: E402

HOST = os.environ["TALVANE_HOST"]
PROMETHEUS = shutil.which("prometheus")

# An empty Body is a BeginSession.
BEGIN_SESSION = b'<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body/></s:Envelope>'


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def as_user(user, code):
    """Runs a short Python program as `user`; its standard output."""
    return subprocess.run([sys.executable, "-c", code], preexec_fn=switch_to(user), capture_output=True,
                          text=True, timeout=DEADLINE).stdout


@unittest.skipUnless(os.geteuid() == 0, "running Prometheus as its own user needs root")
@unittest.skipUnless(PROMETHEUS, "Debian's prometheus is not installed")
class PrometheusScrapeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.reader = pwd.getpwnam("prometheus")
        cls.dir = tempfile.mkdtemp(prefix="talvane-prometheus-")
        config = os.path.join(cls.dir, "host.conf")
        with open(config, "w") as f:
            f.write("[host]\nmetrics_readers = prometheus\n")
        os.chmod(config, 0o600)
        cls.host = Host(HOST, args=["--config", config])

        scraper = os.path.join(cls.dir, "scraper")
        os.mkdir(scraper)
        with open(os.path.join(scraper, "prometheus.yml"), "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                    "scrape_configs:\n  - job_name: velmora-host\n    static_configs:\n"
                    "      - targets: ['127.0.0.1:%d']\n" % cls.host.port)
        os.chmod(cls.dir, 0o755)
        os.chown(scraper, cls.reader.pw_uid, cls.reader.pw_gid)
        cls.api = free_port()
        cls.log = open(os.path.join(cls.dir, "prometheus.log"), "w+")
        cls.prometheus = subprocess.Popen(
            [PROMETHEUS, "--config.file=" + os.path.join(scraper, "prometheus.yml"),
             "--storage.tsdb.path=" + os.path.join(scraper, "data"),
             "--web.listen-address=127.0.0.1:%d" % cls.api],
            cwd=scraper, preexec_fn=switch_to(cls.reader), stdin=subprocess.DEVNULL,
            stdout=cls.log, stderr=subprocess.STDOUT)

    @classmethod
    def tearDownClass(cls):
        cls.prometheus.terminate()
        try:
            cls.prometheus.wait(timeout=DEADLINE)
        finally:
            if cls.prometheus.poll() is None:
                cls.prometheus.kill()
                cls.prometheus.wait()
            cls.log.close()
            cls.host.close()
            shutil.rmtree(cls.dir, ignore_errors=True)

    def ask(self, path, **query):
        connection = http.client.HTTPConnection("127.0.0.1", self.api, timeout=DEADLINE)
        try:
            connection.request("GET", path + "?" + urllib.parse.urlencode(query))
            return json.loads(connection.getresponse().read())
        finally:
            connection.close()

    def eventually(self, find):
        deadline = time.monotonic() + DEADLINE * 2
        found = None
        while time.monotonic() < deadline:
            try:
                found = find()
            except (OSError, ValueError, KeyError, IndexError):
                found = None
            if found:
                return found
            if self.prometheus.poll() is not None:
                break
            time.sleep(0.2)
        self.log.seek(0)
        self.fail("Prometheus did not get there:\n" + self.log.read()[-4000:])

    def test_the_target_is_up_and_its_counters_are_read(self):
        targets = self.eventually(lambda: [t for t in self.ask("/api/v1/targets")["data"]["activeTargets"]
                                           if t["health"] == "up"])
        self.assertEqual(targets[0]["labels"]["job"], "velmora-host")

        def scraped_metrics_pages():
            result = self.ask("/api/v1/query", query='talvane_http_get_requests_total{page="/metrics",code="200"}')
            values = result["data"]["result"]
            return values and float(values[0]["value"][1]) >= 1 and values
        self.assertGreaterEqual(float(self.eventually(scraped_metrics_pages)[0]["value"][1]), 1)

    def test_a_reader_gets_no_session_and_another_user_no_page(self):
        probe = ("import http.client, sys\n"
                 "c = http.client.HTTPConnection('127.0.0.1', %d, timeout=60)\n"
                 "c.request(sys.argv[1] if len(sys.argv) > 1 else %r, %r, %r, {'Content-Type': 'text/xml'})\n"
                 "r = c.getresponse(); body = r.read()\n"
                 "print(r.status, b'Authorization failed' in body)\n")
        post = probe % (self.host.port, "POST", "/", BEGIN_SESSION)
        self.assertEqual(as_user(self.reader, post).split(), ["500", "True"])
        for user, page, status in ((self.reader, "/metrics", "200"), (self.reader, "/nothing", "403"),
                                   (pwd.getpwnam("nobody"), "/metrics", "403")):
            with self.subTest(user=user.pw_name, page=page):
                get = probe % (self.host.port, "GET", page, b"")
                self.assertEqual(as_user(user, get).split()[0], status)


if __name__ == "__main__":
    unittest.main(verbosity=2)
