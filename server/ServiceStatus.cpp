#include "ServiceStatus.h"

#include "ServiceNotifier.h"

namespace {

/// Sessions come and go many times a second under load; the manager needs the
/// figure, not every step of it.
constexpr std::chrono::seconds kInterval(1);

} // namespace

void ServiceStatus::listening(int port, std::int64_t sessions) {
    send("Listening on 127.0.0.1:" + std::to_string(port) + ", " + std::to_string(sessions) +
         (sessions == 1 ? " session open" : " sessions open"));
}

void ServiceStatus::notListening(const std::string& why) {
    send("Not listening: " + why);
}

void ServiceStatus::send(const std::string& text) {
    if (text == sent) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (lastAttempt != std::chrono::steady_clock::time_point() && now - lastAttempt < kInterval) {
        return;
    }
    lastAttempt = now;
    if (notifyServiceManagerNow("STATUS=" + text)) {
        sent = text;
    }
}
