// What the endpoint tests share: a registry root of their own, the real service
// host as a child process whose log lines are collected, listeners that occupy
// ports, and the few SOAP requests they send. One test thread drives each;
// HostProcess collects the child's lines on a thread of its own.
#pragma once

#include "support/SoapWire.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace endpoint {

/// Generous bound for anything a test waits for; only a broken build hits it.
constexpr std::chrono::seconds kPatience(30);

inline std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline bool exists(const std::string& path) {
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0;
}

/// Polls `condition` every 10 ms until it holds or kPatience has passed.
inline bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

/// The port named by a published value file, 0 when there is none.
inline uint16_t publishedPort(const std::string& valueFile) {
    const std::string line = readFile(valueFile);
    const std::string prefix = "REG_DWORD ";
    if (line.rfind(prefix, 0) != 0) {
        return 0;
    }
    return static_cast<uint16_t>(std::stoul(line.substr(prefix.size())));
}

/// A fresh temporary directory holding a registry root that nobody has made yet;
/// removed with everything in it.
class RegistryRoot {
public:
    RegistryRoot() {
        char pattern[] = "/tmp/talvane-endpoint-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        base_ = pattern;
    }
    ~RegistryRoot() {
        int ignored = std::system(("rm -rf '" + base_ + "'").c_str());
        (void)ignored;
    }
    RegistryRoot(const RegistryRoot&) = delete;
    RegistryRoot& operator=(const RegistryRoot&) = delete;

    std::string root() const { return base_ + "/registry"; }
    std::string hive() const { return root() + "/HKEY_LOCAL_MACHINE"; }
    std::string key() const { return hive() + "/Software/Oskavo/Velmora"; }
    std::string value() const { return key() + "/ZRP_DispatcherServicePort"; }

private:
    std::string base_;
};

/// A listener on 127.0.0.1:port, to take a port away from the endpoint.
class PortHolder {
public:
    explicit PortHolder(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Earlier tests leave the endpoint's side of their connections in
        // TIME_WAIT on these ports; that must not keep the holder out.
        int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 1) != 0) {
            throw std::runtime_error("cannot hold port " + std::to_string(port));
        }
    }
    ~PortHolder() { ::close(fd_); }
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;

private:
    int fd_;
};

/// A server-side socket of an established loopback connection, as the kernel's
/// table shows it.
struct ServerSocket {
    unsigned long inode = 0;
    unsigned long receiveQueue = 0; ///< bytes the server has not read yet
    bool found = false;
};

/// The one established connection whose local end is 127.0.0.1:port.
inline ServerSocket serverSideOf(uint16_t port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line); // the heading
    ServerSocket result;
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, localEnd, remoteEnd, state, queues, timer, retransmits, uid, timeout;
        unsigned long inode = 0;
        fields >> slot >> localEnd >> remoteEnd >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (localEnd == local && state == "01") {
            result.inode = inode;
            result.receiveQueue = std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
            result.found = true;
        }
    }
    return result;
}

/// True when this process could listen on 127.0.0.1:port now: endpoint tests
/// of other checkouts on the same machine may hold ports of the range.
inline bool portFree(uint16_t port) {
    try {
        PortHolder probe(port);
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

/// Skips the test when some port of [first, last] is held by another process. In
/// CI (CI set) nothing else may hold them, so there it fails instead of hiding the
/// test behind a skip.
#define SKIP_UNLESS_PORTS_FREE(first, last)                                              \
    for (uint16_t p = (first); p <= (last); ++p) {                                       \
        if (!endpoint::portFree(p)) {                                                    \
            if (std::getenv("CI") != nullptr) {                                          \
                FAIL() << "port " << p << " is held by another process in CI";          \
            }                                                                            \
            GTEST_SKIP() << "port " << p << " is held by another process on this machine"; \
        }                                                                                \
    }

/// True when a TCP connection to address:port is accepted by someone.
inline bool connects(const char* address, uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &addr.sin_addr);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

#ifdef TALVANE_VELMORA_HOST
/// The service host with the plugin beside it, as a child process with its own
/// registry root. Its standard error is read line by line into lines().
class HostProcess {
public:
    explicit HostProcess(const std::string& registryRoot) {
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            // A test killed by its time-out must not leave the host running.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::dup2(pipeFds[1], STDERR_FILENO);
            ::setenv("VELMORA_REGISTRY_DIR", registryRoot.c_str(), 1);
            ::execl(TALVANE_VELMORA_HOST, "velmora-host", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(pipeFds[1]);
        output_ = pipeFds[0];
        reader_ = std::thread([this] { collect(); });
    }

    ~HostProcess() {
        if (pid_ > 0 && status_ < 0) {
            ::kill(pid_, SIGKILL);
            waitForExit();
        }
        reader_.join();
        ::close(output_);
    }
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    pid_t pid() const { return pid_; }

    void terminate() { ::kill(pid_, SIGTERM); }

    /// The exit status, or -1 when the host has not ended within kPatience.
    int waitForExit() {
        if (status_ >= 0) {
            return status_;
        }
        int status = 0;
        bool ended = eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; });
        if (ended) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        return status_;
    }

    /// True when the host has ended by now (reaping it if so).
    bool hasEnded() {
        int status = 0;
        if (status_ < 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        return status_ >= 0;
    }

    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> guard(lock_);
        return lines_;
    }

    /// The lines that contain `text`.
    std::vector<std::string> linesWith(const std::string& text) {
        std::vector<std::string> found;
        for (const std::string& line : lines()) {
            if (line.find(text) != std::string::npos) {
                found.push_back(line);
            }
        }
        return found;
    }

    /// Waits until a line containing `text` has been written.
    bool waitForLine(const std::string& text) {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, kPatience, [&] {
            for (const std::string& line : lines_) {
                if (line.find(text) != std::string::npos) {
                    return true;
                }
            }
            return false;
        });
    }

    std::string transcript() {
        std::string all;
        for (const std::string& line : lines()) {
            all += line + "\n";
        }
        return all;
    }

private:
    void collect() {
        std::string pending;
        char chunk[4096];
        ssize_t got;
        while ((got = ::read(output_, chunk, sizeof chunk)) > 0) {
            pending.append(chunk, static_cast<size_t>(got));
            size_t end;
            while ((end = pending.find('\n')) != std::string::npos) {
                std::lock_guard<std::mutex> guard(lock_);
                lines_.push_back(pending.substr(0, end));
                pending.erase(0, end + 1);
                changed_.notify_all();
            }
        }
    }

    pid_t pid_ = -1;
    int status_ = -1;
    int output_ = -1;
    std::thread reader_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};
#endif // TALVANE_VELMORA_HOST

// The requests the endpoint tests send, as SOAP 1.1 envelopes in HTTP posts.
inline std::string request(const std::string& body) {
    return soapwire::post(soapwire::Version::Soap11, soapwire::envelope(soapwire::Version::Soap11, body));
}
inline std::string beginSession() {
    return request("");
}
inline std::string getMessage(const std::string& token) {
    return request("<ns1:GetMessage><ns1:Request><ns3:Token>" + token + "</ns3:Token></ns1:Request></ns1:GetMessage>");
}
inline std::string subscribe(const std::string& token, const std::string& topic) {
    return request("<ns1:SubscribeTopic><ns1:Request><ns3:Token>" + token + "</ns3:Token><ns3:Topic>" + topic +
                   "</ns3:Topic></ns1:Request></ns1:SubscribeTopic>");
}
inline std::string sendText(const std::string& token, const std::string& topic, const std::string& text) {
    return request("<ns1:SendMessage><ns1:Request><ns3:Token>" + token + "</ns3:Token><ns3:Topic>" + topic +
                   "</ns3:Topic><ns3:ReplyTopic/><ns3:Type>text</ns3:Type><ns3:Priority>0</ns3:Priority>"
                   "<ns3:MessageId>00000000-0000-4000-8000-000000000001</ns3:MessageId><ns3:Payload>"
                   "<p:Text xmlns:p=\"urn:oskavo:velmora:payload:1\">" +
                   text + "</p:Text></ns3:Payload></ns1:Request></ns1:SendMessage>");
}

/// The text of the first element named `local` (any prefix) in `xml`, or "".
inline std::string elementText(const std::string& xml, const std::string& local) {
    for (size_t open = xml.find('<'); open != std::string::npos; open = xml.find('<', open + 1)) {
        size_t nameEnd = xml.find_first_of(" \t\r\n/>", open + 1);
        if (nameEnd == std::string::npos) {
            break;
        }
        std::string name = xml.substr(open + 1, nameEnd - open - 1);
        size_t colon = name.find(':');
        if ((colon == std::string::npos ? name : name.substr(colon + 1)) != local) {
            continue;
        }
        size_t close = xml.find('>', nameEnd);
        if (close == std::string::npos || xml[close - 1] == '/') {
            return std::string();
        }
        size_t textEnd = xml.find('<', close + 1);
        return textEnd == std::string::npos ? std::string() : xml.substr(close + 1, textEnd - close - 1);
    }
    return std::string();
}

} // namespace endpoint
