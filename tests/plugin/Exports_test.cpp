// The plugin library shows the host its entry point and the members of the
// session manager's singleton, and nothing else.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

namespace {

/// The names of the dynamic symbols that `library` defines, as the linker
/// writes them (mangled).
std::set<std::string> exportedNames(const std::string& library) {
    const std::string command = "nm -D --defined-only '" + library + "'";
    std::set<std::string> names;
    FILE* nm = ::popen(command.c_str(), "r");
    EXPECT_NE(nm, nullptr);
    if (nm == nullptr) {
        return names;
    }
    char line[1024];
    while (std::fgets(line, sizeof line, nm) != nullptr) {
        std::string entry(line);
        entry.erase(entry.find_last_not_of('\n') + 1);
        // "<address> <kind> <name>"
        const size_t name = entry.find(' ', entry.find(' ') + 1);
        EXPECT_NE(name, std::string::npos) << entry;
        if (name != std::string::npos) {
            names.insert(entry.substr(name + 1));
        }
    }
    EXPECT_EQ(::pclose(nm), 0);
    return names;
}

TEST(ExportsTest, OnlyTheEntryPointAndTheSingletonAreExported) {
    const std::string singleton = "_ZN9SingletonI15_SessionManagerE";
    const std::set<std::string> names = exportedNames(TALVANE_PLUGIN);
    const struct {
        const char* what;
        std::string symbol;
    } required[] = {
        {"entry point", "PF_initPlugin"},
        {"constructor", singleton + "C1Ev"},
        {"destructor", singleton + "D1Ev"},
        {"instance()", singleton + "8instanceEv"},
        {"m_instance", singleton + "10m_instanceE"},
        {"m_mutex", singleton + "7m_mutexE"},
    };
    for (const auto& r : required) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(names.count(r.symbol), 1u);
    }
    for (const std::string& exported : names) {
        SCOPED_TRACE(exported);
        EXPECT_TRUE(exported == "PF_initPlugin" || exported.rfind(singleton, 0) == 0);
    }
}

} // namespace
