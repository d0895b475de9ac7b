#include "EndpointLocator.h"

#include "ClientError.h"
#include "ListeningSocket.h"
#include "Registry.h"

#include <arpa/inet.h>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const char* const kKey = "Software\\Oskavo\\Velmora";
const char* const kValue = "ZRP_DispatcherServicePort";

/// The addresses, as /proc/net/tcp{,6} print them, of listening sockets that a
/// connection to `host` reaches: that address itself or any address, IPv4 or
/// dual-stack IPv6.
std::set<std::string> reachingAddresses(const std::string& host) {
    std::set<std::string> addresses = {std::string(32, '0')};
    in_addr v4;
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        char hex[9];
        std::snprintf(hex, sizeof hex, "%08X", static_cast<unsigned>(v4.s_addr));
        addresses.insert(hex);
        addresses.insert("00000000");
        addresses.insert(std::string("0000000000000000FFFF0000") + hex);
    } else {
        addresses.insert("00000000000000000000000001000000");
    }
    return addresses;
}

} // namespace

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
    std::set<unsigned long> strangers;
    std::vector<std::uint32_t> users;
    // The kernel's socket diagnostics list the listeners alone; the tables of
    // /proc hold every connection, tens of thousands on a busy machine.
    if (endpoint.host == "127.0.0.1" && loopbackListenerUsers(static_cast<std::uint16_t>(endpoint.port), &users)) {
        for (const std::uint32_t uid : users) {
            if (uid != ::geteuid()) {
                strangers.insert(uid);
            }
        }
        refuseStrangers(endpoint, strangers);
        return;
    }
    const std::set<std::string> reaching = reachingAddresses(endpoint.host);
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream rows(table);
        std::string row;
        std::getline(rows, row);
        while (std::getline(rows, row)) {
            std::istringstream fields(row);
            std::vector<std::string> field;
            for (std::string f; field.size() < 8 && fields >> f;) {
                field.push_back(f);
            }
            if (field.size() < 8 || field[3] != "0A") {
                continue;
            }
            const size_t colon = field[1].find(':');
            if (colon == std::string::npos || std::stoi(field[1].substr(colon + 1), nullptr, 16) != endpoint.port ||
                reaching.count(field[1].substr(0, colon)) == 0) {
                continue;
            }
            const unsigned long uid = std::stoul(field[7]);
            if (uid != ::geteuid()) {
                strangers.insert(uid);
            }
        }
    }
    refuseStrangers(endpoint, strangers);
}

void EndpointLocator::refuseStrangers(const Endpoint& endpoint, const std::set<unsigned long>& strangers) {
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
    if (givenPort != 0) {
        return Endpoint{host, givenPort, std::string()};
    }
    Endpoint endpoint = readRegistry(host);
    checkListener(endpoint);
    return endpoint;
}
