#include "foundation/vq_number.h"

#include <cerrno>
#include <charconv>

#include "foundation/vq_string.h"

namespace {

int digit_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return 99;
}

// The strtoull reading of text: sign and 64-bit magnitude. 0, ERANGE when the magnitude
// overflows 64 bits, EINVAL when no digit was read.
int scan(const char *text, int base, bool *negative, uint64_t *magnitude) {
    if (base != 0 && (base < 2 || base > 36)) return EINVAL;
    const char *p = text;
    while (vq_ctype[static_cast<unsigned char>(*p)] & VQ_CTYPE_SPACE) p++;
    *negative = false;
    if (*p == '+' || *p == '-') *negative = *p++ == '-';
    // A "0x" without a hexadecimal digit after it is the number 0 followed by other text.
    if ((base == 0 || base == 16) && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') &&
        digit_value(static_cast<unsigned char>(p[2])) < 16) {
        p += 2;
        base = 16;
    } else if (base == 0) {
        base = p[0] == '0' ? 8 : 10;
    }
    const char *end = p;
    while (digit_value(static_cast<unsigned char>(*end)) < base) end++;
    if (end == p) return EINVAL;
    auto [ptr, ec] = std::from_chars(p, end, *magnitude, base);
    (void)ptr;
    return ec == std::errc() ? 0 : ERANGE;
}

// The shared frame of both conversions: fit turns the sign and magnitude into the result type,
// or answers false when the value lies outside its range.
template <typename T, typename Fit>
int convert(const char *text, int base, T *out, Fit fit) {
    if (!out) {
        errno = EINVAL;
        return -1;
    }
    *out = 0;
    bool negative = false;
    uint64_t magnitude = 0;
    int rc = text ? scan(text, base, &negative, &magnitude) : EINVAL;
    T value = 0;
    if (rc == 0 && !fit(negative, magnitude, &value)) rc = ERANGE;
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    *out = value;
    return 0;
}

}  // namespace

int vq_strtoi32(const char *text, int base, int32_t *out) {
    return convert(text, base, out, [](bool negative, uint64_t magnitude, int32_t *value) {
        if (magnitude > (negative ? 0x80000000ULL : 0x7FFFFFFFULL)) return false;
        *value = negative ? static_cast<int32_t>(0 - magnitude) : static_cast<int32_t>(magnitude);
        return true;
    });
}

int vq_strtou32(const char *text, int base, uint32_t *out) {
    // Negated in 64 bits, as strtoull does.
    return convert(text, base, out, [](bool negative, uint64_t magnitude, uint32_t *value) {
        uint64_t v = negative ? 0 - magnitude : magnitude;
        if (v > 0xFFFFFFFFULL) return false;
        *value = static_cast<uint32_t>(v);
        return true;
    });
}
