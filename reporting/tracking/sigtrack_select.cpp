/*
 * Reads the text the tracking thread works on: the hit tokens of a line and the values of the
 * settings. Selection and shortening walk a line alike, from sigtrack_first_hit_token through
 * next_hit_token, and token_type ends the key at the type number before the masks and rule files
 * are asked. A token without a colon makes both give the line up. The number readers serve the
 * settings code, and the categories sorted there are what the selection searches.
 */
#include "reporting/tracking/sigtrack_select.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "reporting/tracking/sigfile.h"
#include "reporting/tracking/sigtrack.h"
#include "reporting/tracking/sigtrack_settings.h"

namespace {

constexpr char kSerialMarker[] = ".hs2.z.aes";

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool is_hit_start(const char *p) {
    return p[0] == ' ' && (p[1] == 'p' || p[1] == 'a') && p[2] == '=';
}

// The next token after the one at token (its "p" or "a"), or null.
const char *next_hit_token(const char *token) {
    for (const char *p = strchr(token, ' '); p; p = strchr(p + 1, ' '))
        if (is_hit_start(p)) return p + 1;
    return nullptr;
}

const char *token_end(const char *token) {
    const char *p = token;
    while (*p && *p != ' ' && *p != '\n' && *p != '\r') ++p;
    return p;
}

// The token's type and the end of its type number; false without a colon in the token.
bool token_type(const char *token, const char *end, uint32_t *type, const char **type_end) {
    // The first colon counts, and the key stops after its digits: "p=ABC:12:0.9" gives type 12 and
    // a type_end just behind the "12". No digits after the colon give type 0.
    const char *colon = static_cast<const char *>(memchr(token, ':', static_cast<size_t>(end - token)));
    if (!colon) return false;
    uint64_t v = 0;
    const char *p = colon + 1;
    // Stops adding digits once the value reaches the 32-bit maximum, so 64 bits cannot overflow:
    // 99999999999 stays at 9999999999 and is then cut to 4294967295.
    for (; p < end && *p >= '0' && *p <= '9'; ++p)
        v = v < UINT32_MAX ? v * 10 + static_cast<uint64_t>(*p - '0') : v;
    *type = v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v);
    *type_end = p;
    return true;
}

bool mask_bit(uint64_t mask, uint32_t type) {
    // Types share bits modulo 64: type 1 is bit 0, 64 is bit 63, 65 is bit 0 again, and 0 wraps to
    // bit 63.
    return (mask >> ((type - 1u) & 63u)) & 1u;
}

bool in_file(const sigfile *file, const char *key, size_t length) {
    return file && sigfile_has_key(file, key, length);
}

}  // namespace

sigtrack_choice sigtrack_select_line(const sigtrack_skiprules *rules, const sigtrack_item *item) {
    static const sigtrack_skiprules kNoRules{};
    if (!rules) rules = &kNoRules;
    if (!item || !item->text) return SIGTRACK_DROP;
    bool spam = false;
    bool included = false;
    // Exclusions return at once, whereas an inclusion is just remembered, so a later excluded
    // token still drops a line that an earlier token included.
    for (const char *token = sigtrack_first_hit_token(item->text); token; token = next_hit_token(token)) {
        if (token[0] == 'p') spam = true;
        const char *end = token_end(token);
        uint32_t type = 0;
        const char *type_end = nullptr;
        if (!token_type(token, end, &type, &type_end)) return SIGTRACK_DROP;
        if (mask_bit(rules->include_engine_mask, type)) included = true;
        if (rules->exclude_spam && spam) return SIGTRACK_DROP;
        const char *key = token + 2;
        const auto length = static_cast<size_t>(type_end - key);
        if (length >= SIGTRACK_TOKEN_SIZE) return SIGTRACK_DROP;
        if (in_file(rules->exclusion, key, length)) return SIGTRACK_DROP;
        if (in_file(rules->inclusion, key, length)) included = true;
    }
    // Waits for the end of the loop because a "p=" token anywhere in the line makes it spam.
    if (rules->exclude_legit && !spam) return SIGTRACK_DROP;
    if (included) return SIGTRACK_SELECT;
    if (rules->include_legit && !spam) return SIGTRACK_SELECT;
    if (rules->include_spam && spam) return SIGTRACK_SELECT;
    // The binary search depends on the ascending order left by sigtrack_read_categories, which
    // sorts with the same comparison.
    if (rules->category_count && bsearch(&item->category, rules->categories, rules->category_count,
                                         sizeof(uint32_t), sigtrack_compare_u32))
        return SIGTRACK_SELECT;
    if (rules->include_random_headers == 1) return SIGTRACK_RANDOM;
    return SIGTRACK_DROP;
}

const char *sigtrack_first_hit_token(const char *line) {
    if (!line) return nullptr;
    for (const char *p = strchr(line, ' '); p; p = strchr(p + 1, ' '))
        if (is_hit_start(p)) return p + 1;
    return nullptr;
}

int sigtrack_is_ip_lookup_line(const char *line) {
    return line && (strstr(line, ":1017") || strstr(line, ":6017")) ? 1 : 0;
}

int sigtrack_shrink_line(const sigtrack_skiprules *rules, sigtrack_item *item) {
    if (!item || !item->text) return 1;
    if (!rules || (!rules->shrinking && rules->shrink_engine_mask == 0)) return 0;
    char *first = const_cast<char *>(sigtrack_first_hit_token(item->text));
    if (!first) return 1;
    // Kept keys are prefixes of their tokens, so writing never overtakes reading.
    char *write = first;
    uint32_t kept = 0;
    for (char *token = first; token;) {
        char *end = const_cast<char *>(token_end(token));
        // Both positions are taken before the move below, which may overwrite the token being
        // read.
        char *next = const_cast<char *>(next_hit_token(token));
        uint32_t type = 0;
        const char *type_end = nullptr;
        if (!token_type(token, end, &type, &type_end)) return 1;
        if (!mask_bit(rules->shrink_engine_mask, type)) {
            const auto length = static_cast<size_t>(type_end - token);
            if (length >= SIGTRACK_TOKEN_SIZE) return 1;
            if (!in_file(rules->shrinking, token, length)) {
                if (kept++) *write++ = ' ';
                memmove(write, token, length);
                write += length;
            }
        }
        token = next;
    }
    *write++ = '\n';
    *write = '\0';
    return kept ? 0 : 1;
}

uint32_t sigtrack_rate_quota(uint32_t max_headers, uint32_t report_interval, int64_t elapsed) {
    if (report_interval == 0) return max_headers;
    if (elapsed <= 0) return 0;
    // Multiplies first to keep the fraction: 60 seconds of 300 with a maximum of 6000 allow 1200
    // lines.
    const uint64_t quota = static_cast<uint64_t>(elapsed) * max_headers / report_interval;
    return quota < max_headers ? static_cast<uint32_t>(quota) : max_headers;
}

int sigtrack_compare_u32(const void *a, const void *b) {
    const uint32_t x = *static_cast<const uint32_t *>(a);
    const uint32_t y = *static_cast<const uint32_t *>(b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

int sigtrack_read_u32(const char *text, uint32_t *out, bool digits_required) {
    const char *p = text ? text : "";
    while (is_blank(*p)) ++p;
    if (*p == '-' || *p == '+') return EINVAL;
    uint64_t v = 0;
    const char *start = p;
    for (; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        // Checked at each digit, so v stays far from the 64-bit limit; on an error *out keeps its
        // old value.
        if (v > UINT32_MAX) return ERANGE;
    }
    if (p == start && digits_required) return EINVAL;
    *out = static_cast<uint32_t>(v);
    return 0;
}

bool sigtrack_read_categories(const char *text, uint32_t **out, uint32_t *count) {
    *out = nullptr;
    *count = 0;
    size_t room = 1;
    // One more than the commas is the most numbers the text can hold; an empty text still gets an
    // array, with a count of 0.
    for (const char *p = text; *p; ++p) room += *p == ',';
    auto *list = static_cast<uint32_t *>(calloc(room, sizeof(uint32_t)));
    if (!list) return false;
    uint32_t n = 0;
    const char *p = text;
    while (*p >= '0' && *p <= '9' && n < room) {
        uint64_t v = 0;
        for (; *p >= '0' && *p <= '9'; ++p) v = v < UINT32_MAX ? v * 10 + static_cast<uint64_t>(*p - '0') : v;
        list[n++] = v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v);
        while (*p && *p != ',') ++p;
        if (*p != ',') break;
        ++p;
        while (*p == ' ' || *p == '\t') ++p;
    }
    qsort(list, n, sizeof(uint32_t), sigtrack_compare_u32);
    *out = list;
    *count = n;
    return true;
}

bool sigtrack_url_serial(const char *url, uint32_t *serial) {
    const char *marker = strstr(url, kSerialMarker);
    if (!marker) return false;
    // Walks back over the digits: "rules/123.hs2.z.aes" gives 123.
    const char *start = marker;
    while (start > url && start[-1] >= '0' && start[-1] <= '9') --start;
    if (start == marker) return false;
    char digits[16];
    const size_t n = static_cast<size_t>(marker - start);
    if (n >= sizeof digits) return false;
    memcpy(digits, start, n);
    digits[n] = '\0';
    return sigtrack_read_u32(digits, serial, true) == 0;
}
