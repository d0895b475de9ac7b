// The real service host as a child process, for the tests that speak to the
// endpoint from outside: a registry root of its own, the host's log lines
// collected as it writes them, and what /proc says of its threads and memory.
// One test thread drives each; lines() and the /proc readings may be called
// from any (a thread of HostProcess collects the lines).
#pragma once

#include "UniqueFd.h"
#include "support/Files.h"
#include "support/Patience.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace support {

/// The port named by a published value file, 0 when there is none.
inline uint16_t publishedPort(const std::string& valueFile) {
    std::istringstream value(readFile(valueFile));
    std::string type;
    unsigned port = 0;
    if (!(value >> type >> port) || type != "REG_DWORD" || port > 0xFFFF) {
        return 0;
    }
    return static_cast<uint16_t>(port);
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

/// The service host `executable` (with the plugin beside it) as a child process
/// on `registryRoot`. Its standard error is read line by line into lines().
class HostProcess {
public:
    /// `args` follow the program name on the host's command line.
    HostProcess(const std::string& executable, const std::string& registryRoot, std::vector<std::string> args = {}) {
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        args.insert(args.begin(), "velmora-host");
        std::vector<char*> argv;
        for (std::string& a : args) {
            argv.push_back(&a[0]);
        }
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            // A test killed by its time-out must not leave the host running.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::dup2(pipeFds[1], STDERR_FILENO);
            ::setenv("VELMORA_REGISTRY_DIR", registryRoot.c_str(), 1);
            ::execv(executable.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(pipeFds[1]);
        output_.reset(pipeFds[0]);
        reader_ = std::thread([this] { collect(); });
    }

    ~HostProcess() {
        if (pid_ > 0 && status_ < 0) {
            ::kill(pid_, SIGKILL);
            waitForExit();
        }
        reader_.join();
    }
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    pid_t pid() const { return pid_; }

    void terminate() { signal(SIGTERM); }
    void signal(int number) { ::kill(pid_, number); }

    /// The exit status, or -1 when the host has not ended within kPatience.
    int waitForExit() {
        if (status_ >= 0) {
            return status_;
        }
        int status = 0;
        if (eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; })) {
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
        while ((got = ::read(output_.get(), chunk, sizeof chunk)) > 0) {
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
    UniqueFd output_;
    std::thread reader_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

/// True when the tests and the host were built with a sanitizer, whose own
/// allocator keeps freed memory back (so resident memory says nothing).
constexpr bool kSanitized =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    true;
#else
    false;
#endif

/// Lets this process (and the host it starts) hold as many descriptors as the
/// hard limit allows: the load test keeps several hundred connections open.
inline void raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

/// A HostProcess on a registry root of its own, started once its endpoint has
/// published its port, with what the load and fault tests read of it.
class ServiceUnderTest {
public:
    explicit ServiceUnderTest(const std::string& executable) : host_(executable, root_.root()) {
        if (!eventually([&] {
                port_ = publishedPort(root_.value());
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

    RegistryRoot root_;
    HostProcess host_;
    uint16_t port_ = 0;
};

} // namespace support
