// What one connection's serving counts: its bytes (added to the plugin's
// counters at each request's begin and at the end), whether its last request
// was the hundredth, and why it ended. serveAndRelease opens a tally on the
// connection's own thread, for the time it serves; the toolkit's hooks that it
// installs on the copy and the serve loop's begin find it there. One thread,
// no lock.
#pragma once

struct soap;

/// Wraps `copy`'s receive, send and close hooks with counting ones, serves it
/// with soap_serve and counts how the connection ended. Returns soap_serve's status.
int serveCounted(struct soap* copy);

/// A request begins on this thread's connection, `last` when the keep-alive
/// limit makes it the last one: the previous request's bytes are counted.
/// Called by the serve loop's begin.
void noteRequestBegins(bool last);
