// The metrics page: every figure of the plugin, the bus and the host process in
// the Prometheus text exposition format, version 0.0.4. takeSnapshot() reads
// them all in one pass, renderMetricsPage() writes a snapshot out; both are
// safe from any thread. Only takeSnapshot() takes a lock: the FigureBoard's,
// while it reads what other plugins published.
#pragma once

#include "BusFigures.h"
#include "FigureBoard.h"
#include "LatencyHistogram.h"
#include "PluginCounters.h"
#include "ProcessFigures.h"
#include "WaitAges.h"

#include <cstdint>
#include <string>
#include <vector>

/// The content type of the page.
extern const char* const kMetricsContentType; ///< "text/plain; version=0.0.4; charset=utf-8"

/// Every figure as it was read at one moment. Gauges that follow from counters
/// (open connections, open sessions) are derived from the same reads, so the
/// page never contradicts itself: open = accepted - closed.
struct MetricsSnapshot {
    std::uint64_t connectionsAccepted = 0;
    std::uint64_t connectionsRefused = 0;
    std::uint64_t connectionsClosed[slot(CloseCause::kCount)] = {};
    std::int64_t workers = 0;
    std::uint64_t requests[slot(Operation::kCount)] = {};
    std::uint64_t faults[slot(Fault::kCount)] = {};
    std::uint64_t pages[slot(PageAnswer::kCount)] = {};
    std::uint64_t callersAuthorized = 0;
    std::uint64_t callersRefused = 0;
    std::uint64_t sessionsOpened = 0;
    std::uint64_t sessionsEnded[slot(SessionEnd::kCount)] = {};
    std::int64_t getMessageWaiting = 0;
    std::int64_t getMessageWaitingByAge[WaitAges::kBands] = {};
    LatencyHistogram::Reading deliveryLatency;
    std::uint64_t getMessageWithMessage = 0;
    std::uint64_t getMessageEmpty = 0;
    std::uint64_t messagesSent[kCountedErrorCodes] = {};
    std::uint64_t messagesDelivered = 0;
    std::uint64_t messagesTaken = 0;
    std::uint64_t messagesDropped[slot(DropCause::kCount)] = {};
    std::uint64_t bytesReceived = 0;
    std::uint64_t bytesSent = 0;
    bool listening = false;
    std::int64_t port = 0;
    BusFigures bus;
    ProcessFigures process;
    /// What other plugins of the host published on the FigureBoard.
    std::vector<Figure> published;
};

/// Reads the plugin's counters, the bus's figures, the process's figures and
/// the figures other plugins published on the host's FigureBoard.
MetricsSnapshot takeSnapshot();

/// The page for `snapshot`. A published family whose name is not a valid
/// metric name, or is one of the page's own, is left out; label values and
/// help texts are escaped.
std::string renderMetricsPage(const MetricsSnapshot& snapshot);
