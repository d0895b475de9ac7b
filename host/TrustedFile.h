// Whether a file may be trusted as this process's own: a file that another user
// could have written or replaced could point the host somewhere else. Reads the
// file system; safe from any thread.
#pragma once

#include "HostExport.h"

#include <string>

/// True when `path` is a regular file (after symbolic links) that belongs to
/// this process's effective user or root, is not writable by group or others,
/// and every directory on its resolved path is likewise safe (a sticky
/// directory such as /tmp aside, where nobody can replace another's entries).
/// With `secret`, the file must also be unreadable by group and others.
/// Otherwise false with `error` saying why. A missing file sets `missing`.
VELMORA_HOST_API bool checkTrustedFile(const std::string& path, bool secret, std::string& error,
                                       bool* missing = nullptr);
