// Faults against the real service host and plugin on loopback: clients that
// leave mid-request, mid-reply and while waiting in GetMessage, requests cut
// short or made of garbage, and requests beyond the bound on request size. The
// service answers or closes each as the contract says, keeps serving a
// bystander client throughout, and a stop in the middle of all of it completes.
#include "support/Files.h"
#include "support/HostProcess.h"
#include "support/Loopback.h"
#include "support/Patience.h"
#include "support/SoapReply.h"
#include "support/SoapRequests.h"
#include "support/SoapWire.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <poll.h>
#include <random>
#include <sstream>
#include <string>
#include <thread>

namespace reliability {
namespace {

using soapwire::beginSession;
using soapwire::elementText;
using soapwire::endSession;
using soapwire::getMessage;
using soapwire::sendText;
using soapwire::subscribeTopic;
using support::eventually;
using support::kSanitized;
using support::ServiceUnderTest;
/// A loopback client socket under the test's full control.
using RawClient = soapwire::Connection;

constexpr size_t kMiB = 1024 * 1024;
/// The host's bound on the time a request takes to arrive.
constexpr std::chrono::seconds kTransferBound(30);
/// The bound on a request, transport header included.
constexpr size_t kRequestBound = 16 * kMiB;

/// The HTTP status of a reply text, 0 for none.
int statusOf(const std::string& reply) {
    return reply.rfind("HTTP/1.", 0) == 0 ? std::atoi(reply.c_str() + 9) : 0;
}

std::string garbage(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(random() & 0xFF);
    }
    return bytes;
}

std::string httpHead(size_t contentLength) {
    return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: " +
           std::to_string(contentLength) + "\r\n\r\n";
}

/// A session whose requests each take a fresh connection, so that no idle
/// connection of its own is closed under it or counts among the host's threads.
struct Session {
    explicit Session(uint16_t port) : port_(port) { token = elementText(exchange(beginSession()).body, "Token"); }
    soapwire::Reply exchange(const std::string& request) {
        soapwire::Connection connection(port_);
        return connection.exchange(request);
    }
    int subscribe(const std::string& topic) { return exchange(subscribeTopic(token, topic)).status; }
    int end() { return exchange(endSession(token)).status; }

    const uint16_t port_;
    std::string token;
};

class FaultsTest : public ::testing::Test {
protected:
    void SetUp() override {
        service_.reset(new ServiceUnderTest(TALVANE_VELMORA_HOST));
        bystander_.reset(new Session(port()));
        ASSERT_FALSE(bystander_->token.empty());
        ASSERT_EQ(bystander_->subscribe("faults/bystander"), 200);
        idleThreads_ = service_->settledThreads();
    }

    void TearDown() override {
        bystander_.reset();
        EXPECT_EQ(service_->stop(), 0) << service_->transcript();
    }

    uint16_t port() const { return service_->port(); }

    /// Waits until the server has read everything `client` sent so far.
    bool serverHasRead(const RawClient& client) {
        return eventually([&] { return loopback::serverHasRead(port(), client.localPort()); });
    }

    std::unique_ptr<ServiceUnderTest> service_;
    std::unique_ptr<Session> bystander_;
    int idleThreads_ = 0;
};

TEST_F(FaultsTest, AnswersOrClosesEachFaultAndKeepsServingTheOthers) {
    const std::string valid =
        sendText(bystander_->token, "faults/elsewhere", "00000000-0000-4000-8000-0000000000aa", "text");
    const std::string envelope = soapwire::httpBody(valid);

    const std::string half = envelope.substr(0, envelope.size() / 2);

    // What the toolkit does with each, which is what the contract asks: a
    // request it cannot read is answered with a fault where it can still
    // answer, and a connection whose request ends early is closed, with or
    // without a fault depending on where the read ran out.
    enum Expect { FaultThenClose, CloseWithoutSuccess, ServedThenClose, NothingToSee };
    struct Case {
        const char* name;
        std::function<void(RawClient&)> act; ///< what the client does
        Expect expect;
    };
    const Case cases[] = {
        {"disconnect mid-request",
         [&](RawClient& c) {
             c.send(httpHead(envelope.size()) + half);
             ASSERT_TRUE(serverHasRead(c));
             c.close();
         },
         NothingToSee},
        {"reset mid-request",
         [&](RawClient& c) {
             c.send(httpHead(envelope.size()) + half);
             ASSERT_TRUE(serverHasRead(c));
             c.reset();
         },
         NothingToSee},
        {"truncated envelope", [&](RawClient& c) { c.send(httpHead(half.size()) + half); }, CloseWithoutSuccess},
        {"Content-Length larger than the body, then the client's end closes",
         [&](RawClient& c) {
             c.send(httpHead(envelope.size()) + half);
             c.shutdownWrite();
         },
         CloseWithoutSuccess},
        {"Content-Length larger than the body, the client waits",
         [&](RawClient& c) { c.send(httpHead(envelope.size()) + half); }, CloseWithoutSuccess},
        // The body is its declared bytes: the envelope is not served while
        // they have not all come.
        {"Content-Length larger than a complete envelope",
         [&](RawClient& c) { c.send(httpHead(envelope.size() + 500) + envelope); }, FaultThenClose},
        {"a body of garbage bytes", [&](RawClient& c) { c.send(httpHead(4096) + garbage(4096, 1)); }, FaultThenClose},
        {"garbage instead of a request", [&](RawClient& c) { c.send(garbage(4096, 2)); }, CloseWithoutSuccess},
        {"garbage inside a complete envelope",
         [&](RawClient& c) {
             const std::string text =
                 "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
                 "<<<&&&;;</s:Body></s:Envelope>";
             c.send(httpHead(text.size()) + text);
         },
         FaultThenClose},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(port());
        c.act(client);
        if (c.expect != NothingToSee) {
            bool closed = false;
            const std::string reply = client.readToEnd(closed);
            EXPECT_TRUE(closed) << "the connection stayed open";
            const int status = statusOf(reply);
            switch (c.expect) {
            case FaultThenClose:
                EXPECT_GE(status, 400) << reply;
                EXPECT_TRUE(soapwire::ReplyXml(soapwire::httpBody(reply)).isFault()) << reply;
                break;
            case CloseWithoutSuccess:
                EXPECT_TRUE(status == 0 || status >= 400) << reply;
                break;
            case ServedThenClose:
                EXPECT_EQ(status, 200) << reply;
                break;
            case NothingToSee:
                break;
            }
        }
        EXPECT_EQ(bystander_->subscribe("faults/bystander"), 200) << "the bystander is no longer served";
    }
    EXPECT_TRUE(eventually([&] { return service_->threads() == idleThreads_; }))
        << service_->threads() << " threads, " << idleThreads_ << " when idle";
}

TEST_F(FaultsTest, ClientsThatLeaveWhileWaitingOrWhileTheirReplyIsSent) {
    // Leaves while its GetMessage waits: the wait goes on until the session is
    // ended from elsewhere, then the reply finds the connection gone.
    Session waiter(port());
    {
        RawClient client(port());
        client.send(getMessage(waiter.token));
        ASSERT_TRUE(serverHasRead(client));
        client.reset();
    }
    EXPECT_EQ(bystander_->subscribe("faults/bystander"), 200);
    EXPECT_EQ(waiter.end(), 200);

    // Leaves while a reply too large for the socket buffers is being written.
    Session sender(port());
    ASSERT_EQ(sender.subscribe("faults/large"), 200);
    const std::string large(12 * kMiB, 'x');
    ASSERT_EQ(elementText(sender
                              .exchange(
                                  sendText(sender.token, "faults/large", "00000000-0000-4000-8000-0000000000bb", large))
                              .body,
                          "ErrorCode"),
              "0");
    {
        RawClient client(port());
        client.send(getMessage(sender.token));
        ASSERT_TRUE(serverHasRead(client));
        client.reset();
    }
    EXPECT_EQ(bystander_->subscribe("faults/bystander"), 200);
    EXPECT_EQ(sender.end(), 200);

    // Both workers end: nothing is left waiting for a client that has gone.
    EXPECT_TRUE(eventually([&] { return service_->threads() == idleThreads_; }))
        << service_->threads() << " threads, " << idleThreads_ << " when idle";
}

TEST_F(FaultsTest, RequestsBeyondTheBoundAreCutOffWhileMemoryStaysFlat) {
    // Four times the bound, unless the server stops taking it first: an envelope
    // whose one token is a text that never ends.
    constexpr size_t kOffered = 4 * kRequestBound;
    constexpr size_t kPiece = 0x10000;
    const std::string opening =
        "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "xmlns:ns1=\"" +
        std::string(soapwire::kNs1) + "\" xmlns:ns3=\"" + soapwire::kNs3 +
        "\"><s:Body><ns1:GetMessage><ns1:Request><ns3:Token>";
    struct Case {
        const char* name;
        bool chunked;
    };
    const Case cases[] = {{"declared length beyond the bound", false}, {"chunked, no declared length", true}};

    const long residentBeforeKiB = service_->residentKiB();
    const long peakBeforeKiB = service_->peakResidentKiB();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(port());
        const std::string head = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n" +
                                 (c.chunked ? std::string("Transfer-Encoding: chunked\r\n\r\n")
                                            : "Content-Length: " + std::to_string(kOffered) + "\r\n\r\n");
        auto framed = [&](const std::string& bytes) {
            if (!c.chunked) {
                return bytes;
            }
            char size[16];
            std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
            return size + bytes + "\r\n";
        };
        ASSERT_TRUE(client.send(head + framed(opening)));
        std::atomic<size_t> sent{opening.size()};
        std::thread streamer([&] {
            const std::string piece = framed(std::string(kPiece, 'a'));
            while (sent < kOffered && client.send(piece)) {
                sent += kPiece;
            }
        });
        bool closed = false;
        const std::string reply = client.readToEnd(closed);
        client.shutdownWrite();
        streamer.join();
        EXPECT_TRUE(closed) << "the connection stayed open";
        // The server closes with the rest of the request unread, so the kernel
        // resets the connection and its fault rarely gets through.
        EXPECT_TRUE(reply.empty() ||
                    (statusOf(reply) >= 400 && soapwire::ReplyXml(soapwire::httpBody(reply)).isFault()))
            << reply;
        EXPECT_LT(sent.load(), kOffered) << "the server took all of it";
        std::printf("bound: %s: the server stopped reading after %zu of %zu bytes offered; reply: %s\n", c.name,
                    sent.load(), kOffered, reply.empty() ? "none" : reply.substr(0, reply.find("\r\n")).c_str());
        EXPECT_EQ(bystander_->subscribe("faults/bystander"), 200);
    }
    // A large request within the bound is served.
    EXPECT_EQ(elementText(bystander_
                              ->exchange(sendText(bystander_->token, "faults/elsewhere",
                                                  "00000000-0000-4000-8000-0000000000cc", std::string(kMiB, 'z')))
                              .body,
                          "ErrorCode"),
              "0");

    // Flat: what stays resident afterwards is less than one request of the
    // bound would take, so neither request is kept.
    long residentAfterKiB = service_->residentKiB();
    // A sanitizer's allocator keeps what is freed; there is nothing to wait for.
    const bool settled = !kSanitized && eventually([&] {
        residentAfterKiB = service_->residentKiB();
        return residentAfterKiB * 1024 < residentBeforeKiB * 1024 + static_cast<long>(kRequestBound) * 3 / 4;
    });
    const long peakAfterKiB = service_->peakResidentKiB();
    std::printf("bound: host resident memory %ld KiB before, %ld KiB after; peak %ld KiB before, %ld KiB after\n",
                residentBeforeKiB, residentAfterKiB, peakBeforeKiB, peakAfterKiB);
    if (!kSanitized) {
        EXPECT_TRUE(settled) << "memory did not return after the oversized requests";
        // Even at its peak the host held less than taking in the whole of either
        // request would have cost. The toolkit grows a text's buffer by doubling
        // and copying, so the cut requests (about 20 MB read) peak near 64 MiB,
        // and a whole request would peak at a few times its 64 MiB.
        EXPECT_LT((peakAfterKiB - peakBeforeKiB) * 1024, 2 * static_cast<long>(kOffered));
    }
}

TEST_F(FaultsTest, StopCompletesInTheMiddleOfFaults) {
    Session waiter(port());
    RawClient waiting(port());
    waiting.send(getMessage(waiter.token));
    ASSERT_TRUE(serverHasRead(waiting));

    RawClient halfSent(port());
    const std::string valid = getMessage(waiter.token);
    halfSent.send(valid.substr(0, valid.size() / 2));

    Session sender(port());
    ASSERT_EQ(sender.subscribe("faults/large"), 200);
    ASSERT_EQ(elementText(sender
                              .exchange(sendText(sender.token, "faults/large", "00000000-0000-4000-8000-0000000000dd",
                                                 std::string(12 * kMiB, 'x')))
                              .body,
                          "ErrorCode"),
              "0");
    RawClient notReading(port()); // its reply stalls in the socket buffers
    notReading.send(getMessage(sender.token));

    RawClient streaming(port());
    streaming.send("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nContent-Length: 1000000\r\n\r\n");
    std::thread trickle([&] {
        for (int i = 0; i < 20 && streaming.send(std::string(1000, '<')); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });

    EXPECT_EQ(service_->stop(), 0) << service_->transcript();
    trickle.join();
    // The waiting GetMessage was answered, empty, before the connection ended.
    bool closed = false;
    const std::string reply = waiting.readToEnd(closed);
    EXPECT_EQ(statusOf(reply), 200) << reply;
    const soapwire::ReplyXml xml(soapwire::httpBody(reply));
    ASSERT_TRUE(xml.parsed()) << reply;
    EXPECT_EQ(xml.topName(), "GetMessageResponse") << reply;
    EXPECT_FALSE(xml.has("MessageId")) << reply;
}

} // namespace
} // namespace reliability

namespace reliability {
namespace {

/// The host's CPU time so far, user and system, in seconds.
double cpuSeconds(pid_t pid) {
    const std::string text = support::readFile("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long user = 0;
    unsigned long long system = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) {
            user = std::stoull(field);
        } else if (i == 15) {
            system = std::stoull(field);
        }
    }
    return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::string repeated(size_t count, const std::function<std::string(size_t)>& piece) {
    std::string all;
    for (size_t i = 0; i < count; ++i) {
        all += piece(i);
    }
    return all;
}

// Inputs whose cost grew with the square of their size, and a request that is
// complete by its length but not as XML: each is answered with a sender fault
// at once and its connection closed. Together they cost the host seconds of
// CPU at most (the quadratic reading took minutes), and a bystander is served.
TEST_F(FaultsTest, InputsThatCostMoreThanTheyWeighAreRefused) {
    const std::string envelopeStart =
        "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/"
        "envelope/\" xmlns:ns1=\"" +
        std::string(soapwire::kNs1) + "\" xmlns:ns3=\"" + soapwire::kNs3 + "\"";
    const std::string sendStart = "><s:Body><ns1:SendMessage><ns1:Request><ns3:Token>" + bystander_->token +
                                  "</ns3:Token><ns3:Topic>t</ns3:Topic><ns3:ReplyTopic/><ns3:Type/>"
                                  "<ns3:Priority>0</ns3:Priority><ns3:MessageId>00000000-0000-4000-8000-00000000"
                                  "00dd</ns3:MessageId><ns3:Payload>";
    const std::string sendEnd = "</ns3:Payload></ns1:Request></ns1:SendMessage></s:Body></s:Envelope>";
    struct Case {
        const char* name;
        std::string content;
        const char* fault; ///< the start of the fault text
    };
    const Case cases[] = {
        {"128,000 attributes on the Envelope",
         envelopeStart + repeated(128000, [](size_t i) { return " a" + std::to_string(i) + "=\"\""; }) +
             "><s:Body/></s:Envelope>",
         "Request refused: more than 1024 attributes"},
        {"64,000 namespace declarations",
         envelopeStart + repeated(64000, [](size_t i) { return " xmlns:p" + std::to_string(i) + "=\"urn:x\""; }) +
             "><s:Body/></s:Envelope>",
         "Request refused: more than 1024 attributes"},
        {"128,000 attributes inside a Payload",
         envelopeStart + sendStart + "<p:Text xmlns:p=\"urn:oskavo:velmora:payload:1\"" +
             repeated(128000, [](size_t i) { return " a" + std::to_string(i) + "=\"\""; }) + ">x</p:Text>" + sendEnd,
         "Request refused: more than 1024 "},
        {"1,000 elements of 128 attribute names each",
         envelopeStart + sendStart + "<p:Text xmlns:p=\"urn:oskavo:velmora:payload:1\">" +
             repeated(1000,
                      [](size_t e) {
                          return "<e" +
                                 repeated(128, [e](size_t a) { return " a" + std::to_string(e * 128 + a) + "=\"\""; }) +
                                 "/>";
                      }) +
             "</p:Text>" + sendEnd,
         "Request refused: more than 1024 different attribute names"},
        {"an element left open at the end of the declared length",
         envelopeStart + "><s:Body><ns1:GetMessage><ns1:Request><ns3:Token>abc",
         "Request refused: the body ends before its XML does"},
        {"elements nested 100,000 deep",
         envelopeStart + sendStart + repeated(100000, [](size_t) { return std::string("<d>"); }) +
             repeated(100000, [](size_t) { return std::string("</d>"); }) + sendEnd,
         "Request refused: elements nested more than 100 deep"},
    };
    const double cpuBefore = cpuSeconds(service_->pid());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(port());
        ASSERT_TRUE(client.send(httpHead(c.content.size()) + c.content));
        bool closed = false;
        const std::string reply = client.readToEnd(closed);
        EXPECT_TRUE(closed);
        const soapwire::ReplyXml fault(soapwire::httpBody(reply));
        ASSERT_TRUE(fault.isFault()) << reply.substr(0, 400);
        EXPECT_EQ(fault.faultCode(), "SOAP-ENV:Client");
        EXPECT_EQ(fault.faultText().rfind(c.fault, 0), 0u) << fault.faultText();
    }
    const double cpu = cpuSeconds(service_->pid()) - cpuBefore;
    std::printf("bounds: the host spent %.2f s of CPU on all %zu refused inputs\n", cpu, std::size(cases));
    EXPECT_LT(cpu, 5.0) << "the reading cost grows faster than the input again";
    EXPECT_EQ(bystander_->subscribe("faults/bystander"), 200);
}

// A client that trickles its request a byte at a time is cut at the transfer
// bound with a fault, whichever bound comes first: ours, from the request's
// first byte, or the toolkit's, from the start of the read, which on a
// kept-alive connection includes the time it sat idle before the request.
TEST_F(FaultsTest, ATricklingClientIsCutAtTheTransferBound) {
    struct Trickler {
        const char* name;
        RawClient client;
        bool cut = false;
        size_t trickled = 0;
        std::chrono::seconds after{0};
    };
    Trickler kept{"a kept-alive connection", RawClient(port())};
    ASSERT_EQ(kept.client.exchange(subscribeTopic(bystander_->token, "faults/kept")).status, 200);
    // Idle between two requests (under the 5 s receive time-out): the toolkit's
    // bound for the next request runs from here.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    Trickler fresh{"a new connection", RawClient(port())};
    Trickler* const tricklers[] = {&fresh, &kept};
    for (Trickler* t : tricklers) {
        ASSERT_TRUE(t->client.send(httpHead(100000)));
    }
    // Well before a second bound would end a second request read from the
    // same bytes: the cut must come at the first.
    const auto deadline = std::chrono::steady_clock::now() + kTransferBound + std::chrono::seconds(15);
    const auto start = std::chrono::steady_clock::now();
    const auto allCut = [&] { return fresh.cut && kept.cut; };
    while (!allCut() && std::chrono::steady_clock::now() < deadline) {
        pollfd states[2];
        for (size_t i = 0; i < 2; ++i) {
            Trickler& t = *tricklers[i];
            t.cut = t.cut || !t.client.send("<");
            t.trickled += t.cut ? 0 : 1;
            states[i] = pollfd{t.client.fd(), static_cast<short>(t.cut ? 0 : POLLIN), 0};
        }
        if (::poll(states, 2, 1000) > 0) {
            for (size_t i = 0; i < 2; ++i) {
                tricklers[i]->cut = tricklers[i]->cut || (states[i].revents & (POLLIN | POLLHUP)) != 0;
            }
        }
        for (Trickler* t : tricklers) {
            if (t->cut && t->after.count() == 0) {
                t->after = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
            }
        }
    }
    for (Trickler* t : tricklers) {
        SCOPED_TRACE(t->name);
        std::printf("transfer bound: %s, trickling, was cut after %lld s and %zu bytes\n", t->name,
                    static_cast<long long>(t->after.count()), t->trickled);
        ASSERT_TRUE(t->cut) << "the trickling client kept its connection";
        bool closed = false;
        const std::string reply = t->client.readToEnd(closed);
        EXPECT_NE(reply.find("Request refused: not received within 30 s"), std::string::npos) << reply;
    }
    EXPECT_EQ(bystander_->subscribe("faults/bystander"), 200);
}

// A stop ends within its bound whatever the clients do: an idle kept-alive
// connection, one that trickles a request a byte a second for a minute, and a
// waiting GetMessage hold it up no longer than it takes to answer the wait.
TEST_F(FaultsTest, TheStopIsBoundedWhateverTheClientsDo) {
    RawClient idle(port());
    ASSERT_EQ(idle.exchange(subscribeTopic(bystander_->token, "faults/idle")).status, 200);
    Session waiter(port());
    RawClient waiting(port());
    waiting.send(getMessage(waiter.token));
    ASSERT_TRUE(serverHasRead(waiting));
    RawClient trickling(port());
    ASSERT_TRUE(trickling.send(httpHead(100000)));
    std::atomic<bool> cut{false};
    std::thread trickle([&] {
        for (int i = 0; i < 60 && !cut; ++i) {
            cut = !trickling.send("<");
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    });
    ASSERT_TRUE(serverHasRead(trickling));

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(service_->stop(), 0) << service_->transcript();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    bool closed = false;
    EXPECT_EQ(statusOf(waiting.readToEnd(closed)), 200);
    EXPECT_TRUE(idle.closedByPeer());
    cut = true;
    trickle.join();
    std::printf("stop: %lld ms with an idle connection, a trickling client and a waiting GetMessage\n",
                static_cast<long long>(took.count()));
    // Far under the minute of trickling, and under the unit's 30 s stop time-out.
    EXPECT_LT(took, std::chrono::seconds(30));
}

// HTTP framing the toolkit gets wrong on its own: a second request sent before
// the first reply (pipelined) is not dropped in silence, the first reply says
// "Connection: close" and the connection ends; a chunk size that is no number
// gets a fault at once instead of a wait for the receive time-out.
TEST_F(FaultsTest, PipelinedRequestsAndBadChunksAreAnsweredPlainly) {
    {
        RawClient client(port());
        ASSERT_TRUE(client.send(beginSession() + beginSession()));
        bool closed = false;
        const std::string replies = client.readToEnd(closed);
        EXPECT_TRUE(closed);
        EXPECT_EQ(statusOf(replies), 200) << replies;
        EXPECT_NE(replies.find("Connection: close"), std::string::npos) << replies;
    }
    {
        RawClient client(port());
        const std::string envelope = soapwire::envelope(soapwire::Version::Soap11, "");
        ASSERT_TRUE(
            client.send("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n"
                        "Transfer-Encoding: chunked\r\n\r\nzz\r\n" +
                        envelope + "\r\n0\r\n\r\n"));
        bool closed = false;
        const std::string reply = client.readToEnd(closed);
        EXPECT_TRUE(closed);
        const soapwire::ReplyXml fault(soapwire::httpBody(reply));
        ASSERT_TRUE(fault.isFault()) << reply;
        EXPECT_EQ(fault.faultText(), "Request refused: invalid chunk size");
    }
    EXPECT_EQ(bystander_->subscribe("faults/bystander"), 200);
}

} // namespace
} // namespace reliability
