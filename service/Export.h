// Symbol visibility of the plugin. It is built with hidden visibility; only what
// the host needs is marked with TALVANE_EXPORT.
#pragma once

#define TALVANE_EXPORT __attribute__((visibility("default")))
