#include "PortRegistry.h"

#include "ListeningSocket.h"
#include "LogLine.h"
#include "Registry.h"

#include <atomic>
#include <boost/noncopyable.hpp>
#include <cstdint>
#include <unistd.h>
#include <vector>

namespace {

const char* const kKeyPath = "Software\\Oskavo\\Velmora";
const char* const kValueName = "ZRP_DispatcherServicePort";

/// The numbers of the publication's log lines: fixed, as operators know them.
enum Line : int {
    ValueFailed = 178,
    ValueFailedCause = 179,
    KeyFailed = 183,
    KeyRefused = 184,
    KeyFailedCause = 185,
    OtherHost = 190,
};

/// A reason for a log line; the system gave none.
std::string failureReason(const std::string& reason) {
    return reason.empty() ? "no reason given by the system" : reason;
}

/// The port that the registry value names now, 0 when none (or unreadable).
DWORD portInRegistry(HKEY key) {
    DWORD type = 0;
    DWORD port = 0;
    DWORD size = sizeof port;
    if (RegQueryValueExA(key, kValueName, nullptr, &type, reinterpret_cast<BYTE*>(&port), &size) != ERROR_SUCCESS ||
        type != REG_DWORD) {
        return 0;
    }
    return port;
}

/// True when something listens on 127.0.0.1:port and every such listener is
/// our own user's: the host that published it is still there. A stale value
/// (nothing listening, or another user's program on the port) is not.
bool ourListenerOn(DWORD port) {
    std::vector<std::uint32_t> users;
    if (port == 0 || port > 65535 || !loopbackListenerUsers(static_cast<std::uint16_t>(port), &users) ||
        users.empty()) {
        return false;
    }
    for (std::uint32_t user : users) {
        if (user != ::geteuid()) {
            return false;
        }
    }
    return true;
}
/// One per process: its destruction, at library unload or process exit, removes
/// the published port value, if it still names the port this process
/// published: another host's value is not ours to take away. Created by the
/// first publication.
class RegistryPortCleanup : private boost::noncopyable {
public:
    explicit RegistryPortCleanup(const std::string& keyPath);
    ~RegistryPortCleanup();

    /// The port this process published last; 0 for none.
    void published(int port);

private:
    std::string keyPath;
    std::atomic<int> publishedPort;
};

RegistryPortCleanup::RegistryPortCleanup(const std::string& path) : keyPath(path), publishedPort(0) {}

RegistryPortCleanup::~RegistryPortCleanup() {
    const int port = publishedPort.load();
    if (port == 0) {
        return;
    }
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_ALL_ACCESS, &key) == ERROR_SUCCESS) {
        if (portInRegistry(key) == static_cast<DWORD>(port)) {
            RegDeleteValueA(key, kValueName);
        }
        RegCloseKey(key);
    }
}

void RegistryPortCleanup::published(int port) {
    publishedPort.store(port);
}

} // namespace

bool PortRegistry::publish(Logger* logger, const char* kBaseName, int port) {
    // Made on the first publication and destroyed at unload (or exit), when it
    // takes the value away again; a stop alone leaves the value in place.
    static RegistryPortCleanup cleanup(kKeyPath);

    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKeyPath, 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr) != ERROR_SUCCESS) {
        logLine(logger, kBaseName, KeyFailed, "Cannot open the port registry key");
        const std::string refusal = registryRefusal();
        if (!refusal.empty()) {
            logLine(logger, kBaseName, KeyRefused, "DISPATCHER_PROXY_SERVER: registry refused: " + refusal);
        } else {
            logLine(logger, kBaseName, KeyFailedCause,
                    "DISPATCHER_PROXY_SERVER: registry key " + registryPath(kKeyPath, nullptr) + ": " +
                        failureReason(registryFailureReason()));
        }
        return false;
    }
    // One host per registry: clients find the one it names, so a second host
    // must not take its place while it still answers. This one serves on
    // unpublished, for clients that are given its port; a plugin does not end
    // the process that hosts it.
    const DWORD current = portInRegistry(key);
    if (current != 0 && current != static_cast<DWORD>(port) && ourListenerOn(current)) {
        logLine(logger, kBaseName, OtherHost,
                "DISPATCHER_PROXY_SERVER: the registry names port " + std::to_string(current) +
                    ", where another host of this user answers; port " + std::to_string(port) + " is not published");
        RegCloseKey(key);
        return false;
    }
    DWORD value = static_cast<DWORD>(port);
    if (RegSetValueExA(key, kValueName, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value) !=
        ERROR_SUCCESS) {
        logLine(logger, kBaseName, ValueFailed, "Cannot save the port value in the registry key");
        logLine(logger, kBaseName, ValueFailedCause,
                "DISPATCHER_PROXY_SERVER: registry value " + registryPath(kKeyPath, kValueName) + ": " +
                    failureReason(registryFailureReason()));
        RegCloseKey(key);
        return false;
    }
    cleanup.published(port);
    RegCloseKey(key);
    return true;
}

std::string PortRegistry::valuePath() {
    return registryPath(kKeyPath, kValueName);
}
