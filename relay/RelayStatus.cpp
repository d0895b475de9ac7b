/*
 * Mirrors the relay's state strings into one registry key and takes them away again. publish
 * compares each string with the copy kept from its last successful write and skips the equal ones.
 * remove clears the flag that allows skipping, so a later publish writes all five again.
 */
#include "RelayStatus.h"

#include "Registry.h"

namespace {

const char* const kKeyPath = "Software\\Oskavo\\Velmora\\Relay";
// State last: a reader that sees a state finds the other values of that moment.
const char* const kNames[5] = {"Engine", "Node", "Counters", "Reason", "State"};

} // namespace

void RelayStatus::publish(const std::string& state, const std::string& engine, const std::string& node,
                          const std::string& counters, const std::string& reason) {
    const std::string values[5] = {engine, node, counters, reason, state};
    HKEY key = nullptr;
    // Opens the key if it exists already. A volatile key is kept in memory, so a status does not
    // outlive a restart of Windows.
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKeyPath, 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr) != ERROR_SUCCESS) {
        return;
    }
    for (int i = 0; i < 5; ++i) {
        if (written && values[i] == last[i]) {
            continue;
        }
        // An empty REG_SZ still holds its terminating NUL.
        if (RegSetValueExA(key, kNames[i], 0, REG_SZ, reinterpret_cast<const BYTE*>(values[i].c_str()),
                           static_cast<DWORD>(values[i].size() + 1)) == ERROR_SUCCESS) {
            // Remembered only after a successful write, so that a changed value that failed still
            // differs next time.
            last[i] = values[i];
        }
    }
    written = true;
    RegCloseKey(key);
}

void RelayStatus::remove() {
    if (!written) {
        return;
    }
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKeyPath, 0, KEY_ALL_ACCESS, &key) == ERROR_SUCCESS) {
        // The key itself stays; a value already gone only makes its delete fail, which is ignored.
        for (const char* name : kNames) {
            RegDeleteValueA(key, name);
        }
        RegCloseKey(key);
    }
    written = false;
}
