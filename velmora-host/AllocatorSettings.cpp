// velmora-host's allocator settings.
//
// The host owns the process, so it chooses the allocator: jemalloc, built in.
// A plugin may run hundreds of short-lived threads (one per connection); glibc
// either gives each its own arena, whose freed memory stays resident, or makes
// them share a few and contend for their locks. jemalloc's many arenas and small
// per-thread caches keep the speed, and its background thread hands freed pages
// back within a second, so a host that has served many clients is soon near its
// idle size again. One such thread, started with the allocator, so the host's
// thread count is steady. A thread that waits long (a long poll) gives its cache
// back meanwhile (lightenWaitingThread): even a small one is 5 to 7 KiB, and
// every waiting connection has a thread of its own.
// Linked into velmora-host, and into the benchmarks that stand for it.
// jemalloc looks the setting up by name, so it must be visible to it.
extern "C" {
__attribute__((visibility("default"))) extern const char* malloc_conf;
const char* malloc_conf =
    "background_thread:true,max_background_threads:1,dirty_decay_ms:1000,muzzy_decay_ms:0,"
    "tcache_max:4096,tcache_nslots_small_min:4,tcache_nslots_small_max:8,"
    "tcache_nslots_large:1";
}
