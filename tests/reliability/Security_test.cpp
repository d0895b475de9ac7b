// Session tokens are random version 4 UUIDs, never repeated: 2,000 of them from
// the session manager that BeginSession calls. (The load test checks the tokens
// the real endpoint hands out the same way, and that none reaches its log.)
//
// The other two guards have their tests beside their code: a registry root
// planted by another user is refused in tests/platform/Registry_test.cpp
// (RefusesTreesOthersCouldWriteOrThatAreNotDirectories), and a caller running
// under another user is refused in tests/service/CallerIdentification_test.cpp
// (RefusesClientOfAnotherUserWithoutALine,
// RefusesAnotherUserSharingTheLocalEndOfOurOwnSocket).
#include "SessionManager.h"
#include "TokenForm.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace reliability {
namespace {

TEST(SecurityTest, TwoThousandTokensAreDistinctVersion4Uuids) {
    _SessionManager* sessions = Singleton<_SessionManager>::instance();
    std::vector<std::string> tokens;
    std::set<std::string> distinct;
    for (int i = 0; i < 2000; ++i) {
        tokens.push_back(sessions->createSession());
        EXPECT_TRUE(isVersion4Text(tokens.back())) << "not a lower-case version 4 UUID: '" << tokens.back() << "'";
        EXPECT_TRUE(distinct.insert(tokens.back()).second) << "repeated";
    }
    EXPECT_EQ(distinct.size(), 2000u);
    for (const std::string& token : tokens) {
        sessions->removeSession(token);
    }
}

} // namespace
} // namespace reliability
