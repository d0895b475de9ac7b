#!/usr/bin/python3
"""How long a message takes from a sender to a listener through the real
service host, for a zeep client in one process and for the talvane client in
two, and how long `talvane send -l` takes for many lines, each against a
baseline measured in the same run.

  /usr/bin/python3 bench/client_latency.py [BUILD_DIR] [--rounds N]

Starts build/bin/velmora-host on a registry root of its own, stops it with
SIGTERM at the end. Prints medians (ms) and ratios."""

import argparse
import json
import os
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import uuid

import requests
import zeep
import zeep.transports
from lxml import etree

VALUE_PATH = os.path.join("HKEY_LOCAL_MACHINE", "Software", "Oskavo", "Velmora",
                          "ZRP_DispatcherServicePort")
TEXT_NS = "urn:oskavo:velmora:payload:1"


def start_host(build, registry):
    env = dict(os.environ, VELMORA_REGISTRY_DIR=registry)
    process = subprocess.Popen([os.path.join(build, "bin", "velmora-host")], env=env,
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    value = os.path.join(registry, VALUE_PATH)
    for _ in range(600):
        if process.poll() is not None:
            sys.exit("velmora-host exited with %d" % process.returncode)
        try:
            with open(value) as f:
                return process, int(f.read().split()[1])
        except (FileNotFoundError, IndexError, ValueError):
            time.sleep(0.05)
    process.kill()
    sys.exit("velmora-host published no port")


def service(wsdl, port):
    session = requests.Session()
    session.trust_env = False
    client = zeep.Client(wsdl, transport=zeep.transports.Transport(
        session=session, operation_timeout=(10, 660)))
    return client.create_service(next(iter(client.wsdl.bindings)),
                                 "http://127.0.0.1:%d/" % port)


def token_of(reply):
    return getattr(reply, "Token", reply)


def text(value):
    el = etree.Element("{%s}Text" % TEXT_NS, nsmap={"p": TEXT_NS})
    el.text = value
    return {"_value_1": el}


def median_ms(samples):
    return statistics.median(samples) * 1000.0


def bench_zeep(wsdl, port, rounds):
    control, poll, sender = service(wsdl, port), service(wsdl, port), service(wsdl, port)
    listener_token = token_of(control.BeginSession())
    sender_token = token_of(sender.BeginSession())
    topic = "bench/%s" % uuid.uuid4()

    # Baseline: one request that the endpoint answers without the bus's help
    # beyond a subscription, on a warm keep-alive connection.
    subscribe = []
    for _ in range(rounds):
        begin = time.perf_counter()
        control.SubscribeTopic(Request={"Token": listener_token, "Topic": topic})
        subscribe.append(time.perf_counter() - begin)

    # Delivery: SendMessage on one connection until the GetMessage waiting on
    # another answers with that message.
    delivery = []
    for _ in range(rounds):
        got = {}
        waiting = threading.Event()

        def wait():
            waiting.set()
            got["message"] = poll.GetMessage(Request={"Token": listener_token})
            got["at"] = time.perf_counter()
        waiter = threading.Thread(target=wait)
        waiter.start()
        waiting.wait()
        time.sleep(0.005)  # mostly lets the GetMessage reach the server first
        message_id = str(uuid.uuid4())
        begin = time.perf_counter()
        sender.SendMessage(Request={"Token": sender_token, "Topic": topic, "ReplyTopic": "",
                                    "Type": "", "Priority": 0, "MessageId": message_id,
                                    "Payload": text("x")})
        waiter.join(60)
        assert got["message"].MessageId == message_id
        delivery.append(got["at"] - begin)
    for s, t in ((control, listener_token), (sender, sender_token)):
        s.EndSession(Request={"Token": t})
    return subscribe, delivery


def bench_cli(client, wsdl, env, rounds):
    topic = "bench/cli/%s" % uuid.uuid4()
    listener = subprocess.Popen([client, "--json", "listen", topic], env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
    select.select([listener.stderr], [], [], 60)
    listener.stderr.readline()  # "listening to ..."

    # Baseline: what any zeep client process pays before its first request.
    startup = []
    for _ in range(rounds):
        begin = time.perf_counter()
        subprocess.run(["/usr/bin/python3", "-c",
                        "import sys, zeep; zeep.Client(sys.argv[1])", wsdl], check=True)
        startup.append(time.perf_counter() - begin)

    end_to_end, send_process = [], []
    for i in range(rounds):
        begin = time.perf_counter()
        subprocess.run([client, "send", topic, "round %d" % i, "--quiet"], env=env,
                       check=True, stdin=subprocess.DEVNULL)
        sent = time.perf_counter()
        readable, _, _ = select.select([listener.stdout], [], [], 60)
        line = listener.stdout.readline()
        arrived = time.perf_counter()
        assert json.loads(line)["Text"] == "round %d" % i
        send_process.append(sent - begin)
        end_to_end.append(arrived - begin)
    listener.send_signal(signal.SIGTERM)
    listener.wait(60)
    return startup, send_process, end_to_end


def bench_lines(client, env, port, lines, repeats):
    """`talvane send -l` of LINES lines, one process, until the listener has
    printed every one, against a baseline in the same run: the same messages
    posted by a bare loop in this process (hand-written envelopes on one
    http.client connection, a new one whenever the server closes it), which is
    what the endpoint itself allows."""
    import http.client
    from xml.sax.saxutils import escape
    payload = "".join("line %d\n" % i for i in range(lines))
    env_ns = ('xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
              'xmlns:t="urn:oskavo:velmora:talvane:proxy:1" '
              'xmlns:c="urn:oskavo:velmora:talvane:contracts:1"')

    def post(connection, body):
        connection.request("POST", "/", body.encode(), {"Content-Type": "text/xml"})
        reply = connection.getresponse()
        data = reply.read()
        if reply.will_close:
            connection.close()
        return data

    bare, process = [], []
    for _ in range(repeats):
        topic = "bench/lines/%s" % uuid.uuid4()
        listener = subprocess.Popen([client, "listen", "-t", topic, "-p", "-C", str(lines)],
                                    env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, text=True)
        select.select([listener.stderr], [], [], 60)
        listener.stderr.readline()  # "listening to ..."

        connection = http.client.HTTPConnection("127.0.0.1", port)
        begin = time.perf_counter()
        data = post(connection, "<s:Envelope %s><s:Body/></s:Envelope>" % env_ns)
        token = etree.fromstring(data).findtext(".//{*}Token")
        for i in range(lines):
            post(connection, "<s:Envelope %s><s:Body><t:SendMessage><t:Request>"
                 "<c:Token>%s</c:Token><c:Topic>%s</c:Topic><c:ReplyTopic/><c:Type/>"
                 "<c:Priority>0</c:Priority><c:MessageId>%s</c:MessageId><c:Payload>"
                 "<p:Text xmlns:p=\"%s\">%s</p:Text></c:Payload></t:Request>"
                 "</t:SendMessage></s:Body></s:Envelope>"
                 % (env_ns, token, escape(topic), uuid.uuid4(), TEXT_NS,
                    escape("line %d" % i)))
        post(connection, "<s:Envelope %s><s:Body><t:EndSession><t:Request><c:Token>%s"
             "</c:Token></t:Request></t:EndSession></s:Body></s:Envelope>" % (env_ns, token))
        bare.append(time.perf_counter() - begin)
        connection.close()

        begin = time.perf_counter()
        subprocess.run([client, "send", "-t", topic, "-l", "-q"], input=payload, env=env,
                       check=True, text=True)
        process.append(time.perf_counter() - begin)
        out, _ = listener.communicate(timeout=120)
        # The listener sees both runs: the bare loop's and talvane's.
        assert out.splitlines()[-lines:] == payload.splitlines(), "lines lost or reordered"
    return bare, process


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build", nargs="?", default="build")
    parser.add_argument("--rounds", type=int, default=200)
    parser.add_argument("--cli-rounds", type=int, default=20)
    parser.add_argument("--lines", type=int, default=1000)
    parser.add_argument("--line-rounds", type=int, default=5)
    args = parser.parse_args()
    wsdl = os.path.join(args.build, "bin", "DispatcherProxy.wsdl")
    client = os.path.join(args.build, "bin", "talvane")
    scratch = tempfile.mkdtemp(prefix="talvane-bench-")
    registry = os.path.join(scratch, "registry")
    host, port = start_host(args.build, registry)
    try:
        subscribe, delivery = bench_zeep(wsdl, port, args.rounds)
        startup, send_process, end_to_end = bench_cli(
            client, wsdl, dict(os.environ, VELMORA_REGISTRY_DIR=registry), args.cli_rounds)
        bare, lines = bench_lines(client, dict(os.environ, VELMORA_REGISTRY_DIR=registry),
                                  port, args.lines, args.line_rounds)
    finally:
        host.send_signal(signal.SIGTERM)
        host.wait(60)
        shutil.rmtree(scratch, ignore_errors=True)

    print("zeep, one process, %d rounds (medians):" % args.rounds)
    print("  baseline SubscribeTopic round trip     %8.3f ms" % median_ms(subscribe))
    print("  SendMessage -> waiting GetMessage reply %8.3f ms  (%.2fx baseline)"
          % (median_ms(delivery), median_ms(delivery) / median_ms(subscribe)))
    print("talvane, two processes, %d rounds (medians):" % args.cli_rounds)
    print("  baseline python3 + zeep + WSDL load    %8.1f ms" % median_ms(startup))
    print("  talvane send process                   %8.1f ms  (%.2fx baseline)"
          % (median_ms(send_process), median_ms(send_process) / median_ms(startup)))
    print("  send start -> listen prints it         %8.1f ms  (%.2fx baseline)"
          % (median_ms(end_to_end), median_ms(end_to_end) / median_ms(startup)))
    print("  slowest send start -> listen prints it %8.1f ms" % (max(end_to_end) * 1000.0))
    print("%d messages in one session, %d rounds (medians):" % (args.lines, args.line_rounds))
    print("  baseline bare http.client loop         %8.1f ms" % median_ms(bare))
    print("  talvane send -l process                %8.1f ms  (%.2fx baseline)"
          % (median_ms(lines), median_ms(lines) / median_ms(bare)))
    print("  20 talvane send processes, one each   %8.1f ms  (from the median above)"
          % (median_ms(send_process) * 20))


if __name__ == "__main__":
    main()
