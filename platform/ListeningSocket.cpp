/*
 * Asks the kernel's socket diagnostics, over netlink, which users own the TCP listeners that would
 * take a connection to a given address and port. listenerUsers() parses the address into a Target
 * and runs one dump per address family; each dump keeps the sockets that match the port and pass
 * reaches(). Both dumps append to the caller's list, so a user with several matching listeners
 * appears several times, and true with an empty list means that no match was found.
 */
#include "ListeningSocket.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

/// The address a connection goes to: IPv4 (network order) or IPv6.
struct Target {
    bool v6 = false;
    std::uint32_t address[4] = {0, 0, 0, 0};
};

/// True when a listener bound to `address` (network order, of `family`)
/// accepts connections to `target`.
bool reaches(int family, const std::uint32_t* address, const Target& target) {
    const bool any = family == AF_INET ? address[0] == htonl(INADDR_ANY)
                                       : address[0] == 0 && address[1] == 0 && address[2] == 0 && address[3] == 0;
    if (any) {
        // An IPv4 listener on any address takes no IPv6 connection.
        return family == AF_INET6 || !target.v6;
    }
    if (target.v6) {
        return family == AF_INET6 && std::memcmp(address, target.address, sizeof target.address) == 0;
    }
    if (family == AF_INET) {
        return address[0] == target.address[0];
    }
    return address[0] == 0 && address[1] == 0 && address[2] == htonl(0xFFFF) && address[3] == target.address[0];
}

/// One dump of the listening TCP sockets of `family`, keeping those on `port`.
bool dumpListeners(int family, const Target& target, std::uint16_t port, std::vector<std::uint32_t>* users) {
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) {
        return false;
    }
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } query{};
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    query.request.sdiag_family = static_cast<std::uint8_t>(family);
    query.request.sdiag_protocol = IPPROTO_TCP;
    // A mask with one bit per TCP state, so the kernel leaves out connected sockets.
    query.request.idiag_states = 1u << TCP_LISTEN;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &query, sizeof query, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        ::close(fd);
        return false;
    }
    // Set only by the closing NLMSG_DONE: a dump that breaks off earlier returns false, though the
    // users found until then stay in the list.
    bool ok = false;
    bool done = false;
    alignas(nlmsghdr) char buffer[16384];
    while (!done) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        // NLMSG_OK and NLMSG_NEXT, without their casts.
        const size_t total = static_cast<size_t>(got);
        // One datagram can carry several messages. The loop condition keeps `at` within `total`,
        // so the subtraction in the length check cannot wrap.
        for (size_t at = 0; at + sizeof(nlmsghdr) <= total;) {
            const nlmsghdr* h = reinterpret_cast<const nlmsghdr*>(buffer + at);
            if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > total - at) {
                done = true;
                break;
            }
            // Messages start on 4-byte boundaries: a length of 70 moves on by 72. This is done
            // before the type checks, while `h` still points at the current message.
            at += (h->nlmsg_len + NLMSG_ALIGNTO - 1) & ~static_cast<size_t>(NLMSG_ALIGNTO - 1);
            if (h->nlmsg_type == NLMSG_DONE) {
                ok = true;
                done = true;
                break;
            }
            if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                done = true;
                break;
            }
            const inet_diag_msg* socket =
                reinterpret_cast<const inet_diag_msg*>(reinterpret_cast<const char*>(h) + NLMSG_HDRLEN);
            // The port arrives in network order and is converted; the address stays in network
            // order, as inet_pton left the target's.
            if (ntohs(socket->id.idiag_sport) == port && reaches(family, socket->id.idiag_src, target)) {
                users->push_back(socket->idiag_uid);
            }
        }
    }
    ::close(fd);
    return ok;
}

} // namespace

bool loopbackListenerUsers(std::uint16_t port, std::vector<std::uint32_t>* users) {
    return listenerUsers("127.0.0.1", port, users);
}

bool listenerUsers(const std::string& address, std::uint16_t port, std::vector<std::uint32_t>* users) {
    users->clear();
    Target target;
    // An IPv4 address fills only the first word of the target. Text that is neither IPv4 nor IPv6,
    // such as a host name, fails here, with the list already cleared.
    if (::inet_pton(AF_INET, address.c_str(), target.address) != 1) {
        if (::inet_pton(AF_INET6, address.c_str(), target.address) != 1) {
            return false;
        }
        target.v6 = true;
    }
    if (!dumpListeners(AF_INET, target, port, users)) {
        return false;
    }
    // A kernel without IPv6 refuses the second dump; then nothing listens there.
    dumpListeners(AF_INET6, target, port, users);
    return true;
}
