// The configuration file: its format, and which files the host trusts.
#include "ConfigurationManager.h"
#include "IniText.h"
#include "TrustedFile.h"
#include "support/OtherUser.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

// A subclass each test can create for itself, so loaded settings live and end with that test's
// object.
class PrivateConfiguration : public ConfigurationManager {};

// mkdtemp replaces the six X characters in place, so it needs a writable buffer ending in a null
// byte, not the string itself. The directory comes back open to its owner only, and the caller has
// to remove it. The check is EXPECT because ASSERT cannot be used in a function that returns a
// value.
std::string makeTempDir() {
    std::string pattern = ::testing::TempDir() + "velmora-config-test.XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    EXPECT_NE(::mkdtemp(buffer.data()), nullptr);
    return buffer.data();
}

// Keeps only the verdict and the reason, for cases where the text read doesn't matter. The limit
// of 1 << 20 is 1048576 bytes, far above the files written here, so size is never why one is
// refused.
bool checkTrustedFile(const std::string& path, bool secret, std::string& error, bool* absent = nullptr) {
    std::string content;
    return readTrustedFile(path, secret, 1 << 20, content, error, absent);
}

} // namespace

TEST(IniTextTest, ReadsSectionsKeysQuotesAndComments) {
    // C++ removes one level of escaping before the parser sees this text: four backslashes arrive
    // as two, which the parser reads as one. The \x escape takes exactly two digits, so \x00z
    // gives a null byte and then z. The last two lines end in CRLF, and the carriage return must
    // not end up in a name or value.
    const std::string text =
        "# comment\n"
        "; another\n"
        "[relay]\n"
        "enabled = true   # trailing comment\n"
        "servers=nats://127.0.0.1:4222, nats://127.0.0.2:4222\n"
        "  spaced  =   a b  \n"
        "quoted = \"  keeps # spaces \\\\ \\\" \\n\\t \\x41\\x00z\"  # after\n"
        "empty =\n"
        "[ host ]\r\n"
        "plugins = libA.so\r\n";
    IniValues values;
    std::string error;
    ASSERT_TRUE(parseIni(text, values, error)) << error;
    // The quoted value holds a null byte, so its length of 27 is given explicitly; without it the
    // string would stop after the A, at 25 characters.
    const IniValues expected = {
        {{"relay", "enabled"}, "true"}, {{"relay", "servers"}, "nats://127.0.0.1:4222, nats://127.0.0.2:4222"},
        {{"relay", "spaced"}, "a b"},   {{"relay", "quoted"}, std::string("  keeps # spaces \\ \" \n\t A\0z", 27)},
        {{"relay", "empty"}, ""},       {{"host", "plugins"}, "libA.so"},
    };
    EXPECT_EQ(values, expected);
}

TEST(IniTextTest, RefusesWhatItCannotRead) {
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"key = outside\n", "line 1: \"key\" is outside any [section]"},
        {"[a]\nnot a setting\n", "line 2: expected \"key = value\""},
        {"[a]\n = value\n", "line 2: a key is missing before '='"},
        {"[a\n", "line 1: a section header is \"[name]\""},
        {"[a]\nk = \"open\n", "line 2: unterminated quoted value"},
        {"[a]\nk = \"\\q\"\n", "line 2: unknown escape \\q"},
        {"[a]\nk = \"\\x4\"\n", "line 2: \\x needs two hex digits"},
        {"[a]\nk = \"v\" extra\n", "line 2: text after the quoted value"},
        {"[a]\nk = 1\n[b]\nk = 2\n[a]\nk = 3\n", "line 6: [a] k is set twice"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Made anew for each case, so a key left by one input cannot count as a duplicate in the
        // next.
        IniValues values;
        std::string error;
        EXPECT_FALSE(parseIni(c.text, values, error));
        EXPECT_EQ(error, c.error);
    }
}

// Files and directories that another user could change are refused, with the
// reason; root's and our own are trusted.
TEST(TrustedFileTest, RefusesWhatOthersCouldHaveWritten) {
    const std::string dir = makeTempDir();
    // The temporary stream closes at the end of its statement, so the ten bytes are on file before
    // the mode is set. chmod is needed because the umask would otherwise decide the mode.
    auto write = [&](const std::string& name, mode_t mode) {
        const std::string path = dir + "/" + name;
        std::ofstream(path) << "[a]\nk = v\n";
        ::chmod(path.c_str(), mode);
        return path;
    };
    const std::string good = write("good", 0644);
    const std::string secret = write("secret", 0600);
    // 0664 adds only the group's write bit and 0646 only that of others, so each bit is tested
    // alone.
    const std::string groupWritable = write("group", 0664);
    const std::string otherWritable = write("other", 0646);

    std::string error;
    bool missing = false;
    EXPECT_TRUE(checkTrustedFile(good, false, error)) << error;
    EXPECT_TRUE(checkTrustedFile(secret, true, error)) << error;

    // The same 0644 file passed above as not secret: being readable by others matters only for
    // secrets.
    EXPECT_FALSE(checkTrustedFile(good, true, error));
    EXPECT_NE(error.find("group or others may read it"), std::string::npos) << error;
    EXPECT_FALSE(checkTrustedFile(groupWritable, false, error));
    EXPECT_NE(error.find("may be written by group or others"), std::string::npos) << error;
    EXPECT_FALSE(checkTrustedFile(otherWritable, false, error));
    EXPECT_FALSE(checkTrustedFile(dir, false, error));
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
    EXPECT_FALSE(checkTrustedFile(dir + "/none", false, error, &missing));
    EXPECT_TRUE(missing);

    // What is read is what was checked: no link as the last component, no
    // FIFO that would hold the open, nothing larger than asked for.
    const std::string link = dir + "/link";
    // The target has just passed the check itself, so only the link can cause the refusal.
    ASSERT_EQ(::symlink(secret.c_str(), link.c_str()), 0);
    EXPECT_FALSE(checkTrustedFile(link, false, error, &missing));
    // The flag was true after the previous call, so this also shows that a refusal for another
    // reason sets it back to false.
    EXPECT_FALSE(missing);
    EXPECT_NE(error.find("is a symbolic link"), std::string::npos) << error;
    const std::string fifo = dir + "/fifo";
    // Nothing opens the writing end, so an open that waited for a writer would hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(checkTrustedFile(fifo, false, error));
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
    std::string content;
    // The file is exactly 10 bytes long, so the limit is inclusive: 10 is accepted and 9 is
    // refused.
    EXPECT_TRUE(readTrustedFile(secret, true, 10, content, error)) << error;
    EXPECT_EQ(content, "[a]\nk = v\n");
    EXPECT_FALSE(readTrustedFile(secret, true, 9, content, error));
    EXPECT_NE(error.find("is larger than 9 bytes"), std::string::npos) << error;
    EXPECT_EQ(content, "");

    // A directory on the path that others may write could swap the file.
    const std::string openDir = dir + "/open";
    // The umask may strip write bits from the mode given here, hence the chmod that follows.
    ASSERT_EQ(::mkdir(openDir.c_str(), 0777), 0);
    ::chmod(openDir.c_str(), 0777);
    const std::string inOpen = openDir + "/conf";
    std::ofstream(inOpen) << "";
    ::chmod(inOpen.c_str(), 0600);
    // The file's own mode is 0600, so the refusal must come from its directory, which the message
    // names.
    EXPECT_FALSE(checkTrustedFile(inOpen, false, error));
    EXPECT_NE(error.find("the directory " + openDir), std::string::npos) << error;
    // Sticky, as /tmp is: nobody can replace another's entry there.
    ::chmod(openDir.c_str(), 01777);
    EXPECT_TRUE(checkTrustedFile(inOpen, false, error)) << error;

    // Only root may give a file to another user, so other accounts skip this part.
    if (::geteuid() == 0) {
        // Owned by another user: refused even with a safe mode.
        ASSERT_EQ(::chown(good.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(checkTrustedFile(good, false, error));
        EXPECT_NE(error.find("belongs to user 65534"), std::string::npos) << error;
    }
    // The files go first, since rmdir removes only empty directories.
    for (const std::string& path : {good, secret, groupWritable, otherWritable, inOpen, link, fifo}) {
        ::unlink(path.c_str());
    }
    ::rmdir(openDir.c_str());
    ::rmdir(dir.c_str());
}

TEST(ConfigurationManagerTest, LoadsAFileAndChoosesTheDefaultPath) {
    const std::string dir = makeTempDir();
    const std::string path = dir + "/velmora-host.conf";
    std::ofstream(path) << "[relay]\nenabled = true\n";
    ::chmod(path.c_str(), 0600);

    PrivateConfiguration configuration;
    std::string error;
    ASSERT_TRUE(configuration.load(path, false, error)) << error;
    EXPECT_EQ(configuration.source(), path);
    EXPECT_TRUE(configuration.has("relay", "enabled"));
    EXPECT_EQ(configuration.getString("relay", "enabled"), "true");
    // The third argument is what comes back when the key is not set.
    EXPECT_EQ(configuration.getString("relay", "servers", "none"), "none");

    // A refused or broken file leaves the settings as they were.
    ::chmod(path.c_str(), 0666);
    // The content is still valid; only the mode changed, to 0666.
    EXPECT_FALSE(configuration.load(path, false, error));
    EXPECT_EQ(error.find("configuration refused: "), 0u) << error;
    EXPECT_EQ(configuration.getString("relay", "enabled"), "true");
    // Only a default path may be missing.
    EXPECT_FALSE(configuration.load(dir + "/none", false, error));
    std::string note;
    // The same missing path now succeeds, and unlike a refusal it drops the settings and source
    // loaded earlier.
    EXPECT_TRUE(configuration.load(dir + "/none", true, error, &note)) << error;
    EXPECT_NE(note.find("no configuration"), std::string::npos) << note;
    EXPECT_FALSE(configuration.has("relay", "enabled"));
    EXPECT_EQ(configuration.source(), "");
    // A symbolic link is refused even as the default path: it could lead anywhere.
    const std::string link = dir + "/link.conf";
    // The target gets mode 0600 again below, with which it loaded before, so the link alone is at
    // fault.
    ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
    ::chmod(path.c_str(), 0600);
    EXPECT_FALSE(configuration.load(link, true, error));
    EXPECT_NE(error.find("is a symbolic link"), std::string::npos) << error;
    ::unlink(link.c_str());

    // A default path this user may not even look at (a HOME inherited from
    // another account) is no configuration, not a refusal.
    if (::geteuid() == 0) {
        // Mode 0700 under root keeps other users from searching the directory, so they cannot even
        // learn whether the file exists.
        const std::string closedDir = dir + "/closed";
        ASSERT_EQ(::mkdir(closedDir.c_str(), 0700), 0);
        // Both outcomes and the note are joined into one string, so the assertion can be made
        // outside the call. The two loads differ only in whether the file may be missing.
        const std::string result = support::asNobody([&] {
            PrivateConfiguration other;
            std::string why, said;
            const bool loaded = other.load(closedDir + "/velmora-host.conf", true, why, &said);
            const bool refused = !other.load(closedDir + "/velmora-host.conf", false, why);
            return std::string(loaded ? "loaded " : "refused ") + (refused ? "then refused: " : "then loaded: ") + said;
        });
        EXPECT_EQ(result.find("loaded then refused: no configuration"), 0u) << result;
        ::rmdir(closedDir.c_str());
    }

    // Starts as true so that the checks for false below prove choosePath sets it.
    bool optional = true;
    ::setenv("VELMORA_CONFIG", path.c_str(), 1);
    // An explicit path wins although the environment variable is set.
    EXPECT_EQ(ConfigurationManager::choosePath("/x.conf", optional), "/x.conf");
    EXPECT_FALSE(optional);
    // Here the environment variable supplies the path, and a path named that way may not be
    // missing either.
    EXPECT_EQ(ConfigurationManager::choosePath("", optional), path);
    EXPECT_FALSE(optional);
    ::unsetenv("VELMORA_CONFIG");
    // With the variable gone, the built-in default is used, the only choice here that may be
    // missing.
    const std::string chosen = ConfigurationManager::choosePath("", optional);
    EXPECT_TRUE(optional);
    if (::geteuid() == 0) {
        EXPECT_EQ(chosen, "/etc/velmora/velmora-host.conf");
    } else {
        // The start of the path depends on the account running the test, so only the fixed ending
        // is checked.
        EXPECT_NE(chosen.find("/velmora/velmora-host.conf"), std::string::npos);
    }
    ::unlink(path.c_str());
    ::rmdir(dir.c_str());
}
