// libFuzzer target: any bytes as HTML, walked by the tokenizer with refusals at the points the
// input chooses, checking that every event lies inside the text and that the events tile it; the
// character-reference readers run at every '&' and ';'.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "analysis/html_tokenizer.h"

namespace {

struct Walk {
    const char *first;
    const char *last;
    const char *next;   // where the next tiling event must start
    uint64_t refusals;  // bit n: refuse the n-th call once
    uint32_t calls;
    bool repeat;  // the previous call was refused: the same event comes again
};

void check(bool ok) {
    if (!ok) abort();
}

void inside(const Walk *w, const char *p, size_t n) {
    check(p >= w->first && p <= w->last && n <= static_cast<size_t>(w->last - p));
}

bool answer(Walk *w) {
    uint32_t n = w->calls++;
    if (w->repeat) {
        w->repeat = false;
        return true;
    }
    if (n < 64 && (w->refusals >> n) & 1) {
        w->repeat = true;
        return false;
    }
    return true;
}

bool tile(Walk *w, const char *p, size_t n) {
    inside(w, p, n);
    bool ok = answer(w);
    if (ok) {
        check(p == w->next);
        w->next = p + n;
    }
    return ok;
}

bool on_token(const html_token *t, void *u) {
    return tile(static_cast<Walk *>(u), t->start, t->length);
}

bool on_tag_start(const html_tag *tag, void *u) {
    Walk *w = static_cast<Walk *>(u);
    inside(w, tag->start, tag->length);
    inside(w, tag->name.data, tag->name.len);
    check(tag->name.len > 0 || tag->prefix.len > 0);
    return answer(w);
}

bool on_tag_end(const html_tag *tag, void *u) {
    return tile(static_cast<Walk *>(u), tag->start, tag->length);
}

bool on_attribute(const html_attribute *a, const html_tag *tag, void *u) {
    Walk *w = static_cast<Walk *>(u);
    inside(w, a->start, a->length);
    inside(w, a->name.data, a->name.len);
    if (a->value) inside(w, a->value, static_cast<size_t>(a->value_length));
    html_attribute_is_url(tag, a);
    return answer(w);
}

void check_ref(const html_char_ref &r, const char *lower, const char *end) {
    check(r.start >= lower && r.length <= static_cast<size_t>(end - r.start) && r.code_point < 0x110000);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const int trie = vq_html_tag_trie_acquire();
    if (trie != 0 || size < 8) return 0;
    uint64_t refusals;
    memcpy(&refusals, data, 8);
    data += 8;
    size -= 8;
    // An exact-size copy, so reads past the text are caught.
    char *text = static_cast<char *>(malloc(size ? size : 1));
    if (!text) return 0;
    if (size) memcpy(text, data, size);
    const char *end = text + size;

    static const html_tokenizer_ops ops = {on_token,   on_token,     on_token, on_tag_start,
                                           on_tag_end, on_attribute, on_token};
    html_tokenizer t;
    vq_string s{text, size};
    html_tokenizer_init(&t, &s);
    t.describe_unknown_tags = refusals & 1;
    Walk w{text, end, text, refusals >> 1, 0, false};
    int rc;
    int rounds = 0;
    while ((rc = html_tokenize(&t, &ops, &w)) == 1) check(++rounds <= 64);
    check(rc == 0 && w.next == end);

    html_char_ref ref;
    for (const char *p = text; p < end; ++p) {
        if (*p == '&' && html_char_ref_at(p, end, &ref)) check_ref(ref, p, end);
        if (*p == ';' && html_char_ref_before(p + 1, text, &ref)) check_ref(ref, text, p + 1);
    }
    const char *p = text;
    const char *after;
    while (html_char_ref_find(p, end, &ref, &after)) {
        check_ref(ref, p, end);
        check(after > p && after <= end);
        p = after;
    }
    free(text);
    return 0;
}
