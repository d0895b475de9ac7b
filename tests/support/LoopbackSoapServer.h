// A real serve loop on 127.0.0.1 and an ephemeral port, for wire-level tests:
// the listening context made as the endpoint makes it, an accept thread, and one
// thread per accepted connection running serveAndRelease. The destructor stops
// accepting, waits for every connection's thread and ends the context.
// Construct and destroy on one thread; port() may be read from any.
#pragma once

#include "ServiceContext.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <stdexcept>
#include <thread>

class LoopbackSoapServer {
public:
    LoopbackSoapServer() {
        initListeningContext(&listening_);
        // Short accept waits (negative: microseconds) so that stopping is quick.
        listening_.accept_timeout = -20000;
        if (!soap_valid_socket(soap_bind(&listening_, "127.0.0.1", 0, 100))) {
            endListeningContext(&listening_);
            throw std::runtime_error("bind failed");
        }
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        getsockname(listening_.master, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        acceptThread_ = std::thread([this] { acceptLoop(); });
    }

    ~LoopbackSoapServer() {
        stop_ = true;
        acceptThread_.join();
        // A connection's thread ends when its client closes, after a fault, or
        // at the latest after the 5 s receive time-out.
        for (auto& t : workers_) {
            t.join();
        }
        endListeningContext(&listening_);
    }

    LoopbackSoapServer(const LoopbackSoapServer&) = delete;
    LoopbackSoapServer& operator=(const LoopbackSoapServer&) = delete;

    uint16_t port() const { return port_; }

private:
    void acceptLoop() {
        while (!stop_) {
            if (!soap_valid_socket(soap_accept(&listening_))) {
                if (listening_.errnum == 0) {
                    continue; // timed out: look at the stop flag again
                }
                break;
            }
            struct soap* copy = copyContext(&listening_);
            if (copy == nullptr) {
                soap_force_closesock(&listening_);
                continue;
            }
            workers_.emplace_back([copy] { serveAndRelease(copy); });
        }
    }

    struct soap listening_;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptThread_;
    std::list<std::thread> workers_; ///< touched by the accept thread, then the destructor
};
