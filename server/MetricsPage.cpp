/*
 * Turns the plugin's counters, the figures of the bus and the process, and the figures published
 * on the FigureBoard into one page of the Prometheus text format. The work has two steps:
 * takeSnapshot() copies the live figures into a MetricsSnapshot, and renderMetricsPage() writes
 * the page from that copy, so lines derived from the same counter agree. Page builds the text:
 * family() opens a family, and the sample calls after it add lines under that name until the next
 * family opens. The label tables are indexed by the slots of the counters' enums, so their order
 * matters as much as their content. Published figures come last because they are checked against
 * the names already written.
 */
#include "MetricsPage.h"

#include "MessageDispatcher.h"

#include <cmath>
#include <cstdio>
#include <unordered_map>
#include <unordered_set>

const char* const kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

namespace {

// Entry i labels the counter in slot i of CloseCause, and the tables below pair with their enums
// in the same way. A new enum value needs its name at the same position here.
const char* const kCloseCauses[] = {"idle", "limit", "fault", "peer_gone", "client"};
const char* const kOperations[] = {"BeginSession",     "EndSession",  "SubscribeTopic",
                                   "UnsubscribeTopic", "SendMessage", "GetMessage"};
// The handlers' fault texts as the client reads them; the toolkit's own faults
// name the element or the byte they stumbled on, so they are one label.
const char* const kFaults[] = {"Authorization failed",
                               "Invalid request",
                               "Invalid SessionToken",
                               "Invalid SessionId",
                               "Invalid MessageId",
                               "Null MessageId",
                               "Out of memory",
                               "malformed request",
                               "Service is stopping",
                               "Request refused: Content-Length is not a number of bytes",
                               "Request refused: the body ends before its XML does",
                               "Request refused: more than white space follows the XML in the body",
                               "Request refused: the body is shorter than declared",
                               "Request refused: the body is not XML",
                               "Request refused: invalid chunk size",
                               "Request refused: invalid chunk framing",
                               "Request refused: elements nested more than 100 deep",
                               "Request refused: more than 1024 attributes on one element",
                               "Request refused: more than 1024 different attribute names",
                               "Request refused: not received within 30 s",
                               "Request refused: too many requests are being read at once"};
// Page and status together make one label set, so /health has two slots, one for each status it is
// counted under.
const char* const kPages[][2] = {{"/metrics", "200"},
                                 {"/health", "200"},
                                 {"/health", "503"},
                                 {"any", "403"},
                                 {"other", "404"}};
const char* const kDropCauses[] = {"inbox_full", "session_gone", "reply_unsent"};
const char* const kSessionEnds[] = {"EndSession", "expired", "stop"};
const char* const kErrorCodes[] = {"0", "1", "2", "3", "4", "other"};

// These checks compare lengths only. A missing name stops the build, but two names in the wrong
// order would still compile and put counts under the wrong label.
static_assert(sizeof kCloseCauses / sizeof *kCloseCauses == slot(CloseCause::kCount), "a name a cause");
static_assert(sizeof kOperations / sizeof *kOperations == slot(Operation::kCount), "a name an operation");
static_assert(sizeof kFaults / sizeof *kFaults == slot(Fault::kCount), "a name a fault");
static_assert(sizeof kPages / sizeof *kPages == slot(PageAnswer::kCount), "a name an answer");
static_assert(sizeof kDropCauses / sizeof *kDropCauses == slot(DropCause::kCount), "a name a cause");
static_assert(sizeof kSessionEnds / sizeof *kSessionEnds == slot(SessionEnd::kCount), "a name an end");
static_assert(sizeof kErrorCodes / sizeof *kErrorCodes == kCountedErrorCodes, "a name a code");

/// Writes families of the exposition format: each one's HELP and TYPE once,
/// then its samples.
class Page {
public:
    // Has to come before the family's samples, which take their name from `current`. The format
    // wants a family's lines in one block, so finish one family before opening the next. `help` is
    // written as given: text that may hold a backslash or a line feed must go through escaped()
    // first.
    void family(const char* name, const char* type, const char* help) {
        current = name;
        written.insert(name);
        text += "# HELP ";
        text += name;
        text += ' ';
        text += help;
        text += "\n# TYPE ";
        text += name;
        text += ' ';
        text += type;
        text += '\n';
    }

    /// A family of one sample without labels.
    template <typename T>
    void one(const char* name, const char* type, const char* help, T value) {
        // The type of `value` picks the sample() overload. A plain int fits the three numeric ones
        // equally well and does not compile, which is why callers cast their 1 or 0 to
        // std::uint64_t.
        family(name, type, help);
        sample(value);
    }

    void sample(std::uint64_t value) { line(nullptr, nullptr, std::to_string(value)); }
    void sample(std::int64_t value) { line(nullptr, nullptr, std::to_string(value)); }
    // Three decimals, so 12.34567 is written as 12.346. Figures that need more precision go
    // through number() and raw() instead.
    void sample(double value) {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%.3f", value);
        line(nullptr, nullptr, buffer);
    }
    void sample(const char* label, const char* value, std::uint64_t count) {
        line(label, value, std::to_string(count));
    }
    /// A sample with two labels, the second given whole ("code=\"200\"").
    void sample(const char* label, const char* value, const char* label2, const char* value2, std::uint64_t count) {
        // line() puts one pair of quotes around the value it gets, so this string closes the first
        // label's quote itself and leaves the second one's open. With "/health", "code" and "503"
        // it holds /health",code="503 and the finished line reads {page="/health",code="503"}.
        std::string labels = std::string(value) + "\"," + label2 + "=\"" + value2;
        line(label, labels.c_str(), std::to_string(count));
    }

    /// One counter family with a sample for each of `values`' labels.
    template <size_t N>
    void labelled(const char* name, const char* help, const char* label, const char* const (&names)[N],
                  const std::uint64_t (&values)[N]) {
        // The type is fixed to counter, so a gauge with labels has to call family() and raw()
        // itself. N is deduced from both arrays, so names and values of different lengths do not
        // compile.
        family(name, "counter", help);
        for (size_t i = 0; i < N; ++i) {
            sample(label, names[i], values[i]);
        }
    }

    /// A sample whose label value and number are already in the page's form;
    /// `suffix` follows the family's name (a histogram's "_bucket").
    void raw(const char* label, const char* value, const std::string& number, const char* suffix = "") {
        line(label, value, number, suffix);
    }

    // Lets writePublished() skip a name that is already on the page, as a second HELP and TYPE for
    // one family would make the page invalid.
    bool wrote(const std::string& name) const { return written.count(name) != 0; }

    std::string text;

private:
    // Writes one line: family name, suffix, the label in braces if there is one, a space and the
    // number. A null `label` leaves the braces out. Nothing is escaped here, so writePublished()
    // escapes its label values before they arrive.
    void line(const char* label, const char* value, const std::string& number, const char* suffix = "") {
        text += current;
        text += suffix;
        if (label != nullptr) {
            // Every label value here is one of the fixed names above: none
            // holds a quote, a backslash or a line break that would need escaping.
            text += '{';
            text += label;
            text += "=\"";
            text += value;
            text += "\"}";
        }
        text += ' ';
        text += number;
        text += '\n';
    }

    // Points at the caller's name and does not copy it, so the name must stay alive until the next
    // family() call. Literals do, and so do the names inside the snapshot's figures.
    const char* current = "";
    std::unordered_set<std::string> written; ///< the families on the page so far
};

/// A metric name, or with `label` a label name, of the exposition format.
bool validName(const std::string& name, bool label) {
    if (name.empty()) {
        return false;
    }
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        // A colon is allowed in metric names but not in label names.
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (c == ':' && !label);
        // A digit may stand anywhere but first: "p99" passes and "9p" does not.
        if (!letter && !(i > 0 && c >= '0' && c <= '9')) {
            return false;
        }
    }
    return true;
}

/// Escapes as the format asks: backslash and line feed, and in label values
/// the double quote.
std::string escaped(const std::string& text, bool labelValue) {
    std::string out;
    out.reserve(text.size());
    // Goes through the input once, character by character, so the backslashes it adds are not
    // escaped again. The text a"b becomes a\"b as a label value and stays unchanged as help.
    for (char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '"' && labelValue) {
            out += "\\\"";
        } else {
            out += c;
        }
    }
    return out;
}

/// A bucket's bound as the format writes it ("0.0001", "5").
std::string bound(double value) {
    char buffer[32];
    // %g drops trailing zeros and keeps six significant digits, so a bound that needs more would
    // be rounded in its label.
    std::snprintf(buffer, sizeof buffer, "%g", value);
    return buffer;
}

std::string number(double value) {
    // NaN and the infinities are handled first because printf would spell them "nan" and "inf",
    // while the format writes NaN, +Inf and -Inf.
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value > 0 ? "+Inf" : "-Inf";
    }
    char buffer[32];
    // Counters are whole numbers: written as such, not in exponent form.
    const bool whole = std::fabs(value) < 1e15 && value == std::floor(value);
    std::snprintf(buffer, sizeof buffer, whole ? "%.0f" : "%.17g", value);
    return buffer;
}

/// The published figures, a family at a time in the order each first appears.
/// A family that could not be read back as written (a bad or taken name, a
/// sample of another kind, a bad label name, a repeated label) loses what is wrong.
void writePublished(Page& page, const std::vector<Figure>& figures) {
    // Figures of one family may arrive scattered, but the page needs them together. `families`
    // groups them and `order` keeps the first appearances, so a, b, a is written as a, a, b. Both
    // hold pointers into `figures`, which must not change meanwhile.
    std::vector<const std::string*> order;
    std::unordered_map<std::string, std::vector<const Figure*>> families;
    for (const Figure& figure : figures) {
        std::vector<const Figure*>& samples = families[figure.name];
        // An empty list means the name has just been added to the map, so it enters `order` once
        // only.
        if (samples.empty()) {
            order.push_back(&figure.name);
        }
        samples.push_back(&figure);
    }
    for (const std::string* name : order) {
        // Either reason drops the whole family. The built-in families are already written when
        // this runs, so a published figure cannot add to or replace one of them.
        if (!validName(*name, false) || page.wrote(*name)) {
            continue;
        }
        const std::vector<const Figure*>& samples = families[*name];
        // The first figure decides the family's type and help. Later ones of the other kind are
        // left out, since a family can declare only one type.
        const Figure::Kind kind = samples.front()->kind;
        page.family(name->c_str(), kind == Figure::Counter ? "counter" : "gauge",
                    escaped(samples.front()->help, false).c_str());
        // The label sets written so far in this family. The empty string stands for the sample
        // without a label and cannot clash with the others, as their keys contain '='.
        std::unordered_set<std::string> labels;
        for (const Figure* sample : samples) {
            if (sample->kind != kind) {
                continue;
            }
            if (sample->label.empty()) {
                // insert().second is true the first time only, so of several unlabelled samples
                // the first one wins.
                if (labels.insert(std::string()).second) {
                    page.raw(nullptr, nullptr, number(sample->value));
                }
                continue;
            }
            const std::string value = escaped(sample->labelValue, true);
            // The name is checked before the key is stored, so a sample with a bad label name
            // leaves no trace in `labels`. A valid name has no '=', so the first '=' in a key
            // always ends the name and two different labels cannot share a key.
            if (validName(sample->label, true) && labels.insert(sample->label + '=' + value).second) {
                page.raw(sample->label.c_str(), value.c_str(), number(sample->value));
            }
        }
    }
}

// Works for any array whose elements have read(). The slots are read one after another, so
// counters that move meanwhile may show slightly different moments.
template <typename Source, size_t N>
void readAll(const Source (&from)[N], std::uint64_t (&to)[N]) {
    for (size_t i = 0; i < N; ++i) {
        to[i] = from[i].read();
    }
}

template <size_t N>
std::uint64_t sum(const std::uint64_t (&values)[N]) {
    std::uint64_t total = 0;
    for (std::uint64_t v : values) {
        total += v;
    }
    return total;
}

} // namespace

// Nothing stops the counters while they are read, so the order of the lines matters wherever the
// page later subtracts one figure from another. Keep that order when adding or moving a line.
MetricsSnapshot takeSnapshot() {
    const PluginCounters& c = pluginCounters();
    MetricsSnapshot s;
    // Ends before beginnings: a connection or session counted as ended has
    // been counted as begun, so the derived open figures never go below 0.
    readAll(c.connectionsClosed, s.connectionsClosed);
    readAll(c.sessionsEnded, s.sessionsEnded);
    s.connectionsAccepted = c.connectionsAccepted.read();
    s.connectionsRefused = c.connectionsRefused.read();
    s.sessionsOpened = c.sessionsOpened.read();
    s.workers = c.workers.read();
    readAll(c.requests, s.requests);
    readAll(c.faults, s.faults);
    readAll(c.pages, s.pages);
    s.callersAuthorized = c.callersAuthorized.read();
    s.callersRefused = c.callersRefused.read();
    s.getMessageWaiting = c.getMessageWaiting.read();
    s.getMessageWithMessage = c.getMessageWithMessage.read();
    s.getMessageEmpty = c.getMessageEmpty.read();
    readAll(c.messagesSent, s.messagesSent);
    // Dropped and taken have to stay above delivered. If delivered were read first as 10 and taken
    // afterwards as 12, the inbox gauge would show 0 even with messages waiting.
    readAll(c.messagesDropped, s.messagesDropped);
    s.messagesTaken = c.messagesTaken.read();
    s.messagesDelivered = c.messagesDelivered.read();
    getMessageWaitAges().read(s.getMessageWaitingByAge);
    s.deliveryLatency = deliveryLatency().read();
    s.bytesReceived = c.bytesReceived.read();
    s.bytesSent = c.bytesSent.read();
    // announce() sets this gauge to 1 once the port is bound, and shutDown() sets it back to 0
    // before it waits for the connections to end.
    s.listening = c.listening.read() != 0;
    s.port = c.listeningPort.read();
    s.bus = MessageDispatcher::getInstance()->figures();
    s.process = readProcessFigures();
    s.published = FigureBoard::getInstance()->read();
    return s;
}

std::string renderMetricsPage(const MetricsSnapshot& s) {
    Page page;
    // Spares repeated regrowth while the lines are appended; a longer page still grows as needed.
    page.text.reserve(8192);

    page.one("talvane_up", "gauge", "1 while the endpoint accepts connections, 0 otherwise.",
             static_cast<std::uint64_t>(s.listening ? 1 : 0));
    page.one("talvane_listening_port", "gauge", "The port the endpoint is bound to on 127.0.0.1; 0 for none.", s.port);

    page.one("talvane_connections_accepted_total", "counter", "Connections the endpoint accepted.",
             s.connectionsAccepted);
    // Open connections are derived, not counted: 12 accepted with 3 closed as idle and 4 by the
    // client leaves 5. The comparison guards the unsigned subtraction, which would otherwise wrap
    // to a huge number if closed were ever the larger.
    const std::uint64_t closed = sum(s.connectionsClosed);
    page.one("talvane_connections_open", "gauge", "Connections accepted and not yet closed.",
             s.connectionsAccepted > closed ? s.connectionsAccepted - closed : 0);
    page.labelled("talvane_connections_closed_total", "Connections closed, by cause.", "cause", kCloseCauses,
                  s.connectionsClosed);
    // DispatcherProxyServer::admit() counts each refusal but logs only the first of a run, so this
    // counter tells how many there were.
    page.one("talvane_connections_refused_total", "counter",
             "Connections closed at accept: the connection limit or the peer user's share was reached.",
             s.connectionsRefused);
    page.one("talvane_workers", "gauge", "Connection worker threads running.", s.workers);

    page.labelled("talvane_requests_total", "SOAP requests that reached their operation, by operation.", "operation",
                  kOperations, s.requests);
    page.labelled("talvane_faults_total", "Fault replies, by fault string.", "fault", kFaults, s.faults);
    page.family("talvane_http_get_requests_total", "counter", "GET requests on the endpoint, by page and status.");
    // Slot i of the pages counter belongs to row i of kPages, which gives the page and the status
    // as two labels.
    for (size_t i = 0; i < slot(PageAnswer::kCount); ++i) {
        page.sample("page", kPages[i][0], "code", kPages[i][1], s.pages[i]);
    }

    page.family("talvane_begin_session_callers_total", "counter",
                "BeginSession callers, by whether they run under the host's user.");
    page.sample("result", "authorized", s.callersAuthorized);
    page.sample("result", "refused", s.callersRefused);

    // Derived like the open connections: sessions opened less those ended in any way, held at 0.
    const std::uint64_t ended = sum(s.sessionsEnded);
    page.one("talvane_sessions_open", "gauge", "Sessions open now.",
             s.sessionsOpened > ended ? s.sessionsOpened - ended : 0);
    page.one("talvane_sessions_opened_total", "counter", "Sessions opened by BeginSession.", s.sessionsOpened);
    page.labelled("talvane_sessions_ended_total", "Sessions ended, by how.", "how", kSessionEnds, s.sessionsEnded);

    page.one("talvane_get_message_waiting", "gauge", "GetMessage calls waiting for a message now.",
             s.getMessageWaiting);
    page.family("talvane_get_message_waiting_by_age", "gauge",
                "GetMessage calls waiting now, by how long they have waited.");
    // Written with raw() because labelled() would declare the family a counter, and these values
    // fall again when a wait ends.
    for (size_t i = 0; i < WaitAges::kBands; ++i) {
        page.raw("age", WaitAges::kBandNames[i], std::to_string(s.getMessageWaitingByAge[i]));
    }
    page.family("talvane_get_message_answers_total", "counter", "GetMessage replies, with a message or empty.");
    page.sample("result", "message", s.getMessageWithMessage);
    page.sample("result", "empty", s.getMessageEmpty);

    page.labelled("talvane_messages_sent_total", "SendMessage replies, by the ErrorCode they carried.", "error_code",
                  kErrorCodes, s.messagesSent);
    page.one("talvane_messages_delivered_total", "counter", "Messages the bus put into a session's inbox.",
             s.messagesDelivered);
    page.one("talvane_messages_taken_total", "counter", "Messages a GetMessage took from an inbox.", s.messagesTaken);
    page.labelled("talvane_messages_dropped_total", "Messages lost before a client got them, by cause.", "cause",
                  kDropCauses, s.messagesDropped);
    // Taken and dropped were read before delivered: never below 0.
    const std::uint64_t left = s.messagesTaken + s.messagesDropped[slot(DropCause::InboxFull)] +
                               s.messagesDropped[slot(DropCause::SessionGone)];
    // With 20 delivered, 15 taken, 2 dropped for a full inbox and 1 for a session that had gone, 2
    // are still waiting. The reply_unsent drops are not part of the subtraction.
    page.one("talvane_inbox_messages", "gauge", "Messages waiting in the sessions' inboxes now.",
             s.messagesDelivered > left ? s.messagesDelivered - left : 0);
    page.family("talvane_delivery_latency_seconds", "histogram",
                "From the bus accepting a message to a GetMessage taking it from a session's inbox.");
    // Buckets are cumulative: each counts the deliveries up to its bound, including those of the
    // smaller buckets. With bounds 1 and 5, latencies of 0.5, 3 and 9 give 1, 2 and, under +Inf,
    // 3.
    for (size_t i = 0; i < LatencyHistogram::kBuckets; ++i) {
        page.raw("le", bound(LatencyHistogram::kBounds[i]).c_str(), std::to_string(s.deliveryLatency.cumulative[i]),
                 "_bucket");
    }
    // The format requires the +Inf bucket to equal _count, so both are written from the same
    // field.
    page.raw("le", "+Inf", std::to_string(s.deliveryLatency.count), "_bucket");
    // number() keeps full precision here; with the three decimals of sample(double), a sum of
    // 0.0004 s would read 0.000.
    page.raw(nullptr, nullptr, number(s.deliveryLatency.sumSeconds), "_sum");
    page.raw(nullptr, nullptr, std::to_string(s.deliveryLatency.count), "_count");

    page.one("talvane_received_bytes_total", "counter", "Bytes read from client connections.", s.bytesReceived);
    page.one("talvane_sent_bytes_total", "counter", "Bytes written to client connections.", s.bytesSent);

    // These figures cover the whole process's bus. The probe that probeBus() sends for the health
    // check goes through the same bus, so an accepted probe counts here although no client sent
    // it.
    page.one("velmora_bus_messages_sent_total", "counter", "Messages the bus accepted from any sender.", s.bus.sent);
    page.one("velmora_bus_messages_delivered_total", "counter", "Messages the bus handed to a sink.", s.bus.delivered);
    page.one("velmora_bus_messages_dropped_total", "counter",
             "Messages queued for a sink when it unsubscribed, never handed to it.", s.bus.dropped);
    page.one("velmora_bus_sink_backlog_high_water_messages", "gauge",
             "The most messages one sink has had waiting for delivery.", s.bus.backlogHighWater);
    page.one("velmora_bus_sinks", "gauge", "Sinks subscribed to at least one topic.", s.bus.sinks);
    page.one("velmora_bus_subscriptions", "gauge", "Subscriptions now: one for each sink and topic.",
             s.bus.subscriptions);
    page.one("velmora_bus_running", "gauge", "1 while the bus delivers, 0 once it is stopped.",
             static_cast<std::uint64_t>(s.bus.running ? 1 : 0));

    // The process_ names are those that Prometheus client libraries conventionally use, so
    // renaming one would break dashboards and alerts that rely on them.
    page.one("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", s.process.residentBytes);
    page.one("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.", s.process.virtualBytes);
    page.one("process_open_fds", "gauge", "Number of open file descriptors.", s.process.openFds);
    page.one("process_max_fds", "gauge", "Maximum number of open file descriptors.", s.process.maxFds);
    page.one("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
             s.process.cpuSeconds);
    page.one("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.",
             s.process.startTimeSeconds);
    page.one("velmora_process_threads", "gauge", "Threads of the host process.", s.process.threads);
    page.family("velmora_build_info", "gauge", "The host's build; always 1.");
    // The information is in the label and the value is a constant 1. raw() does not escape, so
    // TALVANE_VERSION must be a string without quotes, backslashes or line breaks.
    page.raw("version", TALVANE_VERSION, "1");
    // Must stay after the built-in families: a family added below this line would not be known to
    // wrote(), and a published figure of the same name would then appear twice.
    writePublished(page, s.published);
    return page.text;
}
