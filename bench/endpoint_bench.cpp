// The client side of the endpoint benchmarks that bench/run drives: one message
// through the endpoint against Redis, Mosquitto and a bare TCP round trip;
// fan-out to many waiting sessions; memory and threads of many waiting
// connections, and the time a stop takes with all of them waiting.
//
//   endpoint_bench session       --port P    (prints "TOKEN <token>" of a new session)
//   endpoint_bench rtt-soap      --port P --rounds R --token T
//   endpoint_bench latency-soap  --port P --rounds R [--receiver-port Q] [--payload-bytes N]
//                                (Q: the receiving session on another host, joined by the relay)
//   endpoint_bench latency-redis --port P --rounds R
//   endpoint_bench latency-mqtt  --port P --rounds R
//   endpoint_bench latency-nats  --port P --rounds R
//   endpoint_bench latency-tcp   --rounds R
//   endpoint_bench latency-mix   --port P [--redis-port Q] [--mqtt-port M] [--nats-port N] --passes K --rounds R
//                                (all of them in one process, interleaved: per-pass ratios)
//   endpoint_bench fanout        [--port P --pid PID] [--redis-port Q] --sessions N --rounds R
//                                (the endpoint's, Redis's, or both a round of each in turn)
//   endpoint_bench scale --kind waiting|idle --levels 1000,5000 --port P|--registry DIR
//                  --log FILE [--abandon 1] -- SERVER-ARGV...
//                  (--abandon: the clients then vanish; time until the server is idle)
//   endpoint_bench burst --count N [--processes K] [--request unidentified] --port P|--registry DIR
//                  --log FILE -- SERVER-ARGV...
//                  (N connections opened at once from K client processes, each a BeginSession,
//                  or a request answered without identifying the caller: time until all are answered)
//
// Every figure is printed as "RESULT <name> <value>", for bench/run to collect.
// All traffic goes to 127.0.0.1; every wait has a deadline.
#include "support/SoapReply.h"
#include "support/SoapRequests.h"
#include "support/SoapWire.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

typedef std::chrono::steady_clock Clock;

const int kIoTimeoutMs = 30000;
/// The pause before each latency round (--pause-us): long enough for a
/// GetMessage to be waiting, and the same for every system measured.
int pauseMicroseconds = 1000;
/// The message's payload text in the latency rounds (--payload-bytes).
size_t payloadBytes = 200;

/// The server that scale spawned and has not reaped yet; a failure stops it, so
/// that a failed run leaves no server behind.
std::atomic<pid_t> spawnedServer(0);

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "endpoint_bench: %s (%s)\n", what.c_str(), std::strerror(errno));
    const pid_t server = spawnedServer.exchange(0);
    if (server > 0) {
        ::kill(server, SIGKILL);
        ::waitpid(server, nullptr, 0);
    }
    std::exit(1);
}

double microsecondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::micro>(to - from).count();
}

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    size_t index = static_cast<size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

void result(const std::string& name, double value) {
    std::printf("RESULT %s %.3f\n", name.c_str(), value);
    std::fflush(stdout);
}

void note(const std::string& name, const std::string& value) {
    std::printf("NOTE %s %s\n", name.c_str(), value.c_str());
    std::fflush(stdout);
}

void sleepMicroseconds(int us) {
    std::this_thread::sleep_for(std::chrono::microseconds(us));
}

// ---------------------------------------------------------------- sockets

int connectLoopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fail("socket");
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

int mustConnect(int port) {
    int fd = connectLoopback(port);
    if (fd < 0) {
        fail("connect to 127.0.0.1:" + std::to_string(port));
    }
    return fd;
}

/// Closes with a reset, so that the benchmark leaves no TIME_WAIT rows behind.
void closeHard(int fd) {
    linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
}

void writeAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            fail("send");
        }
        done += static_cast<size_t>(n);
    }
}

/// Appends what the socket has to `buffer`, waiting at most `timeoutMs`.
/// Returns false at end of stream.
bool readSome(int fd, std::string& buffer, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, timeoutMs);
    if (ready == 0) {
        errno = ETIMEDOUT;
        fail("read timed out");
    }
    if (ready < 0) {
        fail("poll");
    }
    char chunk[16384];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0) {
        fail("recv");
    }
    buffer.append(chunk, static_cast<size_t>(n));
    return n > 0;
}

void readExactly(int fd, std::string& buffer, size_t length) {
    while (buffer.size() < length) {
        if (!readSome(fd, buffer, kIoTimeoutMs)) {
            errno = ECONNRESET;
            fail("connection closed early");
        }
    }
}

// ---------------------------------------------------------------- SOAP over HTTP

std::string payloadText() {
    return std::string(payloadBytes, 'x');
}

const char* const kBenchMessageId = "6b1f0c7e-2a4d-4f7e-9a51-0d3c8e6f9b21";

std::string sendMessageRequest(const std::string& token, const std::string& topic) {
    return soapwire::sendText(token, topic, kBenchMessageId, payloadText());
}

/// A keep-alive client connection on the tests' wire client that opens a new
/// connection when the server said it closes this one (the 100-request limit)
/// or would soon close it for idleness; a status other than 200 ends the
/// benchmark.
class SoapConnection {
public:
    explicit SoapConnection(int port) : port_(port) { open(); }
    ~SoapConnection() { connection_->reset(); }
    SoapConnection(const SoapConnection&) = delete;
    SoapConnection& operator=(const SoapConnection&) = delete;

    int fd() const { return connection_->fd(); }

    void send(const std::string& request) {
        // The server ends a connection idle for 5 s; do not race it.
        if (closing_ || Clock::now() - lastUse_ > std::chrono::seconds(4)) {
            connection_->reset();
            open();
        }
        if (!connection_->send(request)) {
            fail("send");
        }
        lastUse_ = Clock::now();
    }

    /// The body of the next reply.
    std::string receive() {
        try {
            return taken(connection_->readReply());
        } catch (const std::exception& e) {
            errno = ECONNRESET;
            fail(e.what());
        }
    }

    std::string call(const std::string& request) {
        send(request);
        return receive();
    }

    /// Takes what the socket holds without waiting; true once a whole reply
    /// is in, with its body in `body`.
    bool tryReceive(std::string& body) {
        soapwire::Reply reply;
        try {
            if (!connection_->tryReadReply(reply)) {
                return false;
            }
        } catch (const std::exception& e) {
            errno = ECONNRESET;
            fail(e.what());
        }
        body = taken(reply);
        return true;
    }

private:
    void open() {
        connection_.reset(new soapwire::Connection(soapwire::Connection::Connected{mustConnect(port_)}, kIoTimeoutMs));
        lastUse_ = Clock::now();
        closing_ = false;
    }

    std::string taken(const soapwire::Reply& reply) {
        if (reply.status != 200) {
            errno = EPROTO;
            fail("reply " + std::to_string(reply.status) + ": " + reply.body.substr(0, 600));
        }
        closing_ = reply.header("connection") == "close";
        lastUse_ = Clock::now();
        return reply.body;
    }

    const int port_;
    std::unique_ptr<soapwire::Connection> connection_;
    bool closing_ = false;
    Clock::time_point lastUse_ = Clock::now();
};

std::string beginSession(SoapConnection& connection) {
    std::string token = soapwire::elementText(connection.call(soapwire::beginSession()), "Token");
    if (token.size() != 36) {
        errno = EPROTO;
        fail("BeginSession gave no token");
    }
    return token;
}

void subscribe(SoapConnection& connection, const std::string& token, const std::string& topic) {
    std::string code = soapwire::elementText(connection.call(soapwire::subscribeTopic(token, topic)), "ErrorCode");
    if (code != "0") {
        errno = EPROTO;
        fail("SubscribeTopic answered ErrorCode " + code);
    }
}

/// `count` sessions, opened by `threads` connections side by side; each
/// subscribed to `topic` unless it is empty.
std::vector<std::string> openSessions(int port, size_t count, const std::string& topic, unsigned threads = 8) {
    std::vector<std::string> tokens(count);
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            SoapConnection connection(port);
            for (size_t i = t; i < count; i += threads) {
                tokens[i] = beginSession(connection);
                if (!topic.empty()) {
                    subscribe(connection, tokens[i], topic);
                }
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    return tokens;
}

// ---------------------------------------------------------------- the server process

struct ProcessFigures {
    double rssKiB = 0;
    double threads = 0;
};

ProcessFigures figuresOf(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    ProcessFigures figures;
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, 6, "VmRSS:") == 0) {
            figures.rssKiB = std::atof(line.c_str() + 6);
        } else if (line.compare(0, 8, "Threads:") == 0) {
            figures.threads = std::atof(line.c_str() + 8);
        }
    }
    return figures;
}

/// How many of the process's threads sit in a futex wait (a condition
/// variable: a GetMessage waiting on its inbox, among others).
int threadsInFutexWait(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* tasks = ::opendir(dir.c_str());
    if (tasks == nullptr) {
        return 0;
    }
    int count = 0;
    const std::string futex = std::to_string(SYS_futex) + " ";
    while (dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        std::ifstream syscall(dir + "/" + entry->d_name + "/syscall");
        std::string line;
        if (std::getline(syscall, line) && line.compare(0, futex.size(), futex) == 0) {
            ++count;
        }
    }
    ::closedir(tasks);
    return count;
}

/// Waits (at most `seconds`) until `condition` holds; returns whether it did.
template <typename Condition>
bool waitUntil(Condition condition, double seconds) {
    const Clock::time_point deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (Clock::now() < deadline) {
        if (condition()) {
            return true;
        }
        sleepMicroseconds(2000);
    }
    return condition();
}

pid_t spawnServer(const std::vector<std::string>& argv, const std::string& logFile) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    std::vector<std::string> words = argv;
    std::vector<char*> args;
    for (std::string& word : words) {
        args.push_back(&word[0]);
    }
    args.push_back(nullptr);
    pid_t child = 0;
    if (posix_spawnp(&child, args[0], &actions, nullptr, args.data(), environ) != 0) {
        fail("spawn " + argv[0]);
    }
    posix_spawn_file_actions_destroy(&actions);
    spawnedServer = child;
    return child;
}

int readRegistryPort(const std::string& root) {
    std::ifstream value(root + "/HKEY_LOCAL_MACHINE/Software/Oskavo/Velmora/ZRP_DispatcherServicePort");
    std::string type;
    int port = 0;
    if (value >> type >> port && type == "REG_DWORD") {
        return port;
    }
    return 0;
}

/// Raises the open-file limit as far as this process may; returns the limit
/// reached and says what stopped it.
rlim_t raiseOpenFileLimit() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    rlim_t ceiling = 1048576;
    std::ifstream nrOpen("/proc/sys/fs/nr_open");
    nrOpen >> ceiling;
    rlimit wanted{ceiling, ceiling};
    if (::setrlimit(RLIMIT_NOFILE, &wanted) == 0) {
        note("nofile_stop", "fs.nr_open=" + std::to_string(ceiling));
        return ceiling;
    }
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    note("nofile_stop", "hard_limit=" + std::to_string(limit.rlim_max) +
                            "(raising_refused:" + std::string(std::strerror(errno)) + ")");
    return limit.rlim_max;
}

// ---------------------------------------------------------------- latency

/// One system's path from a publish to its delivery, measured a round at a
/// time: each round pauses (--pause-us) first, then times one message.
class LatencyProbe {
public:
    virtual ~LatencyProbe() {}
    /// Microseconds of one round.
    virtual double round() = 0;
};

/// SendMessage on one session to the reply of the GetMessage another session
/// has waiting: the time from writing the SendMessage to reading the whole reply.
/// The receiving session is on `receiverPort`'s host (the same one by default).
class SoapProbe : public LatencyProbe {
public:
    SoapProbe(int port, int receiverPort)
        : setup_(port), receiverSetup_(receiverPort), sending_(port), waiting_(receiverPort) {
        const std::string sender = beginSession(setup_);
        const std::string receiver = beginSession(receiverSetup_);
        subscribe(receiverSetup_, receiver, "bench.latency");
        send_ = sendMessageRequest(sender, "bench.latency");
        get_ = soapwire::getMessage(receiver);
    }

    double round() override {
        waiting_.send(get_);
        // Long enough for the request to be read and waiting in its inbox.
        sleepMicroseconds(pauseMicroseconds);
        const Clock::time_point start = Clock::now();
        sending_.send(send_);
        const std::string reply = waiting_.receive();
        const Clock::time_point end = Clock::now();
        if (soapwire::elementText(sending_.receive(), "ErrorCode") != "0" ||
            reply.find(payloadText()) == std::string::npos) {
            errno = EPROTO;
            fail("the message did not come through");
        }
        return microsecondsBetween(start, end);
    }

private:
    SoapConnection setup_, receiverSetup_, sending_, waiting_;
    std::string send_, get_;
};

/// One SubscribeTopic request to its reply on a kept-alive connection: what a
/// single request costs, the bus left out.
class RoundTripProbe : public LatencyProbe {
public:
    RoundTripProbe(int port, const std::string& token)
        : connection_(port), request_(soapwire::subscribeTopic(token, "bench.rtt")) {}

    double round() override {
        sleepMicroseconds(pauseMicroseconds);
        const Clock::time_point start = Clock::now();
        const std::string reply = connection_.call(request_);
        const Clock::time_point end = Clock::now();
        if (soapwire::elementText(reply, "ErrorCode") != "0") {
            errno = EPROTO;
            fail("SubscribeTopic failed");
        }
        return microsecondsBetween(start, end);
    }

private:
    SoapConnection connection_;
    const std::string request_;
};

std::string bulk(const std::string& text) {
    return "$" + std::to_string(text.size()) + "\r\n" + text + "\r\n";
}

/// PUBLISH on one connection to the message on a SUBSCRIBEd one.
class RedisProbe : public LatencyProbe {
public:
    explicit RedisProbe(int port) : subscriber_(mustConnect(port)), publisher_(mustConnect(port)) {
        const std::string channel = "bench.latency";
        writeAll(subscriber_, "*2\r\n" + bulk("SUBSCRIBE") + bulk(channel));
        std::string in;
        const std::string subscribed = "*3\r\n" + bulk("subscribe") + bulk(channel) + ":1\r\n";
        readExactly(subscriber_, in, subscribed.size());
        publish_ = "*3\r\n" + bulk("PUBLISH") + bulk(channel) + bulk(payloadText());
        delivered_ = "*3\r\n" + bulk("message") + bulk(channel) + bulk(payloadText());
    }
    ~RedisProbe() override {
        closeHard(subscriber_);
        closeHard(publisher_);
    }

    double round() override {
        sleepMicroseconds(pauseMicroseconds);
        std::string got, reply;
        const Clock::time_point start = Clock::now();
        writeAll(publisher_, publish_);
        readExactly(subscriber_, got, delivered_.size());
        const Clock::time_point end = Clock::now();
        if (got != delivered_) {
            errno = EPROTO;
            fail("unexpected message from Redis");
        }
        while (reply.find("\r\n") == std::string::npos) {
            readSome(publisher_, reply, kIoTimeoutMs);
        }
        return microsecondsBetween(start, end);
    }

private:
    const int subscriber_, publisher_;
    std::string publish_, delivered_;
};

std::string mqttLength(size_t length) {
    std::string encoded;
    do {
        unsigned char digit = static_cast<unsigned char>(length % 128);
        length /= 128;
        if (length > 0) {
            digit = static_cast<unsigned char>(digit | 0x80);
        }
        encoded += static_cast<char>(digit);
    } while (length > 0);
    return encoded;
}

std::string mqttString(const std::string& text) {
    std::string encoded;
    encoded += static_cast<char>((text.size() >> 8) & 0xff);
    encoded += static_cast<char>(text.size() & 0xff);
    return encoded + text;
}

std::string mqttPacket(unsigned char type, const std::string& rest) {
    return std::string(1, static_cast<char>(type)) + mqttLength(rest.size()) + rest;
}

int mqttConnect(int port, const std::string& clientId) {
    int fd = mustConnect(port);
    // MQTT 3.1.1, clean session, keep-alive 60 s.
    std::string variable = mqttString("MQTT") + std::string("\x04\x02\x00\x3c", 4);
    writeAll(fd, mqttPacket(0x10, variable + mqttString(clientId)));
    std::string ack;
    readExactly(fd, ack, 4);
    if (ack != std::string("\x20\x02\x00\x00", 4)) {
        errno = EPROTO;
        fail("MQTT connection refused");
    }
    return fd;
}

void mqttSubscribe(int fd, const std::string& topic) {
    writeAll(fd, mqttPacket(0x82, std::string("\x00\x01", 2) + mqttString(topic) + std::string(1, '\0')));
    std::string ack;
    readExactly(fd, ack, 5);
    if (ack != std::string("\x90\x03\x00\x01\x00", 5)) {
        errno = EPROTO;
        fail("MQTT subscription refused");
    }
}

/// A QoS 0 PUBLISH to the subscriber's copy of it.
class MqttProbe : public LatencyProbe {
public:
    explicit MqttProbe(int port)
        : subscriber_(mqttConnect(port, "bench-sub")), publisher_(mqttConnect(port, "bench-pub")) {
        const std::string topic = "bench/latency";
        mqttSubscribe(subscriber_, topic);
        // QoS 0: the publisher gets no acknowledgement.
        publish_ = mqttPacket(0x30, mqttString(topic) + payloadText());
    }
    ~MqttProbe() override {
        closeHard(subscriber_);
        closeHard(publisher_);
    }

    double round() override {
        sleepMicroseconds(pauseMicroseconds);
        std::string got;
        const Clock::time_point start = Clock::now();
        writeAll(publisher_, publish_);
        readExactly(subscriber_, got, publish_.size());
        const Clock::time_point end = Clock::now();
        if (got != publish_) {
            errno = EPROTO;
            fail("unexpected message from Mosquitto");
        }
        return microsecondsBetween(start, end);
    }

private:
    const int subscriber_, publisher_;
    std::string publish_;
};

/// A core NATS PUB to the MSG on a subscribed connection.
class NatsProbe : public LatencyProbe {
public:
    explicit NatsProbe(int port) : subscriber_(natsConnect(port)), publisher_(natsConnect(port)) {
        const std::string subject = "bench.latency";
        // The PONG says the server has the subscription.
        writeAll(subscriber_, "SUB " + subject + " 1\r\nPING\r\n");
        std::string in;
        readExactly(subscriber_, in, 6);
        if (in != "PONG\r\n") {
            errno = EPROTO;
            fail("NATS subscription: " + in);
        }
        publish_ = "PUB " + subject + " " + std::to_string(payloadBytes) + "\r\n" + payloadText() + "\r\n";
        delivered_ = "MSG " + subject + " 1 " + std::to_string(payloadBytes) + "\r\n" + payloadText() + "\r\n";
    }
    ~NatsProbe() override {
        closeHard(subscriber_);
        closeHard(publisher_);
    }

    double round() override {
        sleepMicroseconds(pauseMicroseconds);
        std::string got;
        const Clock::time_point start = Clock::now();
        writeAll(publisher_, publish_);
        readExactly(subscriber_, got, delivered_.size());
        // The server's keep-alive PING may come first; a client that leaves it
        // unanswered is disconnected.
        while (got.compare(0, 6, "PING\r\n") == 0) {
            writeAll(subscriber_, "PONG\r\n");
            got.erase(0, 6);
            readExactly(subscriber_, got, delivered_.size());
        }
        const Clock::time_point end = Clock::now();
        if (got != delivered_) {
            errno = EPROTO;
            fail("unexpected message from NATS: " + got.substr(0, 80));
        }
        answerPings(publisher_);
        return microsecondsBetween(start, end);
    }

private:
    /// Answers what PINGs the publisher's connection holds, without waiting.
    static void answerPings(int fd) {
        char chunk[256];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0 && std::string(chunk, static_cast<size_t>(n)).find("PING") != std::string::npos) {
            writeAll(fd, "PONG\r\n");
        }
    }

    /// Past the server's INFO line, without +OK acknowledgements.
    static int natsConnect(int port) {
        const int fd = mustConnect(port);
        std::string info;
        while (info.find("\r\n") == std::string::npos) {
            if (!readSome(fd, info, kIoTimeoutMs)) {
                errno = ECONNRESET;
                fail("NATS closed the connection");
            }
        }
        writeAll(fd, "CONNECT {\"verbose\":false,\"pedantic\":false}\r\n");
        return fd;
    }

    const int subscriber_, publisher_;
    std::string publish_, delivered_;
};

/// The payload to an echoing thread and back, on one loopback connection.
class TcpProbe : public LatencyProbe {
public:
    TcpProbe() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof at;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(listener_, 1) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &length) != 0) {
            fail("listen");
        }
        echo_ = std::thread([this] {
            const int fd = ::accept(listener_, nullptr, nullptr);
            int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            // Ends when the client closes.
            char chunk[16384];
            for (;;) {
                const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
                if (n <= 0) {
                    break;
                }
                writeAll(fd, std::string(chunk, static_cast<size_t>(n)));
            }
            ::close(fd);
        });
        client_ = mustConnect(ntohs(at.sin_port));
    }
    ~TcpProbe() override {
        ::shutdown(client_, SHUT_WR);
        echo_.join();
        closeHard(client_);
        ::close(listener_);
    }

    double round() override {
        sleepMicroseconds(pauseMicroseconds);
        std::string got;
        const std::string message = payloadText();
        const Clock::time_point start = Clock::now();
        writeAll(client_, message);
        readExactly(client_, got, payloadBytes);
        const Clock::time_point end = Clock::now();
        return microsecondsBetween(start, end);
    }

private:
    const int listener_;
    int client_ = -1;
    std::thread echo_;
};

/// `rounds` rounds after a warm-up of a twentieth (at least 20), as microseconds.
std::vector<double> measure(LatencyProbe& probe, int rounds) {
    const int warmUp = std::max(20, rounds / 20);
    std::vector<double> samples;
    for (int round = 0; round < warmUp + rounds; ++round) {
        const double us = probe.round();
        if (round >= warmUp) {
            samples.push_back(us);
        }
    }
    return samples;
}

int latencyOf(LatencyProbe& probe, int rounds) {
    const std::vector<double> samples = measure(probe, rounds);
    result("median_us", percentile(samples, 0.5));
    result("p99_us", percentile(samples, 0.99));
    return 0;
}

/// Every system's latency in one process, in `passes` passes of `rounds`
/// rounds each; each pass runs every system in turn, starting one system later
/// than the pass before, so that no system always follows the same one. The
/// endpoint's ratio to each other system is taken per pass (its median to
/// theirs, its p99 to theirs): the median of those ratios and their range are
/// the figures, so a moment of the machine falls on both sides of a ratio.
int latencyMix(int port, const std::map<std::string, int>& ports, int passes, int rounds) {
    std::vector<std::pair<std::string, std::unique_ptr<LatencyProbe>>> probes;
    probes.emplace_back("soap", std::unique_ptr<LatencyProbe>(new SoapProbe(port, port)));
    for (const auto& named : ports) {
        if (named.second <= 0) {
            continue;
        }
        LatencyProbe* probe = named.first == "redis"  ? static_cast<LatencyProbe*>(new RedisProbe(named.second))
                              : named.first == "mqtt" ? static_cast<LatencyProbe*>(new MqttProbe(named.second))
                                                      : static_cast<LatencyProbe*>(new NatsProbe(named.second));
        probes.emplace_back(named.first, std::unique_ptr<LatencyProbe>(probe));
    }
    probes.emplace_back("tcp", std::unique_ptr<LatencyProbe>(new TcpProbe()));
    // A warm-up round of each, dropped.
    for (auto& probe : probes) {
        measure(*probe.second, rounds / 5);
    }
    std::map<std::string, std::vector<double>> all, p50ratios, p99ratios;
    for (int pass = 0; pass < passes; ++pass) {
        std::map<std::string, std::vector<double>> samples;
        for (size_t i = 0; i < probes.size(); ++i) {
            auto& probe = probes[(i + static_cast<size_t>(pass)) % probes.size()];
            // measure() warms up again: the first rounds after another
            // system's find colder caches, on every side alike.
            samples[probe.first] = measure(*probe.second, rounds);
            all[probe.first].insert(all[probe.first].end(), samples[probe.first].begin(), samples[probe.first].end());
        }
        for (const auto& probe : probes) {
            if (probe.first == "soap") {
                continue;
            }
            p50ratios[probe.first].push_back(percentile(samples["soap"], 0.5) / percentile(samples[probe.first], 0.5));
            p99ratios[probe.first].push_back(percentile(samples["soap"], 0.99) /
                                             percentile(samples[probe.first], 0.99));
        }
    }
    for (const auto& probe : probes) {
        result(probe.first + "_median_us", percentile(all[probe.first], 0.5));
        result(probe.first + "_p99_us", percentile(all[probe.first], 0.99));
    }
    for (const auto& kind : p50ratios) {
        for (const auto& figure : {std::make_pair("p50", &p50ratios), std::make_pair("p99", &p99ratios)}) {
            const std::vector<double>& ratios = (*figure.second)[kind.first];
            const std::string name = kind.first + "_" + figure.first + "_ratio";
            result(name, percentile(ratios, 0.5));
            result(name + "_min", *std::min_element(ratios.begin(), ratios.end()));
            result(name + "_max", *std::max_element(ratios.begin(), ratios.end()));
        }
    }
    result("passes", passes);
    return 0;
}

// ---------------------------------------------------------------- fan-out

/// Waits for one whole reply on each of a set of connections, as they come.
/// The connections are registered before the measured time starts.
class ReplyCollector {
public:
    explicit ReplyCollector(const std::vector<int>& fds) : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
        for (size_t i = 0; i < fds.size(); ++i) {
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.u64 = i;
            ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fds[i], &event);
        }
        count_ = fds.size();
    }
    ~ReplyCollector() { ::close(epoll_); }
    ReplyCollector(const ReplyCollector&) = delete;
    ReplyCollector& operator=(const ReplyCollector&) = delete;

    /// `takeSome(i)` reads what connection i holds and says whether its reply
    /// is complete. Returns the times of the first and the last complete reply.
    template <typename TakeSome>
    std::pair<Clock::time_point, Clock::time_point> collect(TakeSome takeSome, double seconds) {
        std::vector<bool> done(count_, false);
        size_t pending = count_;
        Clock::time_point first{}, last{};
        const Clock::time_point deadline =
            Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        std::vector<epoll_event> events(512);
        while (pending > 0 && Clock::now() < deadline) {
            int ready = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 1000);
            for (int e = 0; e < ready; ++e) {
                const size_t i = static_cast<size_t>(events[static_cast<size_t>(e)].data.u64);
                if (done[i] || !takeSome(i)) {
                    continue;
                }
                done[i] = true;
                --pending;
                last = Clock::now();
                if (pending + 1 == count_) {
                    first = last;
                }
            }
        }
        if (pending > 0) {
            errno = ETIMEDOUT;
            fail(std::to_string(pending) + " replies missing");
        }
        return {first, last};
    }

private:
    int epoll_;
    size_t count_ = 0;
};

/// Sessions of the endpoint subscribed to one topic, each with a connection for
/// its GetMessage, and one more session that sends.
class SoapFanout {
public:
    SoapFanout(int port, pid_t pid, size_t sessions)
        : pid_(pid), tokens_(openSessions(port, sessions, kTopic)), sending_(port), port_(port) {
        send_ = sendMessageRequest(beginSession(sending_), kTopic);
        for (size_t i = 0; i < sessions; ++i) {
            waiters_.emplace_back(new SoapConnection(port));
            fds_.push_back(waiters_.back()->fd());
        }
    }

    /// One message to every waiting session: the times of the first and the
    /// last reply after the send, in µs.
    std::pair<double, double> round() {
        const size_t sessions = waiters_.size();
        // Each connection serves at most 100 requests; reconnect before then.
        if (++rounds_ % 90 == 0) {
            for (size_t i = 0; i < sessions; ++i) {
                waiters_[i].reset(new SoapConnection(port_));
                fds_[i] = waiters_[i]->fd();
            }
        }
        const int before = threadsInFutexWait(pid_);
        for (size_t i = 0; i < sessions; ++i) {
            waiters_[i]->send(soapwire::getMessage(tokens_[i]));
        }
        if (!waitUntil([&] { return threadsInFutexWait(pid_) >= before + static_cast<int>(sessions); }, 30)) {
            note("fanout_warning", "not_every_GetMessage_seen_waiting");
        }
        sleepMicroseconds(20000);
        ReplyCollector collector(fds_);
        const Clock::time_point start = Clock::now();
        sending_.send(send_);
        const std::pair<Clock::time_point, Clock::time_point> times = collector.collect(
            [&](size_t i) {
                std::string body;
                if (!waiters_[i]->tryReceive(body)) {
                    return false;
                }
                if (body.find(payloadText()) == std::string::npos) {
                    errno = EPROTO;
                    fail("a waiter's reply carries no message");
                }
                return true;
            },
            60);
        if (soapwire::elementText(sending_.receive(), "ErrorCode") != "0") {
            errno = EPROTO;
            fail("SendMessage failed");
        }
        return {microsecondsBetween(start, times.first), microsecondsBetween(start, times.second)};
    }

private:
    static constexpr const char* kTopic = "bench.fanout";
    const pid_t pid_;
    const std::vector<std::string> tokens_;
    SoapConnection sending_;
    const int port_;
    std::string send_;
    std::vector<std::unique_ptr<SoapConnection>> waiters_;
    std::vector<int> fds_;
    int rounds_ = 0;
};

/// Redis clients subscribed to one channel, and one that publishes.
class RedisFanout {
public:
    RedisFanout(int port, size_t sessions) {
        const std::string subscribed = "*3\r\n" + bulk("subscribe") + bulk(kChannel) + ":1\r\n";
        for (size_t i = 0; i < sessions; ++i) {
            fds_.push_back(mustConnect(port));
            writeAll(fds_.back(), "*2\r\n" + bulk("SUBSCRIBE") + bulk(kChannel));
            std::string in;
            readExactly(fds_.back(), in, subscribed.size());
        }
        publisher_ = mustConnect(port);
    }
    ~RedisFanout() {
        for (int fd : fds_) {
            closeHard(fd);
        }
        closeHard(publisher_);
    }
    RedisFanout(const RedisFanout&) = delete;
    RedisFanout& operator=(const RedisFanout&) = delete;

    std::pair<double, double> round() {
        const std::string publish = "*3\r\n" + bulk("PUBLISH") + bulk(kChannel) + bulk(payloadText());
        const std::string delivered = "*3\r\n" + bulk("message") + bulk(kChannel) + bulk(payloadText());
        sleepMicroseconds(20000);
        ReplyCollector collector(fds_);
        std::vector<std::string> got(fds_.size());
        const Clock::time_point start = Clock::now();
        writeAll(publisher_, publish);
        const std::pair<Clock::time_point, Clock::time_point> times = collector.collect(
            [&](size_t i) {
                char chunk[4096];
                ssize_t n = ::recv(fds_[i], chunk, sizeof chunk, MSG_DONTWAIT);
                if (n > 0) {
                    got[i].append(chunk, static_cast<size_t>(n));
                }
                return got[i].size() >= delivered.size();
            },
            60);
        std::string reply;
        while (reply.find("\r\n") == std::string::npos) {
            readSome(publisher_, reply, kIoTimeoutMs);
        }
        return {microsecondsBetween(start, times.first), microsecondsBetween(start, times.second)};
    }

private:
    static constexpr const char* kChannel = "bench.fanout";
    std::vector<int> fds_;
    int publisher_ = -1;
};

void fanoutResults(const std::string& prefix, const std::vector<std::pair<double, double>>& times) {
    std::vector<double> first, last;
    for (const std::pair<double, double>& t : times) {
        first.push_back(t.first);
        last.push_back(t.second);
    }
    result(prefix + "last_ms", percentile(last, 0.5) / 1000);
    result(prefix + "first_ms", percentile(first, 0.5) / 1000);
}

/// The endpoint's fan-out, or Redis's, or both in alternating rounds (each
/// round's order flipped), so that both see the same moments of a busy machine
/// and the ratio of each pair can be taken.
int fanout(int soapPort, pid_t pid, int redisPort, size_t sessions, int rounds) {
    std::unique_ptr<SoapFanout> soap;
    std::unique_ptr<RedisFanout> redis;
    if (soapPort > 0) {
        soap.reset(new SoapFanout(soapPort, pid, sessions));
    }
    if (redisPort > 0) {
        redis.reset(new RedisFanout(redisPort, sessions));
    }
    std::vector<std::pair<double, double>> ours, theirs;
    std::vector<double> ratios;
    for (int round = 0; round < rounds; ++round) {
        if (redis && round % 2 == 1) {
            theirs.push_back(redis->round());
        }
        if (soap) {
            ours.push_back(soap->round());
        }
        if (redis && round % 2 == 0) {
            theirs.push_back(redis->round());
        }
        if (soap && redis) {
            ratios.push_back(ours.back().second / theirs.back().second);
        }
    }
    if (soap) {
        fanoutResults("", ours);
    }
    if (redis) {
        fanoutResults(soap ? "redis_" : "", theirs);
    }
    if (!ratios.empty()) {
        result("last_ratio", percentile(ratios, 0.5));
    }
    return 0;
}

// ---------------------------------------------------------------- long-poll scale

struct ScaleOptions {
    bool waiting = true;
    std::vector<size_t> levels;
    int port = 0;
    std::string registry;
    std::string log;
    std::vector<std::string> server;
    int holdSeconds = 0; ///< a pause before the stop, to look at the server by hand
    /// Then the clients vanish (reset, as a killed process's connections): how
    /// long until the server's threads and memory are back to where they were.
    bool abandon = false;
};

/// Starts the server of `options` and waits until it accepts connections; sets `port`.
pid_t startServer(const ScaleOptions& options, int& port) {
    const pid_t server = spawnServer(options.server, options.log);
    port = options.port;
    if (!waitUntil(
            [&] {
                if (!options.registry.empty()) {
                    port = readRegistryPort(options.registry);
                }
                if (port == 0) {
                    return false;
                }
                int probe = connectLoopback(port);
                if (probe < 0) {
                    return false;
                }
                closeHard(probe);
                return true;
            },
            30)) {
        errno = ETIMEDOUT;
        fail("the server did not start listening");
    }
    return server;
}

/// SIGTERM, and the seconds until the server has exited (SIGKILL after 60).
double stopServer(pid_t server) {
    const Clock::time_point start = Clock::now();
    ::kill(server, SIGTERM);
    const Clock::time_point deadline = start + std::chrono::seconds(60);
    while (::waitpid(server, nullptr, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            ::kill(server, SIGKILL);
            ::waitpid(server, nullptr, 0);
            note("stop", "killed_after_60s");
            break;
        }
        sleepMicroseconds(200);
    }
    spawnedServer = 0;
    return microsecondsBetween(start, Clock::now()) / 1e6;
}

/// CPU time (user and system) the process has used, in seconds.
double cpuSecondsOf(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    // The fields after the command, which may hold spaces, start after its ')'.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long user = 0;
    unsigned long long system = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) {
            user = std::strtoull(field.c_str(), nullptr, 10);
        } else if (i == 15) {
            system = std::strtoull(field.c_str(), nullptr, 10);
            break;
        }
    }
    return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

/// Reads exactly `length` bytes; false at the end of the stream or on an error.
bool readFully(int fd, void* buffer, size_t length) {
    char* at = static_cast<char*>(buffer);
    while (length > 0) {
        const ssize_t n = ::read(fd, at, length);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        at += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

/// What one process's share of a burst saw.
struct BurstShare {
    std::vector<double> answeredAt; ///< seconds after `start`, in the order read
    size_t failed = 0;
    double connectsSeconds = 0; ///< until every connect was under way
};

/// Opens `count` connections to `port` at once, each sending `request` as soon
/// as it is connected, and reads every reply, for 120 s at most.
/// `from`: the loopback address the connections come from (host order), so
/// that bursts in a row need not wait for the last one's TIME_WAIT ports.
BurstShare openAtOnce(int port, size_t count, const std::string& request, bool identified, Clock::time_point start,
                      uint32_t from = INADDR_LOOPBACK) {
    struct Client {
        int fd = -1;
        bool sent = false;
        bool answered = false;
        std::string reply;
    };
    std::vector<Client> clients(count);
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    BurstShare share;
    std::vector<double>& answeredAt = share.answeredAt;
    answeredAt.reserve(count);
    size_t& failed = share.failed;
    for (size_t i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            fail("socket");
        }
        if (from != INADDR_LOOPBACK) {
            const int one = 1;
            sockaddr_in source{};
            source.sin_family = AF_INET;
            source.sin_addr.s_addr = htonl(from);
            if (::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one) != 0 ||
                ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
                fail("bind");
            }
        }
        if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
            fail("connect number " + std::to_string(i + 1));
        }
        clients[i].fd = fd;
        epoll_event event{};
        event.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
        event.data.u64 = i;
        ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
    }
    share.connectsSeconds = microsecondsBetween(start, Clock::now()) / 1e6;
    std::vector<epoll_event> events(1024);
    size_t open = count;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(120);
    while (open > 0 && Clock::now() < deadline) {
        const int ready = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 200);
        for (int e = 0; e < ready; ++e) {
            Client& client = clients[events[static_cast<size_t>(e)].data.u64];
            const uint32_t what = events[static_cast<size_t>(e)].events;
            if (!client.sent && (what & EPOLLOUT) != 0) {
                // A loopback socket's buffer takes the whole request at once.
                client.sent = ::send(client.fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                              static_cast<ssize_t>(request.size());
                epoll_event event{};
                event.events = EPOLLIN | EPOLLRDHUP;
                event.data.u64 = events[static_cast<size_t>(e)].data.u64;
                ::epoll_ctl(epoll, EPOLL_CTL_MOD, client.fd, &event);
            }
            if ((what & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) == 0) {
                continue;
            }
            char chunk[4096];
            const ssize_t n = ::recv(client.fd, chunk, sizeof chunk, 0);
            if (n > 0) {
                client.reply.append(chunk, static_cast<size_t>(n));
            }
            const bool done = client.reply.find("Envelope>") != std::string::npos;
            if (done || n == 0 || (n < 0 && errno != EAGAIN)) {
                const bool good = identified
                                      ? soapwire::elementText(soapwire::httpBody(client.reply), "Token").size() == 36
                                      : client.reply.compare(0, 9, "HTTP/1.1 ") == 0;
                if (done && good) {
                    client.answered = true;
                    answeredAt.push_back(microsecondsBetween(start, Clock::now()) / 1e6);
                } else {
                    if (failed++ == 0) {
                        // What the first failure got, for whoever reads the log.
                        std::fprintf(stderr, "endpoint_bench burst: first failure after %zu bytes, %.3f s (%s): %s\n",
                                     client.reply.size(), microsecondsBetween(start, Clock::now()) / 1e6,
                                     n < 0 ? std::strerror(errno) : "closed", client.reply.substr(0, 1000).c_str());
                    }
                }
                ::epoll_ctl(epoll, EPOLL_CTL_DEL, client.fd, nullptr);
                --open;
            }
        }
    }
    ::close(epoll);
    for (Client& client : clients) {
        closeHard(client.fd);
    }
    return share;
}

/// Opens `count` connections at once from `processes` client processes (as
/// many each), each sending a BeginSession as soon as it is connected, and
/// times until every one has its token: what a host restart costs when every
/// client reconnects. The processes are forked first and released together.
/// `identified`: each sends a BeginSession, which identifies the caller's
/// process; otherwise a SubscribeTopic with a token that names no session,
/// answered by a fault without looking at the caller.
int burst(const ScaleOptions& options, size_t count, size_t processes, bool identified) {
    const rlim_t limit = raiseOpenFileLimit();
    result("nofile_limit", static_cast<double>(limit));
    processes = std::max<size_t>(1, std::min(processes, count));
    if (limit < count / processes + processes + 200) {
        errno = EMFILE;
        fail("the open-file limit is below the burst");
    }
    int port = 0;
    const pid_t server = startServer(options, port);
    sleepMicroseconds(300000);
    const std::string request = identified ? soapwire::beginSession()
                                           : soapwire::subscribeTopic("00000000-0000-4000-8000-00000000b057", "burst");
    BurstShare all;
    if (processes == 1) {
        all = openAtOnce(port, count, request, identified, Clock::now());
    } else {
        // Each child reports its failures and its answer times (seconds of the
        // monotonic clock, which all processes share) on a pipe of its own.
        int go[2];
        if (::pipe2(go, O_CLOEXEC) != 0) {
            fail("pipe");
        }
        std::vector<int> reports;
        std::vector<pid_t> children;
        for (size_t k = 0; k < processes; ++k) {
            int report[2];
            if (::pipe2(report, O_CLOEXEC) != 0) {
                fail("pipe");
            }
            const size_t share = count / processes + (k < count % processes ? 1 : 0);
            const pid_t child = ::fork();
            if (child < 0) {
                fail("fork");
            }
            if (child == 0) {
                ::close(go[1]);
                char ignored;
                while (::read(go[0], &ignored, 1) > 0) {
                }
                // From 127.0.0.2 and on: the bursts before this one hold
                // most of 127.0.0.1's ports in TIME_WAIT for a minute.
                const BurstShare mine = openAtOnce(port, share, request, identified, Clock::time_point(),
                                                   INADDR_LOOPBACK + 1 + static_cast<uint32_t>(k % 200));
                std::vector<double> out{static_cast<double>(mine.failed)};
                out.insert(out.end(), mine.answeredAt.begin(), mine.answeredAt.end());
                const char* bytes = reinterpret_cast<const char*>(out.data());
                size_t left = out.size() * sizeof(double);
                while (left > 0) {
                    const ssize_t n = ::write(report[1], bytes, left);
                    if (n <= 0) {
                        ::_exit(1);
                    }
                    bytes += n;
                    left -= static_cast<size_t>(n);
                }
                ::_exit(0);
            }
            ::close(report[1]);
            reports.push_back(report[0]);
            children.push_back(child);
        }
        const Clock::time_point start = Clock::now();
        ::close(go[1]); // releases them all
        ::close(go[0]);
        const double startSeconds = microsecondsBetween(Clock::time_point(), start) / 1e6;
        for (int report : reports) {
            std::vector<double> in;
            double value = 0;
            while (readFully(report, &value, sizeof value)) {
                in.push_back(value);
            }
            ::close(report);
            if (in.empty()) {
                all.failed += count / processes;
                continue;
            }
            all.failed += static_cast<size_t>(in[0]);
            for (size_t i = 1; i < in.size(); ++i) {
                all.answeredAt.push_back(in[i] - startSeconds);
            }
        }
        for (pid_t child : children) {
            ::waitpid(child, nullptr, 0);
        }
    }
    result("burst_processes", static_cast<double>(processes));
    if (processes == 1) {
        result("burst_connects_s", all.connectsSeconds);
    }
    std::vector<double>& answeredAt = all.answeredAt;
    std::sort(answeredAt.begin(), answeredAt.end());
    result("burst_answered", static_cast<double>(answeredAt.size()));
    result("burst_failed", static_cast<double>(all.failed));
    if (answeredAt.size() == count) {
        result("burst_all_s", answeredAt.back());
        result("burst_median_s", percentile(answeredAt, 0.5));
    } else {
        note("burst", "not_all_answered_within_120s");
    }
    result("stop_s", stopServer(server));
    return 0;
}

/// The idle CPU of the server, in cores, over `seconds`.
double idleCores(pid_t server, double seconds) {
    const double before = cpuSecondsOf(server);
    const Clock::time_point start = Clock::now();
    sleepMicroseconds(static_cast<int>(seconds * 1e6));
    return (cpuSecondsOf(server) - before) / (microsecondsBetween(start, Clock::now()) / 1e6);
}

int scale(const ScaleOptions& options) {
    const rlim_t limit = raiseOpenFileLimit();
    result("nofile_limit", static_cast<double>(limit));
    // Room for the client's and the server's own descriptors.
    const size_t reachable = limit > 200 ? static_cast<size_t>(limit) - 200 : 0;

    int port = 0;
    const pid_t server = startServer(options, port);
    // Let the probe's worker end before the baseline is taken.
    sleepMicroseconds(300000);
    const ProcessFigures started = figuresOf(server);
    result("base_rss_kib", started.rssKiB);
    result("base_threads", started.threads);

    size_t most = 0;
    for (size_t level : options.levels) {
        most = std::max(most, std::min(level, reachable));
    }
    // Sessions first, so that what a waiting connection costs is measured on
    // its own; what the sessions left behind (their delegates, and heap that
    // BeginSession used and freed) is reported apart.
    std::vector<std::string> tokens;
    ProcessFigures base = started;
    if (options.waiting) {
        const Clock::time_point start = Clock::now();
        tokens = openSessions(port, most, "");
        result("sessions_s", microsecondsBetween(start, Clock::now()) / 1e6);
        sleepMicroseconds(300000);
        base = figuresOf(server);
        result("rss_per_session_kib", (base.rssKiB - started.rssKiB) / static_cast<double>(most));
    }

    std::vector<int> fds;
    size_t reached = 0;
    const int baseFutex = threadsInFutexWait(server);
    for (size_t level : options.levels) {
        const std::string tag = std::to_string(level);
        if (level > reachable) {
            note("level_" + tag, "skipped_open_file_limit_" + std::to_string(limit));
            continue;
        }
        const Clock::time_point start = Clock::now();
        while (fds.size() < level) {
            // In batches, so that the listen backlog of 100 never overflows.
            const size_t batch = std::min<size_t>(64, level - fds.size());
            for (size_t i = 0; i < batch; ++i) {
                int fd = connectLoopback(port);
                if (fd < 0) {
                    fail("connect number " + std::to_string(fds.size() + 1));
                }
                if (options.waiting) {
                    writeAll(fd, soapwire::getMessage(tokens[fds.size()]));
                }
                fds.push_back(fd);
            }
            const double accepted = base.threads + static_cast<double>(fds.size());
            if (!waitUntil([&] { return figuresOf(server).threads >= accepted - 32; }, 60)) {
                errno = ETIMEDOUT;
                fail("the server stopped accepting at " + std::to_string(fds.size()));
            }
        }
        // Open once the server has a worker for every connection: the same
        // mark for every server. Whether each GetMessage then waits is timed
        // apart: counting the threads in a futex wait reads a file a thread,
        // a fifth of a second at 10,000, which the other servers never pay.
        const double target = base.threads + static_cast<double>(level);
        const bool accepted = waitUntil([&] { return figuresOf(server).threads >= target; }, 60);
        result("open_s_" + tag, microsecondsBetween(start, Clock::now()) / 1e6);
        const int waitingTarget = baseFutex + static_cast<int>(level);
        const bool settled = accepted && (!options.waiting ||
                                          waitUntil([&] { return threadsInFutexWait(server) >= waitingTarget; }, 60));
        if (!settled) {
            note("level_" + tag, "not_all_connections_seen_waiting");
        } else if (options.waiting) {
            result("waiting_s_" + tag, microsecondsBetween(start, Clock::now()) / 1e6);
        }
        sleepMicroseconds(500000);
        if (options.waiting) {
            // Nothing is sent: what the waiting alone costs.
            result("idle_cores_" + tag, idleCores(server, 3.0));
        }
        const ProcessFigures now = figuresOf(server);
        result("rss_kib_" + tag, now.rssKiB);
        result("rss_per_conn_kib_" + tag, (now.rssKiB - base.rssKiB) / static_cast<double>(level));
        result("threads_per_conn_" + tag, (now.threads - base.threads) / static_cast<double>(level));
        reached = level;
    }
    result("reached", static_cast<double>(reached));
    std::this_thread::sleep_for(std::chrono::seconds(std::min(options.holdSeconds, 600)));

    if (options.abandon && reached != 0) {
        const ProcessFigures loaded = figuresOf(server);
        const Clock::time_point gone = Clock::now();
        for (int fd : fds) {
            closeHard(fd);
        }
        fds.clear();
        // Idle again: the threads of the start, and memory within a tenth of
        // what the connections had added.
        const double rssIdle = base.rssKiB + (loaded.rssKiB - base.rssKiB) / 10;
        bool threadsBack = false;
        const bool back = waitUntil(
            [&] {
                const ProcessFigures now = figuresOf(server);
                if (!threadsBack && now.threads <= base.threads + 1) {
                    threadsBack = true;
                    result("abandoned_threads_idle_s", microsecondsBetween(gone, Clock::now()) / 1e6);
                }
                return threadsBack && now.rssKiB <= rssIdle;
            },
            60);
        if (back) {
            result("abandoned_rss_idle_s", microsecondsBetween(gone, Clock::now()) / 1e6);
        } else {
            note("abandoned", "not_idle_within_60s");
        }
        result("abandoned_rss_kib", figuresOf(server).rssKiB);
    }

    // The stop: SIGTERM until the process has exited, while every client reads
    // its reply (an empty one for a waiting GetMessage) and then closes.
    std::atomic<bool> exited(false);
    Clock::time_point exitAt;
    const Clock::time_point start = Clock::now();
    ::kill(server, SIGTERM);
    std::thread reaper([&] {
        int status = 0;
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(60);
        while (::waitpid(server, &status, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                ::kill(server, SIGKILL);
                ::waitpid(server, &status, 0);
                note("stop", "killed_after_60s");
                break;
            }
            sleepMicroseconds(200);
        }
        spawnedServer = 0;
        exitAt = Clock::now();
        exited = true;
    });
    size_t replies = 0;
    if (options.waiting) {
        int epoll = ::epoll_create1(EPOLL_CLOEXEC);
        for (int fd : fds) {
            epoll_event event{};
            event.events = EPOLLIN | EPOLLRDHUP;
            event.data.fd = fd;
            ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
        }
        size_t open = fds.size();
        std::vector<epoll_event> events(512);
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(60);
        while (open > 0 && Clock::now() < deadline) {
            int ready = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 200);
            for (int e = 0; e < ready; ++e) {
                const int fd = events[static_cast<size_t>(e)].data.fd;
                char chunk[4096];
                ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
                if (n > 0 && std::string(chunk, static_cast<size_t>(n)).find(" 200 ") != std::string::npos) {
                    ++replies;
                }
                ::epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
                ::close(fd);
                --open;
            }
        }
        ::close(epoll);
        fds.clear();
    }
    reaper.join();
    for (int fd : fds) {
        closeHard(fd);
    }
    result("stop_s", microsecondsBetween(start, exitAt) / 1e6);
    result("stop_replies", static_cast<double>(replies));
    return 0;
}

// ---------------------------------------------------------------- command line

std::map<std::string, std::string> parseOptions(int argc, char** argv, int from, std::vector<std::string>& rest) {
    std::map<std::string, std::string> options;
    for (int i = from; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--") {
            for (int j = i + 1; j < argc; ++j) {
                rest.push_back(argv[j]);
            }
            break;
        }
        if (word.compare(0, 2, "--") == 0 && i + 1 < argc) {
            options[word.substr(2)] = argv[++i];
        }
    }
    return options;
}

std::vector<size_t> parseLevels(const std::string& text) {
    std::vector<size_t> levels;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, ',')) {
        levels.push_back(std::strtoul(part.c_str(), nullptr, 10));
    }
    return levels;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: endpoint_bench latency-soap|latency-redis|latency-mqtt|latency-tcp|"
                     "fanout|scale [options]\n");
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    const std::string command = argv[1];
    std::vector<std::string> rest;
    std::map<std::string, std::string> options = parseOptions(argc, argv, 2, rest);
    const int port = std::atoi(options["port"].c_str());
    const int rounds = std::max(1, std::atoi(options["rounds"].c_str()));
    const size_t sessions = std::strtoul(options["sessions"].c_str(), nullptr, 10);
    if (options.count("payload-bytes")) {
        payloadBytes = std::max<size_t>(1, std::strtoul(options["payload-bytes"].c_str(), nullptr, 10));
    }
    if (options.count("pause-us")) {
        pauseMicroseconds = std::max(0, std::atoi(options["pause-us"].c_str()));
    }
    if (command == "session") {
        SoapConnection connection(port);
        std::printf("TOKEN %s\n", beginSession(connection).c_str());
        return 0;
    }
    if (command == "rtt-soap") {
        RoundTripProbe probe(port, options["token"]);
        return latencyOf(probe, rounds);
    }
    if (command == "latency-soap") {
        SoapProbe probe(port, options.count("receiver-port") ? std::atoi(options["receiver-port"].c_str()) : port);
        return latencyOf(probe, rounds);
    }
    if (command == "latency-redis") {
        RedisProbe probe(port);
        return latencyOf(probe, rounds);
    }
    if (command == "latency-mqtt") {
        MqttProbe probe(port);
        return latencyOf(probe, rounds);
    }
    if (command == "latency-nats") {
        NatsProbe probe(port);
        return latencyOf(probe, rounds);
    }
    if (command == "latency-tcp") {
        TcpProbe probe;
        return latencyOf(probe, rounds);
    }
    if (command == "latency-mix") {
        std::map<std::string, int> others;
        for (const char* kind : {"redis", "mqtt", "nats"}) {
            others[kind] = std::atoi(options[std::string(kind) + "-port"].c_str());
        }
        return latencyMix(port, others, std::max(1, std::atoi(options["passes"].c_str())), rounds);
    }
    if (command == "fanout") {
        return fanout(port, static_cast<pid_t>(std::atoi(options["pid"].c_str())),
                      std::atoi(options["redis-port"].c_str()), sessions, rounds);
    }
    if (command == "scale" || command == "burst") {
        ScaleOptions scaleOptions;
        scaleOptions.waiting = options["kind"] != "idle";
        scaleOptions.levels = parseLevels(options["levels"]);
        scaleOptions.port = port;
        scaleOptions.registry = options["registry"];
        scaleOptions.log = options.count("log") ? options["log"] : "/dev/null";
        scaleOptions.server = rest;
        scaleOptions.holdSeconds = std::atoi(options["hold"].c_str());
        scaleOptions.abandon = options.count("abandon") != 0;
        if (scaleOptions.server.empty()) {
            std::fprintf(stderr, "endpoint_bench scale: the server's command line follows --\n");
            return 2;
        }
        if (command == "burst") {
            return burst(scaleOptions, std::strtoul(options["count"].c_str(), nullptr, 10),
                         options.count("processes") ? std::strtoul(options["processes"].c_str(), nullptr, 10) : 1,
                         options["request"] != "unidentified");
        }
        return scale(scaleOptions);
    }
    std::fprintf(stderr, "endpoint_bench: unknown command %s\n", command.c_str());
    return 2;
}
