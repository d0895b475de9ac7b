#include "CommandLine.h"

#include "ClientError.h"
#include "Output.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>

namespace {

enum CommandBit : unsigned {
    kTop = 1,
    kPort = 2,
    kStatus = 4,
    kListen = 8,
    kSend = 16,
    kEvery = kTop | kPort | kStatus | kListen | kSend,
};

struct UsageError {
    std::string message;
};

/// Help or the version was written: nothing more to do.
struct Finished {};

using Setter = std::function<void(Options&, const std::string&)>;

struct Option {
    char letter;         ///< 0: long name only
    const char* name;    ///< without the dashes
    const char* alias;   ///< a second long name, or null
    const char* metavar; ///< null: a flag
    unsigned commands;   ///< CommandBit
    const char* help;
    Setter set;
};

/// Letters and names that mosquitto_pub or mosquitto_sub know and that mean
/// nothing here: refused with the reason, so that a habit never silently does
/// something else.
struct Refusal {
    char letter;
    const char* names; ///< long names, space separated
    const char* reason;
};

const Refusal kRefusals[] = {
    {'q', "qos", "no QoS levels: use --delivery-mode (0 or non-persistent, 1 or persistent)"},
    {'r', "retain", "no retained messages: a message goes to the sessions subscribed when it is sent"},
    {'R', "", "no retained messages: a message goes to the sessions subscribed when it is sent"},
    {'u', "username", "no user names: the host admits the processes of its own user"},
    {'P', "pw", "no passwords: the host admits the processes of its own user"},
    {'i', "id", "no client ids: every session gets a token of its own"},
    {'I', "id-prefix", "no client ids: every session gets a token of its own"},
    {'k', "keepalive", "no keepalive interval: the endpoint keeps a connection while requests come"},
    {'c', "disable-clean-session", "no persistent sessions: a session ends with its client"},
    {'x', "session-expiry-interval", "no persistent sessions: a session ends with its client"},
    {'V', "protocol-version", "one protocol: SOAP 1.1, or SOAP 1.2 with --soap12"},
    {'A', "", "no bind address: the client connects from loopback"},
    {'L', "url", "no URLs: give -h HOST, -p PORT and -t TOPIC"},
    {'S', "", "no SRV lookups: the port is in the registry"},
    {'D', "property", "no MQTT properties"},
    {'M', "", "no in-flight window: each message waits for its reply"},
    {'T', "", "no topic filters: topics match exactly, so leave the topic out"},
    {'U', "unsubscribe", "no unsubscribe option: listen subscribes to its topics only"},
    {'E', "", "no stop after subscribing: listen -W 0 subscribes and ends"},
    {'F', "", "no format strings: use --json, -v or -o"},
    {'N', "", "no -N: each message ends with a line end"},
    {'e', "", "no response topics: use --reply-topic"},
    {0, "cafile capath cert key tls-version tls-alpn tls-engine tls-use-os-certs insecure psk psk-identity ciphers",
     "no TLS: the endpoint listens on loopback only"},
    {0, "will-topic will-payload will-qos will-retain", "no last-will messages"},
    {0, "proxy", "no proxies: the endpoint listens on loopback only"},
    {0, "unix", "no unix sockets: the endpoint listens on TCP on loopback"},
    {0, "wsdl", "the client speaks the contract it was built from and reads no WSDL"},
};

bool isNegativeNumber(const std::string& word) {
    if (word.size() < 2 || word[0] != '-') {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    std::strtod(word.c_str(), &end);
    return end != nullptr && *end == '\0';
}

long long wholeNumber(const std::string& text, bool* ok) {
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    *ok = !text.empty() && end != nullptr && *end == '\0' && errno == 0 && text.find_first_of(" \t") != 0;
    return value;
}

int portNumber(const std::string& text) {
    bool ok = false;
    const long long value = wholeNumber(text, &ok);
    if (!ok || value < 1 || value > 65535) {
        throw UsageError{quoted(text) + " is not a port number"};
    }
    return static_cast<int>(value);
}

double nonNegativeSeconds(const std::string& text) {
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || std::isnan(value) || value < 0) {
        throw UsageError{quoted(text) + " is not a non-negative number"};
    }
    return value;
}

long long nonNegativeCount(const std::string& text) {
    bool ok = false;
    const long long value = wholeNumber(text, &ok);
    if (!ok || value < 0) {
        throw UsageError{quoted(text) + " is not a non-negative number"};
    }
    return value;
}

long long positiveCount(const std::string& text) {
    bool ok = false;
    const long long value = wholeNumber(text, &ok);
    if (!ok || value < 1) {
        throw UsageError{quoted(text) + " is not a positive whole number"};
    }
    return value;
}

int int32(const std::string& text) {
    bool ok = false;
    const long long value = wholeNumber(text, &ok);
    if (!ok && errno != ERANGE) {
        throw UsageError{quoted(text) + " is not an integer"};
    }
    if (!ok || value < INT_MIN || value > INT_MAX) {
        throw UsageError{quoted(text) + " is outside the 32-bit range"};
    }
    return static_cast<int>(value);
}

int deliveryMode(const std::string& text) {
    std::string lower;
    for (char c : text) {
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (lower == "non-persistent" || lower == "nonpersistent") {
        return 0;
    }
    if (lower == "persistent") {
        return 1;
    }
    bool ok = false;
    const long long value = wholeNumber(text, &ok);
    if (!ok || value < INT_MIN || value > INT_MAX) {
        throw UsageError{quoted(text) + " is not a delivery mode (0, 1, non-persistent, persistent)"};
    }
    return static_cast<int>(value);
}

/// Only loopback: the endpoint listens nowhere else, and a session token must
/// never leave the machine.
std::string loopbackHost(const std::string& text) {
    if (text == "localhost" || text == "localhost4" || text == "localhost.localdomain") {
        return "127.0.0.1";
    }
    if (text == "ip6-localhost" || text == "localhost6") {
        return "::1";
    }
    in_addr v4;
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127) {
        return text;
    }
    in6_addr v6;
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6)) {
        return "::1";
    }
    throw UsageError{quoted(text) + " is not a loopback name or address: the endpoint listens on loopback only"};
}

const std::vector<Option>& options() {
    static const std::vector<Option> table = {
        {'p', "port", nullptr, "PORT", kEvery, "the endpoint's port (default: read it from the registry)",
         [](Options& o, const std::string& v) { o.port = portNumber(v); }},
        {'h', "host", nullptr, "HOST", kEvery,
         "the endpoint's address: localhost, 127.0.0.1 (the default) or another loopback address",
         [](Options& o, const std::string& v) { o.host = loopbackHost(v); }},
        {0, "soap12", nullptr, nullptr, kEvery, "speak SOAP 1.2 instead of 1.1",
         [](Options& o, const std::string&) { o.soap12 = true; }},
        {0, "json", nullptr, nullptr, kEvery,
         "machine-readable output: one JSON object a line; errors as JSON on standard error",
         [](Options& o, const std::string&) { o.json = true; }},
        {'d', "debug", nullptr, nullptr, kEvery,
         "write every SOAP request and reply to standard error (session tokens cut to their first 8 characters)",
         [](Options& o, const std::string&) { o.debug = true; }},
        {'t', "topic", nullptr, "TOPIC", kListen, "a topic to subscribe to; repeat for more",
         [](Options& o, const std::string& v) { o.topics.push_back(v); }},
        {'C', "count", nullptr, "N", kListen, "stop after N messages",
         [](Options& o, const std::string& v) { o.count = nonNegativeCount(v); }},
        {'W', "timeout", nullptr, "SECONDS", kListen, "stop after this many seconds",
         [](Options& o, const std::string& v) { o.timeout = nonNegativeSeconds(v); }},
        {'v', "verbose", nullptr, nullptr, kListen, "one line a message: the topic, a space, the payload",
         [](Options& o, const std::string&) {
             if (o.payloadOnly) {
                 throw UsageError{"argument -v/--verbose: not allowed with argument -o/--payload-only"};
             }
             o.verbose = true;
         }},
        {'o', "payload-only", nullptr, nullptr, kListen,
         "one line a message: the payload only (the text of a Text payload, else its XML)",
         [](Options& o, const std::string&) {
             if (o.verbose) {
                 throw UsageError{"argument -o/--payload-only: not allowed with argument -v/--verbose"};
             }
             o.payloadOnly = true;
         }},
        {0, "reconnect", nullptr, nullptr, kListen,
         "when the service host goes away, wait for it, read its port again and go on in a new session",
         [](Options& o, const std::string&) { o.reconnect = true; }},
        {0, "quiet", nullptr, nullptr, kListen, "nothing on standard error but errors",
         [](Options& o, const std::string&) { o.quiet = true; }},
        {'t', "topic", nullptr, "TOPIC", kSend, "the topic to send to",
         [](Options& o, const std::string& v) {
             o.topic = v;
             o.topicGiven = true;
         }},
        {'m', "message", nullptr, "TEXT", kSend, "the payload text",
         [](Options& o, const std::string& v) { o.message = v; }},
        {'f', "file", nullptr, "FILE", kSend, "the payload: this whole file",
         [](Options& o, const std::string& v) { o.file = v; }},
        {'s', "stdin", nullptr, nullptr, kSend, "the payload: all of standard input, less one final line end",
         [](Options& o, const std::string&) { o.stdinPayload = true; }},
        {'l', "lines", nullptr, nullptr, kSend,
         "one message for each line of standard input, as it comes, in one session",
         [](Options& o, const std::string&) { o.lines = true; }},
        {0, "repeat", nullptr, "N", kSend, "send the message N times (default: 1)",
         [](Options& o, const std::string& v) { o.repeat = positiveCount(v); }},
        {0, "repeat-delay", nullptr, "SECONDS", kSend, "wait this long after each message",
         [](Options& o, const std::string& v) { o.repeatDelay = nonNegativeSeconds(v); }},
        {0, "xml", nullptr, nullptr, kSend, "the payload is one XML element",
         [](Options& o, const std::string&) { o.xml = true; }},
        {'n', "no-payload", "null-message", nullptr, kSend, "send no payload at all",
         [](Options& o, const std::string&) { o.noPayload = true; }},
        {0, "type", nullptr, "TYPE", kSend, "message type (default: empty)",
         [](Options& o, const std::string& v) { o.type = v; }},
        {0, "priority", nullptr, "N", kSend, "priority (default: 0)",
         [](Options& o, const std::string& v) { o.priority = int32(v); }},
        {0, "reply-topic", nullptr, "TOPIC", kSend, "reply topic (default: empty)",
         [](Options& o, const std::string& v) { o.replyTopic = v; }},
        {0, "delivery-mode", nullptr, "MODE", kSend,
         "0 or non-persistent, 1 or persistent (default: left out, which the service takes as 0)",
         [](Options& o, const std::string& v) { o.deliveryMode = deliveryMode(v); }},
        {0, "session-id", nullptr, "UUID", kSend,
         "the message's session id (default: left out); unrelated to the session token",
         [](Options& o, const std::string& v) { o.sessionId = v; }},
        {0, "message-id", nullptr, "UUID", kSend, "the message id (default: a fresh random one for each message)",
         [](Options& o, const std::string& v) { o.messageId = v; }},
        {0, "quiet", nullptr, nullptr, kSend, "print nothing on success",
         [](Options& o, const std::string&) { o.quiet = true; }},
    };
    return table;
}

unsigned commandBit(const std::string& command) {
    if (command == "port") {
        return kPort;
    }
    if (command == "status") {
        return kStatus;
    }
    if (command == "listen") {
        return kListen;
    }
    if (command == "send") {
        return kSend;
    }
    return kTop;
}

const char* usageLine(unsigned command) {
    switch (command) {
    case kPort:
        return "usage: talvane port [options]";
    case kStatus:
        return "usage: talvane status [options]";
    case kListen:
        return "usage: talvane listen [options] [TOPIC ...]";
    case kSend:
        return "usage: talvane send [options] [TOPIC] [PAYLOAD]";
    default:
        return "usage: talvane [options] COMMAND [options] ...";
    }
}

const char* description(unsigned command) {
    switch (command) {
    case kPort:
        return "Print the port that the service host published in the registry.";
    case kStatus:
        return "Read the endpoint's /health and /metrics pages and print a short table (with --json, one\n"
               "object). Exits 0 when the endpoint is healthy: it accepts connections and its bus delivers.";
    case kListen:
        return "Open a session, subscribe it to each topic and print every message the bus delivers to it,\n"
               "until interrupted (Ctrl-C, Ctrl-\\, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGPIPE), standard output\n"
               "closes, -C messages came, -W ran out or the host stops; then end the session.\n"
               "\n"
               "Topics match exactly: '#' and '+' are characters of a topic, not wildcards.\n"
               "Delivery is at most once: a message published before the subscription, or whose reply is\n"
               "lost on the way, is not seen.";
    case kSend:
        return "Open a session, send one message (or one a line with -l, or --repeat copies) to the topic\n"
               "and end the session. Prints each message id.\n"
               "\n"
               "The payload is -m TEXT, the PAYLOAD argument, the file -f FILE, standard input (-s, '-', or\n"
               "left out when input is piped), or each line of standard input (-l; blank lines are\n"
               "skipped). Plain text travels as the host's text payload element\n"
               "\n"
               "  <p:Text xmlns:p=\"urn:oskavo:velmora:payload:1\">...</p:Text>\n"
               "\n"
               "--xml sends the payload as one XML element of your own instead. The stock host accepts only\n"
               "that Text element (character data, no child elements); other elements need a host that\n"
               "registered their type, else the service answers status 3. A request is at most 16 MiB.";
    default:
        return "A client of the Talvane SOAP endpoint of the local Velmora service host: find its port,\n"
               "listen to topics, send messages.\n"
               "\n"
               "commands:\n"
               "  port      print the endpoint's port\n"
               "  status    print what the endpoint is doing; exit 0 when healthy\n"
               "  listen    print the messages of topics\n"
               "  send      send messages to a topic\n"
               "\n"
               "Each command answers --help.";
    }
}

std::string optionLabel(const Option& option) {
    std::string label = "  ";
    if (option.letter != 0) {
        label += std::string("-") + option.letter + ", ";
    }
    label += std::string("--") + option.name;
    if (option.alias != nullptr) {
        label += std::string(", --") + option.alias;
    }
    if (option.metavar != nullptr) {
        label += std::string(" ") + option.metavar;
    }
    return label;
}

void printHelp(unsigned command) {
    std::string text = std::string(usageLine(command)) + "\n\n" + description(command) + "\n\noptions:\n";
    text += "  --help              show this help and exit\n";
    if (command == kTop) {
        text += "  --version           show the version and exit\n";
    }
    for (const Option& option : options()) {
        if ((option.commands & command) == 0) {
            continue;
        }
        std::string label = optionLabel(option);
        label += label.size() < 22 ? std::string(22 - label.size(), ' ') : "\n" + std::string(22, ' ');
        text += label + option.help + "\n";
    }
    if (command == kListen || command == kSend || command == kTop) {
        text +=
            "\nLetters of mosquitto_pub and mosquitto_sub that mean nothing here (-q, -r, -u, -P, -i, -k, ...)\n"
            "are refused with the reason.\n";
    }
    if (command == kTop) {
        text +=
            "\nThe registry root is $VELMORA_REGISTRY_DIR, else /run/velmora/registry for root,\n"
            "$XDG_RUNTIME_DIR/velmora/registry or /tmp/velmora-<uid>/registry for others;\n"
            "the port is in HKEY_LOCAL_MACHINE/Software/Oskavo/Velmora/ZRP_DispatcherServicePort.\n\n";
        text += kExitCodesHelp;
        text += "\n";
    }
    writeOut(text);
}

const Refusal* refusalFor(char letter, const std::string& name) {
    for (const Refusal& refusal : kRefusals) {
        if (letter != 0 && refusal.letter == letter) {
            return &refusal;
        }
        if (!name.empty()) {
            const std::string names = std::string(" ") + refusal.names + " ";
            if (names.find(" " + name + " ") != std::string::npos) {
                return &refusal;
            }
        }
    }
    return nullptr;
}

const Option* findOption(unsigned command, char letter, const std::string& name) {
    for (const Option& option : options()) {
        if ((option.commands & command) == 0) {
            continue;
        }
        if ((letter != 0 && option.letter == letter) ||
            (!name.empty() && (name == option.name || (option.alias != nullptr && name == option.alias)))) {
            return &option;
        }
    }
    return nullptr;
}

std::string optionNames(const Option& option) {
    std::string names;
    if (option.letter != 0) {
        names = std::string("-") + option.letter + "/";
    }
    return names + "--" + option.name;
}

struct Parser {
    Options* out = nullptr;
    unsigned command = kTop;
    std::vector<std::string> words;
    bool wsdlRefusal = false;

    /// Runs the option `given` (as written) with its value.
    void apply(const Option& option, const std::string& value) {
        try {
            option.set(*out, value);
        } catch (const UsageError& error) {
            if (error.message.compare(0, 9, "argument ") == 0) {
                throw;
            }
            throw UsageError{"argument " + optionNames(option) + ": " + error.message};
        }
    }

    [[noreturn]] void refuse(const std::string& given, const Refusal& refusal) {
        throw ClientError(given + ": " + refusal.reason, kExitUsage);
    }

    /// Handles argv[*at], which starts with "-"; moves *at past what it used.
    void option(int argc, char** argv, int* at) {
        const std::string arg = argv[*at];
        if (arg.compare(0, 2, "--") == 0) {
            const size_t equals = arg.find('=');
            const std::string name = arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
            if (name == "help") {
                printHelp(command);
                throw Finished{};
            }
            if (name == "version" && command == kTop) {
                writeOut("talvane " TALVANE_VERSION "\n");
                throw Finished{};
            }
            const Option* option = findOption(command, 0, name);
            if (option == nullptr) {
                if (const Refusal* refusal = refusalFor(0, name)) {
                    refuse("--" + name, *refusal);
                }
                throw UsageError{"unrecognized arguments: " + arg};
            }
            std::string value;
            if (option->metavar != nullptr) {
                if (equals != std::string::npos) {
                    value = arg.substr(equals + 1);
                } else if (*at + 1 < argc) {
                    value = argv[++*at];
                } else {
                    throw UsageError{"argument " + optionNames(*option) + ": expected one argument"};
                }
            } else if (equals != std::string::npos) {
                throw UsageError{"argument " + optionNames(*option) + ": ignored explicit argument " +
                                 quoted(arg.substr(equals + 1))};
            }
            apply(*option, value);
            ++*at;
            return;
        }
        // A cluster of letters: flags, and at most one letter with a value at its end.
        for (size_t i = 1; i < arg.size(); ++i) {
            const char letter = arg[i];
            const Option* option = findOption(command, letter, std::string());
            if (option == nullptr) {
                if (const Refusal* refusal = refusalFor(letter, std::string())) {
                    refuse(std::string("-") + letter, *refusal);
                }
                if (letter == 'n' && command == kListen) {
                    throw ClientError(
                        "-n: listen has no -n (a message without payload in mosquitto_pub): the count is -C N",
                        kExitUsage);
                }
                throw UsageError{"unrecognized arguments: " + arg};
            }
            if (option->metavar == nullptr) {
                apply(*option, std::string());
                continue;
            }
            std::string value;
            if (i + 1 < arg.size()) {
                value = arg.substr(i + 1);
            } else if (*at + 1 < argc) {
                value = argv[++*at];
            } else if (letter == 'h') {
                throw UsageError{
                    "argument -h/--host: expected one argument (-h is the host, as in mosquitto; help is --help)"};
            } else {
                throw UsageError{"argument " + optionNames(*option) + ": expected one argument"};
            }
            apply(*option, value);
            break;
        }
        ++*at;
    }

    void run(int argc, char** argv) {
        bool onlyWords = false;
        for (int at = 1; at < argc;) {
            const std::string arg = argv[at];
            if (onlyWords || arg == "-" || arg.empty() || arg[0] != '-' || isNegativeNumber(arg)) {
                if (command == kTop) {
                    command = commandBit(arg);
                    if (command == kTop) {
                        throw UsageError{"argument COMMAND: invalid choice: " + quoted(arg) +
                                         " (choose from 'port', 'status', 'listen', 'send')"};
                    }
                    out->command = arg;
                } else {
                    words.push_back(arg);
                }
                ++at;
                continue;
            }
            if (arg == "--") {
                onlyWords = true;
                ++at;
                continue;
            }
            option(argc, argv, &at);
        }
        if (command == kTop) {
            throw UsageError{"the following arguments are required: COMMAND"};
        }
        settle();
    }

    /// The forms the table cannot say: topics from -t or the words, and send's [TOPIC] [PAYLOAD].
    void settle() {
        Options& o = *out;
        if (command == kListen) {
            if (!o.topics.empty() && !words.empty()) {
                for (const std::string& topic : o.topics) {
                    char* end = nullptr;
                    std::strtod(topic.c_str(), &end);
                    if (!topic.empty() && *end == '\0') {
                        // -t was the time-out before it named a topic, as in mosquitto_sub.
                        writeError("talvane: note: -t " + topic + " subscribes to the topic " + quoted(topic) +
                                   "; the time-out is -W/--timeout\n");
                        break;
                    }
                }
            }
            std::vector<std::string> all = words;
            all.insert(all.end(), o.topics.begin(), o.topics.end());
            o.topics = all;
        } else if (command == kSend) {
            size_t next = 0;
            if (!o.topicGiven) {
                if (words.empty()) {
                    throw UsageError{"send: no topic: give it with -t TOPIC"};
                }
                o.topic = words[next++];
            }
            if (words.size() > next + 1) {
                std::string rest;
                for (size_t i = next + 1; i < words.size(); ++i) {
                    rest += (rest.empty() ? "" : " ") + words[i];
                }
                throw UsageError{"send: unrecognized arguments: " + rest};
            }
            if (next < words.size()) {
                o.payload = words[next];
            }
        } else if (!words.empty()) {
            std::string rest;
            for (const std::string& word : words) {
                rest += (rest.empty() ? "" : " ") + word;
            }
            throw UsageError{"unrecognized arguments: " + rest};
        }
    }
};

} // namespace

int parseCommandLine(int argc, char** argv, Options* options) {
    Parser parser;
    parser.out = options;
    try {
        parser.run(argc, argv);
    } catch (const Finished&) {
        return kExitOk;
    } catch (const UsageError& error) {
        const std::string prog = parser.command == kTop ? "talvane" : "talvane " + options->command;
        writeError(std::string(usageLine(parser.command)) + "\n" + prog + ": error: " + error.message + "\n");
        return kExitUsage;
    } catch (const ClientError& error) {
        reportError(error, options->json);
        return error.exit;
    }
    return -1;
}

std::string topicNote(const std::string& topic) {
    size_t begin = 0;
    for (;;) {
        const size_t end = topic.find('/', begin);
        const std::string level = topic.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        if (level == "#" || level == "+") {
            return "note: topics match exactly: " + quoted(topic) + " is a topic of its own, not a wildcard";
        }
        if (end == std::string::npos) {
            return std::string();
        }
        begin = end + 1;
    }
}
