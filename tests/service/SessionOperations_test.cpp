// BeginSession and EndSession through the real serve loop: authorization by
// the connection's real TCP row, fresh tokens, ending a session and waking a
// GetMessage that waits on it.

#include "OperationsFixture.h"
#include "support/OtherUser.h"
#include "support/ReadAll.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace ops {
namespace {

using SessionOperationsTest = OperationsTest;

TEST_F(SessionOperationsTest, AuthorizedCallerGetsAFreshTokenEachTime) {
    soapwire::Connection connection(server.port());
    const ParsedReply first = call(connection, "");
    const ParsedReply second = call(connection, "");
    ASSERT_FALSE(first.isFault()) << first.raw.body;
    ASSERT_FALSE(second.isFault()) << second.raw.body;
    EXPECT_EQ(soapwire::localName(first.top()), "BeginSessionResponse");
    const std::string a = soapwire::child(first.response(), "Token").text().get();
    const std::string b = soapwire::child(second.response(), "Token").text().get();
    EXPECT_TRUE(UUId::checkValid(a)) << a;
    EXPECT_TRUE(UUId::checkValid(b)) << b;
    EXPECT_NE(a, b);
    // Both sessions are open and usable on their own.
    EXPECT_EQ(call(subscriptionBody("SubscribeTopic", a, "session.a")).errorCode(), 0);
    EXPECT_EQ(call(subscriptionBody("SubscribeTopic", b, "session.b")).errorCode(), 0);
    EXPECT_TRUE(serviceLines().empty());
}

// The caller is a real process of another user, so the refusal comes from the
// real TCP table and the real process owner, not from a stand-in.
TEST_F(SessionOperationsTest, CallerOfAnotherUserIsRefused) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "running a client as another user needs root";
    }
    support::Account nobody;
    ASSERT_TRUE(support::nobodyAccount(nobody));
    const std::string request = soapwire::beginSession();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    int toParent[2];
    ASSERT_EQ(::pipe(toParent), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only system calls from here: the parent has other threads.
        ::close(toParent[0]);
        if (!support::switchTo(nobody)) {
            ::_exit(2);
        }
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval patience{20, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
            ::_exit(3);
        }
        // A fault ends the connection, so the reply runs up to the close.
        char chunk[4096];
        ssize_t n;
        while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0) {
            if (::write(toParent[1], chunk, static_cast<size_t>(n)) != n) {
                ::_exit(4);
            }
        }
        ::_exit(0);
    }
    ::close(toParent[1]);
    const std::string raw = readAll(toParent[0]);
    ::close(toParent[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    const soapwire::ReplyXml reply(soapwire::httpBody(raw));
    ASSERT_TRUE(reply.parsed()) << raw;
    ASSERT_TRUE(reply.isFault()) << raw;
    EXPECT_EQ(reply.faultText(), "Authorization failed");
    EXPECT_EQ(reply.faultCode(), "SOAP-ENV:Client");
    // Found and compared: a refusal by comparison writes no line.
    EXPECT_TRUE(serviceLines().empty());
}

TEST_F(SessionOperationsTest, EndSessionEndsItOnce) {
    const std::string token = beginSession();
    const ParsedReply ended = call(tokenBody("EndSession", token));
    EXPECT_EQ(ended.raw.status, 200);
    EXPECT_FALSE(soapwire::firstElement(ended.body())) << ended.raw.body;
    EXPECT_TRUE(serviceLines().empty());

    const ParsedReply again = call(tokenBody("EndSession", token));
    ASSERT_TRUE(again.isFault()) << again.raw.body;
    EXPECT_EQ(again.faultText(), "Invalid SessionToken");
    EXPECT_EQ(serviceLines(), std::vector<std::string>{"ServiceImplementation[644] -> TALVANE: Invalid SessionToken"});
}

TEST_F(SessionOperationsTest, EndSessionWakesAGetMessageWaitingOnIt) {
    const std::string token = beginSession();
    soapwire::Connection waiting(server.port());
    ASSERT_TRUE(waiting.send(soapwire::getMessage(token)));
    waitForWaiter(token);

    EXPECT_FALSE(call(tokenBody("EndSession", token)).isFault());

    const ParsedReply woken(waiting.readReply());
    ASSERT_TRUE(woken.parsed()) << woken.raw.body;
    EXPECT_EQ(soapwire::localName(woken.top()), "GetMessageResponse") << woken.raw.body;
    EXPECT_FALSE(woken.response()) << woken.raw.body;
    EXPECT_TRUE(serviceLines().empty());
}

} // namespace
} // namespace ops
