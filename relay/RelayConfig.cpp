/*
 * Reads the [relay] section into a RelayConfig and checks it, and holds the URL helpers those
 * checks use. readRelayConfig first reads every key through a Reader, which notes each name asked
 * for, then refuses names left over, and only for an enabled relay goes on to checks that combine
 * settings. Failures meet in one error string that keeps the first message, so the order of the
 * checks decides what the user is told. Topic sharing and the TLS question are answered later from
 * the finished value.
 */
#include "RelayConfig.h"

#include "ConfigurationManager.h"
#include "LocalTopic.h"
#include "RelayFrame.h"
#include "SubjectMap.h"
#include "TrustedFile.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <set>

namespace {

const char* const kSection = "relay";
// Far above any credentials or certificate file.
const size_t kMaxFileBytes = 1 << 20;

// Reads [relay] and remembers every key it was asked for, so that a key it
// never asked for (a typo such as "enabeld") can be refused by name.
class Reader {
public:
    // Holds references only, so both arguments must outlive the reader. The error string must be
    // empty at the start, because ok() takes any text in it as a failure.
    Reader(const ConfigurationManager& c, std::string& e) : configuration(c), error(e) {}

    // The value already in out is passed as the fallback, so defaults have to be set before the
    // call.
    void text(const char* key, std::string& out) {
        known.insert(key);
        out = configuration.getString(kSection, key, out);
    }

    void list(const char* key, std::vector<std::string>& out) {
        known.insert(key);
        out = configuration.getList(kSection, key);
    }

    // An absent key leaves the default alone. The spelling is matched exactly, so "True" is
    // refused and not taken as either value.
    void flag(const char* key, bool& out) {
        known.insert(key);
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

    // Leaves out untouched when the key is absent or its value is refused. The bounds must fit
    // Number, since they are what makes the cast at the end lossless.
    template <typename Number>
    void number(const char* key, Number& out, long long low, long long high) {
        known.insert(key);
        if (!configuration.has(kSection, key)) {
            return;
        }
        const std::string value = configuration.getString(kSection, key);
        char* end = nullptr;
        // strtoll reports overflow through errno but does not clear it on success, so an old error
        // would make a good number look bad.
        errno = 0;
        const long long parsed = std::strtoll(value.c_str(), &end, 10);
        // The end pointer catches trailing text: "500ms" parses as 500 but stops at 'm' and is
        // refused. An empty value needs its own test, because there the end pointer already stands
        // on the terminator.
        if (value.empty() || *end != '\0' || errno != 0 || parsed < low || parsed > high) {
            fail(key, "is \"" + value + "\"; expected a whole number from " + std::to_string(low) + " to " +
                          std::to_string(high));
            return;
        }
        out = static_cast<Number>(parsed);
    }

    // Only checks the file: the content read is dropped. An empty path means the setting was not
    // given and passes.
    void trustedFile(const char* key, const std::string& path, bool secret) {
        std::string why, content;
        if (!path.empty() && !readTrustedFile(path, secret, kMaxFileBytes, content, why)) {
            fail(key, "refused: " + why);
        }
    }

    /// Refuses the first key of the section that was never read.
    void refuseUnknownKeys() {
        for (const std::string& key : configuration.keys(kSection)) {
            if (known.count(key) == 0) {
                fail(key.c_str(), "is not a setting of the relay (a typo?)");
                return;
            }
        }
    }

    // Keeps the first failure and ignores later ones, so checks may go on after an error. The key
    // and the reason are joined into one sentence, which is why the reasons start with words like
    // "is" or "and".
    void fail(const char* key, const std::string& why) {
        if (error.empty()) {
            error = std::string("[relay] ") + key + " " + why;
        }
    }

    bool ok() const { return error.empty(); }

private:
    const ConfigurationManager& configuration;
    std::string& error;
    std::set<std::string> known;
};

bool hasUserInfo(const std::string& url) {
    const size_t scheme = url.find("://");
    const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    const size_t end = url.find_first_of("/?#", start);
    return url.substr(start, end == std::string::npos ? std::string::npos : end - start).find('@') != std::string::npos;
}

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
    // Tested before the prefixes, so no share_prefixes entry can make a host-local topic cross.
    if (isHostLocalTopic(topic)) {
        return false;
    }
    if (sharePrefixes.empty()) {
        return true;
    }
    for (const std::string& prefix : sharePrefixes) {
        // A plain comparison of leading characters, not of topic levels: the prefix "plant" also
        // matches "plants.a", while "plant." does not.
        if (topic.compare(0, prefix.size(), prefix) == 0) {
            return true;
        }
    }
    return false;
}

// The result fits what validToken asks of a node: "db1.lan" becomes "db1-lan". Different host
// names can end up equal, through replaced characters, the cut at 64 or the fallback "node"; such
// hosts need an explicit node setting to stay unique in their domain.
std::string defaultNodeName() {
    char name[HOST_NAME_MAX + 1] = {};
    // One byte less than the zeroed buffer is offered, so the name is terminated even if
    // gethostname cuts it.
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

namespace {

// The host part of a URL: after the scheme and any user information, without
// brackets or port.
std::string hostOf(const std::string& url) {
    std::string rest = url;
    const size_t scheme = rest.find("://");
    if (scheme != std::string::npos) {
        rest = rest.substr(scheme + 3);
    }
    // The path is cut off before '@' is searched, so an '@' in the path cannot be taken for the
    // end of the user information.
    rest = rest.substr(0, rest.find_first_of("/?#"));
    const size_t at = rest.rfind('@');
    if (at != std::string::npos) {
        rest = rest.substr(at + 1);
    }
    // An IPv6 literal holds colons itself, so it is taken from between its brackets: "[::1]:4222"
    // gives "::1". Without the closing bracket the result is empty, which isLoopbackUrl does not
    // accept.
    if (!rest.empty() && rest[0] == '[') {
        const size_t close = rest.find(']');
        return close == std::string::npos ? std::string() : rest.substr(1, close - 1);
    }
    return rest.substr(0, rest.find(':'));
}

} // namespace

// No name is resolved: apart from localhost only address literals count, so "127.0.0.1.example"
// parses as neither family and is not loopback.
bool isLoopbackUrl(const std::string& url) {
    const std::string host = hostOf(url);
    if (host == "localhost") {
        return true;
    }
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

std::string redactedUrl(const std::string& url) {
    if (!hasUserInfo(url)) {
        return url;
    }
    const size_t scheme = url.find("://");
    const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    const size_t end = url.find_first_of("/?#", start);
    const size_t at = url.rfind('@', end == std::string::npos ? std::string::npos : end);
    return url.substr(0, start) + "***" + url.substr(at);
}

// Fields of config serve as the defaults, so the caller passes one freshly constructed. On failure
// config may be partly filled and should not be used.
bool readRelayConfig(const ConfigurationManager& configuration, RelayConfig& config, std::string& error) {
    error.clear();
    Reader read(configuration, error);
    read.flag("enabled", config.enabled);
    read.list("servers", config.servers);
    read.text("domain", config.domain);
    // Set before the read, which then uses it as the fallback for a missing key.
    config.node = defaultNodeName();
    read.text("node", config.node);
    read.text("credentials_file", config.credentialsFile);
    // A second name for credentials_file. It is kept apart so that giving both can be told from
    // giving one, and merged once the relay is known to be enabled.
    std::string credsFile;
    read.text("creds_file", credsFile);
    read.text("nkey_seed_file", config.nkeySeedFile);
    read.text("user", config.user);
    read.text("password_file", config.passwordFile);
    read.text("token_file", config.tokenFile);
    read.flag("allow_anonymous", config.allowAnonymous);
    read.text("tls_ca", config.tlsCa);
    read.text("tls_cert", config.tlsCert);
    read.text("tls_key", config.tlsKey);
    read.text("tls_server_name", config.tlsServerName);
    read.flag("allow_plaintext", config.allowPlaintext);
    read.list("share_prefixes", config.sharePrefixes);
    read.number("outbound_queue", config.outboundQueue, 1, 1 << 24);
    // The long long literals matter: 1 << 31 and the larger shifts below do not fit a 32-bit int.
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
    read.number("reconnect_max_wait_ms", config.reconnectMaxWaitMs, 10, 3600000);
    read.number("ping_interval_ms", config.pingIntervalMs, 100, 600000);
    read.number("max_pings_out", config.maxPingsOut, 1, 100);
    read.number("write_deadline_ms", config.writeDeadlineMs, 0, 600000);
    read.number("stop_drain_ms", config.stopDrainMs, 0, 60000);
    PersistentSettings& persistent = config.persistent;
    read.list("persistent_prefixes", persistent.prefixes);
    read.number("persistent_replicas", persistent.replicas, 0, 5);
    read.number("persistent_max_age_ms", persistent.maxAgeMs, 1000, 1LL << 40);
    read.number("persistent_max_bytes", persistent.maxBytes, 1 << 20, 1LL << 50);
    read.number("persistent_duplicate_window_ms", persistent.duplicateWindowMs, 1000, 1LL << 40);
    read.number("persistent_pending_bytes", persistent.pendingBytes, 1 << 10, 1LL << 40);
    read.number("persistent_pending_age_ms", persistent.pendingAgeMs, 100, 1LL << 40);
    read.number("persistent_retry_ms", persistent.retryMs, 10, 600000);
    read.number("persistent_gap_wait_ms", persistent.gapWaitMs, 10, 1LL << 40);
    read.number("persistent_ack_wait_ms", persistent.ackWaitMs, 100, 1LL << 40);
    read.number("clock_tolerance_ms", persistent.clockToleranceMs, 0, 600000);
    // Checked as a group once all its values are read, and also when the relay is disabled.
    const std::string persistentError = persistent.check();
    if (!persistentError.empty()) {
        read.fail("persistent", "settings: " + persistentError);
    }
    read.refuseUnknownKeys();
    // A disabled relay stops here: malformed values and unknown keys are still refused, but
    // missing servers or credentials are not, and no credential file is opened.
    if (!read.ok() || !config.enabled) {
        return read.ok();
    }

    if (!credsFile.empty()) {
        if (!config.credentialsFile.empty()) {
            read.fail("creds_file", "and credentials_file name the same thing: give one");
        }
        config.credentialsFile = credsFile;
    }
    if (config.servers.empty()) {
        read.fail("servers", "is required when the relay is enabled");
    }
    if (!validToken(config.domain)) {
        read.fail("domain", "must be 1 to 64 of A-Z a-z 0-9 _ -");
    }
    if (!validToken(config.node)) {
        read.fail("node", "must be 1 to 64 of A-Z a-z 0-9 _ -");
    }
    for (const std::string& url : config.servers) {
        // The credentials test comes first because the other branches repeat the URL as written.
        if (hasUserInfo(url)) {
            // The URL itself is not repeated: it holds a secret.
            read.fail("servers", "\"" + redactedUrl(url) +
                                     "\" holds credentials; give them in user and password_file or token_file");
        } else if (url.rfind("nats://", 0) != 0 && url.rfind("tls://", 0) != 0) {
            read.fail("servers", "\"" + url + "\" must start with nats:// or tls://");
        } else if (!config.secure() && !config.allowPlaintext && !isLoopbackUrl(url)) {
            read.fail("servers", "\"" + url +
                                     "\" is not loopback: use TLS (tls:// or tls_ca), or set "
                                     "allow_plaintext = true");
        }
    }
    // Each non-empty setting adds one, so user with token_file gives 2 and is refused.
    // password_file is not counted, as it belongs to user and is paired with it below.
    const int kinds = !config.credentialsFile.empty() + !config.nkeySeedFile.empty() + !config.user.empty() +
                      !config.tokenFile.empty();
    if (kinds > 1) {
        read.fail("credentials_file", "and nkey_seed_file, user, token_file: give one kind of credentials");
    }
    if (!config.user.empty() && config.passwordFile.empty()) {
        read.fail("password_file", "is required with user");
    }
    if (config.user.empty() && !config.passwordFile.empty()) {
        read.fail("user", "is required with password_file");
    }
    if (kinds == 0 && !config.allowAnonymous) {
        read.fail("allow_anonymous",
                  "is not set and no credentials are given: set user and password_file, "
                  "token_file, nkey_seed_file or credentials_file (or allow_anonymous = true, "
                  "which lets any user of the engine read and inject this host's messages)");
    }
    // The two differ in emptiness exactly when one is given without the other.
    if (config.tlsCert.empty() != config.tlsKey.empty()) {
        read.fail("tls_cert", "and tls_key go together");
    }
    read.trustedFile("credentials_file", config.credentialsFile, true);
    read.trustedFile("nkey_seed_file", config.nkeySeedFile, true);
    read.trustedFile("password_file", config.passwordFile, true);
    read.trustedFile("token_file", config.tokenFile, true);
    read.trustedFile("tls_key", config.tlsKey, true);
    // Whoever could replace the CA could have the relay trust their server.
    read.trustedFile("tls_ca", config.tlsCa, false);
    read.trustedFile("tls_cert", config.tlsCert, false);
    return read.ok();
}
