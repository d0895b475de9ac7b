// A plugin for the service host's tests. It appends each step of its life cycle
// as a line to the file named by VELMORA_TEST_PLUGIN_LOG; VELMORA_TEST_PLUGIN_MODE
// picks a behaviour: "" (one type, "Lifecycle"), "two" (types "LifecycleA" and
// "LifecycleB"), "badversion" (registers interface version 2, which the host
// refuses), "nullinit" (returns null without registering), "createfails"
// (createComponent returns null).

#include "HostServices.h"
#include "IComponent.h"
#include "LogLine.h"

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

/// The number of the one log line; the test matches the base name only.
const int kStartedLine = 47;

void record(const std::string& step) {
    const char* path = std::getenv("VELMORA_TEST_PLUGIN_LOG");
    if (!path) {
        return;
    }
    int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    std::string line = step + "\n";
    ssize_t written = ::write(fd, line.data(), line.size());
    (void)written;
    ::close(fd);
}

std::string mode() {
    const char* value = std::getenv("VELMORA_TEST_PLUGIN_MODE");
    return value ? value : "";
}

class LifecycleComponent : public IComponent {
public:
    explicit LifecycleComponent(std::string typeName) : name(std::move(typeName)) {}
    ~LifecycleComponent() override { record("destroy " + name); }
    void start() override {
        record("start " + name);
        // Through the host's own logger: one logger in the process.
        logLine("LifecyclePlugin", kStartedLine, "started " + name);
    }
    void stop() override { record("stop " + name); }
    void extension1() override {}
    void extension2() override {}

private:
    const std::string name;
};

template <const char* Name>
void* create(void*) {
    if (mode() == "createfails") {
        record("create failed");
        return nullptr;
    }
    record(std::string("create ") + Name);
    return static_cast<IComponent*>(new LifecycleComponent(Name));
}

int32_t destroy(void* object) {
    if (!object) {
        return -1;
    }
    delete static_cast<IComponent*>(object);
    return 0;
}

int32_t exitPlugin() {
    record("exit");
    return 0;
}

// Runs when the host unloads the library.
struct UnloadRecorder {
    ~UnloadRecorder() { record("unload"); }
} unloadRecorder;

char lifecycle[] = "Lifecycle";
char lifecycleA[] = "LifecycleA";
char lifecycleB[] = "LifecycleB";

bool registerOne(HostServices* host, const char* name, CreateComponentFn createFn, int32_t major) {
    TypeRegistration registration;
    registration.versionMajor = major;
    registration.versionMinor = 0;
    registration.createComponent = createFn;
    registration.destroyComponent = destroy;
    registration.objectKind = 1;
    int32_t status = host->registerType(name, &registration);
    record(std::string("register ") + name + " " + std::to_string(status));
    return status >= 0;
}

} // namespace

extern "C" __attribute__((visibility("default"))) PluginExitFn PF_initPlugin(HostServices* host) {
    record("init");
    const std::string how = mode();
    if (how == "nullinit") {
        return nullptr;
    }
    if (how == "two") {
        if (!registerOne(host, lifecycleA, create<lifecycleA>, 1) ||
            !registerOne(host, lifecycleB, create<lifecycleB>, 1)) {
            return nullptr;
        }
        return exitPlugin;
    }
    if (!registerOne(host, lifecycle, create<lifecycle>, how == "badversion" ? 2 : 1)) {
        return nullptr;
    }
    return exitPlugin;
}
