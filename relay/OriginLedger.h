// What the relay knows of each node it hears from: when it last heard it, how
// many of its messages it delivered, found missing (gaps in their numbers on a
// followed topic) or dropped as late, and how many bytes its messages hold on
// this host now. The inbound path records; the control thread writes the
// registry's Relay\Origins values and the loss lines; a message's last holder
// gives its bytes back, on whatever thread lets it go.
//
// Threads: every member may be called from any thread. ledgerLock is innermost:
// nothing is called while it is held. The byte accounts are atomics shared with
// the messages, which may outlive the relay.
#pragma once

#include <boost/thread/mutex.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class OriginLedger {
public:
    typedef std::shared_ptr<std::atomic<int64_t>> ByteAccount;

    /// What one frame of `node` came to.
    struct Frame {
        uint64_t delivered = 0;
        uint64_t lost = 0;
        uint64_t late = 0;
        uint64_t lostFromUs = 0; ///< sent-at bounds of the gap, when lost
        uint64_t lostToUs = 0;
    };

    explicit OriginLedger(size_t maxNodes = 1024);

    /// The node's byte account; made when new.
    ByteAccount bytesOf(const std::string& node);
    void record(const std::string& node, const std::string& instanceHex, const Frame& frame, uint64_t nowUs);
    /// Loss lines due now: for each node whose losses have had no addition for
    /// `quietUs` (or have waited `longestUs`), "lost N messages of NODE between
    /// … and …", and those losses forgotten.
    std::vector<std::string> takeLossLines(uint64_t nowUs, uint64_t quietUs, uint64_t longestUs);
    /// Every node as "node" -> "origin=… last_seen=… delivered=… lost=… late=…",
    /// and whether anything changed since the last call.
    bool snapshot(std::map<std::string, std::string>& out);

private:
    struct Node {
        std::string instanceHex;
        uint64_t lastSeenUs = 0;
        uint64_t delivered = 0, lost = 0, late = 0;
        ByteAccount bytes;
        uint64_t pendingLost = 0; ///< not yet in a loss line
        uint64_t pendingFromUs = 0, pendingToUs = 0, pendingSinceUs = 0, pendingLastUs = 0;
    };
    Node& nodeOf(const std::string& node) BOOST_THREAD_REQUIRES(ledgerLock);

    const size_t maxNodes;
    /// Guards the fields below; innermost.
    boost::mutex ledgerLock;
    std::map<std::string, Node> nodes BOOST_THREAD_GUARDED_BY(ledgerLock);
    bool changed BOOST_THREAD_GUARDED_BY(ledgerLock) = false;
};

/// UTC time of µs since the epoch as "2027-01-04T19:30:01.234Z".
std::string utcText(uint64_t micros);
