#!/usr/bin/python3
"""JAX-WS end to end: wsimport generates the client from the published WSDL,
and the Java example of docs/wire.md, cut out of the document, runs it against
the real host and plugin. The JVM connects from a dual-stack IPv6 socket, so
this is also the proof that such callers are identified. Needs a JDK and
Debian's jaxws; skipped without them, except in CI, which installs them."""

import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from hostprocess import DEADLINE, Host  # noqa: E402

HOST = os.environ["TALVANE_HOST"]
WSDL = os.environ["TALVANE_WSDL"]
DOC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "wire.md")
EXPECTED = "greetings: Grüße €\nfault: Invalid SessionToken\n"
RUNTIME = ["jaxws-rt", "jaxws-api", "jaxb-api", "jaxb-runtime", "jws-api", "javax.activation",
           "saaj-impl", "stax-ex", "streambuffer", "mimepull", "istack-commons-runtime",
           "txw2", "gmbal", "glassfish-management-api", "glassfish-pfl-basic",
           "glassfish-pfl-tf"]
TOOLS = {name: shutil.which(name) for name in ("wsimport", "javac", "java")}
MISSING = [name for name, path in TOOLS.items() if path is None]


def example():
    with open(DOC, encoding="utf-8") as f:
        found = re.search(r"<!-- example: Example.java -->\n```java\n(.*?)```\n", f.read(), re.S)
    return found.group(1)


class JavaTest(unittest.TestCase):
    def setUp(self):
        if MISSING:
            if os.environ.get("CI"):
                self.fail("CI installs a JDK and jaxws; missing: %s" % ", ".join(MISSING))
            self.skipTest("no %s (packages default-jdk-headless, jaxws)" % ", ".join(MISSING))
        self.dir = tempfile.mkdtemp(prefix="talvane-java-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def run_tool(self, args, **kwargs):
        result = subprocess.run(args, cwd=self.dir, capture_output=True, text=True,
                                timeout=DEADLINE * 4, stdin=subprocess.DEVNULL, **kwargs)
        self.assertEqual(result.returncode, 0, "%s:\n%s%s" % (args[0], result.stdout,
                                                             result.stderr))
        return result

    def test_generated_client_runs_the_documented_example_over_a_dual_stack_socket(self):
        # Without IPv6 on loopback the JVM falls back to IPv4 sockets, and the
        # test would prove nothing about dual-stack callers.
        with socket.socket(socket.AF_INET6) as probe:
            probe.bind(("::1", 0))
        classpath = ":".join("/usr/share/java/%s.jar" % jar for jar in RUNTIME)
        with open(os.path.join(self.dir, "Example.java"), "w", encoding="utf-8") as f:
            f.write(example())
        for name in ("gen", "classes"):
            os.mkdir(os.path.join(self.dir, name))
        generated = self.run_tool([TOOLS["wsimport"], "-extension", "-Xnocompile", "-d", "gen",
                                   "-p", "example.talvane", os.path.abspath(WSDL)])
        self.assertNotIn("[ERROR]", generated.stdout + generated.stderr)
        sources = [os.path.join(root, name) for root, _, names in os.walk(
            os.path.join(self.dir, "gen")) for name in names if name.endswith(".java")]
        self.run_tool([TOOLS["javac"], "-encoding", "UTF-8", "-nowarn", "-cp", classpath,
                       "-d", "classes"] + sources + ["Example.java"])
        host = Host(HOST)
        try:
            env = dict(os.environ, VELMORA_REGISTRY_DIR=host.registry)
            result = self.run_tool([TOOLS["java"], "-Djava.net.preferIPv4Stack=false",
                                    "-Djava.net.preferIPv6Addresses=true",
                                    "-cp", "classes:" + classpath, "Example",
                                    os.path.abspath(WSDL)], env=env)
            self.assertEqual(result.stdout, EXPECTED, result.stderr)
        finally:
            status = host.stop()
            log = host.log_text()
            host.cleanup()
        self.assertEqual(status, 0, log)
        self.assertNotIn("Authorization failed", log)


if __name__ == "__main__":
    unittest.main(verbosity=2)
