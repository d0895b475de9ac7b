// The baseline of the endpoint benchmarks: a server on the same toolkit, with
// the same listening context, socket options and serve loop as the endpoint,
// one detached thread and one context copy per connection, and operations that
// do no work. What the endpoint costs beyond this server is ours.
//
//   minimal_soap_server --port N [--recv-timeout S] [--lifetime S]
//
// --recv-timeout raises the idle time-out (5 s) so that idle connections can be
// held for a memory measurement. Runs until SIGTERM or SIGINT, or --lifetime
// seconds (default 1800), whichever comes first.
#include "ServiceContext.h"

#include "soapH.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <thread>

namespace {

volatile std::sig_atomic_t stopRequested = 0;

void onSignal(int) {
    stopRequested = 1;
}

const char* const kToken = "00000000-0000-4000-8000-000000000000";

} // namespace

int __ns1__BeginSession(struct soap* context, _ns1__BeginSessionResponse* response) {
    ns3__TokenType* reply = soap_new_ns3__TokenType(context);
    reply->Token = kToken;
    response->Response = reply;
    return SOAP_OK;
}

int __ns1__EndSession(struct soap*, _ns1__EndSession*, struct __ns1__EndSessionResponse&) {
    return SOAP_OK;
}

int __ns1__SubscribeTopic(struct soap* context, _ns1__SubscribeTopic*, _ns1__SubscribeTopicResponse* response) {
    response->Response = soap_new_ns3__DispatcherErrorCodeType(context);
    response->Response->ErrorCode = 0;
    return SOAP_OK;
}

int __ns1__UnsubscribeTopic(struct soap* context, _ns1__UnsubscribeTopic*, _ns1__UnsubscribeTopicResponse* response) {
    response->Response = soap_new_ns3__DispatcherErrorCodeType(context);
    response->Response->ErrorCode = 0;
    return SOAP_OK;
}

int __ns1__SendMessage(struct soap* context, _ns1__SendMessage*, _ns1__SendMessageResponse* response) {
    response->Response = soap_new_ns3__DispatcherErrorCodeType(context);
    response->Response->ErrorCode = 0;
    return SOAP_OK;
}

int __ns1__GetMessage(struct soap*, _ns1__GetMessage*, _ns1__GetMessageResponse* response) {
    response->Response = nullptr;
    return SOAP_OK;
}

int main(int argc, char** argv) {
    int port = 0;
    int recvTimeout = 0;
    int lifetime = 1800;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const int value = std::atoi(argv[i + 1]);
        if (option == "--port") {
            port = value;
        } else if (option == "--recv-timeout") {
            recvTimeout = value;
        } else if (option == "--lifetime") {
            lifetime = value;
        } else {
            std::fprintf(stderr, "minimal_soap_server: unknown option %s\n", option.c_str());
            return 2;
        }
    }
    if (port <= 0) {
        std::fprintf(stderr, "usage: minimal_soap_server --port N [--recv-timeout S] [--lifetime S]\n");
        return 2;
    }
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);

    struct soap context;
    initListeningContext(&context);
    context.bind_flags = SO_REUSEADDR;
    if (recvTimeout > 0) {
        context.recv_timeout = recvTimeout;
    }
    if (!soap_valid_socket(soap_bind(&context, "127.0.0.1", port, 100))) {
        soap_print_fault(&context, stderr);
        endListeningContext(&context);
        return 1;
    }
    // The endpoint's own accepted-socket options.
    context.accept_flags |= SO_LINGER;
    context.linger_time = 4;

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(lifetime);
    while (stopRequested == 0 && std::chrono::steady_clock::now() < deadline) {
        if (!soap_valid_socket(soap_accept(&context))) {
            // The 1 s accept time-out or a signal; a real failure (no descriptor
            // left) would fail again at once, so pause instead of spinning.
            if (context.errnum != 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            continue;
        }
        struct soap* copy = copyContext(&context);
        if (copy == nullptr) {
            break;
        }
        std::thread(serveAndRelease, copy).detach();
    }
    // Connections still served are cut by the exit: nothing of theirs is measured.
    std::fflush(stdout);
    std::_Exit(0);
}
