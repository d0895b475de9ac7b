// The delivery path from MessageDispatcher::sendMessage to a session's
// getMessage, against a bare mutex-and-condition-variable hand-off between two
// threads measured in the same run (and the session inbox alone, to tell the
// bus's share from the inbox's).
//
// Throughput figures are medians of several rounds; latencies are the median and
// 99th percentile of many single hand-offs, each sent while the taker waits.
#include "BusMembership.h"
#include "DispatcherDelegateImpl.h"
#include "MessageDispatcher.h"
#include "MonitorQueue.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Queues and delegates here pass this shared pointer around, so one batch built up front can be
// sent again in each round without making new messages.
typedef boost::shared_ptr<LocalMessage> MessagePtr;
typedef std::chrono::steady_clock Clock;

// An odd count makes median() return the figure of one real round: with 5 sorted rates it picks
// index 2.
const int Rounds = 5;
const int ThroughputMessages = 100000;
const int FanOutDelegates = 1000;
const int FanOutMessages = 1000;
const int LatencySamples = 20000;
const int LatencyWarmUp = 1000;

MessageDispatcher* bus() {
    return MessageDispatcher::getInstance();
}

// All messages carry the same topic, which must be the one the receiving delegates subscribe to.
// They are allocated here, before a round starts its clock, so the rates leave out the cost of
// creating them.
std::vector<MessagePtr> messages(const std::string& topic, int count) {
    CommonMessageProperties properties;
    properties.targetTopic = topic;
    std::vector<MessagePtr> result;
    result.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        result.push_back(MessagePtr(new LocalMessage(properties)));
    }
    return result;
}

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Takes a copy, so sorting leaves the caller's order alone. Needs at least one value; for an even
// count it returns the upper of the two middle ones, so index 10000 of 20000 samples.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The index is rounded down: for 20000 samples and p = 0.99, 0.99 * 19999 = 19799.01 gives index
// 19799. The list must not be empty, since size() - 1 would wrap around.
double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const size_t at = static_cast<size_t>(p * static_cast<double>(values.size() - 1));
    return values[at];
}

// Rounds of a throughput measurement; returns the median rate.
double medianRate(const std::function<double()>& round) {
    std::vector<double> rates;
    for (int r = 0; r < Rounds; ++r) {
        rates.push_back(round());
    }
    return median(rates);
}

// The baseline: a deque behind one mutex and one condition variable, the
// standard library's plain ones on purpose (what a hand-written queue would use).
class BareHandOff {
public:
    void put(const MessagePtr& m) {
        {
            // The inner scope ends the lock before notify_one, so the woken taker does not run
            // straight into a mutex the producer still holds.
            std::lock_guard<std::mutex> guard(lock);
            items.push_back(m);
        }
        ready.notify_one();
    }
    MessagePtr take() {
        std::unique_lock<std::mutex> guard(lock);
        // The predicate is checked under the lock before sleeping and after each wake-up. That
        // covers spurious wake-ups and a message put before the taker arrived, whose notification
        // found nobody waiting.
        ready.wait(guard, [this] { return !items.empty(); });
        MessagePtr m = std::move(items.front());
        items.pop_front();
        return m;
    }

private:
    std::mutex lock;
    std::condition_variable ready;
    std::deque<MessagePtr> items;
};

typedef MonitorQueue<MessagePtr, std::deque<MessagePtr>> Inbox;

// Messages per second from one producer thread to one consumer thread.
double bareThroughput(const std::vector<MessagePtr>& batch) {
    BareHandOff handOff;
    const Clock::time_point start = Clock::now();
    // The clock is already running, so starting the thread counts towards the time. The consumer
    // takes exactly as many messages as are put, and so needs no stop signal.
    std::thread consumer([&] {
        for (size_t i = 0; i < batch.size(); ++i) {
            handOff.take();
        }
    });
    for (const MessagePtr& m : batch) {
        handOff.put(m);
    }
    // Joining before the clock is read extends the time to the last take, not just the last put.
    // 100000 messages in 0.05 s would give 2,000,000 per second.
    consumer.join();
    return static_cast<double>(batch.size()) / seconds(Clock::now() - start);
}

// Has the same thread layout and timing as bareThroughput, with only the queue exchanged, so that
// the two rates can be divided by each other.
double inboxThroughput(const std::vector<MessagePtr>& batch) {
    Inbox inbox(std::numeric_limits<size_t>::max());
    const Clock::time_point start = Clock::now();
    std::thread consumer([&] {
        MessagePtr m;
        for (size_t i = 0; i < batch.size(); ++i) {
            inbox.timedPop(m, DispatcherDelegateImpl::kGetMessageWaitMs);
        }
    });
    for (const MessagePtr& m : batch) {
        inbox.push(m);
    }
    consumer.join();
    return static_cast<double>(batch.size()) / seconds(Clock::now() - start);
}

// The same without the timed take's deadline: shows what computing it costs.
double inboxPopThroughput(const std::vector<MessagePtr>& batch) {
    Inbox inbox(std::numeric_limits<size_t>::max());
    const Clock::time_point start = Clock::now();
    std::thread consumer([&] {
        for (size_t i = 0; i < batch.size(); ++i) {
            inbox.pop();
        }
    });
    for (const MessagePtr& m : batch) {
        inbox.push(m);
    }
    consumer.join();
    return static_cast<double>(batch.size()) / seconds(Clock::now() - start);
}

double busThroughputOne(const std::string& topic, const std::vector<MessagePtr>& batch) {
    DispatcherDelegateImpl delegate;
    // Subscribes before the clock starts and before the first send, so that the batch finds its
    // sink in place and the subscription is not timed.
    delegate.subscribeTopic(topic);
    const Clock::time_point start = Clock::now();
    std::thread consumer([&] {
        for (size_t i = 0; i < batch.size(); ++i) {
            delegate.getMessage();
        }
    });
    for (const MessagePtr& m : batch) {
        bus()->sendMessage(m);
    }
    consumer.join();
    return static_cast<double>(batch.size()) / seconds(Clock::now() - start);
}

// A delegate that reports when the bus has handed the whole fan-out to the
// delegates' inboxes.
class CountingDelegate : public DispatcherDelegateImpl {
public:
    // Keeps a reference to the counter, which must therefore outlive the delegate.
    explicit CountingDelegate(std::atomic<long>& counter) : delivered(counter) {}
    void onMessage(MessagePtr m) override {
        // The base class handles the message first and the count goes up afterwards, so a counted
        // message has already been through the base onMessage. The release here pairs with the
        // acquire load in busFanOut.
        DispatcherDelegateImpl::onMessage(m);
        delivered.fetch_add(1, std::memory_order_release);
    }

private:
    std::atomic<long>& delivered;
    BusMembership membership{this}; ///< last: the delegate's own leaves after this part
};

// The three figures share one total time. If 1000 messages to 1000 delegates take 2 s, 0.5 s of it
// in the sending loop, they are 500 sends per second, 500,000 deliveries per second and a share of
// 0.25.
struct FanOut {
    double sendsPerSecond;      ///< messages the caller can send to all delegates
    double deliveriesPerSecond; ///< messages landed in inboxes
    double sendCallShare;       ///< of the whole time, spent inside sendMessage calls
};

FanOut busFanOut(const std::string& topic, const std::vector<MessagePtr>& batch) {
    // Declared before the delegates, so it is destroyed after them and their references to it stay
    // valid.
    std::atomic<long> delivered{0};
    std::vector<std::unique_ptr<CountingDelegate>> delegates;
    for (int i = 0; i < FanOutDelegates; ++i) {
        // Each delegate lives on the heap because its membership is given its address, which must
        // not change when the vector grows.
        delegates.emplace_back(new CountingDelegate(delivered));
        delegates.back()->subscribeTopic(topic);
    }
    // One delivery per message and delegate: 1000 * 1000 = 1,000,000. The wait below ends only
    // when the counter has reached this number.
    const long expected = static_cast<long>(batch.size()) * FanOutDelegates;
    const Clock::time_point start = Clock::now();
    for (const MessagePtr& m : batch) {
        bus()->sendMessage(m);
    }
    // Splits the total: up to here the caller was in its sending loop, after it only the remaining
    // deliveries are awaited.
    const Clock::time_point sent = Clock::now();
    while (delivered.load(std::memory_order_acquire) < expected) {
        std::this_thread::yield();
    }
    const double total = seconds(Clock::now() - start);
    FanOut result;
    result.sendsPerSecond = static_cast<double>(batch.size()) / total;
    result.deliveriesPerSecond = static_cast<double>(expected) / total;
    result.sendCallShare = seconds(sent - start) / total;
    return result;
}

// Microseconds from the send to the return of a take that was already waiting.
// send() hands one message over; take() waits for it. The sender lets the taker
// settle into its wait before each send.
std::vector<double> latencies(const std::function<void(const MessagePtr&)>& send, const std::function<void()>& take) {
    // The same message is sent each time. Its topic must match the delegate's subscription in
    // main, or the taker on the bus would wait for a message that is not delivered to it.
    const MessagePtr m = messages("latency", 1).front();
    // One slot is enough for the send time, because the sender does not start the next message
    // until the taker has finished with the previous one.
    std::atomic<long> sentAt{0};
    std::atomic<int> taken{0};
    std::vector<double> samples;
    samples.reserve(LatencySamples);
    std::thread taker([&] {
        for (int i = 0; i < LatencyWarmUp + LatencySamples; ++i) {
            take();
            // Read directly after take() returns, so the bookkeeping below stays out of the
            // sample.
            const long now = Clock::now().time_since_epoch().count();
            // The first 1000 hand-offs are run but not recorded, which leaves exactly the 20000
            // samples reserved above.
            if (i >= LatencyWarmUp) {
                const long ticks = now - sentAt.load(std::memory_order_acquire);
                samples.push_back(std::chrono::duration<double, std::micro>(Clock::duration(ticks)).count());
            }
            // Stored last, after the sample has been computed from sentAt; storing it earlier
            // would let the sender overwrite that time too soon.
            taken.store(i + 1, std::memory_order_release);
        }
    });
    for (int i = 0; i < LatencyWarmUp + LatencySamples; ++i) {
        // Before message i goes out, i takes must be complete: message 5 waits until taken is 5,
        // so messages never queue up.
        while (taken.load(std::memory_order_acquire) < i) {
            std::this_thread::yield();
        }
        // A finished count only says that the taker is on its way back to take(). The pause gives
        // it time to block there, so that the sample includes waking it.
        std::this_thread::sleep_for(std::chrono::microseconds(20));
        // Stamped before the send, so the time spent inside send() belongs to the latency.
        sentAt.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
        send(m);
    }
    // Only the taker writes the samples; after the join they can be returned without a lock.
    taker.join();
    return samples;
}

// baseline 0: a figure with no counterpart in the baseline.
void printRate(const char* what, double rate, double baseline) {
    // Also keeps the division below from running with a zero baseline.
    if (baseline > 0) {
        std::printf("  %-44s %12.0f /s   %6.2fx baseline\n", what, rate, rate / baseline);
    } else {
        std::printf("  %-44s %12.0f /s\n", what, rate);
    }
}

void printLatency(const char* what, const std::vector<double>& samples, double baselineMedian) {
    const double med = median(samples);
    std::printf("  %-44s median %7.1f us   p99 %7.1f us   %6.2fx baseline median\n", what, med,
                percentile(samples, 0.99), med / baselineMedian);
}

} // namespace

int main() {
    std::printf(
        "delivery path: %d rounds of %d messages (medians), fan-out %d x %d, "
        "%d latency samples\n\n",
        Rounds, ThroughputMessages, FanOutDelegates, FanOutMessages, LatencySamples);

    const std::vector<MessagePtr> batch = messages("bench/one", ThroughputMessages);
    // Measured first because the rates printed below are set against it.
    const double bare = medianRate([&] { return bareThroughput(batch); });
    const double inbox = medianRate([&] { return inboxThroughput(batch); });
    const double inboxPop = medianRate([&] { return inboxPopThroughput(batch); });
    const double one = medianRate([&] { return busThroughputOne("bench/one", batch); });

    std::printf("throughput, one producer thread to one consumer thread\n");
    printRate("baseline: mutex + condition variable", bare, bare);
    printRate("session inbox alone (push -> timedPop)", inbox, bare);
    printRate("session inbox, blocking pop (no deadline)", inboxPop, bare);
    printRate("sendMessage -> bus -> getMessage, 1 sink", one, bare);

    const std::vector<MessagePtr> fanBatch = messages("bench/fan", FanOutMessages);
    std::vector<FanOut> fan;
    for (int r = 0; r < Rounds; ++r) {
        fan.push_back(busFanOut("bench/fan", fanBatch));
    }
    // Each median is taken on its own, so the three printed figures need not come from the same
    // round.
    std::vector<double> sends, deliveries, share;
    for (const FanOut& f : fan) {
        sends.push_back(f.sendsPerSecond);
        deliveries.push_back(f.deliveriesPerSecond);
        share.push_back(f.sendCallShare);
    }
    std::printf("\nfan-out, sendMessage to %d subscribed delegates (until all inboxes have it)\n", FanOutDelegates);
    printRate("messages sent", median(sends), 0);
    // One delivery is one message put into one inbox, so it is compared with a single bare
    // hand-off; messages sent have no such counterpart.
    printRate("deliveries into inboxes", median(deliveries), bare);
    std::printf("  %-44s %12.0f %%\n", "share of the time inside sendMessage", 100 * median(share));

    // The lambdas capture this by reference. That holds because latencies() joins its taker thread
    // before it returns.
    BareHandOff handOff;
    const std::vector<double> bareLatency =
        latencies([&](const MessagePtr& m) { handOff.put(m); }, [&] { handOff.take(); });

    Inbox queue(std::numeric_limits<size_t>::max());
    const std::vector<double> inboxLatency = latencies([&](const MessagePtr& m) { queue.push(m); },
                                                       [&] {
                                                           MessagePtr m;
                                                           queue.timedPop(m, DispatcherDelegateImpl::kGetMessageWaitMs);
                                                       });

    DispatcherDelegateImpl delegate;
    // Has to come before latencies() starts, as its taker blocks until the first message reaches
    // this delegate.
    delegate.subscribeTopic("latency");
    const std::vector<double> busLatency =
        latencies([&](const MessagePtr& m) { bus()->sendMessage(m); }, [&] { delegate.getMessage(); });

    std::printf("\nlatency, hand-off to a waiting taker\n");
    // The baseline is also divided by its own median, so its line shows 1.00x.
    const double bareMedian = median(bareLatency);
    printLatency("baseline: mutex + condition variable", bareLatency, bareMedian);
    printLatency("session inbox alone (push -> timedPop)", inboxLatency, bareMedian);
    printLatency("sendMessage -> getMessage", busLatency, bareMedian);
    return 0;
}
