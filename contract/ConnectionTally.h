// What one connection's serving counts: its bytes (added to the plugin's
// counters at each request's begin and at the end), whether its last request
// was the hundredth, why it ended, and a GetMessage reply whose message was
// lost because the reply could not be sent. serveCounted keeps the tally for
// the time it serves and hangs it on the context (its user pointer, which
// nothing else uses), so the toolkit's hooks count to the connection they
// write on, whichever thread writes: the connection's worker, or a delivering
// thread that was handed the context to write a waiting reply. Whoever holds
// the context holds its tally; no lock.
#pragma once

#include <cstddef>

struct soap;

/// Wraps `copy`'s receive, send and close hooks with counting ones, serves it
/// with soap_serve and counts how the connection ended. Returns soap_serve's status.
int serveCounted(struct soap* copy);

/// A request begins on `copy`, `last` when the keep-alive limit makes it the
/// last one: the previous request's bytes are counted. Called by the serve
/// loop's begin.
void noteRequestBegins(struct soap* copy, bool last);

/// The reply about to be written on `copy` carries a message taken from its
/// inbox: should writing it fail, the message is lost, and is counted and
/// logged so. Called by GetMessage.
void noteReplyCarriesMessage(struct soap* copy);

/// A send on `copy` that went past its send hook: `bytes` went out, or the
/// send failed (`sent` false). Counted as the hook counts.
void noteSent(struct soap* copy, bool sent, std::size_t bytes);

/// The function that puts `copy`'s bytes on its transport: the one under the
/// counting hook while the connection is served counted, else its send hook.
int (*transportSend(struct soap* copy))(struct soap*, const char*, std::size_t);
