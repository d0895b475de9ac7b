/*
 * Puts each sender's numbered messages back in sequence, working only on numbers and the caller's
 * handles. A message offered is released, held or reported as a repeat; expire and settle, given
 * the current time, pass over numbers that did not come. Releases are appended to the caller's
 * list as the sender's next moves up, and heldCount follows each change to a held map.
 */
#include "PersistentOrder.h"

#include <algorithm>

PersistentOrder::Verdict PersistentOrder::offer(const std::string& origin, uint64_t sequence, uint64_t settled,
                                                uint64_t handle, int64_t nowMs, std::vector<uint64_t>& ready) {
    auto found = senders.find(origin);
    if (found == senders.end()) {
        if (senders.size() >= capacity) {
            evictOne();
        }
        found = senders.emplace(origin, Sender()).first;
        // What was settled before this was sent was stored earlier in the
        // stream than this: before this receiver's start, or seen already.
        found->second.next = settled > 0 ? settled : 1;
    }
    Sender& sender = found->second;
    sender.lastSeenMs = nowMs;
    // Only a mark above the newest is added, which keeps the marks rising; one at or below next
    // has nothing left to pass over.
    if (settled > sender.next && (sender.marks.empty() || settled > sender.marks.back().first)) {
        if (sender.marks.size() < kMaxMarks) {
            sender.marks.emplace_back(settled, nowMs);
        } else {
            sender.marks.back() = std::make_pair(settled, nowMs);
        }
    }
    if (sequence < sender.next || sender.held.count(sequence) != 0) {
        return Verdict::Duplicate;
    }
    if (sequence > sender.next) {
        if (sender.held.empty()) {
            sender.gapSinceMs = nowMs;
        }
        sender.held.emplace(sequence, handle);
        ++heldCount;
        return Verdict::Held;
    }
    ready.push_back(handle);
    ++sender.next;
    release(sender, ready);
    if (!sender.held.empty()) {
        sender.gapSinceMs = nowMs;
    }
    return Verdict::Ready;
}

void PersistentOrder::release(Sender& sender, std::vector<uint64_t>& ready) {
    while (!sender.held.empty() && sender.held.begin()->first == sender.next) {
        ready.push_back(sender.held.begin()->second);
        sender.held.erase(sender.held.begin());
        --heldCount;
        ++sender.next;
    }
}

void PersistentOrder::skipTo(Sender& sender, uint64_t to, std::vector<uint64_t>& ready) {
    while (sender.next < to) {
        auto first = sender.held.begin();
        if (first != sender.held.end() && first->first == sender.next) {
            ready.push_back(first->second);
            sender.held.erase(first);
            --heldCount;
        } else {
            ++skippedCount;
        }
        ++sender.next;
    }
    release(sender, ready);
}

void PersistentOrder::expire(int64_t nowMs, int64_t waitMs, std::vector<uint64_t>& ready) {
    for (auto& entry : senders) {
        Sender& sender = entry.second;
        if (sender.held.empty() || nowMs - sender.gapSinceMs < waitMs) {
            continue;
        }
        // With next at 4 and 6, 7 and 9 held, this skips 4 and 5, releases 6 and 7 and stops at 8;
        // 9 then waits a full waitMs of its own.
        skipTo(sender, sender.held.begin()->first, ready);
        sender.gapSinceMs = nowMs;
    }
}

void PersistentOrder::settle(int64_t nowMs, int64_t waitMs, std::vector<uint64_t>& ready) {
    for (auto& entry : senders) {
        Sender& sender = entry.second;
        uint64_t to = 0;
        // Marks that next has reached go at once, the others after their wait; as they rise, the
        // loop can stop at the first still waiting.
        while (!sender.marks.empty() &&
               (sender.marks.front().first <= sender.next || nowMs - sender.marks.front().second >= waitMs)) {
            to = std::max(to, sender.marks.front().first);
            sender.marks.pop_front();
        }
        if (to > sender.next) {
            skipTo(sender, to, ready);
            if (!sender.held.empty()) {
                sender.gapSinceMs = nowMs;
            }
        }
    }
}

// next and the marks stay, so numbers released before still count as duplicates when their
// messages come again.
void PersistentOrder::forgetHeld() {
    for (auto& entry : senders) {
        entry.second.held.clear();
    }
    heldCount = 0;
}

void PersistentOrder::evictOne() {
    auto oldest = senders.end();
    for (auto it = senders.begin(); it != senders.end(); ++it) {
        // Erasing a sender with held messages would lose their handles and leave heldCount too
        // high, so it is passed over.
        if (it->second.held.empty() && (oldest == senders.end() || it->second.lastSeenMs < oldest->second.lastSeenMs)) {
            oldest = it;
        }
    }
    if (oldest != senders.end()) {
        senders.erase(oldest);
    }
}
