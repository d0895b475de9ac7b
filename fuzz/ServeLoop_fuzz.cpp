// libFuzzer entry: each input is what one client writes on one connection.
#include "ServeLoopHarness.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    servefuzz::serveOneConnection(data, size);
    return 0;
}
