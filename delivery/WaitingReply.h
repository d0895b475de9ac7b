// The reply of a GetMessage that waits on its connection, written by the
// thread that delivers its message: the message leaves without a wake-up of
// the waiting worker in between. The connection's context has one owner at a
// time, handed over under the session's inbox lock:
//
//   worker (GetMessage)                 delivering thread (onMessage)
//   offers itself, sleeps  ---------->  claims it with the message
//   (touches no context)                write(): converts, sends what the
//                                       socket takes without waiting
//   wakes, sends any rest  <----------  gives it back
//   and reads its connection on
//
// Implemented by the service; the delegate calls write() only between the
// claim and the giving back, on the delivering thread.
#pragma once

#include "LocalMessage.h"

#include <boost/shared_ptr.hpp>

class WaitingReply {
public:
    /// Writes the reply carrying `message` on the delivering thread, which
    /// owns the connection's context until this returns. Never waits for the
    /// client and never throws: what fails is kept for the waiting worker to
    /// finish.
    virtual void write(const boost::shared_ptr<LocalMessage>& message) noexcept = 0;

protected:
    ~WaitingReply() = default;
};
