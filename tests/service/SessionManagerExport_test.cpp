// The host reaches the session manager's singleton through exported symbols of a
// library built with hidden visibility. This loads such a library, made of the
// session manager's and the delivery's objects only, and looks the symbols up.
#include <gtest/gtest.h>

#include <dlfcn.h>

namespace {

TEST(SessionManagerExportTest, SingletonMembersAreExportedAndNothingElse) {
    void* library = dlopen(SESSIONS_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, library) << dlerror();

    const struct {
        const char* what;
        const char* symbol;
        bool exported;
    } symbols[] = {
        {"constructor", "_ZN9SingletonI15_SessionManagerEC1Ev", true},
        {"destructor", "_ZN9SingletonI15_SessionManagerED1Ev", true},
        {"instance()", "_ZN9SingletonI15_SessionManagerE8instanceEv", true},
        {"m_instance", "_ZN9SingletonI15_SessionManagerE10m_instanceE", true},
        {"m_mutex", "_ZN9SingletonI15_SessionManagerE7m_mutexE", true},
        {"createSession", "_ZN15_SessionManager13createSessionB5cxx11Ev", false},
        {"delegate's getMessage", "_ZN22DispatcherDelegateImpl10getMessageEv", false},
    };
    for (const auto& s : symbols) {
        SCOPED_TRACE(s.what);
        EXPECT_EQ(s.exported, dlsym(library, s.symbol) != nullptr);
    }
    dlclose(library);
}

} // namespace
