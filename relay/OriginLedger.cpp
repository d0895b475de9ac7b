/*
 * Keeps running totals per node under one lock and turns gaps into loss lines. record() adds a
 * frame's figures and merges its losses into a pending batch, which takeLossLines() later reports
 * and clears, while snapshot() renders the totals as text. Each node's byte account is a shared
 * atomic that its holders can change without the lock.
 */
#include "OriginLedger.h"

#include <boost/thread/lock_guard.hpp>

#include <algorithm>
#include <cstdio>
#include <ctime>

OriginLedger::OriginLedger(size_t most) : maxNodes(most) {}

OriginLedger::Node& OriginLedger::nodeOf(const std::string& node) {
    auto found = nodes.find(node);
    if (found != nodes.end()) {
        return found->second;
    }
    if (nodes.size() >= maxNodes) {
        // The one heard from least recently gives way.
        auto oldest = nodes.begin();
        for (auto it = nodes.begin(); it != nodes.end(); ++it) {
            if (it->second.lastSeenUs < oldest->second.lastSeenUs) {
                oldest = it;
            }
        }
        // Pending losses not yet in a line go with the node. Its byte account lives on while
        // others hold it, but a node heard again later starts a new one at 0.
        nodes.erase(oldest);
    }
    Node& made = nodes[node];
    made.bytes = std::make_shared<std::atomic<int64_t>>(0);
    return made;
}

OriginLedger::ByteAccount OriginLedger::bytesOf(const std::string& node) {
    boost::lock_guard<boost::mutex> guard(ledgerLock);
    return nodeOf(node).bytes;
}

void OriginLedger::record(const std::string& name, const std::string& instanceHex, const Frame& frame, uint64_t nowUs) {
    boost::lock_guard<boost::mutex> guard(ledgerLock);
    Node& node = nodeOf(name);
    if (node.instanceHex != instanceHex) {
        node.instanceHex = instanceHex;
    }
    node.lastSeenUs = nowUs;
    node.delivered += frame.delivered;
    node.late += frame.late;
    if (frame.lost > 0) {
        node.lost += frame.lost;
        // The first loss of a batch sets the bounds outright, since the min and max below would
        // otherwise mix in those of a batch already reported.
        if (node.pendingLost == 0) {
            node.pendingSinceUs = nowUs;
            node.pendingFromUs = frame.lostFromUs;
            node.pendingToUs = frame.lostToUs;
        }
        node.pendingLost += frame.lost;
        node.pendingFromUs = std::min(node.pendingFromUs, frame.lostFromUs);
        node.pendingToUs = std::max(node.pendingToUs, frame.lostToUs);
        node.pendingLastUs = nowUs;
    }
    changed = true;
}

std::vector<std::string> OriginLedger::takeLossLines(uint64_t nowUs, uint64_t quietUs, uint64_t longestUs) {
    std::vector<std::string> lines;
    boost::lock_guard<boost::mutex> guard(ledgerLock);
    for (auto& each : nodes) {
        Node& node = each.second;
        // A batch is reported once it is quiet or old enough. With quietUs at 5 s and longestUs at
        // 30 s, losses every 3 s from time 0 never go quiet, yet come out at 30 s.
        if (node.pendingLost == 0 ||
            (nowUs - node.pendingLastUs < quietUs && nowUs - node.pendingSinceUs < longestUs)) {
            continue;
        }
        lines.push_back("lost " + std::to_string(node.pendingLost) + " message(s) of " + each.first + " between " +
                        utcText(node.pendingFromUs) + " and " + utcText(node.pendingToUs) + " (in.lost; " +
                        std::to_string(node.lost) + " in all)");
        node.pendingLost = 0;
    }
    return lines;
}

bool OriginLedger::snapshot(std::map<std::string, std::string>& out) {
    boost::lock_guard<boost::mutex> guard(ledgerLock);
    out.clear();
    for (const auto& each : nodes) {
        const Node& node = each.second;
        out[each.first] = "origin=" + node.instanceHex + " last_seen=" + utcText(node.lastSeenUs) +
                          " delivered=" + std::to_string(node.delivered) + " lost=" + std::to_string(node.lost) +
                          " late=" + std::to_string(node.late);
    }
    const bool was = changed;
    changed = false;
    return was;
}

std::string utcText(uint64_t micros) {
    const time_t seconds = static_cast<time_t>(micros / 1000000);
    struct tm parts = {};
    gmtime_r(&seconds, &parts);
    char text[40];
    const size_t n = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    // strftime returns the length without its terminator, so the milliseconds go right behind the
    // seconds. They are cut, not rounded: 1234567 ends in 01.234Z.
    snprintf(text + n, sizeof text - n, ".%03uZ", static_cast<unsigned>(micros / 1000 % 1000));
    return text;
}
