// Who listens on a loopback TCP port, from the kernel's socket diagnostics: the
// listening sockets that a connection to 127.0.0.1:port (or another address)
// could reach (bound to it, to any IPv4 address, or dual-stack to :: or
// ::ffff:127.0.0.1), and the user each belongs to. Thread safe; each call opens
// its own netlink socket.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

/// The users of the listeners that a connection to 127.0.0.1:`port` may reach,
/// one entry per socket; empty when nothing listens there. False when the
/// kernel could not be asked (no netlink socket, a malformed answer).
bool loopbackListenerUsers(std::uint16_t port, std::vector<std::uint32_t>* users);

/// The same for connections to `address` (numeric, IPv4 or IPv6): the
/// listeners bound to it or to any address of a family that takes it. False
/// also for an address that is not numeric.
bool listenerUsers(const std::string& address, std::uint16_t port, std::vector<std::uint32_t>* users);
