/*
 * Cuts line formats in place and builds name/value lists from them. The vq_kvtok functions work on
 * two levels: one call cuts a line and leaves pair at its start, then repeated pair calls cut that
 * line until they return 1, so a text and a line must be set up before pairs are asked for. Both
 * levels go through vq_strtok, whose position lives in the caller's cursor. The list parser runs
 * this loop over a private copy and duplicates each name and value, because the cut strings die
 * with the tokenizer.
 */
#include "foundation/vq_kvtok.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "foundation/vq_safestr.h"
#include "foundation/vq_string.h"

namespace {

inline bool is_space(char c) {
    return (vq_ctype[static_cast<unsigned char>(c)] & VQ_CTYPE_SPACE) != 0;
}

// Membership table of a NUL-terminated separator set (NUL itself is never a member).
struct ByteSet {
    bool in[256] = {};
    explicit ByteSet(const char *set) {
        if (set)
            for (; *set; ++set) in[static_cast<unsigned char>(*set)] = true;
    }
    bool has(char c) const { return in[static_cast<unsigned char>(c)]; }
};

// Skips leading space and writes a NUL over trailing space; returns the first kept byte.
char *trim(char *s) {
    while (is_space(*s)) ++s;
    // The end is looked up after the leading skip, so an all-space string has end equal to s and
    // becomes empty.
    char *end = s + strlen(s);
    while (end > s && is_space(end[-1])) --end;
    *end = 0;
    return s;
}

// Also takes half-built entries: calloc in vq_kvlist_parse leaves strings that were not duplicated
// null, and free ignores null.
void free_entry(void *data) {
    vq_kvlist_entry *e = static_cast<vq_kvlist_entry *>(data);
    if (!e) return;
    free(e->name);
    free(e->value);
    free(e);
}

}  // namespace

// Runs of separators give no empty tokens: "a;;b" cut at ';' gives "a" with the cursor on ";b",
// then "b" with the cursor null.
char *vq_strtok(char **cursor, const char *separators, char *out_sep) {
    if (out_sep) *out_sep = 0;
    if (!cursor || !*cursor) return nullptr;
    ByteSet seps(separators);
    char *p = *cursor;
    while (*p && seps.has(*p)) ++p;
    if (!*p) {
        *cursor = nullptr;
        return nullptr;
    }
    char *token = p;
    while (*p && !seps.has(*p)) ++p;
    if (*p) {
        if (out_sep) *out_sep = *p;
        *p = 0;
        *cursor = p + 1;
    } else {
        *cursor = nullptr;
    }
    return token;
}

// The arguments are read with fixed types, so the closing null has to be passed as a const char *
// and each size as an int.
int vq_split_fields(const char *text, ...) {
    if (!text) return 0;
    va_list ap;
    va_start(ap, text);
    vq_tokenizer tk;
    vq_tokenizer_init(&tk, text, strlen(text));
    int filled = 0;
    for (;;) {
        const char *seps = va_arg(ap, const char *);
        if (!seps) break;
        char *buffer = va_arg(ap, char *);
        int size = va_arg(ap, int);
        size_t len = 0;
        const char *token = vq_tokenizer_next(&tk, &len, seps);
        if (!token) break;
        while (len && is_space(*token)) {
            ++token;
            --len;
        }
        // A token needs room for its NUL: size 4 takes up to 3 bytes. The check follows the space
        // skip, so leading space does not count.
        if (!buffer || size <= 0 || len >= static_cast<size_t>(size)) break;
        vq_strlncpy(buffer, static_cast<size_t>(size), token, len);
        ++filled;
    }
    va_end(ap);
    return filled;
}

int vq_next_assignment(char **cursor, char **name, char **value, char nv_sep, char line_sep,
                       const char *quotes) {
    if (name) *name = nullptr;
    if (value) *value = nullptr;
    if (!cursor || !*cursor || !**cursor) return 0;
    bool quoted = quotes && quotes[0] && quotes[1];
    char open = quoted ? quotes[0] : 0, close = quoted ? quotes[1] : 0;

    char *line = *cursor, *p = line;
    // Counts open quotes. line_sep cuts at depth 0 or below, so a stray closing byte does not hold
    // the line open, while an unclosed opening byte carries it to the end of the text.
    long long depth = 0;
    for (; *p; ++p) {
        char c = *p;
        if (c == line_sep && depth <= 0) break;
        if (!quoted) continue;
        if (open == close) {
            // Equal bytes open and close in turn.
            if (c == open) depth = depth > 0 ? 0 : 1;
        } else if (c == open) {
            ++depth;
        } else if (c == close) {
            --depth;
        }
    }
    if (*p) {
        *p = 0;
        *cursor = p + 1;
    } else {
        *cursor = p;
    }

    // The guard matters because strchr with a zero byte would return the terminator. The search
    // takes no notice of quotes.
    char *sep = nv_sep ? strchr(line, nv_sep) : nullptr;
    if (!sep) {
        char *n = trim(line);
        if (*n && name) *name = n;
        return 1;
    }
    *sep = 0;
    char *n = trim(line);
    char *v = trim(sep + 1);
    // Unwrapping follows trimming and the inside is not trimmed again: "{ x }" gives " x ". A lone
    // opening byte stays as the value.
    if (quoted && v[0] == open && v[1]) {
        ++v;
        size_t len = strlen(v);
        if (len && v[len - 1] == close) v[len - 1] = 0;
    }
    if (name) *name = n;
    if (value) *value = v;
    return 1;
}

int vq_kvtok_init(vq_kvtok *tok, char nv_sep, char pair_sep, char line_sep) {
    if (!tok) return 1;
    // Clears whatever the record held without releasing it, so a used tokenizer must go through
    // vq_kvtok_free first. The zero fill also makes empty an empty string.
    memset(tok, 0, sizeof *tok);
    tok->nv_sep = nv_sep;
    tok->pair_sep = pair_sep;
    tok->line_sep = line_sep;
    tok->separators = static_cast<char *>(malloc(3));
    if (!tok->separators) return 1;
    tok->separators[0] = pair_sep;
    tok->separators[1] = line_sep;
    tok->separators[2] = 0;
    return 0;
}

int vq_kvtok_set_text(vq_kvtok *tok, char *text, vq_kvtok_release_fn release) {
    if (!tok || !text) return 1;
    // The old text is released before the new one is stored, so with a release function set the
    // two must be different buffers.
    if (tok->text && tok->release) tok->release(tok->text);
    tok->text = text;
    tok->release = release;
    tok->line = text;
    tok->pair = nullptr;
    tok->comment = 0;
    return 0;
}

int vq_kvtok_next_line(vq_kvtok *tok, int *comment) {
    if (comment) *comment = 0;
    if (!tok) return 1;
    tok->pair = nullptr;
    tok->comment = 0;
    char *p = tok->line;
    if (!p) return 1;
    while (*p && (is_space(*p) || *p == tok->line_sep)) ++p;
    if (!*p) {
        tok->line = nullptr;
        return 1;
    }
    tok->comment = *p == '#';
    // pair is set before the cut; vq_strtok below then writes the NUL that ends this line and
    // keeps the pair calls out of the next one.
    tok->pair = tok->comment ? p + 1 : p;
    if (comment) *comment = static_cast<int>(tok->comment);
    char seps[2] = {tok->line_sep, 0};
    tok->line = p;
    vq_strtok(&tok->line, seps, nullptr);
    return 0;
}

int vq_kvtok_next_pair(vq_kvtok *tok, char **name, char **value) {
    if (name) *name = nullptr;
    if (value) *value = nullptr;
    if (!tok || !tok->pair) return 1;
    if (tok->comment) {
        if (name) *name = tok->pair;
        if (value) *value = tok->pair;
        tok->pair = nullptr;
        return 0;
    }
    // Without this skip, blanks after the last pair_sep, as in "a=1& ", would come out as one
    // more, empty pair.
    char *p = tok->pair;
    while (is_space(*p)) ++p;
    tok->pair = p;
    char *item = vq_strtok(&tok->pair, tok->separators, nullptr);
    if (!item) return 1;
    char *n, *v;
    if (tok->nv_sep && item[0] == tok->nv_sep) {
        n = &tok->empty;
        v = item + 1;
    } else {
        char *sep = tok->nv_sep ? strchr(item, tok->nv_sep) : nullptr;
        n = item;
        if (sep) {
            *sep = 0;
            v = sep + 1;  // a further separator belongs to the value
        } else {
            v = &tok->empty;
        }
    }
    n = trim(n);
    v = trim(v);
    if (name) *name = *n ? n : &tok->empty;
    if (value) *value = *v ? v : &tok->empty;
    return 0;
}

void vq_kvtok_free(vq_kvtok *tok) {
    if (!tok) return;
    if (tok->text && tok->release) tok->release(tok->text);
    free(tok->separators);
    memset(tok, 0, sizeof *tok);
}

vq_kvlist *vq_kvlist_new() {
    return static_cast<vq_kvlist *>(calloc(1, sizeof(vq_kvlist)));
}

int vq_kvlist_parse(vq_kvlist *list, const char *text) {
    if (!list || !text) return 1;
    char *copy = vq_strdup(text);
    if (!copy) return 1;
    vq_kvtok tok;
    if (vq_kvtok_init(&tok, '=', '&', '\n') != 0) {
        free(copy);
        vq_kvtok_free(&tok);
        return 1;
    }
    // From here the tokenizer owns copy and vq_kvtok_free releases it; after a failed init it
    // still belonged to this function.
    vq_kvtok_set_text(&tok, copy, free);
    int rc = 0;
    int comment = 0;
    while (rc == 0 && vq_kvtok_next_line(&tok, &comment) == 0) {
        if (comment) continue;
        char *name, *value;
        while (vq_kvtok_next_pair(&tok, &name, &value) == 0) {
            vq_kvlist_entry *e = static_cast<vq_kvlist_entry *>(calloc(1, sizeof *e));
            if (e) {
                e->name = vq_strdup(name);
                e->value = vq_strdup(value);
            }
            if (!e || !e->name || !e->value ||
                vq_clist_insert(&list->head, VQ_CLIST_FRONT, nullptr, e) != 0) {
                free_entry(e);
                rc = 1;
                break;
            }
        }
    }
    vq_kvtok_free(&tok);
    return rc;
}

int vq_kvlist_get(const vq_kvlist *list, const char *name, const char **value) {
    if (value) *value = nullptr;
    if (!list || !list->head || !name) return 1;
    const vq_clist *node = list->head;
    do {
        const vq_kvlist_entry *e = static_cast<const vq_kvlist_entry *>(node->data);
        if (e && strcmp(e->name, name) == 0) {
            if (value) *value = e->value;
            return 0;
        }
        // The list is walked as a ring: reaching head again ends it, as does a null link.
        node = node->next;
    } while (node && node != list->head);
    // No match still returns 0, so callers tell a missing name by the null value.
    return 0;
}

int vq_kvlist_clear(vq_kvlist *list) {
    if (!list || !list->head) return 1;
    vq_clist_free(list->head, free_entry);
    list->head = nullptr;
    return 0;
}

void vq_kvlist_free(vq_kvlist *list) {
    if (!list) return;
    vq_kvlist_clear(list);
    free(list);
}
