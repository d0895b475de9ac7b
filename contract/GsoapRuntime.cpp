// The tag that our copy of gSOAP's runtime passes to operator new in
// place of libstdc++'s std::nothrow (see AdaptGsoapRuntime.cmake): an empty tag,
// so any object of its type serves.
#include <new>

extern "C" __attribute__((visibility("hidden"))) const std::nothrow_t talvane_gsoap_nothrow{};
