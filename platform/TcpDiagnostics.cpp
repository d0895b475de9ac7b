// Exactly one TCP connection from the kernel's socket diagnostics
// (NETLINK_SOCK_DIAG): a request that names the whole connection is answered
// with that one socket, so the cost does not grow with the machine's other
// sockets, and no table read while sockets come and go can show a half-made row.
#include "KernelHandles.h"
#include "LinuxProcessApi.h"
#include "PlatformApi.h"
#include "UniqueFd.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace {

struct DiagnosticsObject : KernelObject {
    UniqueFd socket;
    std::uint32_t sequence = 0;
};

/// The address field of a request: IPv4 in the first word, or the IPv4-mapped
/// IPv6 form (::ffff:a.b.c.d) under which a dual-stack socket is listed.
void putAddress(int family, DWORD address, __be32 field[4]) {
    if (family == AF_INET) {
        field[0] = htonl(address);
    } else {
        field[2] = htonl(0xFFFFu);
        field[3] = htonl(address);
    }
}

/// One exact lookup under `family`.
DWORD queryFamily(DiagnosticsObject& diagnostics, int family, const TcpConnectionKey& key, TcpConnectionInfo& info) {
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message;
    std::memset(&message, 0, sizeof message);
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // No NLM_F_DUMP: the kernel looks the connection up by its ends instead of
    // walking its tables. It then ignores idiag_states, so the state is checked
    // on the answer below.
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = ++diagnostics.sequence;
    message.request.sdiag_family = static_cast<__u8>(family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = 1u << TCP_ESTABLISHED;
    message.request.id.idiag_sport = htons(static_cast<std::uint16_t>(key.localPort));
    message.request.id.idiag_dport = htons(static_cast<std::uint16_t>(key.remotePort));
    putAddress(family, key.localAddr, message.request.id.idiag_src);
    putAddress(family, key.remoteAddr, message.request.id.idiag_dst);
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
        sent = ::sendto(diagnostics.socket.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                        sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
        return statusFromErrno(errno);
    }
    // The kernel answers within the send, so the answer is waiting: a reply
    // that is not there is a failure, never a reason to block a worker.
    alignas(nlmsghdr) unsigned char answer[8192];
    ssize_t got;
    do {
        got = ::recv(diagnostics.socket.get(), answer, sizeof answer, MSG_DONTWAIT | MSG_TRUNC);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        return statusFromErrno(errno);
    }
    if (static_cast<size_t>(got) > sizeof answer) {
        return ERROR_INSUFFICIENT_BUFFER;
    }
    const nlmsghdr* header = reinterpret_cast<const nlmsghdr*>(answer);
    int length = static_cast<int>(got);
    if (!NLMSG_OK(header, length) || header->nlmsg_seq != message.header.nlmsg_seq) {
        return ERROR_GEN_FAILURE;
    }
    if (header->nlmsg_type == NLMSG_ERROR) {
        if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) {
            return ERROR_GEN_FAILURE;
        }
        nlmsgerr error;
        std::memcpy(&error, answer + NLMSG_HDRLEN, sizeof error);
        return -error.error == ENOENT ? ERROR_NOT_FOUND : statusFromErrno(-error.error);
    }
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return ERROR_GEN_FAILURE;
    }
    inet_diag_msg socket;
    std::memcpy(&socket, answer + NLMSG_HDRLEN, sizeof socket);
    // The lookup also finds a connection's TIME_WAIT remains and, failing an
    // exact match, a listener on the client's port: neither is the caller.
    if (socket.idiag_state != TCP_ESTABLISHED) {
        return ERROR_NOT_FOUND;
    }
    info.inode = socket.idiag_inode;
    info.uid = socket.idiag_uid;
    return ERROR_SUCCESS;
}

} // namespace

HANDLE LinuxProcessApi::OpenTcpDiagnostics() {
    UniqueFd socket(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!socket.valid()) {
        ::SetLastError(statusFromErrno(errno));
        return nullptr;
    }
    DiagnosticsObject* diagnostics = new DiagnosticsObject;
    diagnostics->socket = std::move(socket);
    return registerHandle(diagnostics);
}

DWORD LinuxProcessApi::QueryTcpConnection(HANDLE handle, const TcpConnectionKey* key, TcpConnectionInfo* info) {
    DiagnosticsObject* diagnostics = lookupHandle<DiagnosticsObject>(handle);
    if (diagnostics == nullptr || key == nullptr || info == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    DWORD status = queryFamily(*diagnostics, AF_INET, *key, *info);
    if (status == ERROR_NOT_FOUND) {
        status = queryFamily(*diagnostics, AF_INET6, *key, *info);
    }
    return status;
}
