/*
 * Turns a host and an optional port into an Endpoint that a connection can use. Without a given
 * port, resolve() reads a DWORD from the registry, then asks the kernel which users listen on that
 * port and refuses it if one of them is not the effective user. Failures leave as ClientErrors
 * whose exit code separates "no port to be had" from "refused". ListenCommand relies on that
 * split: it waits and retries on kExitNoPort but gives up on kExitUnsafeRegistry.
 */
#include "EndpointLocator.h"

#include "ClientError.h"
#include "ListeningSocket.h"
#include "Registry.h"

#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const char* const kKey = "Software\\Oskavo\\Velmora";
const char* const kValue = "ZRP_DispatcherServicePort";

} // namespace

// A colon in the host marks an IPv6 address, which needs brackets to keep its own colons apart
// from the one before the port.
std::string EndpointLocator::hostPort(const std::string& host, int port) {
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

Endpoint EndpointLocator::readRegistry(const std::string& host) {
    const std::string root = registryRoot();
    const std::string valueFile = registryPath(kKey, kValue);
    HKEY key = nullptr;
    LONG status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &key);
    if (status == ERROR_FILE_NOT_FOUND) {
        struct stat info;
        // Only the wording depends on this check, as both cases exit with kExitNoPort. lstat does
        // not follow links, so a root that is a dangling symbolic link still counts as existing.
        if (::lstat(root.c_str(), &info) != 0) {
            throw ClientError("no registry value " + std::string(kValue) + ": the registry root " + root +
                                  " does not exist (is the service host running as this user?)",
                              kExitNoPort)
                .with("registry", root);
        }
        throw ClientError("no registry value " + std::string(kValue) + " under " + root +
                              " (is the service host running?)",
                          kExitNoPort)
            .with("registry", root);
    }
    // Any failure other than a missing key counts as a refusal, so a reconnecting client stops
    // here instead of polling on.
    if (status != ERROR_SUCCESS) {
        std::string why = registryRefusal();
        if (why.empty()) {
            const std::string reason = registryFailureReason();
            why = "registry " + root + ": cannot open " + registryPath(kKey, nullptr) +
                  (reason.empty() ? std::string() : ": " + reason);
        }
        throw ClientError(why + "; refused", kExitUnsafeRegistry).with("registry", root);
    }
    DWORD type = 0;
    DWORD data = 0;
    DWORD size = sizeof data;
    status = RegQueryValueExA(key, kValue, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size);
    // Closed before the status is looked at, so that none of the throws below leaks the key.
    RegCloseKey(key);
    if (status == ERROR_FILE_NOT_FOUND) {
        throw ClientError("no registry value " + std::string(kValue) + " under " + root +
                              " (is the service host running?)",
                          kExitNoPort)
            .with("registry", root);
    }
    if (status == ERROR_ACCESS_DENIED || status == ERROR_PATH_NOT_FOUND) {
        const std::string reason = registryFailureReason();
        throw ClientError("cannot read the registry value " + valueFile + (reason.empty() ? "" : ": " + reason) +
                              "; refused",
                          kExitUnsafeRegistry)
            .with("registry", root);
    }
    // The type and size must match before data can be trusted as a number, and 0 is no usable
    // port. A stored 70000 ends as "holds REG_DWORD 70000, not a port".
    if (status != ERROR_SUCCESS || type != REG_DWORD || size != sizeof data || data < 1 || data > 65535) {
        std::string held = status == ERROR_SUCCESS && type == REG_DWORD ? "REG_DWORD " + std::to_string(data)
                           : status == ERROR_SUCCESS                    ? "a REG_SZ"
                                                                        : "no REG_DWORD";
        throw ClientError("registry value " + valueFile + " holds " + held + ", not a port", kExitNoPort)
            .with("registry", root);
    }
    return Endpoint{host, static_cast<int>(data), valueFile};
}

void EndpointLocator::checkListener(const Endpoint& endpoint) {
    // The kernel's socket diagnostics list the listeners alone; the tables of
    // /proc hold every connection, tens of thousands on a busy machine.
    std::vector<std::uint32_t> users;
    // False means the lookup itself failed, which is refused too: an unknown owner is not taken
    // for the user's own. A successful lookup with no listeners passes, since it leaves no
    // strangers.
    if (!listenerUsers(endpoint.host, static_cast<std::uint16_t>(endpoint.port), &users)) {
        throw ClientError("cannot ask the kernel who listens on " + hostPort(endpoint.host, endpoint.port) +
                              "; refused",
                          kExitUnsafeRegistry)
            .with("registry", endpoint.valueFile)
            .with("port", endpoint.port);
    }
    std::set<unsigned long> strangers;
    for (const std::uint32_t uid : users) {
        if (uid != ::geteuid()) {
            strangers.insert(uid);
        }
    }
    refuseStrangers(endpoint, strangers);
}

void EndpointLocator::refuseStrangers(const Endpoint& endpoint, const std::set<unsigned long>& strangers) {
    // The set is ordered and holds each uid once, so the message names the lowest foreign uid
    // however many sockets are listed.
    if (!strangers.empty()) {
        throw ClientError("the program listening on " + hostPort(endpoint.host, endpoint.port) + ", the port that " +
                              endpoint.valueFile + " names, belongs to user " + std::to_string(*strangers.begin()) +
                              ", not to you; refused",
                          kExitUnsafeRegistry)
            .with("registry", endpoint.valueFile)
            .with("port", endpoint.port);
    }
}

Endpoint EndpointLocator::resolve(const std::string& host, int givenPort) {
    // Zero stands for "no port given". A given port skips both the registry and the listener
    // check, and its empty valueFile records that.
    if (givenPort != 0) {
        return Endpoint{host, givenPort, std::string()};
    }
    Endpoint endpoint = readRegistry(host);
    checkListener(endpoint);
    return endpoint;
}
