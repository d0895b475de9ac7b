/*
 * Turns a failed command into one message on the error output and holds the help text for the exit
 * codes. reportError writes the failure either as a plain line or as one JSON line that also
 * carries the exit code and details; it neither exits nor throws by itself. quoted stands apart
 * from it and makes arbitrary text printable on a single line.
 */
#include "ClientError.h"

#include "JsonLine.h"
#include "Output.h"

// Adjacent literals join into one string; the last has no newline, so the printer must supply it.
const char* const kExitCodesHelp =
    "exit codes:\n"
    "   0  success (also: the host stopped while listen waited)\n"
    "   1  unexpected error\n"
    "   2  bad usage, an option without a meaning here, or a payload that cannot be sent\n"
    "   3  no port in the registry (is the service host running?)\n"
    "   4  registry refused: its root belongs to another user or others may write it,\n"
    "      or the program listening on its port is another user's\n"
    "   5  nothing listening on the registry's port\n"
    "   6  session refused: \"Authorization failed\" (the host runs as another user)\n"
    "   7  fault \"Invalid SessionToken\"\n"
    "   8  fault \"Invalid SessionId\"\n"
    "   9  fault \"Invalid MessageId\"\n"
    "  10  fault \"Null MessageId\"\n"
    "  11  any other SOAP fault\n"
    "  12  the bus answered a nonzero status\n"
    "  13  the service could not read the payload (status 3); nothing was sent\n"
    "  15  the connection failed or broke during a request\n"
    "  16  listen -C N: the -W time-out ran out before N messages came\n"
    "  17  status: the endpoint answers, but is not healthy (its bus does not deliver)\n"
    "  18  status: the endpoint refused its pages (the host runs as another user)";

void reportError(const ClientError& error, bool asJson) {
    if (!asJson) {
        // The plain form drops the exit code and the details.
        writeError("talvane: " + error.text + "\n");
        return;
    }
    JsonLine line;
    line.add("error", error.text).add("exit", error.exit);
    for (const ErrorDetail& detail : error.details) {
        if (detail.isNumber) {
            line.add(detail.name, detail.number);
        } else {
            line.add(detail.name, detail.text);
        }
    }
    writeError(line.text() + "\n");
}

std::string quoted(const std::string& text) {
    // Double quotes are used only when they save escaping: it's becomes "it's", but text holding
    // both kinds stays in single quotes with each ' escaped.
    const bool doubleQuotes = text.find('\'') != std::string::npos && text.find('"') == std::string::npos;
    const char quote = doubleQuotes ? '"' : '\'';
    std::string out(1, quote);
    static const char* const hex = "0123456789abcdef";
    for (const char raw : text) {
        // Where char is signed, bytes from 0x80 up would be negative, pass the c < 0x20 test and
        // index hex out of range.
        const auto c = static_cast<unsigned char>(raw);
        if (c == '\\' || c == static_cast<unsigned char>(static_cast<unsigned>(quote))) {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            // High nibble first: byte 0x1b gives \x1b.
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            // Bytes from 0x80 up pass unchanged, which keeps UTF-8 sequences whole.
            out += static_cast<char>(c);
        }
    }
    return out + quote;
}
