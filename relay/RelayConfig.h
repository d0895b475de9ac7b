// The relay's settings, read from the [relay] section of the host's
// configuration and checked once, before anything connects. A plain value;
// constant once read, so any thread may read it.
#pragma once

#include "PersistentSettings.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class ConfigurationManager;

struct RelayConfig {
    bool enabled = false;             ///< nothing leaves the machine unless set
    std::vector<std::string> servers; ///< nats:// or tls:// URLs
    std::string domain = "default";   ///< the hosts of one domain share one bus
    std::string node;                 ///< unique per domain; default: the host name, sanitized

    // Credentials: exactly one kind, unless allowAnonymous. Every file must be
    // the host user's own, mode 0600 or 0400; a server URL never holds them.
    std::string credentialsFile; ///< a .creds file (JWT and NKey seed)
    std::string nkeySeedFile;
    std::string user;
    std::string passwordFile; ///< with user
    std::string tokenFile;
    /// Connect without credentials: any user of the engine may then read what
    /// this host relays and put messages on its bus.
    bool allowAnonymous = false;

    std::string tlsCa;   ///< verify the server against this CA (PEM); else the system's
    std::string tlsCert; ///< optional client certificate, with tlsKey
    std::string tlsKey;
    std::string tlsServerName;   ///< expected in the server's certificate
    bool allowPlaintext = false; ///< plaintext to anything but loopback

    /// Only topics starting with one of these leave or enter; empty: all.
    std::vector<std::string> sharePrefixes;

    size_t outboundQueue = 8192;    ///< messages waiting for the sender
    int64_t outageBuffer = 8 << 20; ///< bytes held while disconnected; 0 drops then
    size_t maxFrameBytes = 0;       ///< 0: the server's max_payload
    /// Consecutive messages of one topic sent as one engine message; 1 sends
    /// each alone, as relays that read only single-message frames need.
    size_t maxBatchMessages = 256;
    /// How long a pack may wait for more of its topic while messages come
    /// faster than one at a time; 0 never waits. A lone message never waits.
    int64_t batchWaitUs = 500;
    /// Threads that help the sender frame a backlog, so that a host whose
    /// processors are busy does not leave the relay one thread's share.
    size_t framingThreads = 2;
    int subscribeWaitMs = 1000;     ///< SubscribeTopic's bound wait for the engine
    int reconnectWaitMs = 1000;     ///< the first wait between attempts; doubled after each failed one
    int reconnectMaxWaitMs = 30000; ///< the longest wait between attempts
    int pingIntervalMs = 2000;
    int maxPingsOut = 2;
    int writeDeadlineMs = 2000;
    int stopDrainMs = 1000; ///< how long a stop may spend sending what is queued
    // Inbound trust and bounds.
    bool acceptLegacyFrames = false; ///< frames that name no node, while a domain rolls over
    int frameVersion = 3;            ///< what this relay writes: 3, or 2 while older receivers remain
    int64_t maxLateMs = 5000;        ///< a frame sent longer ago than this is dropped; 0: no bound
    /// A sequence number further ahead than this opens a new epoch of its origin
    /// instead of moving the current one's floor.
    uint64_t maxSequenceGap = 1 << 16;
    /// Bytes that messages received from one node may hold on this host at once.
    int64_t maxInboundBytes = 64 << 20;
    /// Which persistent messages cross through the engine's durable stream, and its bounds.
    PersistentSettings persistent;

    /// Whether the URLs ask for TLS, or TLS settings were given.
    bool secure() const;
    /// Whether the topic may cross: it starts with one of share_prefixes (any,
    /// when none is given) and is not host-local (LocalTopic.h).
    bool shares(const std::string& topic) const;
};

/// Reads and checks [relay] of `configuration` into `config`. False with `error`
/// naming the key when a key is unknown, a value is malformed (also when the
/// relay is not enabled), or, for an enabled relay, a file is unsafe, the node
/// or domain is no token, credentials are missing without allow_anonymous, a
/// URL holds credentials, or plaintext would go to a non-loopback address
/// without allow_plaintext.
bool readRelayConfig(const ConfigurationManager& configuration, RelayConfig& config, std::string& error);

/// The host name made into a node token: other characters become '-', at most 64.
std::string defaultNodeName();

/// Whether a server URL names a loopback address: a literal of 127.0.0.0/8,
/// ::1, or localhost. Names that merely start like one are not.
bool isLoopbackUrl(const std::string& url);

/// The URL with any user information replaced by "***", for messages.
std::string redactedUrl(const std::string& url);
