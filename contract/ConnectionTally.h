// What one connection's serving counts: its bytes, whether its last request was
// the hundredth, and why it ended. serveAndRelease opens a tally on the
// connection's own thread, for the time it serves; the toolkit's hooks that it
// installs on the copy and the serve loop's begin find it there. One thread,
// no lock.
#pragma once

struct soap;

/// Wraps `copy`'s receive, send and close hooks with counting ones, serves it
/// with soap_serve and counts how the connection ended. Returns soap_serve's status.
int serveCounted(struct soap* copy);

/// Marks the request now beginning on this thread's connection as its last one
/// by the keep-alive limit. Called by the serve loop's begin.
void noteLimitReached();
