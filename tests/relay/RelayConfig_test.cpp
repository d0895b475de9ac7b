// The [relay] settings: defaults, and every refusal with the key it names.
#include "RelayConfig.h"
#include "ConfigurationManager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

class PrivateConfiguration : public ConfigurationManager {};

// Parses the text and hands the result to readRelayConfig. Text that does not parse also gives
// false, but ADD_FAILURE has then failed the test already, so a refusal case cannot pass because
// of a syntax error.
bool read(const std::string& text, RelayConfig& config, std::string& error) {
    // A new instance for each call, so settings from one text do not reach the next.
    PrivateConfiguration configuration;
    if (!configuration.loadText(text, "test", error)) {
        ADD_FAILURE() << error;
        return false;
    }
    return readRelayConfig(configuration, config, error);
}

} // namespace

TEST(RelayConfigTest, OffUnlessEnabledAndDefaultsOtherwise) {
    RelayConfig config;
    std::string error;
    ASSERT_TRUE(read("[host]\nplugins = x\n", config, error)) << error;
    EXPECT_FALSE(config.enabled);
    // Not enabled: nothing else is read or checked.
    ASSERT_TRUE(read("[relay]\nenabled = false\nservers = nats://10.0.0.1:4222\n", config, error)) << error;
    EXPECT_FALSE(config.enabled);

    config = RelayConfig();
    ASSERT_TRUE(
        read("[relay]\nenabled = true\nservers = nats://127.0.0.1:4222, nats://[::1]:4223\n"
             "allow_anonymous = true\n",
             config, error))
        << error;
    EXPECT_TRUE(config.enabled);
    EXPECT_EQ(config.servers, (std::vector<std::string>{"nats://127.0.0.1:4222", "nats://[::1]:4223"}));
    EXPECT_EQ(config.domain, "default");
    EXPECT_EQ(config.node, defaultNodeName());
    EXPECT_FALSE(config.secure());
    EXPECT_EQ(config.outboundQueue, 8192u);
    EXPECT_EQ(config.outageBuffer, 8 << 20);
    EXPECT_EQ(config.subscribeWaitMs, 1000);
    EXPECT_EQ(config.maxBatchMessages, 256u);
    EXPECT_EQ(config.framingThreads, 2u);
    EXPECT_EQ(config.batchWaitUs, 500);
    EXPECT_TRUE(config.shares("anything"));

    config = RelayConfig();
    ASSERT_TRUE(
        read("[relay]\nenabled = yes\nservers = nats://10.1.0.2:4222\nallow_plaintext = true\n"
             "node = h1\ndomain = lab\nshare_prefixes = app/, sensor.\noutage_buffer = 0\n"
             "max_frame_bytes = 4096\nmax_batch_messages = 1\nframing_threads = 0\nbatch_wait_us = 0\n"
             "allow_anonymous = on\n",
             config, error))
        << error;
    EXPECT_EQ(config.maxBatchMessages, 1u);
    EXPECT_EQ(config.framingThreads, 0u);
    EXPECT_EQ(config.batchWaitUs, 0);
    EXPECT_EQ(config.node, "h1");
    EXPECT_EQ(config.outageBuffer, 0);
    EXPECT_EQ(config.maxFrameBytes, 4096u);
    EXPECT_TRUE(config.shares("app/x"));
    EXPECT_TRUE(config.shares("sensor.1"));
    EXPECT_FALSE(config.shares("ap"));
    EXPECT_FALSE(config.shares("other"));
}

TEST(RelayConfigTest, RefusesWhatIsUnsafeOrMalformed) {
    char pattern[] = "/tmp/relay-config-test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const std::string open = dir + "/open-password", closed = dir + "/password", link = dir + "/link",
                      ca = dir + "/ca.pem";
    std::ofstream(open) << "secret\n";
    std::ofstream(closed) << "secret\n";
    std::ofstream(ca) << "not checked here\n";
    ::chmod(open.c_str(), 0644);
    ::chmod(closed.c_str(), 0600);
    ::chmod(ca.c_str(), 0644);
    ASSERT_EQ(::symlink(closed.c_str(), link.c_str()), 0);

    const std::string bare = "[relay]\nenabled = true\n";
    const std::string base = bare + "allow_anonymous = true\n";
    const std::string loopback = base + "servers = nats://127.0.0.1:4222\n";
    const struct {
        std::string text;
        std::string says;
    } cases[] = {
        {"[relay]\nenabled = maybe\n", "[relay] enabled is \"maybe\"; expected true or false"},
        // Typos and values of the wrong kind are refused also while the relay is off.
        {"[relay]\nenabeld = true\n", "[relay] enabeld is not a setting of the relay"},
        {"[relay]\nenabled = false\noutbound_queue = lots\n", "[relay] outbound_queue is \"lots\""},
        {"[relay]\nenabled = false\nallow_anonymous = sure\n", "[relay] allow_anonymous is \"sure\""},
        {base, "[relay] servers is required"},
        {bare + "servers = nats://127.0.0.1:4222\n", "[relay] allow_anonymous is not set and no credentials"},
        {base + "servers = nats://10.0.0.1:4222\n", "[relay] servers \"nats://10.0.0.1:4222\" is not loopback"},
        {base + "servers = nats://127.0.0.1.nip.io:4222\n", "is not loopback"},
        {base + "servers = tls://alice:s3cret@example.org:4222\n",
         "[relay] servers \"tls://***@example.org:4222\" holds credentials"},
        {base + "servers = http://127.0.0.1:4222\n", "must start with nats:// or tls://"},
        {loopback + "node = a.b\n", "[relay] node must be 1 to 64"},
        {loopback + "domain = *\n", "[relay] domain must be 1 to 64"},
        {loopback + "outbound_queue = 0\n", "[relay] outbound_queue is \"0\"; expected a whole number from 1"},
        {loopback + "ping_interval_ms = 2s\n", "[relay] ping_interval_ms is \"2s\""},
        {loopback + "max_batch_messages = 257\n",
         "[relay] max_batch_messages is \"257\"; expected a whole number from 1 to 256"},
        {loopback + "batch_wait_us = 10001\n",
         "[relay] batch_wait_us is \"10001\"; expected a whole number from 0 to 10000"},
        {loopback + "user = u\n", "[relay] password_file is required with user"},
        {loopback + "password_file = " + closed + "\n", "[relay] user is required with password_file"},
        {loopback + "user = u\npassword_file = " + open + "\n", "group or others may read it"},
        {loopback + "user = u\npassword_file = " + link + "\n",
         "[relay] password_file refused: " + link + " is a symbolic link"},
        {loopback + "token_file = " + dir + "/none\n", "[relay] token_file refused"},
        {loopback + "user = u\npassword_file = " + closed + "\ntoken_file = " + closed + "\n",
         "give one kind of credentials"},
        {loopback + "creds_file = " + closed + "\ncredentials_file = " + closed + "\n",
         "[relay] creds_file and credentials_file name the same thing"},
        {loopback + "tls_cert = /c.pem\n", "[relay] tls_cert and tls_key go together"},
        {base + "servers = tls://10.0.0.1:4222\ntls_ca = " + dir + "/none.pem\n", "[relay] tls_ca refused: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        RelayConfig config;
        std::string error;
        EXPECT_FALSE(read(c.text, config, error));
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
    }
    // TLS, or an explicit allowance, may go beyond loopback; a safe secret file is fine.
    for (const std::string& text :
         {base + "servers = tls://10.0.0.1:4222\n", base + "servers = nats://10.0.0.1:4222\ntls_ca = " + ca + "\n",
          base + "servers = nats://10.0.0.1:4222\nallow_plaintext = true\n",
          bare + "servers = nats://127.0.0.1:4222\nuser = u\npassword_file = " + closed + "\n",
          bare + "servers = nats://127.0.0.1:4222\ncreds_file = " + closed + "\n"}) {
        SCOPED_TRACE(text);
        RelayConfig config;
        std::string error;
        EXPECT_TRUE(read(text, config, error)) << error;
    }
    for (const std::string& path : {open, closed, link, ca}) {
        ::unlink(path.c_str());
    }
    ::rmdir(dir.c_str());
}

TEST(RelayConfigTest, LoopbackAddresses) {
    for (const char* url : {"nats://127.0.0.1:4222", "nats://127.8.9.10", "tls://localhost:1", "nats://[::1]:4222",
                            "nats://u:p@127.0.0.1:4222"}) {
        EXPECT_TRUE(isLoopbackUrl(url)) << url;
    }
    for (const char* url : {"nats://10.0.0.1:4222", "nats://128.0.0.1", "nats://localhost.example.org",
                            "nats://[::2]:4222", "nats://127.0.0.1@evil.example:4222", "nats://127.0.0.1.nip.io:4222",
                            "nats://127.evil.example", "nats://[::ffff:10.0.0.1]"}) {
        EXPECT_FALSE(isLoopbackUrl(url)) << url;
    }
}
