// Symbol visibility of the host runtime. The plugin is built with hidden
// visibility; the host's classes stay visible so that their type information and
// singletons are one copy in the process, shared by the service host and plugins.
#pragma once

#define VELMORA_HOST_API __attribute__((visibility("default")))
