// How topics become engine subjects. A topic may hold any bytes (spaces, CR, LF,
// the engine's own wildcards), so it never appears in a subject: a subject
// carries a fixed-length hash of it, and the frame carries the topic itself.
//
//   velmora.<domain>.m.<hash>.<node>   where a node publishes a topic's messages
//   velmora.<domain>.m.<hash>.*        what a node with local subscribers follows
//
// <hash> is the 32 lower-case hex digits of the name-based (version 5) UUID of
// the topic's bytes; domain and node are tokens of [A-Za-z0-9_-], 1 to 64
// characters. Pure functions; safe from any thread.
#pragma once

#include <string>

/// The hash token of a topic.
std::string topicHash(const std::string& topic);

/// Whether `text` may be a domain or node token.
bool validToken(const std::string& text);

/// Where `node` publishes messages of the topic with this hash.
std::string messageSubject(const std::string& domain, const std::string& hash, const std::string& node);

/// What a node subscribes to for the topic with this hash: every node's messages.
std::string interestSubject(const std::string& domain, const std::string& hash);

/// The last token of a subject: the publishing node; empty when there is none.
std::string nodeOfSubject(const std::string& subject);
