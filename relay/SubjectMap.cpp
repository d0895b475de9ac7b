/*
 * Turns a topic into a fixed-length hash, joins it with domain and node into dotted subjects, and
 * takes the node back out of one. The builders do not check their parts, so callers need
 * validToken first; nodeOfSubject relies on a node holding no dot.
 */
#include "SubjectMap.h"

#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid.hpp>

namespace {

// Fixed for all time: every node of every domain must compute the same hashes.
const char* const kTopicNamespace = "e4b51b0c-fb7c-4e10-990f-4255b0fd3f47";

const size_t kMaxTokenLength = 64;

} // namespace

std::string topicHash(const std::string& topic) {
    static const boost::uuids::uuid space = boost::uuids::string_generator()(kTopicNamespace);
    boost::uuids::name_generator_sha1 generate(space);
    const boost::uuids::uuid id = generate(topic.data(), topic.size());
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(32);
    // High half first, so a byte 0x4e becomes "4e" and the 16 bytes give 32 digits.
    for (uint8_t byte : id) {
        text.push_back(kHex[byte >> 4]);
        text.push_back(kHex[byte & 0x0f]);
    }
    return text;
}

bool validToken(const std::string& text) {
    if (text.empty() || text.size() > kMaxTokenLength) {
        return false;
    }
    for (char c : text) {
        // Explicit ranges keep the answer independent of the locale and leave out '.', '*' and
        // '>', which have a meaning in subjects.
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) {
            return false;
        }
    }
    return true;
}

std::string messageSubject(const std::string& domain, const std::string& hash, const std::string& node) {
    return "velmora." + domain + ".m." + hash + "." + node;
}

std::string interestSubject(const std::string& domain, const std::string& hash) {
    return "velmora." + domain + ".m." + hash + ".*";
}

std::string nodeOfSubject(const std::string& subject) {
    // A subject that ends in a dot gives an empty text too.
    const size_t dot = subject.rfind('.');
    return dot == std::string::npos ? std::string() : subject.substr(dot + 1);
}
