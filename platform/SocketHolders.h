// Which process holds a socket, remembered. One read of a process's descriptor
// table notes every socket in it, so that the next question about any of them
// costs one readlink and one read of the process's stat instead of another pass
// over thousands of descriptors (a client that opened 10,000 connections would
// otherwise be read through once per connection). A note is never an answer
// by itself: it is given only when /proc shows, at that moment, the same
// process (its start time) holding the socket under the noted descriptor; any
// doubt falls back to the search over /proc. Thread safe. Concurrent misses
// share one listing of the processes, and those that need the same process's
// table wait for one read of it instead of each making their own.
//
// Lock: `lock` alone, never held across a system call or while another lock is
// taken; a miss waits on a process's `readDone` for a read of its table under
// way, or on `censusTaken` for a census.
#pragma once

#include "PlatformTypes.h"

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

class SocketHolders : private boost::noncopyable {
public:
    /// Sockets noted at most, over all processes (about 64 bytes each): past
    /// it, the least recently used processes are forgotten first.
    static constexpr std::size_t kDefaultCapacity = 65536;
    /// Other misses under way from which a miss joins a sweep.
    static constexpr std::size_t kCrowd = 4;

    /// The one the platform layer asks; never destroyed.
    static SocketHolders& machine();

    explicit SocketHolders(std::size_t most = kDefaultCapacity);

    /// The process holding a descriptor of the socket `inode`, made by `uid`:
    /// processes of that user in this network namespace before any other, and
    /// among those the last holders found, then the most recently started, then
    /// this process; the first holder found wins (a socket shared after fork has
    /// several). Returns 0 and writes `pid`; ERROR_NOT_FOUND when no process
    /// holds it or `inode` is 0.
    DWORD find(DWORD inode, DWORD uid, DWORD& pid) BOOST_THREAD_EXCLUDES(lock);

    /// Sockets noted now; never more than the capacity.
    std::size_t noted() BOOST_THREAD_EXCLUDES(lock);

private:
    /// What the last read of one process's table saw.
    struct Process {
        unsigned long long startTime = 0;  ///< clock ticks after boot: tells a reused pid
        bool sameNamespace = false;        ///< in our network namespace at the read
        std::vector<DWORD> inodes;         ///< sorted; its sockets at the read
        bool complete = true;              ///< false: the capacity left some out
        bool scanning = false;             ///< a read of its table is under way
        std::uint64_t scanStarted = 0;     ///< when the read under way began
        std::uint64_t lastScanStarted = 0; ///< when the last finished read began; 0: none
        std::uint64_t lastUsed = 0;
        /// Notified when a read ends; made with the first read.
        boost::shared_ptr<boost::condition_variable> readDone;
    };
    struct Holder {
        unsigned long pid;
        int fd;
    };
    /// One process as a census saw it.
    struct Resident {
        unsigned long pid;
        uid_t uid; ///< the owner of its /proc directory
        bool sameNamespace;
    };
    /// The processes running at one moment, the newest first, this process last.
    struct Census {
        std::uint64_t started = 0;
        std::vector<Resident> residents;
    };
    /// A note copied out of the lock, to be checked against /proc.
    struct Candidate {
        unsigned long pid = 0;
        int fd = -1;
        unsigned long long startTime = 0;
        bool sameNamespace = false;
    };

    bool noteOf(DWORD inode, Candidate& candidate) BOOST_THREAD_REQUIRES(lock);
    /// Whether /proc shows the candidate holding `inode` now, as a process of
    /// `uid` in our namespace.
    static bool confirmed(const Candidate& candidate, DWORD inode, DWORD uid);
    void drop(DWORD inode, const Candidate& candidate) BOOST_THREAD_EXCLUDES(lock);
    /// Whether `pid` holds `inode` by a read of its table that began after
    /// `asked`: one under way or finished, or a new one made here.
    bool holds(unsigned long pid, DWORD inode, std::uint64_t asked, bool sameNamespace) BOOST_THREAD_EXCLUDES(lock);
    /// A census begun after `asked`: one under way or finished, shared by all
    /// who asked before it began, or a new one taken here. Null, with the
    /// status in `error`, when /proc cannot be listed.
    boost::shared_ptr<const Census> censusAfter(std::uint64_t asked, DWORD& error) BOOST_THREAD_EXCLUDES(lock);
    /// Lists and looks at every process; `alive` gets their ids, sorted.
    static boost::shared_ptr<const Census> takeCensus(std::uint64_t started, DWORD& error,
                                                      std::vector<unsigned long>& alive);
    /// Whether a sweep, a read of every table but ours, has begun after
    /// `asked`: one under way or finished, or a new one made here. False, with
    /// the status in `error`, when /proc cannot be listed.
    bool sweepAfter(std::uint64_t asked, DWORD& error) BOOST_THREAD_EXCLUDES(lock);
    /// Counts a miss for as long as it lives; crowded when a few others were
    /// missing too (a sweep reads every table, which one or two misses should
    /// not pay for on a machine with a process of many thousand sockets).
    class Crowd {
    public:
        explicit Crowd(SocketHolders& of);
        ~Crowd();
        bool crowded() const { return others >= kCrowd; }

    private:
        SocketHolders& holders;
        std::size_t others = 0;
    };
    void forget(unsigned long pid) BOOST_THREAD_REQUIRES(lock);
    /// Processes not in `alive` (sorted) are gone: their notes go with them.
    void forgetAllBut(const std::vector<unsigned long>& alive) BOOST_THREAD_EXCLUDES(lock);
    /// Forgets the least recently used processes (not `keep`, none being read)
    /// until `room` more notes fit.
    void makeRoom(std::size_t room, unsigned long keep) BOOST_THREAD_REQUIRES(lock);
    void remember(unsigned long pid) BOOST_THREAD_EXCLUDES(lock);

    // Constant after construction.
    const std::size_t capacity;

    boost::mutex lock;
    boost::condition_variable censusTaken;
    std::unordered_map<DWORD, Holder> holders BOOST_THREAD_GUARDED_BY(lock);
    std::unordered_map<unsigned long, Process> processes BOOST_THREAD_GUARDED_BY(lock);
    std::size_t inodesNoted BOOST_THREAD_GUARDED_BY(lock) = 0;             ///< sum of the processes' inodes
    std::deque<unsigned long> recentHolders BOOST_THREAD_GUARDED_BY(lock); ///< the last found first
    std::uint64_t clock BOOST_THREAD_GUARDED_BY(lock) = 0;                 ///< orders questions and reads
    boost::shared_ptr<const Census> census BOOST_THREAD_GUARDED_BY(lock);  ///< the last one taken
    bool takingCensus BOOST_THREAD_GUARDED_BY(lock) = false;
    std::size_t missing BOOST_THREAD_GUARDED_BY(lock) = 0; ///< misses under way
    bool sweeping BOOST_THREAD_GUARDED_BY(lock) = false;
    std::uint64_t lastSweepStarted BOOST_THREAD_GUARDED_BY(lock) = 0; ///< 0: none finished
    boost::condition_variable sweepDone;
};
