// Topics that stay on their host. A topic whose first byte is kLocalTopicMark
// is never carried to another host: XML cannot carry the byte, so no client can
// name such a topic, and the host's own traffic (the endpoint's health probe)
// uses it to stay off any engine. Constants only; safe from any thread.
#pragma once

#include <string>

const char kLocalTopicMark = '\x01';

inline bool isHostLocalTopic(const std::string& topic) {
    return !topic.empty() && topic[0] == kLocalTopicMark;
}
