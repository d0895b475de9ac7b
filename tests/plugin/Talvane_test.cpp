// The component's exception guard: a start that fails leaves log lines and
// returns, and the next start tries again.
#include "Talvane.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Calls of either failing factory; each case sets it back to zero before it builds its component.
int attempts = 0;

DispatcherProxyServer* failWithStandardException() {
    ++attempts;
    throw std::runtime_error("no thread for the endpoint");
}

DispatcherProxyServer* failWithOtherException() {
    ++attempts;
    // An int is not derived from std::exception, so only a catch-all handler stops it.
    throw 42;
}

TEST(TalvaneTest, AFailingStartIsLoggedAndSwallowed) {
    struct Case {
        const char* name;
        Talvane::ServerFactory factory;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"standard exception",
         &failWithStandardException,
         {"Talvane[90] -> Talvane: Exception caught.", "Talvane[91] -> no thread for the endpoint"}},
        {"any other exception", &failWithOtherException, {"Talvane[95] -> Talvane: Unknown exception caught."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One capture for each case, so the comparison below sees this case's lines alone.
        support::LogCapture log;
        attempts = 0;
        {
            Talvane component(c.factory);
            EXPECT_NO_THROW(component.start());
            // Compared before the second start, whose own failure may log again.
            EXPECT_EQ(log.lines(), c.lines);
            component.start();
            EXPECT_EQ(attempts, 2) << "no server came of the first start, so the second tries again";
            // No server exists at this point, so stop has to cope with having nothing to stop.
            component.stop();
        }
    }
}

} // namespace
