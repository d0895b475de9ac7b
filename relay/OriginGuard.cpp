/*
 * Decides whether a numbered frame is new by keeping, per origin, up to two floors of accepted
 * numbers. find() yields the origin's record and moves it to the front of a recency list, and
 * accept() then compares the number with that record's floors and may move one. The index holds
 * iterators into the list, so an entry leaves both together.
 */
#include "OriginGuard.h"

OriginGuard::OriginGuard(uint64_t gap, int64_t idle, size_t most) : maxGap(gap), idleMs(idle), capacity(most) {}

OriginGuard::Origin& OriginGuard::find(const std::string& node, const Instance& instance, int64_t nowMs) {
    scratch.assign(reinterpret_cast<const char*>(instance.data()), instance.size());
    scratch += node;
    auto found = index.find(scratch);
    if (found != index.end()) {
        found->second->lastHeardMs = nowMs;
        order.splice(order.begin(), order, found->second);
        return *found->second;
    }
    expire(nowMs);
    if (index.size() >= capacity) {
        index.erase(order.back().key);
        order.pop_back();
    }
    order.emplace_front();
    Origin& origin = order.front();
    origin.key = scratch;
    origin.serial = ++nextSerial;
    origin.lastHeardMs = nowMs;
    index.emplace(origin.key, order.begin());
    return origin;
}

void OriginGuard::expire(int64_t nowMs) {
    // The list runs from newest to oldest heard as long as nowMs never goes back, so the first
    // entry still fresh ends the sweep.
    while (!order.empty() && nowMs - order.back().lastHeardMs > idleMs) {
        index.erase(order.back().key);
        order.pop_back();
    }
}

OriginGuard::Verdict OriginGuard::accept(Origin& origin, uint64_t sequence) const {
    if (origin.epochs == 0) {
        origin.floor[0] = sequence;
        origin.epochs = 1;
        origin.current = 0;
        return Verdict::Next;
    }
    // Ahead of a floor first: a far epoch's window behind must never swallow
    // the next numbers of the epoch in use.
    for (int k = 0; k < origin.epochs; ++k) {
        const int e = (origin.current + k) % origin.epochs;
        if (sequence > origin.floor[e] && sequence - origin.floor[e] <= maxGap) {
            origin.floor[e] = sequence;
            origin.current = e;
            return Verdict::Next;
        }
    }
    for (int e = 0; e < origin.epochs; ++e) {
        if (sequence <= origin.floor[e] && origin.floor[e] - sequence < maxGap) {
            return Verdict::Duplicate;
        }
    }
    // With maxGap 100 and one floor at 50, 150 moves that floor but 151 opens floor 1. With two in
    // use, the one not moved last is overwritten.
    const int e = origin.epochs < 2 ? origin.epochs++ : 1 - origin.current;
    origin.floor[e] = sequence;
    origin.current = e;
    return Verdict::NewEpoch;
}
