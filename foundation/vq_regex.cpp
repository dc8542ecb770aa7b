#include "foundation/vq_regex.h"

#include <cstdlib>
#include <cstring>

namespace {

// Backtracking work allowed per match attempt (the library's own default, set explicitly so
// that a differently built library cannot lift it).
constexpr unsigned long kMatchLimit = 10000000;
// The interpreter's match() uses 496 bytes of machine stack per nesting level (measured once
// with pcre_exec's -999 frame probe on 8.39; the library is not instrumented, so sanitizer
// builds use the same). 250 levels take about 121 KiB: a 256 KiB thread stack keeps half of
// itself for the callers, sanitizer redzones included.
constexpr unsigned long kRecursionLimit = 250;
// JIT backtracking runs on a heap stack of its own, one per thread.
constexpr int kJitStackStart = 32 * 1024;
constexpr int kJitStackMax = 1024 * 1024;

constexpr size_t kMaxSubject = 0x7FFFFFFF;
// Patterns with fewer groups than this match with their vectors on the stack.
constexpr size_t kStackGroups = 16;

struct jit_stack_slot {
    pcre_jit_stack *stack = nullptr;
    ~jit_stack_slot() {
        if (stack != nullptr) pcre_jit_stack_free(stack);
    }
};
thread_local jit_stack_slot tls_jit_stack;

// Called by the library at every JIT match; a null answer makes it use a small stack of its
// own on the machine stack, so a failed allocation only limits that match.
pcre_jit_stack *thread_jit_stack(void *) {
    if (tls_jit_stack.stack == nullptr)
        tls_jit_stack.stack = pcre_jit_stack_alloc(kJitStackStart, kJitStackMax);
    return tls_jit_stack.stack;
}

void set_error(vq_regex_error *error, const char *message, const char *position) {
    if (error == nullptr) return;
    error->message = message;
    error->position = position;
}

int exec_flags(const vq_regex *regex, bool skip_check) {
    return static_cast<int>(regex->exec_options) | (skip_check && regex->utf8_mode ? PCRE_NO_UTF8_CHECK : 0);
}

// A full vector always holds every group, so the library's "vector too small" cannot happen;
// should it, every group it filled is used. \K inside a lookahead can report a match that ends
// before it starts: it is taken as the empty match at its start, so no slice runs backwards and
// the search still moves on.
int run(const vq_regex *regex, const char *subject, size_t len, size_t start, int flags, int *ovector) {
    int ovlen = static_cast<int>(regex->ovector_len);
    int rc = pcre_exec(regex->code, regex->extra, subject, static_cast<int>(len), static_cast<int>(start),
                       flags, ovector, ovlen);
    if (rc >= 0 && ovector[1] < ovector[0]) ovector[1] = ovector[0];
    return rc == 0 ? ovlen / 3 : rc;
}

}  // namespace

void vq_regex_options_init(vq_regex_options *options) {
    if (options != nullptr) *options = vq_regex_options{};
}

vq_regex *vq_regex_compile(const char *pattern, const vq_regex_options *options, vq_regex_error *error) {
    set_error(error, nullptr, nullptr);
    if (pattern == nullptr) {
        set_error(error, "no pattern supplied", nullptr);
        return nullptr;
    }
    vq_regex_options opts{};
    if (options != nullptr) opts = *options;
    int flags = 0;
    if (opts.utf8) {
        flags |= PCRE_UTF8;
        if (opts.ucp) flags |= PCRE_UCP;
    }
    if (opts.caseless) flags |= PCRE_CASELESS;
    if (opts.multiline) flags |= PCRE_MULTILINE;
    if (opts.ungreedy) flags |= PCRE_UNGREEDY;
    if (opts.dotall) flags |= PCRE_DOTALL;

    const char *message = nullptr;
    int offset = 0;
    pcre *code = pcre_compile(pattern, flags, &message, &offset, nullptr);
    if (code == nullptr) {
        set_error(error, message, offset >= 0 ? pattern + offset : nullptr);
        return nullptr;
    }
    message = nullptr;
    pcre_extra *extra = pcre_study(code, PCRE_STUDY_JIT_COMPILE | PCRE_STUDY_EXTRA_NEEDED, &message);
    if (message != nullptr || extra == nullptr) {
        // Without a message the library ran out of memory.
        set_error(error, message, nullptr);
        pcre_free_study(extra);
        pcre_free(code);
        return nullptr;
    }
    extra->flags |= PCRE_EXTRA_MATCH_LIMIT | PCRE_EXTRA_MATCH_LIMIT_RECURSION;
    extra->match_limit = kMatchLimit;
    extra->match_limit_recursion = kRecursionLimit;
    pcre_assign_jit_stack(extra, thread_jit_stack, nullptr);

    int captures = 0;
    unsigned long compiled_options = 0;
    vq_regex *regex = static_cast<vq_regex *>(malloc(sizeof(vq_regex)));
    if (regex == nullptr || pcre_fullinfo(code, extra, PCRE_INFO_CAPTURECOUNT, &captures) != 0 ||
        pcre_fullinfo(code, extra, PCRE_INFO_OPTIONS, &compiled_options) != 0 || captures < 0) {
        free(regex);
        pcre_free_study(extra);
        pcre_free(code);
        return nullptr;
    }
    regex->code = code;
    regex->extra = extra;
    regex->options = opts;
    regex->exec_options = 0;
    regex->capture_count = static_cast<size_t>(captures);
    regex->ovector_len = 3 * (regex->capture_count + 1);
    regex->utf8_mode = (compiled_options & PCRE_UTF8) != 0;
    return regex;
}

vq_regex *vq_regex_compile_string(const vq_string *pattern, const vq_regex_options *options,
                                  vq_regex_error *error) {
    set_error(error, nullptr, nullptr);
    if (pattern == nullptr || (pattern->data == nullptr && pattern->len > 0)) {
        set_error(error, "no pattern supplied", nullptr);
        return nullptr;
    }
    const char *nul =
        pattern->len > 0 ? static_cast<const char *>(memchr(pattern->data, 0, pattern->len)) : nullptr;
    if (nul != nullptr) {
        set_error(error, "pattern cannot contain literal NULL byte", nul);
        return nullptr;
    }
    char *text = vq_string_to_cstr(pattern);
    if (text == nullptr) return nullptr;
    vq_regex *regex = vq_regex_compile(text, options, error);
    if (regex == nullptr && error != nullptr && error->position != nullptr)
        error->position = pattern->data + (error->position - text);
    free(text);
    return regex;
}

size_t vq_regex_ovector_to_slices(int rc, const int *ovector, const char *subject_start, vq_string *slices) {
    if (rc <= 1) return 0;
    size_t n = static_cast<size_t>(rc - 1);
    if (ovector == nullptr || slices == nullptr) return n;
    for (size_t i = 0; i < n; i++) {
        int s = ovector[2 * (i + 1)], e = ovector[2 * (i + 1) + 1];
        if (s < 0 || e < s)
            slices[i] = vq_string{nullptr, 0};
        else
            slices[i] = vq_string{subject_start + s, static_cast<size_t>(e - s)};
    }
    return n;
}

bool vq_regex_match(const vq_regex *regex, const vq_string *subject, int mode, size_t start, int *ovector,
                    vq_string *match, vq_regex_captures *captures) {
    if (regex == nullptr || subject == nullptr || (subject->data == nullptr && subject->len > 0))
        return false;
    size_t len = subject->len < kMaxSubject ? subject->len : kMaxSubject;
    if (start > len) return false;
    const char *base = subject->data != nullptr ? subject->data : "";

    int stack_vector[3 * kStackGroups];
    int *heap = nullptr;
    int *ov = ovector;
    if (ov == nullptr) {
        if (regex->capture_count < kStackGroups) {
            ov = stack_vector;
        } else {
            heap = static_cast<int *>(malloc(regex->ovector_len * sizeof(int)));
            if (heap == nullptr) return false;
            ov = heap;
        }
    }
    int rc = run(regex, base, len, start, exec_flags(regex, mode == VQ_REGEX_MODE_VALID_UTF8), ov);
    if (rc > 0) {
        if (match != nullptr) *match = vq_string{base + ov[0], static_cast<size_t>(ov[1] - ov[0])};
        if (captures != nullptr) captures->count = vq_regex_ovector_to_slices(rc, ov, base, captures->slices);
    }
    free(heap);
    return rc > 0;
}

int vq_regex_exec(const vq_regex *regex, const vq_string *subject, int mode, size_t start, int *ovector) {
    if (regex == nullptr || subject == nullptr || ovector == nullptr ||
        (subject->data == nullptr && subject->len > 0))
        return PCRE_ERROR_NULL;
    size_t len = subject->len < kMaxSubject ? subject->len : kMaxSubject;
    if (start > len) return PCRE_ERROR_BADOFFSET;
    const char *base = subject->data != nullptr ? subject->data : "";
    return run(regex, base, len, start, exec_flags(regex, mode == VQ_REGEX_MODE_VALID_UTF8), ovector);
}

bool vq_regex_foreach_match(const vq_regex *regex, const vq_string *subject, int mode, size_t start,
                            vq_regex_match_fn callback, vq_regex_match_fn first_callback, void *user,
                            size_t *out_count, vq_string *out_last, vq_string *out_rest) {
    if (out_count != nullptr) *out_count = 0;
    if (out_last != nullptr) *out_last = vq_string{nullptr, 0};
    if (out_rest != nullptr) *out_rest = subject != nullptr ? *subject : vq_string{nullptr, 0};
    if (regex == nullptr || subject == nullptr || callback == nullptr ||
        (subject->data == nullptr && subject->len > 0))
        return false;
    size_t len = subject->len < kMaxSubject ? subject->len : kMaxSubject;
    if (start > len) return false;
    const char *base = subject->data != nullptr ? subject->data : "";

    // Capture slices and output vector in one block: on the stack for small patterns.
    vq_string stack_slices[kStackGroups];
    int stack_vector[3 * kStackGroups];
    vq_string *slices = stack_slices;
    int *ov = stack_vector;
    void *heap = nullptr;
    if (regex->capture_count >= kStackGroups) {
        size_t n = regex->capture_count;
        if (n > (SIZE_MAX / 2) / sizeof(vq_string) || regex->ovector_len > (SIZE_MAX / 2) / sizeof(int))
            return false;
        heap = malloc(n * sizeof(vq_string) + regex->ovector_len * sizeof(int));
        if (heap == nullptr) return false;
        slices = static_cast<vq_string *>(heap);
        ov = reinterpret_cast<int *>(slices + n);
    }

    int flags = exec_flags(regex, mode == VQ_REGEX_MODE_VALID_UTF8);
    size_t pos = start, prev_end = start, count = 0;
    vq_string last{nullptr, 0};
    bool result = true;
    for (;;) {
        int rc = run(regex, base, len, pos, flags, ov);
        if (rc < 0) {
            if (rc == PCRE_ERROR_NOMEMORY) result = false;
            break;
        }
        size_t ms = static_cast<size_t>(ov[0]), me = static_cast<size_t>(ov[1]);
        vq_string m{base + ms, me - ms};
        vq_regex_captures caps{slices, vq_regex_ovector_to_slices(rc, ov, base, slices)};
        vq_string between{base + prev_end, ms - prev_end};
        count++;
        vq_regex_match_fn fn = count == 1 && first_callback != nullptr ? first_callback : callback;
        result = fn(&m, &caps, &between, count, user);
        last = m;
        prev_end = me;
        if (!result || ms >= len) break;
        pos = me;
        if (me == ms) {
            // Past an empty match by one character: never into the middle of a UTF-8 sequence,
            // which the unchecked searches below would misread.
            pos++;
            if (regex->utf8_mode)
                while (pos < len && (static_cast<unsigned char>(base[pos]) & 0xC0) == 0x80) pos++;
        }
        // The first search checked the whole subject (or the caller vouched for it).
        flags = exec_flags(regex, true);
    }
    free(heap);
    if (out_count != nullptr) *out_count = count;
    if (out_last != nullptr) *out_last = last;
    if (out_rest != nullptr && count > 0) *out_rest = vq_string{base + prev_end, subject->len - prev_end};
    return result;
}

size_t vq_regex_capture_count(const vq_regex *regex) {
    return regex != nullptr ? regex->capture_count : 0;
}

bool vq_regex_group_number(const vq_regex *regex, const char *name, int *number) {
    if (regex == nullptr || name == nullptr || number == nullptr) return false;
    int n = pcre_get_stringnumber(regex->code, name);
    if (n <= 0) return false;
    *number = n;
    return true;
}

const vq_regex_options *vq_regex_options_get(const vq_regex *regex) {
    return regex != nullptr ? &regex->options : nullptr;
}

int *vq_regex_ovector_alloc(const vq_regex *regex) {
    if (regex == nullptr || regex->ovector_len > SIZE_MAX / sizeof(int)) return nullptr;
    return static_cast<int *>(malloc(regex->ovector_len * sizeof(int)));
}

void vq_regex_free(vq_regex *regex) {
    if (regex == nullptr) return;
    pcre_free_study(regex->extra);
    pcre_free(regex->code);
    free(regex);
}
