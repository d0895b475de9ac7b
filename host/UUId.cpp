/*
 * Makes random version 4 UUIDs as lowercase text and checks the form of given ones. An object
 * holds just its text: the default constructor formats 16 random bytes, while construction from
 * text stores it as given, and checkValid is the separate test of the form.
 */
#include "UUId.h"

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <sys/random.h>

namespace {

void fillRandom(unsigned char* bytes, size_t count) {
    // getrandom may deliver fewer bytes than asked, so the loop requests the rest.
    size_t done = 0;
    while (done < count) {
        ssize_t got = ::getrandom(bytes + done, count - done, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Tokens made from anything weaker could be guessed.
            throw std::runtime_error("UUId: the system random source failed");
        }
        done += static_cast<size_t>(got);
    }
}

bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

} // namespace

UUId::UUId() {
    unsigned char bytes[16];
    fillRandom(bytes, sizeof bytes);
    // Only the high bits are forced: 0xAB becomes 0x4B here, and 0xFF becomes 0xBF below.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40); // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80); // RFC 4122 variant
    static const char kDigits[] = "0123456789abcdef";
    value.reserve(36);
    for (int i = 0; i < 16; ++i) {
        // These hyphens land at text positions 8, 13, 18 and 23, where checkValid expects them.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            value += '-';
        }
        value += kDigits[bytes[i] >> 4];
        value += kDigits[bytes[i] & 0x0F];
    }
}

UUId::UUId(const std::string& text) : value(text) {}

UUId::UUId(const UUId& other) = default;

UUId& UUId::operator=(const UUId& other) = default;

UUId::~UUId() {}

// Accepts either letter case and ignores the version and variant digits, so nil() passes.
bool UUId::checkValid(const std::string& text) {
    if (text.size() != 36) {
        return false;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        bool dash = (i == 8 || i == 13 || i == 18 || i == 23);
        if (dash ? text[i] != '-' : !isHex(text[i])) {
            return false;
        }
    }
    return true;
}

UUId UUId::nil() {
    return UUId(std::string("00000000-0000-0000-0000-000000000000"));
}

const std::string& UUId::getValue() const {
    return value;
}
