"""The sections of bench/run: starts the servers, runs the load generators and
the client benchmarks, and prints one table of figures with their baselines
measured in the same run, and their ratios.

Run through bench/run, which installs and builds first:
    bench/run_bench.py --build DIR [--quick]
"""

import argparse
import http.client
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

from client_bench import client_rows
from loopback_ports import free_port, wait_listening

FULL = {
    "wrk_seconds": 2, "wrk_repeats": 7,
    "latency_rounds": 5000, "latency_passes": 20,
    "fanout_sessions": 1000, "fanout_rounds": 15,
    "scale_levels": "1000,5000,10000", "burst_connections": 10000,
    "callerid_rounds": 51,
    "metrics_sessions": 10000, "metrics_rounds": 501,
    "budget": {"throughput": 420, "previous": 240, "latency": 150, "fanout": 120, "scale": 300, "callerid": 60,
               "relay": 400, "relay-delay": 90, "relay-soap": 300,
               "counters": 240, "metrics": 120, "client": 120},
    "relay_rounds": 5000, "relay_messages": 200000, "relay_outage_s": 30, "relay_wrk_pairs": 11,
}
QUICK = {
    "wrk_seconds": 1, "wrk_repeats": 1,
    "latency_rounds": 500, "latency_passes": 5,
    "fanout_sessions": 1000, "fanout_rounds": 4,
    "scale_levels": "1000", "burst_connections": 2000,
    "callerid_rounds": 11,
    "metrics_sessions": 10000, "metrics_rounds": 101,
    "budget": {"throughput": 60, "previous": 60, "latency": 30, "fanout": 60, "scale": 90, "callerid": 20,
               "relay": 120, "relay-delay": 60, "relay-soap": 120,
               "counters": 60, "metrics": 90, "client": 60},
    "relay_rounds": 500, "relay_messages": 50000, "relay_outage_s": 5, "relay_wrk_pairs": 1,
}
CONNECTIONS = [1, 16, 256]
# The delay section's links, inside the two namespaces it makes and nowhere else.
DELAY_SUBNET = "10.232."
WRK_THREADS = 8
MINIMAL_TOKEN = "00000000-0000-4000-8000-000000000000"
REGISTRY_VALUE = "HKEY_LOCAL_MACHINE/Software/Oskavo/Velmora/ZRP_DispatcherServicePort"


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def log(text):
    print(text, file=sys.stderr, flush=True)


def log_pairs(figure, ours, theirs, ratio):
    log("  %s: %.0f vs %.0f, paired ratio %.3f (pairs %s)" % (
        figure, statistics.median(ours), statistics.median(theirs), ratio,
        " ".join("%.3f" % (a / b) for a, b in zip(ours, theirs))))


class Servers:
    """Every process started here, stopped by its own pid at the end."""

    def __init__(self, workdir):
        self.workdir = workdir
        self.running = []

    def start(self, name, argv, env=None):
        out = open(os.path.join(self.workdir, name + ".log"), "ab")
        process = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT, env=env,
                                   cwd=self.workdir)
        out.close()
        self.running.append(process)
        return process

    def stop(self, process, seconds=30):
        if process.poll() is None:
            os.kill(process.pid, signal.SIGTERM)
            try:
                process.wait(timeout=seconds)
            except subprocess.TimeoutExpired:
                os.kill(process.pid, signal.SIGKILL)
                process.wait(timeout=seconds)
        if process in self.running:
            self.running.remove(process)

    def stop_all(self):
        for process in list(self.running):
            self.stop(process)


def run(argv, seconds, env=None):
    """Runs a client to its end. It gets a process group of its own, which is
    killed afterwards whatever happened, so that a server it started (the scale
    section's) cannot outlive it, also not after a time-out."""
    process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
                               start_new_session=True)
    try:
        out, err = process.communicate(timeout=seconds)
    finally:
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        process.wait()
    if process.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (argv[0], process.returncode, err.strip()[-800:]))
    return out


def resident_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS for process %d" % pid)


def results_of(output):
    figures = {}
    for line in output.splitlines():
        words = line.split(None, 2)
        if len(words) == 3 and words[0] == "RESULT":
            figures[words[1]] = float(words[2])
        elif len(words) == 3 and words[0] == "NOTE":
            figures[words[1]] = words[2]
        elif len(words) == 2 and words[0] == "TOKEN":
            figures["token"] = words[1]
    return figures


class Table:
    def __init__(self, verdicts=True):
        self.rows = []
        self.notes = []
        # A quick run's single short pairs say too little for a verdict.
        self.verdicts = verdicts

    def add(self, section, figure, ours, baseline_name, baseline, unit, target=None, higher_is_better=False,
            ratio=None, limit=None):
        """`target` bounds the ratio; `limit` bounds the figure itself, in its unit."""
        if ratio is None and ours is not None and baseline:
            ratio = ours / baseline
        verdict = ""
        if not self.verdicts:
            target = limit = None
        if target is not None and ratio is not None:
            met = ratio >= target if higher_is_better else ratio <= target
            verdict = ("%s %.2f: %s" % (">=" if higher_is_better else "<=", target, "met" if met else "MISSED"))
        if limit is not None and ours is not None:
            verdict = "<= %g %s: %s" % (limit, unit, "met" if ours <= limit else "MISSED")
        self.rows.append((section, figure, ours, baseline_name, baseline, unit, ratio, verdict))

    def skip(self, section, figure, why):
        self.rows.append((section, figure, None, why, None, "", None, ""))

    def render(self):
        def number(value):
            if value is None:
                return "-"
            if abs(value) >= 1000:
                return "{:,.0f}".format(value)
            if abs(value) >= 10:
                return "%.1f" % value
            return "%.3g" % value

        header = ("section", "figure", "Talvane", "baseline", "baseline figure", "unit", "ratio", "target")
        lines = [header, tuple("---" for _ in header)]
        for section, figure, ours, baseline_name, baseline, unit, ratio, verdict in self.rows:
            lines.append((section, figure, number(ours), baseline_name, number(baseline), unit,
                          "-" if ratio is None else "%.2f" % ratio, verdict))
        widths = [max(len(line[i]) for line in lines) for i in range(len(header))]
        text = []
        for line in lines:
            if line[0] == "---":
                text.append("|" + "|".join("-" * (w + 2) for w in widths) + "|")
            else:
                text.append("| " + " | ".join(cell.ljust(w) for cell, w in zip(line, widths)) + " |")
        return "\n".join(text)


class DelayedLink:
    """Two network namespaces made here, `client` and `engine`, joined twice: by a
    plain veth pair and by two vde_switch instances with a wirefilter between them
    that adds a delay each way. Their addresses exist only inside these
    namespaces; everything is removed again by the PIDs and names made here."""

    def __init__(self, workdir):
        tag = "rd%d" % os.getpid()
        self.dir = os.path.join(workdir, "delay")
        self.client, self.engine = tag + "c", tag + "e"
        self.tag = tag
        self.pids = []
        self.filter_pid = None

    def __enter__(self):
        os.makedirs(self.dir, exist_ok=True)
        try:
            self.setup()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def setup(self):
        ip = lambda *args: run(["ip"] + list(args), 30)  # noqa: E731
        for ns in (self.client, self.engine):
            ip("netns", "add", ns)
            ip("-n", ns, "link", "set", "lo", "up")
        ip("link", "add", self.tag + "f0", "type", "veth", "peer", "name", self.tag + "f1")
        for end, ns, address in ((self.tag + "f0", self.client, DELAY_SUBNET + "1.1"),
                                 (self.tag + "f1", self.engine, DELAY_SUBNET + "1.2")):
            ip("link", "set", end, "netns", ns)
            ip("-n", ns, "addr", "add", address + "/24", "dev", end)
            ip("-n", ns, "link", "set", end, "up")
        for side, ns, address in (("c", self.client, DELAY_SUBNET + "2.1"), ("e", self.engine, DELAY_SUBNET + "2.2")):
            tap = self.tag + "t" + side
            pidfile = os.path.join(self.dir, "sw%s.pid" % side)
            # Daemons of their own session: stopped below by the PIDs they write.
            subprocess.run(["vde_switch", "-d", "-s", os.path.join(self.dir, "sw" + side), "-t", tap, "-p", pidfile],
                           check=True, timeout=30, stdin=subprocess.DEVNULL)
            self.pids.append(self.read_pid(pidfile))
            ip("link", "set", tap, "netns", ns)
            ip("-n", ns, "addr", "add", address + "/24", "dev", tap)
            ip("-n", ns, "link", "set", tap, "up")

    @staticmethod
    def read_pid(pidfile):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                with open(pidfile) as f:
                    return int(f.read().split()[0])
            except (OSError, ValueError, IndexError):
                time.sleep(0.05)
        raise RuntimeError("no pid in " + pidfile)

    def set_delay(self, ms):
        """Replaces the wirefilter with one that adds `ms` each way."""
        self.stop_filter()
        pidfile = os.path.join(self.dir, "wf.pid")
        if os.path.exists(pidfile):
            os.unlink(pidfile)
        subprocess.run(["wirefilter", "-v", "%s:%s" % (os.path.join(self.dir, "swc"), os.path.join(self.dir, "swe")),
                        "-d", str(ms), "--daemon", "--pidfile", pidfile], check=True, timeout=30,
                       stdin=subprocess.DEVNULL)
        self.filter_pid = self.read_pid(pidfile)
        time.sleep(0.5)

    def stop_filter(self):
        if self.filter_pid:
            stop_pid(self.filter_pid)
            self.filter_pid = None

    def __exit__(self, *exc):
        self.stop_filter()
        for pid in self.pids:
            stop_pid(pid)
        for ns in (self.client, self.engine):
            subprocess.run(["ip", "netns", "del", ns], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return False


def pin(pid, cpus):
    """Moves every thread of the process to `cpus`; the threads it starts later
    inherit them."""
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            os.sched_setaffinity(int(tid), cpus)
        except OSError:
            pass  # a thread that has just ended


def machine_split():
    """The cores of "this machine" and those of "the others" (the engine's server
    and the other host), which on a real domain run elsewhere; None when there
    are too few cores to split."""
    cores = sorted(os.sched_getaffinity(0))
    if len(cores) < 6:
        return None
    others = max(2, len(cores) // 3)
    return set(cores[:-others]), set(cores[-others:])


def host_and_client_cores():
    """The cores of the servers measured (the endpoint and its baselines alike)
    and those of the client that measures them: halves of this process's."""
    cores = sorted(os.sched_getaffinity(0))
    if len(cores) < 4:
        return set(cores), set(cores)
    half = len(cores) // 2
    return set(cores[:half]), set(cores[half:])


def core_list(cpus):
    return ",".join(str(c) for c in sorted(cpus))


def stop_pid(pid):
    """SIGTERM, then SIGKILL after 5 s, for a process started here."""
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return
        time.sleep(0.05)
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


class Bench:
    def __init__(self, build, quick, previous=None, uncounted=None):
        self.bin = os.path.abspath(os.path.join(build, "bin"))
        self.previous_bin = os.path.abspath(os.path.join(previous, "bin")) if previous else None
        # The same sources built with the plugin's counters compiled out: the
        # baseline of what counting costs.
        self.uncounted_bin = os.path.abspath(os.path.join(uncounted, "bin")) if uncounted else None
        self.settings = QUICK if quick else FULL
        self.quick = quick
        self.workdir = tempfile.mkdtemp(prefix="talvane-bench-")
        self.servers = Servers(self.workdir)
        self.relay_counters_files = []
        self.table = Table(verdicts=not quick)
        self.endpoint = None
        self.endpoint_port = 0
        self.minimal_port = 0
        self.lua = os.path.join(os.path.dirname(os.path.abspath(__file__)), "soap_request.lua")

    def tool(self, name):
        return os.path.join(self.bin, name)

    def endpoint_env(self, name):
        env = dict(os.environ)
        registry = os.path.join(self.workdir, name + "-registry")
        env["VELMORA_REGISTRY_DIR"] = registry
        return env, registry

    def start_endpoint(self, name, host=None):
        env, registry = self.endpoint_env(name)
        process = self.servers.start(name, [host or self.tool("velmora-host")], env=env)
        deadline = time.monotonic() + 20
        port = 0
        value = os.path.join(registry, REGISTRY_VALUE)
        while time.monotonic() < deadline and port == 0:
            try:
                with open(value) as f:
                    kind, number = f.read().split()
                    port = int(number) if kind == "REG_DWORD" else 0
            except (OSError, ValueError):
                time.sleep(0.05)
        if port == 0 or not wait_listening(port):
            raise RuntimeError("the endpoint did not publish a port; see %s.log" % name)
        return process, port

    def start_minimal(self, name, extra=()):
        port = free_port()
        process = self.servers.start(name, [self.tool("minimal_soap_server"), "--port", str(port),
                                            "--lifetime", "1800"] + list(extra))
        if not wait_listening(port):
            raise RuntimeError("the minimal server did not start")
        return process, port

    def bench(self, *args, seconds=300):
        return results_of(run([self.tool("endpoint_bench")] + [str(a) for a in args], seconds))

    # ------------------------------------------------------------ sections

    def wrk(self, port, operation, token, connections, cpus=None):
        threads = min(WRK_THREADS, connections)
        pinned = ["taskset", "-c", core_list(cpus)] if cpus else []
        output = run(pinned + ["wrk", "-t%d" % threads, "-c%d" % connections, "-d%ds" % self.settings["wrk_seconds"],
                               "-s", self.lua, "http://127.0.0.1:%d/" % port, "--", operation, token],
                     self.settings["wrk_seconds"] + 60)
        rate = float(re.search(r"Requests/sec:\s+([\d.]+)", output).group(1))
        bad = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", output)
        if bad:
            raise RuntimeError("%s answered %s non-2xx replies" % (operation, bad.group(1)))
        return rate

    @staticmethod
    def paired(theirs, ours, pairs, take_turns=False):
        """Runs `theirs` and `ours` (each gives a rate) in pairs, one right after
        the other, so that both see the same machine, after a warm-up pair that
        is dropped; with take_turns the pairs alternate which goes first, so
        that a drift within a pair falls on both alike. Our rates, theirs, and
        the median of the pairs' ratios."""
        mine, other = [], []
        for repeat in range(pairs + 1):
            if not take_turns or repeat % 2 == 0:
                b, a = theirs(), ours()
            else:
                a, b = ours(), theirs()
            if repeat > 0:
                mine.append(a)
                other.append(b)
        return mine, other, statistics.median(a / b for a, b in zip(mine, other))

    def throughput(self, budget):
        """Both servers on the server cores, wrk on the others, the pairs taking
        turns at who goes first."""
        start = time.monotonic()
        token = self.bench("session", "--port", self.endpoint_port)["token"]
        idle_kib = resident_kib(self.endpoint.pid)
        servers, client = host_and_client_cores()
        for pid in (self.minimal.pid, self.endpoint.pid):
            pin(pid, servers)
        self.table.notes.append("throughput: both servers on cores %s, wrk on cores %s" % (
            core_list(servers), core_list(client)))
        try:
            for operation, name in (("subscribe", "SubscribeTopic"), ("send", "SendMessage")):
                for connections in CONNECTIONS:
                    figure = "%s req/s, %d conn" % (name, connections)
                    if time.monotonic() - start > budget:
                        self.table.skip("throughput", figure, "skipped: time budget")
                        continue
                    ours, theirs, ratio = self.paired(
                        lambda: self.wrk(self.minimal_port, operation, MINIMAL_TOKEN, connections, client),
                        lambda: self.wrk(self.endpoint_port, operation, token, connections, client),
                        self.settings["wrk_repeats"], take_turns=True)
                    target = 0.95 if connections >= 16 else None
                    self.table.add("throughput", figure, statistics.median(ours), "minimal server",
                                   statistics.median(theirs), "req/s", target, higher_is_better=True, ratio=ratio)
                    log_pairs(figure, ours, theirs, ratio)
        finally:
            for pid in (self.minimal.pid, self.endpoint.pid):
                pin(pid, set(os.sched_getaffinity(0)))
        # What the bursts of connections leave behind once the endpoint is quiet.
        time.sleep(10)
        after_kib = resident_kib(self.endpoint.pid)
        self.table.add("memory", "RSS 10 s after the throughput runs, above idle", (after_kib - idle_kib) / 1024.0,
                       "idle, before them", idle_kib / 1024.0, "MiB", limit=16)

    def against_build(self, section, other, baseline, connection_levels, target, budget, tokens):
        """Throughput of this endpoint against `other`'s, in pairs as above, for
        both operations at each of `connection_levels`."""
        start = time.monotonic()
        for operation, name in (("subscribe", "SubscribeTopic"), ("send", "SendMessage")):
            for connections in connection_levels:
                figure = "%s req/s, %d conn" % (name, connections)
                if time.monotonic() - start > budget:
                    self.table.skip(section, figure, "skipped: time budget")
                    continue
                ours, theirs, ratio = self.paired(
                    lambda: self.wrk(other, operation, tokens[other], connections),
                    lambda: self.wrk(self.endpoint_port, operation, tokens[self.endpoint_port], connections),
                    self.settings["wrk_repeats"])
                self.table.add(section, figure, statistics.median(ours), baseline, statistics.median(theirs),
                               "req/s", target, higher_is_better=True, ratio=ratio)
                log_pairs(figure, ours, theirs, ratio)

    def session_tokens(self, *ports):
        return {port: self.bench("session", "--port", port)["token"] for port in ports}

    def previous(self, budget):
        """This build against the previous one (--previous), in pairs as above:
        throughput of both operations and the SOAP message latency."""
        old, old_port = self.start_endpoint("previous-endpoint", os.path.join(self.previous_bin, "velmora-host"))
        try:
            tokens = self.session_tokens(self.endpoint_port, old_port)
            self.against_build("against previous", old_port, "previous build", (1, 16), 0.97, budget, tokens)
            rounds = self.settings["latency_rounds"]
            medians = {}
            for label, size, count, target in (("message latency", 200, rounds, 1 / 0.97),
                                               ("64 KB message latency", 1 << 16, max(20, rounds // 5), None),
                                               ("1 MB message latency", 1 << 20, max(10, rounds // 20), 0.5)):
                ours, theirs = [], []
                for _ in range(3):
                    theirs.append(self.bench("latency-soap", "--port", old_port, "--rounds", count,
                                             "--payload-bytes", size))
                    ours.append(self.bench("latency-soap", "--port", self.endpoint_port, "--rounds", count,
                                           "--payload-bytes", size))
                medians[size] = (statistics.median(a["median_us"] for a in ours),
                                 statistics.median(b["median_us"] for b in theirs))
                for key, name in (("median_us", "median"), ("p99_us", "p99")):
                    ratio = statistics.median(a[key] / b[key] for a, b in zip(ours, theirs))
                    self.table.add("against previous", "%s, %s" % (label, name), statistics.median(a[key] for a in ours),
                                   "previous build", statistics.median(b[key] for b in theirs), "us",
                                   target if key == "median_us" else None, ratio=ratio)
            # What a byte more costs between SendMessage and the GetMessage reply:
            # the slope of the median latency from 64 KB to 1 MB.
            span = (1 << 20) - (1 << 16)
            per_byte = [(medians[1 << 20][i] - medians[1 << 16][i]) * 1000.0 / span for i in (0, 1)]
            self.table.add("against previous", "large messages, cost of a byte (64 KB to 1 MB)", per_byte[0],
                           "previous build", per_byte[1], "ns")
        finally:
            self.servers.stop(old)

    def counters(self, budget):
        """The endpoint with its counters against the same build without them."""
        uncounted, port = self.start_endpoint("uncounted-endpoint", os.path.join(self.uncounted_bin, "velmora-host"))
        try:
            tokens = self.session_tokens(self.endpoint_port, port)
            self.against_build("counters", port, "without counters", (16, 256), 0.98, budget, tokens)
        finally:
            self.servers.stop(uncounted)

    def metrics(self, budget):
        """GET /metrics with 10,000 open sessions, against the same GET with none."""
        rounds = self.settings["metrics_rounds"]
        process, port = self.start_endpoint("metrics-endpoint")
        try:
            before = self.page_times(port, rounds)
            opened = self.open_sessions(port, self.settings["metrics_sessions"], budget)
            after = self.page_times(port, rounds)
            label = "GET /metrics, {:,} sessions".format(opened)
            self.table.add("metrics page", label + ", median", statistics.median(after), "no sessions",
                           statistics.median(before), "ms")
            self.table.add("metrics page", label + ", p99", percentile(after, 0.99), "no sessions",
                           percentile(before, 0.99), "ms")
            self.table.add("metrics page", label + ", p99", percentile(after, 0.99), "the 10 ms bound", 10.0,
                           "ms", 1.0)
            self.table.notes.append("GET /metrics: %d GETs on keep-alive connections (100 a connection), each"
                                    " with its caller check" % (rounds - 1))
        finally:
            self.servers.stop(process)

    def page_times(self, port, rounds):
        """Milliseconds of each of `rounds` GETs of /metrics; the first is a warm-up."""
        import http.client
        times = []
        connection = None
        for n in range(rounds):
            if n % 100 == 0:  # a connection serves 100 requests
                if connection is not None:
                    connection.close()
                connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
            began = time.perf_counter()
            connection.request("GET", "/metrics")
            reply = connection.getresponse()
            body = reply.read()
            if reply.status != 200 or b"talvane_sessions_open" not in body:
                raise RuntimeError("GET /metrics answered %d" % reply.status)
            times.append((time.perf_counter() - began) * 1000.0)
        connection.close()
        return times[1:]

    def open_sessions(self, port, count, budget):
        """Opens up to `count` sessions with BeginSession on keep-alive connections."""
        import http.client
        envelope = ('<?xml version="1.0" encoding="UTF-8"?><s:Envelope '
                    'xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body/></s:Envelope>')
        deadline = time.monotonic() + budget
        opened = 0
        connection = None
        while opened < count and time.monotonic() < deadline:
            if opened % 100 == 0:
                if connection is not None:
                    connection.close()
                connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
            connection.request("POST", "/", envelope, {"Content-Type": "text/xml; charset=utf-8"})
            reply = connection.getresponse()
            if b"Token>" not in reply.read():
                raise RuntimeError("BeginSession answered %d" % reply.status)
            opened += 1
        connection.close()
        return opened

    def latency(self, budget):
        """One message's latency on the endpoint and on each baseline, measured
        interleaved in one client process (endpoint_bench latency-mix): the
        ratios are the medians of the passes' ratios, with their range."""
        rounds = self.settings["latency_rounds"]
        passes = self.settings["latency_passes"]
        per_pass = max(50, rounds // passes)
        servers, client = host_and_client_cores()
        redis, redis_port = self.start_redis()
        mqtt_port, nats_port = free_port(), free_port()
        conf = os.path.join(self.workdir, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write("listener %d 127.0.0.1\nallow_anonymous true\npersistence false\nset_tcp_nodelay true\n"
                    % mqtt_port)
        mosquitto = self.servers.start("mosquitto", ["mosquitto", "-c", conf])
        nats = self.servers.start("nats", ["nats-server", "-a", "127.0.0.1", "-p", str(nats_port)])
        try:
            for port in (redis_port, mqtt_port, nats_port):
                if not wait_listening(port):
                    raise RuntimeError("Redis, Mosquitto or NATS did not start")
            for process in (self.endpoint, redis, mosquitto, nats):
                pin(process.pid, servers)
            pinned = ["taskset", "-c", core_list(client)]
            mix = results_of(run(pinned + [self.tool("endpoint_bench"), "latency-mix", "--port", str(self.endpoint_port),
                                           "--redis-port", str(redis_port), "--mqtt-port", str(mqtt_port),
                                           "--nats-port", str(nats_port), "--passes", str(passes),
                                           "--rounds", str(per_pass)], budget))
            # What one request costs on its own, against the same request to the
            # minimal server: the share of the latency that the toolkit sets.
            token = self.bench("session", "--port", self.endpoint_port)["token"]
            rtt_ours = self.bench("rtt-soap", "--port", self.endpoint_port, "--rounds", rounds, "--token", token)
            rtt_theirs = self.bench("rtt-soap", "--port", self.minimal_port, "--rounds", rounds,
                                    "--token", MINIMAL_TOKEN)
        finally:
            self.servers.stop(nats)
            self.servers.stop(mosquitto)
            self.servers.stop(redis)
            pin(self.endpoint.pid, set(os.sched_getaffinity(0)))
        self.table.add("latency", "one SubscribeTopic round trip, median", rtt_ours["median_us"],
                       "minimal server", rtt_theirs["median_us"], "us")
        for kind, label, targets in (("redis", "Redis pub/sub", (1.2, 1.5)), ("mqtt", "Mosquitto QoS 0", (None, None)),
                                     ("nats", "NATS core", (None, None)), ("tcp", "loopback TCP round trip",
                                                                           (None, None))):
            for figure, key, target in (("median", "p50", targets[0]), ("p99", "p99", targets[1])):
                name = "%s_%s_ratio" % (kind, key)
                self.table.add("latency", "%s, vs %s (passes %.2f-%.2f)" % (figure, label, mix[name + "_min"],
                                                                          mix[name + "_max"]),
                               mix["soap_%s_us" % ("median" if key == "p50" else "p99")], label,
                               mix["%s_%s_us" % (kind, "median" if key == "p50" else "p99")], "us", target,
                               ratio=mix[name])
        self.table.notes.append("latency: %d interleaved passes of %d rounds each, servers on cores %s, the client"
                                " on %s; ratios are medians of the passes' ratios" % (
                                    passes, per_pass, core_list(servers), core_list(client)))

    def start_redis(self):
        port = free_port()
        process = self.servers.start("redis", ["redis-server", "--port", str(port), "--bind", "127.0.0.1",
                                               "--save", "", "--appendonly", "no", "--dir", self.workdir])
        return process, port

    def fanout(self, budget):
        """1 -> N waiting sessions against Redis, the endpoint (and Redis) on 3
        of the server cores, then on all of them."""
        sessions, rounds = self.settings["fanout_sessions"], self.settings["fanout_rounds"]
        servers, client = host_and_client_cores()
        redis, redis_port = self.start_redis()
        try:
            if not wait_listening(redis_port):
                raise RuntimeError("Redis did not start")
            for cores in (set(sorted(servers)[:3]), servers):
                pin(self.endpoint.pid, cores)
                pin(redis.pid, cores)
                # A round of each in turn, so that both meet the same moments of the machine.
                figures = results_of(run(["taskset", "-c", core_list(client), self.tool("endpoint_bench"), "fanout",
                                          "--port", str(self.endpoint_port), "--pid", str(self.endpoint.pid),
                                          "--redis-port", str(redis_port), "--sessions", str(sessions),
                                          "--rounds", str(rounds)], budget / 2))
                where = "host on %d cores" % len(cores)
                self.table.add("fan-out", "%d sessions: last reply, %s" % (sessions, where), figures["last_ms"],
                               "Redis pub/sub", figures["redis_last_ms"], "ms", 1.0 if len(cores) == 3 else None,
                               ratio=figures["last_ratio"])
                self.table.add("fan-out", "%d sessions: first reply, %s" % (sessions, where), figures["first_ms"],
                               "Redis pub/sub", figures["redis_first_ms"], "ms")
        finally:
            self.servers.stop(redis)
            pin(self.endpoint.pid, set(os.sched_getaffinity(0)))

    def scale(self, budget):
        levels = self.settings["scale_levels"]
        env, registry = self.endpoint_env("scale-endpoint")
        log_file = os.path.join(self.workdir, "scale-endpoint.log")
        ours = results_of(run([self.tool("endpoint_bench"), "scale", "--kind", "waiting", "--levels", levels,
                               "--registry", registry, "--log", log_file, "--",
                               self.tool("velmora-host")], budget, env=env))
        port = free_port()
        theirs = results_of(run([self.tool("endpoint_bench"), "scale", "--kind", "idle", "--levels", levels,
                                 "--port", str(port), "--log", os.path.join(self.workdir, "scale-minimal.log"),
                                 "--", self.tool("minimal_soap_server"), "--port", str(port),
                                 "--recv-timeout", "900", "--lifetime", "900"], budget))
        for level in levels.split(","):
            key = "rss_per_conn_kib_" + level
            if key not in ours or key not in theirs:
                self.table.skip("long-poll", "%s connections" % level,
                                "not reached: %s" % ours.get("level_" + level, "open-file limit"))
                continue
            self.table.add("long-poll", "RSS per conn, %s waiting" % level, ours[key], "minimal, idle",
                           theirs[key], "KiB", limit=50)
            self.table.add("long-poll", "threads per conn, %s waiting" % level,
                           ours["threads_per_conn_" + level], "minimal, idle",
                           theirs["threads_per_conn_" + level], "")
            self.table.add("long-poll", "time to open %s, paced batches of 64" % level, ours["open_s_" + level],
                           "minimal, idle", theirs["open_s_" + level], "s", 1.3 if int(level) >= 10000 else None)
            if "idle_cores_" + level in ours:
                self.table.add("long-poll", "idle CPU with %s waiting" % level, ours["idle_cores_" + level], "-",
                               None, "cores", limit=0.02 if int(level) >= 10000 else None)
            if "waiting_s_" + level in ours:
                self.table.add("long-poll", "time until %s waiting" % level, ours["waiting_s_" + level],
                               "minimal, idle", theirs["open_s_" + level], "s")
        if "rss_per_session_kib" in ours:
            # Mostly heap that BeginSession used for the TCP table and freed,
            # which the allocator keeps; a delegate itself is about 1 KiB.
            self.table.add("long-poll", "RSS growth per session opened", ours["rss_per_session_kib"],
                           "-", None, "KiB")
        self.table.add("long-poll", "stop with %d waiting" % int(ours["reached"]), ours["stop_s"],
                       "minimal, exit", theirs["stop_s"], "s")
        self.table.notes.append("open-file limit %d (%s); %d of the waiting GetMessages were answered during"
                                " the stop" % (ours["nofile_limit"], ours.get("nofile_stop", "?"),
                                               ours["stop_replies"]))
        # The clients of the most waiting GetMessages then vanish at once, as
        # killed processes' connections do.
        most = levels.split(",")[-1]
        gone = results_of(run([self.tool("endpoint_bench"), "scale", "--kind", "waiting", "--levels", most,
                               "--abandon", "1", "--registry", registry + "-abandoned",
                               "--log", log_file + ".abandoned", "--", self.tool("velmora-host")], budget,
                              env=dict(env, VELMORA_REGISTRY_DIR=registry + "-abandoned")))
        if "abandoned_rss_idle_s" in gone:
            self.table.add("long-poll", "%s waiting clients killed: threads idle after" % most,
                           gone["abandoned_threads_idle_s"], "-", None, "s")
            self.table.add("long-poll", "%s waiting clients killed: RSS idle after" % most,
                           gone["abandoned_rss_idle_s"], "-", None, "s")
        else:
            self.table.skip("long-poll", "%s waiting clients killed" % most,
                            "not idle: %s" % gone.get("abandoned", "?"))
        if "sessions_s" in ours:
            self.table.add("long-poll", "time to open %s sessions" % levels.split(",")[-1], ours["sessions_s"],
                           "-", None, "s")
        self.burst(budget)

    def burst(self, budget):
        """N clients connecting at once, as after a host restart: until every
        one has its BeginSession answered, and a request that needs no
        identification, against the minimal server."""
        count = self.settings["burst_connections"]
        servers, client = host_and_client_cores()
        pinned = ["taskset", "-c", core_list(client), self.tool("endpoint_bench"), "burst", "--count", str(count)]
        server_cores = ["taskset", "-c", core_list(servers)]
        for request, label in (("begin", "BeginSession"), ("unidentified", "a request without identification")):
            env, registry = self.endpoint_env("burst-endpoint-" + request)
            ours = results_of(run(pinned + ["--request", request, "--registry", registry,
                                            "--log", os.path.join(self.workdir, "burst-endpoint.log"), "--"] +
                                  server_cores + [self.tool("velmora-host")], budget, env=env))
            figure = "open %s at once: all answered (%s)" % ("{:,}".format(count), label)
            if "burst_all_s" not in ours:
                self.table.skip("burst", figure, "%d of %d answered, %d failed" % (
                    ours.get("burst_answered", 0), count, ours.get("burst_failed", 0)))
                continue
            baseline = None
            if request == "unidentified":
                port = free_port()
                theirs = results_of(run(pinned + ["--request", request, "--port", str(port),
                                                  "--log", os.path.join(self.workdir, "burst-minimal.log"), "--"] +
                                        server_cores + [self.tool("minimal_soap_server"), "--port", str(port),
                                                        "--lifetime", "900"], budget))
                baseline = theirs.get("burst_all_s")
            self.table.add("burst", figure, ours["burst_all_s"], "minimal server" if baseline else "-", baseline, "s",
                           limit=3.0 if request == "begin" else None)
        # The same burst from many client processes, as when every client of a
        # restarted host reconnects: each caller is a process not seen before.
        processes = max(1, count // 10)
        env, registry = self.endpoint_env("burst-endpoint-processes")
        ours = results_of(run(pinned + ["--processes", str(processes), "--request", "begin", "--registry", registry,
                                        "--log", os.path.join(self.workdir, "burst-endpoint.log"), "--"] +
                              server_cores + [self.tool("velmora-host")], budget, env=env))
        figure = "open %s at once from %s processes: all answered (BeginSession)" % (
            "{:,}".format(count), "{:,}".format(processes))
        if "burst_all_s" in ours:
            self.table.add("burst", figure, ours["burst_all_s"], "-", None, "s")
        else:
            self.table.skip("burst", figure, "%d of %d answered, %d failed" % (
                ours.get("burst_answered", 0), count, ours.get("burst_failed", 0)))

    def callerid(self, budget):
        output = run([self.tool("callerid_bench"), "1000,5000", str(self.settings["callerid_rounds"])], budget)
        medians = {}
        for block in output.split("callerid_bench: ")[1:]:
            level = re.match(r"(\d+) extra", block)
            if not level:
                continue  # the closing line of ratios
            extra = int(level.group(1))
            ours = float(re.search(r"authorizeCaller\s+median\s+([\d.]+)", block).group(1))
            theirs = float(re.search(r"ss -tnpH <that socket>\s+median\s+([\d.]+)", block).group(1))
            query = float(re.search(r"connection query\s+median\s+([\d.]+)", block).group(1))
            self_caller = float(re.search(r"searched last\): median ([\d.]+)", block).group(1))
            sockets = re.search(r"(\d+) TCP sockets on the machine", block).group(1)
            medians[extra] = ours
            self.table.add("BeginSession", "caller identification, {:,} other conns".format(extra), ours,
                           "ss -tnpH", theirs, "ms", 0.05)
            self.table.notes.append("caller identification with {:,} other connections ({} TCP sockets on the"
                                    " machine): the connection query alone {:.4f} ms; {:.3f} ms when the"
                                    " server's own process is the caller, searched after every other"
                                    .format(extra, sockets, query, self_caller))
        if 1000 in medians and 5000 in medians:
            self.table.add("BeginSession", "caller identification, 5,000 vs 1,000 other conns", medians[5000],
                           "1,000 other conns", medians[1000], "ms", 1.5)

    def relay_hosts(self):
        """Two velmora-host processes with Talvane and the relay, joined by one
        nats-server on 127.0.0.1; their ports."""
        nats_port = free_port()
        self.relay_counters_files = []
        self.relay_processes = [self.servers.start("nats", ["nats-server", "-a", "127.0.0.1", "-p", str(nats_port)])]
        if not wait_listening(nats_port):
            raise RuntimeError("nats-server did not start")
        ports = []
        for node in ("a", "b"):
            config = os.path.join(self.workdir, "relay-%s.conf" % node)
            with open(config, "w") as f:
                f.write("[host]\nplugins = libTalvane.so, libVelmoraRelay.so\n[relay]\nenabled = true\n"
                        "servers = nats://127.0.0.1:%d\ndomain = bench\nnode = %s\nallow_anonymous = true\n"
                        % (nats_port, node))
            os.chmod(config, 0o600)
            env, registry = self.endpoint_env("relay-" + node)
            env["VELMORA_CONFIG"] = config
            self.relay_processes.append(self.servers.start("relay-" + node, [self.tool("velmora-host")], env=env))
            value = os.path.join(registry, REGISTRY_VALUE)
            state = os.path.join(os.path.dirname(value), "Relay", "State")
            deadline = time.monotonic() + 20
            port = 0
            while time.monotonic() < deadline:
                try:
                    with open(value) as f:
                        port = int(f.read().split()[1])
                    with open(state) as f:
                        if f.read().split()[1] == "connected":
                            break
                except (OSError, ValueError, IndexError):
                    pass
                time.sleep(0.05)
            else:
                raise RuntimeError("relay host %s did not connect; see relay-%s.log" % (node, node))
            ports.append(port)
            self.relay_counters_files.append(os.path.join(os.path.dirname(value), "Relay", "Counters"))
        return ports

    def relay_counters(self, index):
        """Relay host `index`'s counters as its registry status last wrote them."""
        with open(self.relay_counters_files[index]) as f:
            return {k: int(v) for k, v in re.findall(r"(\S+)=(\d+)", f.read())}

    def subscribe(self, port, token, topic):
        """SubscribeTopic for the session `token` on the endpoint at `port`."""
        body = ('<?xml version="1.0" encoding="UTF-8"?>'
                '<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"'
                ' xmlns:ns1="urn:oskavo:velmora:talvane:proxy:1" xmlns:ns3="urn:oskavo:velmora:talvane:contracts:1">'
                '<s:Body><ns1:SubscribeTopic><ns1:Request><ns3:Token>%s</ns3:Token><ns3:Topic>%s</ns3:Topic>'
                '</ns1:Request></ns1:SubscribeTopic></s:Body></s:Envelope>' % (token, topic))
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        try:
            connection.request("POST", "/", body, {"Content-Type": "text/xml; charset=utf-8", "SOAPAction": '""'})
            reply = connection.getresponse().read().decode()
        finally:
            connection.close()
        if "<ns3:ErrorCode>0</ns3:ErrorCode>" not in reply and "ErrorCode>0<" not in reply:
            raise RuntimeError("SubscribeTopic on port %d failed: %s" % (port, reply[:200]))

    def relay_soap_throughput(self, hosts, budget):
        """Local SendMessage through SOAP on a host with the relay loaded (the
        engine up, a session on the other host following the topic, so every
        message crosses) against a host without the relay, in pairs. Each row
        also says how many of its messages the relay carried per engine message
        and how many it had to keep local.

        The engine's server and the other host run elsewhere in a real domain,
        so where the machine has the cores they get cores of their own, and the
        two hosts compared share the rest with wrk; one more row, without a
        target, has everything on the same cores."""
        start = time.monotonic()
        plain, plain_port = self.start_endpoint("relay-plain")
        nats, host_a, host_b = self.relay_processes
        every = os.sched_getaffinity(0)
        split = machine_split()
        if split:
            rows = [(16, split[0], split[1], ""), (256, split[0], split[1], ""),
                    (16, every, every, ", all on shared cores")]
            self.table.notes.append("relay: the SOAP throughput rows ran the host measured and wrk on cores %s, the"
                                    " engine's server and the other host on cores %s, as on other machines (but"
                                    " the row marked \"all on shared cores\")"
                                    % (core_list(split[0]), core_list(split[1])))
        else:
            rows = [(16, every, every, ""), (256, every, every, "")]
        try:
            tokens = self.session_tokens(plain_port, hosts[0])
            self.subscribe(hosts[1], self.bench("session", "--port", hosts[1])["token"], "bench.nobody")
            for connections, mine, others, label in rows:
                figure = "local SendMessage req/s, relay loaded, %d conn%s" % (connections, label)
                if time.monotonic() - start > budget:
                    self.table.skip("relay", figure, "skipped: time budget")
                    continue
                for process, cpus in ((plain, mine), (host_a, mine), (host_b, others), (nats, others)):
                    pin(process.pid, cpus)
                time.sleep(1.5)  # the relay's status is written once a second
                before = self.relay_counters(0)
                ours, theirs, ratio = self.paired(
                    lambda: self.wrk(plain_port, "send", tokens[plain_port], connections, mine),
                    lambda: self.wrk(hosts[0], "send", tokens[hosts[0]], connections, mine),
                    self.settings["relay_wrk_pairs"], take_turns=True)
                self.table.add("relay", figure, statistics.median(ours), "no relay", statistics.median(theirs),
                               "req/s", None if label else 0.90, higher_is_better=True, ratio=ratio)
                log_pairs(figure, ours, theirs, ratio)
                time.sleep(1.5)
                after = self.relay_counters(0)
                change = {k: after.get(k, 0) - before.get(k, 0) for k in after}
                kept = sum(v for k, v in change.items() if k.startswith("out.dropped."))
                self.table.add("relay", "  its messages per engine message", change.get("out.published", 0) /
                               max(1, change.get("out.frames", 0)), "-", None, "")
                self.table.add("relay", "  its messages kept local (out.dropped.*)", kept, "seen",
                               change.get("out.seen", 0), "msgs")
        finally:
            for process in (host_a, host_b, nats):
                if process.poll() is None:
                    pin(process.pid, every)
            self.servers.stop(plain)

    def relay_soap(self, budget):
        """Only the SOAP throughput rows of the relay section (run on request)."""
        self.relay_soap_throughput(self.relay_hosts(), budget)

    def relay(self, budget):
        """The relay in one process with a real nats-server (relay_bench)."""
        start = time.monotonic()

        def bench(*args):
            left = budget - (time.monotonic() - start)
            if left <= 5:
                raise RuntimeError("time budget")
            return results_of(run([self.tool("relay_bench")] + [str(a) for a in args], left))

        # In chunks, each measuring the engine's hop, the same host and the other
        # host in turn, so that a change of the machine's load falls on all three:
        # the "added" figures are differences of medians, which drift with the
        # load, and their ratios are taken chunk by chunk (median of those).
        hosts = self.relay_hosts()
        chunks = 5
        per_chunk = max(100, self.settings["relay_rounds"] // chunks)
        hops, sames, crosses = [], [], []
        for _ in range(chunks):
            hops.append(bench("latency", "--rounds", per_chunk))
            sames.append(self.bench("latency-soap", "--port", hosts[0], "--rounds", per_chunk))
            crosses.append(self.bench("latency-soap", "--port", hosts[0], "--receiver-port", hosts[1], "--rounds",
                                      per_chunk))

        def median_of(results, key):
            return statistics.median(r[key] for r in results)

        def to_hop(added):
            return statistics.median(a / h["nats_hop_median_us"] for a, h in zip(added, hops))

        nats_hop = median_of(hops, "nats_hop_median_us")
        soap_added = [c["median_us"] - s["median_us"] for c, s in zip(crosses, sames)]
        bus_added = [h["relay_hop_median_us"] - h["bus_hop_median_us"] for h in hops]
        self.table.add("relay", "SendMessage to GetMessage, other host, median", median_of(crosses, "median_us"),
                       "same host", median_of(sames, "median_us"), "us")
        self.table.add("relay", "SendMessage to GetMessage, other host, p99", median_of(crosses, "p99_us"),
                       "same host", median_of(sames, "p99_us"), "us")
        self.table.add("relay", "SOAP, added by the other host, median", statistics.median(soap_added),
                       "NATS pub->sub hop", nats_hop, "us", 1.5,
                       ratio=to_hop(soap_added))
        self.table.add("relay", "cross-bus hop, median", median_of(hops, "relay_hop_median_us"), "same bus",
                       median_of(hops, "bus_hop_median_us"), "us")
        self.table.add("relay", "cross-bus hop, p99", median_of(hops, "relay_hop_p99_us"), "same bus",
                       median_of(hops, "bus_hop_p99_us"), "us")
        self.table.add("relay", "added over the same bus, median", statistics.median(bus_added), "NATS pub->sub hop",
                       nats_hop, "us", 1.5,
                       ratio=to_hop(bus_added))
        self.table.notes.append("relay: the latency rows are medians over %d chunks of %d rounds, each chunk"
                                " measuring the engine's hop, the same host and the other host in turn; the"
                                " \"added\" ratios are the medians of the chunks' ratios" % (chunks, per_chunk))
        self.relay_soap_throughput(hosts, budget * 0.45)
        rates = bench("throughput", "--messages", self.settings["relay_messages"])
        self.table.add("relay", "in-process sendMessage, relay loaded", rates["local_with_relay_per_s"],
                       "no relay", rates["local_without_relay_per_s"], "msg/s", 0.90, True, rates["local_ratio"])
        self.table.add("relay", "in-process sendMessage, relay loaded", rates["local_with_relay_per_s"],
                       "an enqueue-only tap that counts", rates["local_counting_tap_per_s"], "msg/s", None, True,
                       rates["local_ratio_to_counting_tap"])
        self.table.add("relay", "in-process sendMessage to the last one on the engine, relay loaded",
                       rates["relay_published_per_s"], "-", None, "msg/s")
        self.table.add("relay", "in-process sendMessage, two sinks on the bus threads",
                       rates["local_two_sinks_per_s"], "no relay", rates["local_without_relay_per_s"], "msg/s")
        self.table.add("relay", "cross-bus delivered, 8 senders, 8 sinks", rates["cross_delivered_per_s"], "-",
                       None, "msg/s")
        self.table.add("relay", "in-process: messages per engine message, one sender", rates["local_messages_per_frame"],
                       "-", None, "")
        self.table.add("relay", "in-process: messages per engine message, 8 senders", rates["cross_messages_per_frame"],
                       "-", None, "")
        fan = bench("fanout", "--rounds", 20 if self.quick else 50)
        self.table.add("relay", "fan-out to 4 buses x 250 sinks, last, median", fan["fanout_last_median_us"], "-",
                       None, "us")
        down = bench("outage", "--seconds", self.settings["relay_outage_s"])
        self.table.add("relay", "memory growth, engine down %d s" % self.settings["relay_outage_s"],
                       down["outage_growth_mib"], "queue + outage buffer bound", down["outage_bound_mib"], "MiB",
                       1.10)
        self.table.notes.append("relay: %d messages sent while the engine was down, %d kept local and counted"
                                " (out.dropped.disconnected), %d lost locally; cross-bus drops %d"
                                % (down["outage_sent"], down["outage_dropped_disconnected"],
                                   down["outage_local_lost"], rates["cross_dropped"]))
        # The sending host (senders, bus, relay) on this machine's cores, the
        # servers and the receiving host on the others', as on a real domain.
        split = machine_split()
        cores = ["--sender-cores", ",".join(map(str, sorted(split[0]))),
                 "--engine-cores", ",".join(map(str, sorted(split[1])))] if split else []
        durable = bench("persistent", "--messages", self.settings["relay_messages"], *cores)
        self.table.add("relay", "cross-bus hop, persistent messages (JetStream), median",
                       durable["persistent_latency_p50_us"], "plain messages", durable["plain_latency_p50_us"], "us")
        self.table.add("relay", "cross-bus hop, persistent messages (JetStream), p99",
                       durable["persistent_latency_p99_us"], "plain messages", durable["plain_latency_p99_us"], "us")
        self.table.add("relay", "persistent messages a second from one bus, 16 senders",
                       durable["persistent_throughput_msgs_per_s"], "-", None, "msg/s", higher_is_better=True)
        self.table.add("relay", "local SendMessage a second, persistent traffic crossing",
                       durable["persistent_local_send_per_s"], "no relay", durable["no_relay_local_send_per_s"],
                       "msg/s", 0.90, higher_is_better=True)
        self.table.notes.append("relay: persistent messages held until stored peaked at %.1f MiB, %d dropped; the"
                                " three servers used %.1f cores, the host %.1f; plain messages through the same"
                                " relay sent locally at %.2f of the rate without a relay%s"
                                % (durable["persistent_pending_peak_mib"], durable["persistent_dropped"],
                                   durable["persistent_engine_cpu_cores"], durable["persistent_host_cpu_cores"],
                                   durable["plain_local_send_ratio"],
                                   "; the sending host ran on cores %s, the servers and the receiving host on %s"
                                   % (cores[1], cores[3]) if cores else ""))

    def relay_delay(self, budget):
        """The cross-bus hop through a link with a delay added each way (vde_switch
        and wirefilter, as this kernel has no netem): the receiving relay reaches
        the engine's server through the delayed link, the sending one through a
        plain one, so the hop should grow by the one-way delay and nothing more."""
        if os.geteuid() != 0 or not (shutil.which("vde_switch") and shutil.which("wirefilter")):
            self.table.skip("relay-delay", "(section)", "needs root, vde_switch and wirefilter")
            return
        start = time.monotonic()
        rounds = 200 if self.quick else 1000
        with DelayedLink(self.workdir) as link:
            # Listening on every address of the engine's namespace: there are only the two links.
            nats = self.servers.start("delay-nats", ["ip", "netns", "exec", link.engine, "nats-server", "-a", "0.0.0.0",
                                                     "-p", "4222"])
            try:
                self.delay_rounds(link, rounds, budget - (time.monotonic() - start))
            finally:
                self.servers.stop(nats)

    def delay_rounds(self, link, rounds, budget):
        """The hops with no delay, 1 ms and 10 ms added each way, and their growth."""
        start = time.monotonic()
        fast, slow = "nats://%s1.2:4222" % DELAY_SUBNET, "nats://%s2.2:4222" % DELAY_SUBNET
        hops = {}
        for delay in (0, 1, 10):
            figure = "cross-bus hop, %d ms added each way, median" % delay
            if time.monotonic() - start > budget:
                self.table.skip("relay-delay", figure, "skipped: time budget")
                continue
            link.set_delay(delay)
            hops[delay] = results_of(run(["ip", "netns", "exec", link.client, self.tool("relay_bench"), "latency",
                                          "--rounds", str(rounds), "--server-a", fast, "--server-b", slow],
                                         max(30, budget - (time.monotonic() - start))))
            log("  %d ms: cross-bus hop %.1f us, engine hop %.1f us" % (
                delay, hops[delay]["relay_hop_median_us"], hops[delay]["nats_hop_median_us"]))
        for delay in (1, 10):
            if delay not in hops or 0 not in hops:
                continue
            grown = hops[delay]["relay_hop_median_us"] - hops[0]["relay_hop_median_us"]
            self.table.add("relay-delay", "cross-bus hop, %d ms added each way, median" % delay,
                           hops[delay]["relay_hop_median_us"], "no delay added", hops[0]["relay_hop_median_us"],
                           "us")
            # The link's own cost comes on top of the delay set (the switch and
            # the filter forward every packet), so the engine's hop, which takes
            # the same links, says what the delay came to.
            engine_grown = hops[delay]["nats_hop_median_us"] - hops[0]["nats_hop_median_us"]
            self.table.add("relay-delay", "  the engine's own hop's growth", engine_grown, "the delay added",
                           delay * 1000.0, "us")
            self.table.add("relay-delay", "  its growth over no delay added", grown, "the engine's own growth",
                           engine_grown, "us", 1.10)

    def machine(self):
        model = "?"
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
        return "%d cores, %s, %s" % (os.cpu_count(), model, os.uname().release)

    def run_all(self, only=None):
        budgets = self.settings["budget"]
        chosen = set(only.split(",")) if only else None
        began = time.monotonic()
        failures = []

        def section(name, body, *args):
            if chosen is not None and name not in chosen:
                return None
            log("%s (budget %d s)" % (name, budgets[name]))
            started = time.monotonic()
            try:
                outcome = body(budgets[name], *args)
            except Exception as error:  # one failed section must not lose the others' figures
                failures.append("%s: %s" % (name, error))
                self.table.skip(name, "(section failed)", str(error)[:80])
                outcome = None
            log("  %s took %.0f s" % (name, time.monotonic() - started))
            return outcome

        try:
            section("callerid", self.callerid)
            self.minimal, self.minimal_port = self.start_minimal("minimal")
            self.endpoint, self.endpoint_port = self.start_endpoint("endpoint")
            section("throughput", self.throughput)
            if self.previous_bin:
                section("previous", self.previous)
            if self.uncounted_bin:
                section("counters", self.counters)
            section("latency", self.latency)
            section("client", lambda budget: client_rows(self, budget, self.endpoint_port,
                                                         self.endpoint_env("endpoint")[1]))
            self.servers.stop(self.minimal)
            section("fanout", self.fanout)
            self.servers.stop(self.endpoint)
            section("scale", self.scale)
            section("relay", self.relay)
            if chosen is not None and "relay-soap" in chosen:  # a part of "relay", on its own
                section("relay-soap", self.relay_soap)
            section("relay-delay", self.relay_delay)
            section("metrics", self.metrics)
        finally:
            self.servers.stop_all()
        print("Machine: " + self.machine())
        print("Run: %s, %.0f s; wrk with %d threads (fewer for fewer connections), %d s x %d pairs per figure"
              " (medians; throughput ratio: median of the pairs' ratios)"
              % ("quick" if self.quick else "full", time.monotonic() - began, WRK_THREADS,
                 self.settings["wrk_seconds"], self.settings["wrk_repeats"]))
        print()
        print(self.table.render())
        for text in self.table.notes:
            print("- " + text)
        for text in failures:
            print("- FAILED " + text)
        logs = self.endpoint_log_lines()
        print("- endpoint log lines during the run (the host's start and stop lines and where the endpoint"
              " listens aside): %d" % logs)
        print("- load average at the end: %s" % " ".join("%.2f" % v for v in os.getloadavg()))
        shutil.rmtree(self.workdir, ignore_errors=True)
        return 1 if failures else 0

    def endpoint_log_lines(self):
        """Lines the endpoint logged; the host's own start and stop lines aside."""
        count = 0
        for name in ("endpoint.log", "scale-endpoint.log"):
            try:
                with open(os.path.join(self.workdir, name)) as f:
                    count += sum(1 for line in f
                                 if not line.startswith(("PluginHost[", "velmora-host[",
                                                         "DispatcherProxyServer[288]")))
            except OSError:
                pass
        return count


def stop_on_signal(number, frame):
    # An exception, so that every section's clean-up runs as it would after a failure.
    raise SystemExit("stopped by signal %d" % number)


def main():
    signal.signal(signal.SIGTERM, stop_on_signal)
    signal.signal(signal.SIGHUP, stop_on_signal)
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", required=True)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--previous", help="a build tree of an earlier version to compare with, in pairs")
    parser.add_argument("--uncounted", help="the same tree built with TALVANE_COUNTERS_OFF, compared in pairs")
    parser.add_argument("--only", help="comma-separated sections to run (default: all)")
    options = parser.parse_args()
    sys.exit(Bench(options.build, options.quick, options.previous, options.uncounted).run_all(options.only))


if __name__ == "__main__":
    main()
