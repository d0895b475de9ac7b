// Who besides the host's own user may read the GET pages (/metrics and
// /health, never a session or an operation): the users named by the [host]
// metrics_readers setting and the members of the groups of those names, so
// that a scraper running as a user of its own (Debian's prometheus) can read
// them. Resolved once, when the endpoint starts, from the host's configuration; read-only
// after that and safe from any thread. Group membership that changes later
// counts from the host's next start.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

class PageReaders {
public:
    /// The readers that `names` give: for each name, the user of that name and
    /// every member of the group of that name (by its member list or as their
    /// primary group). A name that is neither is logged and left out.
    static PageReaders resolve(const std::vector<std::string>& names);

    bool includes(uid_t uid) const;
    bool empty() const { return uids.empty(); }

private:
    std::vector<uid_t> uids; ///< sorted, once
};

/// The readers of the host's configuration.
const PageReaders& pageReaders();
