#include "OutboundQueue.h"

#include <boost/thread/lock_guard.hpp>

#include <algorithm>
#include <utility>

bool OutboundQueue::push(MessagePtr message) {
    bool wake = false;
    {
        boost::lock_guard<boost::mutex> guard(lock);
        if (items.size() >= capacity) {
            return false;
        }
        items.push_back(std::move(message));
        wake = takerWants != 0 && items.size() >= takerWants;
    }
    if (wake) {
        nonEmpty.notify_one();
    }
    return true;
}

bool OutboundQueue::takeAll(std::deque<MessagePtr>& out, int64_t timeoutUs,
                            size_t wanted) BOOST_THREAD_NO_THREAD_SAFETY_ANALYSIS {
    boost::unique_lock<boost::mutex> guard(lock);
    wanted = std::max<size_t>(1, wanted);
    if (items.size() < wanted && !stopped && timeoutUs > 0) {
        const boost::system_time deadline = boost::get_system_time() + boost::posix_time::microseconds(timeoutUs);
        while (items.size() < wanted && !stopped) {
            takerWants = wanted;
            const bool woken = nonEmpty.timed_wait(guard, deadline);
            takerWants = 0;
            if (!woken) {
                break;
            }
        }
    }
    if (items.empty()) {
        return false;
    }
    if (out.empty()) {
        out.swap(items);
    } else {
        out.insert(out.end(), items.begin(), items.end());
        items.clear();
    }
    return true;
}

void OutboundQueue::stop() {
    {
        boost::lock_guard<boost::mutex> guard(lock);
        stopped = true;
    }
    nonEmpty.notify_all();
}
