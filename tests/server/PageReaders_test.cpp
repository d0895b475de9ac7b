// Which users a metrics_readers setting lets read the pages, on this machine's
// own user and group database (Debian's root, nobody and nogroup).
#include "PageReaders.h"

#include <gtest/gtest.h>

#include <pwd.h>

TEST(PageReadersTest, NamesGiveTheirUserAndTheirGroupsMembers) {
    const passwd* entry = ::getpwnam("nobody");
    ASSERT_NE(entry, nullptr);
    const uid_t nobody = entry->pw_uid;
    struct Case {
        const char* what;
        std::vector<std::string> names;
        bool root;
        bool nobodyToo;
    };
    const Case cases[] = {
        {"none", {}, false, false},
        {"a user", {"root"}, true, false},
        // nobody's primary group: a member without being listed in it.
        {"a group", {"nogroup"}, false, true},
        {"unknown names are left out", {"no-such-reader", "root"}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const PageReaders readers = PageReaders::resolve(c.names);
        EXPECT_EQ(readers.includes(0), c.root);
        EXPECT_EQ(readers.includes(nobody), c.nobodyToo);
        EXPECT_EQ(readers.empty(), !c.root && !c.nobodyToo);
    }
}
