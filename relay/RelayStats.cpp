/*
 * Gives the relay's counters their readable forms: a one-line text summary, rows for a metrics
 * page, and the sum of outbound losses. Two constant tables, indexed by the counter's numeric
 * value, hold the dotted names and the metrics-page names. The loops walk both the table and the
 * atomic cells with that same index, so table order must follow the enum's. Values are read one at
 * a time with relaxed loads, so a result taken while other threads count is not a snapshot of a
 * single moment.
 */
#include "RelayStats.h"

namespace {

// Indexed by RelayCounter: OutDroppedQueue is 2, so entry 2 has to be its name. A counter inserted
// in the middle of the enum needs its name at the same place here.
const char* const kNames[] = {
    "out.seen",
    "out.published",
    "out.dropped.queue",
    "out.dropped.disconnected",
    "out.dropped.too_large",
    "out.dropped.not_shared",
    "out.publish_errors",
    "out.dropped.stop",
    "in.received",
    "in.delivered",
    "in.malformed",
    "in.echo",
    "in.node_collision",
    "in.topic_mismatch",
    "in.duplicate",
    "in.unreadable",
    "in.not_shared",
    "in.slow_consumer",
    "in.bus_refused",
    "engine.reconnects",
    "engine.permission_errors",
    "engine.auth_errors",
    "engine.tls_errors",
    "subs.active",
    "subs.wait_timeouts",
    "out.frames",
    "in.frames",
    "in.forged",
    "in.late",
    "in.lost",
    "in.new_epoch",
    "in.over_bound",
};
// The array's length comes from its initializers, so a forgotten name stops the build. Only the
// number is compared; two swapped names would still compile and mislabel both counters.
static_assert(sizeof kNames / sizeof kNames[0] == static_cast<size_t>(RelayCounter::Count_), "a name per counter");

// Each counter on the metrics page: its family, and the label that tells it
// from the others of that family. The families group what an operator sums:
// every message the relay saw either was published or stayed local, and every
// one it received either was delivered or was discarded.
struct PageName {
    // Several rows may share a family; label and value then tell them apart.
    const char* family;
    const char* help;
    // Empty, like `value`, when the family has a single row.
    const char* label;
    const char* value;
    // Gauge for a level that can fall as well as rise, Counter for a running total.
    Figure::Kind kind;
};
// Shared by all rows of the family, so its name and help text cannot differ from one row to the
// next.
const char* const kKeptLocal = "velmora_relay_messages_kept_local_total";
const char* const kKeptLocalHelp = "Local messages the relay did not publish, by cause.";
const char* const kDiscarded = "velmora_relay_messages_discarded_total";
const char* const kDiscardedHelp = "Messages from the engine not handed to the bus, by cause.";
// Same order as the enum, not grouped by family: the discarded rows are interrupted by others,
// such as the slow consumer errors at 17 before bus_refused at 18. Lost messages have a family of
// their own, since they never arrived and so are no part of what was received.
const PageName kPageNames[] = {
    {"velmora_relay_messages_seen_total", "Messages accepted by the local bus that the relay saw.", "", "",
     Figure::Counter},
    {"velmora_relay_messages_published_total", "Messages the relay handed to the engine.", "", "", Figure::Counter},
    {kKeptLocal, kKeptLocalHelp, "cause", "queue_full", Figure::Counter},
    {kKeptLocal, kKeptLocalHelp, "cause", "disconnected", Figure::Counter},
    {kKeptLocal, kKeptLocalHelp, "cause", "too_large", Figure::Counter},
    {kKeptLocal, kKeptLocalHelp, "cause", "not_shared", Figure::Counter},
    {kKeptLocal, kKeptLocalHelp, "cause", "publish_error", Figure::Counter},
    {kKeptLocal, kKeptLocalHelp, "cause", "stop", Figure::Counter},
    {"velmora_relay_messages_received_total", "Messages the relay received from the engine.", "", "", Figure::Counter},
    {"velmora_relay_messages_delivered_total", "Messages from other hosts the relay handed to the local bus.", "", "",
     Figure::Counter},
    {kDiscarded, kDiscardedHelp, "cause", "malformed", Figure::Counter},
    {kDiscarded, kDiscardedHelp, "cause", "echo", Figure::Counter},
    {kDiscarded, kDiscardedHelp, "cause", "node_collision", Figure::Counter},
    {kDiscarded, kDiscardedHelp, "cause", "topic_mismatch", Figure::Counter},
    {kDiscarded, kDiscardedHelp, "cause", "duplicate", Figure::Counter},
    {kDiscarded, kDiscardedHelp, "cause", "unreadable", Figure::Counter},
    {kDiscarded, kDiscardedHelp, "cause", "not_shared", Figure::Counter},
    {"velmora_relay_slow_consumer_errors_total",
     "Times the engine client reported dropping inbound messages it could not hand over in time.", "", "",
     Figure::Counter},
    {kDiscarded, kDiscardedHelp, "cause", "bus_refused", Figure::Counter},
    {"velmora_relay_engine_reconnects_total", "Reconnections to the engine.", "", "", Figure::Counter},
    {"velmora_relay_engine_permission_errors_total", "Operations the engine refused as not permitted.", "", "",
     Figure::Counter},
    {"velmora_relay_engine_auth_errors_total", "Connection attempts the engine refused for the credentials.", "", "",
     Figure::Counter},
    {"velmora_relay_engine_tls_errors_total",
     "Connection attempts that failed in TLS (certificate, server name, TLS on one side only).", "", "",
     Figure::Counter},
    {"velmora_relay_engine_subscriptions", "Engine subscriptions held now, one per topic followed locally.", "", "",
     Figure::Gauge},
    {"velmora_relay_subscribe_wait_timeouts_total",
     "SubscribeTopic calls that stopped waiting for the engine's confirmation.", "", "", Figure::Counter},
    {"velmora_relay_frames_published_total", "Engine messages the relay published, each carrying one or more messages.",
     "", "", Figure::Counter},
    {"velmora_relay_frames_received_total", "Engine messages the relay received.", "", "", Figure::Counter},
    {kDiscarded, kDiscardedHelp, "cause", "forged", Figure::Counter},
    {kDiscarded, kDiscardedHelp, "cause", "late", Figure::Counter},
    {"velmora_relay_messages_lost_total",
     "Messages of other hosts known missing: gaps in their numbers on the topics followed here.", "", "",
     Figure::Counter},
    {"velmora_relay_sequence_epochs_total",
     "Numbers far ahead of their origin's, taken as a new epoch rather than moving its floor.", "", "",
     Figure::Counter},
    {kDiscarded, kDiscardedHelp, "cause", "over_bound", Figure::Counter},
};
// As with kNames, this catches a missing row but not a misplaced one.
static_assert(sizeof kPageNames / sizeof kPageNames[0] == static_cast<size_t>(RelayCounter::Count_),
              "a page name per counter");

} // namespace

// The counter must be a real one: Count_ would index one past the table. The string is a literal,
// valid for the whole run and not to be freed.
const char* RelayStats::name(RelayCounter counter) {
    return kNames[static_cast<size_t>(counter)];
}

// With 5 seen and 4 published the text begins "out.seen=5 out.published=4". Counters at zero are
// included, so the set of names is the same in every summary.
std::string RelayStats::summary() const {
    std::string text;
    for (size_t i = 0; i < static_cast<size_t>(RelayCounter::Count_); ++i) {
        // The separator goes before each pair but the first, which leaves no space at either end.
        if (!text.empty()) {
            text += ' ';
        }
        text += kNames[i];
        text += '=';
        text += std::to_string(values[i].value.load(std::memory_order_relaxed));
    }
    return text;
}

// Adds one figure per counter after whatever `out` already holds; it does not clear the vector.
void RelayStats::appendFigures(std::vector<Figure>& out) const {
    for (size_t i = 0; i < static_cast<size_t>(RelayCounter::Count_); ++i) {
        const PageName& name = kPageNames[i];
        Figure figure;
        figure.name = name.family;
        figure.kind = name.kind;
        figure.help = name.help;
        figure.label = name.label;
        figure.labelValue = name.value;
        // A double holds whole numbers exactly up to 2^53; a count beyond that would be rounded.
        figure.value = static_cast<double>(values[i].value.load(std::memory_order_relaxed));
        out.push_back(figure);
    }
}

// These six are the counters shown as the kept-local family, publish errors included: 3 queue
// drops and 2 publish errors give 5. The list is written out by hand, so a new outbound drop cause
// must be added here too; no assertion checks it.
uint64_t RelayStats::outDropped() const {
    return get(RelayCounter::OutDroppedQueue) + get(RelayCounter::OutDroppedDisconnected) +
           get(RelayCounter::OutDroppedTooLarge) + get(RelayCounter::OutDroppedNotShared) +
           get(RelayCounter::OutPublishErrors) + get(RelayCounter::OutDroppedStop);
}
