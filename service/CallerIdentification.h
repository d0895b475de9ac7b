// Who is calling: the process behind a loopback connection and its user, and
// whether that user is the server's own. Plain functions with no state between
// calls; safe on several connection threads at once. Every failure is refused
// the same way (false) and logged through the host's default logger.
//
// Addresses and ports are in host order (127.0.0.1 is 0x7F000001). A connection
// is named by both of its ends: the peer (the client's end, as the accepted
// socket's peer name gives it) and the server's own end of that connection (the
// accepted socket's own name).
#pragma once

#include "PlatformTypes.h"

/// Finds the process that holds the client's socket of exactly this connection
/// (its local end the peer, its remote end the server's end), which must be
/// established. True and `pid` written when found.
bool getProcessIDFromTCPTable(DWORD address, DWORD port, DWORD serverAddress, DWORD serverPort, DWORD& pid);

/// The SID text of the process's user into `*sidText`, allocated by the SID
/// conversion; the caller releases it with LocalFree. True when produced.
bool getUserIdForProcess(DWORD pid, LPSTR* sidText);

/// True when the client's socket of the connection was created by this process's
/// user and the process found holding it runs under that user too. The server's
/// own user is read afresh on every call.
bool authorizeCaller(DWORD address, DWORD port, DWORD serverAddress, DWORD serverPort);

/// authorizeCaller for an accepted connection, named by its socket (IPv4 or
/// IPv4-mapped ends). A socket that names no such connection (the in-memory
/// transport of tests) leaves the peer's address and port against a server end
/// of 0:0, which no connection matches: such a caller is refused.
bool authorizeConnection(int socket, DWORD peerAddress, DWORD peerPort);

/// The user that created the client's socket of an accepted connection (named
/// as for authorizeConnection) into `uid`; false when no such connection is
/// found. Logs nothing: the caller decides what a refusal says.
bool connectionCreator(int socket, DWORD peerAddress, DWORD peerPort, DWORD& uid);
