#include "engines/mishmash/mishmash.h"

#include <cstdio>
#include <cstring>

#include "engines/sig_encode.h"
#include "foundation/vq_sha1.h"

namespace {

constexpr size_t k_period = 32;

}  // namespace

void mishmash_longest_run(const unsigned char *content, size_t length, size_t *start, size_t *bytes) {
    // reach[r]: the last byte of the farthest run examined so far whose start is r modulo the
    // period. A later start of the same class inside it meets the same pattern bits at the same
    // bytes, so its run ends at the same place and is strictly shorter.
    size_t reach[k_period];
    bool seen[k_period] = {};
    size_t best_start = 0, best_bytes = 0;
    for (size_t s = 0; s < length; ++s) {
        size_t r = s % k_period;
        if (seen[r] && s <= reach[r]) continue;
        size_t end = s;  // last byte of the run
        uint32_t bit = 0;
        while (end + 1 < length) {
            bool rise = content[end + 1] > content[end];
            if (rise != (((MISHMASH_PATTERN >> bit) & 1u) != 0)) break;
            ++end;
            bit = (bit + 1) % k_period;
        }
        seen[r] = true;
        reach[r] = end;
        if (end - s + 1 > best_bytes) {
            best_bytes = end - s + 1;
            best_start = s;
        }
        // No later run can be longer than what is left of the content.
        if (best_bytes >= length - s) break;
    }
    *start = best_start;
    *bytes = best_bytes;
}

bool mishmash_fingerprint(const char *content, size_t length, mishmash_result *result) {
    if (!content || !result) return false;
    size_t window_start = 0, window_len = length;
    bool size_text = length >= 4;
    if (size_text) {
        size_t run_start = 0, run_bytes = 0;
        mishmash_longest_run(reinterpret_cast<const unsigned char *>(content), length, &run_start, &run_bytes);
        window_start = run_start > MISHMASH_BEFORE ? run_start - MISHMASH_BEFORE : 0;
        window_len = length - window_start < MISHMASH_WINDOW ? length - window_start : MISHMASH_WINDOW;
    }
    // A content under 4 bytes is its own window (at most 3 bytes), without the size.
    memcpy(result->text_buffer, content + window_start, window_len);
    size_t text_len = window_len;
    if (size_text) {
        char number[24];
        int n = snprintf(number, sizeof number, "%lu", static_cast<unsigned long>(length / 1000));
        if (n > 0 && static_cast<size_t>(n) <= MISHMASH_TEXT_MAX - window_len) {
            memcpy(result->text_buffer + window_len, number, static_cast<size_t>(n));
            text_len += static_cast<size_t>(n);
        }
    }
    unsigned char digest[20];
    if (vq_sha1(result->text_buffer, text_len, digest) != 1) return false;
    size_t signature_len = sig_encode_bytes(digest, 14, result->signature_buffer, nullptr);
    result->signature_buffer[signature_len] = '\0';
    result->signature = result->signature_buffer;
    result->signature_len = signature_len;
    result->text = result->text_buffer;
    result->text_len = text_len;
    result->window = content + window_start;
    result->window_len = window_len;
    return true;
}
