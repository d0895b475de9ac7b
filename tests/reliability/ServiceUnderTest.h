// The real service host with the real plugin as a child process, for the load,
// fault and security tests: the endpoint tests' host process with a registry
// root of its own, its port read from the registry, and its threads and
// resident memory read from /proc. Driven by one test thread; lines() and the
// /proc readings may be called from any.
#pragma once

#include "server/EndpointSupport.h"
#include "support/SoapWire.h"

#include <dirent.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace reliability {

/// Generous bound for anything a test waits for; only a broken build reaches it.
constexpr std::chrono::seconds kPatience(60);

/// Polls `condition` every 20 ms until it holds or `patience` has passed.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::steady_clock::duration patience = kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

/// Lets this process (and the host it starts) hold as many descriptors as the
/// hard limit allows: the load test keeps several hundred connections open.
inline void raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

/// True when the tests and the host were built with a sanitizer, whose own
/// allocator keeps freed memory back (so resident memory says nothing).
constexpr bool kSanitized =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    true;
#else
    false;
#endif

/// The endpoint tests' host process, with what these tests read of it.
class ServiceUnderTest {
public:
    /// Starts the host and waits until its endpoint has published its port.
    ServiceUnderTest() : host_(root_.root()) {
        if (!eventually([&] {
                std::istringstream value(endpoint::readFile(root_.value()));
                std::string type;
                unsigned port = 0;
                if (value >> type >> port && type == "REG_DWORD" && port > 0) {
                    port_ = static_cast<uint16_t>(port);
                }
                return port_ != 0 || host_.hasEnded();
            }) ||
            port_ == 0) {
            throw std::runtime_error("the host published no port:\n" + host_.transcript());
        }
    }

    uint16_t port() const { return port_; }
    pid_t pid() const { return host_.pid(); }

    /// Sends SIGTERM and waits for the host to end: its exit status, or -1 when
    /// it has not ended in time. Once it has ended, only the status.
    int stop() {
        if (!host_.hasEnded()) {
            host_.terminate();
        }
        return host_.waitForExit();
    }

    /// The host's threads right now.
    int threads() const {
        int count = 0;
        if (DIR* dir = ::opendir(("/proc/" + std::to_string(host_.pid()) + "/task").c_str())) {
            while (dirent* entry = ::readdir(dir)) {
                count += entry->d_name[0] != '.' ? 1 : 0;
            }
            ::closedir(dir);
        }
        return count;
    }

    /// The host's resident memory in KiB right now (VmRSS).
    long residentKiB() const { return statusField("VmRSS:"); }
    /// The most memory the host has had resident so far, in KiB (VmHWM).
    long peakResidentKiB() const { return statusField("VmHWM:"); }

    /// The thread count once it has stayed the same for a few accept passes
    /// (finished workers are reaped once a second), or -1 when it never settles.
    int settledThreads() const {
        int last = -1;
        int same = 0;
        for (int i = 0; i < 300; ++i) {
            const int now = threads();
            same = now == last ? same + 1 : 0;
            last = now;
            if (same == 10) {
                return now;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        return -1;
    }

    std::vector<std::string> lines() { return host_.lines(); }
    std::string transcript() { return host_.transcript(); }

private:
    long statusField(const std::string& name) const {
        std::ifstream status("/proc/" + std::to_string(host_.pid()) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind(name, 0) == 0) {
                return std::stol(line.substr(name.size()));
            }
        }
        return -1;
    }

    endpoint::RegistryRoot root_;
    endpoint::HostProcess host_;
    uint16_t port_ = 0;
};

// The requests of the tests, as a client writes them.
inline std::string request(const std::string& body, soapwire::Version v = soapwire::Version::Soap11) {
    return soapwire::post(v, soapwire::envelope(v, body));
}
inline std::string beginSession() {
    return request("");
}
inline std::string tokenRequest(const char* operation, const std::string& token) {
    return request(std::string("<ns1:") + operation + "><ns1:Request><ns3:Token>" + token +
                   "</ns3:Token></ns1:Request></ns1:" + operation + ">");
}
inline std::string subscription(const char* operation, const std::string& token, const std::string& topic) {
    return request(std::string("<ns1:") + operation + "><ns1:Request><ns3:Token>" + token + "</ns3:Token><ns3:Topic>" +
                   topic + "</ns3:Topic></ns1:Request></ns1:" + operation + ">");
}
inline std::string sendText(const std::string& token, const std::string& topic, const std::string& messageId,
                            const std::string& text) {
    return request("<ns1:SendMessage><ns1:Request><ns3:Token>" + token + "</ns3:Token><ns3:Topic>" + topic +
                   "</ns3:Topic><ns3:ReplyTopic/><ns3:Type>text</ns3:Type><ns3:Priority>0</ns3:Priority>"
                   "<ns3:MessageId>" + messageId + "</ns3:MessageId><ns3:Payload>"
                   "<p:Text xmlns:p=\"urn:oskavo:velmora:payload:1\">" + text +
                   "</p:Text></ns3:Payload></ns1:Request></ns1:SendMessage>");
}

/// Where the start tag of the first element named `local` (any prefix) in `xml`
/// ends (just past its '>'), or npos.
inline size_t startTagEnd(const std::string& xml, const std::string& local) {
    for (size_t at = xml.find(local); at != std::string::npos; at = xml.find(local, at + 1)) {
        const size_t end = at + local.size();
        if (at == 0 || end >= xml.size() || (xml[end] != '>' && xml[end] != ' ' && xml[end] != '/')) {
            continue;
        }
        const size_t open = xml.rfind('<', at);
        if (open == std::string::npos || xml[open + 1] == '/' ||
            (open + 1 != at && (xml[at - 1] != ':' || xml.find_first_of(" >", open) < at))) {
            continue;
        }
        const size_t close = xml.find('>', end);
        return close == std::string::npos ? close : close + 1;
    }
    return std::string::npos;
}

/// Whether `xml` holds an element named `local` (any prefix).
inline bool hasElement(const std::string& xml, const std::string& local) {
    return startTagEnd(xml, local) != std::string::npos;
}

/// The text of the first element named `local` (any prefix) in `xml`, or "".
inline std::string elementText(const std::string& xml, const std::string& local) {
    const size_t start = startTagEnd(xml, local);
    if (start == std::string::npos || xml[start - 2] == '/') {
        return std::string();
    }
    return xml.substr(start, xml.find('<', start) - start);
}

} // namespace reliability
