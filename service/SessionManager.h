// The registry of open sessions: a session is its token and the delegate that
// joins it to the host's bus. One instance in the process, reached through
// Singleton<_SessionManager>::instance() and never destroyed. Thread safe: every
// operation may run at once on connection threads and the accept thread.
//
// Lock order:
//   sessionsLock  before  a delegate's inbox lock.
// removeSession and wakeAllAndClear wake delegates, and may destroy them (which
// calls the bus's unsubscribe), with sessionsLock held; the bus's calls into a
// delegate take only its inbox lock, and neither the bus nor a delegate ever calls
// the manager, so no path takes the locks the other way round. sessionsLock is
// never held while a GetMessage waits: callers take their own reference with
// findSession and wait on it after the lock is released.
// Singleton's m_mutex is held only while the manager is constructed, which takes
// no lock of ours.
#pragma once

#include "DispatcherDelegateImpl.h"
#include "Export.h"
#include "Singleton.h"

#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include <chrono>
#include <map>
#include <string>

class Logger;

class _SessionManager {
public:
    /// Registers a new session under the text of a fresh UUId and returns it;
    /// empty, and no session made, while the manager is closed.
    std::string createSession();
    /// Closed, no new session is made: a stopping server closes the manager
    /// before it ends the open sessions, so that none opened during the stop
    /// holds it up. A server that starts opens it again.
    void setOpen(bool isOpen) BOOST_THREAD_EXCLUDES(sessionsLock);
    /// False while the manager is closed: the server is stopping.
    bool isOpen() BOOST_THREAD_EXCLUDES(sessionsLock);
    /// The session's delegate, or null when no session has exactly this token
    /// (letter case included). The caller's reference keeps the delegate alive
    /// after the session is removed.
    boost::shared_ptr<DispatcherDelegateImpl> findSession(const std::string& token);
    /// Wakes the session's delegate, so that a waiting GetMessage returns, and
    /// forgets the session. A token that names no session changes nothing.
    void removeSession(const std::string& token);
    /// Wakes every delegate and forgets every session; used when the server stops.
    void wakeAllAndClear();

    /// Ends, as EndSession would, every session that has had no request and no
    /// waiting GetMessage for longer than the idle limit, one log line each.
    /// Cheap to call often: it looks at the sessions at most once per
    /// twentieth of the limit. Returns how many it ended.
    size_t endIdleSessions() BOOST_THREAD_EXCLUDES(sessionsLock);

    /// How long a session may go without a request: 30 minutes, three times
    /// the longest GetMessage wait, so a client that polls as documented is
    /// never ended.
    static constexpr std::chrono::minutes kDefaultIdleLimit{30};
    /// For tests only: another idle limit (the default when zero).
    void setIdleLimitForTests(std::chrono::milliseconds limit) BOOST_THREAD_EXCLUDES(sessionsLock);

private:
    friend class Singleton<_SessionManager>;

    _SessionManager();
    // Never runs: the one instance is never deleted.
    ~_SessionManager();

    _SessionManager(const _SessionManager&) = delete;
    _SessionManager& operator=(const _SessionManager&) = delete;

    bool hasSession(const std::string& token) const BOOST_THREAD_REQUIRES(sessionsLock);

    /// The host's; kept for the manager's life. Only the ending of idle
    /// sessions logs.
    Logger* const logger;

    /// Guards sessions in every operation; the outer lock of the order above.
    mutable boost::mutex sessionsLock;
    /// Token to delegate. Keys compare byte by byte, so tokens are case-sensitive.
    std::map<std::string, boost::shared_ptr<DispatcherDelegateImpl>> sessions BOOST_THREAD_GUARDED_BY(sessionsLock);
    std::chrono::steady_clock::duration idleLimit BOOST_THREAD_GUARDED_BY(sessionsLock);
    bool open BOOST_THREAD_GUARDED_BY(sessionsLock);
    /// When endIdleSessions looked last.
    std::chrono::steady_clock::time_point lastIdleScan BOOST_THREAD_GUARDED_BY(sessionsLock);
};

// The host reaches the one manager through these members, so they are exported
// from the plugin; declared here so that no other unit makes a hidden copy.
extern template class TALVANE_EXPORT Singleton<_SessionManager>;
