// A forked child that takes one step (connect, move to a namespace, nothing),
// says whether it worked, and then stays alive, holding whatever the step made,
// until the test releases it. One test thread drives each.
#pragma once

#include "UniqueFd.h"

#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>

namespace support {

class HeldChild {
public:
    /// Forks; the child runs `step` and reports its result; this returns once
    /// it has. Throws when no child can be made.
    explicit HeldChild(const std::function<bool()>& step) {
        int ready[2];
        int release[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe");
        }
        if (::pipe2(release, O_CLOEXEC) != 0) {
            ::close(ready[0]);
            ::close(ready[1]);
            throw std::runtime_error("pipe");
        }
        pid_ = ::fork();
        if (pid_ < 0) {
            for (int fd : {ready[0], ready[1], release[0], release[1]}) {
                ::close(fd);
            }
            throw std::runtime_error("fork");
        }
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            const char status = step() ? 'y' : 'n';
            if (::write(ready[1], &status, 1) != 1) {
                ::_exit(1);
            }
            // Until the parent closes its end: a read that returns 0 or fails.
            char ignored;
            while (::read(release[0], &ignored, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        release_.reset(release[1]);
        char status = 'n';
        worked_ = ::read(ready[0], &status, 1) == 1 && status == 'y';
        ::close(ready[0]);
    }
    HeldChild(const HeldChild&) = delete;
    HeldChild& operator=(const HeldChild&) = delete;
    ~HeldChild() { release(); }

    /// Lets the child end and reaps it; true when this call reaped it.
    bool release() {
        if (reaped_) {
            return false;
        }
        reaped_ = true;
        release_.reset();
        return ::waitpid(pid_, nullptr, 0) == pid_;
    }

    bool worked() const { return worked_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    bool worked_ = false;
    bool reaped_ = false;
    UniqueFd release_;
};

} // namespace support
