// The toolkit's formatter writes what the C library's snprintf writes, returns
// what it returns and touches no byte beyond it, for the formats it writes
// itself and for those it hands on, at every buffer size around the length.
#include "ToolkitFormat.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

typedef int (*Formatter)(char* out, size_t size);

struct Call {
    const char* what;
    Formatter ours;
    Formatter libc;
};

// clang-format off
#define CALL(...)                                                                              \
    Call{#__VA_ARGS__,                                                                         \
         [](char* out, size_t size) { return talvane_snprintf(out, size, __VA_ARGS__); },      \
         [](char* out, size_t size) { return std::snprintf(out, size, __VA_ARGS__); }}
// clang-format on

TEST(ToolkitFormatTest, WritesWhatSnprintfWritesAtEverySize) {
    const std::vector<Call> calls = {
        CALL("plain text"),
        CALL("%s", ""),
        CALL("xmlns:%s", "SOAP-ENV"),
        CALL("%s %d %s", "HTTP/1.1", 200, "OK"),
        CALL("%s:%s", "Content-Length", "417"),
        CALL("[%d,%d]", INT_MIN, INT_MAX),
        CALL("%i %u %u", -7, 0u, UINT_MAX),
        CALL("%ld %lu", LONG_MIN, ULONG_MAX),
        CALL("%lld %llu", LLONG_MIN, ULLONG_MAX),
        CALL("%zu %zd", SIZE_MAX, static_cast<ssize_t>(-1)),
        CALL("%c%c%s", 'a', 'b', "c"),
        CALL("100%% at %d%%", 5),
        // Handed on: widths, precisions, flags, other conversions.
        CALL("%8.8x-%4.4hx", 0xabcdefu, static_cast<unsigned short>(0x12)),
        CALL("%+03d:%02d", 1, 5),
        CALL("\r\n%lX\r\n", 0xfffful),
        CALL("%.3s|%5s|%-5s|", "abcdef", "ab", "cd"),
        CALL("%04d-%02d-%02dT%02d", 2026, 12, 24, 9),
        CALL("%g %p", 1.5, static_cast<void*>(nullptr)),
    };
    for (const Call& call : calls) {
        SCOPED_TRACE(call.what);
        const int length = call.libc(nullptr, 0);
        ASSERT_GE(length, 0);
        EXPECT_EQ(call.ours(nullptr, 0), length);
        for (size_t size = 1; size <= static_cast<size_t>(length) + 2; ++size) {
            SCOPED_TRACE("buffer of " + std::to_string(size));
            std::string ours(static_cast<size_t>(length) + 8, '#');
            std::string libc(ours);
            EXPECT_EQ(call.ours(&ours[0], size), length);
            EXPECT_EQ(call.libc(&libc[0], size), length);
            EXPECT_EQ(ours, libc);
        }
    }
}

} // namespace
