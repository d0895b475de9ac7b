// The account that tests run their children under when what the code does
// depends on who the caller is: as root, a child switches to `nobody`.
#pragma once

#include "support/ReadAll.h"

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace support {

struct Account {
    uid_t uid = 0;
    gid_t gid = 0;
};

/// The `nobody` account; false when the system has none.
inline bool nobodyAccount(Account& account) {
    const passwd* entry = ::getpwnam("nobody");
    if (entry == nullptr) {
        return false;
    }
    account.uid = entry->pw_uid;
    account.gid = entry->pw_gid;
    return true;
}

/// Switches this process, a child that the test forked, to `account` for good:
/// no supplementary groups, then the group, then the user. System calls only,
/// so it is safe in the child of a process with other threads.
inline bool switchTo(const Account& account) {
    return ::setgroups(0, nullptr) == 0 && ::setresgid(account.gid, account.gid, account.gid) == 0 &&
           ::setresuid(account.uid, account.uid, account.uid) == 0;
}

/// Runs `body` in a child process switched to `nobody` and returns what it wrote.
inline std::string asNobody(const std::function<std::string()>& body) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
        return "pipe failed";
    }
    pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFds[0]);
        std::string result = "setuid failed";
        Account nobody;
        if (nobodyAccount(nobody) && switchTo(nobody)) {
            result = body();
        }
        ssize_t ignored = ::write(pipeFds[1], result.data(), result.size());
        (void)ignored;
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    const std::string result = readAll(pipeFds[0]);
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return result;
}

} // namespace support
