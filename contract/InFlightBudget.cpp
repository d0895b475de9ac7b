/*
 * Counts request bytes per user: reserve adds them if the share allows, and each success needs one
 * release of the same number for the same user. The own user's bytes and the others' never reduce
 * each other's share.
 */
#include "InFlightBudget.h"

#include <boost/thread/lock_guard.hpp>

#include <unistd.h>

InFlightBudget::InFlightBudget(unsigned long long bytes, unsigned user) : total(bytes), ownUser(user) {}

InFlightBudget& InFlightBudget::process() {
    // Never destroyed: connections of detached workers may give back bytes
    // while the process exits.
    static InFlightBudget* const budget = new InFlightBudget(kDefaultBytes, ::geteuid());
    return *budget;
}

bool InFlightBudget::reserve(unsigned user, unsigned long long bytes) {
    const unsigned long long bound = total.load(std::memory_order_relaxed);
    if (user == ownUser) {
        // Adding before comparing keeps two threads from both passing on the same old count; a
        // refused add is taken back.
        if (own.fetch_add(bytes) + bytes > bound) {
            own.fetch_sub(bytes);
            return false;
        }
        return true;
    }
    boost::lock_guard<boost::mutex> guard(othersLock);
    unsigned long long& held = byUser[user];
    // With the default 256 MiB, the others together may hold 128 MiB and one of them 64 MiB.
    if (others + bytes > bound / 2 || held + bytes > bound / 4) {
        // The lookup above created the entry, so a refused user holding nothing must not leave one
        // behind.
        if (held == 0) {
            byUser.erase(user);
        }
        return false;
    }
    held += bytes;
    others += bytes;
    return true;
}

void InFlightBudget::release(unsigned user, unsigned long long bytes) {
    if (bytes == 0) {
        return;
    }
    if (user == ownUser) {
        own.fetch_sub(bytes);
        return;
    }
    boost::lock_guard<boost::mutex> guard(othersLock);
    const auto held = byUser.find(user);
    if (held == byUser.end()) {
        return;
    }
    others -= bytes;
    held->second -= bytes;
    if (held->second == 0) {
        byUser.erase(held);
    }
}

unsigned long long InFlightBudget::heldBy(unsigned user) {
    if (user == ownUser) {
        return own.load();
    }
    boost::lock_guard<boost::mutex> guard(othersLock);
    const auto held = byUser.find(user);
    return held != byUser.end() ? held->second : 0;
}

void InFlightBudget::resize(unsigned long long bytes) {
    // Bytes already held stay counted, so a smaller budget only refuses new ones.
    total.store(bytes != 0 ? bytes : kDefaultBytes);
}
