// libFuzzer entry: each input is what one client writes on one connection,
// fed to the request scanner alone in reads whose sizes the input's first
// byte chooses. The scanner must never read past what it is given, accept
// more than it was given, or loop.
#include "RequestScanner.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::size_t each = 1 + data[0] % 64;
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    std::size_t left = size - 1;
    RequestScanner scanner;
    scanner.start();
    while (left != 0) {
        const std::size_t length = left < each ? left : each;
        const RequestScanner::Verdict verdict = scanner.scan(bytes, length);
        if (verdict.accepted > length) {
            std::abort();
        }
        if (verdict.violation != nullptr || verdict.accepted < length) {
            break;
        }
        bytes += length;
        left -= length;
    }
    (void)scanner.soapVersion();
    (void)scanner.textInvalid();
    return 0;
}
