// libFuzzer entry: each input is one engine message body as a relay receives
// it. The decoder must refuse or accept without fault, and what it accepts must
// be exactly what the encoder writes for the decoded frame.
#include "RelayFrame.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    RelayFrame frame;
    const char* bytes = reinterpret_cast<const char*>(data);
    if (decodeFrame(bytes, size, 1 << 20, frame) == FrameError::None) {
        if (encodeFrame(frame) != std::string(bytes, size)) {
            std::abort();
        }
    }
    return 0;
}
