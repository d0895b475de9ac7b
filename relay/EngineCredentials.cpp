#include "EngineCredentials.h"

#include "TrustedFile.h"

#include <nats/nats.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

namespace {

const size_t kMaxFileBytes = 1 << 20;
const char* const kBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
const uint8_t kSeedPrefix = 18 << 3;
const uint8_t kUserPrefix = 20 << 3;

bool readFile(const char* key, const std::string& path, bool secret, std::string& out, std::string& error) {
    if (path.empty()) {
        return true;
    }
    std::string why;
    if (!readTrustedFile(path, secret, kMaxFileBytes, out, why)) {
        error = std::string("[relay] ") + key + " refused: " + why;
        return false;
    }
    return true;
}

// A secret file holds one line; its line end is no part of the secret.
std::string firstLine(const std::string& text) {
    return text.substr(0, text.find_first_of("\r\n"));
}

uint16_t crc16(const std::vector<uint8_t>& bytes) {
    uint16_t crc = 0;
    for (uint8_t byte : bytes) {
        crc = static_cast<uint16_t>(crc ^ (byte << 8));
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x8000) != 0 ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
        }
    }
    return crc;
}

bool base32Decode(const std::string& text, std::vector<uint8_t>& out) {
    uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        const char* at = std::strchr(kBase32, c);
        if (c == '\0' || at == nullptr) {
            return false;
        }
        buffer = (buffer << 5) | static_cast<uint32_t>(at - kBase32);
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>(buffer >> bits));
        }
    }
    return true;
}

std::string base32Encode(const std::vector<uint8_t>& bytes) {
    std::string out;
    uint32_t buffer = 0;
    int bits = 0;
    for (uint8_t byte : bytes) {
        buffer = (buffer << 8) | byte;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            out.push_back(kBase32[(buffer >> bits) & 31]);
        }
    }
    if (bits > 0) {
        out.push_back(kBase32[(buffer << (5 - bits)) & 31]);
    }
    return out;
}

// The value of the block whose header line holds `kind`, in a .creds file.
std::string credsBlock(const std::string& text, const char* kind) {
    std::istringstream lines(text);
    std::string line;
    bool inside = false;
    while (std::getline(lines, line)) {
        const size_t first = line.find_first_not_of(" \t\r");
        const size_t last = line.find_last_not_of(" \t\r");
        line = first == std::string::npos ? std::string() : line.substr(first, last - first + 1);
        if (line.empty()) {
            continue;
        }
        if (line.rfind("---", 0) == 0) {
            inside = line.find("BEGIN") != std::string::npos && line.find(kind) != std::string::npos;
            continue;
        }
        if (inside) {
            return line;
        }
    }
    return std::string();
}

} // namespace

std::string EngineCredentials::publicKeyOfSeed(const std::string& seed) {
    std::vector<uint8_t> raw;
    if (!base32Decode(seed, raw) || raw.size() != 36) {
        return std::string();
    }
    const uint16_t sum = static_cast<uint16_t>(raw[34] | (raw[35] << 8));
    raw.resize(34);
    const uint8_t prefix = static_cast<uint8_t>(((raw[0] & 7) << 5) | ((raw[1] & 0xf8) >> 3));
    if (crc16(raw) != sum || (raw[0] & 0xf8) != kSeedPrefix || prefix != kUserPrefix) {
        return std::string();
    }
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, raw.data() + 2, 32);
    std::vector<uint8_t> publicBytes(1 + 32);
    size_t length = 32;
    const bool ok = key != nullptr && EVP_PKEY_get_raw_public_key(key, publicBytes.data() + 1, &length) == 1;
    EVP_PKEY_free(key);
    if (!ok || length != 32) {
        return std::string();
    }
    publicBytes[0] = kUserPrefix;
    const uint16_t check = crc16(publicBytes);
    publicBytes.push_back(static_cast<uint8_t>(check & 0xff));
    publicBytes.push_back(static_cast<uint8_t>(check >> 8));
    return base32Encode(publicBytes);
}

bool EngineCredentials::read(const RelayConfig& settings, std::string& error) {
    config = &settings;
    std::string text;
    if (!readFile("password_file", settings.passwordFile, true, text, error)) {
        return false;
    }
    password = firstLine(text);
    if (!readFile("token_file", settings.tokenFile, true, text, error)) {
        return false;
    }
    token = firstLine(text);
    if (!readFile("credentials_file", settings.credentialsFile, true, text, error)) {
        return false;
    }
    if (!settings.credentialsFile.empty()) {
        jwt = credsBlock(text, "JWT");
        seed = credsBlock(text, "SEED");
        if (jwt.empty() || seed.empty()) {
            error = "[relay] credentials_file " + settings.credentialsFile + " holds no user JWT and seed";
            return false;
        }
    }
    if (!readFile("nkey_seed_file", settings.nkeySeedFile, true, text, error)) {
        return false;
    }
    if (!settings.nkeySeedFile.empty()) {
        seed = firstLine(text);
        publicKey = publicKeyOfSeed(seed);
        if (publicKey.empty()) {
            error = "[relay] nkey_seed_file " + settings.nkeySeedFile + " holds no NKey user seed (SU...)";
            return false;
        }
    }
    return readFile("tls_ca", settings.tlsCa, false, caPem, error) &&
           readFile("tls_cert", settings.tlsCert, false, certPem, error) &&
           readFile("tls_key", settings.tlsKey, true, keyPem, error);
}

struct EngineCredentials::Handlers {
    static natsStatus signNonce(char** /*errorText*/, unsigned char** signature, int* length, const char* nonce,
                                void* closure) {
        return nats_Sign(static_cast<const EngineCredentials*>(closure)->seed.c_str(), nonce, signature, length);
    }
    static natsStatus userJwt(char** jwt, char** /*errorText*/, void* closure) {
        *jwt = ::strdup(static_cast<const EngineCredentials*>(closure)->jwt.c_str());
        return *jwt == nullptr ? NATS_NO_MEMORY : NATS_OK;
    }
};

bool EngineCredentials::apply(natsOptions* options, std::string& error) const {
    struct Step {
        const char* what;
        natsStatus status;
    };
    std::vector<Step> steps;
    void* self = const_cast<EngineCredentials*>(this);
    if (config->secure()) {
        steps.push_back({"TLS", natsOptions_SetSecure(options, true)});
    }
    if (!caPem.empty()) {
        steps.push_back({"tls_ca", natsOptions_SetCATrustedCertificates(options, caPem.c_str())});
    }
    if (!certPem.empty()) {
        steps.push_back({"tls_cert", natsOptions_SetCertificatesChain(options, certPem.c_str(), keyPem.c_str())});
    }
    if (!config->tlsServerName.empty()) {
        steps.push_back({"tls_server_name", natsOptions_SetExpectedHostname(options, config->tlsServerName.c_str())});
    }
    if (!jwt.empty()) {
        steps.push_back({"credentials_file", natsOptions_SetUserCredentialsCallbacks(options, &Handlers::userJwt, self,
                                                                                     &Handlers::signNonce, self)});
    }
    if (!publicKey.empty()) {
        steps.push_back(
            {"nkey_seed_file", natsOptions_SetNKey(options, publicKey.c_str(), &Handlers::signNonce, self)});
    }
    if (!config->user.empty()) {
        steps.push_back({"user", natsOptions_SetUserInfo(options, config->user.c_str(), password.c_str())});
    }
    if (!token.empty()) {
        steps.push_back({"token_file", natsOptions_SetToken(options, token.c_str())});
    }
    for (const Step& step : steps) {
        if (step.status != NATS_OK) {
            const char* detail = nats_GetLastError(nullptr);
            error = std::string("the engine client refused the ") + step.what +
                    " setting: " + natsStatus_GetText(step.status) +
                    (detail != nullptr && *detail != '\0' ? std::string(": ") + detail : std::string());
            return false;
        }
    }
    return true;
}
