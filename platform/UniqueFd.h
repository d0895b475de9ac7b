// Owns one file descriptor and closes it when destroyed or reset: the one
// holder of the descriptors that this system opens. Movable, not copyable; an
// instance is used by one thread at a time.
#pragma once

#include <unistd.h>

class UniqueFd {
public:
    UniqueFd() = default;
    /// Takes `fd` over; a negative value holds nothing.
    explicit UniqueFd(int fd) : descriptor(fd) {}
    ~UniqueFd() { reset(); }

    UniqueFd(UniqueFd&& other) noexcept : descriptor(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return descriptor; }
    bool valid() const { return descriptor >= 0; }

    /// Hands the descriptor to the caller, who closes it; holds nothing after.
    int release() {
        const int fd = descriptor;
        descriptor = -1;
        return fd;
    }

    /// Closes what is held and takes `fd` over. A close is not retried: on
    /// Linux the descriptor is gone even when close reports EINTR.
    void reset(int fd = -1) {
        if (descriptor >= 0 && descriptor != fd) {
            ::close(descriptor);
        }
        descriptor = fd;
    }

private:
    int descriptor = -1;
};
