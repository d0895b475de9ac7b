"""The client section of bench/run: talvane's whole process against
mosquitto_pub and mosquitto_sub, each against its own broker on loopback
(velmora-host's endpoint, a Mosquitto started here), in alternating runs with
warm caches, as hyperfine times a command: process start to exit."""

import http.client
import os
import re
import socket
import statistics
import subprocess
import tempfile
import threading
import time

from loopback_ports import free_port, wait_listening

LINES = 1000
ENVELOPE = ('<?xml version="1.0" encoding="UTF-8"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"'
            ' xmlns:ns1="urn:oskavo:velmora:talvane:proxy:1" xmlns:ns3="urn:oskavo:velmora:talvane:contracts:1">'
            '<s:Body>%s</s:Body></s:Envelope>')


def timed(argv, env, stdin=None):
    """Wall seconds of one run of `argv`, start to exit."""
    with open(stdin or os.devnull, "rb") as source:
        began = time.perf_counter()
        subprocess.run(argv, env=env, stdin=source, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       check=True, timeout=60)
        return time.perf_counter() - began


def alternating(ours, theirs, runs, warmup=2):
    """Runs the two in turn; (our median, their median, median of the pairs' ratios), in ms."""
    for _ in range(warmup):
        ours()
        theirs()
    pairs = []
    for index in range(runs):
        # Each goes first in every other pair, so neither always meets a warmer machine.
        if index % 2:
            b, a = theirs(), ours()
        else:
            a, b = ours(), theirs()
        pairs.append((a, b))
    return (statistics.median(a for a, _ in pairs) * 1000, statistics.median(b for _, b in pairs) * 1000,
            statistics.median(a / b for a, b in pairs))


class SoapPublisher:
    """An open session on one kept-alive connection, sending with one request each."""

    def __init__(self, port):
        self.connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        self.token = re.search(r"<(?:\w+:)?Token>([^<]+)<", self.post("")).group(1)

    def post(self, body):
        self.connection.request("POST", "/", ENVELOPE % body, {"Content-Type": "text/xml; charset=utf-8"})
        return self.connection.getresponse().read().decode()

    def send(self, topic):
        self.post("<ns1:SendMessage><ns1:Request><ns3:Token>%s</ns3:Token><ns3:Topic>%s</ns3:Topic>"
                  "<ns3:ReplyTopic/><ns3:Type/><ns3:Priority>0</ns3:Priority>"
                  "<ns3:MessageId>6b1f0c7e-2a4d-4f7e-9a51-0d3c8e6f9b21</ns3:MessageId></ns1:Request>"
                  "</ns1:SendMessage>" % (self.token, topic))

    def close(self):
        self.post("<ns1:EndSession><ns1:Request><ns3:Token>%s</ns3:Token></ns1:Request></ns1:EndSession>"
                  % self.token)
        self.connection.close()


class MqttPublisher:
    """An MQTT 3.1.1 connection that publishes at QoS 0."""

    def __init__(self, port):
        self.socket = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.socket.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        client = b"talvane-bench"
        body = b"\x00\x04MQTT\x04\x02\x00\x3c" + len(client).to_bytes(2, "big") + client
        self.socket.sendall(bytes([0x10, len(body)]) + body)
        if self.socket.recv(4)[:2] != b"\x20\x02":
            raise RuntimeError("Mosquitto refused the connection")

    def send(self, topic):
        name = topic.encode()
        body = len(name).to_bytes(2, "big") + name + b"hi"
        self.socket.sendall(bytes([0x30, len(body)]) + body)

    def close(self):
        self.socket.sendall(b"\xe0\x00")
        self.socket.close()


def first_message(argv, env, publisher, topic):
    """Wall seconds from the start of the subscriber `argv` until it exits after
    its first message. A message goes to the topic every millisecond from the
    start on, so the subscriber takes the first after its subscription; the
    interval adds the same half millisecond on average to both sides."""
    stop = threading.Event()

    def publish():
        while not stop.wait(0.001):
            publisher.send(topic)
    began = time.perf_counter()
    process = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    sender = threading.Thread(target=publish)
    sender.start()
    try:
        process.wait(timeout=30)
        return time.perf_counter() - began
    finally:
        stop.set()
        sender.join()
        if process.poll() is None:
            process.kill()
            process.wait()


def client_rows(bench, budget, endpoint_port, registry):
    """Adds the three client rows to bench.table."""
    runs = 11 if bench.quick else 31
    talvane = bench.tool("talvane")
    env = dict(os.environ, VELMORA_REGISTRY_DIR=registry)
    mqtt_port = free_port()
    conf = os.path.join(bench.workdir, "client-mosquitto.conf")
    with open(conf, "w") as f:
        f.write("listener %d 127.0.0.1\nallow_anonymous true\npersistence false\nset_tcp_nodelay true\n" % mqtt_port)
    mosquitto = bench.servers.start("client-mosquitto", ["mosquitto", "-c", conf])
    lines = tempfile.NamedTemporaryFile("w", dir=bench.workdir, suffix=".txt", delete=False)
    lines.write("".join("line %d of the benchmark\n" % n for n in range(LINES)))
    lines.close()
    soap = mqtt = None
    try:
        if not wait_listening(mqtt_port):
            raise RuntimeError("Mosquitto did not start")
        mqtt_args = ["-p", str(mqtt_port), "-t", "T"]
        ours, theirs, ratio = alternating(lambda: timed([talvane, "send", "-t", "T", "-m", "hi"], env),
                                          lambda: timed(["mosquitto_pub"] + mqtt_args + ["-m", "hi"], env), runs)
        bench.table.add("client", "send -t T -m hi, whole process", ours, "mosquitto_pub", theirs, "ms", 3.0,
                        ratio=ratio)
        ours, theirs, ratio = alternating(
            lambda: timed([talvane, "send", "-t", "T", "-l", "--quiet"], env, lines.name),
            lambda: timed(["mosquitto_pub"] + mqtt_args + ["-l"], env, lines.name), runs)
        bench.table.add("client", "send -l, %d lines, whole process" % LINES, ours, "mosquitto_pub -l", theirs,
                        "ms", 1.0, ratio=ratio)
        soap, mqtt = SoapPublisher(endpoint_port), MqttPublisher(mqtt_port)
        ours, theirs, ratio = alternating(
            lambda: first_message([talvane, "listen", "-t", "L", "-C", "1"], env, soap, "L"),
            lambda: first_message(["mosquitto_sub", "-p", str(mqtt_port), "-t", "L", "-C", "1"], env, mqtt, "L"),
            runs)
        bench.table.add("client", "listen -C 1, start to first message", ours, "mosquitto_sub -C 1", theirs, "ms",
                        3.0, ratio=ratio)
    finally:
        for publisher in (soap, mqtt):
            if publisher is not None:
                publisher.close()
        bench.servers.stop(mosquitto)
