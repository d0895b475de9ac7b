// The command line of talvane: the commands, their options and letters (those
// of mosquitto_pub and mosquitto_sub where the meaning is the same), the
// letters refused because they mean nothing here, and --help for each
// command. Parsing is pure: it reads argv and fills Options. One thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

struct Options {
    std::string command; ///< "port", "status", "listen" or "send"

    // Every command.
    std::optional<int> port;
    std::string host = "127.0.0.1"; ///< numeric, loopback
    bool soap12 = false;
    bool json = false;
    bool debug = false;

    // listen
    std::vector<std::string> topics;
    std::optional<long long> count;
    std::optional<double> timeout;
    bool verbose = false;
    bool payloadOnly = false;
    bool reconnect = false;
    bool quiet = false; ///< send too

    // send
    std::string topic;
    bool topicGiven = false;            ///< by -t
    std::optional<std::string> payload; ///< the PAYLOAD word
    std::optional<std::string> message;
    std::optional<std::string> file;
    bool stdinPayload = false;
    bool lines = false;
    bool xml = false;
    bool noPayload = false;
    long long repeat = 1;
    double repeatDelay = 0;
    std::string type;
    std::string replyTopic;
    int priority = 0;
    std::optional<int> deliveryMode;
    std::optional<std::string> sessionId;
    std::optional<std::string> messageId;
};

/// Fills `options` from the arguments. Returns -1 when the command is to run;
/// otherwise the process's exit code, after help, the version or a usage
/// error has been written.
int parseCommandLine(int argc, char** argv, Options* options);

/// The notes a topic deserves before it is used (an MQTT wildcard, which
/// matches nothing but itself here); empty when none.
std::string topicNote(const std::string& topic);
