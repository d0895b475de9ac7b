#include "OutboundQueue.h"

#include <cerrno>
#include <ctime>
#include <stdexcept>
#include <utility>

OutboundQueue::OutboundQueue(size_t maxItems) : capacity(maxItems), ring(maxItems) {
    if (sem_init(&wake, 0, 0) != 0) {
        throw std::runtime_error("the relay's queue could not make its semaphore");
    }
}

OutboundQueue::~OutboundQueue() {
    sem_destroy(&wake);
}

bool OutboundQueue::push(MessagePtr message) {
    if (!ring.push(std::move(message))) {
        return false;
    }
    // Both sides change takerWants with read-modify-writes, which the variable
    // orders: either this one reads the taker's want, or the taker's comes
    // after it and then sees the push.
    size_t wants = takerWants.fetch_add(0, std::memory_order_acq_rel);
    if (wants != 0 && capacity - ring.write_available() >= wants &&
        takerWants.compare_exchange_strong(wants, 0, std::memory_order_acq_rel)) {
        sem_post(&wake);
    }
    return true;
}

bool OutboundQueue::takeAll(std::deque<MessagePtr>& out, int64_t timeoutUs, size_t wanted) {
    wanted = wanted == 0 ? 1 : wanted;
    if (ring.read_available() < wanted && !stopped.load() && timeoutUs > 0) {
        // A post meant for an earlier wait that had already ended.
        while (sem_trywait(&wake) == 0) {
        }
        timespec deadline{};
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        const int64_t nanos = deadline.tv_nsec + (timeoutUs % 1000000) * 1000;
        deadline.tv_sec += static_cast<time_t>(timeoutUs / 1000000 + nanos / 1000000000);
        deadline.tv_nsec = static_cast<long>(nanos % 1000000000);
        takerWants.exchange(wanted, std::memory_order_acq_rel);
        while (ring.read_available() < wanted && !stopped.load()) {
            if (sem_clockwait(&wake, CLOCK_MONOTONIC, &deadline) == 0) {
                break;
            }
            if (errno != EINTR) {
                break; // the time is up
            }
        }
        takerWants.exchange(0, std::memory_order_acq_rel);
    }
    const size_t before = out.size();
    ring.consume_all([&out](MessagePtr& message) { out.push_back(std::move(message)); });
    return out.size() != before;
}

void OutboundQueue::stop() {
    stopped.store(true);
    sem_post(&wake);
}
