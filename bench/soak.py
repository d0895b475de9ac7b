#!/usr/bin/python3
"""A long run of the real service host under steady traffic while clients keep
abandoning sessions: does its memory level off?

  bench/soak.py [--build DIR] [--minutes 30] [--short] [--rate 2000]
                [--abandon-per-minute 2] [--payload-bytes 2048] [--pairs 4]
                [--sample-seconds 10] [--csv FILE]

Runs in a network namespace of its own (it re-runs itself under `unshare -n`
when not already in one; needs root), so the endpoint's fixed ports are its
alone. Starts DIR/bin/velmora-host on a registry root of its own. `--pairs`
processes each hold a sender and a listener session on SOAP 1.1 keep-alive
connections: the sender sends rate/pairs text messages a second, the listener
takes them with GetMessage as fast as they come. Traffic moves to new topics
every round (60 / abandon-per-minute seconds); at the start of each round one
more session begins, subscribes to all of that round's topics and is left
without EndSession, so it keeps what it received until it expires: each
abandoned session holds messages no other one holds. The default payload is
large enough for an abandoned session to reach its inbox's byte bound within
its round, and for all of them together to reach the bound of all inboxes
within the first ten minutes.

Every --sample-seconds it prints (and writes to --csv) the host's resident set
and its own figures from /metrics. At the end: the samples at 0, 5, 10, 20 and
30 minutes, what was sent, taken and dropped, and the verdict: the resident set
of the last third of the run stays within 10 % (and 16 MiB) of the peak before
it, and the listeners took every message sent (the abandoned sessions' inboxes
give way to theirs). --short: 5 minutes, a session abandoned every 10 s, so that the bound of
all inboxes is reached within 3 minutes and the plateau shows. Bounded: the run ends after --minutes
whatever the clients do, and the host is stopped by its PID."""

import argparse
import http.client
import multiprocessing
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
import uuid

REGISTRY_VALUE = os.path.join("HKEY_LOCAL_MACHINE", "Software", "Oskavo", "Velmora", "ZRP_DispatcherServicePort")
NS_ENV = "TALVANE_SOAK_IN_OWN_NETNS"
ENVELOPE = ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"'
            ' xmlns:ns1="urn:oskavo:velmora:talvane:proxy:1"'
            ' xmlns:ns3="urn:oskavo:velmora:talvane:contracts:1"><s:Body>%s</s:Body></s:Envelope>')
HEADERS = {"Content-Type": "text/xml; charset=utf-8", "SOAPAction": '""'}
METRICS = {
    "sessions": r"^talvane_sessions_open (\d+)",
    "inbox": r"^talvane_inbox_messages (\d+)",
    "dropped": r'^talvane_messages_dropped_total\{cause="inbox_full"\} (\d+)',
    "expired": r'^talvane_sessions_ended_total\{how="expired"\} (\d+)',
}


def log(text):
    print(text, file=sys.stderr, flush=True)


class Soap:
    """One keep-alive connection of one client; http.client opens a new one
    when the host closed the last (its 100-request limit)."""

    def __init__(self, port):
        self.port = port
        self.connection = http.client.HTTPConnection("127.0.0.1", port, timeout=700)

    def call(self, body):
        for attempt in range(3):
            try:
                self.connection.request("POST", "/", ENVELOPE % body, HEADERS)
                reply = self.connection.getresponse()
                text = reply.read().decode("utf-8")
                if reply.status != 200:
                    raise RuntimeError("reply %d: %s" % (reply.status, text[:400]))
                return text
            except (ConnectionError, http.client.RemoteDisconnected, http.client.CannotSendRequest,
                    http.client.BadStatusLine):
                # The host ended an idle or hundredth connection as we sent.
                self.connection.close()
                if attempt == 2:
                    raise

    def close(self):
        self.connection.close()

    def begin(self):
        token = re.search(r"<ns3:Token>([^<]+)</ns3:Token>", self.call(""))
        if not token:
            raise RuntimeError("BeginSession gave no token")
        return token.group(1)

    def subscription(self, operation, token, topic):
        reply = self.call("<ns1:%s><ns1:Request><ns3:Token>%s</ns3:Token><ns3:Topic>%s</ns3:Topic>"
                          "</ns1:Request></ns1:%s>" % (operation, token, topic, operation))
        code = re.search(r"<ns3:ErrorCode>(-?\d+)</ns3:ErrorCode>", reply)
        if not code or code.group(1) != "0":
            raise RuntimeError("%s answered %s" % (operation, reply[:400]))

    def token_call(self, operation, token):
        return self.call("<ns1:%s><ns1:Request><ns3:Token>%s</ns3:Token></ns1:Request></ns1:%s>" %
                         (operation, token, operation))

    def send(self, token, topic, text):
        reply = self.call(
            "<ns1:SendMessage><ns1:Request><ns3:Token>%s</ns3:Token><ns3:Topic>%s</ns3:Topic>"
            "<ns3:ReplyTopic></ns3:ReplyTopic><ns3:Type>soak</ns3:Type><ns3:Priority>4</ns3:Priority>"
            "<ns3:MessageId>%s</ns3:MessageId><ns3:Payload><p:Text xmlns:p=\"urn:oskavo:velmora:payload:1\">"
            "%s</p:Text></ns3:Payload></ns1:Request></ns1:SendMessage>" % (token, topic, uuid.uuid4(), text))
        if "<ns3:ErrorCode>0</ns3:ErrorCode>" not in reply:
            raise RuntimeError("SendMessage answered " + reply[:400])


def topic(pair, round_number):
    return "soak.%d.round%d" % (pair, round_number)


def pair_main(pair, port, rate, payload, start, round_seconds, end, counts):
    """A sender and a listener: sends at `rate` to this round's topic (the
    listener subscribed to it first, on the sender's connection), and takes
    with GetMessage until the sender is done."""
    listener = Soap(port)
    listener_token = listener.begin()
    sender = Soap(port)
    sender_token = sender.begin()
    taken = [0]
    done = threading.Event()

    def listen():
        while not done.is_set():
            if "<ns3:Topic>" in listener.token_call("GetMessage", listener_token):
                taken[0] += 1

    thread = threading.Thread(target=listen, daemon=True)
    thread.start()
    sent = 0
    current = -1
    interval = 1.0 / rate
    next_send = time.monotonic()
    text = "x" * payload
    while True:
        now = time.time()
        if now >= end:
            break
        round_number = int((now - start) // round_seconds)
        if round_number != current:
            sender.subscription("SubscribeTopic", listener_token, topic(pair, round_number))
            if current >= 0:
                sender.subscription("UnsubscribeTopic", listener_token, topic(pair, current))
            current = round_number
        sender.send(sender_token, topic(pair, current), text)
        sent += 1
        next_send += interval
        pause = next_send - time.monotonic()
        if pause > 0:
            time.sleep(pause)
        elif pause < -1.0:
            next_send = time.monotonic()  # behind by a second: do not burst to catch up
    # What is still on its way is taken before the listener's session ends
    # (which also ends its wait).
    deadline = time.monotonic() + 10
    while taken[0] < sent and time.monotonic() < deadline:
        time.sleep(0.05)
    done.set()
    sender.token_call("EndSession", listener_token)
    thread.join(timeout=30)
    sender.token_call("EndSession", sender_token)
    counts[pair] = (sent, taken[0])


def resident_mib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    raise RuntimeError("no VmRSS")


def metrics(port):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        connection.request("GET", "/metrics")
        page = connection.getresponse().read().decode("utf-8")
    finally:
        connection.close()
    figures = {}
    for name, pattern in METRICS.items():
        found = re.search(pattern, page, re.M)
        figures[name] = int(found.group(1)) if found else 0
    return figures


def start_host(build, registry):
    env = dict(os.environ, VELMORA_REGISTRY_DIR=registry)
    log_file = open(os.path.join(registry, "velmora-host.log"), "wb")
    host = subprocess.Popen([os.path.join(build, "bin", "velmora-host")], env=env, stdin=subprocess.DEVNULL,
                            stdout=log_file, stderr=subprocess.STDOUT)
    log_file.close()
    value = os.path.join(registry, REGISTRY_VALUE)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if host.poll() is not None:
            sys.exit("velmora-host exited with %d" % host.returncode)
        try:
            with open(value) as f:
                return host, int(f.read().split()[1])
        except (OSError, IndexError, ValueError):
            time.sleep(0.05)
    stop(host)
    sys.exit("velmora-host published no port")


def stop(process):
    if process.poll() is None:
        os.kill(process.pid, signal.SIGTERM)
        try:
            process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            os.kill(process.pid, signal.SIGKILL)
            process.wait()


def at_minute(samples, minute):
    """The sample nearest to `minute` into the run."""
    return min(samples, key=lambda s: abs(s[0] - minute * 60))


def soak(options):
    minutes = 5 if options.short else options.minutes
    round_seconds = 10 if options.short else 60.0 / options.abandon_per_minute
    registry = tempfile.mkdtemp(prefix="talvane-soak-")
    host, port = start_host(options.build, registry)
    samples = []
    pairs = []
    abandoned = []
    csv = open(options.csv, "w") if options.csv else None
    try:
        start = time.time()
        end = start + minutes * 60
        counts = multiprocessing.Manager().dict()
        for pair in range(options.pairs):
            process = multiprocessing.Process(
                target=pair_main, args=(pair, port, options.rate / options.pairs, options.payload_bytes, start,
                                        round_seconds, end, counts), daemon=True)
            process.start()
            pairs.append(process)
        line = "%7s %9s %9s %9s %9s %9s" % ("seconds", "rss_mib", "sessions", "inbox", "dropped", "expired")
        log(line)
        if csv:
            csv.write("seconds,rss_mib,sessions,inbox,dropped,expired\n")
        next_round = 0
        next_sample = 0.0
        while time.time() < end:
            elapsed = time.time() - start
            if elapsed >= next_round * round_seconds:
                # Abandoned: subscribed to this round's topics, then the
                # connection closes without EndSession.
                client = Soap(port)
                token = client.begin()
                for pair in range(options.pairs):
                    client.subscription("SubscribeTopic", token, topic(pair, next_round))
                client.close()
                abandoned.append(token)
                next_round += 1
            if elapsed >= next_sample:
                figures = metrics(port)
                sample = (elapsed, resident_mib(host.pid), figures)
                samples.append(sample)
                log("%7.0f %9.1f %9d %9d %9d %9d" % (elapsed, sample[1], figures["sessions"], figures["inbox"],
                                                    figures["dropped"], figures["expired"]))
                if csv:
                    csv.write("%.0f,%.1f,%d,%d,%d,%d\n" % (elapsed, sample[1], figures["sessions"],
                                                          figures["inbox"], figures["dropped"], figures["expired"]))
                    csv.flush()
                next_sample += options.sample_seconds
            for process in pairs:
                if process.exitcode not in (None, 0):
                    raise RuntimeError("a client pair failed (exit %d)" % process.exitcode)
            time.sleep(0.2)
        for process in pairs:
            process.join(timeout=120)
            if process.exitcode != 0:
                raise RuntimeError("a client pair did not finish (exit %s)" % process.exitcode)
        elapsed = time.time() - start
        samples.append((elapsed, resident_mib(host.pid), metrics(port)))
        sent = sum(c[0] for c in counts.values())
        taken = sum(c[1] for c in counts.values())
    finally:
        for process in pairs:
            if process.is_alive():
                process.kill()
        stop(host)
        if csv:
            csv.close()

    print("soak: %.0f min, %d pairs, %d messages/s asked, %d B payloads, a session abandoned every %.0f s (%d)" %
          (minutes, options.pairs, options.rate, options.payload_bytes, round_seconds, len(abandoned)))
    print("sent %d (%.0f/s), taken by listeners %d (%d lost), dropped from full inboxes %d" %
          (sent, sent / (minutes * 60), taken, sent - taken, samples[-1][2]["dropped"]))
    marks = [m for m in (0, 5, 10, 20, 30) if m * 60 <= minutes * 60 + 1]
    print("RSS MiB at " + ", ".join("%d min %.1f" % (m, at_minute(samples, m)[1]) for m in marks) +
          ", end %.1f" % samples[-1][1])
    third = minutes * 60 * 2 / 3.0
    before = max(s[1] for s in samples if s[0] < third)
    after = max(s[1] for s in samples if s[0] >= third)
    level = after <= max(before * 1.10, before + 16)
    print("peak before the last third %.1f MiB, in it %.1f MiB: %s" %
          (before, after, "levels off" if level else "STILL RISING"))
    # Polled sessions must not pay for the abandoned ones.
    return 0 if level and taken == sent else 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build"))
    parser.add_argument("--minutes", type=float, default=30)
    parser.add_argument("--short", action="store_true")
    parser.add_argument("--rate", type=float, default=2000)
    parser.add_argument("--abandon-per-minute", type=float, default=2)
    parser.add_argument("--payload-bytes", type=int, default=2048)
    parser.add_argument("--pairs", type=int, default=4)
    parser.add_argument("--sample-seconds", type=float, default=10)
    parser.add_argument("--csv")
    options = parser.parse_args()
    # A stop by signal still ends the clients and the host (the finally of
    # soak), also when started in the background, where SIGINT is ignored.
    for each in (signal.SIGINT, signal.SIGTERM):
        signal.signal(each, lambda number, frame: sys.exit(128 + number))
    if os.environ.get(NS_ENV) != "1":
        # The endpoint's ports are fixed: a namespace of our own, loopback up.
        env = dict(os.environ, **{NS_ENV: "1"}, PATH=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")
        argv = [sys.executable, os.path.abspath(__file__)] + sys.argv[1:]
        os.execvpe("unshare", ["unshare", "--net", "sh", "-c", 'ip link set lo up && exec "$@"', "soak"] + argv, env)
    sys.exit(soak(options))


if __name__ == "__main__":
    main()
