// The relay against the engine it runs on, in one process with one real
// nats-server on 127.0.0.1 (started here, stopped by its PID):
//
//   relay_bench latency    --rounds R [--server-a URL --server-b URL]
//                                       the engine's own publish-to-subscriber hop (the
//                                       client library's send-at-once mode), the bus's own
//                                       hop, and the hop from one bus through two relays to
//                                       another; 200 B payloads. With the URLs, the sending
//                                       side uses a server at A, the receiving side at B
//                                       (bench/run's delay runs), and no server is started
//   relay_bench throughput --messages N local sendMessage throughput with the relay loaded
//                                       against without it and against a tap that only
//                                       counts (in rounds); cross-bus delivered
//                                       messages per second, 8 senders and 8 sinks
//   relay_bench fanout     --rounds R   one message to 4 buses x 250 sinks: until the last
//   relay_bench outage     --seconds S  resident memory while the engine is down and
//                                       messages keep coming, against the configured bound
//   relay_bench persistent --messages N on a three-server JetStream cluster: cross-bus
//                                       latency of persistent messages against plain ones
//                                       in alternate rounds; N persistent messages from 16
//                                       senders until all arrived, with the held bytes' peak
//                                       and the engine's and the host's CPU; local sends with
//                                       that traffic flowing against a bus without a relay;
//                                       --sender-cores keeps the sending host (senders, bus,
//                                       relay, engine client) on some cores, --engine-cores
//                                       the servers and the receiving host on others
//
// Every figure is printed as "RESULT <name> <value>", for bench/run to collect.
#include "BusMembership.h"
#include "IMessageSink.h"
#include "MessageDispatcher.h"
#include "Relay.h"
#include "TextPayload.h"
#include "support/NatsCluster.h"
#include "support/NatsServer.h"

#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>
#include <nats/nats.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

typedef std::chrono::steady_clock Clock;
typedef boost::shared_ptr<LocalMessage> MessagePtr;

const std::chrono::seconds kPatience(60);
const size_t kPayloadBytes = 200;

class Bus : public MessageDispatcher {};

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "relay_bench: %s\n", what.c_str());
    std::exit(1);
}

void result(const std::string& name, double value) {
    std::printf("RESULT %s %.3f\n", name.c_str(), value);
    std::fflush(stdout);
}

double micros(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::micro>(b - a).count();
}

double percentile(std::vector<double> samples, double p) {
    std::sort(samples.begin(), samples.end());
    return samples.empty() ? 0 : samples[static_cast<size_t>(p * static_cast<double>(samples.size() - 1))];
}

MessagePtr message(const std::string& topic, size_t payloadBytes = kPayloadBytes) {
    CommonMessageProperties properties;
    properties.targetTopic = topic;
    MessagePtr m(new LocalMessage(properties));
    m->setPayload(boost::shared_ptr<ISerializable>(new TextPayload(std::string(payloadBytes, 'x'))));
    return m;
}

// Counts deliveries and wakes a waiter at a target count.
class CountingSink : public IMessageSink {
public:
    explicit CountingSink(MessageDispatcher& b) : bus(b), membership(this, &b) {}
    void onMessage(MessagePtr) override {
        const uint64_t now = ++count;
        if (now >= target.load()) {
            boost::lock_guard<boost::mutex> guard(lock);
            reached.notify_all();
        }
    }
    bool waitFor(uint64_t n) {
        target = n;
        boost::unique_lock<boost::mutex> guard(lock);
        return reached.wait_for(guard, kPatience, [&] { return count.load() >= n; });
    }
    std::atomic<uint64_t> count{0};

private:
    MessageDispatcher& bus;
    std::atomic<uint64_t> target{UINT64_MAX};
    boost::mutex lock;
    std::condition_variable_any reached;
    BusMembership membership; ///< last
};

RelayConfig settings(const std::string& url, const std::string& node) {
    RelayConfig config;
    config.enabled = true;
    config.servers = {url};
    // The delay runs reach the server in network namespaces of their own.
    config.allowPlaintext = url.find("127.0.0.1") == std::string::npos;
    config.domain = "bench";
    config.node = node;
    config.subscribeWaitMs = 10000;
    config.outboundQueue = 1 << 20;
    return config;
}

RelayConfig settings(const support::NatsServer& server, const std::string& node) {
    return settings(server.url(), node);
}

std::unique_ptr<Relay> startRelay(const RelayConfig& config, MessageDispatcher& bus) {
    std::unique_ptr<Relay> relay(new Relay(config, &bus, false));
    relay->start();
    const auto deadline = Clock::now() + kPatience;
    while (relay->state() != Relay::State::Connected) {
        if (Clock::now() > deadline) {
            fail("a relay did not connect");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return relay;
}

// One round: send on `from`, wait until `sink` has one more.
template <typename Send>
std::vector<double> rounds(int count, CountingSink& sink, Send send) {
    std::vector<double> samples;
    const int warmUp = std::max(20, count / 20);
    for (int round = 0; round < warmUp + count; ++round) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        const uint64_t before = sink.count.load();
        const Clock::time_point start = Clock::now();
        send();
        if (!sink.waitFor(before + 1)) {
            fail("a message did not arrive");
        }
        if (round >= warmUp) {
            samples.push_back(micros(start, Clock::now()));
        }
    }
    return samples;
}

// The engine alone: one publisher and one subscriber connection, as the relay
// uses them (send at once, one delivery thread).
std::vector<double> natsHop(const std::string& publisherUrl, const std::string& subscriberUrl, int count) {
    natsConnection *publisher = nullptr, *subscriber = nullptr;
    natsOptions* options = nullptr;
    natsOptions_Create(&options);
    natsOptions_SetSendAsap(options, true);
    natsOptions_UseGlobalMessageDelivery(options, true);
    natsOptions_SetURL(options, publisherUrl.c_str());
    const bool published = natsConnection_Connect(&publisher, options) == NATS_OK;
    natsOptions_SetURL(options, subscriberUrl.c_str());
    if (!published || natsConnection_Connect(&subscriber, options) != NATS_OK) {
        fail("cannot connect to nats-server");
    }
    struct Received {
        boost::mutex lock;
        std::condition_variable_any arrived;
        uint64_t count = 0;
    } received;
    natsSubscription* subscription = nullptr;
    natsConnection_Subscribe(
        &subscription, subscriber, "bench.hop",
        [](natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
            auto* r = static_cast<Received*>(closure);
            natsMsg_Destroy(msg);
            boost::lock_guard<boost::mutex> guard(r->lock);
            ++r->count;
            r->arrived.notify_all();
        },
        &received);
    natsConnection_Flush(subscriber);
    const std::string body(kPayloadBytes, 'x');
    std::vector<double> samples;
    const int warmUp = std::max(20, count / 20);
    for (int round = 0; round < warmUp + count; ++round) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        boost::unique_lock<boost::mutex> guard(received.lock);
        const uint64_t before = received.count;
        const Clock::time_point start = Clock::now();
        natsConnection_Publish(publisher, "bench.hop", body.data(), static_cast<int>(body.size()));
        if (!received.arrived.wait_for(guard, kPatience, [&] { return received.count > before; })) {
            fail("the engine lost a message");
        }
        if (round >= warmUp) {
            samples.push_back(micros(start, Clock::now()));
        }
    }
    natsSubscription_Destroy(subscription);
    natsConnection_Destroy(publisher);
    natsConnection_Destroy(subscriber);
    natsOptions_Destroy(options);
    return samples;
}

// Without URLs, one nats-server of its own serves both sides; with them, the
// sending side reaches the server at urlA and the receiving side at urlB.
int latency(int count, std::string urlA, std::string urlB) {
    std::unique_ptr<support::NatsServer> server;
    if (urlA.empty() || urlB.empty()) {
        server.reset(new support::NatsServer);
        urlA = urlB = server->url();
    }
    const std::vector<double> engine = natsHop(urlA, urlB, count);
    result("nats_hop_median_us", percentile(engine, 0.5));
    result("nats_hop_p99_us", percentile(engine, 0.99));

    Bus one, two;
    auto a = startRelay(settings(urlA, "a"), one);
    auto b = startRelay(settings(urlB, "b"), two);
    CountingSink local(one), remote(two);
    one.subscribe(&local, "bench.local");
    two.subscribe(&remote, "bench.remote");
    const std::vector<double> bus = rounds(count, local, [&] { one.sendMessage(message("bench.local")); });
    result("bus_hop_median_us", percentile(bus, 0.5));
    result("bus_hop_p99_us", percentile(bus, 0.99));
    const std::vector<double> relayed = rounds(count, remote, [&] { one.sendMessage(message("bench.remote")); });
    result("relay_hop_median_us", percentile(relayed, 0.5));
    result("relay_hop_p99_us", percentile(relayed, 0.99));
    return 0;
}

// Sends `n` messages to a topic that a local sink follows; messages per second
// until the sink has them all.
double localRate(Bus& bus, CountingSink& sink, const std::string& topic, int n) {
    const uint64_t before = sink.count.load();
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < n; ++i) {
        bus.sendMessage(message(topic));
    }
    if (!sink.waitFor(before + static_cast<uint64_t>(n))) {
        fail("local messages did not arrive");
    }
    return n / (micros(start, Clock::now()) / 1e6);
}

// A tap that only counts, declared enqueue-only as the relay's is: what the
// bus itself charges a sender for one more such sink.
class CountingTap : public IMessageSink {
public:
    explicit CountingTap(MessageDispatcher& b) : bus(b), membership(this, &b) {
        bus.declareEnqueueOnly(this);
        bus.tap(this);
    }
    void onMessage(MessagePtr) override { count.fetch_add(1, std::memory_order_relaxed); }
    std::atomic<uint64_t> count{0};

private:
    MessageDispatcher& bus;
    BusMembership membership; ///< last
};

// Until the relay has published (or counted as dropped) all it was given, so
// that its backlog does not run into the next measurement.
void waitUntilSent(const Relay& relay) {
    const RelayStats& s = relay.stats();
    const auto deadline = Clock::now() + kPatience;
    while (s.get(RelayCounter::OutPublished) + s.outDropped() < s.get(RelayCounter::OutSeen)) {
        if (Clock::now() > deadline) {
            fail("the relay did not catch up: " + s.summary());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

/// How many messages an engine message carried on average.
double messagesPerFrame(const Relay& relay) {
    const uint64_t frames = relay.stats().get(RelayCounter::OutFrames);
    return frames == 0
               ? 0.0
               : static_cast<double>(relay.stats().get(RelayCounter::OutPublished)) / static_cast<double>(frames);
}

int throughput(int n) {
    support::NatsServer server;
    // Local sendMessage, in rounds of three: a bus without a relay, one with a
    // tap that only counts, and one whose relay publishes every message to the
    // engine. A remote host would subscribe in a process of its own, so none
    // is in this one.
    Bus plain, tapped, loaded;
    auto relay = startRelay(settings(server, "loaded"), loaded);
    CountingTap tap(tapped);
    CountingSink plainSink(plain), tappedSink(tapped), loadedSink(loaded);
    plain.subscribe(&plainSink, "bench.t");
    tapped.subscribe(&tappedSink, "bench.t");
    loaded.subscribe(&loadedSink, "bench.t");
    localRate(plain, plainSink, "bench.t", n / 4); // warm-up round
    localRate(tapped, tappedSink, "bench.t", n / 4);
    localRate(loaded, loadedSink, "bench.t", n / 4);
    waitUntilSent(*relay);
    std::vector<double> ratios, tapRatios, with, without, withTap, published;
    for (int round = 0; round < 9; ++round) {
        const double a = localRate(plain, plainSink, "bench.t", n);
        const double t = localRate(tapped, tappedSink, "bench.t", n);
        const Clock::time_point loadedStart = Clock::now();
        const double b = localRate(loaded, loadedSink, "bench.t", n);
        waitUntilSent(*relay);
        // Until the relay had handed the last of them to the engine.
        published.push_back(n / (micros(loadedStart, Clock::now()) / 1e6));
        without.push_back(a);
        withTap.push_back(t);
        with.push_back(b);
        ratios.push_back(b / a);
        tapRatios.push_back(b / t);
    }
    result("local_without_relay_per_s", percentile(without, 0.5));
    result("local_with_relay_per_s", percentile(with, 0.5));
    result("local_ratio", percentile(ratios, 0.5));
    result("local_counting_tap_per_s", percentile(withTap, 0.5));
    result("local_ratio_to_counting_tap", percentile(tapRatios, 0.5));
    result("relay_published_per_s", percentile(published, 0.5));
    // What one more sink that only counts costs the bus when it is delivered
    // on the bus's threads, as the relay's tap was before it was declared
    // enqueue-only.
    {
        Bus twice;
        CountingSink first(twice), second(twice);
        twice.subscribe(&first, "bench.t");
        twice.subscribe(&second, "bench.t");
        std::vector<double> rates;
        for (int i = 0; i < 5; ++i) {
            rates.push_back(localRate(twice, first, "bench.t", n));
            second.waitFor(first.count.load());
        }
        result("local_two_sinks_per_s", percentile(rates, 0.5));
    }
    result("local_relay_dropped", static_cast<double>(relay->stats().outDropped()));
    result("local_messages_per_frame", messagesPerFrame(*relay));
    relay.reset();

    // Cross-bus: 8 senders on one bus, 8 sinks (one topic each) on the other.
    Bus source, target;
    auto sourceRelay = startRelay(settings(server, "source"), source);
    auto targetRelay = startRelay(settings(server, "target"), target);
    std::vector<std::unique_ptr<CountingSink>> sinks;
    for (int i = 0; i < 8; ++i) {
        sinks.emplace_back(new CountingSink(target));
        target.subscribe(sinks.back().get(), "bench.cross." + std::to_string(i));
    }
    const int perSender = n / 8;
    const Clock::time_point start = Clock::now();
    std::vector<std::thread> senders;
    for (int i = 0; i < 8; ++i) {
        senders.emplace_back([&, i] {
            for (int k = 0; k < perSender; ++k) {
                source.sendMessage(message("bench.cross." + std::to_string(i)));
            }
        });
    }
    for (std::thread& t : senders) {
        t.join();
    }
    for (auto& sink : sinks) {
        if (!sink->waitFor(static_cast<uint64_t>(perSender))) {
            result("cross_lost", static_cast<double>(8 * perSender));
            fail("cross-bus messages did not arrive: " + sourceRelay->stats().summary());
        }
    }
    result("cross_delivered_per_s", 8.0 * perSender / (micros(start, Clock::now()) / 1e6));
    result("cross_dropped", static_cast<double>(sourceRelay->stats().outDropped()));
    result("cross_messages_per_frame", messagesPerFrame(*sourceRelay));
    return 0;
}

int fanout(int count) {
    support::NatsServer server;
    Bus source;
    auto sourceRelay = startRelay(settings(server, "source"), source);
    std::vector<std::unique_ptr<Bus>> buses;
    std::vector<std::unique_ptr<Relay>> relays;
    std::vector<std::unique_ptr<CountingSink>> sinks;
    for (int host = 0; host < 4; ++host) {
        buses.emplace_back(new Bus);
        relays.push_back(startRelay(settings(server, "h" + std::to_string(host)), *buses.back()));
        for (int s = 0; s < 250; ++s) {
            sinks.emplace_back(new CountingSink(*buses.back()));
            buses.back()->subscribe(sinks.back().get(), "bench.fanout");
        }
    }
    std::vector<double> samples;
    for (int round = 0; round < 5 + count; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const uint64_t want = static_cast<uint64_t>(round + 1);
        const Clock::time_point start = Clock::now();
        source.sendMessage(message("bench.fanout"));
        for (auto& sink : sinks) {
            if (!sink->waitFor(want)) {
                fail("a fan-out message did not arrive");
            }
        }
        if (round >= 5) {
            samples.push_back(micros(start, Clock::now()));
        }
    }
    result("fanout_last_median_us", percentile(samples, 0.5));
    result("fanout_last_p99_us", percentile(samples, 0.99));
    return 0;
}

double residentMiB() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

int outage(int seconds) {
    support::NatsServer server;
    Bus bus, far;
    RelayConfig config = settings(server, "down");
    config.outboundQueue = 8192;
    auto relay = startRelay(config, bus);
    auto farRelay = startRelay(settings(server, "far"), far);
    CountingSink local(bus), farSink(far);
    bus.subscribe(&local, "bench.outage");
    far.subscribe(&farSink, "bench.outage");
    const size_t payload = 4096;
    // Settle the allocator with traffic while the engine is up.
    localRate(bus, local, "bench.outage", 20000);
    const double idle = residentMiB();
    server.kill(SIGKILL);
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    uint64_t sent = 0;
    double peak = idle;
    while (Clock::now() < until) {
        for (int i = 0; i < 200; ++i) {
            bus.sendMessage(message("bench.outage", payload));
            ++sent;
        }
        peak = std::max(peak, residentMiB());
        std::this_thread::sleep_for(std::chrono::milliseconds(20)); // about 10,000 messages a second
    }
    if (!local.waitFor(20000 + sent)) {
        fail("local delivery stopped during the outage");
    }
    const double frame = static_cast<double>(payload + 300);
    const double bound =
        (static_cast<double>(config.outageBuffer) + static_cast<double>(config.outboundQueue) * frame) /
        (1024.0 * 1024.0);
    result("outage_sent", static_cast<double>(sent));
    result("outage_idle_rss_mib", idle);
    result("outage_peak_rss_mib", peak);
    result("outage_growth_mib", peak - idle);
    result("outage_bound_mib", bound);
    result("outage_dropped_disconnected",
           static_cast<double>(relay->stats().get(RelayCounter::OutDroppedDisconnected)));
    result("outage_local_lost", static_cast<double>(20000 + sent - local.count.load()));
    return 0;
}

MessagePtr persistentMessage(const std::string& topic) {
    MessagePtr m = message(topic);
    CommonMessageProperties properties;
    properties.targetTopic = topic;
    properties.deliveryMode = CommonMessageProperties::Persistent;
    MessagePtr p(new LocalMessage(properties));
    p->setPayload(m->getPayload());
    return p;
}

uint64_t summaryFigure(const Relay& relay, const std::string& name) {
    const std::string summary = relay.persistentSummary();
    const size_t at = summary.find(" " + name + "=");
    return at == std::string::npos ? 0 : std::strtoull(summary.c_str() + at + name.size() + 2, nullptr, 10);
}

/// CPU seconds a process has used so far (user and system).
double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(in, text);
    const size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double user = 0, system = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) {
            user = std::stod(field);
        } else if (i == 15) {
            system = std::stod(field);
            break;
        }
    }
    return (user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

/// The cores given as "0-3,8"; all of them when empty.
cpu_set_t coresOf(const std::string& list) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (list.empty()) {
        sched_getaffinity(0, sizeof set, &set);
        return set;
    }
    std::istringstream in(list);
    std::string range;
    while (std::getline(in, range, ',')) {
        const size_t dash = range.find('-');
        const int first = std::atoi(range.c_str());
        const int last = dash == std::string::npos ? first : std::atoi(range.c_str() + dash + 1);
        for (int cpu = first; cpu <= last && cpu < CPU_SETSIZE; ++cpu) {
            CPU_SET(static_cast<size_t>(cpu), &set);
        }
    }
    return set;
}

/// Keeps the calling thread, and the threads and processes it starts, on `list`.
void pinThisThread(const std::string& list) {
    if (list.empty()) {
        return;
    }
    const cpu_set_t set = coresOf(list);
    if (pthread_setaffinity_np(pthread_self(), sizeof set, &set) != 0) {
        fail("cannot pin to cores " + list);
    }
}

/// Runs `work` on a thread of its own kept on `list`, so that the threads it
/// starts stay there too.
void onCores(const std::string& list, const std::function<void()>& work) {
    std::thread pinned([&] {
        pinThisThread(list);
        work();
    });
    pinned.join();
}

// The cores of the sending host (its senders, its bus and its relay) and of the
// rest (the servers, the receiving host); empty: the bench's own.
std::string senderCores, engineCores;

/// Local sendMessage calls a second from 16 threads on `bus`, to one local sink.
double localRate(MessageDispatcher& bus, const std::string& topic, int messages, bool persistent) {
    CountingSink sink(bus);
    bus.subscribe(&sink, topic);
    const int threads = 16;
    const Clock::time_point start = Clock::now();
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t) {
        senders.emplace_back([&] {
            pinThisThread(senderCores);
            for (int i = 0; i < messages / threads; ++i) {
                bus.sendMessage(persistent ? persistentMessage(topic) : message(topic));
            }
        });
    }
    for (std::thread& sender : senders) {
        sender.join();
    }
    const double seconds = micros(start, Clock::now()) / 1e6;
    if (!sink.waitFor(static_cast<uint64_t>(messages / threads * threads))) {
        fail("local delivery stopped");
    }
    return static_cast<double>(messages / threads * threads) / seconds;
}

/// Until the relay holds nothing for the stream and its queue is empty, so
/// that one round's backlog does not run into the next.
void waitUntilStored(const Relay& relay) {
    const auto deadline = Clock::now() + kPatience;
    int quiet = 0;
    uint64_t published = relay.stats().get(RelayCounter::OutPublished);
    while (quiet < 5) {
        if (Clock::now() > deadline) {
            fail("the relay did not store its backlog: " + relay.persistentSummary());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const uint64_t now = relay.stats().get(RelayCounter::OutPublished);
        quiet = summaryFigure(relay, "p.pending_bytes") == 0 && now == published ? quiet + 1 : 0;
        published = now;
    }
}

int persistent(int messages) {
    pinThisThread(engineCores); // the servers and the receiving host inherit them
    support::NatsCluster cluster(3);
    RelayConfig config = settings(cluster.url(0), "hostA");
    config.servers = cluster.urls();
    config.persistent.prefixes = {"p/"};
    config.persistent.maxBytes = 256 << 20;
    RelayConfig other = config;
    other.node = "hostB";
    Bus busA, busB, alone;
    std::unique_ptr<Relay> relayA;
    onCores(senderCores, [&] {
        // First, so that the engine client's own threads are the sending host's.
        relayA = startRelay(config, busA);
        busA.sendMessage(message("bench.start")); // the bus's threads start here
    });
    std::unique_ptr<Relay> relayB = startRelay(other, busB);
    const auto deadline = Clock::now() + kPatience;
    while (relayA->persistentSummary().find("p.consumer=subscribed") == std::string::npos ||
           relayB->persistentSummary().find("p.consumer=subscribed") == std::string::npos) {
        if (Clock::now() > deadline) {
            fail("no durable consumer");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    CountingSink durable(busB), plain(busB);
    busB.subscribe(&durable, "p/latency");
    busB.subscribe(&plain, "n/latency");
    std::vector<double> mode1, mode0;
    for (int chunk = 0; chunk < 10; ++chunk) {
        const std::vector<double> one = rounds(200, durable, [&] { busA.sendMessage(persistentMessage("p/latency")); });
        const std::vector<double> zero = rounds(200, plain, [&] { busA.sendMessage(message("n/latency")); });
        mode1.insert(mode1.end(), one.begin(), one.end());
        mode0.insert(mode0.end(), zero.begin(), zero.end());
    }
    result("persistent_latency_p50_us", percentile(mode1, 0.5));
    result("persistent_latency_p99_us", percentile(mode1, 0.99));
    result("plain_latency_p50_us", percentile(mode0, 0.5));
    result("plain_latency_p99_us", percentile(mode0, 0.99));
    result("persistent_latency_p50_ratio", percentile(mode1, 0.5) / percentile(mode0, 0.5));

    CountingSink far(busB);
    busB.subscribe(&far, "p/throughput");
    double engineBefore = 0;
    for (size_t i = 0; i < cluster.size(); ++i) {
        engineBefore += cpuSeconds(cluster.pid(i));
    }
    const double hostBefore = cpuSeconds(getpid());
    const int threads = 16;
    const uint64_t total = static_cast<uint64_t>(messages / threads * threads);
    std::atomic<bool> sending{true};
    uint64_t peakPending = 0;
    std::thread watcher([&] {
        while (sending) {
            peakPending = std::max(peakPending, summaryFigure(*relayA, "p.pending_bytes"));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    const Clock::time_point start = Clock::now();
    std::vector<std::thread> senders;
    // Sustained: the senders hold back while what is not yet stored (queued
    // or held) would take half the pending bound, rather than run into it.
    const uint64_t holdBack = static_cast<uint64_t>(config.persistent.pendingBytes / 2 / 512);
    const uint64_t ackedBefore = summaryFigure(*relayA, "p.acked");
    std::atomic<uint64_t> sent{0};
    for (int t = 0; t < threads; ++t) {
        senders.emplace_back([&] {
            pinThisThread(senderCores);
            for (int i = 0; i < messages / threads; ++i) {
                while (i % 64 == 0 && sent.load() > summaryFigure(*relayA, "p.acked") - ackedBefore + holdBack) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                busA.sendMessage(persistentMessage("p/throughput"));
                ++sent;
            }
        });
    }
    for (std::thread& sender : senders) {
        sender.join();
    }
    if (!far.waitFor(total)) {
        fail("persistent messages did not all arrive: " + relayA->persistentSummary());
    }
    const double seconds = micros(start, Clock::now()) / 1e6;
    sending = false;
    watcher.join();
    double engineAfter = 0;
    for (size_t i = 0; i < cluster.size(); ++i) {
        engineAfter += cpuSeconds(cluster.pid(i));
    }
    result("persistent_throughput_msgs_per_s", static_cast<double>(total) / seconds);
    result("persistent_pending_peak_mib", static_cast<double>(peakPending) / (1024.0 * 1024.0));
    result("persistent_engine_cpu_cores", (engineAfter - engineBefore) / seconds);
    result("persistent_host_cpu_cores", (cpuSeconds(getpid()) - hostBefore) / seconds);
    result("persistent_dropped",
           static_cast<double>(summaryFigure(*relayA, "p.dropped.bound") + summaryFigure(*relayA, "p.dropped.age")));

    // Local sends on a topic whose persistent messages cross, against a bus
    // that has no relay, in alternate rounds.
    // Plain messages through the same relay say what of that is the relay's own.
    std::vector<double> withRelay, withPlain, without;
    for (int round = 0; round < 5; ++round) {
        withRelay.push_back(localRate(busA, "p/local", messages, true));
        waitUntilStored(*relayA);
        withPlain.push_back(localRate(busA, "n/local", messages, false));
        waitUntilStored(*relayA);
        without.push_back(localRate(alone, "p/local", messages, true));
    }
    result("persistent_local_send_per_s", percentile(withRelay, 0.5));
    result("plain_local_send_per_s", percentile(withPlain, 0.5));
    result("no_relay_local_send_per_s", percentile(without, 0.5));
    result("persistent_local_send_ratio", percentile(withRelay, 0.5) / percentile(without, 0.5));
    result("plain_local_send_ratio", percentile(withPlain, 0.5) / percentile(without, 0.5));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(
            stderr,
            "usage: relay_bench latency|throughput|fanout|outage|persistent [--rounds R|--messages N|--seconds S]"
            " [--server-a URL --server-b URL] [--sender-cores LIST --engine-cores LIST]\n");
        return 2;
    }
    const std::string command = argv[1];
    const int value = argc >= 4 ? std::atoi(argv[3]) : 0;
    if (command == "latency") {
        std::string urlA, urlB;
        for (int i = 4; i + 1 < argc; i += 2) {
            const std::string option = argv[i];
            if (option == "--server-a") {
                urlA = argv[i + 1];
            } else if (option == "--server-b") {
                urlB = argv[i + 1];
            }
        }
        return latency(value > 0 ? value : 2000, urlA, urlB);
    }
    if (command == "throughput") {
        return throughput(value > 0 ? value : 100000);
    }
    if (command == "fanout") {
        return fanout(value > 0 ? value : 50);
    }
    if (command == "persistent") {
        for (int i = 4; i + 1 < argc; i += 2) {
            const std::string option = argv[i];
            if (option == "--sender-cores") {
                senderCores = argv[i + 1];
            } else if (option == "--engine-cores") {
                engineCores = argv[i + 1];
            }
        }
        return persistent(value > 0 ? value : 200000);
    }
    if (command == "outage") {
        return outage(value > 0 ? value : 10);
    }
    std::fprintf(stderr, "relay_bench: unknown command %s\n", command.c_str());
    return 2;
}
