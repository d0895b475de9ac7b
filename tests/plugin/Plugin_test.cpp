// The built plugin library as a host meets it: loaded with dlopen, registered
// through a test host, its component driven through the life cycle.
#include "HostServices.h"
#include "IComponent.h"
#include "support/HostProcess.h"
#include "support/LogCapture.h"
#include "support/Loopback.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <memory>
#include <thread>

using namespace support;
using loopback::connects;

namespace {

/// What the test host's registerType saw, and what it answers.
struct Registrar {
    int32_t answer = 0;
    int calls = 0;
    std::string typeName;
    TypeRegistration record{};
};
Registrar registrar;

int32_t recordRegistration(const char* typeName, const TypeRegistration* registration) {
    ++registrar.calls;
    registrar.typeName = typeName;
    registrar.record = *registration;
    return registrar.answer;
}

int threadCount() {
    // A sanitizer's runtime starts a helper thread of its own at the process's
    // first thread creation; make that happen before any count is taken.
    static const bool runtimeThreadsStarted = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)runtimeThreadsStarted;
    int count = 0;
    DIR* dir = ::opendir("/proc/self/task");
    while (struct dirent* entry = ::readdir(dir)) {
        count += entry->d_name[0] != '.';
    }
    ::closedir(dir);
    return count;
}

/// The plugin, loaded for one test and unloaded at its end; log lines captured.
class PluginTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("VELMORA_REGISTRY_DIR", registry_.root().c_str(), 1);
        library_ = ::dlopen(TALVANE_PLUGIN, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library_, nullptr) << ::dlerror();
        init_ = reinterpret_cast<PluginInitFn>(::dlsym(library_, "PF_initPlugin"));
        ASSERT_NE(init_, nullptr);
        registrar = Registrar();
        host_.hostContext = nullptr;
        host_.registerType = &recordRegistration;
    }
    void TearDown() override {
        unload();
        // VELMORA_REGISTRY_DIR stays set: the plugin removes its value from
        // this (by then deleted) root when the process ends, never from the
        // registry of a host that may run on this machine.
    }
    void unload() {
        if (library_ != nullptr) {
            ::dlclose(library_);
            library_ = nullptr;
        }
    }
    std::vector<std::string> lines() { return log_.lines(); }
    /// A component made through the registration record.
    IComponent* create() {
        registrar.answer = 0;
        EXPECT_NE(init_(&host_), nullptr);
        return static_cast<IComponent*>(registrar.record.createComponent(nullptr));
    }

    RegistryRoot registry_;
    LogCapture log_;
    void* library_ = nullptr;
    PluginInitFn init_ = nullptr;
    HostServices host_{};
};

TEST_F(PluginTest, RegistersTheTypeAndHonoursARefusal) {
    struct Case {
        int32_t answer;
        bool accepted;
    };
    const Case cases[] = {{-1, false}, {-100, false}, {0, true}, {7, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE("registerType answers " + std::to_string(c.answer));
        registrar = Registrar();
        registrar.answer = c.answer;
        PluginExitFn exit = init_(&host_);
        EXPECT_EQ(registrar.calls, 1);
        EXPECT_EQ(registrar.typeName, "Talvane");
        EXPECT_EQ(registrar.record.versionMajor, 1);
        EXPECT_EQ(registrar.record.versionMinor, 0);
        EXPECT_EQ(registrar.record.objectKind, 1);
        EXPECT_NE(registrar.record.createComponent, nullptr);
        EXPECT_NE(registrar.record.destroyComponent, nullptr);
        if (c.accepted) {
            ASSERT_NE(exit, nullptr);
            EXPECT_EQ(exit(), 0);
        } else {
            EXPECT_EQ(exit, nullptr);
        }
    }
    EXPECT_TRUE(lines().empty());
}

TEST_F(PluginTest, ComponentsThatAreNeverStartedTouchNoServer) {
    SKIP_UNLESS_PORTS_FREE(17008, 17008);
    IComponent* component = create();
    ASSERT_NE(component, nullptr);
    EXPECT_EQ(registrar.record.destroyComponent(nullptr), -1);
    const int threads = threadCount();
    component->stop();
    component->extension1();
    component->extension2();
    EXPECT_EQ(threadCount(), threads);
    EXPECT_EQ(registrar.record.destroyComponent(component), 0);
    EXPECT_FALSE(exists(registry_.root())) << "nothing was published";
    EXPECT_FALSE(connects("127.0.0.1", 17008));
    EXPECT_TRUE(lines().empty());
}

TEST_F(PluginTest, StartsOnceStopsOnceAndKeepsThePortPublished) {
    SKIP_UNLESS_PORTS_FREE(17008, 17008);
    IComponent* component = create();
    ASSERT_NE(component, nullptr);
    const int threads = threadCount();
    component->start();
    EXPECT_EQ(threadCount(), threads + 1) << "the accept thread";
    component->start();
    EXPECT_EQ(threadCount(), threads + 1) << "a second start makes no second accept thread";
    ASSERT_TRUE(eventually([&] { return exists(registry_.value()); }));
    EXPECT_TRUE(connects("127.0.0.1", 17008));

    component->stop();
    EXPECT_FALSE(connects("127.0.0.1", 17008)) << "stop returns once the socket is closed";
    component->stop();
    EXPECT_EQ(readFile(registry_.value()), "REG_DWORD 17008\n") << "a stop leaves the value";

    // Threads of the host's bus may have come meanwhile; none of ours is left.
    const int stopped = threadCount();
    component->start();
    EXPECT_LE(threadCount(), stopped) << "a stopped component is not started again";
    EXPECT_FALSE(connects("127.0.0.1", 17008));

    EXPECT_EQ(registrar.record.destroyComponent(component), 0);
    EXPECT_TRUE(exists(registry_.value())) << "destroying the component leaves the value too";
    // The one line says where the endpoint listens, for the one start.
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_EQ(lines()[0],
              "DispatcherProxyServer[288] -> DISPATCHER_PROXY_SERVER: listening on 127.0.0.1:17008; "
              "port published in " +
                  registry_.value());
    // The value goes when the library is unloaded, which for a library whose
    // singleton is never destroyed is at process exit: EndpointTest shows it.
}

TEST_F(PluginTest, DestroyingAStartedComponentStopsIt) {
    SKIP_UNLESS_PORTS_FREE(17008, 17008);
    IComponent* component = create();
    component->start();
    ASSERT_TRUE(eventually([&] { return exists(registry_.value()); }));
    EXPECT_EQ(registrar.record.destroyComponent(component), 0);
    EXPECT_FALSE(connects("127.0.0.1", 17008));
}

} // namespace
