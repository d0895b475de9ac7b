// Tells the service manager about the host's state over the datagram socket that
// NOTIFY_SOCKET names (the readiness protocol of systemd's Type=notify services).
// Thread safe: each call uses a socket of its own.
#pragma once

#include <string>

/// Sends state (e.g. "READY=1") to $NOTIFY_SOCKET. False when the variable is
/// unset or names no usable socket, or the send fails; nothing else happens then.
bool notifyServiceManager(const std::string& state);
