#include "SessionManager.h"

#include "LogLine.h"
#include "Logger.h"
#include "PluginCounters.h"
#include "UUId.h"

#include <vector>

namespace {

const char* const kBaseName = "SessionManager";
/// The numbers of this source's log lines: fixed, as operators know them.
enum Line : int {
    Expired = 90,
};

} // namespace

// Emits the exported members; their visibility comes from the declaration in the header.
template class Singleton<_SessionManager>;

constexpr std::chrono::minutes _SessionManager::kDefaultIdleLimit;

_SessionManager::_SessionManager()
    : logger(Logger::getDefaultInstance()),
      idleLimit(kDefaultIdleLimit),
      open(true),
      lastIdleScan(std::chrono::steady_clock::now()) {}

_SessionManager::~_SessionManager() {}

std::string _SessionManager::createSession() {
    // The delegate and the token (a read of the system's random source) are
    // made before the lock: it guards the map alone, and every request's
    // findSession waits on it.
    boost::shared_ptr<DispatcherDelegateImpl> delegate(new DispatcherDelegateImpl());
    const std::string token = UUId().getValue();
    boost::lock_guard<boost::mutex> guard(sessionsLock);
    if (!open) {
        return std::string();
    }
    // Fresh UUIDs do not repeat; should one ever do, the newer session wins.
    sessions[token] = delegate;
    pluginCounters().sessionsOpened.add();
    return token;
}

void _SessionManager::setOpen(bool isOpen) {
    boost::lock_guard<boost::mutex> guard(sessionsLock);
    open = isOpen;
}

bool _SessionManager::isOpen() {
    boost::lock_guard<boost::mutex> guard(sessionsLock);
    return open;
}

boost::shared_ptr<DispatcherDelegateImpl> _SessionManager::findSession(const std::string& token) {
    boost::lock_guard<boost::mutex> guard(sessionsLock);
    boost::shared_ptr<DispatcherDelegateImpl> result;
    if (hasSession(token)) {
        result = sessions.find(token)->second;
        result->touch();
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
    pluginCounters().sessionsEnded[slot(SessionEnd::EndSession)].add();
    // When the map held the last reference, the delegate leaves the bus here,
    // under sessionsLock: allowed by the lock order, as the bus never calls us.
    delegate.reset();
}

void _SessionManager::wakeAllAndClear() {
    boost::lock_guard<boost::mutex> guard(sessionsLock);
    for (const auto& session : sessions) {
        session.second->wakeUp();
    }
    pluginCounters().sessionsEnded[slot(SessionEnd::Stop)].add(sessions.size());
    sessions.clear();
}

size_t _SessionManager::endIdleSessions() {
    const std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    // Destroyed after the lock is released: a delegate leaving the bus need not
    // hold up every other request's findSession.
    std::vector<boost::shared_ptr<DispatcherDelegateImpl>> ended;
    std::chrono::steady_clock::duration limit;
    {
        boost::lock_guard<boost::mutex> guard(sessionsLock);
        limit = idleLimit;
        if (now - lastIdleScan < idleLimit / 20) {
            return 0;
        }
        lastIdleScan = now;
        for (auto it = sessions.begin(); it != sessions.end();) {
            if (it->second->idleLongerThan(now, idleLimit)) {
                it->second->wakeUp();
                ended.push_back(it->second);
                it = sessions.erase(it);
            } else {
                ++it;
            }
        }
    }
    const std::string text = "TALVANE: Session ended after " +
                             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
                             " s without a request";
    for (size_t i = 0; i < ended.size(); ++i) {
        logLine(logger, kBaseName, Expired, text);
    }
    pluginCounters().sessionsEnded[slot(SessionEnd::Expired)].add(ended.size());
    return ended.size();
}

void _SessionManager::setIdleLimitForTests(std::chrono::milliseconds limit) {
    boost::lock_guard<boost::mutex> guard(sessionsLock);
    idleLimit = limit.count() > 0 ? std::chrono::steady_clock::duration(limit)
                                  : std::chrono::steady_clock::duration(kDefaultIdleLimit);
    lastIdleScan = std::chrono::steady_clock::time_point();
}

bool _SessionManager::hasSession(const std::string& token) const {
    return sessions.find(token) != sessions.end();
}
