#include "DispatcherDelegateImpl.h"

#include "HangUpWatcher.h"
#include "LatencyHistogram.h"
#include "LogLine.h"
#include "Logger.h"
#include "LongWait.h"
#include "MessageDispatcher.h"
#include "PluginCounters.h"
#include "TextPayload.h"
#include "WaitAges.h"

#include <boost/optional.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>
#include <set>
#include <stdexcept>
#include <string>

namespace {

const char* const kBaseName = "DispatcherDelegateImpl";
/// The numbers of this source's log lines: fixed, as operators know them.
enum Line : int {
    InboxFull = 30,
    EndedWithDrops = 31,
    InboxBytesFull = 32,
    AllInboxesFull = 33,
};

std::atomic<std::uint64_t> droppedInProcess(0);
std::atomic<std::size_t> bytesInProcess(0);
std::atomic<std::size_t> allInboxesBound(DispatcherDelegateImpl::kDefaultAllInboxesBytes);

/// Every delegate alive, for the bound of all inboxes. Its lock is taken
/// before an inbox's lock, never under one.
struct Inboxes {
    boost::mutex lock;
    std::set<DispatcherDelegateImpl*> all BOOST_THREAD_GUARDED_BY(lock);
};

Inboxes& inboxes() {
    // Never destroyed: sessions may still end while the process exits.
    static Inboxes* const each = new Inboxes;
    return *each;
}

std::string allInboxesFullText(std::size_t bound) {
    return "TALVANE: all inboxes together hold the host's most bytes (" + std::to_string(bound) +
           "): dropping this session's oldest from now on";
}

} // namespace

DispatcherDelegateImpl::DispatcherDelegateImpl(std::size_t limit, std::size_t bytes)
    : inboxLimit(limit),
      inboxBytes(bytes),
      inbox(limit),
      dropped(0),
      held(0),
      waiting(0),
      lastUse(Clock::now().time_since_epoch().count()) {
    // onMessage pushes into the inbox or writes a waiting reply, neither of
    // which blocks (the reply goes out without waiting for its client): the
    // bus may call it on the sending thread, which spares a waiting GetMessage
    // one hand-off.
    MessageDispatcher::getInstance()->declareEnqueueOnly(this);
    Inboxes& list = inboxes();
    boost::lock_guard<boost::mutex> hold(list.lock);
    list.all.insert(this);
}

DispatcherDelegateImpl::~DispatcherDelegateImpl() {
    {
        // No other session's delivery makes room in this inbox from here on.
        Inboxes& list = inboxes();
        boost::lock_guard<boost::mutex> hold(list.lock);
        list.all.erase(this);
    }
    // The IMessageSink part unsubscribes once more when it runs; by then the
    // inbox is gone, so the bus must be done with us already here.
    MessageDispatcher::getInstance()->unsubscribe(this, "");
    pluginCounters().messagesDropped[slot(DropCause::SessionGone)].add(inbox.size());
    bytesInProcess.fetch_sub(held.load());
    const std::uint64_t lost = dropped.load();
    if (lost != 0) {
        logLine(kBaseName, EndedWithDrops,
                "TALVANE: session ended; its full inbox dropped " + std::to_string(lost) + " messages in all");
    }
}

void DispatcherDelegateImpl::onMessage(boost::shared_ptr<LocalMessage> message) {
    pluginCounters().messagesDelivered.add();
    const std::size_t bytes = messageBytes(*message);
    // The byte bounds first, oldest out: the bus calls this for one session
    // in order, so the counts are exact but for a take that runs meanwhile.
    while (held.load() != 0 && held.load() + bytes > inboxBytes && dropOldest()) {
        countDrop(InboxBytesFull, "TALVANE: a session's inbox holds its most bytes (" + std::to_string(inboxBytes) +
                                      "): dropping the oldest from now on");
    }
    const std::size_t bound = allInboxesBound.load(std::memory_order_relaxed);
    // Past the bound of all inboxes the one that holds the most makes room:
    // an inbox nobody reads any more must not take the place of messages for
    // sessions that are polled (or wait) now.
    // Deliveries to other sessions run meanwhile, so the sum may pass the
    // bound by what they add at the same moment; the newcomer is lost only
    // when no inbox has anything left to give.
    bool room = true;
    while (room && bytesInProcess.load() + bytes > bound) {
        room = dropOldestOfLargest(bound);
    }
    if (!room && bytesInProcess.load() != 0) {
        countDrop(AllInboxesFull, allInboxesFullText(bound));
        return;
    }
    held.fetch_add(bytes);
    bytesInProcess.fetch_add(bytes);
    boost::shared_ptr<LocalMessage> oldest;
    bool full = false;
    if (bytes <= kDirectReplyBytes) {
        if (Inbox::Taker* taker = inbox.pushOrHandOff(message, oldest, full)) {
            writeWaitingReply(*taker, message, bytes);
            return;
        }
    } else {
        full = inbox.pushEvictingOldest(message, oldest);
    }
    if (!full) {
        return;
    }
    release(messageBytes(*oldest));
    countDrop(InboxFull, "TALVANE: a session's inbox is full (" + std::to_string(inboxLimit) +
                             " messages): dropping the oldest from now on");
}

namespace {

/// A getMessageFor with a WaitingReply, as the inbox's taker.
class ReplyTaker final
    : public MonitorQueue<boost::shared_ptr<LocalMessage>, std::deque<boost::shared_ptr<LocalMessage>>>::Taker {
public:
    ReplyTaker(WaitingReply& waitingReply, const std::atomic<bool>& clientGone, int clientSocket)
        : reply(waitingReply), gone(clientGone), socket(clientSocket) {}

    /// The watcher may not have seen a hang-up yet when a message comes: the
    /// socket itself is asked, so a dead client is handed nothing.
    bool wanted() const override { return !gone.load() && !HangUpWatcher::hungUp(socket); }

    WaitingReply& reply;

private:
    const std::atomic<bool>& gone;
    const int socket;
};

} // namespace

void DispatcherDelegateImpl::writeWaitingReply(Inbox::Taker& taker, const boost::shared_ptr<LocalMessage>& message,
                                               std::size_t bytes) {
    // Taken as getMessageFor takes: the message was the inbox's for no time.
    noteTaken(*message, bytes);
    static_cast<ReplyTaker&>(taker).reply.write(message);
    inbox.handBack(taker);
}

void DispatcherDelegateImpl::noteTaken(const LocalMessage& message, std::size_t bytes) {
    release(bytes);
    pluginCounters().messagesTaken.add();
    deliveryLatency().observeSince(message.sentAt());
}

bool DispatcherDelegateImpl::dropOldest() {
    boost::shared_ptr<LocalMessage> oldest;
    if (!inbox.tryPop(oldest)) {
        return false;
    }
    release(messageBytes(*oldest));
    return true;
}

bool DispatcherDelegateImpl::dropOldestOfLargest(std::size_t bound) {
    Inboxes& list = inboxes();
    boost::lock_guard<boost::mutex> hold(list.lock);
    // The largest may have been emptied by a take meanwhile: then the next.
    std::set<const DispatcherDelegateImpl*> empty;
    for (int attempt = 0; attempt < 4; ++attempt) {
        DispatcherDelegateImpl* largest = nullptr;
        std::size_t most = 0;
        for (DispatcherDelegateImpl* each : list.all) {
            const std::size_t bytes = each->held.load();
            if (bytes > most && empty.count(each) == 0) {
                most = bytes;
                largest = each;
            }
        }
        if (largest == nullptr) {
            return false;
        }
        if (largest->dropOldest()) {
            largest->countDrop(AllInboxesFull, allInboxesFullText(bound));
            return true;
        }
        empty.insert(largest);
    }
    return false;
}

void DispatcherDelegateImpl::countDrop(int line, const std::string& text) {
    pluginCounters().messagesDropped[slot(DropCause::InboxFull)].add();
    droppedInProcess.fetch_add(1, std::memory_order_relaxed);
    if (dropped.fetch_add(1, std::memory_order_relaxed) == 0) {
        logLine(kBaseName, line, text);
    }
}

void DispatcherDelegateImpl::release(std::size_t bytes) {
    held.fetch_sub(bytes);
    bytesInProcess.fetch_sub(bytes);
}

std::size_t DispatcherDelegateImpl::messageBytes(const LocalMessage& message) {
    std::size_t bytes = sizeof(LocalMessage) + message.getMessageType().size() + message.getTargetTopic().size() +
                        message.getReplyTopic().size() + message.getUserName().size();
    const boost::shared_ptr<ISerializable> payload = message.getPayload();
    if (payload) {
        const TextPayload* text = dynamic_cast<const TextPayload*>(payload.get());
        bytes += text != nullptr ? sizeof(TextPayload) + 2 * text->getText().size() : kOtherPayloadBytes;
    }
    return bytes;
}

std::size_t DispatcherDelegateImpl::bytesHeld() const {
    return held.load();
}

std::size_t DispatcherDelegateImpl::bytesInAllInboxes() {
    return bytesInProcess.load();
}

void DispatcherDelegateImpl::setAllInboxesBytesForTests(std::size_t bytes) {
    allInboxesBound.store(bytes != 0 ? bytes : kDefaultAllInboxesBytes);
}

namespace {

/// A waiting client keeps its session; the end of its wait counts as a use.
class Waiting {
public:
    Waiting(std::atomic<int>& waitingCount, DispatcherDelegateImpl& owner)
        : count(waitingCount), delegate(owner), began(getMessageWaitAges().begin()) {
        ++count;
        pluginCounters().getMessageWaiting.up();
    }
    ~Waiting() {
        delegate.touch();
        --count;
        pluginCounters().getMessageWaiting.down();
        getMessageWaitAges().end(began);
    }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

private:
    std::atomic<int>& count;
    DispatcherDelegateImpl& delegate;
    const std::int64_t began;
};

} // namespace

boost::shared_ptr<LocalMessage> DispatcherDelegateImpl::getMessage() {
    const Waiting waitingNow(waiting, *this);
    boost::shared_ptr<LocalMessage> result;
    if (!inbox.timedPop(result, kGetMessageWaitMs)) {
        throw std::runtime_error("Queue is empty");
    }
    noteTaken(*result, messageBytes(*result));
    return result;
}

boost::shared_ptr<LocalMessage> DispatcherDelegateImpl::getMessageFor(int clientSocket) {
    const Waiting waitingNow(waiting, *this);
    boost::shared_ptr<LocalMessage> result;
    // An empty inbox most likely means minutes of waiting: the host may take
    // back meanwhile what the thread holds ready for its next requests.
    boost::optional<LongWait> lighter;
    if (inbox.size() == 0) {
        lighter.emplace();
    }
    std::atomic<bool> gone(false);
    // Declared after `gone`, so the watch (and any callback still running) ends first.
    const HangUpWatcher::Watch watch(clientSocket, [this, &gone] {
        gone.store(true);
        inbox.wakeWaiters();
    });
    // The watcher may not have seen a hang-up yet when a message comes: the
    // socket itself is asked before a take, so a dead client takes nothing.
    const auto wanted = [&gone, clientSocket] { return !gone.load() && !HangUpWatcher::hungUp(clientSocket); };
    switch (inbox.timedPopWhile(result, kGetMessageWaitMs, wanted)) {
    case Inbox::Wait::Taken:
        noteTaken(*result, messageBytes(*result));
        return result;
    case Inbox::Wait::Abandoned:
        throw std::runtime_error("Client gone");
    case Inbox::Wait::Empty:
    case Inbox::Wait::HandedOff: // no taker offered: not from this wait
        break;
    }
    throw std::runtime_error("Queue is empty");
}

boost::shared_ptr<LocalMessage> DispatcherDelegateImpl::getMessageFor(int clientSocket, WaitingReply& reply) {
    const Waiting waitingNow(waiting, *this);
    boost::shared_ptr<LocalMessage> result;
    boost::optional<LongWait> lighter;
    if (inbox.size() == 0) {
        lighter.emplace();
    }
    std::atomic<bool> gone(false);
    ReplyTaker taker(reply, gone, clientSocket);
    // Declared after the taker, so the watch (and any callback still running)
    // ends first.
    const HangUpWatcher::Watch watch(clientSocket, [this, &gone] {
        gone.store(true);
        inbox.wakeWaiters();
    });
    switch (inbox.timedPopOrHandOff(result, kGetMessageWaitMs, taker)) {
    case Inbox::Wait::Taken:
        noteTaken(*result, messageBytes(*result));
        return result;
    case Inbox::Wait::HandedOff:
        return nullptr;
    case Inbox::Wait::Abandoned:
        throw std::runtime_error("Client gone");
    case Inbox::Wait::Empty:
        break;
    }
    throw std::runtime_error("Queue is empty");
}

int32_t DispatcherDelegateImpl::sendMessage(boost::shared_ptr<LocalMessage> message) {
    return MessageDispatcher::getInstance()->sendMessage(message);
}

int32_t DispatcherDelegateImpl::subscribeTopic(const std::string& topic) {
    return MessageDispatcher::getInstance()->subscribe(this, topic);
}

int32_t DispatcherDelegateImpl::unsubscribeTopic(const std::string& topic) {
    return MessageDispatcher::getInstance()->unsubscribe(this, topic);
}

void DispatcherDelegateImpl::wakeUp() {
    inbox.setStopped(true);
}

void DispatcherDelegateImpl::touch() {
    lastUse.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

bool DispatcherDelegateImpl::idleLongerThan(Clock::time_point now, Clock::duration limit) const {
    if (waiting.load() != 0) {
        return false;
    }
    const Clock::time_point last{Clock::duration(lastUse.load(std::memory_order_relaxed))};
    return now - last > limit;
}

int DispatcherDelegateImpl::waitingCalls() const {
    return waiting.load();
}

bool DispatcherDelegateImpl::replyWaiting() const {
    return inbox.takerOffered();
}

std::uint64_t DispatcherDelegateImpl::droppedMessages() const {
    return dropped.load();
}

std::uint64_t DispatcherDelegateImpl::droppedMessagesInProcess() {
    return droppedInProcess.load();
}
