#include "RelayConfig.h"

#include "ConfigurationManager.h"
#include "LocalTopic.h"
#include "RelayFrame.h"
#include "SubjectMap.h"
#include "TrustedFile.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace {

const char* const kSection = "relay";

class Reader {
public:
    Reader(const ConfigurationManager& c, std::string& e) : configuration(c), error(e) {}

    void text(const char* key, std::string& out) { out = configuration.getString(kSection, key, out); }

    void flag(const char* key, bool& out) {
        if (!configuration.has(kSection, key)) {
            return;
        }
        const std::string value = configuration.getString(kSection, key);
        if (value == "true" || value == "yes" || value == "on" || value == "1") {
            out = true;
        } else if (value == "false" || value == "no" || value == "off" || value == "0") {
            out = false;
        } else {
            fail(key, "is \"" + value + "\"; expected true or false");
        }
    }

    template <typename Number>
    void number(const char* key, Number& out, long long low, long long high) {
        if (!configuration.has(kSection, key)) {
            return;
        }
        const std::string value = configuration.getString(kSection, key);
        char* end = nullptr;
        errno = 0;
        const long long parsed = std::strtoll(value.c_str(), &end, 10);
        if (value.empty() || *end != '\0' || errno != 0 || parsed < low || parsed > high) {
            fail(key, "is \"" + value + "\"; expected a whole number from " + std::to_string(low) + " to " +
                          std::to_string(high));
            return;
        }
        out = static_cast<Number>(parsed);
    }

    void secretFile(const char* key, const std::string& path) {
        std::string why;
        std::string content;
        if (!path.empty() && !readTrustedFile(path, true, 1 << 20, content, why)) {
            fail(key, "refused: " + why);
        }
    }

    void fail(const char* key, const std::string& why) {
        if (error.empty()) {
            error = std::string("[relay] ") + key + " " + why;
        }
    }

    bool ok() const { return error.empty(); }

private:
    const ConfigurationManager& configuration;
    std::string& error;
};

} // namespace

bool RelayConfig::secure() const {
    if (!tlsCa.empty() || !tlsCert.empty() || !tlsServerName.empty()) {
        return true;
    }
    for (const std::string& url : servers) {
        if (url.rfind("tls://", 0) == 0) {
            return true;
        }
    }
    return false;
}

bool RelayConfig::shares(const std::string& topic) const {
    if (isHostLocalTopic(topic)) {
        return false;
    }
    if (sharePrefixes.empty()) {
        return true;
    }
    for (const std::string& prefix : sharePrefixes) {
        if (topic.compare(0, prefix.size(), prefix) == 0) {
            return true;
        }
    }
    return false;
}

std::string defaultNodeName() {
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') {
        return "node";
    }
    std::string node(name);
    for (char& c : node) {
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) {
            c = '-';
        }
    }
    return node.substr(0, 64);
}

bool isLoopbackUrl(const std::string& url) {
    std::string rest = url;
    const size_t scheme = rest.find("://");
    if (scheme != std::string::npos) {
        rest = rest.substr(scheme + 3);
    }
    const size_t at = rest.rfind('@');
    if (at != std::string::npos) {
        rest = rest.substr(at + 1);
    }
    std::string host;
    if (!rest.empty() && rest[0] == '[') {
        host = rest.substr(1, rest.find(']') - 1);
    } else {
        host = rest.substr(0, rest.find_first_of(":/"));
    }
    return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

bool readRelayConfig(const ConfigurationManager& configuration, RelayConfig& config, std::string& error) {
    error.clear();
    Reader read(configuration, error);
    read.flag("enabled", config.enabled);
    if (!read.ok() || !config.enabled) {
        return read.ok();
    }
    config.servers = configuration.getList(kSection, "servers");
    read.text("domain", config.domain);
    config.node = defaultNodeName();
    read.text("node", config.node);
    read.text("credentials_file", config.credentialsFile);
    read.text("nkey_seed_file", config.nkeySeedFile);
    read.text("user", config.user);
    read.text("password_file", config.passwordFile);
    read.text("token_file", config.tokenFile);
    read.text("tls_ca", config.tlsCa);
    read.text("tls_cert", config.tlsCert);
    read.text("tls_key", config.tlsKey);
    read.text("tls_server_name", config.tlsServerName);
    read.flag("allow_plaintext", config.allowPlaintext);
    config.sharePrefixes = configuration.getList(kSection, "share_prefixes");
    read.number("outbound_queue", config.outboundQueue, 1, 1 << 24);
    read.number("outage_buffer", config.outageBuffer, 0, 1LL << 31);
    read.number("max_frame_bytes", config.maxFrameBytes, 0, 64LL << 20);
    read.number("max_batch_messages", config.maxBatchMessages, 1, kMaxBatchMessages);
    read.number("batch_wait_us", config.batchWaitUs, 0, 10000);
    read.number("framing_threads", config.framingThreads, 0, 16);
    read.number("subscribe_wait_ms", config.subscribeWaitMs, 0, 60000);
    read.flag("accept_legacy_frames", config.acceptLegacyFrames);
    read.number("frame_version", config.frameVersion, kLegacyFrameVersion, kFrameVersion);
    read.number("max_late_ms", config.maxLateMs, 0, 3600000);
    read.number("max_sequence_gap", config.maxSequenceGap, 1, 1LL << 40);
    read.number("max_inbound_bytes", config.maxInboundBytes, 1 << 20, 1LL << 40);
    read.number("reconnect_wait_ms", config.reconnectWaitMs, 10, 600000);
    read.number("ping_interval_ms", config.pingIntervalMs, 100, 600000);
    read.number("max_pings_out", config.maxPingsOut, 1, 100);
    read.number("write_deadline_ms", config.writeDeadlineMs, 0, 600000);
    read.number("stop_drain_ms", config.stopDrainMs, 0, 60000);

    if (config.servers.empty()) {
        read.fail("servers", "is required when the relay is enabled");
    }
    if (!validToken(config.domain)) {
        read.fail("domain", "must be 1 to 64 of A-Z a-z 0-9 _ -");
    }
    if (!validToken(config.node)) {
        read.fail("node", "must be 1 to 64 of A-Z a-z 0-9 _ -");
    }
    const int kinds = !config.credentialsFile.empty() + !config.nkeySeedFile.empty() + !config.user.empty() +
                      !config.tokenFile.empty();
    if (kinds > 1) {
        read.fail("credentials_file", "and nkey_seed_file, user, token_file: give one kind of credentials");
    }
    if (!config.user.empty() && config.passwordFile.empty()) {
        read.fail("password_file", "is required with user");
    }
    if (config.tlsCert.empty() != config.tlsKey.empty()) {
        read.fail("tls_cert", "and tls_key go together");
    }
    read.secretFile("credentials_file", config.credentialsFile);
    read.secretFile("nkey_seed_file", config.nkeySeedFile);
    read.secretFile("password_file", config.passwordFile);
    read.secretFile("token_file", config.tokenFile);
    read.secretFile("tls_key", config.tlsKey);
    for (const std::string& url : config.servers) {
        if (url.rfind("nats://", 0) != 0 && url.rfind("tls://", 0) != 0) {
            read.fail("servers", "\"" + url + "\" must start with nats:// or tls://");
        } else if (!config.secure() && !config.allowPlaintext && !isLoopbackUrl(url)) {
            read.fail("servers", "\"" + url +
                                     "\" is not loopback: use TLS (tls:// or tls_ca), or set "
                                     "allow_plaintext = true");
        }
    }
    return read.ok();
}
