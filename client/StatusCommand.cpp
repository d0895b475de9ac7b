/*
 * Reports the state of a running endpoint, or just its port. `run` fetches /health and then
 * /metrics through one PageReader, parses the second page into Metrics, adds the relay's state
 * from the registry and prints it all as JSON or as an aligned table; the health answer alone
 * decides between the two final exit codes. `port` opens no connection and works from the options
 * or the registry. Metrics absent from the page read as 0, so the table keeps its fixed rows
 * whatever the page holds.
 */
#include "StatusCommand.h"

#include "ClientError.h"
#include "EndpointLocator.h"
#include "JsonLine.h"
#include "Output.h"
#include "Registry.h"
#include "UniqueFd.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <netinet/in.h>
#include <regex>
#include <sstream>
#include <sys/socket.h>
#include <sys/time.h>
#include <vector>

namespace {

constexpr int kPageTimeoutSeconds = 60;
const char* const kRelayKey = "Software\\Oskavo\\Velmora\\Relay";
const char* const kPersistentValue = "Persistent";

/// The endpoint's pages on one kept-alive connection.
class PageReader {
public:
    explicit PageReader(const Endpoint& endpoint) : where(endpoint) {
        // The port is kept apart from the host, so a colon here means an IPv6 address. inet_pton
        // parses numeric addresses, so a host name has to be resolved before it gets here.
        const bool v6 = endpoint.host.find(':') != std::string::npos;
        socket = UniqueFd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // Applies to each receive and send, not to the page as a whole. A receive that runs into
        // it makes fill() return false, which ends up as a transport error or, for a reply without
        // a length, as the end of the body.
        timeval timeout = {kPageTimeoutSeconds, 0};
        ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        int status;
        if (v6) {
            sockaddr_in6 address = {};
            address.sin6_family = AF_INET6;
            address.sin6_port = htons(static_cast<uint16_t>(endpoint.port));
            ::inet_pton(AF_INET6, endpoint.host.c_str(), &address.sin6_addr);
            status = ::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
        } else {
            sockaddr_in address = {};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<uint16_t>(endpoint.port));
            ::inet_pton(AF_INET, endpoint.host.c_str(), &address.sin_addr);
            status = ::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
        }
        // Refusal has an exit code of its own, so that scripts can tell "not running" from other
        // connection trouble. errno must be read before another call can change it.
        if (status != 0 && errno == ECONNREFUSED) {
            throw ClientError("nothing is listening on " + hostPort(), kExitNotListening).with("port", where.port);
        }
        if (status != 0) {
            throw ClientError("cannot connect to " + hostPort() + ": " + std::strerror(errno), kExitTransport)
                .with("port", where.port);
        }
    }

    /// (status, body) of a GET of `path`.
    std::pair<int, std::string> get(const std::string& path) {
        // HTTP/1.1 keeps the connection open unless told otherwise, which is what lets a second
        // get() use the same socket.
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + hostPort() + "\r\n\r\n";
        // MSG_NOSIGNAL turns a closed connection into an EPIPE error instead of a SIGPIPE that
        // would end the process. The request is short, so a partial send is treated as a failure
        // rather than continued.
        if (::send(socket.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size())) {
            fail(path, std::strerror(errno));
        }
        size_t headerEnd;
        // Searches before it receives, since `buffered` may already hold bytes that came along
        // with the previous reply.
        while ((headerEnd = buffered.find("\r\n\r\n")) == std::string::npos) {
            if (!fill()) {
                fail(path, "the connection closed before the reply");
            }
        }
        const std::string header = buffered.substr(0, headerEnd);
        // The 4 is the blank line's "\r\n\r\n"; what stays in `buffered` is the beginning of the
        // body.
        buffered.erase(0, headerEnd + 4);
        int status = 0;
        // The version digits are matched but not stored, so "HTTP/1.1 200 OK" yields one converted
        // value, 200. Any other count means this is not an HTTP status line.
        if (std::sscanf(header.c_str(), "HTTP/%*d.%*d %d", &status) != 1) {
            fail(path, "no HTTP reply");
        }
        // -1 stands for "no Content-Length seen" and is kept apart from 0, which is a valid empty
        // body.
        long long length = -1;
        std::istringstream lines(header);
        for (std::string line; std::getline(lines, line);) {
            // Header names are case-insensitive in HTTP. atoll skips the blank after the colon and
            // stops at the carriage return that getline leaves at the end: "Content-Length: 42\r"
            // gives 42.
            if (line.size() > 15 && strncasecmp(line.c_str(), "Content-Length:", 15) == 0) {
                length = std::atoll(line.c_str() + 15);
            }
        }
        // Without a length the body runs until the connection closes, so everything received is
        // the body and a further get() on this reader would fail.
        if (length < 0) {
            while (fill()) {
            }
            length = static_cast<long long>(buffered.size());
        }
        while (static_cast<long long>(buffered.size()) < length) {
            if (!fill()) {
                fail(path, "the connection closed inside the reply");
            }
        }
        std::string body = buffered.substr(0, static_cast<size_t>(length));
        // Removes this body and no more, so bytes beyond it stay for the next reply.
        buffered.erase(0, static_cast<size_t>(length));
        return {status, body};
    }

    std::string hostPort() const { return EndpointLocator::hostPort(where.host, where.port); }

private:
    // Appends one chunk to `buffered`. False covers a closed connection, a timeout and a socket
    // error alike; the callers decide what that means at their point in the reply.
    bool fill() {
        char chunk[16384];
        for (;;) {
            const ssize_t got = ::recv(socket.get(), chunk, sizeof chunk, 0);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                return false;
            }
            buffered.append(chunk, static_cast<size_t>(got));
            return true;
        }
    }

    // Callers rely on this not returning: get() goes on after each check as if the step had
    // succeeded.
    [[noreturn]] void fail(const std::string& path, const std::string& why) {
        throw ClientError("GET " + path + " on " + hostPort() + " failed: " + why, kExitTransport)
            .with("port", where.port);
    }

    Endpoint where;
    UniqueFd socket;
    std::string buffered;
};

/// A sample of the metrics page: a number, or numbers by their label text.
struct Metric {
    double value = 0;
    std::vector<std::pair<std::string, double>> labelled;
    bool hasLabels = false;
};

/// The samples in the order of the page; "name" for samples without labels,
/// "label=value,..." keys for the others.
class Metrics {
public:
    // Parses the Prometheus text format line by line. Comments, blank lines and lines whose last
    // word is not a number are passed over, so one odd line does not lose the rest of the page.
    explicit Metrics(const std::string& page) {
        // The value part accepts a backslash with any character after it, so an escaped quote does
        // not end the value early. The escapes stay in the key as they were written.
        static const std::regex label("(\\w+)=\"((?:[^\"\\\\]|\\\\.)*)\"");
        std::istringstream lines(page);
        for (std::string line; std::getline(lines, line);) {
            if (line.empty() || line[0] == '#') {
                continue;
            }
            // The last space is used because label values may contain spaces themselves.
            const size_t space = line.rfind(' ');
            if (space == std::string::npos) {
                continue;
            }
            const std::string namePart = line.substr(0, space);
            char* end = nullptr;
            const std::string valueText = line.substr(space + 1);
            const double number = std::strtod(valueText.c_str(), &end);
            // The test for empty text is needed: strtod on "" leaves `end` at the terminator,
            // which would otherwise pass as the number 0. Text such as "12x" fails on the
            // character left over.
            if (valueText.empty() || *end != '\0') {
                continue;
            }
            const size_t brace = namePart.find('{');
            // Without a brace, `brace` is npos and substr returns the whole name part.
            const std::string name = namePart.substr(0, brace);
            Metric& metric = slot(name);
            if (brace == std::string::npos) {
                metric.value = number;
                continue;
            }
            std::string key;
            const std::string labels = namePart.substr(brace + 1);
            for (auto it = std::sregex_iterator(labels.begin(), labels.end(), label); it != std::sregex_iterator();
                 ++it) {
                // A line talvane_messages_sent_total{error_code="0"} 5 becomes the key
                // "error_code=0" with the number 5; further labels follow after commas, in the
                // order of the page.
                key += (key.empty() ? "" : ",") + (*it)[1].str() + "=" + (*it)[2].str();
            }
            metric.hasLabels = true;
            metric.labelled.emplace_back(key, number);
        }
    }

    // A name that is missing and one that has labels both give 0, so callers cannot tell "absent"
    // from a real zero. Use by() for metrics with labels.
    double one(const std::string& name) const {
        const auto found = index.find(name);
        return found == index.end() || metrics[found->second].second.hasLabels ? 0
                                                                               : metrics[found->second].second.value;
    }

    /// The values of `name` by the value of its label `label`, in page order.
    std::vector<std::pair<std::string, double>> by(const std::string& name, const std::string& label) const {
        std::vector<std::pair<std::string, double>> values;
        const auto found = index.find(name);
        if (found == index.end()) {
            return values;
        }
        for (const auto& [key, value] : metrics[found->second].second.labelled) {
            // Matches when `label` is the first label in the key. Comparing with the "=" included
            // keeps "le" from matching a label that merely begins with those letters.
            if (key.compare(0, label.size() + 1, label + "=") != 0) {
                continue;
            }
            std::string first = key.substr(label.size() + 1);
            // Cuts off any further labels: "0,x=y" gives "0". A value that holds a comma itself is
            // cut there too.
            values.emplace_back(first.substr(0, first.find(',')), value);
        }
        return values;
    }

    // Metrics without labels become plain numbers and the others nested objects keyed by their
    // label text, in page order.
    std::string json() const {
        JsonLine line;
        for (const auto& [name, metric] : metrics) {
            if (!metric.hasLabels) {
                line.addNumber(name, metric.value);
                continue;
            }
            JsonLine nested;
            for (const auto& [key, value] : metric.labelled) {
                nested.addNumber(key, value);
            }
            line.addRaw(name, nested.text());
        }
        return line.text();
    }

private:
    // Finds or creates the entry for `name`. The reference is good until the next new name,
    // because growing the vector may move its elements; the constructor is done with it before it
    // calls again.
    Metric& slot(const std::string& name) {
        const auto found = index.find(name);
        if (found != index.end()) {
            return metrics[found->second].second;
        }
        // The position is stored rather than a pointer, since positions stay right when the vector
        // grows. It must be taken before the element is added.
        index[name] = metrics.size();
        metrics.emplace_back(name, Metric());
        return metrics.back().second;
    }

    std::vector<std::pair<std::string, Metric>> metrics;
    std::map<std::string, size_t> index;
};

std::string whole(double value) {
    return JsonLine::number(value);
}

std::string humanBytes(double count) {
    const char* const units[] = {"B", "KiB", "MiB", "GiB"};
    for (int unit = 0;; ++unit) {
        // Stops at the last unit instead of running past the array, so 2 TiB prints as "2048.0
        // GiB". For example 1536 is divided once and prints as "1.5 KiB", while 1023 stays "1023
        // B".
        if (count < 1024 || unit == 3) {
            char text[48];
            if (unit == 0) {
                std::snprintf(text, sizeof text, "%lld B", static_cast<long long>(count));
            } else {
                std::snprintf(text, sizeof text, "%.1f %s", count, units[unit]);
            }
            return text;
        }
        count /= 1024.0;
    }
}

// Fractions of a second are dropped. 93784 is 1 day and 7384 seconds and prints as "1d 2h 03m
// 04s"; below one day the day part is left out.
std::string humanSeconds(double value) {
    long long seconds = static_cast<long long>(value);
    const long long days = seconds / 86400;
    seconds %= 86400;
    char text[64];
    std::snprintf(text, sizeof text, "%lldh %02lldm %02llds", seconds / 3600, (seconds % 3600) / 60, seconds % 60);
    return days != 0 ? std::to_string(days) + "d " + text : text;
}

std::string listed(const std::vector<std::pair<std::string, double>>& values) {
    std::string text;
    for (const auto& [key, value] : values) {
        // Zero entries are skipped to keep the row short, so "none" means either that all values
        // are zero or that the metric is missing.
        if (value != 0) {
            text += (text.empty() ? "" : ", ") + key + " " + whole(value);
        }
    }
    return text.empty() ? "none" : text;
}

/// The bound of the first bucket (in page order, as a histogram's are) that
/// holds the `q` quantile of the delays, in words.
std::string quantileBound(const std::vector<std::pair<std::string, double>>& buckets, double count, double q) {
    for (const auto& [bound, cumulative] : buckets) {
        // Bucket counts are cumulative, so the first one that reaches q * count holds the
        // quantile. With 200 delays and q 0.99 the target is 198: if the 0.1 bucket has 150 and
        // the 0.5 bucket 199, the answer is "<= 500 ms".
        if (cumulative < q * count) {
            continue;
        }
        // The last bucket has no upper bound to print, so the answer falls through to "more than
        // the largest finite bound".
        if (bound == "+Inf") {
            break;
        }
        const double seconds = std::strtod(bound.c_str(), nullptr);
        char text[48];
        if (seconds < 1) {
            std::snprintf(text, sizeof text, "<= %g ms", seconds * 1000);
        } else {
            std::snprintf(text, sizeof text, "<= %g s", seconds);
        }
        return text;
    }
    // With "+Inf" as the last bucket, the one before it carries the largest finite bound. Fewer
    // than two buckets give no such bound, hence "unknown".
    return buckets.size() > 1 ? "> " + buckets[buckets.size() - 2].first + " s" : "unknown";
}

double valueOf(const std::vector<std::pair<std::string, double>>& values, const std::string& key) {
    for (const auto& [name, value] : values) {
        if (name == key) {
            return value;
        }
    }
    return 0;
}

/// The relay's durable path as it last wrote it to the registry ("name=value"
/// pairs: its publisher, the stream and this node's consumer); empty when the
/// relay sends nothing durably, or runs in no host on this registry.
std::vector<std::pair<std::string, std::string>> persistentState() {
    std::vector<std::pair<std::string, std::string>> pairs;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kRelayKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return pairs;
    }
    // One byte is held back from the size given to the query, so the zeroed buffer ends in a NUL
    // even when the value fills it.
    char text[4096] = {};
    DWORD type = 0, size = sizeof text - 1;
    const LONG status = RegQueryValueExA(key, kPersistentValue, nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || type != REG_SZ) {
        return pairs;
    }
    // Going through c_str() ends the text at its first NUL. Registry strings usually count their
    // terminator in the size, and it would otherwise stick to the last word.
    std::istringstream words(std::string(text, std::min<size_t>(size, sizeof text - 1)).c_str());
    for (std::string word; words >> word;) {
        const size_t equals = word.find('=');
        // Takes words that begin with "p." and splits them at the first '=': "p.acked=5" becomes
        // ("acked", "5"), and a value may contain '=' itself. Other words in the value are
        // ignored.
        if (equals != std::string::npos && word.compare(0, 2, "p.") == 0) {
            pairs.emplace_back(word.substr(2, equals - 2), word.substr(equals + 1));
        }
    }
    return pairs;
}

// The values stay text here, so they print exactly as the relay wrote them; a name that is missing
// prints as "0".
std::string valueOf(const std::vector<std::pair<std::string, std::string>>& pairs, const std::string& name) {
    for (const auto& pair : pairs) {
        if (pair.first == name) {
            return pair.second;
        }
    }
    return "0";
}

/// One line of the relay's durable path: what this host holds for the stream,
/// and where this node's consumer stands in it.
std::string persistentRow(const std::vector<std::pair<std::string, std::string>>& p) {
    // Needed for the byte count alone, which humanBytes takes as a number; text that is not
    // numeric counts as 0.
    const auto held = [&](const std::string& name) { return std::strtod(valueOf(p, name).c_str(), nullptr); };
    return "consumer " + valueOf(p, "consumer") + ", acknowledged to " + valueOf(p, "ack_floor") + ", " +
           valueOf(p, "consumer_pending") + " in the stream for it; published " + valueOf(p, "published") +
           ", stored " + valueOf(p, "acked") + ", " + humanBytes(held("pending_bytes")) + " held, " +
           valueOf(p, "retried") + " resent, dropped " + valueOf(p, "dropped.bound") + " by the bound and " +
           valueOf(p, "dropped.age") + " by age; received " + valueOf(p, "received") + ", delivered " +
           valueOf(p, "delivered") + ", " + valueOf(p, "for_nobody") + " for nobody";
}

// Builds the rows first and pads them afterwards, because the label column depends on the longest
// label, and that in turn on whether the persistent row is present.
std::string table(const Endpoint& endpoint, const std::string& health, const Metrics& m,
                  const std::vector<std::pair<std::string, std::string>>& persistent) {
    double sentTotal = 0;
    const auto sent = m.by("talvane_messages_sent_total", "error_code");
    // The page has one count per error code, so the total is their sum; the row below shows the
    // share with code 0 beside it.
    for (const auto& entry : sent) {
        sentTotal += entry.second;
    }
    const auto answers = m.by("talvane_get_message_answers_total", "result");
    const auto callers = m.by("talvane_begin_session_callers_total", "result");
    const double taken = m.one("talvane_delivery_latency_seconds_count");
    const auto buckets = m.by("talvane_delivery_latency_seconds_bucket", "le");
    // The uptime row falls back to 0 when the start time is missing or lies ahead of this
    // machine's clock, so it does not show a negative time.
    const double started = m.one("process_start_time_seconds");
    const double now = static_cast<double>(std::time(nullptr));
    std::vector<std::pair<std::string, std::string>> rows = {
        {"endpoint", EndpointLocator::hostPort(endpoint.host, endpoint.port) + ", " +
                         (m.one("talvane_up") != 0 ? "listening" : "not accepting")},
        {"health", health},
        {"uptime", humanSeconds(started > 0 && now > started ? now - started : 0)},
        {"sessions", whole(m.one("talvane_sessions_open")) + " open, " + whole(m.one("talvane_sessions_opened_total")) +
                         " opened; ended: " + listed(m.by("talvane_sessions_ended_total", "how"))},
        {"connections", whole(m.one("talvane_connections_open")) + " open, " +
                            whole(m.one("talvane_connections_accepted_total")) +
                            " accepted; closed: " + listed(m.by("talvane_connections_closed_total", "cause"))},
        {"GetMessage", whole(m.one("talvane_get_message_waiting")) + " waiting; answered " +
                           whole(valueOf(answers, "message")) + " with a message, " + whole(valueOf(answers, "empty")) +
                           " empty; waited: " + listed(m.by("talvane_get_message_waiting_by_age", "age"))},
        {"messages", "sent " + whole(sentTotal) + " (" + whole(valueOf(sent, "0")) + " with ErrorCode 0), delivered " +
                         whole(m.one("talvane_messages_delivered_total")) + ", taken " +
                         whole(m.one("talvane_messages_taken_total")) + ", " + whole(m.one("talvane_inbox_messages")) +
                         " in inboxes; dropped: " + listed(m.by("talvane_messages_dropped_total", "cause"))},
        {"latency", taken == 0 ? "none taken yet"
                               : "sent to taken: half " + quantileBound(buckets, taken, 0.5) + ", 99 % " +
                                     quantileBound(buckets, taken, 0.99)},
        {"requests", listed(m.by("talvane_requests_total", "operation"))},
        {"faults", listed(m.by("talvane_faults_total", "fault"))},
        {"callers",
         whole(valueOf(callers, "authorized")) + " authorized, " + whole(valueOf(callers, "refused")) + " refused"},
        {"bytes", humanBytes(m.one("talvane_received_bytes_total")) + " in, " +
                      humanBytes(m.one("talvane_sent_bytes_total")) + " out"},
        {"bus", whole(m.one("velmora_bus_messages_sent_total")) + " sent, " +
                    whole(m.one("velmora_bus_messages_delivered_total")) + " delivered, " +
                    whole(m.one("velmora_bus_messages_dropped_total")) + " dropped; backlog high-water " +
                    whole(m.one("velmora_bus_sink_backlog_high_water_messages")) + "; " +
                    whole(m.one("velmora_bus_sinks")) + " sinks, " + whole(m.one("velmora_bus_subscriptions")) +
                    " subscriptions" + (m.one("velmora_bus_running") != 0 ? "" : ", stopped")},
        {"process", humanBytes(m.one("process_resident_memory_bytes")) + " resident, " +
                        whole(m.one("velmora_process_threads")) + " threads, " + whole(m.one("process_open_fds")) +
                        " of " + whole(m.one("process_max_fds")) + " open files, " +
                        whole(m.one("process_cpu_seconds_total")) + " s of processor time"},
    };
    // The row is left out altogether when there is no state, rather than showing a line of zeros
    // that would look like an idle durable path.
    if (!persistent.empty()) {
        rows.emplace_back("persistent", persistentRow(persistent));
    }
    size_t width = 0;
    for (const auto& row : rows) {
        width = std::max(width, row.first.size());
    }
    std::string text;
    for (const auto& [label, value] : rows) {
        // Labels are padded to the longest one plus two spaces: "connections" has 11 characters,
        // so "endpoint" with 8 is followed by 5. The line break goes before each row but the
        // first, and the caller adds the final one.
        text += (text.empty() ? "" : "\n") + label + std::string(width - label.size(), ' ') + "  " + value;
    }
    return text;
}

// Strips blanks and line ends from both sides, so that the health page fits into a table row or a
// JSON string. Text of nothing but blanks gives an empty string; without that early return, substr
// would be called with npos and throw.
std::string trimmed(const std::string& text) {
    const size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) {
        return std::string();
    }
    return text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
}

} // namespace

int StatusCommand::run(const Options& options) {
    const Endpoint endpoint = EndpointLocator::resolve(options.host, options.port.value_or(0));
    PageReader pages(endpoint);
    const auto [healthStatus, healthPage] = pages.get("/health");
    // Handled before the general check, so that a refusal gets its own exit code and explanation
    // instead of a bare status number.
    if (healthStatus == 403) {
        throw ClientError("the endpoint on " + pages.hostPort() + " refused its pages: it runs as another user",
                          kExitForbidden)
            .with("port", endpoint.port);
    }
    // 503 is let through as a proper answer: the endpoint is reachable but reports itself
    // unhealthy, and the user still gets the full report.
    if (healthStatus != 200 && healthStatus != 503) {
        throw ClientError("GET /health on " + pages.hostPort() + " answered " + std::to_string(healthStatus),
                          kExitTransport)
            .with("port", endpoint.port);
    }
    const auto [metricsStatus, metricsPage] = pages.get("/metrics");
    if (metricsStatus != 200) {
        throw ClientError("GET /metrics on " + pages.hostPort() + " answered " + std::to_string(metricsStatus),
                          kExitTransport)
            .with("port", endpoint.port);
    }
    const bool healthy = healthStatus == 200;
    const Metrics metrics(metricsPage);
    const auto persistent = persistentState();
    if (options.json) {
        JsonLine line;
        line.add("port", endpoint.port)
            .add("healthy", healthy)
            .add("health", trimmed(healthPage))
            .addRaw("metrics", metrics.json());
        if (!persistent.empty()) {
            JsonLine state;
            for (const auto& [name, value] : persistent) {
                // A value goes out as a JSON number if strtod consumes all of it, and as a string
                // otherwise. The comparison with the start keeps an empty value a string, since
                // strtod leaves `end` there without reading anything.
                char* end = nullptr;
                const double number = std::strtod(value.c_str(), &end);
                end != value.c_str() && *end == '\0' ? state.addNumber(name, number) : state.add(name, value);
            }
            line.addRaw("persistent", state.text());
        }
        writeOut(line.text() + "\n");
    } else {
        writeOut(table(endpoint, trimmed(healthPage), metrics, persistent) + "\n");
    }
    // An unhealthy endpoint is not thrown as an error: the report is printed first and the exit
    // code carries the result.
    return healthy ? kExitOk : kExitUnhealthy;
}

int StatusCommand::port(const Options& options) {
    // A port given in the options wins and the registry is not read. The third field then stays
    // empty, which is what makes the JSON below report registryValue as null.
    const Endpoint endpoint = options.port ? Endpoint{options.host, *options.port, std::string()}
                                           : EndpointLocator::readRegistry(options.host);
    if (options.json) {
        JsonLine line;
        line.add("port", endpoint.port)
            .add("url", "http://" + EndpointLocator::hostPort(endpoint.host, endpoint.port) + "/");
        endpoint.valueFile.empty() ? line.addNull("registryValue") : line.add("registryValue", endpoint.valueFile);
        writeOut(line.text() + "\n");
    } else {
        writeOut(std::to_string(endpoint.port) + "\n");
    }
    return kExitOk;
}
