// What the plugin counts: connections, requests, faults, sessions, messages and
// bytes, for the metrics page. One instance in the process (pluginCounters()),
// never destroyed. Thread safe without a lock: every figure is an atomic that
// any thread bumps with a relaxed operation, so a request pays one uncontended
// add per event. Readers see each figure on its own; MetricsPage reads them all
// in one pass and derives the gauges from the same reads.
//
// Built with TALVANE_COUNTERS_OFF (for the benchmark's baseline only) every
// bump compiles to nothing.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#if defined(TALVANE_COUNTERS_OFF)
constexpr bool kCountersOn = false;
#else
constexpr bool kCountersOn = true;
#endif

/// How many slots each Counter spreads its adds over.
constexpr unsigned kCounterShards = 16;

/// The slot of every Counter that this thread adds to: threads take the
/// slots in turn, so up to kCounterShards of them never write the same line.
inline unsigned counterShard() {
    static std::atomic<unsigned> next{0};
    // Constant-initialised (0: not yet taken), so reaching it needs no guard.
    thread_local unsigned mine = 0;
    if (mine == 0) {
        mine = next.fetch_add(1, std::memory_order_relaxed) % kCounterShards + 1;
    }
    return mine - 1;
}

/// A monotonic count. Every connection thread bumps the same few counters on
/// each request; one shared cache line would bounce between the cores on each
/// add, so each thread adds to a line of its own and a read sums them.
class Counter {
public:
    void add(std::uint64_t n = 1) {
        if (kCountersOn) {
            shards[counterShard()].value.fetch_add(n, std::memory_order_relaxed);
        }
    }
    std::uint64_t read() const {
        std::uint64_t total = 0;
        for (const Shard& shard : shards) {
            total += shard.value.load(std::memory_order_relaxed);
        }
        return total;
    }

private:
    struct alignas(64) Shard {
        std::atomic<std::uint64_t> value{0};
    };
    Shard shards[kCounterShards];
};

/// A level that goes up and down (waiting calls, running threads).
class alignas(64) Level {
public:
    void up() {
        if (kCountersOn) {
            value.fetch_add(1, std::memory_order_relaxed);
        }
    }
    void down() {
        if (kCountersOn) {
            value.fetch_sub(1, std::memory_order_relaxed);
        }
    }
    void set(std::int64_t v) { value.store(v, std::memory_order_relaxed); }
    std::int64_t read() const { return value.load(std::memory_order_relaxed); }

private:
    std::atomic<std::int64_t> value{0};
};

/// The six operations, and the GET pages of the same endpoint.
enum class Operation : int {
    BeginSession,
    EndSession,
    SubscribeTopic,
    UnsubscribeTopic,
    SendMessage,
    GetMessage,
    kCount
};

/// Why a connection ended.
enum class CloseCause : int {
    Idle,     ///< no request within the receive time-out
    Limit,    ///< the hundredth reply was sent
    Fault,    ///< a fault reply (the connection always ends after one)
    PeerGone, ///< the client closed or reset its end
    Client,   ///< the client asked to close (Connection: close, HTTP/1.0)
    kCount
};

/// The faults a connection can end with: the handlers' texts, and the
/// toolkit's own for a request it could not read.
enum class Fault : int {
    AuthorizationFailed,
    InvalidRequest,
    InvalidSessionToken,
    InvalidSessionId,
    InvalidMessageId,
    NullMessageId,
    OutOfMemory,
    Malformed, ///< the toolkit's fault: not XML, not the contract, too long
    ServiceStopping,
    // The request guard's refusals, one each.
    RefusedNotANumber,
    RefusedXmlPastBody,
    RefusedAfterXml,
    RefusedBodyShort,
    RefusedNotXml,
    RefusedChunkSize,
    RefusedChunkFraming,
    RefusedDepth,
    RefusedAttributes,
    RefusedAttributeNames,
    RefusedLate,
    RefusedBusy,
    kCount
};

/// What a GET on the endpoint was answered with.
enum class PageAnswer : int {
    Metrics,   ///< 200, the metrics page
    Healthy,   ///< 200 from /health
    Unhealthy, ///< 503 from /health
    Forbidden, ///< 403: the caller is not of our user
    NotFound,  ///< 404: any other path
    kCount
};

/// Why messages were lost before a client got them.
enum class DropCause : int {
    InboxFull,   ///< the oldest went to make room
    SessionGone, ///< still queued when the session ended or expired
    ReplyUnsent, ///< taken by a GetMessage whose reply could not be sent
    kCount
};

/// How a session ended.
enum class SessionEnd : int {
    EndSession, ///< the client's EndSession
    Expired,    ///< left without a request too long
    Stop,       ///< the server stopped
    kCount
};

/// The ErrorCode values SendMessage answers with, each counted on its own;
/// anything else is counted as the last.
constexpr int kCountedErrorCodes = 6;

template <typename E>
constexpr std::size_t slot(E e) {
    return static_cast<std::size_t>(e);
}

struct PluginCounters {
    Counter connectionsAccepted;
    Counter connectionsRefused; ///< closed at accept: the limit, or the peer user's share, was reached
    Counter connectionsClosed[slot(CloseCause::kCount)];
    Level workers; ///< connection threads running

    Counter requests[slot(Operation::kCount)];
    Counter faults[slot(Fault::kCount)];
    Counter pages[slot(PageAnswer::kCount)];

    Counter callersAuthorized; ///< BeginSession calls whose caller passed
    Counter callersRefused;    ///< BeginSession calls whose caller did not

    Counter sessionsOpened;
    Counter sessionsEnded[slot(SessionEnd::kCount)];

    Level getMessageWaiting;
    Counter getMessageWithMessage;
    Counter getMessageEmpty;

    /// SendMessage answers by ErrorCode 0..4, and every other code.
    Counter messagesSent[kCountedErrorCodes];
    Counter messagesDelivered; ///< put into an inbox by the bus
    Counter messagesTaken;     ///< taken from an inbox by a GetMessage
    Counter messagesDropped[slot(DropCause::kCount)];

    Counter bytesReceived;
    Counter bytesSent;

    Level listening;     ///< 1 while the accept loop runs
    Level listeningPort; ///< the bound port, 0 before and without one

    /// Sessions opened and not ended, read now.
    std::int64_t openSessions() const {
        std::uint64_t ended = 0;
        for (const Counter& how : sessionsEnded) {
            ended += how.read();
        }
        const std::uint64_t opened = sessionsOpened.read();
        return opened > ended ? static_cast<std::int64_t>(opened - ended) : 0;
    }

    void countSend(std::int32_t errorCode) {
        const int at = errorCode >= 0 && errorCode < kCountedErrorCodes - 1 ? errorCode : kCountedErrorCodes - 1;
        messagesSent[at].add();
    }
};

/// The process's one set.
PluginCounters& pluginCounters();
