// Runs the real velmora-host executable as a child process with the test plugins:
// readiness through NOTIFY_SOCKET, a stop signal, and the plugin's own record of
// its life cycle.

#include "support/Patience.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct Outcome {
    int exitStatus = -1; ///< -1 when the host did not exit normally
    bool ready = false;  ///< READY=1 arrived
    std::string output;  ///< standard output and error together
    std::vector<std::string> stepsAtReady;
};

// A file that cannot be opened yields an empty list, not an error. The cases that expect no steps
// rely on this: the plugin creates the log at its first record, so a host that stopped earlier
// leaves no file at all.
std::vector<std::string> readLines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

// The copy gets mode 0700 because a newly created file has no execute permission, and one of the
// copies is the host itself. The stream is closed before that, since Linux refuses to execute a
// file that is still open for writing.
void copyFile(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
    out.close();
    ::chmod(to.c_str(), 0700);
}

// Gives a test its own temporary directory, which holds the plugin's step log, the notification
// socket and whatever files the test adds. The run overloads start the host against that directory
// and report the result as an Outcome.
class ServiceHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = ::testing::TempDir() + "velmora-host-test.XXXXXX";
        // mkdtemp overwrites the six X characters in place, so it needs a writable,
        // null-terminated buffer; dir then takes the finished name from it.
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        ASSERT_NE(::mkdtemp(buffer.data()), nullptr);
        dir = buffer.data();
        stepsFile = dir + "/steps";
    }

    void TearDown() override {
        // rmdir removes nothing but an empty directory, so a file that a helper puts there has to
        // be listed in created or the directory stays behind.
        for (const std::string& file : created) {
            ::unlink(file.c_str());
        }
        ::unlink(stepsFile.c_str());
        ::unlink((dir + "/notify").c_str());
        ::rmdir(dir.c_str());
    }

    std::string placeInDir(const std::string& from, const std::string& name) {
        std::string to = dir + "/" + name;
        copyFile(from, to);
        created.push_back(to);
        return to;
    }

    // Starts the host with the arguments; when stopSignal is nonzero, waits for its
    // readiness and sends the signal. Then collects its output and exit status.
    Outcome run(const std::string& binary, const std::vector<std::string>& args, int stopSignal,
                const std::string& mode = "") {
        // Zero becomes an empty list, which means readiness is not awaited and the run lasts until
        // the host ends by itself. SIGTERM becomes a list of one.
        return run(binary, args, stopSignal == 0 ? std::vector<int>{} : std::vector<int>{stopSignal}, mode);
    }

    // As above, sending each of `signals` in turn once the host is ready.
    Outcome run(const std::string& binary, const std::vector<std::string>& args, const std::vector<int>& signals,
                const std::string& mode = "") {
        // Prepares the socket, pipe, environment and arguments, forks the host, then serves its
        // output and readiness message in one poll loop. The loop ends at end of output or at the
        // deadline; after that the child is reaped and its exit status stored.
        Outcome outcome;
        const std::string notifyPath = dir + "/notify";
        // The socket is bound before the fork, so the address exists by the time the host can
        // report readiness. A datagram socket keeps the message whole, which lets a single recv be
        // compared with the full text.
        int notify = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        EXPECT_GE(notify, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", notifyPath.c_str());
        EXPECT_EQ(::bind(notify, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << errno;

        // Close-on-exec removes both original descriptors from the host at execve. The copies that
        // dup2 makes on standard output and error do not inherit the flag and stay open.
        int output[2];
        EXPECT_EQ(::pipe2(output, O_CLOEXEC), 0);

        std::vector<std::string> envStrings = {"NOTIFY_SOCKET=" + notifyPath, "VELMORA_TEST_PLUGIN_LOG=" + stepsFile,
                                               "VELMORA_TEST_PLUGIN_MODE=" + mode};
        // Entries of the test's own environment that would clash with the three set above are left
        // out, so the host sees one value for each name. The rest is passed on, including
        // VELMORA_CONFIG when a test has set it.
        for (char** e = environ; *e; ++e) {
            std::string entry = *e;
            if (entry.rfind("NOTIFY_SOCKET=", 0) != 0 && entry.rfind("VELMORA_TEST_PLUGIN_", 0) != 0) {
                envStrings.push_back(entry);
            }
        }
        std::vector<char*> envp;
        // envp points into the strings of envStrings, so that vector must not change from here
        // until execve. The same holds for argv and argStrings below.
        for (std::string& s : envStrings) {
            envp.push_back(&s[0]);
        }
        envp.push_back(nullptr);
        std::vector<std::string> argStrings = {binary};
        argStrings.insert(argStrings.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& s : argStrings) {
            argv.push_back(&s[0]);
        }
        argv.push_back(nullptr);

        // All strings and pointer arrays are built before the fork, leaving the child just dup2,
        // execve and _exit. If execve fails, the child ends with 127, which shows up as
        // outcome.exitStatus.
        pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(output[1], STDOUT_FILENO);
            ::dup2(output[1], STDERR_FILENO);
            ::execve(binary.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        // The parent has to give up its write end of the pipe next. While it held one, read would
        // not report end of file after the host's exit, and the loop would run to the deadline.
        EXPECT_GT(pid, 0);
        ::close(output[1]);

        // One deadline covers the whole run; output that keeps arriving does not extend it.
        const auto deadline = std::chrono::steady_clock::now() + support::kPatience;
        auto msLeft = [&] {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // Clamped at zero because poll takes a negative timeout as "wait without limit". With
            // 5 ms past the deadline, left is -5 and the result is 0.
            return static_cast<int>(std::max<long long>(0, left.count()));
        };
        bool outputOpen = true;
        // Without signals to send there is nothing to wait for on the socket, so this starts as
        // true and the loop polls the pipe alone.
        bool signalled = signals.empty();
        while (outputOpen && msLeft() > 0) {
            pollfd fds[2] = {{output[0], POLLIN, 0}, {notify, POLLIN, 0}};
            // A count of 1 hides the socket once the signals are out. Its revents then keeps the 0
            // it was initialised with, as fds is built anew in each round.
            int n = ::poll(fds, signalled ? 1 : 2, msLeft());
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // Tests for any event, not just POLLIN: when the last writer has closed an empty pipe,
            // poll may report POLLHUP alone. The read then returns 0 and ends the loop.
            if (fds[0].revents != 0) {
                char buffer[4096];
                ssize_t got = ::read(output[0], buffer, sizeof buffer);
                if (got <= 0) {
                    outputOpen = false;
                } else {
                    outcome.output.append(buffer, static_cast<size_t>(got));
                }
            }
            if (!signalled && (fds[1].revents & POLLIN) != 0) {
                char datagram[256];
                ssize_t got = ::recv(notify, datagram, sizeof datagram, 0);
                // The datagram must be exactly this text. Anything else is dropped and the wait
                // goes on.
                if (got > 0 && std::string(datagram, static_cast<size_t>(got)) == "READY=1") {
                    outcome.ready = true;
                    // The log is read before the first signal is sent, so it shows what the plugin
                    // had done by the time of readiness, with no stop steps mixed in.
                    outcome.stepsAtReady = readLines(stepsFile);
                    for (int signal : signals) {
                        ::kill(pid, signal);
                    }
                    signalled = true;
                }
            }
        }
        // Output still open here means the deadline passed. The host is killed so that the waitpid
        // below cannot block, and the failure carries what it had printed.
        if (outputOpen) {
            ADD_FAILURE() << "the host did not finish; output so far:\n" << outcome.output;
            ::kill(pid, SIGKILL);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A host ended by a signal, such as the SIGKILL above, does not satisfy WIFEXITED, and
        // exitStatus stays -1.
        if (WIFEXITED(status)) {
            outcome.exitStatus = WEXITSTATUS(status);
        }
        ::close(output[0]);
        ::close(notify);
        ::unlink(notifyPath.c_str());
        return outcome;
    }

    std::vector<std::string> steps() { return readLines(stepsFile); }

    // The mode is set with chmod after the file is written, because the umask would cut it at
    // creation: under umask 022 a request for 0620 would give 0600. The temporary stream closes at
    // the end of its statement, so the text is on file before the host starts.
    std::string writeConfig(const std::string& name, const std::string& text, mode_t mode = 0600) {
        std::string path = dir + "/" + name;
        std::ofstream(path) << text;
        ::chmod(path.c_str(), mode);
        created.push_back(path);
        return path;
    }

    std::string dir;
    std::string stepsFile;
    // Paths that TearDown unlinks, entered by placeInDir and writeConfig.
    std::vector<std::string> created;
};

typedef std::vector<std::string> Lines;

} // namespace

TEST_F(ServiceHostTest, RunsThePluginLifeCycleUntilAStopSignal) {
    // The step log is removed before each signal's run, since the plugin appends to it and the
    // second round would otherwise find sixteen lines instead of eight.
    for (int stopSignal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(stopSignal);
        ::unlink(stepsFile.c_str());
        Outcome outcome = run(HOST_BINARY, {LIFECYCLE_PLUGIN}, stopSignal);
        EXPECT_TRUE(outcome.ready);
        // Readiness must come after start, not merely after loading: the first four steps are on
        // record when READY=1 arrives, and the other four follow the signal.
        EXPECT_EQ(outcome.stepsAtReady, (Lines{"init", "register Lifecycle 0", "create Lifecycle", "start Lifecycle"}));
        EXPECT_EQ(steps(), (Lines{"init", "register Lifecycle 0", "create Lifecycle", "start Lifecycle",
                                  "stop Lifecycle", "destroy Lifecycle", "exit", "unload"}));
        EXPECT_EQ(outcome.exitStatus, 0) << outcome.output;
        // The host's steps and the plugin's line go through the one logger.
        for (const std::string& expected :
             std::vector<std::string>{"PluginHost[", "] -> velmora-host: started component Lifecycle",
                                      "LifecyclePlugin[", "] -> started Lifecycle", "velmora-host[",
                                      "received SIG" + std::string(sigabbrev_np(stopSignal)) + ", stopping",
                                      "] -> velmora-host: unloaded "}) {
            EXPECT_NE(outcome.output.find(expected), std::string::npos) << expected << "\n" << outcome.output;
        }
    }
}

// Signals a service may be sent for other reasons neither stop the host nor
// kill it; SIGPIPE is not even noticed.
TEST_F(ServiceHostTest, OtherSignalsAreIgnored) {
    // SIGTERM has to be in the list: the others leave the host running, and without it the run
    // would end in the deadline failure.
    Outcome outcome = run(HOST_BINARY, {LIFECYCLE_PLUGIN}, {SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE, SIGTERM});
    EXPECT_TRUE(outcome.ready);
    EXPECT_EQ(outcome.exitStatus, 0) << outcome.output;
    for (const char* expected : {"received SIGUSR1, ignored", "received SIGUSR2, ignored", "received SIGALRM, ignored",
                                 "received SIGTERM, stopping"}) {
        EXPECT_NE(outcome.output.find(expected), std::string::npos) << expected << "\n" << outcome.output;
    }
    EXPECT_EQ(steps().back(), "unload");
}

TEST_F(ServiceHostTest, ComponentsStopAndGoInReverseOrder) {
    Outcome outcome = run(HOST_BINARY, {LIFECYCLE_PLUGIN}, SIGTERM, "two");
    EXPECT_TRUE(outcome.ready);
    // Both components are stopped before either is destroyed. "exit" and "unload" appear once
    // because the two types come from one library.
    EXPECT_EQ(steps(), (Lines{"init", "register LifecycleA 0", "register LifecycleB 0", "create LifecycleA",
                              "start LifecycleA", "create LifecycleB", "start LifecycleB", "stop LifecycleB",
                              "stop LifecycleA", "destroy LifecycleB", "destroy LifecycleA", "exit", "unload"}));
    EXPECT_EQ(outcome.exitStatus, 0) << outcome.output;
}

// The host is copied next to a plugin that bears the default name and is started without
// arguments, so it must derive the library path from its own location, not from the working
// directory.
TEST_F(ServiceHostTest, LoadsLibTalvaneBesideItselfByDefault) {
    std::string host = placeInDir(HOST_BINARY, "velmora-host");
    placeInDir(LIFECYCLE_PLUGIN, "libTalvane.so");
    Outcome outcome = run(host, {}, SIGTERM);
    EXPECT_TRUE(outcome.ready) << outcome.output;
    EXPECT_EQ(outcome.exitStatus, 0) << outcome.output;
    // The eight steps of one type: init, register, create, start, stop, destroy, exit, unload.
    EXPECT_EQ(steps().size(), 8u);
    EXPECT_NE(outcome.output.find("loading " + dir + "/libTalvane.so"), std::string::npos) << outcome.output;
}

TEST_F(ServiceHostTest, FailsClearly) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* mode;
        int exitStatus;
        std::vector<const char*> says;
        Lines steps;
    };
    // The expected status is 1 when loading or creating fails, 2 for a wrong command line and 0
    // for help and version. "exit" is expected just where PF_initPlugin had returned an exit
    // function: "createfails" has it, "badversion" and "nullinit" go straight to "unload".
    const Case cases[] = {
        {"missing library",
         {"/nonexistent/libNoSuch.so"},
         "",
         1,
         {"cannot load /nonexistent/libNoSuch.so: ", "giving up"},
         {}},
        {"no entry point", {NO_ENTRY_PLUGIN}, "", 1, {"has no PF_initPlugin"}, {}},
        {"registration refused by the host",
         {LIFECYCLE_PLUGIN},
         "badversion",
         1,
         {"refused type Lifecycle: unknown interface version 2.0", "registration refused"},
         {"init", "register Lifecycle -1", "unload"}},
        {"plugin gives up", {LIFECYCLE_PLUGIN}, "nullinit", 1, {"registration refused"}, {"init", "unload"}},
        {"component not created",
         {LIFECYCLE_PLUGIN},
         "createfails",
         1,
         {"cannot create a component of type Lifecycle"},
         {"init", "register Lifecycle 0", "create failed", "exit", "unload"}},
        // A later failure unloads what was loaded before, and nothing is created.
        {"good library then a missing one",
         {LIFECYCLE_PLUGIN, "/nonexistent/libNoSuch.so"},
         "",
         1,
         {"cannot load /nonexistent/libNoSuch.so"},
         {"init", "register Lifecycle 0", "exit", "unload"}},
        {"unknown option", {"--bogus"}, "", 2, {"unknown option --bogus", "Usage: velmora-host"}, {}},
        {"help", {"--help"}, "", 0, {"Usage: velmora-host", "--version"}, {}},
        {"version", {"--version"}, "", 0, {"velmora-host 0."}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(stepsFile.c_str());
        // No signal is passed because the host is expected to end by itself in all of these cases;
        // one that kept running would be reported at the deadline.
        Outcome outcome = run(HOST_BINARY, c.args, 0, c.mode);
        EXPECT_EQ(outcome.exitStatus, c.exitStatus) << outcome.output;
        for (const char* text : c.says) {
            EXPECT_NE(outcome.output.find(text), std::string::npos) << text << "\n" << outcome.output;
        }
        EXPECT_EQ(steps(), c.steps);
    }
}

// The configuration file chooses the plugins when the command line names none,
// from --config or else $VELMORA_CONFIG.
TEST_F(ServiceHostTest, ConfigurationNamesThePlugins) {
    const std::string config =
        writeConfig("host.conf", std::string("# test\n[host]\nplugins = \"") + LIFECYCLE_PLUGIN + "\"\n");
    for (bool fromEnvironment : {false, true}) {
        SCOPED_TRACE(fromEnvironment ? "$VELMORA_CONFIG" : "--config");
        ::unlink(stepsFile.c_str());
        // Set in the test process, because run copies its environment for the host. It is unset
        // after the run so that later tests do not inherit the file.
        if (fromEnvironment) {
            ::setenv("VELMORA_CONFIG", config.c_str(), 1);
        }
        Outcome outcome = run(HOST_BINARY, fromEnvironment ? Lines{} : Lines{"--config", config}, SIGTERM);
        ::unsetenv("VELMORA_CONFIG");
        EXPECT_TRUE(outcome.ready) << outcome.output;
        EXPECT_EQ(outcome.exitStatus, 0) << outcome.output;
        EXPECT_EQ(steps().size(), 8u);
        EXPECT_NE(outcome.output.find("configuration read from " + config), std::string::npos) << outcome.output;
    }
}

// plugin_dir is where names without a slash are looked for, the default
// libTalvane.so included; the host's own folder no longer is.
TEST_F(ServiceHostTest, PluginDirectorySettingIsWherePluginsAreFound) {
    std::string host = placeInDir(HOST_BINARY, "velmora-host");
    placeInDir(NO_ENTRY_PLUGIN, "libTalvane.so");
    const std::string plugins = dir + "/plugins";
    ASSERT_EQ(::mkdir(plugins.c_str(), 0700), 0);
    const std::string plugin = plugins + "/libTalvane.so";
    copyFile(LIFECYCLE_PLUGIN, plugin);
    for (const char* listed : {"", "plugins = libTalvane.so\n"}) {
        SCOPED_TRACE(listed);
        ::unlink(stepsFile.c_str());
        const std::string config =
            writeConfig("dir.conf", "[host]\nplugin_dir = " + plugins + "\n" + std::string(listed));
        Outcome outcome = run(host, {"--config", config}, SIGTERM);
        EXPECT_TRUE(outcome.ready) << outcome.output;
        EXPECT_EQ(outcome.exitStatus, 0) << outcome.output;
        EXPECT_NE(outcome.output.find("loading " + plugin), std::string::npos) << outcome.output;
    }
    ::unlink(plugin.c_str());
    ::rmdir(plugins.c_str());
}

// A configuration that another user could have written, or that cannot be
// used, stops the host before any plugin is loaded.
TEST_F(ServiceHostTest, RefusesAnUnsafeOrBrokenConfiguration) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int exitStatus;
        std::vector<std::string> says;
    };
    const std::string plugins = std::string("[host]\nplugins = ") + LIFECYCLE_PLUGIN + "\n";
    const Case cases[] = {
        {"group-writable",
         {"--config", writeConfig("open.conf", plugins, 0620)},
         1,
         {"configuration refused", "may be written by group or others"}},
        {"world-writable", {"--config=" + writeConfig("world.conf", plugins, 0606)}, 1, {"configuration refused"}},
        {"missing", {"--config", dir + "/none.conf"}, 1, {"configuration refused", "none.conf"}},
        {"malformed", {"--config", writeConfig("bad.conf", "[host]\nplugins\n")}, 1, {"line 2: expected"}},
        {"a key the host does not know",
         {"--config", writeConfig("typo.conf", plugins + "plugin_dirs = /tmp\n")},
         1,
         {"[host] plugin_dirs is not a setting of the host"}},
        {"no file named", {"--config"}, 2, {"--config needs a FILE"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(stepsFile.c_str());
        Outcome outcome = run(HOST_BINARY, c.args, 0);
        EXPECT_EQ(outcome.exitStatus, c.exitStatus) << outcome.output;
        for (const std::string& text : c.says) {
            EXPECT_NE(outcome.output.find(text), std::string::npos) << text << "\n" << outcome.output;
        }
        EXPECT_EQ(steps(), Lines{});
    }
}

// The directory holds the host's copy and no library, so the default path is tried and the message
// must name it in full.
TEST_F(ServiceHostTest, FailsClearlyWithoutTheDefaultLibrary) {
    std::string host = placeInDir(HOST_BINARY, "velmora-host");
    Outcome outcome = run(host, {}, 0);
    EXPECT_EQ(outcome.exitStatus, 1);
    EXPECT_NE(outcome.output.find("cannot load " + dir + "/libTalvane.so: "), std::string::npos) << outcome.output;
}
