#include "ToolkitFormat.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

/// Collects the output within the caller's buffer and counts all of it, as
/// snprintf returns the length it would have written.
class Output {
public:
    Output(char* buffer, std::size_t bufferSize)
        : out(buffer), size(bufferSize), room(bufferSize == 0 ? 0 : bufferSize - 1) {}

    void append(const char* text, std::size_t length) {
        if (written < room) {
            const std::size_t n = length < room - written ? length : room - written;
            std::memcpy(out + written, text, n);
            written += n;
        }
        total += length;
    }

    template <typename Unsigned>
    void appendDecimal(Unsigned value, bool negative) {
        char digits[24];
        char* end = digits + sizeof digits;
        char* at = end;
        do {
            *--at = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        if (negative) {
            *--at = '-';
        }
        append(at, static_cast<std::size_t>(end - at));
    }

    int finish() {
        if (size > 0) {
            out[written] = '\0';
        }
        return total > static_cast<std::size_t>(INT_MAX) ? -1 : static_cast<int>(total);
    }

private:
    char* const out;
    const std::size_t size;
    const std::size_t room; ///< characters that fit before the terminating NUL
    std::size_t written = 0;
    std::size_t total = 0;
};

template <typename Signed, typename Unsigned>
void appendSigned(Output& output, Signed value) {
    // Negated in the unsigned type: the most negative value has no positive.
    const bool negative = value < 0;
    const Unsigned magnitude = negative ? Unsigned(0) - static_cast<Unsigned>(value) : static_cast<Unsigned>(value);
    output.appendDecimal(magnitude, negative);
}

/// The length modifier of a conversion: none, l, ll or z.
enum class Width { Int, Long, LongLong, Size };

/// Writes the formatted text unless the pattern has a conversion other than
/// %s, %c, %% and d, i or u with no length or l, ll or z; false then, having
/// written no more than a prefix of what snprintf would.
bool formatSimple(char* out, std::size_t size, const char* pattern, va_list arguments, int& length) {
    Output output(out, size);
    const char* p = pattern;
    while (*p != '\0') {
        const char* percent = std::strchr(p, '%');
        if (percent == nullptr) {
            output.append(p, std::strlen(p));
            break;
        }
        output.append(p, static_cast<std::size_t>(percent - p));
        p = percent + 1;
        Width width = Width::Int;
        if (*p == 'l') {
            width = p[1] == 'l' ? Width::LongLong : Width::Long;
            p += width == Width::LongLong ? 2 : 1;
        } else if (*p == 'z') {
            width = Width::Size;
            ++p;
        }
        const char conversion = *p++;
        const bool integer = conversion != '\0' && std::strchr("diu", conversion) != nullptr;
        const bool plain = width == Width::Int && conversion != '\0' && std::strchr("sc%", conversion) != nullptr;
        if (!integer && !plain) {
            return false;
        }
        switch (conversion) {
        case '%':
            output.append("%", 1);
            break;
        case 'c': {
            const char c = static_cast<char>(va_arg(arguments, int));
            output.append(&c, 1);
            break;
        }
        case 's': {
            const char* text = va_arg(arguments, const char*);
            if (text == nullptr) {
                text = "(null)"; // what glibc writes
            }
            output.append(text, std::strlen(text));
            break;
        }
        case 'u':
            switch (width) {
            case Width::Int:
                output.appendDecimal(va_arg(arguments, unsigned), false);
                break;
            case Width::Long:
                output.appendDecimal(va_arg(arguments, unsigned long), false);
                break;
            case Width::LongLong:
                output.appendDecimal(va_arg(arguments, unsigned long long), false);
                break;
            case Width::Size:
                output.appendDecimal(va_arg(arguments, std::size_t), false);
                break;
            }
            break;
        default: // d, i
            switch (width) {
            case Width::Int:
                appendSigned<int, unsigned>(output, va_arg(arguments, int));
                break;
            case Width::Long:
                appendSigned<long, unsigned long>(output, va_arg(arguments, long));
                break;
            case Width::LongLong:
                appendSigned<long long, unsigned long long>(output, va_arg(arguments, long long));
                break;
            case Width::Size:
                appendSigned<long, unsigned long>(output, va_arg(arguments, long));
                break;
            }
            break;
        }
    }
    length = output.finish();
    return true;
}

} // namespace

extern "C" int talvane_snprintf(char* out, std::size_t size, const char* pattern, ...) {
    va_list arguments;
    va_list again;
    va_start(arguments, pattern);
    va_copy(again, arguments);
    int length = 0;
    if (!formatSimple(out, size, pattern, arguments, length)) {
        length = std::vsnprintf(out, size, pattern, again);
    }
    va_end(again);
    va_end(arguments);
    return length;
}
