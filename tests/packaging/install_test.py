#!/usr/bin/python3
"""What `cmake --install` lays down works on its own: the host in sbin finds its
runtime library and its plugins in the library folder, the client finds the
WSDL in share/velmora, the units run the host of the prefix they were installed
to and systemd accepts them, and a message goes from the installed send to the
installed listen."""

import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from hostprocess import DEADLINE, Host  # noqa: E402

BUILD = os.environ["TALVANE_BUILD_DIR"]
SYSTEMD_ANALYZE = shutil.which("systemd-analyze")


class InstallTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prefix = tempfile.mkdtemp(prefix="talvane-install-")
        result = subprocess.run(["cmake", "--install", BUILD, "--prefix", cls.prefix],
                                capture_output=True, text=True, timeout=DEADLINE * 2)
        if result.returncode != 0:
            shutil.rmtree(cls.prefix)
            raise AssertionError("cmake --install failed:\n" + result.stdout + result.stderr)
        cls.bin = os.path.join(cls.prefix, "bin")
        cls.sbin = os.path.join(cls.prefix, "sbin")
        found = {}
        for folder, _, files in os.walk(cls.prefix):
            for name in files:
                found.setdefault(name, os.path.join(folder, name))
        cls.found = found

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.prefix)

    def unit(self, kind):
        return os.path.join(self.prefix, "lib", "systemd", kind, "velmora-host.service")

    def test_layout(self):
        libdir = os.path.dirname(self.found["libvelmora_host.so.0.1.0"])
        plugins = os.path.join(libdir, "velmora", "plugins")
        for path in (os.path.join(self.sbin, "velmora-host"), os.path.join(self.bin, "talvane"),
                     os.path.join(libdir, "libvelmora_host.so.0"),
                     os.path.join(plugins, "libTalvane.so"), os.path.join(plugins, "libVelmoraRelay.so"),
                     os.path.join(self.prefix, "etc", "velmora", "velmora-host.conf"),
                     os.path.join(self.prefix, "share", "man", "man8", "velmora-host.8"),
                     os.path.join(self.prefix, "share", "man", "man5", "velmora-host.conf.5")):
            with self.subTest(path):
                self.assertTrue(os.path.isfile(path))
        readelf = subprocess.run(["readelf", "-d", self.found["libvelmora_host.so.0.1.0"]],
                                 capture_output=True, text=True, check=True).stdout
        self.assertIn("Library soname: [libvelmora_host.so.0]", readelf)
        for name in ("DispatcherProxy.wsdl", "ns1.xsd", "ns3.xsd"):
            with self.subTest(name):
                self.assertTrue(os.path.isfile(os.path.join(self.prefix, "share", "velmora",
                                                            name)))
                self.assertFalse(os.path.exists(os.path.join(self.bin, name)))
        for kind in ("system", "user"):
            with self.subTest(kind + " unit"):
                with open(self.unit(kind)) as f:
                    lines = f.read().splitlines()
                self.assertIn("ExecStart=" + os.path.join(self.sbin, "velmora-host"), lines)
                self.assertIn("Type=notify", lines)

    @unittest.skipUnless(SYSTEMD_ANALYZE, "systemd-analyze is not installed")
    def test_systemd_accepts_the_installed_units(self):
        for kind in ("system", "user"):
            with self.subTest(kind):
                result = subprocess.run([SYSTEMD_ANALYZE, "verify", "--man=no", self.unit(kind)],
                                        capture_output=True, text=True, timeout=DEADLINE)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertEqual(result.stderr.strip(), "")

    @unittest.skipUnless(SYSTEMD_ANALYZE, "systemd-analyze is not installed")
    def test_system_unit_is_hardened(self):
        result = subprocess.run([SYSTEMD_ANALYZE, "security", "--offline=true",
                                 self.unit("system")], capture_output=True, text=True,
                                timeout=DEADLINE)
        level = re.search(r"Overall exposure level for \S+: ([0-9.]+)", result.stdout)
        self.assertIsNotNone(level, result.stdout + result.stderr)
        # systemd's own scale: up to 3.9 is "OK", 9.4 was "UNSAFE".
        self.assertLessEqual(float(level.group(1)), 3.9, result.stdout)

    def test_installed_send_reaches_installed_listen(self):
        host = Host(os.path.join(self.sbin, "velmora-host"))
        try:
            env = dict(os.environ, VELMORA_REGISTRY_DIR=host.registry)
            client = os.path.join(self.bin, "talvane")
            listener = subprocess.Popen([client, "listen", "installed", "--count", "1"],
                                        env=env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True)
            try:
                select.select([listener.stderr], [], [], DEADLINE)
                self.assertIn("listening to", listener.stderr.readline())
                sent = subprocess.run([client, "send", "installed", "from the install"],
                                      env=env, stdin=subprocess.DEVNULL, capture_output=True,
                                      text=True, timeout=DEADLINE * 2)
                self.assertEqual(sent.returncode, 0, sent.stderr)
                out, err = listener.communicate(timeout=DEADLINE * 2)
            finally:
                if listener.poll() is None:
                    listener.kill()
                    listener.wait()
            self.assertEqual(listener.returncode, 0, err)
            self.assertIn("Text:         from the install\n", out)
        finally:
            status = host.stop()
            log = host.log_text()
            host.cleanup()
        self.assertEqual(status, 0, log)
        plugins = os.path.join(os.path.dirname(self.found["libvelmora_host.so.0.1.0"]), "velmora", "plugins")
        self.assertIn(os.path.join(plugins, "libTalvane.so"), log)  # not the build's
        self.assertNotIn(os.path.join(BUILD, "bin"), log)


if __name__ == "__main__":
    unittest.main(verbosity=2)
