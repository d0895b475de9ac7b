// The real host with the relay against a real nats-server that wants a
// password: no secret reaches any line the host writes or any registry value,
// a refusal shows in the registry and a rotated password file ends it, and a
// start that fails after TLS was set up exits cleanly, every time.
#include "support/HostProcess.h"
#include "support/NatsServer.h"
#include "support/Patience.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <dirent.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace {

using support::HostProcess;
using support::RegistryRoot;

const char* const kRight = "pw-Sekret-4711";
const char* const kWrong = "pw-Wrong-0815";

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::trunc) << text;
    ::chmod(path.c_str(), 0600);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every value under the registry root, as "path: content" lines.
std::string registryTree(const std::string& dir) {
    std::string all;
    DIR* listing = ::opendir(dir.c_str());
    if (listing == nullptr) {
        return all;
    }
    while (dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        const std::string path = dir + "/" + name;
        struct stat info {};
        if (::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
            all += registryTree(path);
        } else {
            all += path + ": " + readFile(path) + "\n";
        }
    }
    ::closedir(listing);
    return all;
}

class Host {
public:
    explicit Host(const std::string& relaySettings, const std::string& plugins = "libTalvane.so, libVelmoraRelay.so") {
        configFile = root.root() + ".conf";
        writeFile(configFile, "[host]\nplugins = " + plugins +
                                  "\n[relay]\nenabled = true\ndomain = hosttest\nnode = hostA\n" + relaySettings);
        process.reset(new HostProcess(TALVANE_VELMORA_HOST, root.root(), {"--config", configFile}));
    }
    std::string relayValue(const std::string& name) {
        const std::string line = readFile(root.key() + "/Relay/" + name);
        const std::string prefix = "REG_SZ ";
        return line.rfind(prefix, 0) == 0 ? line.substr(prefix.size(), line.find_last_not_of('\n') + 1 - prefix.size())
                                          : std::string();
    }
    RegistryRoot root;
    std::string configFile;
    std::unique_ptr<HostProcess> process;
};

} // namespace

TEST(EngineHostTest, NoSecretReachesTheLogOrTheRegistry) {
    if (!support::natsServerAvailable()) {
        GTEST_SKIP() << "nats-server is not installed";
    }
    support::NatsServer server({"--user", "alice", "--pass", kRight});
    const std::string dir = support::makeTempDir("engine-host");
    const std::string password = dir + "/password";
    writeFile(password, std::string(kWrong) + "\n");
    std::string seen;
    {
        Host host("servers = " + server.url() + "\nuser = alice\npassword_file = " + password +
                  "\nreconnect_wait_ms = 100\nreconnect_max_wait_ms = 400\n");
        ASSERT_TRUE(support::eventually([&] { return host.relayValue("State") == "refused"; }))
            << host.process->transcript();
        EXPECT_NE(host.relayValue("Reason").find("authorization violation"), std::string::npos)
            << host.relayValue("Reason");
        EXPECT_NE(host.relayValue("Counters").find("engine.auth_errors="), std::string::npos);
        EXPECT_EQ(host.relayValue("Counters").find("engine.auth_errors=0 "), std::string::npos);
        seen += registryTree(host.root.root());

        writeFile(password, std::string(kRight) + "\n");
        ASSERT_TRUE(support::eventually([&] { return host.relayValue("State") == "connected"; }))
            << host.process->transcript();
        EXPECT_EQ(host.relayValue("Reason"), "");
        seen += registryTree(host.root.root());
        host.process->terminate();
        EXPECT_EQ(host.process->waitForExit(), 0) << host.process->transcript();
        seen += host.process->transcript();
    }
    {
        // A password in the URL is refused, and not repeated.
        Host host("servers = nats://alice:" + std::string(kRight) + "@127.0.0.1:4222\n");
        EXPECT_EQ(host.process->waitForExit(), 1) << host.process->transcript();
        EXPECT_FALSE(host.process->linesWith("[relay] servers \"nats://***@127.0.0.1:4222\" holds credentials").empty())
            << host.process->transcript();
        seen += host.process->transcript() + registryTree(host.root.root());
    }
    EXPECT_NE(seen.find("VELMORA_RELAY: connected to"), std::string::npos) << seen;
    EXPECT_EQ(seen.find(kRight), std::string::npos) << seen;
    EXPECT_EQ(seen.find(kWrong), std::string::npos) << seen;
    std::system(("rm -rf '" + dir + "'").c_str());
}

// TLS set up, then the start fails: the host says why and exits with 1. The
// engine client's cleanup at unload used to free OpenSSL's memory twice, and
// the host then died on its way out about every other time.
TEST(EngineHostTest, AFailedStartAfterTlsExitsCleanly) {
    const std::string dir = support::makeTempDir("engine-host");
    const std::string ca = dir + "/ca.pem";
    writeFile(ca, "not a certificate\n");
    for (int run = 0; run < 10; ++run) {
        SCOPED_TRACE(run);
        Host host("servers = tls://127.0.0.1:4222\ntls_ca = " + ca + "\nallow_anonymous = true\n",
                  "libVelmoraRelay.so");
        ASSERT_EQ(host.process->waitForExit(), 1) << host.process->transcript();
        EXPECT_FALSE(host.process->linesWith("refused the tls_ca setting").empty()) << host.process->transcript();
    }
    std::system(("rm -rf '" + dir + "'").c_str());
}
