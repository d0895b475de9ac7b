// The context life cycle over a real loopback connection: a copy takes the
// accepted socket from the listening context, releasing the copy closes that
// socket once, and ending the listening context closes the listening socket.
#include "ServiceContext.h"
#include "UniqueFd.h"
#include "support/Descriptors.h"
#include "support/Loopback.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

namespace {

using support::isOpen;

TEST(ServiceContextTest, ACopyOwnsTheAcceptedSocketAndEachEndClosesItsOwn) {
    struct soap listening;
    initListeningContext(&listening);
    ASSERT_TRUE(soap_valid_socket(soap_bind(&listening, "127.0.0.1", 0, 1)));
    const UniqueFd client(loopback::connectSocket(loopback::localEnd(listening.master)));
    ASSERT_TRUE(client.valid());
    ASSERT_TRUE(soap_valid_socket(soap_accept(&listening)));
    const int accepted = listening.socket;

    struct soap* copy = copyContext(&listening);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->socket, accepted);
    EXPECT_FALSE(soap_valid_socket(listening.socket)) << "the listening context gave the socket away";

    releaseCopy(copy);
    EXPECT_FALSE(isOpen(accepted));
    char byte = 0;
    EXPECT_EQ(::recv(client.get(), &byte, 1, 0), 0) << "the client sees the connection end";

    const int master = listening.master;
    EXPECT_TRUE(isOpen(master)) << "releasing a copy leaves the listening socket alone";
    endListeningContext(&listening);
    EXPECT_FALSE(isOpen(master));
}

} // namespace
