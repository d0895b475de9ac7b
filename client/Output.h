// Standard output and standard error as the client writes them: whole texts,
// unbuffered, with a reader that went away (EPIPE) reported instead of
// killing the process. Any thread; a text of one call is one write where the
// system allows.
#pragma once

#include <string>

/// Writes `text` to standard output; false when its reader has gone (the pipe
/// is closed), after which standard output points at /dev/null.
bool writeOut(const std::string& text);

/// Writes `text` to standard error; failures are ignored.
void writeError(const std::string& text);

/// Whether standard output is a pipe or socket, whose reader can go away.
bool outputIsPipe();
