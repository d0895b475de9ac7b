// The GET pages of the endpoint, served on the SOAP connections through the
// toolkit's GET hook, so that POST and the contract stay as they are:
//   /metrics  the metrics page (Prometheus text format 0.0.4)
//   /health   200 while the endpoint accepts and the bus delivers a probe, 503 otherwise
// Only a caller of the server's own user sees them (the check of BeginSession),
// and the readers of PageReaders.h see the two pages; anyone else gets 403
// and the connection ends. Any other path is 404. A GET
// is one request of the connection like any other: keep-alive and the limit
// of requests hold. Runs on the connection's thread; any number at once.
#pragma once

struct soap;

/// The hook for the listening context's fget; copies inherit it.
int serveStatusPage(struct soap* context);

/// The hook for HEAD and OPTIONS: an empty 200 for our own user, as the
/// toolkit answers; 403 and the connection's end for anyone else, as GET.
int answerHeadOrOptions(struct soap* context);

/// How long /health waits for its probe to come through the bus.
constexpr int kHealthProbePatienceMs = 1000;
