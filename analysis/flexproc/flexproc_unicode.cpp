/*
 * Runs the text steps of a sequence over the current item's bytes: charset conversion,
 * normalization, UTF-8 validation, case mapping, transliteration, confusable skeletons, ASCII
 * look-alike replacement and punycode for host names. A parse function first turns a step's
 * arguments into a heap record, which evaluation hands back to the operator and the matching free
 * function releases. An operator returns true both when it changes the item and when it leaves it
 * alone, and false when it could not finish. The transliterator record changes during evaluation,
 * so its registry of per-thread clones is guarded by a lock.
 */
#include "analysis/flexproc/flexproc_unicode.h"

#include <unicode/translit.h>
#include <unicode/unistr.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "analysis/flexproc/flexproc_eval.h"
#include "analysis/pinnix_mime_tree.h"
#include "foundation/vq_cpmap.h"
#include "foundation/vq_rewriter.h"
#include "foundation/vq_unicode.h"
#include "foundation/vq_utf8.h"

namespace {

// ICU takes lengths as int32_t. Operators that hand content to ICU let longer content pass
// unchanged, which keeps the later casts to int32_t in range.
constexpr size_t kIcuMax = INT32_MAX;

// The part's charset for a mimepart item of a discrete part that has one, else empty.
vq_string part_charset(const flexproc_item *item, const flexproc_ctx *ctx) {
    if (item->kind != PINNIX_OBJECT_MIME_PART) return vq_string{nullptr, 0};
    const pinnix_mime_part *part = flexproc_ctx_part(ctx);
    // The discrete data is read only after the class says that the part holds it.
    if (!part || part->part_class != PINNIX_MIME_DISCRETE) return vq_string{nullptr, 0};
    return part->data.discrete.charset;
}

// Installs a malloc'd result as the item's content, unless it equals the content: then the
// item passes by identity and the buffer is freed.
bool install(flexproc_ctx *ctx, char *buffer, size_t length, size_t capacity) {
    // The buffer belongs to this function from here on: it is freed or handed to the context, and
    // callers must not touch it afterwards.
    const vq_string &content = ctx->item->content;
    // The length test comes first so that memcmp is not called for two empty strings, whose
    // pointers may be null.
    if (length == content.len && (length == 0 || memcmp(buffer, content.data, length) == 0)) {
        free(buffer);
        return true;
    }
    // Non-empty content that became empty needs no buffer of its own, so a zero-length view at the
    // old content's start takes its place.
    if (length == 0) {
        free(buffer);
        return flexproc_ctx_set_view(ctx, content.data, 0);
    }
    return flexproc_ctx_set_owned(ctx, buffer, length, capacity);
}

// Length of the well-formed UTF-8 sequence at s (at most avail bytes), 0 when none starts there.
size_t wellformed_len(const unsigned char *s, size_t avail) {
    // Reads the first byte unconditionally, so avail must be at least 1.
    unsigned char c = s[0];
    if (c < 0x80) return 1;
    // The lead byte gives the expected length. Continuation bytes and C0/C1 (below 0xC2) start
    // nothing, and neither do bytes from 0xF5 up, which would lie beyond U+10FFFF.
    size_t len = c < 0xC2 ? 0 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : c < 0xF5 ? 4 : 0;
    if (len == 0 || len > avail) return 0;
    const char *p = reinterpret_cast<const char *>(s);
    // The lead byte says nothing about the bytes behind it, so the whole candidate is checked
    // before its length is trusted.
    return vq_utf8_check(p, len) == p + len ? len : 0;
}

// Expects a length that wellformed_len returned, as nothing is checked here. C3 A9 with length 2
// gives 3 << 6 | 0x29 = 0xE9.
uint32_t decode_cp(const unsigned char *s, size_t len) {
    switch (len) {
        case 2:
            return (s[0] & 0x1Fu) << 6 | (s[1] & 0x3Fu);
        case 3:
            return (s[0] & 0x0Fu) << 12 | (s[1] & 0x3Fu) << 6 | (s[2] & 0x3Fu);
        case 4:
            return (s[0] & 0x07u) << 18 | (s[1] & 0x3Fu) << 12 | (s[2] & 0x3Fu) << 6 | (s[3] & 0x3Fu);
        default:
            return s[0];
    }
}

// Shared body of the two case operators: the content goes through the UTF-16 mapping into a fresh
// buffer, which install then takes over or frees. The item's utf8 attribute is not consulted.
bool case_map(flexproc_item *item, flexproc_ctx *ctx, vq_u16_transform_fn op) {
    if (item->content.len == 0 || item->content.len > kIcuMax) return true;
    vq_bytebuf out = {};
    if (!vq_utf8_transform(&item->content, op, &out)) {
        vq_buffer_release(&out);
        return false;
    }
    return install(ctx, out.data, out.len, out.capacity);
}

// ---- Transliterator clones ----

std::atomic<uint64_t> g_translit_ids{1};

// A zeroed entry has id 0, and step ids start at 1, so an unused entry matches no step.
struct ThreadClone {
    uint64_t id;
    icu::Transliterator *transliterator;
};

// Entries are replaced in turn. A ninth step on one thread overwrites the first entry, but its
// clone stays in the step's registry and is found there again.
constexpr size_t kThreadCacheSize = 8;

struct ThreadCache {
    ThreadClone entries[kThreadCacheSize];
    size_t next;
};

// Ids are never reused, so an entry of a freed step is never matched again. The record's
// address identifies the thread in a step's registry; a thread that reuses the address of one
// that has ended takes over the clone that thread no longer uses.
constinit thread_local ThreadCache t_translit = {};

// Returns the calling thread's own clone of the step's transliterator, or null when memory ran
// out. The thread's cache answers without a lock; on a miss the step's registry is searched under
// the lock, and a clone is made if the thread has none. The registry owns the clones, the cache
// only borrows them.
icu::Transliterator *thread_transliterator(flexproc_translit_args *args) {
    ThreadCache &cache = t_translit;
    for (const ThreadClone &entry : cache.entries)
        if (entry.id == args->id) return entry.transliterator;
    icu::Transliterator *found = nullptr;
    vq_mutex_lock(&args->lock);
    // The cache may have dropped this step's entry since the clone was made. Without this search
    // the thread would gain another clone each time that happens.
    for (size_t i = 0; i < args->clone_count; ++i)
        if (args->clones[i].thread == &cache) found = args->clones[i].transliterator;
    // If growing fails the old array stays valid and full, so the next test is false and the
    // function returns null.
    if (!found && args->clone_count == args->clone_capacity) {
        size_t capacity = args->clone_capacity ? args->clone_capacity * 2 : 8;
        void *grown = capacity <= SIZE_MAX / sizeof(flexproc_translit_clone)
                          ? realloc(args->clones, capacity * sizeof(flexproc_translit_clone))
                          : nullptr;
        if (grown) {
            args->clones = static_cast<flexproc_translit_clone *>(grown);
            args->clone_capacity = capacity;
        }
    }
    if (!found && args->clone_count < args->clone_capacity) {
        // The prototype is cloned while the lock is held, so two threads never clone it at the
        // same time here.
        found = args->prototype->clone();
        if (found) args->clones[args->clone_count++] = {&cache, found};
    }
    vq_mutex_unlock(&args->lock);
    // A failure is not cached, so the thread's next call tries again.
    if (found) {
        cache.entries[cache.next] = {args->id, found};
        cache.next = (cache.next + 1) % kThreadCacheSize;
    }
    return found;
}

// ---- Punycode ----

inline bool is_domain_byte(unsigned char c) {
    // Any byte with the high bit counts, so a multi-byte letter stays inside its label without
    // being decoded. Look-alike dots pass this test too, which is why the host walkers also ask
    // separator_at.
    return c >= 0x80 || c == '-' || (vq_ctype[c] & VQ_CTYPE_ALNUM);
}

// Length of the look-alike dot at i (its lead byte is 0xC2 or above), 0 when none starts there.
size_t wide_separator_at(const unsigned char *s, size_t n, size_t i) {
    unsigned char c = s[i];
    // Each case tests the remaining length before it reads further bytes, so a sequence cut off by
    // the end of the content is no separator.
    size_t left = n - i;
    switch (c) {
        case 0xC2:  // U+00B7
            return left >= 2 && s[i + 1] == 0xB7 ? 2 : 0;
        case 0xD9:  // U+0660
            return left >= 2 && s[i + 1] == 0xA0 ? 2 : 0;
        case 0xDB:  // U+06D4, U+06F0
            return left >= 2 && (s[i + 1] == 0x94 || s[i + 1] == 0xB0) ? 2 : 0;
        case 0xDC:  // U+0701, U+0702
            return left >= 2 && (s[i + 1] == 0x81 || s[i + 1] == 0x82) ? 2 : 0;
        case 0xE2:  // U+2024
            return left >= 3 && s[i + 1] == 0x80 && s[i + 2] == 0xA4 ? 3 : 0;
        case 0xEA:  // U+A4F8
            return left >= 3 && s[i + 1] == 0x93 && s[i + 2] == 0xB8 ? 3 : 0;
        case 0xEF:  // U+FE52, U+FF0E
            return left >= 3 &&
                           ((s[i + 1] == 0xB9 && s[i + 2] == 0x92) || (s[i + 1] == 0xBC && s[i + 2] == 0x8E))
                       ? 3
                       : 0;
        case 0xF0:  // U+10A50
            return left >= 4 && s[i + 1] == 0x90 && s[i + 2] == 0xA9 && s[i + 3] == 0x90 ? 4 : 0;
        default:
            return 0;
    }
}

// Length of the separator at i: "." or one of the look-alike dots; 0 when none starts there.
inline size_t separator_at(const unsigned char *s, size_t n, size_t i) {
    unsigned char c = s[i];
    if (c == '.') return 1;
    // Most bytes end here: ASCII and continuation bytes lie below 0xC2 and cannot start a
    // look-alike dot.
    return c < 0xC2 ? 0 : wide_separator_at(s, n, i);
}

// The separator test is needed for look-alike dots, which is_domain_byte accepts; without it two
// of them in a row would open a label.
inline bool label_start(const unsigned char *s, size_t n, size_t i) {
    return i < n && is_domain_byte(s[i]) && separator_at(s, n, i) == 0;
}

// One piece of a host, either a label or a separator, as offsets into the content. A candidate is
// a label that conversion will be tried on; converted is set only when that succeeded, and only
// then do the ascii fields mean anything. They hold an offset, not a pointer, because the scratch
// buffer may move while later labels are appended.
struct HostToken {
    size_t start;
    size_t len;
    bool separator;
    bool candidate;
    bool converted;
    size_t ascii;  // offset of the converted form in the scratch buffer
    size_t ascii_len;
};

// The output of UTF8ToPunycode: made at the first conversion with four thirds of the
// content's length.
struct PunyOut {
    // Null until some host has a converted label, which is also how the operator knows at the end
    // that nothing changed.
    char *data = nullptr;
    size_t len = 0;
    size_t capacity = 0;

    // Frees the buffer on early returns; the operator sets data to null when it hands the buffer
    // on.
    ~PunyOut() { free(data); }

    // Makes room for need bytes in total. Ordinary writes grow by a third and keep at least one
    // spare byte; the last write grows by half and may end up exactly full. With capacity 12, an
    // ordinary need of 14 gives 12 + 4 = 16, while a need of 20 gives 21.
    bool grow(size_t need, bool last) {
        if (need <= capacity) return true;
        size_t step = last ? capacity / 2 : capacity / 3;
        // Saturates instead of wrapping, so a huge capacity cannot turn into a small allocation.
        size_t size = capacity > SIZE_MAX - step ? SIZE_MAX : capacity + step;
        size_t want = need;
        if (!last) {
            if (want == SIZE_MAX) return false;
            ++want;
        }
        if (size < want) size = want;
        void *grown = realloc(data, size);
        // On failure data and capacity stay as they were, so the destructor still frees the old
        // block.
        if (!grown) return false;
        data = static_cast<char *>(grown);
        capacity = size;
        return true;
    }

    bool put(const void *bytes, size_t n, bool last = false) {
        if (n == 0) return true;
        size_t need;
        // A wrapped sum would look like enough room and let the memcpy run past the buffer.
        if (__builtin_add_overflow(len, n, &need) || !grow(need, last)) return false;
        memcpy(data + len, bytes, n);
        len = need;
        return true;
    }
};

// Working memory shared by all hosts of one call, so a text with many hosts reuses its buffers and
// its converter. The destructor releases them on every return path of the operator.
struct PunyScratch {
    List<HostToken, 16> tokens;
    vq_u16buf units = {};
    vq_bytebuf ascii = {};
    UConverter *utf8 = nullptr;

    ~PunyScratch() {
        vq_u16buf_free(&units);
        vq_buffer_release(&ascii);
        vq_icu_converter_close(utf8);
    }
};

// Whether any byte lies from 0xC2 to 0xF4: without one no label can be converted. Words
// without a high bit are passed over eight bytes at a time.
bool has_wide_lead(const unsigned char *s, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        // Loads through memcpy because s + i need not be aligned for a uint64_t.
        memcpy(&w, s + i, 8);
        // The mask picks the top bit of each of the eight bytes; zero means that all of them are
        // ASCII.
        if ((w & 0x8080808080808080ull) == 0) continue;
        for (size_t k = i; k < i + 8; ++k)
            if (s[k] >= 0xC2 && s[k] <= 0xF4) return true;
    }
    for (; i < n; ++i)
        if (s[i] >= 0xC2 && s[i] <= 0xF4) return true;
    return false;
}

// Walks the host that starts at i without keeping anything: its end, and whether any label of
// it could be converted (a label with a byte from 0xC2 to 0xF4 in a host that is more than a
// single label).
size_t skim_host(const unsigned char *s, size_t n, size_t i, bool *maybe) {
    // A cheap first pass that spares hosts without convertible labels the token list. It must
    // split hosts by the same rules as scan_host, since the caller steps over a host by either
    // one's result.
    bool leading = false, wide = false;
    if (size_t sep = separator_at(s, n, i)) {
        leading = true;
        i += sep;
    }
    size_t labels = 0;
    for (;;) {
        size_t j = i;
        while (j < n && is_domain_byte(s[j]) && separator_at(s, n, j) == 0) {
            if (s[j] >= 0xC2 && s[j] <= 0xF4) wide = true;
            ++j;
        }
        ++labels;
        size_t sep = j < n ? separator_at(s, n, j) : 0;
        // The host goes on only if a label follows the separator. In "a.b..c" the walk from 0
        // stops at 3, before the second dot; the caller then skips that dot and starts a new host
        // at ".c".
        if (sep && label_start(s, n, j + sep)) {
            i = j + sep;
            continue;
        }
        *maybe = wide && (labels > 1 || leading);
        return j;
    }
}

// Cuts the host that starts at i (a label, or a separator followed by a label) into tokens and
// marks the labels that are converted. Returns the host's end.
size_t scan_host(const unsigned char *s, size_t n, size_t i, List<HostToken, 16> *tokens, bool *any_candidate,
                 bool *no_memory) {
    // The list is reused from host to host, so the tokens of the previous one are dropped first.
    tokens->count = 0;
    *any_candidate = false;
    bool leading = false;
    if (size_t sep = separator_at(s, n, i)) {
        if (!tokens->append(HostToken{i, sep, true, false, false, 0, 0})) *no_memory = true;
        leading = true;
        i += sep;
    }
    size_t labels = 0;
    for (;;) {
        size_t j = i;
        bool wide = false;
        while (j < n && is_domain_byte(s[j]) && separator_at(s, n, j) == 0) {
            if (s[j] >= 0xC2 && s[j] <= 0xF4) wide = true;
            ++j;
        }
        // Every label with a wide lead byte starts as a candidate; the tests at the end of the
        // host take the mark away again where it does not hold.
        if (!tokens->append(HostToken{i, j - i, false, wide, false, 0, 0})) *no_memory = true;
        ++labels;
        size_t sep = j < n ? separator_at(s, n, j) : 0;
        if (sep && label_start(s, n, j + sep)) {
            if (!tokens->append(HostToken{j, sep, true, false, false, 0, 0})) *no_memory = true;
            i = j + sep;
            continue;
        }
        // The last label counts only after a separator, and only when no separator ends it.
        if (*no_memory) return j;
        // Reading the last item is valid only because a failed append has already returned above.
        HostToken &last = tokens->items[tokens->count - 1];
        if (last.candidate && !((labels > 1 || leading) && sep == 0)) last.candidate = false;
        for (size_t t = 0; t < tokens->count; ++t) {
            HostToken &token = tokens->items[t];
            if (!token.candidate) continue;
            const char *label = reinterpret_cast<const char *>(s + token.start);
            // An ill-formed label is ruled out by itself; the other labels of the host can still
            // be converted.
            if (vq_utf8_check(label, token.len) != label + token.len)
                token.candidate = false;
            else
                *any_candidate = true;
        }
        return j;
    }
}

}  // namespace

// ---- Utf8ByteSink ----

Utf8ByteSink::Utf8ByteSink(size_t capacity) {
    // With capacity 0 no buffer is made, and the first Append allocates one through realloc on the
    // null pointer.
    if (capacity == 0) return;
    buffer_ = static_cast<char *>(malloc(capacity));
    if (buffer_)
        capacity_ = capacity;
    else
        failed_ = true;
}

Utf8ByteSink::~Utf8ByteSink() {
    free(buffer_);
}

// Append cannot report an error to ICU, so a failed allocation is remembered in failed_ and later
// calls do nothing. Callers must test failed() before they use the bytes.
void Utf8ByteSink::Append(const char *bytes, int32_t n) {
    if (failed_ || n <= 0 || !bytes) return;
    size_t count = static_cast<size_t>(n);
    // used_ never exceeds capacity_, so the subtraction cannot wrap.
    if (count > capacity_ - used_) {
        size_t need = used_ + count;
        void *grown = need >= used_ ? realloc(buffer_, need) : nullptr;
        if (grown) {
            buffer_ = static_cast<char *>(grown);
            capacity_ = need;
        } else {
            failed_ = true;
            // Only what still fits is copied, which keeps the write inside the old buffer.
            count = capacity_ - used_;
        }
    }
    if (count) memcpy(buffer_ + used_, bytes, count);
    used_ += count;
}

// Passes the buffer to the caller, who must free it, and resets the counters. Size and capacity
// therefore have to be read before this call.
char *Utf8ByteSink::take() {
    char *buffer = buffer_;
    buffer_ = nullptr;
    used_ = 0;
    capacity_ = 0;
    return buffer;
}

// ---- Operators ----

bool flexproc_op_transcode_utf8(flexproc_item *item, flexproc_ctx *ctx, const void *) {
    if (item->content.len > kIcuMax) return true;
    if (item->content.len == 0) {
        // Empty content is trivially valid UTF-8, so only the attribute changes and no converter
        // is opened.
        item->attributes.utf8 = 1;
        flexproc_ctx_touch(ctx);
        return true;
    }
    vq_string charset = part_charset(item, ctx);
    // A missing charset, or one for which no converter opens, falls back to reading the content as
    // UTF-8.
    UConverter *cnv = charset.len ? vq_icu_converter_open(&charset) : nullptr;
    if (!cnv) cnv = vq_icu_converter_open_utf8();
    if (!cnv) return false;
    vq_u16buf units = {};
    bool ok = vq_icu_to_utf16(&item->content, cnv, &units);
    // Closed before the result is looked at, so success and failure both release it.
    vq_icu_converter_close(cnv);
    if (ok) {
        vq_u16string text = vq_u16buf_view(&units);
        ok = flexproc_ctx_set_utf8(ctx, &text);
    }
    vq_u16buf_free(&units);
    return ok;
}

bool flexproc_op_unicode_normalize(flexproc_item *item, flexproc_ctx *ctx, const void *parsed) {
    // Only items already marked as UTF-8 are normalized, so a sequence needs an earlier step that
    // sets the mark. Others pass unchanged.
    if (!item->attributes.utf8 || item->content.len == 0 || item->content.len > kIcuMax || !parsed)
        return true;
    int form = static_cast<const flexproc_normalize_args *>(parsed)->form;
    vq_u16buf units = {};
    vq_u16buf normalized = {};
    bool ok = vq_utf8_to_utf16(&item->content, &units);
    if (ok) {
        vq_u16string text = vq_u16buf_view(&units);
        // Text already in the wanted form is not normalized again, and well-formed text then keeps
        // its original bytes.
        if (!vq_icu_is_normalized(form, &text)) {
            ok = vq_icu_normalize(form, &text, &normalized);
            text = vq_u16buf_view(&normalized);
            if (ok) ok = flexproc_ctx_set_utf8(ctx, &text);
        } else if (vq_utf8_check(item->content.data, item->content.len) !=
                   item->content.data + item->content.len) {
            // Written back, ill-formed bytes become U+FFFD; well-formed text would come back as it is.
            ok = flexproc_ctx_set_utf8(ctx, &text);
        }
    }
    vq_u16buf_free(&units);
    vq_u16buf_free(&normalized);
    return ok;
}

// Applies to header objects and text parts; other items pass without a mark. Valid content is
// marked as UTF-8. Invalid content is left unmarked, cleaned or eliminated, depending on the
// step's mode.
bool flexproc_op_validate_utf8(flexproc_item *item, flexproc_ctx *ctx, const void *parsed) {
    size_t n = item->content.len;
    if (n == 0) return true;
    if (item->kind == PINNIX_OBJECT_MIME_PART) {
        const pinnix_mime_part *part = flexproc_ctx_part(ctx);
        if (!part || part->type.major != PINNIX_MIME_MAJOR_TEXT) return true;
        vq_string charset = part_charset(item, ctx);
        // A part that declares another known charset is left alone. Without a charset, or with one
        // that no converter knows, its bytes are checked as UTF-8.
        if (charset.len) {
            UConverter *cnv = vq_icu_converter_open(&charset);
            if (cnv) {
                const char *name = vq_icu_converter_name(cnv);
                // Compares the converter's own name rather than the declared charset, so a
                // differently spelled alias of UTF-8 is accepted as well.
                bool utf8 = name && strcmp(name, "UTF-8") == 0;
                vq_icu_converter_close(cnv);
                if (!utf8) return true;
            }
        }
    } else if (item->kind != PINNIX_OBJECT_HEADERS) {
        return true;
    }
    const char *src = item->content.data;
    if (vq_utf8_check(src, n) == src + n) {
        item->attributes.utf8 = 1;
        flexproc_ctx_touch(ctx);
        return true;
    }
    const auto *args = static_cast<const flexproc_validate_args *>(parsed);
    if (!args || (!args->sanitize && !args->discard)) return true;
    if (args->discard) {
        flexproc_ctx_eliminate(ctx);
        return true;
    }
    const auto *s = reinterpret_cast<const unsigned char *>(src);
    // Finds the length of the well-formed prefix, which does not have to be moved. The full check
    // failed above, so an ill-formed byte is expected before n.
    size_t first = 0;
    while (first < n) {
        size_t len = wellformed_len(s + first, n - first);
        if (!len) break;
        first += len;
    }
    // The source stays readable while the bytes are moved down in place, or copied behind the
    // kept prefix into a new buffer.
    if (!flexproc_ctx_writable(ctx, first, nullptr)) return false;
    char *out = flexproc_item_bytes(item);
    size_t w = first;
    for (size_t r = first; r < n;) {
        size_t len = wellformed_len(s + r, n - r);
        if (!len) {
            // Only one byte is dropped, then decoding starts afresh at the next. For 61 C3 28 the
            // prefix is 1, C3 is dropped because 28 cannot follow it, and 28 is kept, which leaves
            // "a(".
            ++r;
            continue;
        }
        // memmove rather than memcpy, because source and target can overlap when the bytes are
        // moved in place.
        if (out + w != src + r) memmove(out + w, src + r, len);
        w += len;
        r += len;
    }
    item->content = vq_string{out, w};
    item->attributes.utf8 = 1;
    return true;
}

bool flexproc_op_utf8_to_lower(flexproc_item *item, flexproc_ctx *ctx, const void *) {
    return case_map(item, ctx, vq_utf16_tolower);
}

bool flexproc_op_utf8_to_upper(flexproc_item *item, flexproc_ctx *ctx, const void *) {
    return case_map(item, ctx, vq_utf16_toupper);
}

bool flexproc_op_utf8_transliterate(flexproc_item *item, flexproc_ctx *ctx, const void *parsed) {
    size_t n = item->content.len;
    if (n == 0 || n > kIcuMax || !parsed) return true;
    // The const is cast away because finding a clone can add to the step's registry; that change
    // happens under the record's lock.
    auto *args = static_cast<flexproc_translit_args *>(const_cast<void *>(parsed));
    icu::Transliterator *transliterator = thread_transliterator(args);
    if (!transliterator) return false;
    icu::UnicodeString text =
        icu::UnicodeString::fromUTF8(icu::StringPiece(item->content.data, static_cast<int32_t>(n)));
    // A bogus string is ICU's sign of a failed allocation, so the step fails instead of installing
    // an empty result.
    if (text.isBogus()) return false;
    transliterator->transliterate(text);
    if (text.isBogus()) return false;
    // One byte per UTF-16 unit is exact for ASCII results; others make the sink grow. An empty
    // result leaves the sink without a buffer, which install accepts for length 0.
    Utf8ByteSink sink(static_cast<size_t>(text.length()));
    if (sink.failed()) return false;
    text.toUTF8(sink);
    if (sink.failed()) return false;
    // Read before take(), which resets both values. Inside one call the order in which arguments
    // are evaluated would not be guaranteed.
    size_t length = sink.size();
    size_t capacity = sink.capacity();
    return install(ctx, sink.take(), length, capacity);
}

bool flexproc_op_unicode_skeleton(flexproc_item *item, flexproc_ctx *ctx, const void *parsed) {
    size_t n = item->content.len;
    if (n == 0 || n > kIcuMax || !parsed) return true;
    const USpoofChecker *checker = static_cast<const flexproc_skeleton_args *>(parsed)->checker;
    // Starts with twice the content's length, capped so that it fits ICU's int32_t: 10 bytes of
    // content get a buffer of 20.
    size_t size = n > kIcuMax / 2 ? kIcuMax : n * 2;
    for (int attempt = 0; attempt < 2; ++attempt) {
        char *buffer = static_cast<char *>(malloc(size));
        if (!buffer) return false;
        UErrorCode err = U_ZERO_ERROR;
        int32_t got = uspoof_getSkeletonUTF8(checker, 0, item->content.data, static_cast<int32_t>(n), buffer,
                                             static_cast<int32_t>(size), &err);
        // On overflow ICU reports the length it needs, so the second attempt can be sized to fit:
        // a report of 25 gives a buffer of 26. The bound on got keeps the added byte within
        // int32_t.
        if (err == U_BUFFER_OVERFLOW_ERROR && attempt == 0 && got >= 0 &&
            static_cast<size_t>(got) < kIcuMax) {
            free(buffer);
            size = static_cast<size_t>(got) + 1;
            continue;
        }
        if (err == U_MEMORY_ALLOCATION_ERROR) {
            free(buffer);
            return false;
        }
        // Text that ICU refuses (ill-formed UTF-8, say) passes as it is; warnings are success.
        if (U_FAILURE(err) || got < 0 || static_cast<size_t>(got) > size) {
            free(buffer);
            return true;
        }
        return install(ctx, buffer, static_cast<size_t>(got), size);
    }
    return true;
}

// Replaces each character found in the code point map by its mapped text. A first search runs on
// the content as it is, so an item without a match is never made writable.
bool flexproc_op_utf8_ascii_normalize(flexproc_item *item, flexproc_ctx *ctx, const void *) {
    size_t n = item->content.len;
    if (n == 0 || n > kIcuMax) return true;
    const auto *s = reinterpret_cast<const unsigned char *>(item->content.data);
    size_t at = 0, len = 0;
    vq_string replacement = {nullptr, 0};
    // An ill-formed byte has length 0 and is stepped over singly, so it stays in the text and the
    // search still moves on.
    for (; at < n; at += len ? len : 1) {
        len = s[at] < 0x80 ? 1 : wellformed_len(s + at, n - at);
        if (len > 1 && vq_cpmap_lookup(decode_cp(s + at, len), &replacement)) break;
    }
    if (at >= n) return true;
    if (!flexproc_ctx_writable_all(ctx)) return false;
    // Making the content writable may have moved it, so both pointers are taken again; the offset
    // at stays valid.
    char *bytes = flexproc_item_bytes(item);
    s = reinterpret_cast<const unsigned char *>(bytes);
    vq_rewriter rw;
    vq_rewriter_init(&rw, bytes, n, flexproc_item_room(item));
    bool ok = true;
    for (;;) {
        // At the top of each round at, len and replacement describe the match found last, either
        // by the search above or by the one at the end of the previous round.
        vq_string span = {bytes + at, len};
        if (!vq_rewriter_replace(&rw, &span, &replacement)) {
            ok = false;
            break;
        }
        for (at += len; at < n; at += len ? len : 1) {
            len = s[at] < 0x80 ? 1 : wellformed_len(s + at, n - at);
            if (len > 1 && vq_cpmap_lookup(decode_cp(s + at, len), &replacement)) break;
        }
        if (at >= n) break;
    }
    if (ok) ok = flexproc_ctx_finish_rewrite(ctx, &rw);
    vq_rewriter_free(&rw);
    return ok;
}

// Finds hosts in the text and rewrites their non-ASCII labels in ASCII form, copying the rest.
// Take "go é.com", 9 bytes: "go" is a single label and is skipped, and the host spans 3 to 9. The
// buffer starts at 9 + 3 = 12. Writing "go ", "xn--9ca" and "." fills 11 bytes; "com" needs 14, so
// the buffer grows to 16 and the result has length 14.
bool flexproc_op_utf8_to_punycode(flexproc_item *item, flexproc_ctx *ctx, const void *) {
    size_t n = item->content.len;
    if (n == 0) return true;
    const auto *s = reinterpret_cast<const unsigned char *>(item->content.data);
    if (!has_wide_lead(s, n)) return true;
    PunyScratch scratch;
    PunyOut out;
    size_t copied = 0;  // content before this position is in out (once out exists)
    bool no_memory = false;
    size_t i = 0;
    while (i < n) {
        unsigned char c = s[i];
        if (!is_domain_byte(c) && c != '.') {
            ++i;
            continue;
        }
        if (size_t sep = separator_at(s, n, i)) {
            // A separator opens a host only if a label follows it directly. Otherwise it is passed
            // over and stays as written.
            if (!label_start(s, n, i + sep)) {
                i += sep;
                continue;
            }
        }
        bool maybe = false;
        size_t host_start = i;
        size_t host_end = skim_host(s, n, i, &maybe);
        if (!maybe) {
            i = host_end;
            continue;
        }
        bool any_candidate = false;
        host_end = scan_host(s, n, i, &scratch.tokens, &any_candidate, &no_memory);
        if (no_memory) return false;
        i = host_end;
        if (!any_candidate) continue;
        // Convert each candidate label on its own.
        scratch.ascii.len = 0;
        bool converted = false;
        for (size_t t = 0; t < scratch.tokens.count; ++t) {
            HostToken &token = scratch.tokens.items[t];
            if (!token.candidate) continue;
            if (!scratch.utf8 && !(scratch.utf8 = vq_icu_converter_open_utf8())) return false;
            vq_string label = {reinterpret_cast<const char *>(s + token.start), token.len};
            // The buffer keeps its memory, but its length must restart at 0, or the label would be
            // converted together with the one before it.
            scratch.units.length = 0;
            if (!vq_icu_to_utf16(&label, scratch.utf8, &scratch.units)) return false;
            vq_u16string units = vq_u16buf_view(&scratch.units);
            size_t before = scratch.ascii.len;
            // A label that IDNA refuses is not an error: what the attempt appended is cut off
            // again and the label is written as it stands.
            if (vq_idna_to_ascii(&units, &scratch.ascii)) {
                token.converted = true;
                token.ascii = before;
                token.ascii_len = scratch.ascii.len - before;
                converted = true;
            } else {
                scratch.ascii.len = before;
            }
        }
        // copied is not moved here, so the host goes out later, byte for byte, with the text
        // around it. Its look-alike dots stay too.
        if (!converted) continue;
        if (!out.data) {
            size_t first = n + n / 3;
            // Guards against wrap-around of the sum for very large content.
            if (first < n) first = n;
            out.data = static_cast<char *>(malloc(first));
            if (!out.data) return false;
            out.capacity = first;
        }
        // Writes everything since the last rewritten host, including hosts that were looked at but
        // not changed.
        if (!out.put(s + copied, host_start - copied)) return false;
        // Every separator between two labels of a converted host is written as ".", look-alike
        // dots included; one in front of the first label stays as written.
        for (size_t t = 0; t < scratch.tokens.count; ++t) {
            const HostToken &token = scratch.tokens.items[t];
            bool ok;
            if (token.separator)
                ok = t == 0 ? out.put(s + token.start, token.len) : out.put(".", 1);
            else if (token.converted)
                ok = out.put(scratch.ascii.data + token.ascii, token.ascii_len);
            else
                ok = out.put(s + token.start, token.len);
            if (!ok) return false;
        }
        copied = host_end;
    }
    // No host was rewritten, so the item keeps its content.
    if (!out.data) return true;
    if (!out.put(s + copied, n - copied, true)) return false;
    char *data = out.data;
    // The context gets the buffer, so the pointer is cleared to keep the destructor from freeing
    // it as well.
    out.data = nullptr;
    return flexproc_ctx_set_owned(ctx, data, out.len, out.capacity);
}

// ---- Argument parsers ----

int flexproc_parse_unicode_normalize(const flexproc_operator *, const flexproc_args *args, flexproc_state *,
                                     void **parsed, const char **message) {
    *parsed = nullptr;
    if (!args || args->count != 1) return FLEXPROC_ARGS_COUNT;
    int form;
    if (!vq_normalization_form_parse(&args->items[0], &form)) {
        *message = "unknown unicode normalization form";
        return FLEXPROC_ARGS_MESSAGE;
    }
    auto *record = static_cast<flexproc_normalize_args *>(malloc(sizeof(flexproc_normalize_args)));
    if (!record) return FLEXPROC_ARGS_NO_MEMORY;
    record->form = form;
    *parsed = record;
    return FLEXPROC_ARGS_OK;
}

int flexproc_parse_validate_utf8(const flexproc_operator *, const flexproc_args *args, flexproc_state *,
                                 void **parsed, const char **message) {
    *parsed = nullptr;
    // The argument is optional. Without it both flags stay 0, and the step only marks valid
    // content.
    uint64_t count = args ? args->count : 0;
    if (count > 1) return FLEXPROC_ARGS_COUNT;
    flexproc_validate_args mode = {0, 0};
    if (count == 1) {
        const vq_string &arg = args->items[0];
        auto prefix_of = [&arg](const char *word) {
            vq_string w;
            vq_string_from_cstr(&w, word);
            // The argument may be any leading part of the word in any case: "san" selects sanitize
            // and "DISC" selects discard.
            return arg.len <= w.len && vq_string_has_prefix_nocase(&w, &arg);
        };
        if (prefix_of("sanitize")) {
            mode.sanitize = 1;
        } else if (prefix_of("discard")) {
            mode.discard = 1;
        } else {
            *message = "unrecognized parameter - must be 'sanitize' or 'discard'";
            return FLEXPROC_ARGS_MESSAGE;
        }
    }
    auto *record = static_cast<flexproc_validate_args *>(malloc(sizeof(flexproc_validate_args)));
    if (!record) return FLEXPROC_ARGS_NO_MEMORY;
    *record = mode;
    *parsed = record;
    return FLEXPROC_ARGS_OK;
}

int flexproc_parse_unicode_skeleton(const flexproc_operator *, const flexproc_args *args, flexproc_state *,
                                    void **parsed, const char **) {
    *parsed = nullptr;
    if (args && args->count != 0) return FLEXPROC_ARGS_COUNT;
    auto *record = static_cast<flexproc_skeleton_args *>(malloc(sizeof(flexproc_skeleton_args)));
    if (!record) return FLEXPROC_ARGS_NO_MEMORY;
    UErrorCode err = U_ZERO_ERROR;
    // The checker is opened once, at parse time, and evaluations only read it.
    record->checker = uspoof_open(&err);
    if (U_FAILURE(err) || !record->checker) {
        uspoof_close(record->checker);
        free(record);
        return FLEXPROC_ARGS_NO_MEMORY;
    }
    *parsed = record;
    return FLEXPROC_ARGS_OK;
}

// The checker lives outside the record, so it is closed while the record can still be read.
void flexproc_free_unicode_skeleton(void *parsed) {
    auto *record = static_cast<flexproc_skeleton_args *>(parsed);
    if (!record) return;
    uspoof_close(record->checker);
    free(record);
}

int flexproc_parse_transliterate(const flexproc_operator *, const flexproc_args *args, flexproc_state *,
                                 void **parsed, const char **message) {
    *parsed = nullptr;
    if (!args || args->count == 0) return FLEXPROC_ARGS_COUNT;
    icu::UnicodeString id;
    for (uint64_t i = 0; i < args->count; ++i) {
        const vq_string &part = args->items[i];
        if (part.len > kIcuMax) {
            *message = "invalid icu transliterator id";
            return FLEXPROC_ARGS_MESSAGE;
        }
        // Joins the arguments with ";", ICU's separator for compound ids: "Any-Latin" and
        // "Latin-ASCII" become "Any-Latin;Latin-ASCII".
        if (i) id.append(static_cast<char16_t>(u';'));
        id.append(icu::UnicodeString::fromUTF8(icu::StringPiece(part.data, static_cast<int32_t>(part.len))));
    }
    if (id.isBogus()) return FLEXPROC_ARGS_NO_MEMORY;
    UParseError where;
    UErrorCode err = U_ZERO_ERROR;
    icu::Transliterator *prototype = icu::Transliterator::createInstance(id, UTRANS_FORWARD, where, err);
    if (U_FAILURE(err) || !prototype) {
        delete prototype;
        // A null prototype without an error code is counted as lack of memory too.
        if (err == U_MEMORY_ALLOCATION_ERROR || U_SUCCESS(err)) {
            *message = "icu memory allocation error";
            return FLEXPROC_ARGS_NO_MEMORY;
        }
        *message = err == U_INVALID_ID ? "invalid icu transliterator id" : "unable to create transliterator";
        return FLEXPROC_ARGS_MESSAGE;
    }
    // Zeroed memory gives an empty clone registry, which the first thread to ask for a clone grows
    // to 8 entries.
    auto *record = static_cast<flexproc_translit_args *>(calloc(1, sizeof(flexproc_translit_args)));
    if (!record || !vq_mutex_init_ex(&record->lock)) {
        free(record);
        delete prototype;
        return FLEXPROC_ARGS_NO_MEMORY;
    }
    record->prototype = prototype;
    // Relaxed order is enough, as the counter only has to give each record a different number.
    record->id = g_translit_ids.fetch_add(1, std::memory_order_relaxed);
    *parsed = record;
    return FLEXPROC_ARGS_OK;
}

// No thread may still be evaluating the step, since the clones it would use are deleted here. The
// threads' caches are not cleared.
void flexproc_free_transliterate(void *parsed) {
    auto *record = static_cast<flexproc_translit_args *>(parsed);
    if (!record) return;
    for (size_t i = 0; i < record->clone_count; ++i) delete record->clones[i].transliterator;
    free(record->clones);
    delete record->prototype;
    vq_mutex_destroy(&record->lock);
    free(record);
}

// The returned object belongs to the record: the caller must not delete it or use it after the
// record is freed. Null arguments give null, as does lack of memory.
const icu::Transliterator *flexproc_transliterator_for_thread(const flexproc_translit_args *args) {
    return args ? thread_transliterator(const_cast<flexproc_translit_args *>(args)) : nullptr;
}

size_t flexproc_transliterator_clone_count(const flexproc_translit_args *args) {
    if (!args) return 0;
    auto *record = const_cast<flexproc_translit_args *>(args);
    // Other threads may be adding clones at the same moment, so the count is read under the lock.
    vq_mutex_lock(&record->lock);
    size_t count = record->clone_count;
    vq_mutex_unlock(&record->lock);
    return count;
}
