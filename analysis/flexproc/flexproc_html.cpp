/*
 * Rewrites an item's HTML by walking it with the tokenizer and letting callbacks append output to
 * a buffer that may be the very one being read. Each operator hands rewrite a Variant, a constant
 * table of callbacks and settings; rewrite builds one Writer per walk, and the tokenizer passes it
 * back to each callback as the user pointer. Because output can overlay input, callbacks must
 * write in event order and go through put_input or put_made, which check the space first. Finished
 * walks over bytes the item does not own are kept in the run and reused when the same Variant
 * meets the same input.
 */
#include "analysis/flexproc/flexproc_html.h"

#include <cstring>

#include "analysis/flexproc/flexproc_eval.h"
#include "analysis/html_tokenizer.h"
#include "analysis/url_match.h"
#include "foundation/vq_cpmap.h"
#include "foundation/vq_lenient.h"
#include "foundation/vq_utf8.h"

namespace {

struct Writer {
    char *out;    // next output byte
    char *limit;  // end of the buffer
    bool in_place;
    const char *copy;  // input copied up to here (tags written piecewise)
    // Raised and lowered only by on_tag_end_render, so it stays 0 for the other variants.
    uint32_t hidden;   // depth of elements whose content is not rendered
    bool map_lookalikes;
    bool escape_angles;
    bool drop_undefined;
    bool normalize_urls;  // URL attribute values go through the token cleaner
    // Decided at the tag's start event and read by its attribute and end events, so those must
    // follow in that order.
    bool dropping;        // the current tag belongs to a dropped element
};

inline size_t span(const char *from, const char *to) {
    return static_cast<size_t>(to - from);
}

// Room for n bytes written now, when nothing at or after read may be overwritten (in place).
bool room(const Writer *w, size_t n, const char *read) {
    if (n > span(w->out, w->limit)) return false;
    if (!w->in_place) return true;
    const char *out = w->out;
    // The order test comes first because span would wrap to a huge size if out had passed read.
    // With out at offset 10 and read at offset 13, three bytes fit and four do not.
    return reinterpret_cast<uintptr_t>(out) <= reinterpret_cast<uintptr_t>(read) && n <= span(out, read);
}

// Input bytes: in place they may only move towards the start.
bool put_input(Writer *w, const char *src, size_t n) {
    if (n == 0) return true;
    // The source bytes may be overwritten by their own move, so the limit is src + n, not src.
    // With out at 4, src at 6 and n = 5, the room is 11 - 4 = 7 bytes.
    if (!room(w, n, src + n)) return false;
    if (w->in_place && reinterpret_cast<uintptr_t>(w->out) > reinterpret_cast<uintptr_t>(src)) return false;
    // Until something has been shortened, out equals src in place and the unchanged prefix costs
    // no copying. Afterwards the ranges can overlap, hence memmove.
    if (w->out != src) memmove(w->out, src, n);
    w->out += n;
    return true;
}

// Bytes made here; read is the first input byte not yet read.
bool put_made(Writer *w, const char *bytes, size_t n, const char *read) {
    if (n == 0) return true;
    if (!room(w, n, read)) return false;
    memcpy(w->out, bytes, n);
    w->out += n;
    return true;
}

// Text with every character reference replaced.
bool put_decoded(Writer *w, const char *first, const char *last) {
    const char *p = first;
    html_char_ref ref;
    const char *after = nullptr;
    while (p < last && html_char_ref_find(p, last, &ref, &after)) {
        if (!put_input(w, p, span(p, ref.start))) return false;
        char utf8[8];
        const char *bytes = utf8;
        size_t n = 0;
        vq_string mapped;
        uint32_t cp = ref.code_point;
        if (w->map_lookalikes && cp > 127 && vq_cpmap_lookup(cp, &mapped)) {
            // When the replacement is empty or too long, n stays 0 and the reference disappears. A
            // code point the map does not know takes the later branches instead.
            if (mapped.len && mapped.len <= ref.length) {
                bytes = mapped.data;
                n = mapped.len;
            }
        } else if (w->escape_angles && (cp == '<' || cp == '>')) {
            // The escaped form keeps a decoded angle bracket from becoming markup in the output,
            // and unescape_written leaves exactly these escapes alone.
            bytes = cp == '<' ? "%3C" : "%3E";
            n = 3;
        } else {
            n = vq_utf8_encode_cp(cp, utf8);
        }
        if (!put_made(w, bytes, n, after)) return false;
        p = after;
    }
    return p >= last || put_input(w, p, span(p, last));
}

// Rewrites the escapes of the bytes written from start: "%20" becomes '+', escapes of reserved
// characters and of '<' and '>' stay, any other escape becomes its byte.
void unescape_written(Writer *w, char *start) {
    const char *r = start;
    const char *end = w->out;
    char *d = start;
    while (r < end) {
        const char *pct = static_cast<const char *>(memchr(r, '%', span(r, end)));
        const char *stop = pct ? pct : end;
        if (d != r) memmove(d, r, span(r, stop));
        d += stop - r;
        r = stop;
        if (!pct) break;
        // A percent sign that starts no valid escape is copied alone, and the search resumes at
        // the very next byte.
        if (!url_is_escape_at(r, end)) {
            *d++ = *r++;
            continue;
        }
        // For "%41" this gives 4 * 16 + 1 = 65, the letter A.
        char c = static_cast<char>(url_hex_value(r[1]) * 16 + url_hex_value(r[2]));
        if (c == ' ') {
            *d++ = '+';
        } else if (url_is_reserved(c) || c == '<' || c == '>') {
            if (d != r) memmove(d, r, 3);
            d += 3;
        } else {
            *d++ = c;
        }
        r += 3;
    }
    w->out = d;
}

Writer *writer(void *user) {
    return static_cast<Writer *>(user);
}

const char *token_end(const html_token *t) {
    return t->start + t->length;
}

const char *tag_end(const html_tag *tag) {
    return tag->start + tag->length;
}

// ---- Text, comments, raw text ----

bool on_copy(const html_token *t, void *user) {
    return put_input(writer(user), t->start, t->length);
}

bool on_text_decoded(const html_token *t, void *user) {
    Writer *w = writer(user);
    if (w->hidden) return true;
    return put_decoded(w, t->start, token_end(t));
}

bool on_text_unescaped(const html_token *t, void *user) {
    Writer *w = writer(user);
    // Remembering the start confines the unescaping to this event's output; earlier output, such
    // as copied tags, must not change. References are decoded first, so "&#37;41" turns into "%41"
    // and then into "A".
    char *start = w->out;
    if (!put_decoded(w, t->start, token_end(t))) return false;
    unescape_written(w, start);
    return true;
}

bool on_raw_text_render(const html_token *t, void *user) {
    Writer *w = writer(user);
    return w->hidden || put_input(w, t->start, t->length);
}

// "<!--" comments of 7 bytes or more become "<!---->", shorter ones "<!--"; other constructs
// keep '<', their second byte and, past two bytes, '>'.
bool on_comment_emptied(const html_token *t, void *user) {
    Writer *w = writer(user);
    const char *end = token_end(t);
    // The full empty comment is 7 bytes long, so a shorter event gets only the 4-byte opening and
    // the output never outgrows the input.
    if (t->length >= 4 && memcmp(t->start, "<!--", 4) == 0)
        return put_made(w, "<!---->", t->length >= 7 ? 7 : 4, end);
    if (t->length < 2) return put_input(w, t->start, t->length);
    // The second byte is taken into a local array first, because in place the write may cover
    // t->start and put_made uses memcpy.
    const char made[3] = {'<', t->start[1], '>'};
    return put_made(w, made, t->length > 2 ? 3 : 2, end);
}

// ---- Tags copied piecewise ----

bool on_tag_start_copy(const html_tag *tag, void *user) {
    Writer *w = writer(user);
    w->dropping = w->drop_undefined && !tag->descriptor;
    if (w->dropping) return true;
    // The tag's length grows as it is read: here it covers only the part seen so far. The
    // attribute and end events copy onwards from this point.
    w->copy = tag_end(tag);
    return put_input(w, tag->start, tag->length);
}

bool on_tag_end_copy(const html_tag *tag, void *user) {
    Writer *w = writer(user);
    if (w->dropping) return true;
    const char *end = tag_end(tag);
    // Writes whatever follows the last attribute, such as blanks, a slash and the closing bracket,
    // or everything after the start event when there were no attributes.
    bool ok = put_input(w, w->copy, span(w->copy, end));
    w->copy = end;
    return ok;
}

bool on_attribute_copy(const html_attribute *a, const html_tag *, void *user) {
    Writer *w = writer(user);
    if (w->dropping) return true;
    const char *end = a->start + a->length;
    bool ok = put_input(w, w->copy, span(w->copy, end));
    w->copy = end;
    return ok;
}

// The attribute with its value decoded (and, for URL attributes, cleaned as a URL token).
bool on_attribute_decoded(const html_attribute *a, const html_tag *tag, void *user) {
    Writer *w = writer(user);
    if (w->dropping) return true;
    const char *end = a->start + a->length;
    if (!put_input(w, w->copy, span(w->copy, a->start))) return false;
    // Progress is tracked in input positions, so it moves to the attribute's end however short the
    // decoded value turns out.
    w->copy = end;
    if (!a->value) return put_input(w, a->start, a->length);
    const char *value_end = a->value + a->value_length;
    if (!put_input(w, a->start, span(a->start, a->value))) return false;
    char *value = w->out;
    if (!put_decoded(w, a->value, value_end)) return false;
    if (w->normalize_urls && html_attribute_is_url(tag, a)) {
        // The token views the bytes just written, and its result is taken to start at value still,
        // so the normalizer must work in place. If it returns false, the decoded value stays as it
        // is.
        vq_string token = {value, span(value, w->out)};
        if (vq_url_token_normalize(&token)) w->out = value + token.len;
    }
    return put_input(w, value_end, span(value_end, end));
}

// ---- Tags reduced to their name ----

bool on_tag_end_reduce(const html_tag *tag, void *user) {
    Writer *w = writer(user);
    if (!tag->descriptor) return true;
    // The variants using this callback write nothing at the tag's start or attributes, so the name
    // is still intact in the input. A tag such as <a href="x"> becomes <a>, and one without a
    // descriptor vanishes.
    const char *name = tag->start + (tag->end_tag ? 2 : 1);
    const char *name_end = tag->name.data + tag->name.len;
    const char *end = tag_end(tag);
    if (!put_made(w, "</", tag->end_tag ? 2 : 1, name)) return false;
    if (!put_input(w, name, span(name, name_end))) return false;
    // If the name runs to the very end of the tag, there is no spare input byte and no bracket is
    // added.
    return name_end >= end || put_made(w, ">", 1, end);
}

// ---- Rendering ----

bool on_tag_end_render(const html_tag *tag, void *user) {
    Writer *w = writer(user);
    const vq_html_tag *d = tag->descriptor;
    if (!d) return true;
    // Void elements are left out because they have no end tag to bring the depth down again, which
    // would hide all the following text.
    if (d->hidden && !d->void_element) {
        if (!tag->end_tag) {
            if (w->hidden != UINT32_MAX) ++w->hidden;
        } else if (w->hidden) {
            // Depth counts hidden elements without matching names; a stray end tag at depth 0
            // changes nothing, so the counter cannot wrap.
            --w->hidden;
        }
        return true;
    }
    // An end tag of a void element gives no second break. Break kind 1 writes a newline, any other
    // nonzero kind a blank.
    if (w->hidden || !d->break_kind || (d->void_element && tag->end_tag)) return true;
    return put_made(w, d->break_kind == 1 ? "\n" : " ", 1, tag_end(tag));
}

// A link's address between blanks and double quotes.
bool on_attribute_link(const html_attribute *a, const html_tag *tag, void *user) {
    Writer *w = writer(user);
    // A tag's own hiding is counted only at its end event, so hidden reflects the enclosing
    // elements here.
    if (!a->value || w->hidden || !tag->descriptor || !html_attribute_is_url(tag, a)) return true;
    const char *value_end = a->value + a->value_length;
    if (!put_made(w, " \"", 2, a->value)) return false;
    char *value = w->out;
    if (!put_decoded(w, a->value, value_end)) return false;
    vq_string token = {value, span(value, w->out)};
    if (vq_url_token_normalize(&token)) w->out = value + token.len;
    return put_made(w, "\" ", 2, a->start + a->length);
}

// ---- Operators ----

struct Variant {
    html_tokenizer_ops ops;
    bool map_lookalikes;
    bool escape_angles;
    bool drop_undefined;
    bool normalize_urls;
    bool describe_unknown_tags;
};

// Callbacks in event order: text, comment, malformed tag, tag start, tag end, attribute, raw
// text (null: the event's bytes are dropped).
const Variant kDeHtmlComments = {
    {on_copy, nullptr, on_copy, on_tag_start_copy, on_tag_end_copy, on_attribute_copy, on_copy},
    false,
    false,
    false,
    false,
    false};
// Tags leave no separator behind: "a<br>b" becomes "ab".
const Variant kDeHtml = {{on_text_decoded, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
                         false,
                         false,
                         false,
                         false,
                         false};
const Variant kDeInvalidHtml = {
    {on_text_decoded, nullptr, nullptr, on_tag_start_copy, on_tag_end_copy, on_attribute_decoded, on_copy},
    false,
    false,
    true,
    false,
    false};
const Variant kDeHtmlAttributes = {
    {on_text_decoded, on_comment_emptied, nullptr, nullptr, on_tag_end_reduce, nullptr, on_copy},
    true,
    false,
    false,
    false,
    true};
// Leaves only the skeleton: bare tags with a descriptor and emptied comments.
const Variant kExtractHtml = {
    {nullptr, on_comment_emptied, nullptr, nullptr, on_tag_end_reduce, nullptr, nullptr},
    false,
    false,
    false,
    false,
    false};
const Variant kRenderHtml = {
    {on_text_decoded, nullptr, nullptr, nullptr, on_tag_end_render, on_attribute_link, on_raw_text_render},
    true,
    false,
    false,
    false,
    false};
const Variant kNormalizeUriHtml = {
    {on_text_unescaped, nullptr, on_copy, on_tag_start_copy, on_tag_end_copy, on_attribute_decoded, on_copy},
    true,
    true,
    false,
    true,
    false};

bool rewrite(flexproc_item *item, flexproc_ctx *ctx, const void *args, const Variant &v) {
    const auto *parsed = static_cast<const flexproc_force_args *>(args);
    bool force = parsed && parsed->force;
    // Skipping counts as success and leaves the content untouched. Null arguments mean no force.
    if (item->kind == PINNIX_OBJECT_MIME_PART && !force && !flexproc_ctx_entity_is_html(ctx)) return true;
    // Saved before the buffer is made writable, since that can point the item at other bytes while
    // the walk still needs the original view.
    const vq_string input = item->content;
    // Several sequences of a run rewrite the same text the same way: the first walk serves them.
    flexproc_entity_run *run = ctx->run;
    for (uint32_t i = 0; input.len && i < run->html_result_count; ++i) {
        const flexproc_html_result &r = run->html_results[i];
        // The Variant is compared by address, so each must remain a single constant object. Length
        // and pointer are tested before the bytes to avoid most comparisons.
        if (r.variant == &v && r.input.len == input.len &&
            (r.input.data == input.data || memcmp(r.input.data, input.data, input.len) == 0))
            return flexproc_ctx_set_view(ctx, r.output.data, r.output.len);
    }
    // Bytes the item does not own stay as they are for the whole run (the walk then writes a
    // new buffer): such a walk can be kept.
    const bool keep = input.len && !item->buffer && run->html_result_count < FLEXPROC_HTML_RESULTS;
    size_t capacity = 0;
    if (!flexproc_ctx_writable(ctx, 0, &capacity)) return false;
    char *bytes = flexproc_item_bytes(item);
    Writer w = {};
    w.out = bytes;
    w.limit = bytes + capacity;
    // When the buffer is not the input itself, only its end limits the writers.
    w.in_place = input.len && bytes == input.data;
    w.copy = input.data;
    w.map_lookalikes = v.map_lookalikes;
    w.escape_angles = v.escape_angles;
    w.drop_undefined = v.drop_undefined;
    w.normalize_urls = v.normalize_urls;
    html_tokenizer t;
    html_tokenizer_init(&t, &input);
    t.describe_unknown_tags = v.describe_unknown_tags ? 1 : 0;
    // On failure the content is not set to the partial output.
    if (html_tokenize(&t, &v.ops, &w) != 0) return false;
    item->content = {bytes, span(bytes, w.out)};
    if (keep) {
        flexproc_ctx_share_buffer(ctx);  // never written again in place; the run keeps it
        // The entry stores views, not copies, so both input and output bytes must stay unchanged
        // while the run can still compare or return them.
        run->html_results[run->html_result_count++] = {&v, input, item->content};
    }
    return true;
}

}  // namespace

bool flexproc_op_de_html(flexproc_item *item, flexproc_ctx *ctx, const void *args) {
    return rewrite(item, ctx, args, kDeHtml);
}

bool flexproc_op_de_invalid_html(flexproc_item *item, flexproc_ctx *ctx, const void *args) {
    return rewrite(item, ctx, args, kDeInvalidHtml);
}

bool flexproc_op_de_html_attributes(flexproc_item *item, flexproc_ctx *ctx, const void *args) {
    return rewrite(item, ctx, args, kDeHtmlAttributes);
}

bool flexproc_op_de_html_comments(flexproc_item *item, flexproc_ctx *ctx, const void *args) {
    return rewrite(item, ctx, args, kDeHtmlComments);
}

bool flexproc_op_render_html(flexproc_item *item, flexproc_ctx *ctx, const void *args) {
    return rewrite(item, ctx, args, kRenderHtml);
}

bool flexproc_op_extract_html(flexproc_item *item, flexproc_ctx *ctx, const void *args) {
    return rewrite(item, ctx, args, kExtractHtml);
}

bool flexproc_op_normalize_uri_html(flexproc_item *item, flexproc_ctx *ctx, const void *args) {
    return rewrite(item, ctx, args, kNormalizeUriHtml);
}
