// The two relish matchers: regular expressions (multi-line, dot-all, caseless unless bm asked
// otherwise, UTF-8 on request, studied with JIT compilation) and literals searched with
// Boyer-Moore-Horspool after their backslash escapes are resolved.
#include <cstdlib>
#include <cstring>

#include "engines/relish/relish.h"
#include "engines/relish/relish_scan.h"
#include "foundation/vq_bm.h"
#include "foundation/vq_regex.h"

namespace {

// Both compile functions report this same text, and they return null before anything has been
// allocated.
constexpr char k_empty[] = "pattern cannot be empty";

// ---- Regular expressions ----

void *regex_compile(const vq_string *pattern, uint8_t options, const char **message) {
    *message = nullptr;
    if (pattern->len == 0) {
        *message = k_empty;
        return nullptr;
    }
    // The search covers the stated length, so a zero byte anywhere in the pattern is found. PCRE's
    // classic compile call takes a zero-terminated string, which such a byte would cut short.
    if (memchr(pattern->data, 0, pattern->len)) {
        *message = "regular expression cannot contain literal NULL byte";
        return nullptr;
    }
    vq_regex_options o;
    vq_regex_options_init(&o);
    o.multiline = true;
    o.dotall = true;
    o.caseless = (options & RELISH_MATCH_CASELESS) != 0;
    o.utf8 = (options & RELISH_MATCH_UTF8) != 0;
    vq_regex_error error{};
    vq_regex *regex = vq_regex_compile_string(pattern, &o, &error);
    // On failure the caller gets null together with the compiler's message; on success the message
    // stays null.
    if (!regex) *message = error.message;
    return regex;
}

void regex_free(void *matcher) {
    vq_regex_free(static_cast<vq_regex *>(matcher));
}

void regex_info(const void *matcher, relish_matcher_info *out) {
    const vq_regex *regex = static_cast<const vq_regex *>(matcher);
    out->captures = regex->capture_count;
    // The size is in bytes, while ovector_len counts ints: 30 entries give 120 bytes where an int
    // takes four.
    out->vector_bytes = regex->ovector_len * sizeof(int);
    out->utf8 = regex->utf8_mode ? 1 : 0;
}

// Sorts the return codes of regex_exec that are neither a match nor a plain no-match. A code
// without a case of its own, zero included, becomes RELISH_EXEC_OTHER.
uint32_t exec_code(int rc) {
    switch (rc) {
        case PCRE_ERROR_MATCHLIMIT:
            return RELISH_EXEC_MATCH_LIMIT;
        case PCRE_ERROR_RECURSIONLIMIT:
            return RELISH_EXEC_RECURSION_LIMIT;
        case PCRE_ERROR_JIT_STACKLIMIT:
            return RELISH_EXEC_STACK_LIMIT;
        case PCRE_ERROR_BADUTF8:
        // A start inside a character or past the searched length only skips the object.
        case PCRE_ERROR_BADUTF8_OFFSET:
        case PCRE_ERROR_BADOFFSET:
            return RELISH_EXEC_BAD_UTF8;
        default:
            return RELISH_EXEC_OTHER;
    }
}

bool regex_exec(const void *matcher, int *vector, const vq_string *subject, uint64_t start, relish_scan *scan,
                bool content_utf8, relish_exec_result *out, vq_string *captures) {
    const vq_regex *regex = static_cast<const vq_regex *>(matcher);
    int mode = content_utf8 ? VQ_REGEX_MODE_VALID_UTF8 : 0;
    int rc = vq_regex_exec(regex, subject, mode, static_cast<size_t>(start), vector);
    // A positive result means a match, with the bounds of the whole match in the first two vector
    // entries. They are offsets from subject->data, not from start: 4 and 9 give a match at data +
    // 4 that is 5 bytes long.
    if (rc > 0) {
        // This code is stored for a match as well, so only the return value tells a match from a
        // miss.
        out->code = RELISH_EXEC_NO_MATCH;
        out->match = subject->data + vector[0];
        out->length = static_cast<uint64_t>(vector[1] - vector[0]);
        out->captures = vq_regex_ovector_to_slices(rc, vector, subject->data, captures);
        return true;
    }
    out->match = nullptr;
    out->length = 0;
    out->captures = 0;
    if (rc == PCRE_ERROR_NOMATCH) {
        out->code = RELISH_EXEC_NO_MATCH;
        return false;
    }
    // Reached for errors only, since an ordinary miss has already returned without a warning.
    relish_scan_warn(scan, "pcre_exec() returned error code %d", rc);
    out->code = exec_code(rc);
    return false;
}

// ---- Literals ----

struct literal {
    // Owned by this struct and released in literal_free before the struct itself.
    vq_bm *bm;
    // Counts bytes after the escapes are resolved, so the five characters \x41b give 2.
    // literal_exec reports it as the match length.
    uint64_t length;
};

// Resolves \\, \n, \r, \t and \xHH into out (room for the pattern's length); null or a message.
const char *unescape(const vq_string *pattern, char *out, size_t *length) {
    // Each escape reads at least two characters and writes one, so n never overtakes i and a
    // buffer of pattern->len bytes is enough.
    size_t n = 0;
    for (size_t i = 0; i < pattern->len; ++i) {
        char c = pattern->data[i];
        if (c != '\\') {
            out[n++] = c;
            continue;
        }
        // Steps onto the character after the backslash, and checks the end before that character
        // is read.
        if (++i == pattern->len) return "invalid escape sequence: backslash appears at end of pattern";
        switch (pattern->data[i]) {
            case '\\':
                out[n++] = '\\';
                break;
            case 'n':
                out[n++] = '\n';
                break;
            case 'r':
                out[n++] = '\r';
                break;
            case 't':
                out[n++] = '\t';
                break;
            case 'x': {
                // A missing digit counts as -1, just like a wrong one, so a pattern ending in \x4
                // is rejected without reading past its end.
                int hi = i + 1 < pattern->len ? vq_hex_value(static_cast<unsigned char>(pattern->data[i + 1])) : -1;
                int lo = i + 2 < pattern->len ? vq_hex_value(static_cast<unsigned char>(pattern->data[i + 2])) : -1;
                if (hi < 0 || lo < 0) return "invalid escape sequence: \"\\x\" must be followed by two hexadecimal digits";
                // For \x4a, hi is 4 and lo is 10, which gives byte 74.
                out[n++] = static_cast<char>(hi * 16 + lo);
                // Skips the two digits; the loop's own increment then moves past the last one.
                i += 2;
                break;
            }
            default:
                return "invalid escape sequence";
        }
    }
    *length = n;
    return nullptr;
}

void *literal_compile(const vq_string *pattern, uint8_t options, const char **message) {
    *message = nullptr;
    if (pattern->len == 0) {
        *message = k_empty;
        return nullptr;
    }
    char *bytes = static_cast<char *>(malloc(pattern->len));
    // Null with a null message marks a failure that is not the pattern's fault, here a lack of
    // memory.
    if (!bytes) return nullptr;
    size_t length = 0;
    *message = unescape(pattern, bytes, &length);
    literal *l = nullptr;
    if (!*message) {
        l = static_cast<literal *>(malloc(sizeof(literal)));
        // A pattern of escapes always resolves to at least one byte.
        if (l && vq_bm_create(&l->bm, bytes, length, (options & RELISH_MATCH_CASELESS) ? 1 : 0) == 1) {
            l->length = length;
        } else {
            // Handles both a failed allocation, where l is null, and a failed vq_bm_create. The
            // message stays null in either case.
            free(l);
            l = nullptr;
        }
    }
    free(bytes);
    return l;
}

void literal_free(void *matcher) {
    literal *l = static_cast<literal *>(matcher);
    // Null has to be caught here because the next line reads l->bm.
    if (!l) return;
    vq_bm_free(l->bm);
    free(l);
}

// Literals have no capture groups and literal_exec ignores its vector, so no space is asked for.
void literal_info(const void *, relish_matcher_info *out) {
    *out = relish_matcher_info{0, 0, 0};
}

bool literal_exec(const void *matcher, int *, const vq_string *subject, uint64_t start, relish_scan *, bool,
                  relish_exec_result *out, vq_string *) {
    const literal *l = static_cast<const literal *>(matcher);
    out->code = RELISH_EXEC_NO_MATCH;
    out->match = nullptr;
    out->length = 0;
    out->captures = 0;
    // Must precede the subtraction below, which is unsigned: a start of 12 in a 10-byte subject
    // would wrap to a huge length. An empty subject also ends here.
    if (start >= subject->len) return false;
    const char *hit = vq_bm_search(l->bm, subject->data + start, static_cast<size_t>(subject->len - start));
    if (!hit) return false;
    // Points into the subject itself, so it is valid only as long as the subject's data.
    out->match = hit;
    out->length = l->length;
    return true;
}

}  // namespace

// A matcher must go back to the table whose compile made it, because the other functions cast the
// void pointer without checking its type.
const relish_matcher_ops relish_regex_ops = {
    .compile = regex_compile,
    .free = regex_free,
    .info = regex_info,
    .exec = regex_exec,
};

const relish_matcher_ops relish_literal_ops = {
    .compile = literal_compile,
    .free = literal_free,
    .info = literal_info,
    .exec = literal_exec,
};
