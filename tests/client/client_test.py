#!/usr/bin/python3
"""The talvane client on its own: how it finds the port, which registries it
refuses, and what it says when there is nothing to talk to. Every case runs the
real script in a process of its own."""

import json
import os
import pwd
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import as_user  # noqa: E402
from hostprocess import DEADLINE  # noqa: E402

CLIENT = os.environ["TALVANE_CLIENT"]
KEY = os.path.join("HKEY_LOCAL_MACHINE", "Software", "Oskavo", "Velmora")
VALUE = "ZRP_DispatcherServicePort"

EXIT_USAGE, EXIT_NO_PORT, EXIT_UNSAFE_REGISTRY, EXIT_NOT_LISTENING = 2, 3, 4, 5


def run(args, env=None, stdin=subprocess.DEVNULL, user=None):
    full_env = dict(os.environ)
    full_env.update(env or {})
    for name, value in list(full_env.items()):
        if value is None:
            del full_env[name]
    return subprocess.run([CLIENT] + args, env=full_env, stdin=stdin, capture_output=True,
                          text=True, timeout=2 * DEADLINE, preexec_fn=as_user.switch_to(user))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class RegistryTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.root = os.path.join(self.dir, "registry")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def publish(self, line):
        key = os.path.join(self.root, KEY)
        os.makedirs(key, mode=0o700)
        with open(os.path.join(key, VALUE), "w") as f:
            f.write(line)
        return key

    def port(self, *extra):
        return run(["port"] + list(extra), env={"VELMORA_REGISTRY_DIR": self.root})

    def test_reads_the_published_port(self):
        self.publish("REG_DWORD 17011\n")
        result = self.port()
        self.assertEqual((result.returncode, result.stdout), (0, "17011\n"), result.stderr)
        record = json.loads(self.port("--json").stdout)
        self.assertEqual(record["port"], 17011)
        self.assertEqual(record["url"], "http://127.0.0.1:17011/")

    def test_missing_or_unusable_values(self):
        cases = [
            ("no root", None, EXIT_NO_PORT, "does not exist"),
            ("no value", "", EXIT_NO_PORT, "no registry value " + VALUE),
            ("string value", "REG_SZ 17008\n", EXIT_NO_PORT, "not a port"),
            ("port 0", "REG_DWORD 0\n", EXIT_NO_PORT, "not a port"),
            ("port too large", "REG_DWORD 70000\n", EXIT_NO_PORT, "not a port"),
            ("empty file", "\n", EXIT_NO_PORT, "not a port"),
        ]
        for name, line, code, text in cases:
            with self.subTest(name):
                shutil.rmtree(self.root, ignore_errors=True)
                if line == "":
                    os.makedirs(os.path.join(self.root, KEY), mode=0o700)
                elif line is not None:
                    self.publish(line)
                result = self.port()
                self.assertEqual(result.returncode, code, result.stderr)
                self.assertIn(text, result.stderr)
                self.assertEqual(result.stdout, "")

    def test_refuses_a_registry_that_others_could_have_planted(self):
        def group_writable_root(key):
            os.chmod(self.root, 0o770)

        def world_writable_key(key):
            os.chmod(os.path.dirname(key), 0o777)

        def symlinked_key(key):
            real = os.path.join(self.dir, "elsewhere")
            os.rename(key, real)
            os.symlink(real, key)

        def symlinked_value(key):
            real = os.path.join(self.dir, "planted")
            os.rename(os.path.join(key, VALUE), real)
            os.symlink(real, os.path.join(key, VALUE))

        def foreign_root(key):
            os.chown(self.root, pwd.getpwnam("nobody").pw_uid, -1)

        def symlinked_root(key):
            real = os.path.join(self.dir, "real-root")
            os.rename(self.root, real)
            os.symlink(real, self.root)

        cases = [
            ("root is a symbolic link", symlinked_root, "is a symbolic link; refused"),
            ("group-writable root", group_writable_root, "may be written by group or others"),
            ("world-writable key", world_writable_key, "may be written by group or others"),
            ("key is a symbolic link", symlinked_key, "refused"),
            ("value is a symbolic link", symlinked_value, "refused"),
        ]
        if os.geteuid() == 0:
            cases.append(("root of another user", foreign_root, "belongs to user"))
        for name, spoil, text in cases:
            with self.subTest(name):
                if os.path.islink(self.root):
                    os.unlink(self.root)
                shutil.rmtree(self.root, ignore_errors=True)
                shutil.rmtree(os.path.join(self.dir, "real-root"), ignore_errors=True)
                spoil(self.publish("REG_DWORD 17008\n"))
                result = self.port("--json")
                self.assertEqual(result.returncode, EXIT_UNSAFE_REGISTRY, result.stderr)
                self.assertEqual(result.stdout, "")
                error = json.loads(result.stderr)
                self.assertIn(text, error["error"])
                self.assertEqual(error["exit"], EXIT_UNSAFE_REGISTRY)

    @unittest.skipUnless(os.geteuid() == 0, "planting as another user needs root")
    def test_refuses_a_root_planted_in_a_shared_place(self):
        # As the registry's own test: above the root, a sticky place that all
        # may write (such as /tmp) holds what anyone made there first.
        shared = os.path.join(self.dir, "shared")
        os.mkdir(shared)
        os.chmod(shared, 0o1777)
        os.chmod(self.dir, 0o755)
        nobody = pwd.getpwnam("nobody").pw_uid

        def planted(mode):
            def plant(path):
                os.mkdir(path)
                os.chmod(path, mode)
                os.chown(path, nobody, nobody)
            return plant

        def planted_link(path):
            os.symlink(self.dir, path)
            os.lchown(path, nobody, nobody)

        def renamable(path):
            os.mkdir(path)
            os.chmod(path, 0o777)

        cases = [
            ("another user's, 0755", planted(0o755), "belongs to user %d in a shared directory" % nobody),
            ("another user's, 0777", planted(0o777), "belongs to user %d in a shared directory" % nobody),
            ("a symbolic link", planted_link, "is a symbolic link in a shared directory"),
            ("ours, but others may rename in it", renamable, "may be written by group or others"),
        ]
        for number, (name, plant, text) in enumerate(cases):
            with self.subTest(name):
                place = os.path.join(shared, "velmora-%d" % number)
                plant(place)
                result = run(["port"], env={"VELMORA_REGISTRY_DIR": os.path.join(place, "registry")})
                self.assertEqual(result.returncode, EXIT_UNSAFE_REGISTRY, result.stderr)
                self.assertIn(place + " " + text, result.stderr)

    @unittest.skipUnless(os.geteuid() == 0, "a listener of another user needs root")
    def test_refuses_a_port_that_another_user_listens_on(self):
        # The host that published the port has gone; another user took it.
        port = free_port()
        listener = subprocess.Popen(
            [sys.executable, "-c",
             "import socket, sys\n"
             "s = socket.socket(socket.AF_INET6)\n"
             "s.bind(('::', %d)); s.listen(1)\n"
             "print('ready', flush=True); sys.stdin.read()" % port],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
            preexec_fn=as_user.switch_to(pwd.getpwnam("nobody")))
        try:
            self.assertEqual(listener.stdout.readline().strip(), "ready")
            self.publish("REG_DWORD %d\n" % port)
            # A dual-stack listener on :: takes connections to every loopback address.
            for host in ([], ["-h", "::1"], ["-h", "127.0.0.2"]):
                with self.subTest(" ".join(host) or "127.0.0.1"):
                    result = run(["send"] + host + ["t", "x"], env={"VELMORA_REGISTRY_DIR": self.root})
                    self.assertEqual(result.returncode, EXIT_UNSAFE_REGISTRY, result.stderr)
                    self.assertIn("belongs to user %d, not to you; refused" % pwd.getpwnam("nobody").pw_uid,
                                  result.stderr)
        finally:
            listener.stdin.close()
            listener.wait(timeout=60)

    def test_root_of_another_user_when_not_root(self):
        if os.geteuid() == 0:
            self.skipTest("covered by the table as root")
        result = run(["port"], env={"VELMORA_REGISTRY_DIR": "/"})
        self.assertEqual(result.returncode, EXIT_UNSAFE_REGISTRY, result.stderr)

    def test_root_is_chosen_as_the_host_chooses_it(self):
        runtime = os.path.join(self.dir, "runtime")
        uid = os.geteuid()
        cases = [
            ("explicit", {"VELMORA_REGISTRY_DIR": self.root}, self.root),
        ]
        if uid == 0:
            cases.append(("root", {"VELMORA_REGISTRY_DIR": "", "XDG_RUNTIME_DIR": runtime},
                          "/run/velmora/registry"))
        else:
            cases += [
                ("runtime dir", {"VELMORA_REGISTRY_DIR": "", "XDG_RUNTIME_DIR": runtime},
                 os.path.join(runtime, "velmora", "registry")),
                ("no runtime dir", {"VELMORA_REGISTRY_DIR": None, "XDG_RUNTIME_DIR": ""},
                 "/tmp/velmora-%d/registry" % uid),
            ]
        for name, env, expected in cases:
            with self.subTest(name):
                result = run(["--json", "port"], env=env)
                # Whatever the state of that registry, the answer names it.
                if result.returncode == 0:
                    named = os.path.dirname(json.loads(result.stdout)["registryValue"])
                    self.assertEqual(named, os.path.join(expected, KEY))
                else:
                    self.assertEqual(json.loads(result.stderr)["registry"], expected)


class WithoutEndpointTest(unittest.TestCase):
    """What the client says before any SOAP reply comes back."""

    def test_nothing_listening(self):
        port = free_port()
        for command in (["send", "t", "x"], ["listen", "t", "--count", "1"]):
            with self.subTest(command[0]):
                result = run(["--port", str(port)] + command)
                self.assertEqual(result.returncode, EXIT_NOT_LISTENING, result.stderr)
                self.assertIn("nothing is listening on 127.0.0.1:%d" % port, result.stderr)

    def test_refused_before_sending(self):
        port = ["--port", str(free_port())]
        cases = [
            ("priority not a number", ["send", "t", "x", "--priority", "high"], EXIT_USAGE, ""),
            ("priority beyond 32 bits", ["send", "t", "x", "--priority", "2147483648"],
             EXIT_USAGE, "32-bit"),
            ("unknown delivery mode", ["send", "t", "x", "--delivery-mode", "often"],
             EXIT_USAGE, "delivery mode"),
            ("text XML cannot carry", ["send", "t", "bell \x07"], EXIT_USAGE,
             "characters that XML cannot carry"),
            ("malformed --xml", ["send", "t", "--xml", "<a><b></a>"], EXIT_USAGE,
             "not one well-formed element"),
            ("payload and --no-payload", ["send", "t", "x", "--no-payload"], EXIT_USAGE,
             "not both"),
            ("no topic to listen to", ["listen"], EXIT_USAGE, "no topic"),
            ("no topic to send to", ["send", "-m", "x"], EXIT_USAGE, "no topic"),
            ("two payloads", ["send", "t", "x", "-m", "y"], EXIT_USAGE, "not both"),
            ("three payloads", ["send", "-t", "t", "-m", "y", "-f", "z", "-l"], EXIT_USAGE,
             "not all of"),
            ("--repeat with -l", ["send", "-t", "t", "-l", "--repeat", "2"], EXIT_USAGE,
             "--repeat"),
            ("--repeat 0", ["send", "t", "x", "--repeat", "0"], EXIT_USAGE, "positive"),
            ("one --message-id for many", ["send", "t", "x", "--repeat", "2", "--message-id",
                                           "6b1f0c7e-2a4d-4f7e-9a51-0d3c8e6f9b21"],
             EXIT_USAGE, "--message-id"),
            ("-f of a missing file", ["send", "t", "-f", os.path.join(os.sep, "nonexistent")],
             EXIT_USAGE, "cannot read"),
            ("-v with -o", ["listen", "-t", "t", "-v", "-o"], EXIT_USAGE, "not allowed"),
            ("negative count", ["listen", "t", "--count", "-1"], EXIT_USAGE, ""),
        ]
        for name, args, code, text in cases:
            with self.subTest(name):
                result = run(port + args)
                self.assertEqual(result.returncode, code, result.stderr)
                self.assertIn(text, result.stderr)

    def test_mosquitto_letters_mean_the_same_or_are_refused(self):
        port = free_port()
        nowhere = "nothing is listening on 127.0.0.1:%d" % port
        cases = [  # (arguments, exit code, text on standard error)
            (["listen", "-p", str(port), "x", "-C", "1"], EXIT_NOT_LISTENING, nowhere),
            (["send", "-h", "127.0.0.1", "-p", str(port), "-t", "t", "-m", "x"], EXIT_NOT_LISTENING, nowhere),
            (["send", "-h", "localhost", "-p", str(port), "t", "x"], EXIT_NOT_LISTENING, nowhere),
            (["send", "-h", "::1", "-p", str(port), "t", "x"], EXIT_NOT_LISTENING, "[::1]:%d" % port),
            (["send", "-h", "192.0.2.1", "-t", "t", "-m", "x"], EXIT_USAGE, "loopback only"),
            (["send", "-t", "t", "-m", "x", "-h"], EXIT_USAGE, "help is --help"),
            (["send", "-t", "t", "-q", "1", "-m", "x"], EXIT_USAGE, "-q: no QoS levels: use --delivery-mode"),
            (["listen", "-t", "t", "-q", "1"], EXIT_USAGE, "no QoS levels"),
            (["send", "-t", "t", "-r", "-m", "x"], EXIT_USAGE, "-r: no retained messages"),
            (["send", "-t", "t", "-u", "me", "-m", "x"], EXIT_USAGE, "-u: no user names"),
            (["send", "-t", "t", "-P", "secret", "-m", "x"], EXIT_USAGE, "-P: no passwords"),
            (["listen", "-t", "t", "-i", "me"], EXIT_USAGE, "-i: no client ids"),
            (["listen", "-t", "t", "-c"], EXIT_USAGE, "-c: no persistent sessions"),
            (["send", "-t", "t", "--cafile", "ca.pem", "-m", "x"], EXIT_USAGE, "--cafile: no TLS"),
            (["listen", "-t", "t", "-n", "5"], EXIT_USAGE, "the count is -C N"),
            (["send", "t", "x", "--wsdl", "x.wsdl"], EXIT_USAGE, "reads no WSDL"),
        ]
        for args, code, text in cases:
            with self.subTest(" ".join(args)):
                result = run(args)
                self.assertEqual(result.returncode, code, result.stderr)
                self.assertIn(text, result.stderr)
                if ": no " in text:
                    self.assertEqual(len(result.stderr.splitlines()), 1, "a one-line reason")

    def test_wildcards_are_noted_as_plain_topics(self):
        port = ["--port", str(free_port())]
        for args in (["listen", "-t", "a/#"], ["listen", "+/b"], ["send", "-t", "#", "-m", "x"]):
            with self.subTest(" ".join(args)):
                result = run(port + args)
                self.assertEqual(result.returncode, EXIT_NOT_LISTENING, result.stderr)
                self.assertIn("note: topics match exactly", result.stderr)
        result = run(port + ["listen", "-t", "a/b#"])
        self.assertNotIn("note:", result.stderr)

    def test_a_payload_over_the_bound_is_refused_before_connecting(self):
        with tempfile.NamedTemporaryFile("w", suffix=".txt") as big:
            big.write("x" * (16 * 1024 * 1024))
            big.flush()
            result = run(["--port", str(free_port()), "send", "-t", "t", "-f", big.name])
        self.assertEqual(result.returncode, EXIT_USAGE, result.stderr)
        self.assertIn("at most 16 MiB (16777216 bytes)", result.stderr)

    def test_help_everywhere(self):
        for command in ([], ["port"], ["listen"], ["send"]):
            with self.subTest(" ".join(command) or "talvane"):
                result = run(command + ["--help"])
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn("usage: talvane", result.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
