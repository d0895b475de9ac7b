// Whether a file may be trusted as this process's own: a file that another user
// could have written or replaced could point the host somewhere else. The
// directories are walked by descriptors with the registry's rule
// (platform/Registry.h), the file is opened from the last of them and checked
// on its descriptor, so what was checked is what is read. Reads the file
// system; safe from any thread.
#pragma once

#include "HostExport.h"

#include <cstddef>
#include <string>

/// Reads `path` whole into `content` when it is a regular file, not a symbolic
/// link itself, that belongs to this process's effective user or root and is
/// not writable by group or others, and every directory on its resolved path is
/// likewise safe (a sticky directory such as /tmp aside, where nobody can
/// replace another's entries). With `secret`, the file must also be unreadable
/// by group and others. Larger than `maxBytes` is refused. Otherwise false with
/// `error` saying why; `absent` is set when the file is not there or this user
/// may not look (ENOENT, ENOTDIR, EACCES).
VELMORA_HOST_API bool readTrustedFile(const std::string& path, bool secret, size_t maxBytes, std::string& content,
                                      std::string& error, bool* absent = nullptr);
