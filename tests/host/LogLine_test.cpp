/*
 * Checks with a table of cases that formatLogLine joins a base name, a line number and a text as
 * "base[line] -> text".
 */
#include "LogLine.h"

#include <gtest/gtest.h>

TEST(LogLineTest, FormatsBaseLineAndText) {
    struct Case {
        const char* base;
        int line;
        const char* text;
        const char* expected;
    };
    // The text goes in as it is: empty text leaves the trailing space, outer spaces stay, and an
    // arrow or brackets inside are not escaped.
    const Case cases[] = {
        {"ServiceImplementation", 367, "TALVANE: Invalid SessionToken",
         "ServiceImplementation[367] -> TALVANE: Invalid SessionToken"},
        {"Talvane", 90, "Talvane: Exception caught.", "Talvane[90] -> Talvane: Exception caught."},
        {"Talvane", 91, "", "Talvane[91] -> "},
        {"X", 0, "a -> b [1]", "X[0] -> a -> b [1]"},
        {"DispatcherProxyServer", 12345, "  spaced  ", "DispatcherProxyServer[12345] ->   spaced  "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(formatLogLine(c.base, c.line, c.text), c.expected);
    }
}
