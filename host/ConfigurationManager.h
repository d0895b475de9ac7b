// The host's configuration: one INI file (see IniText.h), read once by the host
// on its main thread before any plugin is loaded, and read-only afterwards.
// Thread safe: any thread may read settings at any time.
//
// Which file: velmora-host --config FILE, else $VELMORA_CONFIG, else
// /etc/velmora/velmora-host.conf for root, else
// ${XDG_CONFIG_HOME:-$HOME/.config}/velmora/velmora-host.conf. Only a default
// path may be missing or beyond this user's reach (an empty configuration then,
// with a note). A file that another user could have written is refused (see
// TrustedFile.h): it could point a plugin at someone else's server.
#pragma once

#include "HostExport.h"
#include "IniText.h"

#include <boost/thread/mutex.hpp>
#include <string>
#include <vector>

class VELMORA_HOST_API ConfigurationManager {
public:
    /// The process-wide instance; never destroyed.
    static ConfigurationManager* getDefaultInstance();
    virtual ~ConfigurationManager();

    /// The file to read: `explicitPath` when not empty, else $VELMORA_CONFIG, else
    /// the default for this user. `optional` tells whether it may be missing.
    static std::string choosePath(const std::string& explicitPath, bool& optional);

    /// Replaces the settings with those of the file. False, and the settings
    /// unchanged, when the file is refused, unreadable or malformed (error says
    /// why, naming the file), or missing while not optional. An optional file
    /// that is missing or may not be examined gives an empty configuration and
    /// says so in `note`.
    virtual bool load(const std::string& path, bool optional, std::string& error, std::string* note = nullptr);
    /// Replaces the settings with those of `text`; for embedding programs and tests.
    virtual bool loadText(const std::string& text, const std::string& source, std::string& error);

    /// The value, or `fallback` when the key is not set.
    virtual std::string getString(const std::string& section, const std::string& key,
                                  const std::string& fallback = std::string()) const;
    /// The comma-separated items of the value, blanks around each dropped; empty
    /// items are skipped.
    virtual std::vector<std::string> getList(const std::string& section, const std::string& key) const;
    virtual bool has(const std::string& section, const std::string& key) const;
    /// The keys set in the section, sorted; for readers that refuse keys they do not know.
    virtual std::vector<std::string> keys(const std::string& section) const;
    /// The file the settings came from; empty when none was read.
    virtual std::string source() const;

protected:
    ConfigurationManager();

private:
    mutable boost::mutex lock; ///< innermost
    IniValues values BOOST_THREAD_GUARDED_BY(lock);
    std::string from BOOST_THREAD_GUARDED_BY(lock);
};
