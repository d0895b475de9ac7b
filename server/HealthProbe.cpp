#include "HealthProbe.h"

#include "BusMembership.h"
#include "CommonMessageProperties.h"
#include "IMessageSink.h"
#include "LocalMessage.h"
#include "LocalTopic.h"
#include "MessageDispatcher.h"
#include "UUId.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>

namespace {

// Host-local, so that a relay never carries the probe off this host.
const std::string kTopicPrefix = std::string(1, kLocalTopicMark) + "talvane.health.";

/// Signals the probe's arrival to the waiting page.
class ProbeSink : public IMessageSink {
public:
    void onMessage(boost::shared_ptr<LocalMessage> /*probe*/) override {
        {
            boost::lock_guard<boost::mutex> guard(lock);
            arrived = true;
        }
        arrival.notify_all();
    }

    /// True when the probe arrived before `deadline`. Waits on arrival through a
    /// unique_lock, which the analysis cannot follow; reads arrived under lock.
    bool waitUntil(std::chrono::steady_clock::time_point deadline) BOOST_THREAD_NO_THREAD_SAFETY_ANALYSIS {
        boost::unique_lock<boost::mutex> guard(lock);
        while (!arrived) {
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) {
                return false;
            }
            arrival.timed_wait(guard, boost::posix_time::microseconds(
                                          std::chrono::duration_cast<std::chrono::microseconds>(left).count() + 1));
        }
        return true;
    }

private:
    boost::mutex lock;
    boost::condition_variable arrival;
    bool arrived BOOST_THREAD_GUARDED_BY(lock) = false;
    BusMembership membership{this}; ///< last: leaves the bus before `arrival` goes
};

} // namespace

ProbeResult probeBus(std::chrono::milliseconds patience) {
    ProbeResult result;
    MessageDispatcher* bus = MessageDispatcher::getInstance();
    // The sink's destructor leaves the bus, after which no call reaches it.
    ProbeSink sink;
    const std::string topic = kTopicPrefix + UUId().getValue();
    const int32_t subscribed = bus->subscribe(&sink, topic);
    if (subscribed != MessageDispatcher::Ok) {
        result.problem = "the bus refused a subscription (status " + std::to_string(subscribed) + ")";
        return result;
    }
    CommonMessageProperties properties;
    properties.targetTopic = topic;
    const auto sent = std::chrono::steady_clock::now();
    const int32_t status = bus->sendMessage(boost::make_shared<LocalMessage>(properties));
    if (status != MessageDispatcher::Ok) {
        result.problem = "the bus refused a message (status " + std::to_string(status) + ")";
        return result;
    }
    if (!sink.waitUntil(sent + patience)) {
        result.problem = "the bus did not deliver a message within " + std::to_string(patience.count()) + " ms";
        return result;
    }
    result.delivered = true;
    result.took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - sent);
    return result;
}
