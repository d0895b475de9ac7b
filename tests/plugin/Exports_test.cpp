// The plugin library shows the host its entry point and the session manager's
// singleton, and nothing else.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

TEST(ExportsTest, OnlyTheEntryPointAndTheSingletonAreExported) {
    const std::string command = std::string("nm -D --defined-only -C '") + TALVANE_PLUGIN + "'";
    FILE* nm = ::popen(command.c_str(), "r");
    ASSERT_NE(nm, nullptr);
    std::set<std::string> names;
    char line[1024];
    while (std::fgets(line, sizeof line, nm) != nullptr) {
        std::string entry(line);
        entry.erase(entry.find_last_not_of('\n') + 1);
        // "<address> <kind> <name>"
        const size_t name = entry.find(' ', entry.find(' ') + 1);
        ASSERT_NE(name, std::string::npos) << entry;
        names.insert(entry.substr(name + 1));
    }
    ASSERT_EQ(::pclose(nm), 0);
    EXPECT_EQ(names.count("PF_initPlugin"), 1u);
    EXPECT_EQ(names.count("Singleton<_SessionManager>::instance()"), 1u);
    EXPECT_EQ(names.count("Singleton<_SessionManager>::m_instance"), 1u);
    for (const std::string& exported : names) {
        SCOPED_TRACE(exported);
        EXPECT_TRUE(exported == "PF_initPlugin" || exported.rfind("Singleton<_SessionManager>::", 0) == 0);
    }
}
