// How long tests wait for what another thread or process does: one generous
// bound, a poll for a condition and a one-shot latch. The bound is never a
// measure of speed; only a broken build reaches it. Latch is safe to use from
// any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace support {

constexpr std::chrono::seconds kPatience(60);

/// Polls `condition` every 10 ms until it holds (true) or `patience` has
/// passed (false).
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::steady_clock::duration patience = kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

/// A one-shot event between threads: open() once, wait() as often as needed.
class Latch {
public:
    void open() {
        std::lock_guard<std::mutex> guard(lock_);
        open_ = true;
        changed_.notify_all();
    }
    /// True once the latch is open; false when kPatience passed first.
    bool wait() {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, kPatience, [this] { return open_; });
    }
    /// True once the latch is open; false when `patience` passed first.
    bool waitFor(std::chrono::steady_clock::duration patience) {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, patience, [this] { return open_; });
    }
    bool isOpen() {
        std::lock_guard<std::mutex> guard(lock_);
        return open_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool open_ = false;
};

} // namespace support
