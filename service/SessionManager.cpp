#include "SessionManager.h"

#include "Logger.h"
#include "UUId.h"

// Emits the exported members; their visibility comes from the declaration in the header.
template class Singleton<_SessionManager>;

_SessionManager::_SessionManager() : logger(Logger::getDefaultInstance()) {}

_SessionManager::~_SessionManager() {}

std::string _SessionManager::createSession() {
    // The delegate and the token (a read of the system's random source) are
    // made before the lock: it guards the map alone, and every request's
    // findSession waits on it.
    boost::shared_ptr<DispatcherDelegateImpl> delegate(new DispatcherDelegateImpl());
    const std::string token = UUId().getValue();
    boost::lock_guard<boost::mutex> guard(sessionsLock);
    // Fresh UUIDs do not repeat; should one ever do, the newer session wins.
    sessions[token] = delegate;
    return token;
}

boost::shared_ptr<DispatcherDelegateImpl> _SessionManager::findSession(const std::string& token) {
    boost::lock_guard<boost::mutex> guard(sessionsLock);
    boost::shared_ptr<DispatcherDelegateImpl> result;
    if (hasSession(token)) {
        result = sessions.find(token)->second;
    }
    return result;
}

void _SessionManager::removeSession(const std::string& token) {
    boost::lock_guard<boost::mutex> guard(sessionsLock);
    if (!hasSession(token)) {
        return;
    }
    boost::shared_ptr<DispatcherDelegateImpl> delegate = sessions.find(token)->second;
    delegate->wakeUp();
    sessions.erase(token);
    // When the map held the last reference, the delegate leaves the bus here,
    // under sessionsLock: allowed by the lock order, as the bus never calls us.
    delegate.reset();
}

void _SessionManager::wakeAllAndClear() {
    boost::lock_guard<boost::mutex> guard(sessionsLock);
    for (const auto& session : sessions) {
        session.second->wakeUp();
    }
    sessions.clear();
}

bool _SessionManager::hasSession(const std::string& token) const {
    return sessions.find(token) != sessions.end();
}
