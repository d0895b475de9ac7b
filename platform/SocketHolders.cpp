#include "SocketHolders.h"

#include "LinuxProcessApi.h"
#include "UniqueFd.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::size_t kRecentHolders = 4;

typedef std::pair<DWORD, int> SocketLink; ///< inode, descriptor

bool byInode(const SocketLink& a, const SocketLink& b) {
    return a.first < b.first;
}

/// The directory's entries that are decimal numbers, as numbers.
std::vector<unsigned long> numberedEntries(DIR* directory) {
    std::vector<unsigned long> numbers;
    while (struct dirent* entry = ::readdir(directory)) {
        const char* name = entry->d_name;
        if (*name < '0' || *name > '9') {
            continue;
        }
        char* end = nullptr;
        const unsigned long number = std::strtoul(name, &end, 10);
        if (*end == '\0') {
            numbers.push_back(number);
        }
    }
    return numbers;
}

/// The id the kernel gave out last: ids rise from there, wrapping at the
/// maximum, so counting down from it goes from the newest process to the oldest.
unsigned long lastProcessId() {
    std::string loadavg;
    if (readWholeFile(AT_FDCWD, "/proc/loadavg", loadavg) != 0) {
        return 0;
    }
    // "0.52 0.58 0.59 2/345 12345": the last field.
    const size_t space = loadavg.find_last_of(' ');
    return space == std::string::npos ? 0 : std::strtoul(loadavg.c_str() + space + 1, nullptr, 10);
}

/// The inode of a descriptor link "socket:[12345]", or 0 for anything else.
DWORD socketInode(const char* link, ssize_t length) {
    static const char prefix[] = "socket:[";
    const ssize_t prefixLength = sizeof prefix - 1;
    if (length <= prefixLength + 1 || std::memcmp(link, prefix, prefixLength) != 0 || link[length - 1] != ']') {
        return 0;
    }
    unsigned long long inode = 0;
    for (ssize_t i = prefixLength; i < length - 1; ++i) {
        if (link[i] < '0' || link[i] > '9' || inode > 0xFFFFFFFFull) {
            return 0;
        }
        inode = inode * 10 + static_cast<unsigned>(link[i] - '0');
    }
    return inode > 0xFFFFFFFFull ? 0 : static_cast<DWORD>(inode);
}

/// The sockets among `pid`'s descriptors, sorted by inode, from one pass over
/// its table. False when the table may not be read or the process is gone.
bool socketsOf(unsigned long pid, std::vector<SocketLink>& sockets) {
    char path[40];
    std::snprintf(path, sizeof path, "/proc/%lu/fd", pid);
    UniqueFd fdDir(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fdDir.valid()) {
        return false;
    }
    DIR* fds = ::fdopendir(fdDir.get());
    if (fds == nullptr) {
        return false;
    }
    const int fdDirFd = fdDir.release(); // closedir closes it
    const std::vector<unsigned long> descriptors = numberedEntries(fds);
    for (unsigned long descriptor : descriptors) {
        char name[24];
        std::snprintf(name, sizeof name, "%lu", descriptor);
        char link[64];
        const ssize_t length = ::readlinkat(fdDirFd, name, link, sizeof link);
        const DWORD inode = socketInode(link, length);
        if (inode != 0) {
            sockets.emplace_back(inode, static_cast<int>(descriptor));
        }
    }
    ::closedir(fds);
    std::sort(sockets.begin(), sockets.end());
    return true;
}

/// Whether `pid` is in the network namespace `own` (true when that is unknown:
/// a null `own`).
bool inNamespace(unsigned long pid, const struct stat* own) {
    if (own == nullptr) {
        return true;
    }
    char path[40];
    std::snprintf(path, sizeof path, "/proc/%lu/ns/net", pid);
    struct stat space {};
    return ::stat(path, &space) == 0 && space.st_ino == own->st_ino && space.st_dev == own->st_dev;
}

} // namespace

SocketHolders& SocketHolders::machine() {
    static SocketHolders* holders = new SocketHolders; // never destroyed on purpose: workers ask until exit
    return *holders;
}

SocketHolders::SocketHolders(std::size_t most) : capacity(most) {}

std::size_t SocketHolders::noted() {
    boost::lock_guard<boost::mutex> guard(lock);
    return inodesNoted;
}

bool SocketHolders::noteOf(DWORD inode, Candidate& candidate) {
    const auto holder = holders.find(inode);
    if (holder == holders.end()) {
        return false;
    }
    const auto process = processes.find(holder->second.pid);
    if (process == processes.end()) {
        return false;
    }
    candidate.pid = holder->second.pid;
    candidate.fd = holder->second.fd;
    candidate.startTime = process->second.startTime;
    candidate.sameNamespace = process->second.sameNamespace;
    process->second.lastUsed = ++clock;
    return true;
}

bool SocketHolders::confirmed(const Candidate& candidate, DWORD inode, DWORD uid) {
    if (!candidate.sameNamespace) {
        return false; // the search would look at our namespace's processes first
    }
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%lu/fd/%d", candidate.pid, candidate.fd);
    char link[64];
    const ssize_t length = ::readlink(path, link, sizeof link);
    if (socketInode(link, length) != inode) {
        return false;
    }
    // Read after the link: the same start time now means the same process
    // then, as a pid is not given out again while its process lives. The
    // user is the directory's owner, as the search reads it.
    unsigned long long startTime = 0;
    std::snprintf(path, sizeof path, "/proc/%lu", candidate.pid);
    struct stat owner {};
    return processStartTime(candidate.pid, startTime) == 0 && startTime == candidate.startTime &&
           ::stat(path, &owner) == 0 && owner.st_uid == uid;
}

void SocketHolders::drop(DWORD inode, const Candidate& candidate) {
    boost::lock_guard<boost::mutex> guard(lock);
    const auto holder = holders.find(inode);
    if (holder != holders.end() && holder->second.pid == candidate.pid && holder->second.fd == candidate.fd) {
        holders.erase(holder);
    }
}

void SocketHolders::forget(unsigned long pid) {
    const auto process = processes.find(pid);
    if (process == processes.end() || process->second.scanning) {
        return; // a read under way replaces the notes when it ends
    }
    for (DWORD inode : process->second.inodes) {
        const auto holder = holders.find(inode);
        if (holder != holders.end() && holder->second.pid == pid) {
            holders.erase(holder);
        }
    }
    inodesNoted -= process->second.inodes.size();
    processes.erase(process);
}

void SocketHolders::forgetAllBut(const std::vector<unsigned long>& alive) {
    boost::lock_guard<boost::mutex> guard(lock);
    std::vector<unsigned long> gone;
    for (const auto& process : processes) {
        if (!std::binary_search(alive.begin(), alive.end(), process.first)) {
            gone.push_back(process.first);
        }
    }
    for (unsigned long pid : gone) {
        forget(pid);
    }
}

void SocketHolders::makeRoom(std::size_t room, unsigned long keep) {
    while (inodesNoted + room > capacity) {
        auto oldest = processes.end();
        for (auto process = processes.begin(); process != processes.end(); ++process) {
            if (process->first != keep && !process->second.scanning && !process->second.inodes.empty() &&
                (oldest == processes.end() || process->second.lastUsed < oldest->second.lastUsed)) {
                oldest = process;
            }
        }
        if (oldest == processes.end()) {
            return;
        }
        forget(oldest->first);
    }
}

void SocketHolders::remember(unsigned long pid) {
    boost::lock_guard<boost::mutex> guard(lock);
    const auto at = std::find(recentHolders.begin(), recentHolders.end(), pid);
    if (at != recentHolders.end()) {
        recentHolders.erase(at);
    }
    recentHolders.push_front(pid);
    if (recentHolders.size() > kRecentHolders) {
        recentHolders.pop_back();
    }
}

// Requires nothing held: waits on `lock` for a read under way, which the
// analysis cannot follow through a unique_lock.
bool SocketHolders::holds(unsigned long pid, DWORD inode, std::uint64_t asked,
                          bool sameNamespace) BOOST_THREAD_NO_THREAD_SAFETY_ANALYSIS {
    std::uint64_t started = 0;
    {
        boost::unique_lock<boost::mutex> guard(lock);
        for (;;) {
            Process& process = processes[pid]; // looked up again after each wait: it may have gone
            if (process.lastScanStarted > asked) {
                // Read after the question: it saw the socket if this process
                // held it, unless the capacity cut the notes of that read short.
                const bool seen = std::binary_search(process.inodes.begin(), process.inodes.end(), inode);
                if (seen || process.complete) {
                    return seen;
                }
            }
            if (!process.scanning) {
                process.scanning = true;
                started = process.scanStarted = ++clock;
                if (!process.readDone) {
                    process.readDone.reset(new boost::condition_variable);
                }
                break;
            }
            // Kept by the waiter: the record may go once the read has ended.
            const boost::shared_ptr<boost::condition_variable> done = process.readDone;
            done->wait(guard);
        }
    }

    unsigned long long startTime = 0;
    std::vector<SocketLink> sockets;
    const bool read = processStartTime(pid, startTime) == 0 && socketsOf(pid, sockets);
    const bool found = read && std::binary_search(sockets.begin(), sockets.end(), std::make_pair(inode, 0), byInode);

    boost::lock_guard<boost::mutex> guard(lock);
    Process& process = processes[pid];
    process.scanning = false;
    process.readDone->notify_all();
    if (!read) {
        forget(pid);
        return false;
    }
    for (DWORD old : process.inodes) {
        const auto holder = holders.find(old);
        if (holder != holders.end() && holder->second.pid == pid) {
            holders.erase(holder);
        }
    }
    inodesNoted -= process.inodes.size();
    process.inodes.clear();
    makeRoom(sockets.size(), pid);
    // A process alone beyond the capacity keeps what fits, the socket asked
    // for first; the read is then incomplete, and its other sockets are read
    // again when asked for.
    const std::size_t fits = capacity > inodesNoted ? capacity - inodesNoted : 0;
    if (sockets.size() > fits && found) {
        std::swap(sockets.front(),
                  *std::lower_bound(sockets.begin(), sockets.end(), std::make_pair(inode, 0), byInode));
    }
    process.complete = sockets.size() <= fits;
    process.inodes.reserve(std::min(fits, sockets.size()));
    for (std::size_t i = 0; i < sockets.size() && i < fits; ++i) {
        process.inodes.push_back(sockets[i].first);
        holders[sockets[i].first] = Holder{pid, sockets[i].second};
    }
    std::sort(process.inodes.begin(), process.inodes.end());
    inodesNoted += process.inodes.size();
    process.startTime = startTime;
    process.sameNamespace = sameNamespace;
    process.lastScanStarted = started;
    process.lastUsed = ++clock;
    return found;
}

boost::shared_ptr<const SocketHolders::Census> SocketHolders::takeCensus(std::uint64_t started, DWORD& error,
                                                                         std::vector<unsigned long>& alive) {
    // Closed at once: thousands of misses may wait for one census, and none
    // holds a descriptor meanwhile.
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) {
        error = statusFromErrno(errno);
        return boost::shared_ptr<const Census>();
    }
    alive = numberedEntries(proc);
    ::closedir(proc);
    std::sort(alive.begin(), alive.end());

    boost::shared_ptr<Census> taken(new Census);
    taken->started = started;
    struct stat ownNamespace {};
    const struct stat* own = ::stat("/proc/self/ns/net", &ownNamespace) == 0 ? &ownNamespace : nullptr;
    taken->residents.reserve(alive.size());
    for (unsigned long process : alive) {
        char name[32];
        std::snprintf(name, sizeof name, "/proc/%lu", process);
        struct stat owner;
        if (::stat(name, &owner) != 0) {
            continue; // ended meanwhile
        }
        taken->residents.push_back(Resident{process, owner.st_uid, inNamespace(process, own)});
    }
    // Newest first; this process last, as it holds the server's end of every
    // connection and its own client sockets only in tests.
    const unsigned long newest = lastProcessId();
    const unsigned long self = static_cast<unsigned long>(::getpid());
    auto age = [newest, self](const Resident& resident) {
        return resident.pid == self ? ~0ul : newest - resident.pid; // unsigned: older than a wrap sorts last
    };
    std::sort(taken->residents.begin(), taken->residents.end(),
              [&age](const Resident& a, const Resident& b) { return age(a) < age(b); });
    return taken;
}

// Requires nothing held: waits on `lock` for a census under way, which the
// analysis cannot follow through a unique_lock.
boost::shared_ptr<const SocketHolders::Census> SocketHolders::censusAfter(std::uint64_t asked, DWORD& error)
    BOOST_THREAD_NO_THREAD_SAFETY_ANALYSIS {
    std::uint64_t started = 0;
    {
        boost::unique_lock<boost::mutex> guard(lock);
        for (;;) {
            if (census && census->started > asked) {
                return census;
            }
            if (!takingCensus) {
                takingCensus = true;
                started = ++clock;
                break;
            }
            censusTaken.wait(guard);
        }
    }
    std::vector<unsigned long> alive;
    const boost::shared_ptr<const Census> taken = takeCensus(started, error, alive);
    if (taken) {
        forgetAllBut(alive);
    }
    boost::lock_guard<boost::mutex> guard(lock);
    takingCensus = false;
    if (taken) {
        census = taken;
    }
    censusTaken.notify_all();
    return taken;
}

SocketHolders::Crowd::Crowd(SocketHolders& of) : holders(of) {
    boost::lock_guard<boost::mutex> guard(holders.lock);
    others = holders.missing++;
}

SocketHolders::Crowd::~Crowd() {
    boost::lock_guard<boost::mutex> guard(holders.lock);
    --holders.missing;
}

// Requires nothing held: waits on `lock` for a sweep under way, which the
// analysis cannot follow through a unique_lock.
bool SocketHolders::sweepAfter(std::uint64_t asked, DWORD& error) BOOST_THREAD_NO_THREAD_SAFETY_ANALYSIS {
    std::uint64_t started = 0;
    {
        boost::unique_lock<boost::mutex> guard(lock);
        for (;;) {
            if (lastSweepStarted > asked) {
                return true;
            }
            if (!sweeping) {
                sweeping = true;
                started = ++clock;
                break;
            }
            sweepDone.wait(guard);
        }
    }
    const boost::shared_ptr<const Census> running = censusAfter(started, error);
    const unsigned long self = static_cast<unsigned long>(::getpid());
    if (running) {
        for (const Resident& resident : running->residents) {
            if (resident.pid != self) { // its own table is read last, by the search, if at all
                holds(resident.pid, 0, started, resident.sameNamespace);
            }
        }
    }
    boost::lock_guard<boost::mutex> guard(lock);
    sweeping = false;
    if (running) {
        lastSweepStarted = started;
    }
    sweepDone.notify_all();
    return static_cast<bool>(running);
}

DWORD SocketHolders::find(DWORD inode, DWORD uid, DWORD& pid) {
    if (inode == 0) {
        return ERROR_NOT_FOUND;
    }
    std::uint64_t asked = 0;
    Candidate candidate;
    bool noted = false;
    std::deque<unsigned long> recent;
    {
        boost::lock_guard<boost::mutex> guard(lock);
        asked = ++clock;
        noted = noteOf(inode, candidate);
        recent = recentHolders;
    }
    if (noted) {
        if (confirmed(candidate, inode, uid)) {
            pid = static_cast<DWORD>(candidate.pid);
            remember(candidate.pid);
            return ERROR_SUCCESS;
        }
        drop(inode, candidate);
    }

    // Misses that come together (a burst of clients connecting) share one
    // read of every table instead of each searching on its own: the search
    // below then finds what it needs already read after it asked.
    const Crowd crowd(*this);
    DWORD error = ERROR_SUCCESS;
    if (crowd.crowded()) {
        if (!sweepAfter(asked, error)) {
            return error;
        }
        {
            boost::lock_guard<boost::mutex> guard(lock);
            noted = noteOf(inode, candidate);
        }
        if (noted && confirmed(candidate, inode, uid)) {
            pid = static_cast<DWORD>(candidate.pid);
            remember(candidate.pid);
            return ERROR_SUCCESS;
        }
    }
    const boost::shared_ptr<const Census> running = censusAfter(asked, error);
    if (!running) {
        return error;
    }
    // The last holders found go first: a client that opens many connections
    // is asked about again and again. Then the census's order.
    const unsigned long self = static_cast<unsigned long>(::getpid());
    std::vector<const Resident*> order;
    order.reserve(running->residents.size());
    for (unsigned long holder : recent) {
        for (const Resident& resident : running->residents) {
            if (resident.pid == holder && holder != self) {
                order.push_back(&resident);
            }
        }
    }
    for (const Resident& resident : running->residents) {
        if (std::find(recent.begin(), recent.end(), resident.pid) == recent.end() || resident.pid == self) {
            order.push_back(&resident);
        }
    }

    // The socket's own user first, in the socket's network namespace (ours:
    // the query found it here): its creator, or whoever it forked, most likely
    // still holds it. Then everyone else. Processes of other namespaces, a
    // container's or a sandbox's, can hold it only if it was passed to them,
    // and may hold thousands of descriptors of their own.
    std::vector<const Resident*> others;
    DWORD status = ERROR_NOT_FOUND;
    for (const Resident* resident : order) {
        if (resident->uid != uid || !resident->sameNamespace) {
            others.push_back(resident);
        } else if (holds(resident->pid, inode, asked, resident->sameNamespace)) {
            pid = static_cast<DWORD>(resident->pid);
            status = ERROR_SUCCESS;
            break;
        }
    }
    for (size_t i = 0; status != ERROR_SUCCESS && i < others.size(); ++i) {
        if (holds(others[i]->pid, inode, asked, others[i]->sameNamespace)) {
            pid = static_cast<DWORD>(others[i]->pid);
            status = ERROR_SUCCESS;
        }
    }
    if (status == ERROR_SUCCESS) {
        remember(pid);
    }
    return status;
}
