/*
 * Pulls the messages of a durable JetStream consumer on a thread of its own and hands them to the
 * receiver as `order` releases them. run() fetches a batch, handle() files each usable message in
 * heldMessages under its stream sequence and offers that number to `order`, and deliver() passes
 * on the released ones, acknowledging what the receiver takes. heldMessages, order and
 * subscription belong to that thread, and stop() touches them only after joining it. wakeLock
 * guards the stop flag, the state and the error text, which other threads may ask for.
 */
#include "PersistentConsumer.h"

#include "PersistentPublisher.h"

#include <boost/thread/lock_guard.hpp>

#include <nats/nats.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace {

const char* const kMsgIdHeader = "Nats-Msg-Id";
const char* const kSettledHeader = "Velmora-Settled";
const int64_t kNanosPerMs = 1000 * 1000;
// How long one fetch waits for the stream; a stop waits at most this long.
const int kFetchWaitMs = 500;
const int kResubscribeMs = 1000;
// Failed fetches on a live connection for this long mean the consumer is gone
// (the stream was made again, say): subscribe afresh.
const int64_t kFailingResubscribeMs = 5000;
const int64_t kStateEveryMs = 2000;
// Messages held back behind a gap stay unacknowledged and count against this limit, and the engine
// sends no more once it is reached.
const int64_t kMaxAckPending = 65536;
// Beyond the ack wait, for the engine's second delivery of what was lost on
// the way to arrive (a fetch's wait, a loaded host).
const int64_t kSettleMarginMs = 2000;

int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Takes the text only when it is a number to its end: "12x", an empty text and null all give false
// and leave `out` untouched.
bool parseNumber(const char* text, uint64_t& out) {
    if (text == nullptr || *text == '\0') {
        return false;
    }
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (*end != '\0') {
        return false;
    }
    out = value;
    return true;
}

} // namespace

// settleWaitMs is the ack wait plus half of it, but at least 2000 ms more: an ack wait of 30000
// gives 45000, one of 1000 gives 3000.
PersistentConsumer::PersistentConsumer(const PersistentSettings& s, const std::string& st, const std::string& sub,
                                       const std::string& d, Receiver& r)
    : settings(s),
      stream(st),
      subjects(sub),
      durable(d),
      ownSuffix("." + d),
      receiver(r),
      settleWaitMs(s.ackWaitMs + std::max<int64_t>(kSettleMarginMs, s.ackWaitMs / 2)) {}

PersistentConsumer::~PersistentConsumer() {
    stop();
    if (js != nullptr) {
        jsCtx_Destroy(js);
    }
}

// The thread of an earlier start must have been ended by stop() first, since js is replaced here
// without a lock. The connection is only borrowed and must last until stop() returns.
bool PersistentConsumer::start(natsConnection* c, std::string& errorOut) {
    if (js != nullptr) {
        jsCtx_Destroy(js); // of the connection before, whose subscription is gone
        js = nullptr;
    }
    {
        boost::lock_guard<boost::mutex> guard(wakeLock);
        stopping = false;
        current = State();
        error.clear();
    }
    jsOptions options;
    jsOptions_Init(&options);
    const natsStatus status = natsConnection_JetStream(&js, c, &options);
    if (status != NATS_OK) {
        errorOut = std::string("no JetStream context: ") + natsStatus_GetText(status);
        return false;
    }
    connection = c;
    thread = boost::thread([this] { run(); });
    return true;
}

void PersistentConsumer::stop() {
    {
        boost::lock_guard<boost::mutex> guard(wakeLock);
        if (!thread.joinable()) {
            return;
        }
        stopping = true;
        wake.notify_all();
    }
    // Joined with wakeLock released: run() and pause() need it to see the flag, so holding it here
    // would block both sides for good.
    thread.join();
    // Let go without an acknowledgement, so the engine delivers them again after the ack wait.
    // `order` forgets its held ones too, or it could later release numbers that have no message
    // here.
    for (auto& entry : heldMessages) {
        natsMsg_Destroy(entry.second);
    }
    heldMessages.clear();
    order.forgetHeld();
    if (subscription != nullptr) {
        // The durable consumer stays on the engine: the node's next start resumes it.
        natsSubscription_Destroy(subscription);
        subscription = nullptr;
    }
}

PersistentConsumer::State PersistentConsumer::state() const {
    boost::lock_guard<boost::mutex> guard(wakeLock);
    return current;
}

std::string PersistentConsumer::lastError() const {
    boost::lock_guard<boost::mutex> guard(wakeLock);
    return error;
}

bool PersistentConsumer::pause(int ms) {
    boost::unique_lock<boost::mutex> guard(wakeLock);
    const boost::system_time deadline = boost::get_system_time() + boost::posix_time::milliseconds(ms);
    // The deadline is a fixed point in time, so a spurious wake-up goes back to waiting for the
    // rest and does not lengthen the pause.
    while (!stopping) {
        if (!wake.timed_wait(guard, deadline)) {
            break;
        }
    }
    return !stopping;
}

bool PersistentConsumer::subscribe(std::string& why) {
    jsSubOptions options;
    jsSubOptions_Init(&options);
    options.Stream = stream.c_str();
    options.Config.Durable = durable.c_str();
    options.Config.AckPolicy = js_AckExplicit;
    // A node that never consumed before has no sessions that could want older messages.
    options.Config.DeliverPolicy = js_DeliverNew;
    options.Config.AckWait = settings.ackWaitMs * kNanosPerMs;
    options.Config.MaxAckPending = kMaxAckPending;
    // No limit on deliveries: a message the receiver keeps refusing is offered again rather than
    // dropped after some count.
    options.Config.MaxDeliver = -1;
    options.Config.FilterSubject = subjects.c_str();
    jsErrCode code = static_cast<jsErrCode>(0);
    const natsStatus status =
        js_PullSubscribe(&subscription, js, subjects.c_str(), durable.c_str(), nullptr, &options, &code);
    if (status == NATS_OK) {
        return true;
    }
    subscription = nullptr;
    why = std::string("the engine refused consumer ") + durable + " on " + stream + ": " + natsStatus_GetText(status);
    if (code != 0) {
        why += " (JetStream error " + std::to_string(static_cast<int>(code)) + ")";
    }
    return false;
}

void PersistentConsumer::run() {
    int64_t failingSinceMs = 0;
    for (;;) {
        {
            boost::lock_guard<boost::mutex> guard(wakeLock);
            if (stopping) {
                return;
            }
        }
        if (subscription == nullptr) {
            std::string why;
            // subscribe() is not tried without a connection, which leaves `why` empty and gives
            // the text "no engine" below.
            const bool ok = natsConnection_Status(connection) == NATS_CONN_STATUS_CONNECTED && subscribe(why);
            {
                boost::lock_guard<boost::mutex> guard(wakeLock);
                current.subscribed = ok;
                error = ok ? "" : (why.empty() ? "no engine" : why);
            }
            if (!ok) {
                pause(kResubscribeMs);
                continue;
            }
            failingSinceMs = 0;
        }
        natsMsgList list = {nullptr, 0};
        jsErrCode code = static_cast<jsErrCode>(0);
        const natsStatus status = natsSubscription_Fetch(&list, subscription, settings.fetchBatch, kFetchWaitMs, &code);
        const int64_t now = steadyMs();
        if (status == NATS_OK) {
            failingSinceMs = 0;
            for (int i = 0; i < list.Count; ++i) {
                natsMsg* message = list.Msgs[i];
                // handle() takes ownership of the message, and the emptied slot keeps
                // natsMsgList_Destroy from freeing it a second time.
                list.Msgs[i] = nullptr;
                handle(message, now);
            }
            natsMsgList_Destroy(&list);
        } else if (status == NATS_TIMEOUT) {
            // Caught up: only now may a gap be given up, since a backlog read
            // fast may still hold the retried message.
            failingSinceMs = 0;
            std::vector<uint64_t> ready;
            order.expire(now, settings.gapWaitMs, ready);
            deliver(ready);
        } else {
            natsMsgList_Destroy(&list);
            // The time starts with a failure on a live connection, so an outage by itself does not
            // discard the subscription.
            if (natsConnection_Status(connection) == NATS_CONN_STATUS_CONNECTED) {
                if (failingSinceMs == 0) {
                    failingSinceMs = now;
                } else if (now - failingSinceMs >= kFailingResubscribeMs) {
                    natsSubscription_Destroy(subscription);
                    subscription = nullptr;
                    failingSinceMs = 0;
                }
            }
            pause(100);
        }
        std::vector<uint64_t> settled;
        // Done after every fetch, even in the middle of a backlog, unlike the expiry above, which
        // waits for a fetch that times out.
        order.settle(now, settleWaitMs, settled);
        deliver(settled);
        if (now >= nextStateMs) {
            nextStateMs = now + kStateEveryMs;
            refreshState();
        }
        figures.held.store(order.held());
        figures.skipped.store(order.skipped());
    }
}

// Owns the message from here on: it is destroyed on the spot or put in heldMessages, from where
// deliver() or stop() destroys it.
void PersistentConsumer::handle(natsMsg* message, int64_t now) {
    figures.received.fetch_add(1);
    const std::string subject = natsMsg_GetSubject(message);
    // The leading dot makes the match a whole token: with durable n1, a subject ending in .n1 is
    // an echo, one ending in .xn1 is not.
    if (subject.size() > ownSuffix.size() &&
        subject.compare(subject.size() - ownSuffix.size(), ownSuffix.size(), ownSuffix) == 0) {
        // Sent by this node (named after its consumer): delivered here
        // already, by the bus itself.
        figures.echoes.fetch_add(1);
        natsMsg_Ack(message, nullptr);
        natsMsg_Destroy(message);
        return;
    }
    jsMsgMetaData* meta = nullptr;
    uint64_t streamSequence = 0;
    if (natsMsg_GetMetaData(&meta, message) == NATS_OK) {
        streamSequence = meta->Sequence.Stream;
        if (meta->NumDelivered > 1) {
            figures.redelivered.fetch_add(1);
        }
        jsMsgMetaData_Destroy(meta);
    }
    const char* id = nullptr;
    const char* settledText = nullptr;
    std::string origin;
    uint64_t sequence = 0;
    uint64_t settled = 0;
    // The order of the tests matters, as each header is fetched before it is parsed. A
    // streamSequence of 0 means the metadata could not be read, for stream sequences start at 1.
    // What fails is acknowledged so that it does not come back.
    if (streamSequence == 0 || natsMsgHeader_Get(message, kMsgIdHeader, &id) != NATS_OK ||
        !PersistentPublisher::parseMessageId(id, origin, sequence) ||
        natsMsgHeader_Get(message, kSettledHeader, &settledText) != NATS_OK || !parseNumber(settledText, settled) ||
        settled > sequence) {
        figures.malformed.fetch_add(1);
        natsMsg_Ack(message, nullptr);
        natsMsg_Destroy(message);
        return;
    }
    if (heldMessages.count(streamSequence) != 0) {
        natsMsg_Destroy(message); // redelivered while held: the held one is acknowledged later
        return;
    }
    // Filed before the offer, since `ready` may name this very message and deliver() looks it up
    // here.
    heldMessages.emplace(streamSequence, message);
    std::vector<uint64_t> ready;
    if (order.offer(origin, sequence, settled, streamSequence, now, ready) == PersistentOrder::Verdict::Duplicate) {
        figures.duplicates.fetch_add(1);
        heldMessages.erase(streamSequence);
        natsMsg_Ack(message, nullptr);
        natsMsg_Destroy(message);
    }
    deliver(ready);
}

void PersistentConsumer::deliver(const std::vector<uint64_t>& ready) {
    for (uint64_t handle : ready) {
        auto found = heldMessages.find(handle);
        if (found == heldMessages.end()) {
            continue;
        }
        natsMsg* message = found->second;
        heldMessages.erase(found);
        const char* id = nullptr;
        std::string origin;
        uint64_t sequence = 0;
        natsMsgHeader_Get(message, kMsgIdHeader, &id);
        // Parsed again because `order` releases only the stream sequence; handle() has already
        // checked this header.
        PersistentPublisher::parseMessageId(id != nullptr ? id : "", origin, sequence);
        const char* data = natsMsg_GetData(message);
        const int size = natsMsg_GetDataLength(message);
        // Only what the receiver takes is acknowledged. A refused message is freed without it, so
        // the engine sends it again once the ack wait is over.
        if (receiver.onPersistent(natsMsg_GetSubject(message), data, static_cast<size_t>(size), origin, sequence)) {
            figures.taken.fetch_add(1);
            natsMsg_Ack(message, nullptr);
        } else {
            figures.refused.fetch_add(1);
        }
        natsMsg_Destroy(message);
    }
}

// Asks the engine outside wakeLock, so that state() does not wait for the network. On failure the
// last figures stay as they were.
void PersistentConsumer::refreshState() {
    jsConsumerInfo* info = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    // Asked by name: the client library answers this for push subscriptions only.
    if (subscription == nullptr ||
        js_GetConsumerInfo(&info, js, stream.c_str(), durable.c_str(), nullptr, &code) != NATS_OK) {
        return;
    }
    boost::lock_guard<boost::mutex> guard(wakeLock);
    current.subscribed = true;
    current.ackFloor = info->AckFloor.Stream;
    current.numPending = info->NumPending;
    current.numAckPending = info->NumAckPending;
    jsConsumerInfo_Destroy(info);
}
