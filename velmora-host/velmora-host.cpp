// The service host: reads its configuration, loads the plugin libraries named
// on the command line (else those of [host] plugins, else libTalvane.so of the
// plugin directory), creates and starts the components they register, and runs
// until SIGINT, SIGTERM, SIGHUP or SIGQUIT.

#include "ConfigurationManager.h"
#include "LogLine.h"
#include "LongWait.h"
#include "PluginHost.h"
#include "ServiceNotifier.h"

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#ifdef VELMORA_HOST_JEMALLOC
#include <jemalloc/jemalloc.h>
#endif

// The allocator and its settings: AllocatorSettings.cpp.

namespace {

#ifdef VELMORA_HOST_JEMALLOC
/// The calling thread's allocator cache off for a long wait, and after it as
/// it was before (MALLOC_CONF may have turned caches off for the whole process).
void lightenWaitingThread(bool waiting) {
    struct Name {
        std::size_t mib[4];
        std::size_t length = 4;
        bool found;
        Name() { found = mallctlnametomib("thread.tcache.enabled", mib, &length) == 0; }
    };
    static const Name name;
    thread_local bool cachedBefore = false;
    if (!name.found) {
        return;
    }
    if (waiting) {
        bool off = false;
        std::size_t size = sizeof cachedBefore;
        if (mallctlbymib(name.mib, name.length, &cachedBefore, &size, &off, sizeof off) != 0) {
            cachedBefore = false;
        }
    } else if (cachedBefore) {
        bool on = true;
        (void)mallctlbymib(name.mib, name.length, nullptr, nullptr, &on, sizeof on);
    }
}
#endif

const char* const kUsage =
    "Usage: velmora-host [OPTION]... [LIBRARY]...\n"
    "Loads each plugin LIBRARY (default: the [host] plugins setting, else\n"
    "libTalvane.so), creates and starts one component of each type the plugins\n"
    "register, and runs until SIGINT, SIGTERM, SIGHUP or SIGQUIT, then stops,\n"
    "destroys and unloads them. SIGUSR1, SIGUSR2 and SIGALRM are ignored; SIGPIPE\n"
    "never ends the host. A LIBRARY without a slash is taken from the plugin\n"
    "directory when it is there, else from the library search path. The plugin\n"
    "directory: the [host] plugin_dir setting, else " VELMORA_PLUGIN_DIR_FROM_HOST
    "\n"
    "relative to this executable when that exists, else this executable's folder.\n"
    "\n"
    "  -c, --config FILE  read the configuration from FILE (default: $VELMORA_CONFIG,\n"
    "                     else /etc/velmora/velmora-host.conf for root, else\n"
    "                     ~/.config/velmora/velmora-host.conf)\n"
    "  -h, --help         show this help and exit\n"
    "  -V, --version      show the version and exit\n"
    "\n"
    "Exit status: 0 after a stop by signal, 1 when the configuration is refused or\n"
    "a library cannot be loaded or registered or a component cannot be started,\n"
    "2 for a usage error.\n";

/// This executable's folder, with a trailing slash; empty when it cannot be
/// found.
std::string executableFolder() {
    char path[PATH_MAX];
    ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) {
        return std::string();
    }
    std::string executable(path, static_cast<size_t>(length));
    return executable.substr(0, executable.rfind('/') + 1);
}

bool isDirectory(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

/// The folder plugins named without a slash come from, with a trailing slash.
/// An installed host keeps them apart from itself; a build tree puts
/// everything in one folder.
/// The settings of [host]; a key not among them is a typo to be told, not ignored.
const char* const kHostKeys[] = {"plugins", "plugin_dir", "metrics_readers"};

/// Empty when every key of [host] is known; else the first one that is not.
std::string unknownHostKey(const ConfigurationManager& configuration) {
    for (const std::string& key : configuration.keys("host")) {
        if (std::find(std::begin(kHostKeys), std::end(kHostKeys), key) == std::end(kHostKeys)) {
            return key;
        }
    }
    return "";
}

std::string pluginDirectory(const ConfigurationManager& configuration) {
    std::string configured = configuration.getString("host", "plugin_dir");
    if (!configured.empty()) {
        return configured.back() == '/' ? configured : configured + '/';
    }
    const std::string folder = executableFolder();
    if (folder.empty()) {
        return folder;
    }
    char* installed = ::realpath((folder + VELMORA_PLUGIN_DIR_FROM_HOST).c_str(), nullptr);
    if (installed == nullptr) {
        return folder;
    }
    const std::string directory = std::string(installed) + '/';
    std::free(installed);
    return isDirectory(directory) ? directory : folder;
}

/// A library name without a slash, taken from the plugin directory when it is
/// there; otherwise the name as given, for the library search path.
std::string resolveLibrary(const std::string& directory, const std::string& name) {
    if (name.find('/') != std::string::npos) {
        return name;
    }
    const std::string inDirectory = directory + name;
    return ::access(inDirectory.c_str(), F_OK) == 0 ? inDirectory : name;
}

const char* const kBaseName = "velmora-host";
/// The numbers of this source's log lines: fixed, as operators know them.
enum Line : int {
    ConfigurationRefused = 80,
    ConfigurationRead = 84,
    NoConfiguration = 86,
    LoadFailed = 93,
    StartFailed = 99,
    Running = 105,
    Stopping = 108,
    SignalIgnored = 109,
    Stopped = 111,
};

/// The signals the host waits for: each either stops it cleanly or is ignored,
/// so none of them ends it with its default action and leaves its registry
/// value behind.
struct HandledSignal {
    int number;
    const char* name;
    bool stops;
};
const HandledSignal kSignals[] = {
    {SIGINT, "SIGINT", true},    {SIGTERM, "SIGTERM", true},  {SIGHUP, "SIGHUP", true},    {SIGQUIT, "SIGQUIT", true},
    {SIGUSR1, "SIGUSR1", false}, {SIGUSR2, "SIGUSR2", false}, {SIGALRM, "SIGALRM", false},
};

const HandledSignal* handledSignal(int number) {
    for (const HandledSignal& handled : kSignals) {
        if (handled.number == number) {
            return &handled;
        }
    }
    return nullptr;
}

} // namespace

int main(int argc, char** argv) {
    // Each client connection takes descriptors; the soft limit (often 1,024)
    // would let a few hundred clients, or one other local user, use them up.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    // Blocked before any thread exists, so that every thread inherits the mask and
    // the signals wait for sigwait below instead of killing a plugin's thread.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    for (const HandledSignal& handled : kSignals) {
        sigaddset(&stopSignals, handled.number);
    }
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // A peer that closes its socket must cost a plugin an error, not the process.
    std::signal(SIGPIPE, SIG_IGN);
#ifdef VELMORA_HOST_JEMALLOC
    setLongWaitHook(&lightenWaitingThread);
#endif

    std::vector<std::string> libraries;
    std::string configPath;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (optionsEnded || argument.empty() || argument[0] != '-') {
            libraries.push_back(argument);
        } else if (argument == "--") {
            optionsEnded = true;
        } else if (argument == "-c" || argument == "--config") {
            if (i + 1 == argc || argv[i + 1][0] == '\0') {
                std::fprintf(stderr, "velmora-host: %s needs a FILE\n%s", argument.c_str(), kUsage);
                return 2;
            }
            configPath = argv[++i];
        } else if (argument.rfind("--config=", 0) == 0 && argument.size() > 9) {
            configPath = argument.substr(9);
        } else if (argument == "-h" || argument == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (argument == "-V" || argument == "--version") {
            std::printf("velmora-host %s\n", VELMORA_HOST_VERSION);
            return 0;
        } else {
            std::fprintf(stderr, "velmora-host: unknown option %s\n%s", argument.c_str(), kUsage);
            return 2;
        }
    }

    ConfigurationManager* configuration = ConfigurationManager::getDefaultInstance();
    bool optional = false;
    configPath = ConfigurationManager::choosePath(configPath, optional);
    std::string error, note;
    if (!configuration->load(configPath, optional, error, &note)) {
        logLine(kBaseName, ConfigurationRefused, "velmora-host: giving up: " + error);
        return 1;
    }
    const std::string unknown = unknownHostKey(*configuration);
    if (!unknown.empty()) {
        logLine(kBaseName, ConfigurationRefused,
                "velmora-host: giving up: configuration " + configuration->source() + ": [host] " + unknown +
                    " is not a setting of the host (a typo?)");
        return 1;
    }
    if (!note.empty()) {
        logLine(kBaseName, NoConfiguration, "velmora-host: " + note);
    }
    if (!configuration->source().empty()) {
        logLine(kBaseName, ConfigurationRead, "velmora-host: configuration read from " + configuration->source());
    }
    if (libraries.empty()) {
        libraries = configuration->getList("host", "plugins");
    }
    const std::string plugins = pluginDirectory(*configuration);
    for (std::string& library : libraries) {
        library = resolveLibrary(plugins, library);
    }
    if (libraries.empty()) {
        libraries.push_back(plugins + "libTalvane.so");
    }

    PluginHost host;
    for (const std::string& library : libraries) {
        if (!host.load(library)) {
            logLine(kBaseName, LoadFailed,
                    "velmora-host: giving up: " + library + " could not be loaded or registered");
            host.shutdown();
            return 1;
        }
    }
    if (!host.startComponents()) {
        logLine(kBaseName, StartFailed, "velmora-host: giving up: a component could not be started");
        host.shutdown();
        return 1;
    }

    announceReadiness();
    logLine(kBaseName, Running, "velmora-host: running; SIGINT, SIGTERM, SIGHUP or SIGQUIT stops");
    for (;;) {
        int received = 0;
        if (sigwait(&stopSignals, &received) != 0) {
            continue;
        }
        const HandledSignal* handled = handledSignal(received);
        if (handled == nullptr) {
            continue;
        }
        if (handled->stops) {
            logLine(kBaseName, Stopping, std::string("velmora-host: received ") + handled->name + ", stopping");
            break;
        }
        logLine(kBaseName, SignalIgnored, std::string("velmora-host: received ") + handled->name + ", ignored");
    }
    // Not waited for: a supervisor that stopped reading after READY=1 must
    // not keep the host from stopping.
    notifyServiceManagerNow("STOPPING=1");
    host.shutdown();
    logLine(kBaseName, Stopped, "velmora-host: stopped");
    return 0;
}
