// Every kind of reply, each operation's success forms and every fault and
// refusal, in both SOAP versions, is valid against the published service
// schemas and the envelope schema of the request's own version (xmllint).

#include "OperationsFixture.h"

#include "RequestGuard.h"
#include "support/Files.h"
#include "support/Loopback.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace ops {
namespace {

using soapwire::Version;
using ReplySchemaTest = OperationsTest;

// Drives the live server through its replies once per SOAP version and has xmllint judge each
// reply against XML schemas. The test sends well-formed, faulty and deliberately broken requests,
// storing each reply body as a named sample. Nothing is judged until the requests of that version
// are done; each sample is then written to a scratch directory and checked against a driver schema
// that imports that version's envelope and the service's types. Request order matters, because
// later requests use the session, subscription or queued message that earlier ones left behind.
struct Sample {
    std::string name;
    std::string reply; ///< the HTTP body
};

using support::readFile;

/// A directory of its own for the test, removed with it.
struct ScratchDir {
    ScratchDir() {
        // mkdtemp writes the chosen name over the X's, so this has to be a modifiable array and
        // not a pointer to a literal.
        char pattern[] = "/tmp/reply-schema-XXXXXX";
        path = ::mkdtemp(pattern) != nullptr ? pattern : "/tmp";
    }
    ~ScratchDir() { std::filesystem::remove_all(path); }
    std::string path;
};

// Replaces whatever the file held. The stream is a temporary, so it is flushed and closed when the
// statement ends, and xmllint started afterwards reads the whole text.
void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

/// A schema that brings the envelope schema of `v` and the service's own
/// together, in `dir` beside copies of them all.
std::string driverSchema(const std::string& dir, Version v) {
    // The driver names its imports by bare file name, which resolves against its own directory, so
    // the copies must sit beside it.
    for (const char* name : {"soap11-envelope.xsd", "soap12-envelope.xsd", "xml.xsd"}) {
        writeFile(dir + "/" + name, readFile(std::string(TALVANE_TEST_SCHEMAS) + "/" + name));
    }
    for (const char* name : {"ns1.xsd", "ns3.xsd"}) {
        writeFile(dir + "/" + name, readFile(std::string(TALVANE_PUBLISHED_SCHEMAS) + "/" + name));
    }
    // Each version gets a driver of its own that imports just that version's envelope namespace.
    // An envelope of the other version therefore finds no declaration and fails.
    const std::string driver = dir + (v == Version::Soap11 ? "/replies11.xsd" : "/replies12.xsd");
    writeFile(driver, std::string("<?xml version=\"1.0\"?>\n<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\">\n"
                                  "  <xs:import namespace=\"") +
                          soapwire::envelopeNamespace(v) + "\" schemaLocation=\"" +
                          (v == Version::Soap11 ? "soap11-envelope.xsd" : "soap12-envelope.xsd") +
                          "\"/>\n  <xs:import namespace=\"" + soapwire::kNs1 +
                          "\" schemaLocation=\"ns1.xsd\"/>\n</xs:schema>\n");
    return driver;
}

/// xmllint's complaint about `xml`, empty when it validates.
std::string invalidity(const std::string& schema, const std::string& file) {
    // The shell parses this line, so neither path may contain a single quote. --nonet keeps
    // xmllint off the network, and 2>&1 is needed because popen captures standard output while the
    // complaints go to standard error.
    const std::string command = "xmllint --noout --nonet --schema '" + schema + "' '" + file + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        // Not empty, so a check that could not start counts as a failure and not as a valid reply.
        return "xmllint did not run";
    }
    std::string output;
    char chunk[4096];
    size_t got = 0;
    // Reads to the end before pclose, so xmllint can't be cut off while it still has output to
    // write.
    while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) {
        output.append(chunk, got);
    }
    const int status = ::pclose(pipe);
    // The exit status decides, not the output: xmllint also prints a line for a file that
    // validates, and that text is dropped here.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? std::string() : output;
}

// Takes the length as text so that a caller can declare a wrong one, such as "-5". The result ends
// with the blank line, ready for the body to be appended.
std::string head(Version v, const std::string& length) {
    return std::string("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: ") +
           (v == Version::Soap11 ? "text/xml" : "application/soap+xml") + "\r\nContent-Length: " + length + "\r\n\r\n";
}

std::string repeated(const std::string& piece, int times) {
    std::string all;
    for (int i = 0; i < times; ++i) {
        all += piece;
    }
    return all;
}

TEST_F(ReplySchemaTest, EveryReplyIsValidInItsRequestsVersion) {
    // The shell returns a non-zero status when it can't find the command, so a machine without
    // xmllint skips the test instead of failing each sample.
    if (std::system("xmllint --version >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "xmllint (libxml2-utils) is not installed";
    }
    ScratchDir dir;
    for (Version v : {Version::Soap11, Version::Soap12}) {
        const std::string version = v == Version::Soap11 ? "SOAP 1.1" : "SOAP 1.2";
        SCOPED_TRACE(version);
        std::vector<Sample> samples;
        // One request on a connection of its own; its raw bytes in `bytes`.
        const auto raw = [&](const std::string& name, const std::string& bytes) {
            soapwire::Connection connection(server.port());
            EXPECT_TRUE(connection.send(bytes));
            // Only the HTTP body is kept, since the status line and headers are not XML. The
            // lambda returns a copy, which stays good when a later push_back moves the samples.
            samples.push_back({name, connection.readReply().body});
            return samples.back().reply;
        };
        const auto send = [&](const std::string& name, const std::string& body) {
            return raw(name, soapwire::request(body, v));
        };
        const auto message = [&](const std::string& token, const std::function<void(soapwire::WireMessage&)>& change) {
            soapwire::WireMessage m;
            m.token = token;
            m.topic = "schema.topic";
            m.payload = optional(soapwire::textPayload("a <payload> & more"));
            // Runs after the defaults are set, so a caller can spoil a single field, such as
            // priority = "x", and leave the rest of the message valid.
            change(m);
            return m.body();
        };

        const std::string token =
            soapwire::elementText(send("BeginSession", ""), "Token"); // an empty Body runs BeginSession
        const std::string header = "<h:Note xmlns:h=\"urn:test:header\">x</h:Note>";
        raw("BeginSession with a header",
            soapwire::post(v, soapwire::envelope(v, tokenBody("BeginSession", token), &header)));
        // Subscribing comes before sending so that the message is queued for this session and the
        // first GetMessage has one to return. With that one taken and the topic dropped, the next
        // GetMessage has to wait.
        send("SubscribeTopic", subscriptionBody("SubscribeTopic", token, "schema.topic"));
        send("SendMessage", message(token, [](soapwire::WireMessage&) {}));
        send("GetMessage with a message", tokenBody("GetMessage", token));
        send("UnsubscribeTopic", subscriptionBody("UnsubscribeTopic", token, "schema.topic"));
        {
            soapwire::Connection waiting(server.port());
            ASSERT_TRUE(waiting.send(soapwire::request(tokenBody("GetMessage", token), v)));
            // EndSession must not overtake the GetMessage: a request arriving after the session is
            // gone would be answered with the fault for an unknown token, not with the empty
            // success form wanted here.
            waitForWaiter(token);
            send("EndSession", tokenBody("EndSession", token));
            samples.push_back({"GetMessage without a message", waiting.readReply().body});
        }

        // The handlers' faults.
        const std::string live = soapwire::elementText(send("BeginSession again", ""), "Token");
        send("Invalid SessionToken", tokenBody("GetMessage", "no-such-session"));
        send("Invalid request: a nil Request", "<ns1:GetMessage><ns1:Request xsi:nil=\"true\"/></ns1:GetMessage>");
        send("Invalid request: a control character", subscriptionBody("SubscribeTopic", live, "schema&#1;topic"));
        send("Invalid SessionId", message(live, [](soapwire::WireMessage& m) { m.sessionId = optional("abc"); }));
        send("Null MessageId", message(live, [](soapwire::WireMessage& m) { m.messageId = ""; }));
        send("Invalid MessageId", message(live, [](soapwire::WireMessage& m) { m.messageId = "abc"; }));
        // The toolkit's faults.
        send("an undeclared element", "<ns1:Hello/>");
        send("a missing element", "<ns1:BeginSession/>");
        send("an invalid value", message(live, [](soapwire::WireMessage& m) { m.priority = "x"; }));
        // The same Note header as before, now marked mustUnderstand, which in SOAP obliges a
        // receiver that doesn't know the header to answer with a fault.
        const std::string understand = "<h:Note xmlns:h=\"urn:test:header\" s:mustUnderstand=\"1\">x</h:Note>";
        raw("mustUnderstand", soapwire::post(v, soapwire::envelope(v, "", &understand)));
        // The refusals of the raw bytes.
        raw("nested too deep", soapwire::request(tokenBody("GetMessage", live).insert(0, repeated("<d>", 120)), v));
        std::string names;
        for (int i = 0; i < 1100; ++i) {
            // One attribute per element with names a0 to a1099, so the number of distinct names
            // grows while no element carries many. The next request does the reverse, repeating
            // one name 1100 times on a single element.
            names += "<e a" + std::to_string(i) + "=\"\"/>";
        }
        raw("too many attribute names", soapwire::request(names, v));
        raw("too many attributes on one element", soapwire::request("<e " + repeated("b=\"\" ", 1100) + "/>", v));
        const std::string envelope = soapwire::envelope(v, tokenBody("GetMessage", live));
        // The first 17 characters of head() are "POST / HTTP/1.1" and its line break. They are cut
        // because the request line is already written ahead of X-Long.
        raw("a header line too long", "POST / HTTP/1.1\r\nX-Long: " + std::string(2000, 'x') + "\r\n" +
                                          head(v, std::to_string(envelope.size())).substr(17) + envelope);
        // The declared 5 matches "hello" exactly, so the content is at fault and not the length.
        raw("a body that is not XML", head(v, "5") + "hello");
        // Declares 80 bytes for a longer envelope, so the body ends in the middle of the XML.
        raw("XML past the body", head(v, "80") + envelope);
        // The length counts the three extra bytes, which makes "abc" part of the body.
        raw("more than white space after the XML", head(v, std::to_string(envelope.size() + 3)) + envelope + "abc");
        raw("a Content-Length that is no number", head(v, "-5") + envelope);
        // The bounds on a request's time and on the bytes read at once, made
        // small through their seams.
        {
            setRequestTimeBoundForTests(200);
            const std::string request = soapwire::request(tokenBody("GetMessage", live), v);
            soapwire::Connection late(server.port());
            // Holds back the last byte, so the request stays incomplete until the 200 ms bound has
            // passed.
            ASSERT_TRUE(late.send(request.substr(0, request.size() - 1)));
            // The time runs from the first byte read, so the sleep may only start once the server
            // has taken these bytes in.
            ASSERT_TRUE(support::eventually([&] { return loopback::serverHasRead(server.port(), late.localPort()); }));
            std::this_thread::sleep_for(std::chrono::milliseconds(400)); // past the bound since the first byte
            ASSERT_TRUE(late.send(request.substr(request.size() - 1)));
            samples.push_back({"not received within the time", late.readReply().body});
            EXPECT_NE(samples.back().reply.find("Request refused: not received within"), std::string::npos);
            setRequestTimeBoundForTests(0);
        }
        setRequestBytesBudgetForTests(64 * 1024);
        EXPECT_NE(raw("more bytes than the budget",
                      soapwire::request(subscriptionBody("SubscribeTopic", live, std::string(256 * 1024, 't')), v))
                      .find("Request refused: too many requests are being read at once"),
                  std::string::npos);
        setRequestBytesBudgetForTests(0);

        // The check has teeth: the first reply in the other version's envelope
        // (here, as the toolkit would write it) does not validate.
        std::string other = samples.front().reply;
        const std::string ours = soapwire::envelopeNamespace(v);
        // Swaps the first occurrence only, the namespace declaration. If the reply lacked the
        // namespace, find would give npos and replace would throw, so the control can't pass on an
        // unchanged reply.
        other.replace(other.find(ours), ours.size(),
                      soapwire::envelopeNamespace(v == Version::Soap11 ? Version::Soap12 : Version::Soap11));
        writeFile(dir.path + "/other.xml", other);
        EXPECT_NE(invalidity(driverSchema(dir.path, v), dir.path + "/other.xml"), "");

        for (size_t i = 0; i < samples.size(); ++i) {
            SCOPED_TRACE(samples[i].name);
            // The second version reuses these names, which is harmless because each file is
            // rewritten just before its check.
            const std::string file = dir.path + "/reply" + std::to_string(i) + ".xml";
            writeFile(file, samples[i].reply);
            EXPECT_EQ(invalidity(driverSchema(dir.path, v), file), "") << samples[i].reply;
        }
        std::printf("schema: %zu %s replies validated\n", samples.size(), version.c_str());
    }
}

} // namespace
} // namespace ops
