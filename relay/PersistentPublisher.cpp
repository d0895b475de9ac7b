/*
 * Numbers outgoing messages, holds them in a map ordered by sequence and publishes them to
 * JetStream until they are stored or dropped. add puts an entry into held and wakes run, which
 * picks a batch through collect under pendingLock, publishes it unlocked, then locks again to
 * record refusals. Answers return through onAck to acknowledged, which erases a stored entry or
 * leaves it for another send. A held entry is unsent, awaiting an answer or due for a retry, and
 * the awaiting and retryDue counters must follow each change of state, because collect trusts
 * them.
 */
#include "PersistentPublisher.h"

#include <boost/thread/lock_guard.hpp>

#include <nats/nats.h>

#include <chrono>
#include <vector>

namespace {

const char* const kMsgIdHeader = "Nats-Msg-Id";
const char* const kSettledHeader = "Velmora-Settled";
// How long the thread sleeps when nothing woke it: it also notices a
// reconnect and the age of what is held this way.
const int kTickMs = 20;
// After the client refused a send (no connection, its own bound reached).
const int64_t kRefusedRetryMs = 100;

int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

PersistentPublisher::PersistentPublisher(const PersistentSettings& s, const std::string& o) : settings(s), origin(o) {}

// The thread is joined first because run publishes through js; the contexts go next, and the last
// freeAnswered takes what was answered since the thread's own last call.
PersistentPublisher::~PersistentPublisher() {
    stop(0);
    if (js != nullptr) {
        jsCtx_Destroy(js);
    }
    for (jsCtx* old : retired) {
        jsCtx_Destroy(old);
    }
    freeAnswered();
}

void PersistentPublisher::freeAnswered() {
    std::vector<natsMsg*> done;
    {
        // Swapping the list out keeps the lock short: onAck never waits while messages are being
        // destroyed.
        boost::lock_guard<boost::mutex> guard(answeredLock);
        done.swap(answered);
    }
    for (natsMsg* message : done) {
        natsMsg_Destroy(message);
    }
}

std::string PersistentPublisher::messageId(const std::string& origin, uint64_t sequence) {
    return origin + ":" + std::to_string(sequence);
}

bool PersistentPublisher::parseMessageId(const std::string& id, std::string& originOut, uint64_t& sequence) {
    // The last colon separates the number, so an origin may contain colons itself: "a:b:17" gives
    // "a:b" and 17. Twenty digits is the length of UINT64_MAX. The outputs are written only on
    // success.
    const size_t colon = id.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= id.size() || id.size() - colon - 1 > 20) {
        return false;
    }
    uint64_t value = 0;
    for (size_t i = colon + 1; i < id.size(); ++i) {
        const char c = id[i];
        if (c < '0' || c > '9') {
            return false;
        }
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tests for overflow before multiplying. UINT64_MAX ends in 5, so 1844674407370955161 may
        // still take the digit 5, but for 6 the limit falls to 1844674407370955160 and the id is
        // refused.
        if (value > (UINT64_MAX - digit) / 10) {
            return false;
        }
        value = value * 10 + digit;
    }
    // Sequences start at 1, and 0 is what add returns for a refused message.
    if (value == 0) {
        return false;
    }
    originOut = id.substr(0, colon);
    sequence = value;
    return true;
}

bool PersistentPublisher::start(natsConnection* c, std::string& error) {
    jsOptions options;
    jsOptions_Init(&options);
    options.Wait = settings.retryMs;
    options.PublishAsync.AckHandler = &PersistentPublisher::onAck;
    options.PublishAsync.AckHandlerClosure = this;
    // The thread keeps to maxInFlight itself; the client's own bound only
    // catches answers it has not yet timed out.
    options.PublishAsync.MaxPending = static_cast<int64_t>(settings.maxInFlight) * 2;
    // In milliseconds: at the client's bound a publish gives up almost at once, and run handles
    // that as a refusal instead of stalling the batch.
    options.PublishAsync.StallWait = 1;
    const natsStatus status = natsConnection_JetStream(&js, c, &options);
    if (status != NATS_OK) {
        error = std::string("no JetStream context: ") + natsStatus_GetText(status);
        return false;
    }
    connection = c;
    thread = boost::thread([this] { run(); });
    return true;
}

uint64_t PersistentPublisher::add(const std::string& subject, const std::string& data) {
    return add(subject, [&](uint64_t) { return data; });
}

uint64_t PersistentPublisher::add(const std::string& subject, const std::function<std::string(uint64_t)>& encode,
                                  size_t knownSize) {
    // Only add changes nextSequence and only acknowledgements lower heldBytes:
    // a message refused here would be refused under the lock too.
    if (knownSize > 0 && heldBytes.load() + knownSize > static_cast<uint64_t>(settings.pendingBytes)) {
        figures.droppedBound.fetch_add(1);
        return 0;
    }
    boost::lock_guard<boost::mutex> guard(pendingLock);
    std::string data = encode(nextSequence);
    // Reaching the bound exactly is allowed: with a bound of 1000 and 900 held, 100 bytes fit and
    // 101 do not. The number is consumed only below this check, so a refused message leaves no gap
    // in the sequences.
    if (heldBytes.load() + data.size() > static_cast<uint64_t>(settings.pendingBytes)) {
        figures.droppedBound.fetch_add(1);
        return 0;
    }
    const uint64_t sequence = nextSequence++;
    Held& entry = held[sequence];
    entry.subject = subject;
    heldBytes.fetch_add(data.size());
    entry.data = std::make_shared<const std::string>(std::move(data));
    entry.queuedMs = steadyMs();
    heldMessages.fetch_add(1);
    figures.published.fetch_add(1);
    wake.notify_one();
    return sequence;
}

bool PersistentPublisher::moveTo(natsConnection* c, std::string& error) {
    // run reads js and connection without a lock, so the thread must have ended before either
    // changes.
    endThread(0);
    if (js != nullptr) {
        retired.push_back(js);
        js = nullptr;
    }
    {
        boost::lock_guard<boost::mutex> guard(pendingLock);
        // Left set, this would make the new thread return on its first pass. Entries never sent
        // need no change in the loop below, as firstUnsent still points at them.
        stopping = false;
        // No answer comes on the old connection: send it all again, at once.
        for (auto& entry : held) {
            Held& h = entry.second;
            if (h.awaiting) {
                h.awaiting = false;
                --awaiting;
                ++retryDue;
            }
            h.retryAtMs = 0;
        }
    }
    return start(c, error);
}

bool PersistentPublisher::endThread(int drainMs) {
    {
        boost::lock_guard<boost::mutex> guard(pendingLock);
        if (!thread.joinable()) {
            return false;
        }
        stopping = true;
        drainUntilMs = steadyMs() + drainMs;
        wake.notify_one();
    }
    // Joined outside the lock, since run needs pendingLock to see stopping and return. Until
    // drainUntilMs it goes on sending and retrying, and it ends early once held is empty.
    thread.join();
    return true;
}

void PersistentPublisher::stop(int drainMs) {
    endThread(drainMs);
    boost::lock_guard<boost::mutex> guard(pendingLock);
    figures.droppedStop.fetch_add(held.size());
    while (!held.empty()) {
        forget(held.begin());
    }
}

bool PersistentPublisher::connected() const {
    return natsConnection_Status(connection) == NATS_CONN_STATUS_CONNECTED;
}

void PersistentPublisher::forget(std::map<uint64_t, Held>::iterator entry) {
    // Keeps awaiting plus retryDue equal to the number of held entries that were sent. An entry
    // never sent is in neither count, so dropping it must lower neither.
    if (entry->second.awaiting) {
        --awaiting;
    } else if (entry->second.sent) {
        --retryDue;
    }
    heldBytes.fetch_sub(entry->second.data->size());
    heldMessages.fetch_sub(1);
    held.erase(entry);
}

void PersistentPublisher::run() {
    std::vector<Send> sends;
    boost::unique_lock<boost::mutex> guard(pendingLock);
    for (;;) {
        const int64_t now = steadyMs();
        if (stopping && (held.empty() || now >= drainUntilMs)) {
            return;
        }
        sends.clear();
        collect(now, sends);
        // The wait follows a collect that found nothing under the same lock. A message added while
        // a batch was being published is therefore found by the next collect, even though its
        // notification reached no waiter.
        if (sends.empty()) {
            freeAnswered();
            wake.timed_wait(guard, boost::posix_time::milliseconds(kTickMs));
            continue;
        }
        // From here an answer or a refusal may change held. The batch stays valid because each
        // Send has its own subject and shares ownership of the data, even if the entry is erased
        // meanwhile.
        guard.unlock();
        freeAnswered();
        std::vector<uint64_t> refused;
        for (const Send& send : sends) {
            natsMsg* message = nullptr;
            natsStatus status = natsMsg_Create(&message, send.subject.c_str(), nullptr, send.data->data(),
                                               static_cast<int>(send.data->size()));
            if (status == NATS_OK) {
                status = natsMsgHeader_Set(message, kSettledHeader, std::to_string(send.settled).c_str());
            }
            const std::string id = messageId(origin, send.sequence);
            jsPubOptions options;
            jsPubOptions_Init(&options);
            options.MsgId = id.c_str();
            options.MaxWait = settings.retryMs;
            if (status == NATS_OK) {
                status = js_PublishMsgAsync(js, &message, &options);
            }
            // A successful publish takes the message over and sets the pointer to null, so this
            // frees just a message the client did not accept.
            natsMsg_Destroy(message);
            if (status != NATS_OK) {
                refused.push_back(send.sequence);
            } else if (send.retry) {
                figures.retried.fetch_add(1);
            }
        }
        guard.lock();
        const int64_t after = steadyMs();
        for (uint64_t sequence : refused) {
            auto found = held.find(sequence);
            // The answer to an earlier send may have erased the entry or moved it to retryDue
            // meanwhile. Moving it twice would wrap the unsigned awaiting count.
            if (found != held.end() && found->second.awaiting) {
                found->second.awaiting = false;
                found->second.retryAtMs = after + kRefusedRetryMs;
                --awaiting;
                ++retryDue;
            }
        }
    }
}

void PersistentPublisher::collect(int64_t now, std::vector<Send>& out) {
    // queuedMs is set under the lock together with the sequence, so the first entry is the oldest
    // and the loop can stop at the first one young enough. Age applies whether or not an answer is
    // awaited.
    while (!held.empty() && held.begin()->second.queuedMs + settings.pendingAgeMs <= now) {
        figures.droppedAge.fetch_add(1);
        forget(held.begin());
    }
    // The client answers a send it has no reply for with a time-out; a send
    // that got neither is taken for lost after twice that.
    if (now >= nextSweepMs) {
        nextSweepMs = now + settings.retryMs;
        for (auto& entry : held) {
            if (entry.first >= firstUnsent) {
                break;
            }
            Held& h = entry.second;
            if (h.awaiting && h.retryAtMs + settings.retryMs <= now) {
                h.awaiting = false;
                --awaiting;
                ++retryDue;
            }
        }
    }
    if (stopping && now >= drainUntilMs) {
        return;
    }
    // The second test also keeps the unsigned subtraction below from wrapping.
    if (!connected() || awaiting >= settings.maxInFlight) {
        return;
    }
    size_t room = settings.maxInFlight - awaiting;
    // Taken after the age drops, so these count as settled: with 5, 7 and 8 held, all three are
    // sent with 5. An answer arriving before the publish only makes the value lower than it could
    // be, which is still true.
    const uint64_t settled = held.empty() ? nextSequence : held.begin()->first;
    // Retries take the room before first sends, and the count spares a walk through the map when
    // none is due.
    if (retryDue > 0) {
        for (auto& entry : held) {
            if (entry.first >= firstUnsent || room == 0) {
                break;
            }
            Held& h = entry.second;
            if (h.awaiting || h.retryAtMs > now) {
                continue;
            }
            h.awaiting = true;
            h.retryAtMs = now + settings.retryMs;
            --retryDue;
            ++awaiting;
            --room;
            out.push_back(Send{entry.first, h.subject, h.data, settled, true});
        }
    }
    // lower_bound, because the entry at firstUnsent may have been dropped for its age. With 10, 11
    // and 12 unsent and room for two, 10 and 11 go out and firstUnsent becomes 12.
    for (auto entry = held.lower_bound(firstUnsent); entry != held.end() && room > 0; ++entry, --room) {
        Held& h = entry->second;
        h.sent = true;
        h.awaiting = true;
        h.retryAtMs = now + settings.retryMs;
        ++awaiting;
        firstUnsent = entry->first + 1;
        out.push_back(Send{entry->first, h.subject, h.data, settled, false});
    }
}

void PersistentPublisher::onAck(jsCtx*, natsMsg* msg, jsPubAck* ack, jsPubAckErr* error, void* closure) {
    PersistentPublisher* self = static_cast<PersistentPublisher*>(closure);
    const char* id = nullptr;
    std::string idOrigin;
    uint64_t sequence = 0;
    if (natsMsgHeader_Get(msg, kMsgIdHeader, &id) == NATS_OK && id != nullptr &&
        parseMessageId(id, idOrigin, sequence) && idOrigin == self->origin) {
        self->acknowledged(sequence, ack != nullptr && error == nullptr);
    }
    // Must come last: once in the list, the message may be freed by the sending thread, and id
    // points into it.
    boost::lock_guard<boost::mutex> guard(self->answeredLock);
    self->answered.push_back(msg);
}

void PersistentPublisher::acknowledged(uint64_t sequence, bool stored) {
    boost::lock_guard<boost::mutex> guard(pendingLock);
    auto found = held.find(sequence);
    if (found == held.end()) {
        return; // an earlier send's answer, after a later one's
    }
    if (stored) {
        figures.acked.fetch_add(1);
        forget(found);
        // Wakes run because a place in flight is free, or because a drain may now be complete.
        wake.notify_one();
        return;
    }
    figures.engineErrors.fetch_add(1);
    Held& h = found->second;
    if (h.awaiting) {
        // Sent again when its send's time is up: an engine without a leader
        // answers at once, and would otherwise be asked as fast as it answers.
        h.awaiting = false;
        --awaiting;
        ++retryDue;
    }
    wake.notify_one();
}
