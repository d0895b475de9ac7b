#include "ListenCommand.h"

#include "ClientError.h"
#include "EndpointConnection.h"
#include "JsonLine.h"
#include "Output.h"
#include "PayloadText.h"
#include "StopWatcher.h"

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <sys/time.h>

namespace {

// A GetMessage may wait 600 s on the server before it answers empty; the read
// time-out must outlast that, or a message taken from the inbox just before
// the client gives up is lost with the reply.
constexpr int kGetMessageReadTimeout = 660;
constexpr int kRequestReadTimeout = 60;

/// What `listen --reconnect` waits out: the host stopped, is starting or moved.
bool reconnectable(int exit) {
    return exit == kExitNoPort || exit == kExitNotListening || exit == kExitTransport || exit == kExitInvalidToken;
}

void say(const Options& options, const std::string& text) {
    if (!options.quiet) {
        writeError("talvane: " + text + "\n");
    }
}

/// The session of `listen`: opened, ended for good from any thread (the
/// watcher's signal, deadline or closed output), and opened again after the
/// host restarted. The poll connection is the listening thread's alone; the
/// control connection and the token are shared.
class ListenSession {
public:
    explicit ListenSession(const Options& given) : options(given) {}

    /// A new session subscribed to every topic; false when the session was
    /// ended for good meanwhile. recheckPort: after a restart, the port read
    /// may have been that of the host that was stopping, and another program
    /// may hold it by now; the registry must still name it once the session is up.
    bool open(bool recheckPort) {
        const Endpoint endpoint = EndpointLocator::resolve(options.host, options.port.value_or(0));
        // The long poll gets a connection of its own, so that another thread
        // can end the session while a GetMessage waits.
        auto newPoll =
            std::make_unique<EndpointConnection>(endpoint, options.soap12, kGetMessageReadTimeout, options.debug);
        auto newControl =
            std::make_unique<EndpointConnection>(endpoint, options.soap12, kRequestReadTimeout, options.debug);
        const std::string newToken = newControl->beginSession();
        try {
            for (const std::string& topic : options.topics) {
                const int status = newControl->subscribe(newToken, topic);
                if (status != 0) {
                    throw ClientError("SubscribeTopic " + quoted(topic) + ": the bus answered status " +
                                          std::to_string(status),
                                      kExitBusStatus)
                        .with("status", status);
                }
            }
            if (recheckPort && !options.port && EndpointLocator::readRegistry(options.host).port != endpoint.port) {
                throw ClientError("the registry no longer names port " + std::to_string(endpoint.port), kExitNoPort);
            }
        } catch (const ClientError&) {
            endQuietlyOn(*newControl, newToken);
            throw;
        }
        {
            boost::lock_guard<boost::mutex> guard(lock);
            if (!ended) {
                control = std::move(newControl);
                token = newToken;
                poll = std::move(newPoll);
                return true;
            }
        }
        endQuietlyOn(*newControl, newToken);
        return false;
    }

    /// Ends the current session, once; from any thread. Returns when it has
    /// ended, also when another thread was ending it: the process must not
    /// exit with that EndSession still on its way.
    void end(bool forGood) {
        boost::lock_guard<boost::mutex> guard(lock);
        if (forGood) {
            ended = true;
            endedChanged.notify_all();
        }
        const std::string current = token;
        token.clear();
        if (!current.empty()) {
            control->endSession(current);
        }
    }

    void endQuietly(bool forGood) {
        try {
            end(forGood);
        } catch (const ClientError&) {
            // The host is gone, and the session with it.
        }
    }

    bool over() {
        boost::lock_guard<boost::mutex> guard(lock);
        return ended;
    }

    /// Waits up to `delay` for the session to be ended for good; true when it was.
    bool waitOver(std::chrono::milliseconds delay) BOOST_THREAD_NO_THREAD_SAFETY_ANALYSIS {
        boost::unique_lock<boost::mutex> guard(lock);
        const boost::system_time deadline = boost::get_system_time() + boost::posix_time::milliseconds(delay.count());
        while (!ended) {
            if (!endedChanged.timed_wait(guard, deadline)) {
                break;
            }
        }
        return ended;
    }

    std::string currentToken() {
        boost::lock_guard<boost::mutex> guard(lock);
        return token;
    }

    /// The listening thread's connection; set by open() on that same thread.
    EndpointConnection& pollConnection() { return *poll; }

private:
    static void endQuietlyOn(EndpointConnection& connection, const std::string& sessionToken) {
        try {
            connection.endSession(sessionToken);
        } catch (const ClientError&) {
        }
    }

    const Options& options;
    std::unique_ptr<EndpointConnection> poll; ///< the listening thread's only

    /// Held while a session ends, so that an end from another thread waits for it.
    boost::mutex lock;
    boost::condition_variable endedChanged;
    std::unique_ptr<EndpointConnection> control BOOST_THREAD_GUARDED_BY(lock);
    std::string token BOOST_THREAD_GUARDED_BY(lock);
    bool ended BOOST_THREAD_GUARDED_BY(lock) = false;
};

/// Now, in ISO 8601 UTC with milliseconds: 2026-12-24T11:13:28.123Z.
std::string utcTimestamp() {
    timeval now;
    ::gettimeofday(&now, nullptr);
    tm parts;
    ::gmtime_r(&now.tv_sec, &parts);
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, static_cast<int>(now.tv_usec / 1000));
    return text;
}

std::string shownNumber(const std::optional<int>& number) {
    return number ? std::to_string(*number) : "";
}

std::string formatMessage(const ReceivedMessage& message, const Options& options) {
    std::optional<ReceivedPayload> payload;
    if (message.payloadXml) {
        payload = PayloadText::describe(*message.payloadXml);
    }
    const std::string payloadText = !payload ? "" : payload->text ? *payload->text : payload->xml;
    if (options.json) {
        JsonLine line;
        line.add("Topic", message.topic).add("ReplyTopic", message.replyTopic).add("Type", message.type);
        line.add("Priority", message.priority);
        message.deliveryMode ? line.add("DeliveryMode", *message.deliveryMode) : line.addNull("DeliveryMode");
        message.sessionId ? line.add("SessionId", *message.sessionId) : line.addNull("SessionId");
        line.add("MessageId", message.messageId);
        payload ? line.add("Payload", payload->xml) : line.addNull("Payload");
        if (payload && payload->text) {
            line.add("Text", *payload->text);
        }
        line.add("ReceivedAt", utcTimestamp());
        return line.text() + "\n";
    }
    if (options.payloadOnly) {
        return payloadText + "\n";
    }
    if (options.verbose) {
        return message.topic + " " + payloadText + "\n";
    }
    std::string block;
    auto row = [&block](const std::string& key, const std::string& value) {
        std::string line = key + ":";
        line += std::string(line.size() < 13 ? 13 - line.size() : 0, ' ') + " " + value;
        while (!line.empty() && line.back() == ' ') {
            line.pop_back();
        }
        block += line + "\n";
    };
    row("Topic", message.topic);
    row("ReplyTopic", message.replyTopic);
    row("Type", message.type);
    row("Priority", std::to_string(message.priority));
    row("DeliveryMode", shownNumber(message.deliveryMode));
    row("SessionId", message.sessionId.value_or(""));
    row("MessageId", message.messageId);
    if (payload && payload->text) {
        row("Text", *payload->text);
    } else {
        row("Payload", payload ? payload->xml : "(none)");
    }
    return block + "\n";
}

std::string topicList(const std::vector<std::string>& topics) {
    std::string list;
    for (const std::string& topic : topics) {
        list += (list.empty() ? "" : ", ") + quoted(topic);
    }
    return list;
}

/// Waits for the service host to come back (its port from the registry again,
/// unless given), then a new session subscribed to every topic.
void reconnect(const Options& options, ListenSession& session, const ClientError& error) {
    session.endQuietly(false);
    say(options, "lost the session (" + error.text + "); waiting for the service host");
    std::chrono::milliseconds delay(100);
    while (!session.over()) {
        try {
            if (session.open(true)) {
                say(options, "listening again to " + topicList(options.topics) + " on " +
                                 EndpointLocator::hostPort(options.host, session.pollConnection().endpoint().port) +
                                 ", in a new session (messages sent meanwhile were not seen)");
            }
            return;
        } catch (const ClientError& again) {
            if (!reconnectable(again.exit)) {
                throw;
            }
        }
        session.waitOver(delay);
        delay = std::min(delay * 2, std::chrono::milliseconds(2000));
    }
}

/// Whether the host withdrew the port it published, as it does when it stops
/// cleanly: a poll that reaches it while it stops finds its connection closed
/// without an answer, and the withdrawal follows within moments.
bool portWithdrawn(const Options& options, ListenSession& session) {
    if (options.port) {
        return false;
    }
    const int port = session.pollConnection().endpoint().port;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
        try {
            if (EndpointLocator::readRegistry(options.host).port != port) {
                return true;
            }
        } catch (const ClientError& error) {
            if (error.exit == kExitNoPort) {
                return true;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline || session.waitOver(std::chrono::milliseconds(50))) {
            return false;
        }
    }
}

} // namespace

int ListenCommand::run(const Options& options) {
    if (options.topics.empty()) {
        throw ClientError("no topic: give one or more with -t TOPIC", kExitUsage);
    }
    for (const std::string& topic : options.topics) {
        const std::string note = topicNote(topic);
        if (!note.empty()) {
            say(options, note);
        }
    }
    // Before the session opens and before any thread starts: from here on a
    // stop signal ends the session instead of the process.
    StopWatcher::blockStopSignals();
    ListenSession session(options);
    session.open(false);
    say(options, "listening to " + topicList(options.topics) + " on " +
                     EndpointLocator::hostPort(options.host, session.pollConnection().endpoint().port));

    long long received = 0;
    bool outputClosed = false;
    bool hostStopped = false;
    StopWatcher::Cause cause = StopWatcher::Cause::kNone;
    {
        // Ending the session wakes the waiting GetMessage, which answers
        // empty: no message is taken from the inbox and dropped unread.
        StopWatcher watcher(options.timeout, outputIsPipe(),
                            [&session](StopWatcher::Cause) { session.endQuietly(true); });
        // The host answers every waiting poll empty when it stops; a poll that
        // then finds no host, or no session, means it stopped cleanly.
        bool answeredEmpty = false;
        try {
            while ((!options.count || received < *options.count) && !session.over()) {
                std::optional<ReceivedMessage> message;
                try {
                    message = session.pollConnection().getMessage(session.currentToken());
                } catch (ClientError& error) {
                    if (session.over()) {
                        break; // ended between two polls
                    }
                    if (options.reconnect && reconnectable(error.exit)) {
                        reconnect(options, session, error);
                        answeredEmpty = false;
                        continue;
                    }
                    if (reconnectable(error.exit) && (answeredEmpty || portWithdrawn(options, session))) {
                        hostStopped = true;
                        break;
                    }
                    if (error.exit == kExitInvalidToken) {
                        error.text += " (the session is gone: was the service host stopped? --reconnect waits for it)";
                    }
                    throw;
                }
                if (!message) {
                    answeredEmpty = true;
                    continue; // the 10-minute wait ran out, the host is stopping, or we ended
                }
                answeredEmpty = false;
                ++received;
                if (!writeOut(formatMessage(*message, options))) {
                    outputClosed = true;
                    break;
                }
            }
        } catch (const ClientError&) {
            session.endQuietly(true);
            throw;
        }
        if (hostStopped) {
            session.endQuietly(true);
        } else {
            try {
                session.end(true);
            } catch (const ClientError&) {
                if (!outputClosed && watcher.cause() != StopWatcher::Cause::kOutputClosed) {
                    throw;
                }
            }
        }
        cause = watcher.cause();
    }
    if (hostStopped) {
        say(options, "the host stopped");
    }
    if (options.count && received < *options.count && cause == StopWatcher::Cause::kDeadline) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%g", *options.timeout);
        throw ClientError(std::to_string(received) + " of " + std::to_string(*options.count) +
                              " messages came before the " + seconds + "s time-out",
                          kExitTimeout)
            .with("received", received);
    }
    return kExitOk;
}
