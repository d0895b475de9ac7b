// The delegate of one session: queues what the bus delivers in an unlimited
// inbox until getMessage takes it, and carries the session's requests to the
// process-wide MessageDispatcher. Thread safe; held through boost::shared_ptr by
// the session registry and by operations still running on the session.
//
// Locks: the inbox's lock is the only one, and the innermost: the bus's calls
// take only it, and a caller may hold the session registry's lock around any
// operation here, destruction included.
#pragma once

#include "IDispatcherDelegate.h"
#include "MonitorQueue.h"

#include <deque>

class DispatcherDelegateImpl : public IDispatcherDelegate {
public:
    /// How long getMessage waits for a message: ten minutes.
    static constexpr int kGetMessageWaitMs = 600000;

    DispatcherDelegateImpl();
    /// Leaves the bus before the inbox goes, so no delivery can reach a
    /// half-destroyed delegate; messages still queued are dropped.
    ~DispatcherDelegateImpl() override;

    DispatcherDelegateImpl(const DispatcherDelegateImpl&) = delete;
    DispatcherDelegateImpl& operator=(const DispatcherDelegateImpl&) = delete;

    /// Called by the bus on its own threads.
    void onMessage(boost::shared_ptr<LocalMessage> message) override;
    /// Raises std::runtime_error("Queue is empty") when no message came within
    /// kGetMessageWaitMs, or at once when the inbox is woken and empty.
    boost::shared_ptr<LocalMessage> getMessage() override;
    int32_t sendMessage(boost::shared_ptr<LocalMessage> message) override;
    int32_t subscribeTopic(const std::string& topic) override;
    int32_t unsubscribeTopic(const std::string& topic) override;
    void wakeUp() override;

private:
    typedef MonitorQueue<boost::shared_ptr<LocalMessage>,
                         std::deque<boost::shared_ptr<LocalMessage>>>
        Inbox;

    Inbox inbox;
};
