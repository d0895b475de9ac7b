// A real nats-server for tests: a child process on 127.0.0.1 with ports of its
// own choosing (read from the ports file it writes), stopped by its PID. It can
// be killed, paused and started again on the same port, for outage tests.
// Driven by one test thread.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace support {

inline std::string makeTempDir(const std::string& prefix) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base ? base : "/tmp") + "/" + prefix + ".XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    return buffer.data();
}

/// Whether a nats-server binary is on the PATH.
inline bool natsServerAvailable() {
    return std::system("command -v nats-server >/dev/null 2>&1") == 0;
}

class NatsServer {
public:
    /// Starts the server; `extraArgs` are added to its command line.
    explicit NatsServer(std::vector<std::string> extraArgs = {})
        : dir(makeTempDir("nats-test")), extra(std::move(extraArgs)) {
        start();
    }
    ~NatsServer() {
        kill(SIGKILL);
        std::system(("rm -rf '" + dir + "'").c_str());
    }
    NatsServer(const NatsServer&) = delete;
    NatsServer& operator=(const NatsServer&) = delete;

    /// nats://127.0.0.1:PORT
    std::string url() const { return "nats://127.0.0.1:" + std::to_string(clientPort); }
    int monitorPort() const { return monitoringPort; }
    pid_t pid() const { return child; }

    /// Starts the server again after kill(), on the same ports.
    void start() {
        std::vector<std::string> args = {"nats-server",
                                         "-a",
                                         "127.0.0.1",
                                         "-p",
                                         clientPort == 0 ? "-1" : std::to_string(clientPort),
                                         "-m",
                                         monitoringPort == 0 ? "-1" : std::to_string(monitoringPort),
                                         "--ports_file_dir",
                                         dir,
                                         "-l",
                                         dir + "/server.log"};
        args.insert(args.end(), extra.begin(), extra.end());
        child = ::fork();
        if (child == 0) {
            std::vector<char*> argv;
            for (std::string& a : args) {
                argv.push_back(&a[0]);
            }
            argv.push_back(nullptr);
            // Dies with its test, so a test killed by its time-out leaves no server.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::execvp("nats-server", argv.data());
            ::_exit(127);
        }
        if (child < 0) {
            throw std::runtime_error("fork failed");
        }
        const std::string portsFile = dir + "/nats-server_" + std::to_string(child) + ".ports";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream in(portsFile);
            std::stringstream text;
            text << in.rdbuf();
            std::smatch client, monitor;
            const std::string json = text.str();
            if (std::regex_search(json, client, std::regex("(?:nats|tls)://127\\.0\\.0\\.1:([0-9]+)")) &&
                std::regex_search(json, monitor, std::regex("http://127\\.0\\.0\\.1:([0-9]+)"))) {
                clientPort = std::stoi(client[1]);
                monitoringPort = std::stoi(monitor[1]);
                ::unlink(portsFile.c_str());
                return;
            }
            int status = 0;
            if (::waitpid(child, &status, WNOHANG) == child) {
                child = -1;
                throw std::runtime_error("nats-server exited at start; see " + dir + "/server.log");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        throw std::runtime_error("nats-server wrote no ports file");
    }

    /// Kills the server and starts it again on the same ports with other arguments.
    void restartWith(std::vector<std::string> extraArgs) {
        kill(SIGKILL);
        extra = std::move(extraArgs);
        start();
    }

    /// Sends `signal` to the server; SIGKILL also reaps it.
    void kill(int signal) {
        if (child <= 0) {
            return;
        }
        ::kill(child, signal);
        if (signal == SIGKILL || signal == SIGTERM) {
            int status = 0;
            ::waitpid(child, &status, 0);
            child = -1;
        }
    }

private:
    const std::string dir;
    std::vector<std::string> extra;
    pid_t child = -1;
    int clientPort = 0;
    int monitoringPort = 0;
};

} // namespace support
