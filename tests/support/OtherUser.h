// The account that tests run their children under when what the code does
// depends on who the caller is: as root, a child switches to `nobody`.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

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

} // namespace support
