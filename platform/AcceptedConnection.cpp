/*
 * Asks the kernel for both ends of an accepted socket and turns them into IPv4 addresses and ports
 * in host order. The ends are swapped on the way, so the peer fills the local half of the key. The
 * caller's key is written only after both ends have converted, and a failure leaves it untouched.
 */
#include "AcceptedConnection.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

/// An IPv4 end, plain or IPv4-mapped, in host order.
bool ipv4End(const sockaddr_storage& name, DWORD& address, DWORD& port) {
    if (name.ss_family == AF_INET) {
        const sockaddr_in* v4 = reinterpret_cast<const sockaddr_in*>(&name);
        address = ntohl(v4->sin_addr.s_addr);
        port = ntohs(v4->sin_port);
        return true;
    }
    if (name.ss_family == AF_INET6) {
        const sockaddr_in6* v6 = reinterpret_cast<const sockaddr_in6*>(&name);
        if (!IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
            return false;
        }
        std::uint32_t mapped = 0;
        std::memcpy(&mapped, &v6->sin6_addr.s6_addr[12], sizeof mapped);
        address = ntohl(mapped);
        port = ntohs(v6->sin6_port);
        return true;
    }
    return false;
}

} // namespace

bool acceptedConnectionKey(int socket, TcpConnectionKey& key) {
    sockaddr_storage peer{}, own{};
    socklen_t peerLength = sizeof peer, ownLength = sizeof own;
    if (::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 ||
        ::getsockname(socket, reinterpret_cast<sockaddr*>(&own), &ownLength) != 0) {
        return false;
    }
    TcpConnectionKey found{};
    if (!ipv4End(peer, found.localAddr, found.localPort) || !ipv4End(own, found.remoteAddr, found.remotePort)) {
        return false;
    }
    key = found;
    return true;
}
