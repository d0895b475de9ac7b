#!/usr/bin/python3
"""The examples of docs/wire.md, cut out of the document as they stand and run
against the real service host and plugin, so that what client authors copy
works. Each prints the message it sent itself and the fault of its ended token."""

import os
import re
import shutil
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

# The examples that Debian packages installed by scripts/install-deps.sh can run.
RUNNERS = {
    "zeep_example.py": ["/usr/bin/python3", "-W", "ignore"],
    "suds_example.py": ["/usr/bin/python3", "-W", "ignore"],
    "php_example.php": ["/usr/bin/php"],
}


def examples():
    with open(DOC, encoding="utf-8") as f:
        text = f.read()
    found = re.findall(r"<!-- example: (\S+) -->\n```[a-z]*\n(.*?)```\n", text, re.S)
    return dict(found)


class DocsExamplesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = Host(HOST)
        cls.dir = tempfile.mkdtemp(prefix="talvane-docs-")

    @classmethod
    def tearDownClass(cls):
        status = cls.host.stop()
        log = cls.host.log_text()
        cls.host.cleanup()
        shutil.rmtree(cls.dir, ignore_errors=True)
        if status != 0:
            raise AssertionError("velmora-host exited with %d:\n%s" % (status, log))

    def test_every_runnable_example_is_in_the_document(self):
        self.assertLessEqual(set(RUNNERS), set(examples()))

    def test_examples_run(self):
        found = examples()
        for name, runner in RUNNERS.items():
            with self.subTest(name):
                path = os.path.join(self.dir, name)
                with open(path, "w", encoding="utf-8") as f:
                    f.write(found[name])
                env = dict(os.environ, VELMORA_REGISTRY_DIR=self.host.registry)
                result = subprocess.run(runner + [path, WSDL], env=env, capture_output=True,
                                        text=True, timeout=DEADLINE * 2,
                                        stdin=subprocess.DEVNULL)
                self.assertEqual((result.returncode, result.stdout), (0, EXPECTED),
                                 result.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
