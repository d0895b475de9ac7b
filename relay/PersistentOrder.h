// The receiving side's order of one sender's persistent messages. A retried
// publish may be stored after messages sent later, so each sender's messages
// are numbered without gaps and released in that order: one that arrives
// early is held until the ones before it arrive, or until the gap has waited
// longer than the caller allows. The sender's "settled" mark (every number
// below it was stored or dropped) passes over a gap only after a wait of its
// own: what was stored comes earlier in the stream, yet arrives later when its
// first delivery was lost on the way and the engine delivers it again. A
// number already released is a redelivery. Bounded in senders (the least
// recently seen without held messages go first). Not thread safe: used by the
// consumer's thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

class PersistentOrder {
public:
    enum class Verdict { Ready, Held, Duplicate };

    explicit PersistentOrder(size_t maxOrigins = 1024) : capacity(maxOrigins) {}

    /// Message `sequence` of `origin`, sent when every number below `settled`
    /// was stored or dropped, known to the caller as `handle`. Appends to
    /// `ready` the handles to deliver now, in order (this one among them when
    /// Ready). Duplicate: released or held already; the caller only acknowledges it.
    Verdict offer(const std::string& origin, uint64_t sequence, uint64_t settled, uint64_t handle, int64_t nowMs,
                  std::vector<uint64_t>& ready);
    /// Gives up every gap that has waited `waitMs` or longer, appending the
    /// handles it held back to `ready` in order.
    void expire(int64_t nowMs, int64_t waitMs, std::vector<uint64_t>& ready);
    /// Passes over the gaps below each settled mark seen `waitMs` ago or
    /// longer, appending the handles it held back to `ready` in order.
    void settle(int64_t nowMs, int64_t waitMs, std::vector<uint64_t>& ready);

    /// Forgets what is held (the caller let those messages go; they come
    /// again), keeping what was released.
    void forgetHeld();

    size_t held() const { return heldCount; }
    /// Numbers that never arrived and were passed over (the sender dropped them,
    /// or a gap was given up).
    uint64_t skipped() const { return skippedCount; }

private:
    struct Sender {
        uint64_t next = 1;                 ///< the number to release next
        std::map<uint64_t, uint64_t> held; ///< number -> handle, all above next
        int64_t gapSinceMs = 0;            ///< when the oldest wait began
        int64_t lastSeenMs = 0;
        /// Settled marks above next and when each was seen, rising in both.
        std::deque<std::pair<uint64_t, int64_t>> marks;
    };
    /// Marks kept per sender; beyond it the newest is raised instead, which
    /// only waits longer.
    static const size_t kMaxMarks = 32;
    /// Releases from `next` on what is held without a gap.
    void release(Sender& sender, std::vector<uint64_t>& ready);
    /// Moves `next` to `to`, passing over what is not held.
    void skipTo(Sender& sender, uint64_t to, std::vector<uint64_t>& ready);
    void evictOne();

    const size_t capacity;
    std::unordered_map<std::string, Sender> senders;
    size_t heldCount = 0;
    uint64_t skippedCount = 0;
};
