// What the process tells the service manager that started it (systemd's
// notify protocol on $NOTIFY_SOCKET): readiness, stopping, and a one-line
// status that `systemctl status` shows. Does nothing when no service manager
// listens (NOTIFY_SOCKET unset). Safe from any thread.
//
// Readiness: a component that is ready only after its start() returns (an
// endpoint once it listens) calls holdReadiness() inside start() and
// releaseReadiness() once ready; the host calls announceReadiness() after
// every component started. READY=1 goes when both have happened, so a unit
// whose endpoint never listens never reports ready.
#pragma once

#include "HostExport.h"

#include <string>

/// Sends `state`, one or more "NAME=value" lines ("READY=1"), waiting while
/// the manager's queue is full: for the messages it must not miss.
VELMORA_HOST_API void notifyServiceManager(const std::string& state);

/// Sends `state` ("STATUS=...") without ever waiting. False when nothing was
/// sent: no manager listens, or its queue is full because it reads nothing
/// (a supervisor that only waited for READY=1). The caller may try again later.
VELMORA_HOST_API bool notifyServiceManagerNow(const std::string& state);

/// Holds READY=1 back until a matching releaseReadiness().
VELMORA_HOST_API void holdReadiness();

/// Ends one hold; READY=1 goes if it was the last and the host has announced.
VELMORA_HOST_API void releaseReadiness();

/// The host's, once every component has started: READY=1 now, or when the last
/// hold is released.
VELMORA_HOST_API void announceReadiness();
