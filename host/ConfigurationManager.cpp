/*
 * Picks one configuration file, reads it, and answers lookups from the parsed settings. choosePath
 * yields the path and the optional flag that load expects; load reads the file and hands its text
 * to loadText, which parses it and replaces the settings. The settings and the name of their
 * source share one lock, and readers get copies, so a later load cannot disturb a result already
 * returned.
 */
#include "ConfigurationManager.h"

#include "TrustedFile.h"

#include <boost/thread/lock_guard.hpp>
#include <unistd.h>

#include <cstdlib>

namespace {

// Far above any sensible configuration; keeps a wrong path (a log) from being
// read whole into memory.
const size_t kMaxFileBytes = 1 << 20;

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

} // namespace

ConfigurationManager::ConfigurationManager() {}

ConfigurationManager::~ConfigurationManager() {}

ConfigurationManager* ConfigurationManager::getDefaultInstance() {
    static ConfigurationManager* instance = new ConfigurationManager; // never destroyed on purpose
    return instance;
}

// An environment variable set to an empty string counts as unset. Only the built-in defaults are
// optional, so a path given by argument or VELMORA_CONFIG must exist.
std::string ConfigurationManager::choosePath(const std::string& explicitPath, bool& optional) {
    optional = false;
    if (!explicitPath.empty()) {
        return explicitPath;
    }
    const std::string fromEnvironment = environment("VELMORA_CONFIG");
    if (!fromEnvironment.empty()) {
        return fromEnvironment;
    }
    optional = true;
    if (::geteuid() == 0) {
        return "/etc/velmora/velmora-host.conf";
    }
    std::string base = environment("XDG_CONFIG_HOME");
    if (base.empty()) {
        base = environment("HOME") + "/.config";
    }
    return base + "/velmora/velmora-host.conf";
}

bool ConfigurationManager::load(const std::string& path, bool optional, std::string& error, std::string* note) {
    std::string content, why;
    bool absent = false;
    if (!readTrustedFile(path, false, kMaxFileBytes, content, why, &absent)) {
        if (absent && optional) {
            if (note != nullptr) {
                *note = "no configuration (" + why + "); the defaults apply";
            }
            // Loading empty text clears the settings of an earlier load and makes source() empty.
            return loadText(std::string(), std::string(), error);
        }
        error = "configuration refused: " + why;
        return false;
    }
    return loadText(content, path, error);
}

bool ConfigurationManager::loadText(const std::string& text, const std::string& source, std::string& error) {
    // Parsing into a local keeps the old settings intact on failure, and the lock free meanwhile.
    IniValues parsed;
    std::string why;
    if (!parseIni(text, parsed, why)) {
        error = "configuration " + source + ", " + why;
        return false;
    }
    boost::lock_guard<boost::mutex> guard(lock);
    // The old settings move into parsed, which outlives the guard and so is freed after unlocking.
    values.swap(parsed);
    from = source;
    return true;
}

std::string ConfigurationManager::getString(const std::string& section, const std::string& key,
                                            const std::string& fallback) const {
    boost::lock_guard<boost::mutex> guard(lock);
    auto found = values.find(std::make_pair(section, key));
    return found == values.end() ? fallback : found->second;
}

std::vector<std::string> ConfigurationManager::getList(const std::string& section, const std::string& key) const {
    const std::string text = getString(section, key);
    std::vector<std::string> items;
    size_t start = 0;
    // With <= an empty text or a trailing comma gives one more pass, whose empty item is skipped.
    // For "a, b" start goes 0, 2, 5, and 5 exceeds the size 4.
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) {
            comma = text.size();
        }
        const std::string item = text.substr(start, comma - start);
        const size_t first = item.find_first_not_of(" \t");
        if (first != std::string::npos) {
            items.push_back(item.substr(first, item.find_last_not_of(" \t") - first + 1));
        }
        start = comma + 1;
    }
    return items;
}

bool ConfigurationManager::has(const std::string& section, const std::string& key) const {
    boost::lock_guard<boost::mutex> guard(lock);
    return values.count(std::make_pair(section, key)) != 0;
}

std::vector<std::string> ConfigurationManager::keys(const std::string& section) const {
    boost::lock_guard<boost::mutex> guard(lock);
    std::vector<std::string> found;
    // The empty key sorts before any other, so the scan starts at the section's first entry and
    // ends where the section changes.
    for (auto it = values.lower_bound(std::make_pair(section, std::string()));
         it != values.end() && it->first.first == section; ++it) {
        found.push_back(it->first.second);
    }
    return found;
}

std::string ConfigurationManager::source() const {
    boost::lock_guard<boost::mutex> guard(lock);
    return from;
}
