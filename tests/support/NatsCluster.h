// A real cluster of nats-server processes with JetStream on 127.0.0.1, for
// tests of the durable stream: each server has its own name, ports and store
// directory, keeps them across kill() and start(), and is stopped by its PID.
// Driven by one test thread.
#pragma once

#include "NatsServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>

namespace support {

/// A port on 127.0.0.1 that was free a moment ago; `fd` holds it until closed,
/// so that the next call cannot pick it again.
inline int freeLoopbackPort(int& fd) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("no free port");
    }
    return ntohs(address.sin_port);
}

inline bool acceptsConnections(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return ok;
}

class NatsCluster {
public:
    explicit NatsCluster(size_t size) : dir(makeTempDir("nats-cluster")), servers(size) {
        std::vector<int> held(2 * size);
        for (size_t i = 0; i < size; ++i) {
            servers[i].clientPort = freeLoopbackPort(held[2 * i]);
            servers[i].routePort = freeLoopbackPort(held[2 * i + 1]);
        }
        for (int fd : held) {
            ::close(fd);
        }
        for (size_t i = 0; i < servers.size(); ++i) {
            writeConfig(i);
        }
        for (size_t i = 0; i < servers.size(); ++i) {
            start(i);
        }
    }
    ~NatsCluster() {
        for (size_t i = 0; i < servers.size(); ++i) {
            kill(i, SIGKILL);
        }
        std::system(("rm -rf '" + dir + "'").c_str());
    }
    NatsCluster(const NatsCluster&) = delete;
    NatsCluster& operator=(const NatsCluster&) = delete;

    size_t size() const { return servers.size(); }
    std::string url(size_t i) const { return "nats://127.0.0.1:" + std::to_string(servers[i].clientPort); }
    std::vector<std::string> urls() const {
        std::vector<std::string> out;
        for (size_t i = 0; i < servers.size(); ++i) {
            out.push_back(url(i));
        }
        return out;
    }
    pid_t pid(size_t i) const { return servers[i].child; }

    /// Starts server `i` (again), on its ports and store, and waits until it accepts clients.
    void start(size_t i) {
        Server& server = servers[i];
        if (server.child > 0) {
            return;
        }
        const std::string config = dir + "/s" + std::to_string(i) + ".conf";
        server.child = ::fork();
        if (server.child == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::execlp("nats-server", "nats-server", "-c", config.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!acceptsConnections(server.clientPort)) {
            int status = 0;
            if (::waitpid(server.child, &status, WNOHANG) == server.child) {
                server.child = -1;
                throw std::runtime_error("nats-server exited at start; see " + dir);
            }
            if (std::chrono::steady_clock::now() > deadline) {
                throw std::runtime_error("nats-server did not listen; see " + dir);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    /// Sends `signal` to server `i`; SIGKILL and SIGTERM also reap it.
    void kill(size_t i, int signal) {
        Server& server = servers[i];
        if (server.child <= 0) {
            return;
        }
        ::kill(server.child, signal);
        if (signal == SIGKILL || signal == SIGTERM) {
            int status = 0;
            ::waitpid(server.child, &status, 0);
            server.child = -1;
        }
    }

private:
    struct Server {
        int clientPort = 0;
        int routePort = 0;
        pid_t child = -1;
    };

    void writeConfig(size_t i) {
        std::ofstream out(dir + "/s" + std::to_string(i) + ".conf");
        out << "server_name: s" << i << "\n"
            << "listen: 127.0.0.1:" << servers[i].clientPort << "\n"
            << "log_file: \"" << dir << "/s" << i << ".log\"\n"
            << "jetstream { store_dir: \"" << dir << "/store" << i << "\" }\n"
            << "cluster {\n  name: test\n  listen: 127.0.0.1:" << servers[i].routePort << "\n  routes: [\n";
        for (size_t j = 0; j < servers.size(); ++j) {
            if (j != i) {
                out << "    nats-route://127.0.0.1:" << servers[j].routePort << "\n";
            }
        }
        out << "  ]\n}\n";
    }

    const std::string dir;
    std::vector<Server> servers;
};

} // namespace support
