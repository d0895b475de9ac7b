/*
 * Keeps the highest number accepted from each remembered origin, and a list ordered by last
 * acceptance that tells which origin to forget when full. A duplicate changes neither.
 */
#include "SequenceGuard.h"

bool SequenceGuard::accept(const Origin& origin, uint64_t sequence) {
    auto found = seen.find(origin);
    if (found != seen.end()) {
        if (sequence <= found->second.last) {
            return false;
        }
        found->second.last = sequence;
        order.splice(order.begin(), order, found->second.age);
        return true;
    }
    // A forgotten origin that returns counts as new, whatever its number.
    if (seen.size() >= capacity) {
        seen.erase(order.back());
        order.pop_back();
    }
    order.push_front(origin);
    seen.emplace(origin, Seen{sequence, order.begin()});
    return true;
}
