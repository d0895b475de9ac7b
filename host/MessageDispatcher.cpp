#include "MessageDispatcher.h"

#include "IMessageSink.h"
#include "LogLine.h"
#include "Logger.h"

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <algorithm>
#include <deque>
#include <exception>
#include <set>
#include <unordered_map>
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

struct SinkRecord {
    explicit SinkRecord(IMessageSink* s) : sink(s) {}

    IMessageSink* const sink;

    // All guarded by Bus::lock. Not annotated: the analysis cannot name another
    // object's lock, and every access goes through a Bus method that holds it.
    std::set<std::string> topics;
    std::deque<MessagePtr> mailbox;
    bool active = true;  ///< false once unsubscribed from everything
    bool queued = false; ///< on the ready queue
    bool running = false;
    boost::thread::id runningOn; ///< the bus thread calling the sink while running
    int waiters = 0;             ///< unsubscribe calls waiting for the running call
};

typedef boost::shared_ptr<SinkRecord> RecordPtr;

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

    int32_t send(MessagePtr message) BOOST_THREAD_EXCLUDES(lock);
    int32_t subscribe(IMessageSink* sink, const std::string& topic) BOOST_THREAD_EXCLUDES(lock);
    /// Waits on `done` through a unique_lock, which the analysis cannot follow;
    /// every access to the guarded fields is under lock.
    int32_t unsubscribe(IMessageSink* sink, const std::string& topic) BOOST_THREAD_NO_THREAD_SAFETY_ANALYSIS;

private:
    void startThreads() BOOST_THREAD_REQUIRES(lock);
    /// A bus thread's loop: holds lock through a unique_lock, dropping it only
    /// around a sink's call and while waiting for work.
    void run() BOOST_THREAD_NO_THREAD_SAFETY_ANALYSIS;
    /// Wakes up to `count` idle bus threads; called without the lock.
    void wake(size_t count);

    /// The bus's one lock, and the innermost: it is never held while foreign code
    /// runs (a sink's onMessage, the logger, a message's or payload's destructor),
    /// so a sink may call the bus. unsubscribe waits for a running call with it
    /// released; a caller may hold a lock of its own across that wait as long as
    /// no sink's onMessage takes that lock.
    boost::mutex lock;
    boost::condition_variable work; ///< the ready queue got records
    boost::condition_variable done; ///< a running call ended

    std::unordered_map<std::string, std::vector<RecordPtr>> topics BOOST_THREAD_GUARDED_BY(lock);
    std::unordered_map<IMessageSink*, RecordPtr> sinks BOOST_THREAD_GUARDED_BY(lock);
    std::deque<RecordPtr> ready BOOST_THREAD_GUARDED_BY(lock);
    size_t idleThreads BOOST_THREAD_GUARDED_BY(lock) = 0;
    bool started BOOST_THREAD_GUARDED_BY(lock) = false;
    bool stopping BOOST_THREAD_GUARDED_BY(lock) = false;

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

int32_t MessageDispatcher::Bus::send(MessagePtr message) {
    if (!message) {
        return NullMessage;
    }
    const std::string& topic = message->getTargetTopic();
    if (topic.empty()) {
        return EmptyTopic;
    }
    size_t toWake = 0;
    {
        boost::lock_guard<boost::mutex> guard(lock);
        auto found = topics.find(topic);
        if (found == topics.end()) {
            return Ok;
        }
        startThreads();
        size_t scheduled = 0;
        for (const RecordPtr& record : found->second) {
            record->mailbox.push_back(message);
            // A running record is picked up again by its thread when the call ends.
            if (!record->queued && !record->running) {
                record->queued = true;
                ready.push_back(record);
                ++scheduled;
            }
        }
        toWake = std::min(scheduled, idleThreads);
    }
    wake(toWake);
    return Ok;
}

int32_t MessageDispatcher::Bus::subscribe(IMessageSink* sink, const std::string& topic) {
    if (!sink) {
        return NullSink;
    }
    if (topic.empty()) {
        return EmptyTopic;
    }
    boost::lock_guard<boost::mutex> guard(lock);
    startThreads();
    RecordPtr& record = sinks[sink];
    if (!record) {
        record.reset(new SinkRecord(sink));
    }
    if (record->topics.insert(topic).second) {
        topics[topic].push_back(record);
    }
    return Ok;
}

int32_t MessageDispatcher::Bus::unsubscribe(IMessageSink* sink, const std::string& topic) {
    if (!sink) {
        return NullSink;
    }
    // Messages dropped here are destroyed after the lock is released: a payload's
    // destructor is foreign code and may call the bus.
    std::deque<MessagePtr> dropped;
    boost::unique_lock<boost::mutex> guard(lock);
    auto found = sinks.find(sink);
    if (found == sinks.end()) {
        return Ok;
    }
    RecordPtr record = found->second;

    std::vector<std::string> leaving;
    if (topic.empty()) {
        leaving.assign(record->topics.begin(), record->topics.end());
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
        }
        record->topics.erase(name);
    }

    if (!topic.empty() && !record->topics.empty()) {
        // Still subscribed elsewhere: only what is queued for this topic goes.
        std::deque<MessagePtr> keep;
        for (MessagePtr& message : record->mailbox) {
            (message->getTargetTopic() == topic ? dropped : keep).push_back(std::move(message));
        }
        record->mailbox.swap(keep);
        guard.unlock();
        return Ok;
    }

    // No subscription left: retire the record. A queued record is skipped by the
    // thread that takes it, and a new subscription of this address gets a new one.
    sinks.erase(found);
    record->active = false;
    dropped.swap(record->mailbox);
    // Wait for a call running on another thread; a sink unsubscribing from inside
    // its own onMessage is that call, and waiting would never end.
    if (record->running && record->runningOn != boost::this_thread::get_id()) {
        ++record->waiters;
        while (record->running) {
            done.wait(guard);
        }
        --record->waiters;
    }
    guard.unlock();
    return Ok;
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

        for (int n = 0; n < kDeliveryBatch && record->active && !record->mailbox.empty(); ++n) {
            MessagePtr message = std::move(record->mailbox.front());
            record->mailbox.pop_front();
            // running is set in the same critical section that saw the record
            // active, so an unsubscribe either finds the record retired before the
            // call or waits for the call to end.
            record->running = true;
            record->runningOn = self;
            guard.unlock();
            try {
                record->sink->onMessage(message);
            } catch (const std::exception& e) {
                logLine(logger, kBaseName, SinkThrew,
                        std::string("MessageDispatcher: a sink's onMessage threw: ") + e.what());
            } catch (...) {
                logLine(logger, kBaseName, SinkThrewUnknown,
                        "MessageDispatcher: a sink's onMessage threw an unknown exception");
            }
            message.reset(); // the last reference may run a payload's destructor
            guard.lock();
            record->running = false;
            if (record->waiters > 0) {
                done.notify_all();
            }
        }
        if (record->active && !record->mailbox.empty()) {
            record->queued = true;
            ready.push_back(record);
        }
    }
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
    return bus->send(std::move(message));
}

int32_t MessageDispatcher::subscribe(IMessageSink* sink, const std::string& topic) {
    return bus->subscribe(sink, topic);
}

int32_t MessageDispatcher::unsubscribe(IMessageSink* sink, const std::string& topic) {
    return bus->unsubscribe(sink, topic);
}
