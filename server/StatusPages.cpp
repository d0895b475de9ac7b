#include "StatusPages.h"

#include "CallerIdentification.h"
#include "HealthProbe.h"
#include "MetricsPage.h"
#include "PageReaders.h"
#include "PluginCounters.h"

#include <stdsoap2.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

const char* const kTextType = "text/plain; charset=utf-8";

/// Writes a whole reply: status line, headers with its length, and `body`.
int reply(struct soap* context, int status, const char* contentType, const std::string& body) {
    // SOAP_FILE switches the output to buffering the whole reply so that it
    // carries its length; the SOAP replies after it on this connection count
    // their length as before, so the mode goes back afterwards.
    const soap_mode outputMode = context->omode;
    context->http_content = contentType;
    const int sent = soap_response(context, SOAP_FILE + status) != SOAP_OK ||
                             soap_send_raw(context, body.data(), body.size()) != SOAP_OK ||
                             soap_end_send(context) != SOAP_OK
                         ? context->error
                         : SOAP_OK;
    context->http_content = nullptr;
    context->omode = outputMode;
    return sent;
}

/// The path without a query.
std::string pathOf(const char* path) {
    const std::string whole = path != nullptr ? path : "";
    return whole.substr(0, whole.find('?'));
}

int health(struct soap* context, PluginCounters& counters) {
    const int port = static_cast<int>(counters.listeningPort.read());
    if (counters.listening.read() == 0) {
        counters.pages[slot(PageAnswer::Unhealthy)].add();
        return reply(context, 503, kTextType, "unavailable: the endpoint no longer accepts connections\n");
    }
    const ProbeResult probe = probeBus(std::chrono::milliseconds(kHealthProbePatienceMs));
    if (!probe.delivered) {
        counters.pages[slot(PageAnswer::Unhealthy)].add();
        return reply(context, 503, kTextType, "unavailable: " + probe.problem + "\n");
    }
    counters.pages[slot(PageAnswer::Healthy)].add();
    char took[32];
    std::snprintf(took, sizeof took, "%.3f", static_cast<double>(probe.took.count()) / 1000.0);
    return reply(context, 200, kTextType,
                 "ok: listening on 127.0.0.1:" + std::to_string(port) + ", the bus delivered a probe in " + took +
                     " ms\n");
}

/// A reader of the configuration asks for one of the two pages. Only the
/// socket's creator is looked at: the kernel names it whoever holds the socket
/// now, and the host may not look into another user's processes.
bool isPageReader(struct soap* context, const std::string& path) {
    if (pageReaders().empty() || (path != "/metrics" && path != "/health")) {
        return false;
    }
    DWORD creator = 0;
    return connectionCreator(context->socket, static_cast<DWORD>(context->ip), static_cast<DWORD>(context->port),
                             creator) &&
           pageReaders().includes(static_cast<uid_t>(creator));
}

} // namespace

int answerHeadOrOptions(struct soap* context) {
    if (!authorizeConnection(context->socket, static_cast<DWORD>(context->ip), static_cast<DWORD>(context->port))) {
        pluginCounters().pages[slot(PageAnswer::Forbidden)].add();
        context->keep_alive = 0;
        return soap_send_empty_response(context, 403);
    }
    return soap_send_empty_response(context, 200);
}

int serveStatusPage(struct soap* context) {
    PluginCounters& counters = pluginCounters();
    const std::string path = pathOf(context->path);
    // Every path, an unknown one included, is answered only to our own user
    // and the pages' readers: anyone else learns nothing, not even which pages
    // there are.
    if (!isPageReader(context, path) &&
        !authorizeConnection(context->socket, static_cast<DWORD>(context->ip), static_cast<DWORD>(context->port))) {
        counters.pages[slot(PageAnswer::Forbidden)].add();
        context->keep_alive = 0;
        return reply(context, 403, kTextType, "forbidden\n");
    }
    if (path == "/metrics") {
        counters.pages[slot(PageAnswer::Metrics)].add();
        return reply(context, 200, kMetricsContentType, renderMetricsPage(takeSnapshot()));
    }
    if (path == "/health") {
        return health(context, counters);
    }
    counters.pages[slot(PageAnswer::NotFound)].add();
    return reply(context, 404, kTextType, "not found\n");
}
