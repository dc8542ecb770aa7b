/*
 * Finds a byte pattern by looking at the text byte under the pattern's last position and jumping
 * ahead by a table entry. A prepared matcher stores that table for short buffers; longer ones go
 * through the one-shot search, which builds a wider table on the stack. Both end in the same scan,
 * which needs a guard value greater than buffer length plus pattern length. The match walker
 * builds one matcher, reuses it from the end of each hit and frees it before returning.
 */
#include "foundation/vq_bm.h"

#include <cstdlib>
#include <cstring>

namespace {

// Table entry for the pattern's last byte. It exceeds every real shift, so adding it to the
// negative scan position throws the position far past zero and ends the skip loop.
constexpr int64_t kGuard = 0x7FFF;
// Buffers and patterns beyond this cannot exist; refusing them keeps guard arithmetic exact.
constexpr uint64_t kMaxLength = uint64_t{1} << 61;

inline unsigned char upper(unsigned char c) {
    return (vq_ctype[c] & VQ_CTYPE_LOWER) ? static_cast<unsigned char>(c - 0x20) : c;
}
inline unsigned char lower(unsigned char c) {
    return (vq_ctype[c] & VQ_CTYPE_UPPER) ? static_cast<unsigned char>(c + 0x20) : c;
}

// Fills skip for pattern p (folded on the fly when caseless) and returns last_shift.
template <typename Skip>
int64_t build_table(Skip *skip, const unsigned char *p, int64_t m, bool caseless, int64_t guard) {
    // A byte that does not occur before the last position lets the whole pattern move past it.
    for (int c = 0; c < 256; ++c) skip[c] = static_cast<Skip>(m);
    for (int64_t j = 0; j < m - 1; ++j) {
        unsigned char c = caseless ? upper(p[j]) : p[j];
        // Later positions overwrite earlier ones, so the rightmost occurrence sets the shift; a
        // larger one could jump over a match. For "abcab", a gets 1 and c gets 2.
        skip[c] = static_cast<Skip>(m - 1 - j);
        // The scan looks up text bytes unfolded, so both cases need the same entry.
        if (caseless) skip[lower(c)] = static_cast<Skip>(m - 1 - j);
    }
    unsigned char last = caseless ? upper(p[m - 1]) : p[m - 1];
    skip[last] = static_cast<Skip>(guard);
    if (caseless) skip[lower(last)] = static_cast<Skip>(guard);
    // Finds how far to move after a failed comparison: the distance to the previous occurrence of
    // the last byte, or m without one. "abcab" has b at 1 and 4, so the shift is 3.
    for (int64_t j = m - 2; j >= 0; --j) {
        unsigned char c = caseless ? upper(p[j]) : p[j];
        if (c == last) return m - 1 - j;
    }
    return m;
}

// Horspool scan with k counted from the buffer end; needs guard > n + m and m <= n.
template <typename Skip>
const char *scan(const unsigned char *t, int64_t n, const unsigned char *p, int64_t m, bool caseless,
                 const Skip *skip, int64_t guard, int64_t last_shift) {
    // The byte examined is t[n + k], starting at index m - 1, the end of the first window. A
    // negative k means it is still inside the buffer.
    int64_t k = m - n - 1;
    for (;;) {
        while (k < 0) k += skip[t[n + k]];
        // An ordinary shift past the end leaves k at most m - 1, which is below guard - n; only a
        // hit on the last byte reaches that limit. Finding "abcab" in "xxabcab" takes k from -3 to
        // -1 to 32766, and 32766 is at least 32767 - 7.
        if (k < guard - n) return nullptr;
        int64_t last = n + k - guard;  // the pattern's last byte matched here
        // The table already matched the last byte, so comparison starts one before it. A one-byte
        // pattern starts at -1 and matches at once.
        int64_t j = m - 2;
        const unsigned char *q = t + last - (m - 1);
        if (caseless) {
            while (j >= 0 && upper(q[j]) == upper(p[j])) --j;
        } else {
            while (j >= 0 && q[j] == p[j]) --j;
        }
        if (j < 0) return reinterpret_cast<const char *>(q);
        // Takes the guard back out and moves on by last_shift; k at zero or above means the next
        // window would end outside the buffer.
        k += last_shift - guard;
        if (k >= 0) return nullptr;
    }
}

}  // namespace

int vq_bm_create(vq_bm **out, const char *pattern, size_t length, int caseless) {
    if (!out) return 0;
    *out = nullptr;
    if (!pattern || length == 0 || length >= kMaxLength) return 0;
    // Zeroed so that vq_bm_free can release a matcher whose copies were only partly allocated.
    vq_bm *bm = static_cast<vq_bm *>(calloc(1, sizeof(vq_bm)));
    if (!bm) return 0;
    bm->pattern = static_cast<char *>(malloc(length));
    bm->folded = static_cast<char *>(malloc(length));
    if (!bm->pattern || !bm->folded) {
        vq_bm_free(bm);
        return 0;
    }
    memcpy(bm->pattern, pattern, length);
    bm->length = length;
    bm->caseless = caseless ? 1 : 0;
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(pattern[i]);
        bm->folded[i] = static_cast<char>(caseless ? upper(c) : c);
    }
    bm->guard = static_cast<int32_t>(kGuard);
    bm->reach = length < static_cast<size_t>(kGuard - 1) ? static_cast<int32_t>(kGuard - 1 - length) : 0;
    // For longer patterns the shifts could reach the guard and be mistaken for hits. The table
    // stays zero and vq_bm_search never scans with it.
    if (length < static_cast<size_t>(kGuard)) {
        bm->last_shift =
            static_cast<int32_t>(build_table(bm->skip, reinterpret_cast<const unsigned char *>(bm->folded),
                                             static_cast<int64_t>(length), caseless != 0, kGuard));
    }
    *out = bm;
    return 1;
}

const char *vq_bm_search(const vq_bm *matcher, const char *buffer, size_t length) {
    if (!matcher || !buffer || length < matcher->length) return nullptr;
    // Within reach, n + m is at most 32766, which keeps the guard above the sum as scan requires.
    if (length > static_cast<size_t>(matcher->reach) || matcher->length >= static_cast<size_t>(kGuard)) {
        return vq_bm_find(buffer, length, matcher->pattern, matcher->length, matcher->caseless);
    }
    return scan(reinterpret_cast<const unsigned char *>(buffer), static_cast<int64_t>(length),
                reinterpret_cast<const unsigned char *>(matcher->folded),
                static_cast<int64_t>(matcher->length), matcher->caseless != 0, matcher->skip, kGuard,
                matcher->last_shift);
}

int vq_bm_free(vq_bm *matcher) {
    if (matcher) {
        free(matcher->pattern);
        free(matcher->folded);
        free(matcher);
    }
    return 1;
}

const char *vq_bm_find(const char *buffer, size_t length, const char *pattern, size_t pattern_length,
                       int caseless) {
    if (!buffer || !pattern || pattern_length == 0 || pattern_length > length || length >= kMaxLength) {
        return nullptr;
    }
    int64_t n = static_cast<int64_t>(length), m = static_cast<int64_t>(pattern_length);
    // Grows with the input to stay above n + m, hence the 64-bit table entries.
    int64_t guard = n + m + 1 > kGuard ? n + m + 1 : kGuard;
    int64_t skip[256];
    const unsigned char *p = reinterpret_cast<const unsigned char *>(pattern);
    int64_t last_shift = build_table(skip, p, m, caseless != 0, guard);
    return scan(reinterpret_cast<const unsigned char *>(buffer), n, p, m, caseless != 0, skip, guard,
                last_shift);
}

const char *vq_bm_find_nocase(const char *buffer, size_t length, const char *pattern, size_t pattern_length) {
    return vq_bm_find(buffer, length, pattern, pattern_length, 1);
}

bool vq_bm_foreach_match(const vq_string *needle, int caseless, const vq_string *haystack,
                         vq_bm_match_fn callback, vq_bm_match_fn first_callback, void *user) {
    if (!needle || !haystack || (!haystack->data && haystack->len)) return false;
    // Decided before the matcher is built, so a short haystack succeeds without any allocation.
    if (haystack->len < needle->len) return true;
    vq_bm *bm = nullptr;
    if (!vq_bm_create(&bm, needle->data, needle->len, caseless)) return false;
    const char *pos = haystack->data;
    const char *end = haystack->data + haystack->len;
    size_t number = 0;
    bool answer = true;
    while (static_cast<size_t>(end - pos) >= bm->length) {
        const char *hit = vq_bm_search(bm, pos, static_cast<size_t>(end - pos));
        if (!hit) break;
        ++number;
        vq_string match{hit, bm->length};
        // For "a,b,c" split at "," the slices are "a" and "b"; the closing "c" is reachable only
        // through the after pointer of the last call.
        vq_string between{pos, static_cast<size_t>(hit - pos)};
        const char *after = hit + bm->length;
        vq_bm_match_fn fn = (number == 1 && first_callback) ? first_callback : callback;
        if (fn && !fn(&match, &between, after, number, user)) {
            answer = false;
            break;
        }
        // Resuming behind the hit keeps matches apart: "aaa" holds "aa" once.
        pos = after;
    }
    vq_bm_free(bm);
    return answer;
}
