// The connection of a socket that a server accepted, named as the connection
// queries of PlatformApi.h take it: the client's end (the socket's peer) as the
// local end, the server's own end as the remote one. So code that accepts can
// ask at once who made the client's socket (QueryTcpConnection, microseconds)
// and, when it must, which process holds it (FindTcpConnectionOwner). A plain
// function on the socket's names; safe from any thread.
#pragma once

#include "PlatformTypes.h"

/// The key of the accepted TCP socket `socket`: IPv4, or an IPv6 socket whose
/// ends are IPv4-mapped (a dual-stack listener). False for anything else or when
/// the socket has no peer (any more).
bool acceptedConnectionKey(int socket, TcpConnectionKey& key);
