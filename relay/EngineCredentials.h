// What the relay shows the engine: its credentials and TLS material, read from
// their files (each opened once and checked, see TrustedFile.h) every time the
// engine client is built, so that a rotated password or key is used from the
// next connection on. Held in memory for that client's life; the engine
// client's threads call the signing handlers. Constant once read, so any
// thread may read it.
#pragma once

#include "RelayConfig.h"

#include <string>

struct __natsOptions;

class EngineCredentials {
public:
    /// Reads every file the settings name. False with `error` naming the key.
    bool read(const RelayConfig& config, std::string& error);
    /// Puts the credentials and TLS material on the client's options; this
    /// object must outlive the client built from them. False with `error`.
    bool apply(__natsOptions* options, std::string& error) const;

    /// The public key ("U...") of an NKey user seed ("SU..."); empty when
    /// `seed` is not one.
    static std::string publicKeyOfSeed(const std::string& seed);

private:
    struct Handlers; ///< the client's signing callbacks, in the source file
    friend struct Handlers;

    const RelayConfig* config = nullptr;
    std::string password, token;
    std::string jwt, seed, publicKey; ///< from a .creds file, or seed and publicKey from an NKey seed file
    std::string caPem, certPem, keyPem;
};
