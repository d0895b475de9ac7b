// The owner-PID TCP table from /proc/net/tcp. The kernel lists each socket with
// its inode; the owning process is the one holding a "socket:[inode]" link under
// /proc/<pid>/fd, found in one pass over /proc.
#include "LinuxProcessApi.h"
#include "PlatformApi.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <tuple>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

struct ParsedRow {
    TcpRowOwnerPid row;
    unsigned long inode;
};

/// Kernel state numbers (include/net/tcp_states.h) to the table's.
DWORD tableState(unsigned long kernelState) {
    switch (kernelState) {
    case 1: return TCP_STATE_ESTAB;
    case 2: return TCP_STATE_SYN_SENT;
    case 3: return TCP_STATE_SYN_RCVD;
    case 4: return TCP_STATE_FIN_WAIT1;
    case 5: return TCP_STATE_FIN_WAIT2;
    case 6: return TCP_STATE_TIME_WAIT;
    case 7: return TCP_STATE_CLOSED;
    case 8: return TCP_STATE_CLOSE_WAIT;
    case 9: return TCP_STATE_LAST_ACK;
    case 10: return TCP_STATE_LISTEN;
    case 11: return TCP_STATE_CLOSING;
    case 12: return TCP_STATE_SYN_RCVD; // a request socket not yet accepted
    default: return TCP_STATE_CLOSED;
    }
}

/// Parses a number of the given base at `cursor`, leaving it after the digits.
bool parseNumber(const char*& cursor, int base, unsigned long& value) {
    while (*cursor == ' ') {
        ++cursor;
    }
    char* end = nullptr;
    value = std::strtoul(cursor, &end, base);
    if (end == cursor) {
        return false;
    }
    cursor = end;
    return true;
}

bool skip(const char*& cursor, char expected) {
    if (*cursor != expected) {
        return false;
    }
    ++cursor;
    return true;
}

bool skipField(const char*& cursor) {
    while (*cursor == ' ') {
        ++cursor;
    }
    const char* start = cursor;
    while (*cursor != ' ' && *cursor != '\n' && *cursor != '\0') {
        ++cursor;
    }
    return cursor != start;
}

/// One line: "sl: LLLLLLLL:PPPP RRRRRRRR:QQQQ st tx:rx tr:when retrnsmt uid timeout inode ...".
/// Addresses are the network-order word printed as a native integer, so the parsed
/// value already is the network-order field; ports are printed in host order.
bool parseLine(const char* cursor, ParsedRow& parsed) {
    unsigned long slot, localAddr, localPort, remoteAddr, remotePort, state, inode;
    if (!parseNumber(cursor, 10, slot) || !skip(cursor, ':') || !parseNumber(cursor, 16, localAddr) ||
        !skip(cursor, ':') || !parseNumber(cursor, 16, localPort) || !parseNumber(cursor, 16, remoteAddr) ||
        !skip(cursor, ':') || !parseNumber(cursor, 16, remotePort) || !parseNumber(cursor, 16, state)) {
        return false;
    }
    for (int field = 0; field < 5; ++field) { // queues, timer, retransmits, uid, timeout
        if (!skipField(cursor)) {
            return false;
        }
    }
    if (!parseNumber(cursor, 10, inode)) {
        return false;
    }
    parsed.row.state = tableState(state);
    parsed.row.localAddr = static_cast<DWORD>(localAddr);
    parsed.row.localPort = htons(static_cast<std::uint16_t>(localPort));
    parsed.row.remoteAddr = static_cast<DWORD>(remoteAddr);
    parsed.row.remotePort = htons(static_cast<std::uint16_t>(remotePort));
    parsed.row.owningPid = 0;
    parsed.inode = inode;
    return true;
}

bool wanted(TCP_TABLE_CLASS tableClass, DWORD state) {
    switch (tableClass) {
    case TCP_TABLE_OWNER_PID_LISTENER: return state == TCP_STATE_LISTEN;
    case TCP_TABLE_OWNER_PID_CONNECTIONS: return state != TCP_STATE_LISTEN;
    default: return true;
    }
}

int readRows(TCP_TABLE_CLASS tableClass, std::vector<ParsedRow>& rows) {
    std::string text;
    int error = readWholeFile(AT_FDCWD, "/proc/net/tcp", text);
    if (error != 0) {
        return error;
    }
    size_t lineStart = text.find('\n'); // the heading
    while (lineStart != std::string::npos && lineStart + 1 < text.size()) {
        ParsedRow parsed;
        if (parseLine(text.c_str() + lineStart + 1, parsed) && wanted(tableClass, parsed.row.state)) {
            rows.push_back(parsed);
        }
        lineStart = text.find('\n', lineStart + 1);
    }
    return 0;
}

bool isProcessId(const char* name) {
    if (*name == '\0') {
        return false;
    }
    for (; *name != '\0'; ++name) {
        if (*name < '0' || *name > '9') {
            return false;
        }
    }
    return true;
}

/// The inode of a "socket:[inode]" link target, or 0.
unsigned long socketInode(const char* target, ssize_t length) {
    static const char prefix[] = "socket:[";
    const ssize_t prefixLength = sizeof prefix - 1;
    if (length <= prefixLength + 1 || std::memcmp(target, prefix, prefixLength) != 0 || target[length - 1] != ']') {
        return 0;
    }
    unsigned long inode = 0;
    for (ssize_t i = prefixLength; i < length - 1; ++i) {
        if (target[i] < '0' || target[i] > '9') {
            return 0;
        }
        inode = inode * 10 + static_cast<unsigned long>(target[i] - '0');
    }
    return inode;
}

/// Fills in the owner of every row whose socket is held by a process we may
/// inspect; the others (TIME_WAIT rows have no inode) keep PID 0. A socket held by
/// several processes goes to the first one the pass meets.
void resolveOwners(std::vector<ParsedRow>& rows) {
    std::unordered_map<unsigned long, std::vector<size_t>> rowsOfInode;
    for (size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].inode != 0) {
            rowsOfInode[rows[i].inode].push_back(i);
        }
    }
    size_t unresolved = rowsOfInode.size();
    if (unresolved == 0) {
        return;
    }
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) {
        return;
    }
    const int procFd = ::dirfd(proc);
    while (unresolved > 0) {
        struct dirent* entry = ::readdir(proc);
        if (entry == nullptr) {
            break;
        }
        if (!isProcessId(entry->d_name)) {
            continue;
        }
        std::string fdPath = std::string(entry->d_name) + "/fd";
        int fdDirFd = ::openat(procFd, fdPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fdDirFd < 0) {
            continue; // gone meanwhile, or not ours to inspect
        }
        DIR* fds = ::fdopendir(fdDirFd);
        if (fds == nullptr) {
            ::close(fdDirFd);
            continue;
        }
        const DWORD pid = static_cast<DWORD>(std::strtoul(entry->d_name, nullptr, 10));
        while (unresolved > 0) {
            struct dirent* fdEntry = ::readdir(fds);
            if (fdEntry == nullptr) {
                break;
            }
            if (fdEntry->d_name[0] == '.') {
                continue;
            }
            char target[64];
            ssize_t length = ::readlinkat(fdDirFd, fdEntry->d_name, target, sizeof target);
            if (length <= 0) {
                continue;
            }
            unsigned long inode = socketInode(target, length);
            if (inode == 0) {
                continue;
            }
            auto found = rowsOfInode.find(inode);
            if (found == rowsOfInode.end() || found->second.empty()) {
                continue;
            }
            for (size_t index : found->second) {
                rows[index].row.owningPid = pid;
            }
            found->second.clear(); // resolved: later holders do not override
            --unresolved;
        }
        ::closedir(fds);
    }
    ::closedir(proc);
}

std::tuple<DWORD, DWORD, DWORD, DWORD> sortKey(const TcpRowOwnerPid& row) {
    return std::make_tuple(ntohl(row.localAddr), static_cast<DWORD>(ntohs(static_cast<std::uint16_t>(row.localPort))),
                           ntohl(row.remoteAddr),
                           static_cast<DWORD>(ntohs(static_cast<std::uint16_t>(row.remotePort))));
}

} // namespace

DWORD LinuxProcessApi::GetExtendedTcpTable(PVOID table, PDWORD size, BOOL sorted, ULONG family,
                                           TCP_TABLE_CLASS tableClass, ULONG reserved) {
    if (size == nullptr || family != TCP_FAMILY_IPV4 || reserved != 0 ||
        (tableClass != TCP_TABLE_OWNER_PID_LISTENER && tableClass != TCP_TABLE_OWNER_PID_CONNECTIONS &&
         tableClass != TCP_TABLE_OWNER_PID_ALL)) {
        return ERROR_INVALID_PARAMETER;
    }
    std::vector<ParsedRow> rows;
    int error = readRows(tableClass, rows);
    if (error != 0) {
        return statusFromErrno(error);
    }
    const DWORD needed = tcpTableSize(static_cast<DWORD>(rows.size()));
    if (table == nullptr || *size < needed) {
        // Sizing needs only the row count: the pass over /proc is left for the fetch.
        *size = needed;
        return ERROR_INSUFFICIENT_BUFFER;
    }
    resolveOwners(rows);
    if (sorted) {
        std::stable_sort(rows.begin(), rows.end(), [](const ParsedRow& a, const ParsedRow& b) {
            return sortKey(a.row) < sortKey(b.row);
        });
    }
    unsigned char* bytes = static_cast<unsigned char*>(table);
    const DWORD count = static_cast<DWORD>(rows.size());
    std::memcpy(bytes, &count, sizeof count);
    for (size_t i = 0; i < rows.size(); ++i) {
        std::memcpy(bytes + tcpTableSize(static_cast<DWORD>(i)), &rows[i].row, sizeof(TcpRowOwnerPid));
    }
    return ERROR_SUCCESS;
}
