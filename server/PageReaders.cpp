/*
 * Turns the configured names into one sorted list of user ids, which includes() then searches.
 * Each name is tried both as a user and as a group. Group ids are gathered first, so a single walk
 * over the user database finds the primary-group members of them all.
 */
#include "PageReaders.h"

#include "ConfigurationManager.h"
#include "LogLine.h"

#include <algorithm>
#include <grp.h>
#include <pwd.h>

namespace {

const char* const kBaseName = "PageReaders";
enum Line : int {
    UnknownReader = 40,
};

} // namespace

PageReaders PageReaders::resolve(const std::vector<std::string>& names) {
    PageReaders readers;
    std::vector<gid_t> groups;
    for (const std::string& name : names) {
        bool known = false;
        if (const passwd* user = ::getpwnam(name.c_str())) {
            readers.uids.push_back(user->pw_uid);
            known = true;
        }
        if (const group* found = ::getgrnam(name.c_str())) {
            groups.push_back(found->gr_gid);
            for (char** member = found->gr_mem; *member != nullptr; ++member) {
                // Member lists hold names, so each needs its own lookup; one without an account is
                // skipped silently.
                if (const passwd* user = ::getpwnam(*member)) {
                    readers.uids.push_back(user->pw_uid);
                }
            }
            known = true;
        }
        if (!known) {
            logLine(kBaseName, UnknownReader,
                    "TALVANE: metrics_readers: no user or group named '" + name + "': left out");
        }
    }
    // A group's member list usually omits users who have it as primary group.
    if (!groups.empty()) {
        ::setpwent();
        while (const passwd* user = ::getpwent()) {
            if (std::find(groups.begin(), groups.end(), user->pw_gid) != groups.end()) {
                readers.uids.push_back(user->pw_uid);
            }
        }
        ::endpwent();
    }
    // Both unique() and binary_search() need this order: 105, 33, 105 becomes 33, 105.
    std::sort(readers.uids.begin(), readers.uids.end());
    readers.uids.erase(std::unique(readers.uids.begin(), readers.uids.end()), readers.uids.end());
    return readers;
}

bool PageReaders::includes(uid_t uid) const {
    return std::binary_search(uids.begin(), uids.end(), uid);
}

const PageReaders& pageReaders() {
    // The first call resolves the names; later calls reuse that list.
    static const PageReaders readers =
        PageReaders::resolve(ConfigurationManager::getDefaultInstance()->getList("host", "metrics_readers"));
    return readers;
}
