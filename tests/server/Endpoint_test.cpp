// The endpoint as clients meet it: the real service host with the real plugin,
// on the fixed ports, each test with its own registry root.
#include "support/HostProcess.h"
#include "support/Loopback.h"
#include "support/OtherUser.h"
#include "support/SoapReply.h"
#include "support/SoapRequests.h"

#include <gtest/gtest.h>

#include <cstring>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>

using namespace support;
using loopback::connects;
using loopback::PortHolder;
using soapwire::beginSession;
using soapwire::elementText;
using soapwire::getMessage;
using soapwire::request;

namespace {

const char* const kBindFailed = "DispatcherProxyServer[281] -> Error binding the soap socket: ";
const char* const kKeyFailed = "DispatcherProxyServer[183] -> Cannot open the port registry key";
const char* const kKeyRefused = "DispatcherProxyServer[184] -> DISPATCHER_PROXY_SERVER: registry refused: ";
const char* const kValueFailed = "DispatcherProxyServer[178] -> Cannot save the port value in the registry key";
const char* const kListening = "DispatcherProxyServer[288] -> DISPATCHER_PROXY_SERVER: listening on 127.0.0.1:";

/// A session token, from a BeginSession on `connection`.
std::string openSession(soapwire::Connection& connection) {
    soapwire::Reply reply = connection.exchange(beginSession());
    EXPECT_EQ(reply.status, 200) << reply.body;
    std::string token = elementText(reply.body, "Token");
    EXPECT_EQ(token.size(), 36u) << reply.body;
    return token;
}

/// The linger setting of the host's socket of the connection from `client` to
/// `port`, read from a duplicate of the host's own descriptor.
bool hostSocketLinger(pid_t host, uint16_t port, const soapwire::Connection& client, linger* result) {
    const loopback::ServerSocket socket = loopback::serverSide(port, client.localPort());
    if (!socket.found) {
        return false;
    }
    const std::string target = "socket:[" + std::to_string(socket.inode) + "]";
    const std::string fdDir = "/proc/" + std::to_string(host) + "/fd";
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, host, 0));
    if (pidfd < 0) {
        return false;
    }
    bool found = false;
    DIR* dir = ::opendir(fdDir.c_str());
    while (dir != nullptr && !found) {
        struct dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            break;
        }
        char link[64] = {};
        std::string path = fdDir + "/" + entry->d_name;
        if (::readlink(path.c_str(), link, sizeof link - 1) > 0 && target == link) {
            int copy = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, std::atoi(entry->d_name), 0));
            socklen_t size = sizeof *result;
            found = copy >= 0 && ::getsockopt(copy, SOL_SOCKET, SO_LINGER, result, &size) == 0;
            if (copy >= 0) {
                ::close(copy);
            }
        }
    }
    if (dir != nullptr) {
        ::closedir(dir);
    }
    ::close(pidfd);
    return found;
}

class EndpointTest : public ::testing::Test {
protected:
    void startHost() { host_.reset(new HostProcess(TALVANE_VELMORA_HOST, registry_.root())); }

    /// Starts the host and waits until it has published its port.
    void startPublished() {
        startHost();
        ASSERT_TRUE(eventually([&] { return exists(registry_.value()); })) << host_->transcript();
        port_ = publishedPort(registry_.value());
    }

    /// Stops the host as the system does, and expects a clean exit.
    void stopHost() {
        host_->terminate();
        EXPECT_EQ(host_->waitForExit(), 0) << host_->transcript();
    }

    void TearDown() override {
        if (host_) {
            host_->terminate();
            host_->waitForExit();
            host_.reset();
        }
    }

    RegistryRoot registry_;
    std::unique_ptr<HostProcess> host_;
    uint16_t port_ = 0; ///< as published; tests about other things connect there
};

TEST_F(EndpointTest, ListensOnLoopback17008OnlyAndPublishesItUntilUnload) {
    SKIP_UNLESS_PORTS_FREE(17008, 17008);
    startPublished();
    EXPECT_EQ(readFile(registry_.value()), "REG_DWORD 17008\n");
    EXPECT_TRUE(connects("127.0.0.1", 17008));
    EXPECT_FALSE(connects("127.0.0.2", 17008)) << "bound to 127.0.0.1 alone, not to every address";
    soapwire::Connection client(17008);
    openSession(client);

    stopHost();
    EXPECT_FALSE(exists(registry_.value())) << "the value goes when the library is unloaded";
    EXPECT_EQ(host_->linesWith("DispatcherProxyServer["),
              std::vector<std::string>{kListening + std::string("17008; port published in ") + registry_.value()})
        << "one line says where, nothing else";
}

TEST_F(EndpointTest, ARestartedHostTakes17008AgainWhileOldConnectionsSitInTimeWait) {
    SKIP_UNLESS_PORTS_FREE(17008, 17008);
    startPublished();
    {
        // The endpoint closes after a fault, so its end of this connection
        // stays in TIME_WAIT on 127.0.0.1:17008 for a minute.
        soapwire::Connection client(17008);
        EXPECT_EQ(client.exchange(request("<ns1:GetMessage><ns1:Request>")).status, 500);
        EXPECT_TRUE(client.closedByPeer());
    }
    stopHost();
    RegistryRoot again;
    HostProcess restarted(TALVANE_VELMORA_HOST, again.root());
    ASSERT_TRUE(eventually([&] { return exists(again.value()); })) << restarted.transcript();
    EXPECT_EQ(readFile(again.value()), "REG_DWORD 17008\n");
    restarted.terminate();
    EXPECT_EQ(restarted.waitForExit(), 0);
}

// SIGHUP (a closed terminal, a logout) stops the host as SIGTERM does, so the
// registry does not keep a port that nothing answers on.
TEST_F(EndpointTest, SighupStopsCleanlyAndTakesThePortAway) {
    SKIP_UNLESS_PORTS_FREE(17008, 17019);
    startPublished();
    host_->signal(SIGHUP);
    EXPECT_EQ(host_->waitForExit(), 0) << host_->transcript();
    EXPECT_FALSE(exists(registry_.value()));
}

// A second host on the same registry leaves the first one findable, now and
// after it stops itself; a value that nothing answers on is replaced.
TEST_F(EndpointTest, OneHostPerRegistry) {
    SKIP_UNLESS_PORTS_FREE(17008, 17019);
    startPublished();
    ASSERT_EQ(port_, 17008);
    {
        HostProcess second(TALVANE_VELMORA_HOST, registry_.root());
        ASSERT_TRUE(
            second.waitForLine("DispatcherProxyServer[190] -> DISPATCHER_PROXY_SERVER: the registry names "
                               "port 17008, where another host of this user answers; port 17009 is not "
                               "published"))
            << second.transcript();
        soapwire::Connection direct(17009);
        openSession(direct); // it still serves, for whoever is given its port
        second.terminate();
        EXPECT_EQ(second.waitForExit(), 0) << second.transcript();
    }
    EXPECT_EQ(readFile(registry_.value()), "REG_DWORD 17008\n") << "the second host took the value away";
    soapwire::Connection first(publishedPort(registry_.value()));
    openSession(first);
    stopHost();

    // Left behind by a host that was killed: nothing listens on 17010.
    std::ofstream(registry_.value()) << "REG_DWORD 17010\n";
    startHost();
    ASSERT_TRUE(eventually([&] { return readFile(registry_.value()) == "REG_DWORD 17008\n"; })) << host_->transcript();
}

TEST_F(EndpointTest, TakesTheFirstFreePortOfTheRange) {
    SKIP_UNLESS_PORTS_FREE(17008, 17019);
    struct Case {
        int taken; ///< ports from 17008 up held by someone else
        int expectedPort;
    };
    const Case cases[] = {{1, 17009}, {11, 17019}};
    for (const Case& c : cases) {
        SCOPED_TRACE("ports taken: " + std::to_string(c.taken));
        SKIP_UNLESS_PORTS_FREE(17008, c.expectedPort);
        RegistryRoot registry;
        std::vector<std::unique_ptr<PortHolder>> holders;
        for (int i = 0; i < c.taken; ++i) {
            holders.emplace_back(new PortHolder(static_cast<uint16_t>(17008 + i)));
        }
        HostProcess host(TALVANE_VELMORA_HOST, registry.root());
        ASSERT_TRUE(eventually([&] { return exists(registry.value()); })) << host.transcript();
        EXPECT_EQ(readFile(registry.value()), "REG_DWORD " + std::to_string(c.expectedPort) + "\n");
        soapwire::Connection client(static_cast<uint16_t>(c.expectedPort));
        openSession(client);
        host.terminate();
        EXPECT_EQ(host.waitForExit(), 0) << host.transcript();
    }
}

TEST_F(EndpointTest, WithEveryPortTakenSaysSoAndPublishesNothing) {
    SKIP_UNLESS_PORTS_FREE(17008, 17019);
    std::vector<std::unique_ptr<PortHolder>> holders;
    for (uint16_t port = 17008; port <= 17019; ++port) {
        holders.emplace_back(new PortHolder(port));
    }
    startHost();
    ASSERT_TRUE(host_->waitForLine(kBindFailed)) << host_->transcript();
    stopHost();
    const std::vector<std::string> lines = host_->linesWith("DispatcherProxyServer[");
    ASSERT_EQ(lines.size(), 2u) << host_->transcript();
    EXPECT_EQ(lines[0].rfind(kBindFailed, 0), 0u);
    EXPECT_GT(lines[0].size(), std::string(kBindFailed).size()) << "the toolkit's description follows";
    EXPECT_EQ(lines[1],
              "DispatcherProxyServer[282] -> DISPATCHER_PROXY_SERVER: not listening: no port of "
              "127.0.0.1:17008-17019 could be bound (Address already in use)");
    EXPECT_FALSE(exists(registry_.value()));
}

TEST_F(EndpointTest, ARegistryItCannotWriteIsLoggedAndTheEndpointStillAnswers) {
    SKIP_UNLESS_PORTS_FREE(17008, 17008);
    struct Case {
        const char* name;
        bool needsRoot;
        std::function<void(const RegistryRoot&)> prepare;
        const char* line;
        std::string reason; ///< the line after it that says where and why
    };
    const std::string nobodyUid = std::to_string(::getpwnam("nobody") ? ::getpwnam("nobody")->pw_uid : 65534);
    const Case cases[] = {
        {"root owned by another user", true,
         [](const RegistryRoot& r) {
             ASSERT_EQ(::mkdir(r.root().c_str(), 0700), 0);
             Account nobody;
             ASSERT_TRUE(nobodyAccount(nobody));
             ASSERT_EQ(::chown(r.root().c_str(), nobody.uid, nobody.gid), 0);
         },
         kKeyFailed, kKeyRefused + std::string("{root}") + " belongs to user " + nobodyUid},
        {"a file where the hive's directory must be", false,
         [](const RegistryRoot& r) {
             ASSERT_EQ(::mkdir(r.root().c_str(), 0700), 0);
             std::ofstream(r.hive()) << "not a directory";
         },
         kKeyFailed, "DispatcherProxyServer[185] -> DISPATCHER_PROXY_SERVER: registry key {key}: Not a directory"},
        {"a directory where the value's file must be", false,
         [](const RegistryRoot& r) {
             ASSERT_EQ(std::system(("mkdir -p -m 0700 '" + r.value() + "'").c_str()), 0);
             ASSERT_EQ(std::system(("chmod -R 0700 '" + r.root() + "'").c_str()), 0);
         },
         kValueFailed, "DispatcherProxyServer[179] -> DISPATCHER_PROXY_SERVER: registry value {value}: Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0) {
            continue; // as another user we could not give the root away
        }
        RegistryRoot registry;
        c.prepare(registry);
        HostProcess host(TALVANE_VELMORA_HOST, registry.root());
        ASSERT_TRUE(host.waitForLine(c.line)) << host.transcript();
        soapwire::Connection client(17008);
        openSession(client);
        host.terminate();
        EXPECT_EQ(host.waitForExit(), 0) << host.transcript();
        std::string reason = c.reason;
        const std::string value = registry.value();
        for (const auto& name :
             {std::make_pair("{root}", registry.root()), std::make_pair("{key}", value.substr(0, value.rfind('/'))),
              std::make_pair("{value}", value)}) {
            const size_t at = reason.find(name.first);
            if (at != std::string::npos) {
                reason.replace(at, std::strlen(name.first), name.second);
            }
        }
        const std::vector<std::string> expected = {c.line, reason,
                                                   kListening + std::string("17008; port not published in ") + value};
        std::vector<std::string> lines = host.linesWith("DispatcherProxyServer[");
        for (std::string& line : lines) {
            line = line.substr(0, line.find(c.line) == 0 ? std::strlen(c.line) : std::string::npos);
        }
        EXPECT_EQ(lines, expected) << host.transcript();
    }
}

TEST_F(EndpointTest, StopAnswersAWaitingGetMessageAndClosesTheConnection) {
    RegistryRoot registry;
    HostProcess host(TALVANE_VELMORA_HOST, registry.root());
    ASSERT_TRUE(eventually([&] { return exists(registry.value()); })) << host.transcript();
    const uint16_t port = publishedPort(registry.value());
    soapwire::Connection client(port);
    const std::string token = openSession(client);
    ASSERT_TRUE(client.send(getMessage(token)));
    // The host has read the whole request once its receive queue is empty;
    // the handler is then about to wait, well before the stop reaches it.
    ASSERT_TRUE(eventually([&] { return loopback::serverHasRead(port, client.localPort()); }));

    host.terminate();
    soapwire::Reply reply = client.readReply();
    EXPECT_EQ(reply.status, 200) << reply.body;
    const soapwire::ReplyXml xml(reply.body);
    ASSERT_TRUE(xml.parsed()) << reply.body;
    EXPECT_EQ(xml.topName(), "GetMessageResponse") << reply.body;
    EXPECT_FALSE(xml.has("Topic")) << "the empty reply: " << reply.body;
    // Nothing more is read once the stop has begun: the connection ends after
    // the reply, not after the receive time-out, and the host with it.
    EXPECT_TRUE(client.closedByPeer());
    EXPECT_EQ(host.waitForExit(), 0) << host.transcript();
}

TEST_F(EndpointTest, AcceptedSocketsLingerFourSeconds) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "reading the host's socket options needs root";
    }
    startPublished();
    soapwire::Connection client(port_);
    openSession(client);
    linger setting{};
    ASSERT_TRUE(hostSocketLinger(host_->pid(), port_, client, &setting));
    EXPECT_EQ(setting.l_onoff, 1);
    EXPECT_EQ(setting.l_linger, 4);
}

TEST_F(EndpointTest, ConnectionsEndIdleAfterTheHundredthRequestAndAfterAFault) {
    struct Case {
        const char* name;
        int count; ///< how often `request` is sent, each answered
        std::string request;
        int status; ///< of the last answer
        bool probe; ///< send one more request, which must go unanswered
    };
    const Case cases[] = {
        {"idle after a request", 1, beginSession(), 200, false},
        {"the hundredth request", 100, beginSession(), 200, true},
        {"an operation's fault", 1, getMessage("00000000-0000-4000-8000-00000000dead"), 500, true},
        {"a malformed request", 1, request("<ns1:GetMessage><ns1:Request>"), 500, true},
    };
    startPublished();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        soapwire::Connection client(port_);
        for (int i = 0; i < c.count; ++i) {
            soapwire::Reply reply = client.exchange(c.request);
            ASSERT_EQ(reply.status, i + 1 == c.count ? c.status : 200) << "request " << i + 1 << ": " << reply.body;
        }
        if (c.probe) {
            client.send(beginSession());
        }
        EXPECT_TRUE(client.closedByPeer());
    }
}

TEST_F(EndpointTest, AWaitingGetMessageDoesNotDelayAnotherConnection) {
    startPublished();
    soapwire::Connection waiting(port_);
    const std::string waiter = openSession(waiting);
    soapwire::Reply subscribed = waiting.exchange(soapwire::subscribeTopic(waiter, "endpoint.parallel"));
    ASSERT_EQ(elementText(subscribed.body, "ErrorCode"), "0") << subscribed.body;
    ASSERT_TRUE(waiting.send(getMessage(waiter)));

    // Everything on the second connection is answered while the first waits:
    // the first can only return once the second has sent its message.
    soapwire::Connection other(port_);
    const std::string sender = openSession(other);
    soapwire::Reply sent = other.exchange(
        soapwire::sendText(sender, "endpoint.parallel", "00000000-0000-4000-8000-000000000001", "hello"));
    EXPECT_EQ(elementText(sent.body, "ErrorCode"), "0") << sent.body;

    soapwire::Reply delivered = waiting.readReply();
    EXPECT_EQ(delivered.status, 200) << delivered.body;
    const soapwire::ReplyXml xml(delivered.body);
    EXPECT_EQ(xml.text("Topic"), "endpoint.parallel") << delivered.body;
    EXPECT_EQ(xml.text("Text"), "hello") << delivered.body;
}

} // namespace

namespace {

/// Host CPU time so far in clock ticks, user and system.
long cpuTicks(pid_t pid) {
    std::istringstream fields(readFile("/proc/" + std::to_string(pid) + "/stat"));
    std::string text = fields.str();
    std::istringstream after(text.substr(text.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int i = 3; i <= 15 && after >> field; ++i) {
        if (i >= 14) {
            ticks += std::stol(field);
        }
    }
    return ticks;
}

/// A child process of `nobody` that opens `count` connections to the port and
/// keeps them; stillOpen() asks it how many the host has not closed.
class NobodyConnections {
public:
    NobodyConnections(uint16_t port, int count) {
        Account nobody;
        if (!nobodyAccount(nobody) || ::pipe2(ask_, O_CLOEXEC) != 0 || ::pipe2(answer_, O_CLOEXEC) != 0) {
            throw std::runtime_error("cannot set up the nobody client");
        }
        // Allocated before the fork: the child of a threaded process makes
        // system calls only.
        std::vector<int> fds(static_cast<size_t>(count), -1);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ask_[1]);
            ::close(answer_[0]);
            if (switchTo(nobody)) {
                for (int& fd : fds) {
                    fd = ::socket(AF_INET, SOCK_STREAM, 0);
                    sockaddr_in address{};
                    address.sin_family = AF_INET;
                    address.sin_port = htons(port);
                    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                        ::close(fd);
                        fd = -1;
                    }
                }
            }
            char request;
            while (::read(ask_[0], &request, 1) == 1) {
                int open = 0;
                for (int fd : fds) {
                    if (fd < 0) {
                        continue;
                    }
                    char c;
                    open += ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && errno == EAGAIN ? 1 : 0;
                }
                if (::write(answer_[1], &open, sizeof open) != sizeof open) {
                    break;
                }
            }
            ::_exit(0);
        }
        ::close(ask_[0]);
        ::close(answer_[1]);
    }
    ~NobodyConnections() {
        ::close(ask_[1]); // the child's read returns 0, and it ends
        ::waitpid(pid_, nullptr, 0);
        ::close(answer_[0]);
    }
    int stillOpen() {
        int open = -1;
        const char request = '?';
        if (::write(ask_[1], &request, 1) != 1 || ::read(answer_[0], &open, sizeof open) != sizeof open) {
            return -1;
        }
        return open;
    }

private:
    pid_t pid_ = -1;
    int ask_[2] = {-1, -1};
    int answer_[2] = {-1, -1};
};

// With room for 72 connections (an open-file limit of 200), another user gets
// at most a quarter of them however many it opens; the rest are accepted and
// closed at once, with one line. The host's own user still gets sessions, and
// at the limit the host does not spin.
TEST_F(EndpointTest, AnotherUserCannotTakeEveryConnection) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a client of another user needs root";
    }
    // The host under an open-file limit of 200, soft and hard.
    const std::string script = registry_.root() + "-host.sh";
    std::ofstream(script) << "#!/bin/sh\nulimit -n 200\nexec '" << TALVANE_VELMORA_HOST << "'\n";
    ASSERT_EQ(::chmod(script.c_str(), 0700), 0);
    host_.reset(new HostProcess(script, registry_.root()));
    ASSERT_TRUE(eventually([&] { return exists(registry_.value()); })) << host_->transcript();
    const uint16_t port = publishedPort(registry_.value());

    NobodyConnections nobody(port, 30);
    ASSERT_TRUE(host_->waitForLine("DispatcherProxyServer[186] -> DISPATCHER_PROXY_SERVER: connection limit reached"))
        << host_->transcript();
    EXPECT_TRUE(eventually([&] { return nobody.stillOpen() == 18; })) << nobody.stillOpen() << " still open";
    EXPECT_EQ(host_->linesWith("connection limit reached").size(), 1u) << host_->transcript();

    soapwire::Connection own(port);
    const std::string token = openSession(own);
    EXPECT_EQ(own.exchange(soapwire::subscribeTopic(token, "limit/own")).status, 200);

    const long ticksBefore = cpuTicks(host_->pid());
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const long ticks = cpuTicks(host_->pid()) - ticksBefore;
    std::printf("connection limit: %ld ticks of host CPU in 5 s at the limit\n", ticks);
    EXPECT_LT(ticks, ::sysconf(_SC_CLK_TCK) / 2) << "the host spins at the limit";
    // A new connection: after 5 s idle the first one meets its receive time-out.
    soapwire::Connection again(port);
    EXPECT_EQ(again.exchange(soapwire::subscribeTopic(token, "limit/own")).status, 200);
}

} // namespace
