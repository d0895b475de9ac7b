// The server's failure paths that no client can provoke through the real
// operations: a connection's serve loop that throws, and a connection whose
// worker thread cannot be created. The server runs in-process with test
// handlers behind the contract, on the endpoint's fixed ports.
#include "DispatcherProxyServer.h"
#include "contract/RecordingHandlers.h"
#include "support/HostProcess.h"
#include "support/LogCapture.h"
#include "support/OtherUser.h"
#include "support/ReadAll.h"
#include "support/SoapRequests.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <stdexcept>

using namespace support;
using soapwire::beginSession;
using soapwire::getMessage;

namespace {

class DispatcherProxyServerTest : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("VELMORA_REGISTRY_DIR", registry_.root().c_str(), 1); }
    // VELMORA_REGISTRY_DIR stays set: the published value is removed at exit,
    // and must be removed from this root, not from a real host's registry.
    RegistryRoot registry_;
};

TEST_F(DispatcherProxyServerTest, AnExceptionFromTheServeLoopClosesThatConnectionOnly) {
    LogCapture log;
    HandlerPlan plan;
    plan.getMessage = [](struct soap*, _ns1__GetMessageResponse&) { throw std::runtime_error("handler broke"); };
    handlers::reset(plan);
    {
        DispatcherProxyServer server;
        server.start();
        ASSERT_TRUE(eventually([&] { return exists(registry_.value()); }));
        const uint16_t port = publishedPort(registry_.value());
        soapwire::Connection broken(port);
        ASSERT_TRUE(broken.send(getMessage("t")));
        EXPECT_TRUE(broken.closedByPeer()) << "the copy was released, its socket closed";
        soapwire::Connection next(port);
        EXPECT_EQ(next.exchange(beginSession()).status, 200) << "the server goes on accepting";
        server.stop(); // returns: the broken connection's worker was marked finished
    }
    const std::vector<std::string> lines = log.linesStartingWith("DispatcherProxyServer[74] ->");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("DispatcherProxyServer["), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("handler broke"), std::string::npos) << lines[0];
}

/// A byte over a pipe, each way, to step the child and the test in turn.
bool signal(int fd) {
    char c = 'x';
    return ::write(fd, &c, 1) == 1;
}
bool await(int fd) {
    char c;
    return ::read(fd, &c, 1) == 1;
}

// Root is not held to a thread limit, so the server runs in a child process
// switched to nobody, whose limit the child lowers to nothing once it listens.
TEST_F(DispatcherProxyServerTest, AConnectionWithoutAWorkerIsClosedLoggedAndAcceptingGoesOn) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run the server as nobody";
    }
    Account nobody;
    ASSERT_TRUE(nobodyAccount(nobody));
    char pattern[] = "/tmp/talvane-nobody-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string base = pattern;
    ASSERT_EQ(::chown(base.c_str(), nobody.uid, nobody.gid), 0);
    const std::string value = base + "/registry/HKEY_LOCAL_MACHINE/Software/Oskavo/Velmora/ZRP_DispatcherServicePort";

    int toChild[2], fromChild[2], logPipe[2];
    ASSERT_EQ(::pipe(toChild), 0);
    ASSERT_EQ(::pipe(fromChild), 0);
    ASSERT_EQ(::pipe(logPipe), 0);
    pid_t child = ::fork();
    if (child == 0) {
        // Only the test may hold these ends: if it goes away, the child's reads
        // see the end of the pipe and it stops instead of waiting for ever.
        ::close(toChild[1]);
        ::close(fromChild[0]);
        ::close(logPipe[0]);
        ::setenv("VELMORA_REGISTRY_DIR", (base + "/registry").c_str(), 1);
        LogCapture log;
        if (!switchTo(nobody)) {
            ::_exit(2);
        }
        handlers::reset();
        int status = 0;
        {
            DispatcherProxyServer server;
            server.start();
            if (!eventually([&] { return exists(value); })) {
                ::_exit(3);
            }
            struct rlimit limit;
            ::getrlimit(RLIMIT_NPROC, &limit);
            struct rlimit none = {0, limit.rlim_max};
            ::setrlimit(RLIMIT_NPROC, &none);
            signal(fromChild[1]);
            bool testAlive = await(toChild[0]); // the test's connection has been refused a worker
            ::setrlimit(RLIMIT_NPROC, &limit);
            if (testAlive) {
                signal(fromChild[1]);
                await(toChild[0]); // the test is done
            }
            server.stop();
        }
        const std::string lines = log.text();
        if (::write(logPipe[1], lines.data(), lines.size()) != static_cast<ssize_t>(lines.size())) {
            status = 4;
        }
        ::_exit(status);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    ::close(logPipe[1]);

    ASSERT_TRUE(await(fromChild[0]));
    const uint16_t port = publishedPort(value);
    {
        soapwire::Connection refused(port);
        ASSERT_TRUE(refused.send(beginSession()));
        EXPECT_TRUE(refused.closedByPeer()) << "the copy was released without serving";
    }
    ASSERT_TRUE(signal(toChild[1]));
    ASSERT_TRUE(await(fromChild[0]));
    {
        soapwire::Connection served(port);
        soapwire::Reply reply = served.exchange(beginSession());
        EXPECT_EQ(reply.status, 200) << "accepting went on: " << reply.body;
    }
    ASSERT_TRUE(signal(toChild[1]));
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    const std::string log = readAll(logPipe[0]);
    ::close(logPipe[0]);
    ::close(toChild[1]);
    ::close(fromChild[0]);
    EXPECT_NE(log.find("DispatcherProxyServer["), std::string::npos) << log;
    EXPECT_NE(log.find("cannot start a connection worker"), std::string::npos) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << "the line, after the one that says where: " << log;
    ASSERT_EQ(std::system(("rm -rf '" + base + "'").c_str()), 0);
}

} // namespace
