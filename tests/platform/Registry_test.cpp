/*
 * Checks registry calls that keep each key as a directory and each value as a one-line file below
 * a root directory. The fixture points VELMORA_REGISTRY_DIR at a root in a fresh temporary
 * directory, and setPort is the usual way to write a value there. The trust tests first lay out a
 * tree, then make the calls in this process, and then run the client on the same tree to see that
 * it refuses for the same reason. Cases that need another user's files run only as root.
 */
#include "Registry.h"
#include "support/Descriptors.h"
#include "support/Files.h"
#include "support/OtherUser.h"
#include "support/ReadAll.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Backslashes separate the keys, and each part becomes one directory level below
// HKEY_LOCAL_MACHINE, as keyPath() spells out.
const char* const kKey = "Software\\Oskavo\\Velmora";
const char* const kValue = "ZRP_DispatcherServicePort";

using support::readFile;

/// The client beside this test in the build's bin/, which reads the registry
/// through the same code: the trust tables below run against both. Empty when
/// it was not built.
std::string clientBinary() {
    char self[4096];
    // readlink writes no terminating NUL, so the string below is built from the returned length.
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
        return std::string();
    }
    std::string client(self, static_cast<size_t>(length));
    // Keeps everything up to and including the last slash: /b/bin/Some_test becomes
    // /b/bin/talvane.
    client = client.substr(0, client.rfind('/') + 1) + "talvane";
    return ::access(client.c_str(), X_OK) == 0 ? client : std::string();
}

/// `talvane port` on the registry at `root`: its exit status, and its
/// standard error in `said`.
int clientPort(const std::string& client, const std::string& root, std::string* said) {
    // The order of the redirections matters: standard error is first sent to the pipe, and only
    // then is standard output dropped. The other way round both would be lost. The paths stand in
    // single quotes, so they must not contain one.
    const std::string command = "VELMORA_REGISTRY_DIR='" + root + "' '" + client + "' port 2>&1 >/dev/null";
    FILE* output = ::popen(command.c_str(), "r");
    if (output == nullptr) {
        return -1;
    }
    said->clear();
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, output) != nullptr) {
        *said += buffer;
    }
    const int status = ::pclose(output);
    // A client ended by a signal gives -1, like a failed popen, which matches neither of the
    // statuses the tests expect, 0 and 4.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Falls back to 65534, the usual number of nobody, when the account cannot be looked up.
uid_t nobodyUid() {
    support::Account nobody;
    return support::nobodyAccount(nobody) ? nobody.uid : 65534;
}

// Null removes the variable, while an empty string sets it to empty. The root table needs both,
// since they are separate cases there.
void setOrUnset(const char* name, const char* value) {
    if (value) {
        ::setenv(name, value, 1);
    } else {
        ::unsetenv(name);
    }
}

/// Each test gets its own registry root in a fresh temporary directory.
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the
        // X characters.
        char pattern[] = "/tmp/talvane-registry-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        base_ = pattern;
        // The root itself is not made here, so the first key created must make it, and a test can
        // plant something else in its place.
        root_ = base_ + "/root";
        ::setenv("VELMORA_REGISTRY_DIR", root_.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("VELMORA_REGISTRY_DIR");
        std::string command = "rm -rf '" + base_ + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    std::string keyPath() const { return root_ + "/HKEY_LOCAL_MACHINE/Software/Oskavo/Velmora"; }
    std::string valuePath() const { return keyPath() + "/" + kValue; }

    // Creates or opens the key, writes the port and closes the key again. Returns the status of
    // the first call that fails, so ERROR_SUCCESS means the value was written.
    LONG setPort(DWORD port) {
        HKEY key = nullptr;
        LONG status = RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS,
                                      nullptr, &key, nullptr);
        if (status != ERROR_SUCCESS) {
            return status;
        }
        status = RegSetValueExA(key, kValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&port), sizeof port);
        RegCloseKey(key);
        return status;
    }

    std::string base_;
    std::string root_;
};

TEST(RegistryRoot, ChoosesByEnvironmentAndUser) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the cases are seen as root and as nobody";
    }
    struct Case {
        const char* name;
        bool asNobody;
        const char* registryDir;
        const char* runtimeDir;
        std::string expected;
    };
    const std::string nobodyTmp = "/tmp/velmora-" + std::to_string(nobodyUid()) + "/registry";
    // The order the cases fix: a non-empty VELMORA_REGISTRY_DIR comes first for everyone. Without
    // it root gets /run/velmora/registry, even when XDG_RUNTIME_DIR is set. Another user gets a
    // directory below XDG_RUNTIME_DIR, or without that one below /tmp with the user's number in
    // its name.
    const Case cases[] = {
        {"explicit root wins for root", false, "/srv/reg", "/run/user/0", "/srv/reg"},
        {"root without override", false, nullptr, "/run/user/0", "/run/velmora/registry"},
        {"empty override is no override", false, "", nullptr, "/run/velmora/registry"},
        {"explicit root wins for a user", true, "/srv/reg", "/run/user/9", "/srv/reg"},
        {"user with runtime dir", true, nullptr, "/run/user/9", "/run/user/9/velmora/registry"},
        {"user without runtime dir", true, nullptr, nullptr, nobodyTmp},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setOrUnset("VELMORA_REGISTRY_DIR", c.registryDir);
        setOrUnset("XDG_RUNTIME_DIR", c.runtimeDir);
        if (c.asNobody) {
            EXPECT_EQ(support::asNobody([] { return registryRoot(); }), c.expected);
        } else {
            EXPECT_EQ(registryRoot(), c.expected);
        }
    }
    ::unsetenv("VELMORA_REGISTRY_DIR");
    ::unsetenv("XDG_RUNTIME_DIR");
}

TEST_F(RegistryTest, WritesOneLinePerValueInPrivateDirectories) {
    HKEY key = nullptr;
    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                              &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    DWORD port = 17008;
    ASSERT_EQ(RegSetValueExA(key, kValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&port), sizeof port),
              ERROR_SUCCESS);
    EXPECT_EQ(readFile(valuePath()), "REG_DWORD 17008\n");
    const char text[] = "hello";
    // The size counts the ending NUL, 6 bytes for "hello", but the file's line holds only the five
    // letters.
    ASSERT_EQ(RegSetValueExA(key, "Greeting", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text),
              ERROR_SUCCESS);
    EXPECT_EQ(readFile(keyPath() + "/Greeting"), "REG_SZ hello\n");
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);

    // Each level that the create call had to make is checked, not only the last one.
    for (const std::string& dir :
         {root_, root_ + "/HKEY_LOCAL_MACHINE", root_ + "/HKEY_LOCAL_MACHINE/Software", keyPath()}) {
        SCOPED_TRACE(dir);
        struct stat info;
        ASSERT_EQ(::stat(dir.c_str(), &info), 0);
        // The mask 07777 also takes in the set-id and sticky bits, so the mode must be 0700 with
        // none of them set.
        EXPECT_EQ(info.st_mode & 07777, 0700u);
        EXPECT_EQ(info.st_uid, ::geteuid());
    }

    // The same call a second time finds the key and reports that it opened it, without making it
    // anew.
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                              &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    RegCloseKey(key);

    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueA(key, kValue), ERROR_SUCCESS);
    EXPECT_NE(::access(valuePath().c_str(), F_OK), 0);
    EXPECT_EQ(RegDeleteValueA(key, kValue), ERROR_FILE_NOT_FOUND);
    RegCloseKey(key);
}

TEST_F(RegistryTest, RejectsBadArguments) {
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_ALL_ACCESS, &key), ERROR_FILE_NOT_FOUND)
        << "opening never creates";
    // The failed open left nothing on disk, not even the root.
    EXPECT_NE(::access(root_.c_str(), F_OK), 0);
    // As directories these would step up a level, have an empty name in the middle or at the
    // start, or add a level through a slash inside one key's name. They are refused as arguments,
    // before a file status could come back.
    for (const char* path : {"Software\\..\\Escape", "Software\\\\Twice", "\\Leading", "Soft/ware"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_INVALID_PARAMETER);
    }
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    DWORD port = 1;
    // A value's name becomes a file name, so one with a slash could lead out of the key's
    // directory.
    EXPECT_EQ(RegSetValueExA(key, "../x", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&port), sizeof port),
              ERROR_INVALID_PARAMETER);
    // A REG_DWORD is exactly four bytes, so a size of 2 is refused even though the buffer holds
    // more.
    EXPECT_EQ(RegSetValueExA(key, kValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&port), 2),
              ERROR_INVALID_PARAMETER);
    RegCloseKey(key);
    // Opening works only because the key was created above. From here on the handle has read
    // access alone.
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &key), ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExA(key, kValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&port), sizeof port),
              ERROR_ACCESS_DENIED)
        << "a key opened for reading cannot write";
    RegCloseKey(key);
    EXPECT_EQ(RegCloseKey(nullptr), ERROR_INVALID_HANDLE);
}

TEST_F(RegistryTest, RefusesTreesOthersCouldWriteOrThatAreNotDirectories) {
    struct Case {
        const char* name;
        bool needsRoot;
        // Gets the path of the root, where nothing exists yet. It returns void because the ASSERT
        // macros can only be used in such functions.
        std::function<void(const std::string& root)> prepare;
        LONG expected;
    };
    const Case cases[] = {
        {"root owned by another user", true,
         [](const std::string& root) {
             ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
             // A group of -1 leaves the group as it is, so the owner is the only thing wrong with
             // this directory.
             ASSERT_EQ(::chown(root.c_str(), nobodyUid(), static_cast<gid_t>(-1)), 0);
         },
         ERROR_ACCESS_DENIED},
        {"group-writable root", false,
         [](const std::string& root) {
             ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
             // The umask may take bits away from the mode given to mkdir, but not from chmod: with
             // umask 022, mkdir alone would turn 0770 into 0750.
             ASSERT_EQ(::chmod(root.c_str(), 0770), 0);
         },
         ERROR_ACCESS_DENIED},
        {"root others may write", false,
         [](const std::string& root) {
             ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
             ASSERT_EQ(::chmod(root.c_str(), 0702), 0);
         },
         ERROR_ACCESS_DENIED},
        {"key directory owned by another user", true,
         [](const std::string& root) {
             std::string key = root + "/HKEY_LOCAL_MACHINE/Software";
             ASSERT_EQ(std::system(("mkdir -p -m 0700 '" + key + "'").c_str()), 0);
             ASSERT_EQ(::chown(key.c_str(), nobodyUid(), static_cast<gid_t>(-1)), 0);
         },
         ERROR_ACCESS_DENIED},
        {"root is a symbolic link", false,
         [](const std::string& root) {
             ASSERT_EQ(::mkdir((root + ".real").c_str(), 0700), 0);
             // The target is a private directory of our own, so the link itself is the reason for
             // the refusal.
             ASSERT_EQ(::symlink((root + ".real").c_str(), root.c_str()), 0);
         },
         ERROR_ACCESS_DENIED},
        {"a key is a symbolic link", false,
         [](const std::string& root) {
             ASSERT_EQ(std::system(("mkdir -p -m 0700 '" + root + "/HKEY_LOCAL_MACHINE' '" + root + ".real'").c_str()),
                       0);
             ASSERT_EQ(::symlink((root + ".real").c_str(), (root + "/HKEY_LOCAL_MACHINE/Software").c_str()), 0);
         },
         ERROR_ACCESS_DENIED},
        {"a file where the root must be", false, [](const std::string& root) { std::ofstream(root) << "x"; },
         ERROR_PATH_NOT_FOUND},
        {"a file where a key must be", false,
         [](const std::string& root) {
             ASSERT_EQ(std::system(("mkdir -p -m 0700 '" + root + "/HKEY_LOCAL_MACHINE/Software'").c_str()), 0);
             // Something of the wrong kind on the way gives ERROR_PATH_NOT_FOUND, which keeps it
             // apart from the ERROR_ACCESS_DENIED of a tree that is not trusted.
             std::ofstream(root + "/HKEY_LOCAL_MACHINE/Software/Oskavo") << "x";
         },
         ERROR_PATH_NOT_FOUND},
    };
    const std::string client = clientBinary();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0) {
            continue;
        }
        // Each case starts without a root, and also without the link target that an earlier case
        // made beside it.
        ASSERT_EQ(std::system(("rm -rf '" + root_ + "' '" + root_ + ".real'").c_str()), 0);
        c.prepare(root_);
        HKEY key = nullptr;
        EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  c.expected);
        EXPECT_EQ(key, nullptr);
        EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_ALL_ACCESS, &key), c.expected);
        // Taken right after the two calls, so that it is their reason the client's message is
        // searched for.
        const std::string refusal = registryRefusal();
        if (!client.empty()) {
            std::string said;
            // The client exits with 4 for both kinds of failure in the table, an untrusted tree
            // and a file in the way.
            EXPECT_EQ(clientPort(client, root_, &said), 4) << said;
            EXPECT_NE(said.find(refusal), std::string::npos) << said;
        }
    }
    // Skips only at the end, so the cases that need no other user have run by then and the report
    // still shows that some did not.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the cases of another user's directories need root";
    }
}

TEST_F(RegistryTest, RewritesAtomically) {
    // The value must exist before the reader starts, or reads of a missing file would count as
    // torn.
    ASSERT_EQ(setPort(17008), ERROR_SUCCESS);
    std::atomic<bool> done(false);
    std::atomic<int> torn(0);
    std::atomic<int> reads(0);
    std::thread reader([&] {
        while (!done.load()) {
            std::string line = readFile(valuePath());
            // Only the two complete lines are accepted. An empty or partly written file, as
            // rewriting in place could show, counts as torn.
            if (line != "REG_DWORD 17008\n" && line != "REG_DWORD 17019\n") {
                ++torn;
            }
            ++reads;
        }
    });
    for (int i = 0; i < 500; ++i) {
        // Starts with 17019 and then alternates, so each write changes the content and the loop
        // ends on 17008.
        ASSERT_EQ(setPort(i % 2 ? 17008 : 17019), ERROR_SUCCESS);
    }
    done = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";

    // After 501 writes the directory must hold the value's file and nothing else.
    DIR* dir = ::opendir(keyPath().c_str());
    ASSERT_NE(dir, nullptr);
    int entries = 0;
    while (struct dirent* entry = ::readdir(dir)) {
        if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") {
            ++entries;
            EXPECT_STREQ(entry->d_name, kValue) << "no temporary file is left behind";
        }
    }
    ::closedir(dir);
    EXPECT_EQ(entries, 1);
}

TEST_F(RegistryTest, EveryPathClosesTheDescriptorsItOpened) {
    // Counted before the first registry call, and compared at the end after successes and failures
    // alike. A path that returns early without closing a directory it opened would raise the
    // number.
    const size_t before = support::openDescriptorCount();
    ASSERT_EQ(setPort(17008), ERROR_SUCCESS);
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
    HKEY below = nullptr;
    // Opens relative to a key that is already open, so two handles are held at once and each needs
    // its own close.
    ASSERT_EQ(RegCreateKeyExA(key, "Below", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &below, nullptr), ERROR_SUCCESS);
    DWORD port = 17009;
    // Keys and values share the names in one directory, and "Below" is already a key's directory.
    EXPECT_EQ(RegSetValueExA(key, "Below", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&port), sizeof port),
              ERROR_CANTWRITE)
        << "a value cannot replace a key";
    EXPECT_EQ(RegDeleteValueA(key, kValue), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueA(key, kValue), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegCloseKey(below), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);

    // A plain file where a key would be. Going through it gives ERROR_PATH_NOT_FOUND, while a name
    // that does not exist gives ERROR_FILE_NOT_FOUND.
    std::ofstream(keyPath() + "/File") << "x";
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Oskavo\\Velmora\\File\\Deeper", 0, KEY_READ, &key),
              ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Missing", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
    // Comes last, since from here on the key's directory is writable by its group and opening it
    // is refused.
    ASSERT_EQ(::chmod(keyPath().c_str(), 0770), 0);
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &key), ERROR_ACCESS_DENIED);
    EXPECT_EQ(support::openDescriptorCount(), before);
}

} // namespace

namespace {

// The fallback root lies in a shared place (/tmp) where another user may have
// made our directory first. Here a sticky directory that all may write stands
// for /tmp, and what is planted belongs to nobody.
TEST_F(RegistryTest, RefusesADirectoryPlantedInASharedPlace) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "planting as another user needs root";
    }
    const std::string shared = base_ + "/shared";
    ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
    // Set with chmod so that the umask cannot narrow it: everyone may create here, but the sticky
    // bit keeps users from renaming or removing each other's entries.
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const std::string elsewhere = base_ + "/elsewhere";
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
    struct Case {
        const char* name;
        std::function<void(const std::string&)> plant;
        std::string reason; ///< empty: accepted
    };
    const std::string nobody = std::to_string(nobodyUid());
    const auto plantedDirectory = [](mode_t mode) {
        // Captures the mode by value, because the returned function is called long after
        // plantedDirectory has returned.
        return [mode](const std::string& path) {
            ASSERT_EQ(::mkdir(path.c_str(), mode), 0);
            ASSERT_EQ(::chmod(path.c_str(), mode), 0);
            ASSERT_EQ(::chown(path.c_str(), nobodyUid(), nobodyUid()), 0);
        };
    };
    // The first case is the control: the shared directory above does not cause a refusal by
    // itself. The 0755 case shows that another owner is reason enough, even where others cannot
    // write.
    const std::vector<Case> cases = {
        {"nothing planted", [](const std::string&) {}, ""},
        {"another user's, 0755", plantedDirectory(0755), "belongs to user " + nobody + " in a shared directory"},
        {"another user's, 0777", plantedDirectory(0777), "belongs to user " + nobody + " in a shared directory"},
        {"a symbolic link",
         [&](const std::string& path) {
             ASSERT_EQ(::symlink(elsewhere.c_str(), path.c_str()), 0);
             // lchown changes the owner of the link. chown would follow it and give away the
             // directory it points to.
             ASSERT_EQ(::lchown(path.c_str(), nobodyUid(), nobodyUid()), 0);
         },
         "is a symbolic link in a shared directory"},
        {"ours, but others may rename in it",
         [](const std::string& path) {
             ASSERT_EQ(::mkdir(path.c_str(), 0777), 0);
             ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
         },
         "may be written by group or others"},
    };
    const std::string client = clientBinary();
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new name for each case, velmora-0, velmora-1 and so on, so nothing has to be cleared
        // between them. The registry root is one level below, which makes the planted entry the
        // root's parent.
        const std::string planted = shared + "/velmora-" + std::to_string(n++);
        c.plant(planted);
        ::setenv("VELMORA_REGISTRY_DIR", (planted + "/registry").c_str(), 1);
        const LONG status = setPort(17008);
        std::string said;
        if (c.reason.empty()) {
            EXPECT_EQ(status, ERROR_SUCCESS);
            EXPECT_EQ(readFile(planted + "/registry/HKEY_LOCAL_MACHINE/Software/Oskavo/Velmora/" + kValue),
                      "REG_DWORD 17008\n");
            if (!client.empty()) {
                EXPECT_EQ(clientPort(client, planted + "/registry", &said), 0) << said;
            }
        } else {
            EXPECT_EQ(status, ERROR_ACCESS_DENIED);
            // The reason names the planted entry and not the root below it, so a user can see
            // which directory to look at.
            EXPECT_EQ(registryRefusal(), planted + " " + c.reason);
            if (!client.empty()) {
                EXPECT_EQ(clientPort(client, planted + "/registry", &said), 4) << said;
                EXPECT_NE(said.find(planted + " " + c.reason), std::string::npos) << said;
            }
        }
    }
    struct stat info;
    // lstat also finds a dangling link, so its failure means that nothing at all was made in the
    // link's target.
    EXPECT_NE(::lstat((elsewhere + "/registry").c_str(), &info), 0) << "a write followed the planted link";
}

// What RegSetValueExA wrote reads back, with its type and size.
TEST_F(RegistryTest, ReadsAValueBack) {
    ASSERT_EQ(setPort(17011), ERROR_SUCCESS);
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &key), ERROR_SUCCESS);
    DWORD type = 0;
    DWORD port = 0;
    // Too small for the four bytes of a DWORD. The first query therefore fails with
    // ERROR_MORE_DATA but sets size to 4, and the second passes that size on and succeeds.
    DWORD size = 2;
    EXPECT_EQ(RegQueryValueExA(key, kValue, nullptr, &type, reinterpret_cast<BYTE*>(&port), &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, sizeof port);
    EXPECT_EQ(RegQueryValueExA(key, kValue, nullptr, &type, reinterpret_cast<BYTE*>(&port), &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(port, 17011u);
    EXPECT_EQ(RegQueryValueExA(key, "NoSuchValue", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
    RegCloseKey(key);
}

} // namespace
