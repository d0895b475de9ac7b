#include "MessageDispatcher.h"

#include "IMessageSink.h"
#include "ITopicInterestListener.h"
#include "LogLine.h"
#include "Logger.h"

#include <algorithm>
#include <atomic>
#include <boost/container/small_vector.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <chrono>
#include <deque>
#include <exception>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

// How the bus works: every subscribed sink has a record with its own mailbox. A
// send appends the message to the mailbox of each record subscribed to the topic
// and puts idle records on the ready queue; a small pool of bus threads takes
// records from that queue and calls their sinks, one message at a time. A record
// is on the queue or in a thread's hands at most once, so calls to one sink never
// overlap and keep the acceptance order. Sends append under the one bus lock, so
// that order is the same for every sink.
//
// A tap is a record on the tap list as well (or only there); a send reaches it
// once, through its topic or else through the list.
//
// A sink declared enqueue-only is called on the sending thread instead: the send
// that finds its record idle claims it (running, as a bus thread would) and,
// once the lock is released, drains the mailbox itself, its own message and
// whatever other sends appended meanwhile, a batch at most; the rest goes to the
// bus threads. The claim keeps calls from overlapping and the order intact.
//
// Records, not sink addresses, carry the deliveries: unsubscribe(sink, "") retires
// the record, and a sink later created at the same address gets a new one, so
// nothing queued for the old sink reaches it.

namespace {

typedef boost::shared_ptr<LocalMessage> MessagePtr;

// Enough threads that one slow sink does not hold up the others, few enough that
// they do not fight over the bus lock.
const unsigned kDeliveryThreads = 4;
// Messages one thread delivers to a sink before it gives the others their turn.
const int kDeliveryBatch = 64;
// Enqueue-only sinks a sending thread calls itself for one message. A wider
// fan-out leaves the rest to the bus threads: each call wakes a taker, and
// waking a thousand from one thread took longer than from five.
const size_t kSenderDeliveries = 64;

struct SinkRecord {
    explicit SinkRecord(IMessageSink* s) : sink(s) {}

    IMessageSink* const sink;

    // All guarded by Bus::lock. Not annotated: the analysis cannot name another
    // object's lock, and every access goes through a Bus method that holds it.
    /// Each topic with when it was subscribed (real time, µs since the epoch).
    std::map<std::string, uint64_t> topics;
    std::deque<MessagePtr> mailbox;
    bool tapping = false;     ///< on the bus's tap list
    bool enqueueOnly = false; ///< called on the sending thread
    bool lockFree = false;    ///< a tap called on the sending thread, under the lock
    bool active = true;       ///< false once unsubscribed from everything
    bool queued = false;      ///< on the ready queue
    bool running = false;
    boost::thread::id runningOn; ///< the thread calling the sink while running
    int waiters = 0;             ///< unsubscribe calls waiting for the running call
};

typedef boost::shared_ptr<SinkRecord> RecordPtr;
/// The records a send claimed for its own thread; rarely more than one.
typedef boost::container::small_vector<RecordPtr, 2> Claimed;

const char* const kBaseName = "MessageDispatcher";
/// The numbers of this source's log lines: fixed, as operators know them.
enum Line : int {
    SinkThrew = 277,
    SinkThrewUnknown = 279,
};

} // namespace

class MessageDispatcher::Bus {
public:
    Bus() : logger(Logger::getDefaultInstance()) {}
    /// Ends the bus threads once they finish their current calls.
    ~Bus();

    /// Leaves out `except`, and subscriptions made after `subscribedBy`.
    int32_t send(MessagePtr message, IMessageSink* except, uint64_t subscribedBy = UINT64_MAX)
        BOOST_THREAD_EXCLUDES(lock);
    int32_t subscribe(IMessageSink* sink, const std::string& topic) BOOST_THREAD_EXCLUDES(lock);
    /// Waits on `done` through a unique_lock, which the analysis cannot follow;
    /// every access to the guarded fields is under lock.
    int32_t unsubscribe(IMessageSink* sink, const std::string& topic) BOOST_THREAD_NO_THREAD_SAFETY_ANALYSIS;
    BusFigures figures() const;
    void stop() BOOST_THREAD_EXCLUDES(lock);
    void start() BOOST_THREAD_EXCLUDES(lock);
    int32_t tap(IMessageSink* sink) BOOST_THREAD_EXCLUDES(lock);
    /// Waits on `listenerDone` through a unique_lock; see unsubscribe.
    void setInterestListener(ITopicInterestListener* next) BOOST_THREAD_NO_THREAD_SAFETY_ANALYSIS;
    bool hasSubscribers(const std::string& topic) BOOST_THREAD_EXCLUDES(lock);
    std::vector<std::string> subscribedTopics() BOOST_THREAD_EXCLUDES(lock);
    /// Both declarations; lock-free implies enqueue-only.
    int32_t declare(IMessageSink* sink, bool lockFree) BOOST_THREAD_EXCLUDES(lock);

private:
    /// A sink's onMessage that threw: its log line, logged once no bus lock is held.
    struct SinkFailure {
        int line = 0; ///< 0: it did not throw
        std::string text;
    };
    /// Calls the sink, catching what it throws.
    static SinkFailure callSink(IMessageSink* sink, const MessagePtr& message);
    void logFailure(const SinkFailure& failure) BOOST_THREAD_EXCLUDES(lock);
    /// The listener to call once the lock is released, counted as a call under
    /// way; null when there is none.
    ITopicInterestListener* beginListenerCall() BOOST_THREAD_REQUIRES(lock);
    /// Ends a call that beginListenerCall counted; takes the lock.
    void endListenerCall() BOOST_THREAD_EXCLUDES(lock);
    /// Ends the counted call however the listener returns.
    struct ListenerCall {
        explicit ListenerCall(Bus& b) : bus(b) {}
        ~ListenerCall() { bus.endListenerCall(); }
        Bus& bus;
    };
    /// Calls onTopicIdle for each topic and ends the counted call; nothing for null.
    void tellIdle(ITopicInterestListener* told, const std::vector<std::string>& idle) BOOST_THREAD_EXCLUDES(lock);
    RecordPtr& recordOf(IMessageSink* sink) BOOST_THREAD_REQUIRES(lock);
    /// Appends to the record's mailbox; 1 when the record went on the ready queue.
    /// An idle enqueue-only record is claimed for the sending thread instead.
    size_t deliver(const RecordPtr& record, const MessagePtr& message, Claimed& claimed) BOOST_THREAD_REQUIRES(lock);
    /// Calls the sink with its mailbox, a batch at most, while the record stays
    /// active. Requires lock, held through `guard` and dropped around each call,
    /// and the record claimed (running) by this thread; the claim ends here. Whom
    /// that wakes is woken with the lock released.
    void drain(const RecordPtr& record, boost::unique_lock<boost::mutex>& guard,
               bool onBusThread) BOOST_THREAD_NO_THREAD_SAFETY_ANALYSIS;
    void startThreads() BOOST_THREAD_REQUIRES(lock);
    /// A bus thread's loop: holds lock through a unique_lock, dropping it only
    /// around a sink's call and while waiting for work.
    void run() BOOST_THREAD_NO_THREAD_SAFETY_ANALYSIS;
    /// Wakes up to `count` idle bus threads; called without the lock.
    void wake(size_t count);
    /// Raises the backlog's high-water mark to `backlog` when that is higher.
    void noteBacklog(size_t backlog);

    /// The bus's one lock, and the innermost: it is never held while foreign code
    /// runs (a sink's onMessage, the logger, a message's or payload's destructor),
    /// so a sink may call the bus. unsubscribe waits for a running call with it
    /// released; a caller may hold a lock of its own across that wait as long as
    /// no sink's onMessage takes that lock.
    boost::mutex lock;
    boost::condition_variable work;         ///< the ready queue got records
    boost::condition_variable done;         ///< a running call ended
    boost::condition_variable listenerDone; ///< no listener call is under way

    std::unordered_map<std::string, std::vector<RecordPtr>> topics BOOST_THREAD_GUARDED_BY(lock);
    std::unordered_map<IMessageSink*, RecordPtr> sinks BOOST_THREAD_GUARDED_BY(lock);
    std::deque<RecordPtr> ready BOOST_THREAD_GUARDED_BY(lock);
    size_t idleThreads BOOST_THREAD_GUARDED_BY(lock) = 0;
    bool started BOOST_THREAD_GUARDED_BY(lock) = false;
    bool stopping BOOST_THREAD_GUARDED_BY(lock) = false;
    /// Between stop() and start(): sends, subscriptions and taps are refused.
    bool stopped BOOST_THREAD_GUARDED_BY(lock) = false;

    // The figures: written under lock or by the bus threads, read by anyone
    // without it, so relaxed atomics.
    std::atomic<uint64_t> sentCount{0};
    std::atomic<uint64_t> deliveredCount{0};
    std::atomic<uint64_t> droppedCount{0};
    std::atomic<uint64_t> backlogHighWater{0};
    std::atomic<uint64_t> sinkCount{0};
    std::atomic<uint64_t> subscriptionCount{0};
    std::atomic<bool> running{true};
    std::vector<RecordPtr> taps BOOST_THREAD_GUARDED_BY(lock);
    ITopicInterestListener* listener BOOST_THREAD_GUARDED_BY(lock) = nullptr;
    int listenerCalls BOOST_THREAD_GUARDED_BY(lock) = 0; ///< listener calls running without the lock
    /// Declared enqueue-only until unsubscribe(sink, ""); a record made for one
    /// of these is marked so.
    std::unordered_set<IMessageSink*> enqueueOnly BOOST_THREAD_GUARDED_BY(lock);
    /// Declared lock-free (and so enqueue-only) until unsubscribe(sink, "").
    std::unordered_set<IMessageSink*> lockFree BOOST_THREAD_GUARDED_BY(lock);

    /// Started under lock; joined by the destructor without it.
    boost::thread_group threads;
    Logger* const logger; ///< the host's, not owned
};

MessageDispatcher::Bus::~Bus() {
    {
        boost::lock_guard<boost::mutex> guard(lock);
        stopping = true;
    }
    work.notify_all();
    threads.join_all();
}

void MessageDispatcher::Bus::startThreads() {
    if (started) {
        return;
    }
    started = true;
    for (unsigned i = 0; i < kDeliveryThreads; ++i) {
        threads.create_thread([this] { run(); });
    }
}

void MessageDispatcher::Bus::wake(size_t count) {
    if (count == 0) {
        return;
    }
    if (count >= kDeliveryThreads) {
        work.notify_all();
        return;
    }
    for (size_t i = 0; i < count; ++i) {
        work.notify_one();
    }
}

int32_t MessageDispatcher::Bus::send(MessagePtr message, IMessageSink* except, uint64_t subscribedBy) {
    if (!message) {
        return NullMessage;
    }
    const std::string& topic = message->getTargetTopic();
    if (topic.empty()) {
        return EmptyTopic;
    }
    size_t toWake = 0;
    Claimed claimed;
    SinkFailure failure;
    {
        boost::lock_guard<boost::mutex> guard(lock);
        if (stopped) {
            return Stopped;
        }
        sentCount.fetch_add(1, std::memory_order_relaxed);
        message->markSent(std::chrono::steady_clock::now().time_since_epoch().count());
        auto found = topics.find(topic);
        if (found == topics.end() && taps.empty()) {
            return Ok;
        }
        startThreads();
        size_t scheduled = 0;
        if (found != topics.end()) {
            for (const RecordPtr& record : found->second) {
                if (record->sink != except &&
                    (subscribedBy == UINT64_MAX || record->topics.find(topic)->second <= subscribedBy)) {
                    scheduled += deliver(record, message, claimed);
                }
            }
        }
        for (const RecordPtr& record : taps) {
            if (record->sink == except || record->topics.count(topic) != 0) {
                continue;
            }
            // A lock-free tap is called right here, under the lock, which keeps its
            // calls in acceptance order without handing them from thread to
            // thread: every sender feeds the one tap, and the hand-over made them
            // queue for the lock. Not while earlier messages wait in its mailbox.
            if (record->lockFree && !record->running && !record->queued && record->mailbox.empty()) {
                const SinkFailure called = callSink(record->sink, message);
                if (called.line != 0) {
                    failure = called;
                }
                deliveredCount.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            scheduled += deliver(record, message, claimed);
        }
        toWake = std::min(scheduled, idleThreads);
    }
    logFailure(failure);
    wake(toWake);
    for (const RecordPtr& record : claimed) {
        boost::unique_lock<boost::mutex> guard(lock);
        drain(record, guard, false);
    }
    return Ok;
}

size_t MessageDispatcher::Bus::deliver(const RecordPtr& record, const MessagePtr& message, Claimed& claimed) {
    record->mailbox.push_back(message);
    noteBacklog(record->mailbox.size());
    // A queued or running record is delivered by whoever holds it.
    if (record->queued || record->running) {
        return 0;
    }
    if (record->enqueueOnly && claimed.size() < kSenderDeliveries) {
        record->running = true;
        record->runningOn = boost::this_thread::get_id();
        claimed.push_back(record);
        return 0;
    }
    record->queued = true;
    ready.push_back(record);
    return 1;
}

MessageDispatcher::Bus::SinkFailure MessageDispatcher::Bus::callSink(IMessageSink* sink, const MessagePtr& message) {
    SinkFailure failure;
    try {
        sink->onMessage(message);
    } catch (const std::exception& e) {
        failure.line = SinkThrew;
        failure.text = std::string("MessageDispatcher: a sink's onMessage threw: ") + e.what();
    } catch (...) {
        failure.line = SinkThrewUnknown;
        failure.text = "MessageDispatcher: a sink's onMessage threw an unknown exception";
    }
    return failure;
}

void MessageDispatcher::Bus::logFailure(const SinkFailure& failure) {
    if (failure.line != 0) {
        logLine(logger, kBaseName, failure.line, failure.text);
    }
}

void MessageDispatcher::Bus::drain(const RecordPtr& record, boost::unique_lock<boost::mutex>& guard, bool onBusThread) {
    for (int n = 0; n < kDeliveryBatch && record->active && !record->mailbox.empty() && !stopping; ++n) {
        MessagePtr message = std::move(record->mailbox.front());
        record->mailbox.pop_front();
        // The record was claimed, and seen active, under the lock, so an
        // unsubscribe either retired it before this call or waits for its end.
        guard.unlock();
        logFailure(callSink(record->sink, message));
        message.reset(); // the last reference may run a payload's destructor
        deliveredCount.fetch_add(1, std::memory_order_relaxed);
        guard.lock();
    }
    record->running = false;
    const bool waited = record->waiters > 0;
    size_t toWake = 0;
    if (record->active && !record->mailbox.empty()) {
        // More than a batch: the bus threads take the rest, so that neither a
        // sending thread nor one sink keeps a thread for long. A bus thread goes
        // on with the queue itself.
        record->queued = true;
        ready.push_back(record);
        toWake = onBusThread ? 0 : std::min<size_t>(1, idleThreads);
    }
    if (waited || toWake != 0) {
        guard.unlock();
        if (waited) {
            done.notify_all();
        }
        wake(toWake);
        guard.lock();
    }
}

int32_t MessageDispatcher::Bus::declare(IMessageSink* sink, bool lockFreeTap) {
    if (!sink) {
        return NullSink;
    }
    boost::lock_guard<boost::mutex> guard(lock);
    enqueueOnly.insert(sink);
    if (lockFreeTap) {
        lockFree.insert(sink);
    }
    auto found = sinks.find(sink);
    if (found != sinks.end()) {
        found->second->enqueueOnly = true;
        found->second->lockFree = found->second->lockFree || lockFreeTap;
    }
    return Ok;
}

RecordPtr& MessageDispatcher::Bus::recordOf(IMessageSink* sink) {
    RecordPtr& record = sinks[sink];
    if (!record) {
        record.reset(new SinkRecord(sink));
        sinkCount.store(sinks.size(), std::memory_order_relaxed);
        record->enqueueOnly = enqueueOnly.count(sink) != 0;
        record->lockFree = lockFree.count(sink) != 0;
    }
    return record;
}

int32_t MessageDispatcher::Bus::subscribe(IMessageSink* sink, const std::string& topic) {
    if (!sink) {
        return NullSink;
    }
    if (topic.empty()) {
        return EmptyTopic;
    }
    ITopicInterestListener* told = nullptr;
    {
        boost::lock_guard<boost::mutex> guard(lock);
        if (stopped) {
            return Stopped;
        }
        startThreads();
        RecordPtr& record = recordOf(sink);
        const uint64_t now = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
        if (record->topics.emplace(topic, now).second) {
            topics[topic].push_back(record);
            subscriptionCount.fetch_add(1, std::memory_order_relaxed);
        }
        told = beginListenerCall();
    }
    if (told != nullptr) {
        ListenerCall call(*this);
        told->onSubscribed(topic);
    }
    return Ok;
}

int32_t MessageDispatcher::Bus::tap(IMessageSink* sink) {
    if (!sink) {
        return NullSink;
    }
    boost::lock_guard<boost::mutex> guard(lock);
    if (stopped) {
        return Stopped;
    }
    startThreads();
    RecordPtr& record = recordOf(sink);
    if (!record->tapping) {
        record->tapping = true;
        taps.push_back(record);
    }
    return Ok;
}

ITopicInterestListener* MessageDispatcher::Bus::beginListenerCall() {
    if (listener != nullptr) {
        ++listenerCalls;
    }
    return listener;
}

void MessageDispatcher::Bus::endListenerCall() {
    boost::lock_guard<boost::mutex> guard(lock);
    if (--listenerCalls == 0) {
        listenerDone.notify_all();
    }
}

void MessageDispatcher::Bus::setInterestListener(ITopicInterestListener* next) {
    boost::unique_lock<boost::mutex> guard(lock);
    listener = next;
    // Calls counted before the change may be the old listener's; new ones may
    // start meanwhile, so this waits for a moment with none at all.
    while (listenerCalls > 0) {
        listenerDone.wait(guard);
    }
}

bool MessageDispatcher::Bus::hasSubscribers(const std::string& topic) {
    boost::lock_guard<boost::mutex> guard(lock);
    return topics.count(topic) != 0;
}

std::vector<std::string> MessageDispatcher::Bus::subscribedTopics() {
    std::vector<std::string> names;
    boost::lock_guard<boost::mutex> guard(lock);
    names.reserve(topics.size());
    for (const auto& entry : topics) {
        names.push_back(entry.first);
    }
    return names;
}

int32_t MessageDispatcher::Bus::unsubscribe(IMessageSink* sink, const std::string& topic) {
    if (!sink) {
        return NullSink;
    }
    // Messages dropped here are destroyed after the lock is released: a payload's
    // destructor is foreign code and may call the bus.
    std::deque<MessagePtr> dropped;
    boost::unique_lock<boost::mutex> guard(lock);
    if (topic.empty()) {
        enqueueOnly.erase(sink);
        lockFree.erase(sink);
    }
    auto found = sinks.find(sink);
    if (found == sinks.end()) {
        return Ok;
    }
    RecordPtr record = found->second;

    std::vector<std::string> leaving;
    std::vector<std::string> idle;
    if (topic.empty()) {
        for (const auto& subscribed : record->topics) {
            leaving.push_back(subscribed.first);
        }
    } else if (record->topics.count(topic) != 0) {
        leaving.push_back(topic);
    }
    for (const std::string& name : leaving) {
        auto subscribers = topics.find(name);
        if (subscribers == topics.end()) {
            continue;
        }
        std::vector<RecordPtr>& list = subscribers->second;
        auto at = std::find(list.begin(), list.end(), record);
        if (at != list.end()) {
            *at = list.back();
            list.pop_back();
        }
        if (list.empty()) {
            topics.erase(subscribers);
            idle.push_back(name);
        }
        if (record->topics.erase(name) != 0) {
            subscriptionCount.fetch_sub(1, std::memory_order_relaxed);
        }
    }

    if (!topic.empty() && (!record->topics.empty() || record->tapping)) {
        // Still subscribed elsewhere: only what is queued for this topic goes. A
        // tap wants every topic, so its mailbox stays as it is.
        if (!record->tapping) {
            std::deque<MessagePtr> keep;
            for (MessagePtr& message : record->mailbox) {
                (message->getTargetTopic() == topic ? dropped : keep).push_back(std::move(message));
            }
            record->mailbox.swap(keep);
        }
        droppedCount.fetch_add(dropped.size(), std::memory_order_relaxed);
        ITopicInterestListener* told = idle.empty() ? nullptr : beginListenerCall();
        guard.unlock();
        tellIdle(told, idle);
        return Ok;
    }

    // No subscription left: retire the record. A queued record is skipped by the
    // thread that takes it, and a new subscription of this address gets a new one.
    sinks.erase(found);
    sinkCount.store(sinks.size(), std::memory_order_relaxed);
    if (record->tapping) {
        taps.erase(std::find(taps.begin(), taps.end(), record));
        record->tapping = false;
    }
    record->active = false;
    dropped.swap(record->mailbox);
    droppedCount.fetch_add(dropped.size(), std::memory_order_relaxed);
    // Wait for a call running on another thread; a sink unsubscribing from inside
    // its own onMessage is that call, and waiting would never end.
    if (record->running && record->runningOn != boost::this_thread::get_id()) {
        ++record->waiters;
        while (record->running) {
            done.wait(guard);
        }
        --record->waiters;
    }
    ITopicInterestListener* told = idle.empty() ? nullptr : beginListenerCall();
    guard.unlock();
    tellIdle(told, idle);
    return Ok;
}

void MessageDispatcher::Bus::tellIdle(ITopicInterestListener* told, const std::vector<std::string>& idle) {
    if (told == nullptr) {
        return;
    }
    ListenerCall call(*this);
    for (const std::string& name : idle) {
        told->onTopicIdle(name);
    }
}

void MessageDispatcher::Bus::run() {
    const boost::thread::id self = boost::this_thread::get_id();
    boost::unique_lock<boost::mutex> guard(lock);
    for (;;) {
        while (ready.empty() && !stopping) {
            ++idleThreads;
            work.wait(guard);
            --idleThreads;
        }
        if (stopping) {
            return;
        }
        RecordPtr record = std::move(ready.front());
        ready.pop_front();
        record->queued = false;
        record->running = true;
        record->runningOn = self;
        drain(record, guard, true);
    }
}

void MessageDispatcher::Bus::noteBacklog(size_t backlog) {
    uint64_t highest = backlogHighWater.load(std::memory_order_relaxed);
    while (backlog > highest && !backlogHighWater.compare_exchange_weak(highest, backlog, std::memory_order_relaxed)) {
    }
}

BusFigures MessageDispatcher::Bus::figures() const {
    BusFigures result;
    result.sent = sentCount.load(std::memory_order_relaxed);
    result.delivered = deliveredCount.load(std::memory_order_relaxed);
    result.dropped = droppedCount.load(std::memory_order_relaxed);
    result.backlogHighWater = backlogHighWater.load(std::memory_order_relaxed);
    result.sinks = sinkCount.load(std::memory_order_relaxed);
    result.subscriptions = subscriptionCount.load(std::memory_order_relaxed);
    result.running = running.load(std::memory_order_relaxed);
    return result;
}

void MessageDispatcher::Bus::stop() {
    {
        boost::lock_guard<boost::mutex> guard(lock);
        if (stopped) {
            return;
        }
        stopped = true;
        stopping = true;
        running.store(false, std::memory_order_relaxed);
    }
    // The threads leave at their next look at the ready queue, after the call
    // in their hands; records they leave queued stay queued for start().
    work.notify_all();
    threads.join_all();
}

void MessageDispatcher::Bus::start() {
    size_t waiting = 0;
    {
        boost::lock_guard<boost::mutex> guard(lock);
        if (!stopped) {
            return;
        }
        stopped = false;
        stopping = false;
        started = false;
        running.store(true, std::memory_order_relaxed);
        if (!ready.empty()) {
            startThreads();
            waiting = ready.size();
        }
    }
    wake(waiting);
}

MessageDispatcher::MessageDispatcher() : bus(new Bus) {}

MessageDispatcher::~MessageDispatcher() {
    delete bus;
}

MessageDispatcher* MessageDispatcher::getInstance() {
    static MessageDispatcher* instance = new MessageDispatcher; // never destroyed on purpose
    return instance;
}

int32_t MessageDispatcher::sendMessage(boost::shared_ptr<LocalMessage> message) {
    return bus->send(std::move(message), nullptr);
}

int32_t MessageDispatcher::subscribe(IMessageSink* sink, const std::string& topic) {
    return bus->subscribe(sink, topic);
}

int32_t MessageDispatcher::unsubscribe(IMessageSink* sink, const std::string& topic) {
    return bus->unsubscribe(sink, topic);
}

int32_t MessageDispatcher::tap(IMessageSink* sink) {
    return bus->tap(sink);
}

int32_t MessageDispatcher::declareEnqueueOnly(IMessageSink* sink) {
    return bus->declare(sink, false);
}

int32_t MessageDispatcher::declareLockFree(IMessageSink* sink) {
    return bus->declare(sink, true);
}

int32_t MessageDispatcher::sendMessageFrom(IMessageSink* origin, boost::shared_ptr<LocalMessage> message) {
    return bus->send(std::move(message), origin);
}

int32_t MessageDispatcher::sendMessageFromSince(IMessageSink* origin, boost::shared_ptr<LocalMessage> message,
                                                uint64_t subscribedByMicros) {
    return bus->send(std::move(message), origin, subscribedByMicros);
}

void MessageDispatcher::setInterestListener(ITopicInterestListener* listener) {
    bus->setInterestListener(listener);
}

bool MessageDispatcher::hasSubscribers(const std::string& topic) {
    return bus->hasSubscribers(topic);
}

std::vector<std::string> MessageDispatcher::subscribedTopics() {
    return bus->subscribedTopics();
}

BusFigures MessageDispatcher::figures() const {
    return bus->figures();
}

void MessageDispatcher::stop() {
    bus->stop();
}

void MessageDispatcher::start() {
    bus->start();
}
