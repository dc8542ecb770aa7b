/*
 * Reads serial numbers out of downloaded text by scanning between a start and an end pointer, so
 * that text needs no terminating zero. The list search and the one-number parser share one digit
 * reader, which reports the value, whether it is acceptable and where the digits stop. Each caller
 * then checks for itself what may follow the digits. The serial is stored only on success.
 */
#include "updates/hs_serial_list.h"

#include <cstring>

namespace {

constexpr size_t kFieldDigits = 19;
constexpr char kMissing[] = "404 Not Found";

// Digits from p (within end), their value when it fits 32 bits; the position after them.
const char *read_field(const char *p, const char *end, uint32_t *value, bool *ok) {
    const char *start = p;
    uint64_t v = 0;
    bool fits = true;
    while (p < end && *p >= '0' && *p <= '9') {
        // Nineteen digits reach at most 9,999,999,999,999,999,999, which 64 unsigned bits still
        // hold, so v cannot wrap; digits after that are walked over but not added.
        if (static_cast<size_t>(p - start) < kFieldDigits) {
            v = v * 10 + static_cast<uint64_t>(*p - '0');
            if (v > 0xFFFFFFFFull) fits = false;
        }
        ++p;
    }
    const size_t n = static_cast<size_t>(p - start);
    *ok = n > 0 && n <= kFieldDigits && fits;
    *value = static_cast<uint32_t>(v);
    return p;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

}  // namespace

bool hs_serial_list_find(const char *list, size_t length, const char *directory, int index, uint32_t *serial) {
    if (!list || !directory || !*directory) return false;
    const size_t dir_length = strlen(directory);
    const char *end = list + length;
    // The blank after the name is part of the match, so directory "abc" does not match a line for
    // "abcd". The strict length test keeps that blank inside the list.
    auto starts_line = [&](const char *line) {
        return static_cast<size_t>(end - line) > dir_length && memcmp(line, directory, dir_length) == 0 &&
               line[dir_length] == ' ';
    };
    // A line after a line feed first, then the very start of the list.
    const char *fields = nullptr;
    for (const char *lf = static_cast<const char *>(memchr(list, '\n', length)); lf && !fields;
         lf = static_cast<const char *>(memchr(lf + 1, '\n', static_cast<size_t>(end - lf - 1))))
        if (starts_line(lf + 1)) fields = lf + 1 + dir_length + 1;
    if (!fields && starts_line(list)) fields = list + dir_length + 1;
    if (!fields) return false;
    uint32_t values[2] = {0, 0};
    bool ok = false;
    const char *p = read_field(fields, end, &values[0], &ok);
    if (!ok || p >= end || *p != ' ') return false;
    p = read_field(p + 1, end, &values[1], &ok);
    if (!ok || (p < end && *p != ' ' && *p != '\n' && *p != '\r')) return false;
    // An index other than 1 gives the complete serial.
    if (serial) *serial = values[index == 1 ? 1 : 0];
    return true;
}

bool hs_serial_text_parse(const char *body, size_t length, uint32_t *serial) {
    if (!body) return false;
    const char *p = body, *end = body + length;
    while (p < end && is_blank(*p)) ++p;
    uint32_t value = 0;
    bool ok = false;
    const char *after = read_field(p, end, &value, &ok);
    // A number longer than the field limit still must fit 32 bits.
    if (!ok && after - p > 0) {
        // Leading zeros can make a run longer than 19 digits: eighteen zeros followed by 42 are
        // accepted as 42. Stopping at the first value over 32 bits keeps v from wrapping.
        uint64_t v = 0;
        ok = true;
        for (const char *q = p; q < after && ok; ++q) {
            v = v * 10 + static_cast<uint64_t>(*q - '0');
            ok = v <= 0xFFFFFFFFull;
        }
        value = static_cast<uint32_t>(v);
    }
    if (!ok) return false;
    while (after < end && is_blank(*after)) ++after;
    if (after != end) return false;
    if (serial) *serial = value;
    return true;
}

bool hs_serial_text_missing(const char *body, size_t length) {
    return body && length >= sizeof kMissing - 1 && memmem(body, length, kMissing, sizeof kMissing - 1) != nullptr;
}
