// Serves arbitrary bytes, as what a client wrote on one connection, through the
// service's real serve loop, handlers, session manager, bus and serializer. The
// connection is one end of a local socket pair on a copy of the endpoint's own
// listening context, read as an accepted connection is (the toolkit's receive
// behind the request guard); only what the service writes back is collected in
// memory. Used by the fuzz target and by the replay test of its corpus. One
// thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace servefuzz {

/// 36 bytes that every input may carry in place of a session token: before the
/// input is served, each occurrence is replaced by the token of a session opened
/// for this input, so that the operations behind the token check are reachable.
constexpr char kTokenStandIn[] = "session-token-stand-in-0000000000000";

/// Serves `data` as the bytes of one connection, up to its end, then ends every
/// session that the input left open. Returns what the service wrote back.
/// Aborts when a log line names a token.
std::string serveOneConnection(const std::uint8_t* data, std::size_t size);

/// How long the client waits before it writes the next request. The fuzzer's
/// client writes it once the service has read the last one, which keeps it
/// fast; that request may then still be served when the client half-closes
/// (a waiting GetMessage then sees its client gone). The replay of seeds,
/// which must see every answer, waits for each as a real client would.
/// Before the first serveOneConnection.
void waitLikeARealClient();

} // namespace servefuzz
