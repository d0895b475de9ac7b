// libFuzzer entry: each input is one engine message body as a relay receives
// it, older versions included. The decoder must refuse or accept without fault, and what it accepts must
// be exactly what the encoder writes for the decoded messages.
#include "RelayFrame.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<RelayFrame> frames;
    const char* bytes = reinterpret_cast<const char*>(data);
    if (decodeFrames(bytes, size, 1 << 20, frames, true) == FrameError::None) {
        // Version 1 is version 2's way of writing one message.
        const int version = frames.empty() || frames.front().version == 3 ? 3 : 2;
        if (frames.empty() || frames.size() > kMaxBatchMessages ||
            encodeBatch(frames, version) != std::string(bytes, size)) {
            std::abort();
        }
    }
    return 0;
}
