"""The service host in a process of its own, for tests that speak to it from
outside: its own registry root, a NOTIFY_SOCKET to learn that it is ready (as
a Type=notify systemd unit does), stopped by its PID with SIGTERM; and the
kernel's view of its connections, to tell when it has read a request."""

import ctypes
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import time

VALUE_PATH = os.path.join("HKEY_LOCAL_MACHINE", "Software", "Oskavo", "Velmora",
                          "ZRP_DispatcherServicePort")

DEADLINE = 60.0  # generous: waits for events, never a measure of speed

PR_SET_PDEATHSIG = 1


def die_with_parent():
    """In a child before exec: SIGKILL when the test dies, so a test killed by
    its time-out leaves no process behind."""
    ctypes.CDLL(None).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


class Host:
    """velmora-host with the plugin beside it, on its own registry root."""

    def __init__(self, executable, registry=None, args=(), wrapper=(), publishes=True, listens=True):
        """registry: the root of an earlier host, for a restart. `args` follow
        the executable on its command line; `wrapper` comes before it (such as
        ip netns exec NAME), and must exec it in place. publishes: False for a
        host expected to publish no port (self.port is then None). listens:
        False for a host whose endpoint can bind no port, which never reports
        ready."""
        self.dir = tempfile.mkdtemp(prefix="talvane-host-")
        self.registry = registry or os.path.join(self.dir, "registry")
        self.notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        notify_path = os.path.join(self.dir, "notify")
        self.notify.bind(notify_path)
        self.log_path = os.path.join(self.dir, "host.log")
        self.log = open(self.log_path, "w+")
        env = dict(os.environ, VELMORA_REGISTRY_DIR=self.registry, NOTIFY_SOCKET=notify_path)
        self.notifications = []  # every line the host sent to NOTIFY_SOCKET, in order
        self.process = subprocess.Popen(list(wrapper) + [executable] + list(args), env=env, stdin=subprocess.DEVNULL,
                                        stdout=self.log, stderr=subprocess.STDOUT, preexec_fn=die_with_parent)
        try:
            self.ready = self._wait_ready() if listens else None
            self.port = self._wait_port() if publishes and listens else None
        except Exception:
            self.stop()
            raise

    def _wait_ready(self):
        """The host says READY=1 on NOTIFY_SOCKET, as a Type=notify unit needs."""
        deadline = time.monotonic() + DEADLINE
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError("velmora-host exited with %d:\n%s"
                                   % (self.process.returncode, self.log_text()))
            datagram = self._receive_notification(0.2)
            if datagram is not None and "READY=1" in datagram.split("\n"):
                return datagram
        raise RuntimeError("velmora-host sent no READY=1:\n" + self.log_text())

    def _receive_notification(self, timeout):
        readable, _, _ = select.select([self.notify], [], [], timeout)
        if not readable:
            return None
        datagram = self.notify.recv(4096).decode()
        self.notifications.extend(datagram.split("\n"))
        return datagram

    def wait_notification(self, line):
        """Waits until the host has sent exactly `line` (such as "STATUS=...")
        to NOTIFY_SOCKET; False when the deadline passes first."""
        deadline = time.monotonic() + DEADLINE
        while line not in self.notifications:
            if time.monotonic() > deadline or self.process.poll() is not None:
                return False
            self._receive_notification(0.2)
        return True

    def _wait_port(self):
        value = os.path.join(self.registry, VALUE_PATH)
        deadline = time.monotonic() + DEADLINE
        while time.monotonic() < deadline:
            try:
                with open(value) as f:
                    kind, number = f.read().split()
                if kind == "REG_DWORD":
                    return int(number)
            except (FileNotFoundError, ValueError):
                pass
            time.sleep(0.05)
        raise RuntimeError("velmora-host published no port:\n" + self.log_text())

    def log_text(self):
        if not self.log.closed:
            self.log.flush()
        with open(self.log_path) as f:
            return f.read()

    def stop(self):
        """SIGTERM by PID; returns the exit status."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            return self.process.wait(timeout=DEADLINE)
        finally:
            if self.process.poll() is None:
                self.process.kill()
                self.process.wait()
            self.notify.close()
            self.log.close()

    def cleanup(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def close(self):
        """Stops the host and removes its files; raises unless SIGTERM ended it
        with status 0."""
        status = self.stop()
        log = self.log_text()
        self.cleanup()
        if status != 0:
            raise AssertionError("velmora-host exited with %d after SIGTERM:\n%s" % (status, log))

    def connections(self):
        """{client port: (bytes received, bytes not read yet)} of the host's
        established connections, from the kernel's socket table."""
        table = subprocess.run(["ss", "-tniH", "state", "established", "( sport = :%d )" % self.port],
                               capture_output=True, text=True, check=True).stdout
        found = {}
        for head, info in re.findall(r"^(\S.*)\n\s+(.*)$", table, re.MULTILINE):
            unread, _, _, peer = head.split()[:4]
            received = re.search(r"bytes_received:(\d+)", info)
            found[int(peer.rsplit(":", 1)[1])] = (int(received.group(1)) if received else 0, int(unread))
        return found

    def wait_for_request_read(self, before):
        """Waits until, since the snapshot `before` of connections(), a request
        has arrived on some connection and the host has read all of it (the
        request went out in one send). False when the deadline passes first."""
        deadline = time.monotonic() + DEADLINE
        while time.monotonic() < deadline:
            for port, (received, unread) in self.connections().items():
                if received > before.get(port, (0, 0))[0] and unread == 0:
                    return True
            time.sleep(0.01)
        return False
