// What one connection's serving counts: its bytes (added to the plugin's
// counters at each request's begin and at the end), whether its last request
// was the hundredth, why it ended, and a GetMessage reply whose message was
// lost because the reply could not be sent. serveAndRelease opens a tally on the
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

/// The reply about to be written on this thread's connection carries a message
/// taken from its inbox: should writing it fail, the message is lost, and is
/// counted and logged so. Called by GetMessage.
void noteReplyCarriesMessage();
