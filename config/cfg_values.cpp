// Number parsers, text utilities, pattern-list helpers and the cache-to-var-dir move declared in
// config/cfg_parse.h (the word parsers and the text setters live in cfg_parse.cpp).
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>

#include "analysis/pinnix_pattern_list.h"
#include "config/cfe_params.h"
#include "config/cfg_parse.h"
#include "config/cfg_pin.h"
#include "foundation/vq_safestr.h"
#include "host/host_log.h"

namespace {

// The cast keeps bytes from 0x80 up from becoming negative table indexes where char is signed.
bool blank(char c) {
    return (vq_ctype[static_cast<unsigned char>(c)] & VQ_CTYPE_SPACE) != 0;
}

bool digit(char c) {
    return c >= '0' && c <= '9';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The bytes of (text, length) up to the first NUL.
vq_string bounded(const char *text, size_t length) {
    // A null text becomes an empty string, so the length is never applied to a null pointer.
    return vq_string{text, text ? vq_strnlen(text, length) : 0};
}

void skip_blanks(vq_string *s) {
    while (s->len && blank(*s->data)) {
        ++s->data;
        --s->len;
    }
}

// Decimal digits at the start of s, up to 0xFFFFFFFF: true with the value, s moved past them.
bool take_u32(vq_string *s, uint32_t *out) {
    if (!s->len || !digit(*s->data)) return false;
    uint64_t value = 0;
    size_t i = 0;
    for (; i < s->len && digit(s->data[i]); ++i) {
        value = value * 10 + static_cast<uint64_t>(s->data[i] - '0');
        // Checking after each digit keeps value small enough that the next multiplication cannot
        // overflow 64 bits. 4294967295 passes; 4294967296 is refused at its last digit, before s
        // has moved.
        if (value > 0xFFFFFFFFu) return false;
    }
    s->data += i;
    s->len -= i;
    *out = static_cast<uint32_t>(value);
    return true;
}

}  // namespace

int cfg_scan_uint(vq_string *cursor, uint32_t *out) {
    if (!cursor || (!cursor->data && cursor->len)) return 1;
    // Works on a copy and stores it back only on success, which is how a refusal leaves the cursor
    // unchanged.
    vq_string s = *cursor;
    skip_blanks(&s);
    uint32_t value = 0;
    if (!take_u32(&s, &value)) return 1;
    skip_blanks(&s);
    *cursor = s;
    if (out) *out = value;
    return 0;
}

int cfg_parse_uint(const char *text, size_t length, uint32_t *out) {
    if (!text) return 1;
    vq_string s = bounded(text, length);
    uint32_t value = 0;
    // The scan has already consumed trailing blanks, so anything left is foreign text: " 42 "
    // gives 42, while "42 7" leaves "7" and is refused.
    if (cfg_scan_uint(&s, &value) != 0 || s.len != 0) return 1;
    if (out) *out = value;
    return 0;
}

int cfg_parse_uint_list(const char *text, size_t length, uint32_t **array, size_t *count) {
    if (array) *array = nullptr;
    if (count) *count = 0;
    if (!text || !array || !count) return 1;
    vq_string s = bounded(text, length);
    if (s.len == 0) return 0;
    uint32_t *items = nullptr;
    size_t used = 0;
    size_t room = 0;
    while (s.len) {
        uint32_t value = 0;
        // Each scan also takes the blanks after its number, so "1 2 " ends with length 0 after two
        // rounds. A text of blanks only fails in the first round, and "12,3" fails at the comma in
        // the second, dropping the 12 already collected.
        if (cfg_scan_uint(&s, &value) != 0) {
            free(items);
            return 1;
        }
        if (used == room) {
            size_t grown = room ? room * 2 : 8;
            if (grown > std::numeric_limits<size_t>::max() / sizeof(uint32_t)) {
                free(items);
                return 1;
            }
            // The result goes to a separate pointer because a failed realloc leaves the old block
            // allocated, and it still has to be freed.
            auto *bigger = static_cast<uint32_t *>(realloc(items, grown * sizeof(uint32_t)));
            if (!bigger) {
                free(items);
                return 1;
            }
            items = bigger;
            room = grown;
        }
        items[used++] = value;
    }
    *array = items;
    *count = used;
    return 0;
}

int cfg_parse_double(const char *text, size_t length, double *out) {
    if (!text) return 1;
    vq_string s = bounded(text, length);
    skip_blanks(&s);
    // from_chars itself would accept ".5", "inf" and "nan"; this test on the first character keeps
    // them out. "-inf" gets past it and is caught by the isfinite check.
    if (!s.len || !(digit(*s.data) || *s.data == '-')) return 1;
    double value = 0;
    // from_chars never consults the locale: the decimal point is always '.'.
    auto [end, ec] = std::from_chars(s.data, s.data + s.len, value, std::chars_format::general);
    if (ec != std::errc() || !std::isfinite(value)) return 1;
    vq_string rest{end, static_cast<size_t>(s.data + s.len - end)};
    skip_blanks(&rest);
    // Also refuses hexadecimal input: for "0x10" the conversion stops after the 0 and leaves
    // "x10".
    if (rest.len) return 1;
    if (out) *out = value;
    return 0;
}

int cfg_parse_hex(const char *text, size_t length, uint64_t *out) {
    if (!text) return 1;
    vq_string s = bounded(text, length);
    skip_blanks(&s);
    if (!s.len || hex_value(*s.data) < 0) return 1;
    // The prefix is dropped only when a hexadecimal digit follows. A bare "0x" is therefore read
    // as the digit 0 with a leftover 'x' and refused.
    if (s.len > 2 && s.data[0] == '0' && (s.data[1] == 'x' || s.data[1] == 'X') &&
        hex_value(s.data[2]) >= 0) {
        s.data += 2;
        s.len -= 2;
    }
    uint64_t value = 0;
    while (s.len && hex_value(*s.data) >= 0) {
        // A value above this bound has one of its top four bits set, which the shift would lose.
        // Sixteen 'f' digits fit, a seventeenth is refused, and leading zeros do not count.
        if (value > (std::numeric_limits<uint64_t>::max() >> 4)) return 1;
        value = (value << 4) | static_cast<uint64_t>(hex_value(*s.data));
        ++s.data;
        --s.len;
    }
    skip_blanks(&s);
    if (s.len) return 1;
    if (out) *out = value;
    return 0;
}

// Accepts no blanks: "12:5" with ':' gives 12 and a rest of "5". A number that is too large
// returns -1 as soon as the limit is crossed, whether or not the separator follows.
int cfg_parse_num_sep(const char *text, char separator, int *out, const char **rest) {
    if (!text || !digit(*text)) return 1;
    uint64_t value = 0;
    const char *p = text;
    for (; digit(*p); ++p) {
        value = value * 10 + static_cast<uint64_t>(*p - '0');
        if (value > 0xFFFFFFFFu) return -1;
    }
    if (*p != separator) return 1;
    // Values above 0x7FFFFFFF come out negative: 4294967295 is stored as -1, and a cast back to
    // uint32_t restores it.
    if (out) *out = static_cast<int>(static_cast<uint32_t>(value));
    if (rest) *rest = p + 1;
    return 0;
}

int cfg_is_blank(const char *text, size_t n) {
    if (!text) return 1;
    for (size_t i = 0; i < n; ++i) {
        char c = text[i];
        // The terminator counts as a non-blank and ends the walk, so a text shorter than n gives 0
        // even if it holds only blanks. With n equal to 0 the result is 1.
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return 0;
    }
    return 1;
}

void cfg_sanitize_printable(char *text, size_t n) {
    if (!text) return;
    size_t i = 0;
    for (; i < n && text[i]; ++i) {
        const bool printable = (vq_ctype[static_cast<unsigned char>(text[i])] & VQ_CTYPE_PRINT) != 0;
        // With n = 8 the positions 5 to 7 become dots, so "abcdefghij" turns into "abcde...",
        // while the shorter "abc" stays as it is.
        if (!printable || i + 3 >= n) text[i] = '.';
    }
    // i can equal n here, so the buffer must have room for n + 1 bytes.
    text[i] = '\0';
}

bool cfg_strv_append(const char *text, size_t *count, char ***array) {
    if (!count || !array) return false;
    if (*count >= std::numeric_limits<size_t>::max() / sizeof(char *)) return false;
    char *copy = nullptr;
    if (text && !(copy = vq_strdup(text))) return false;
    // The copy is made first, so once the array has grown nothing can fail any more. If realloc
    // fails, the old array is still valid and only the copy has to be freed.
    auto **grown = static_cast<char **>(realloc(*array, (*count + 1) * sizeof(char *)));
    if (!grown) {
        free(copy);
        return false;
    }
    grown[*count] = copy;
    *array = grown;
    ++*count;
    return true;
}

bool cfg_add_list_name(const vq_string *token, size_t, void *ctx) {
    auto *list_ctx = static_cast<cfg_list_ctx *>(ctx);
    if (!token || !list_ctx || !list_ctx->list) return false;
    // Trims a local view, so the caller's token keeps its bounds.
    vq_string name = *token;
    vq_string_trim(&name);
    if (name.len == 0 || vq_string_has_space(&name)) return false;
    return pinnix_pattern_list_add_name(list_ctx->list, &name);
}

bool cfg_dump_pattern_entry(const pinnix_pattern_entry *entry, bool is_regex, void *ctx) {
    const auto *dump = static_cast<const cfg_dump_ctx *>(ctx);
    if (!entry || !dump) return true;
    // The precision of "%.*s" is an int, so a longer text is cut at INT_MAX. Passing the length
    // means the entry needs no terminator.
    const int shown = entry->text.len > static_cast<size_t>(std::numeric_limits<int>::max())
                          ? std::numeric_limits<int>::max()
                          : static_cast<int>(entry->text.len);
    const char *mark = is_regex ? "/" : "";
    log_message(dump->level, dump->facility, dump->code, "(cfgid=%lu)\t%s%.*s%s", dump->cfgid, mark, shown,
                entry->text.data ? entry->text.data : "", mark);
    return true;
}

bool cfg_move_to_var_dir(const char *name) {
    // The paths belong to the pinned generation, so the calling thread must keep its pin until
    // this returns.
    const cfg_table_t *table = cfg_current();
    if (!name || !table || !table->mu_cache_path || !table->var_directory) return false;
    char from[1000];
    char to[1000];
    // A nonzero result means the path did not fit; giving up here avoids renaming a file under a
    // truncated name.
    if (vq_snprintf(from, sizeof from, "%s%c%s", table->mu_cache_path, table->separator, name) != 0)
        return false;
    if (vq_snprintf(to, sizeof to, "%s%c%s", table->var_directory, table->separator, name) != 0) return false;
    // rename replaces an existing target file and fails when the two directories lie on different
    // file systems; there is no fallback to copying.
    return std::rename(from, to) == 0;
}
