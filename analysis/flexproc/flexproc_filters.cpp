/*
 * Decides which items of a flexproc pipeline go on, by content, headers, type, file name, kind,
 * URL scheme, source, context, size or depth, and holds two operators that change the content.
 * Work comes in two halves: a parser checks the operator's text arguments and leaves a record, or
 * a compiled pattern alone, in *parsed; the operator later receives that pointer as const void *
 * and casts it back, so parser and operator must agree on its type. A rejected item is eliminated
 * through the context while the operator still returns true, since false stands for failure. The
 * records are only read while items run.
 */
#include "analysis/flexproc/flexproc_filters.h"

#include <cstdlib>
#include <cstring>

#include "analysis/flexproc/flexproc_eval.h"
#include "analysis/flexproc/flexproc_regex.h"
#include "analysis/flexproc/flexproc_state.h"
#include "analysis/pinnix_context.h"
#include "analysis/pinnix_file.h"
#include "analysis/pinnix_mime_tree.h"
#include "analysis/url_match.h"

namespace {

// Upper bound stored for an open range such as "10-". It is the largest 32-bit value, and so also
// the largest that range_bound can deliver.
constexpr uint64_t kOpenMaximum = 4294967295u;
// Nine bytes of blanks, a tab and newlines; the terminating NUL is not part of the content.
constexpr char kVirtuallyEmpty[] = "   \t\n   \n";

// Zeroed argument record, published in *parsed at once. When memory runs out *parsed becomes null,
// so the caller only has to return the error code. Callers use it as their last step that can
// fail, which leaves no half-built record behind on a bad argument.
template <typename T>
T *alloc_args(void **parsed) {
    T *args = static_cast<T *>(calloc(1, sizeof(T)));
    *parsed = args;
    return args;
}

// Exact, case-sensitive comparison. The length is tested first, so memcmp never reads past either
// text.
bool equals(const vq_string &s, const char *text, size_t len) {
    return s.len == len && memcmp(s.data, text, len) == 0;
}

// The value of the first Content-Type header of a mimepart item, or the identified type of a
// file item; false for other kinds.
bool content_type_subject(const flexproc_item *item, vq_string *subject) {
    *subject = {nullptr, 0};
    if (item->kind == PINNIX_OBJECT_MIME_PART) {
        static const vq_string name = {"Content-Type", 12};
        const pinnix_header_array &headers = item->data.mime_part.headers;
        uint64_t index = 0;
        // Without such a header the subject stays empty and the result is still true. Callers rely
        // on that difference: false means the kind has no type at all, an empty subject means the
        // type is unknown.
        if (pinnix_header_array_find(&headers, &name, 0, &index)) *subject = headers.items[index].value;
        return true;
    }
    if (item->kind == PINNIX_OBJECT_FILE) {
        if (item->data.file) *subject = item->data.file->file_type;
        return true;
    }
    return false;
}

// The effective media type of a part as type "/" subtype, joined into scratch when the written
// form has blanks around the slash. False only when memory runs out.
bool part_media_type(const pinnix_mime_part *part, char *scratch, size_t scratch_size, char **heap,
                     vq_string *out) {
    *out = part->type.media_type;
    const pinnix_mime_written_type &w = part->written;
    // Only a type that is the written text itself, same pointer and length, can hold blanks around
    // the slash. An effective type from elsewhere is returned as it is.
    if (out->data != w.media_type.data || out->len != w.media_type.len) return true;
    size_t joined = w.type_trimmed.len + 1 + w.subtype_trimmed.len;
    // Equal lengths mean trimming removed nothing, so the written form can be used without a copy.
    // For "text / html" the written length is 11 and joined is 4 + 1 + 4 = 9, so "text/html" is
    // built below.
    if (joined == out->len) return true;
    char *bytes = scratch;
    // The heap is used only when the caller's scratch is too small. The buffer is then also stored
    // in *heap, which the caller must free once it is done with *out.
    if (joined > scratch_size) {
        bytes = static_cast<char *>(malloc(joined));
        if (!bytes) return false;
        *heap = bytes;
    }
    if (w.type_trimmed.len) memcpy(bytes, w.type_trimmed.data, w.type_trimmed.len);
    bytes[w.type_trimmed.len] = '/';
    if (w.subtype_trimmed.len)
        memcpy(bytes + w.type_trimmed.len + 1, w.subtype_trimmed.data, w.subtype_trimmed.len);
    *out = {bytes, joined};
    return true;
}

// Nesting depth as EnsureDepth sees it. A MIME part takes the depth of the entity being processed,
// a file counts archive levels, a URL carries its own value; whatever has no depth yields 0, so a
// range that starts at 0 keeps it.
uint64_t item_depth(const flexproc_item *item, const flexproc_ctx *ctx) {
    switch (item->kind) {
        case PINNIX_OBJECT_MIME_PART: {
            const pinnix_entity *entity = flexproc_ctx_entity(ctx);
            if (!entity) return 0;
            if (entity->kind == PINNIX_ENTITY_MIME_PART && entity->data.part.part)
                return entity->data.part.part->depth;
            // An artifact of a multipart lies inside it, hence one level deeper than the
            // multipart.
            if (entity->kind == PINNIX_ENTITY_ARTIFACT && entity->data.artifact.multipart)
                return entity->data.artifact.multipart->depth + 1;
            return 0;
        }
        case PINNIX_OBJECT_FILE: {
            const pinnix_file *file = item->data.file;
            if (!file || file->origin != PINNIX_FILE_FROM_ARCHIVE) return 0;
            // nesting counts from 0 for members of the outermost archive, so such a member has
            // depth 1. Depth 0 is left for files that did not come out of an archive.
            return file->nesting + 1;
        }
        case PINNIX_OBJECT_URL:
            return item->data.url.depth;
        default:
            return 0;
    }
}

// Whether the bit is set. The range test has to come first, because shifting a 32-bit value by 32
// or more is undefined; larger ids simply count as not in the mask.
bool in_mask(uint32_t mask, uint64_t bit) {
    return bit < 32 && (mask & (uint32_t{1} << bit)) != 0;
}

// Eliminates the item and reports success, so operators can write "return drop(ctx)". Returning
// false instead would turn a normal rejection into a failed operator.
bool drop(flexproc_ctx *ctx) {
    flexproc_ctx_eliminate(ctx);
    return true;
}

// ---- Option handlers of MatchSource ----

bool set_disposition(flexproc_source_args *args, uint32_t wanted, const char **message) {
    // Any second disposition option is refused, even the same one again. This works only because
    // flexproc_parse_source sets the field to FLEXPROC_SOURCE_EITHER before the options are read.
    if (args->disposition != FLEXPROC_SOURCE_EITHER) {
        *message = "attachment or inline already specified";
        return false;
    }
    args->disposition = wanted;
    return true;
}

bool source_attachment(void *record, flexproc_state *, const char **message) {
    return set_disposition(static_cast<flexproc_source_args *>(record), FLEXPROC_SOURCE_ATTACHMENT, message);
}

bool source_inline(void *record, flexproc_state *, const char **message) {
    return set_disposition(static_cast<flexproc_source_args *>(record), FLEXPROC_SOURCE_INLINE, message);
}

// Compiles an option's pattern into the given slot, which is left untouched on failure.
bool source_pattern(const vq_string *value, vq_regex **slot, flexproc_state *state, const char **message) {
    vq_regex *regex = nullptr;
    int rc = flexproc_regex_argument(state, value, 0, &regex, message);
    if (rc != FLEXPROC_ARGS_OK) {
        // A null message is how running out of memory is told apart from a bad pattern: option
        // handlers return only a bool, and flexproc_parse_source turns false without a message
        // into FLEXPROC_ARGS_NO_MEMORY.
        if (rc == FLEXPROC_ARGS_NO_MEMORY) *message = nullptr;
        return false;
    }
    *slot = regex;
    return true;
}

bool source_filename(const vq_string *value, void *record, flexproc_state *state, const char **message) {
    return source_pattern(value, &static_cast<flexproc_source_args *>(record)->file_name, state, message);
}

bool source_mime_type(const vq_string *value, void *record, flexproc_state *state, const char **message) {
    return source_pattern(value, &static_cast<flexproc_source_args *>(record)->content_type, state, message);
}

// Options without a value have their handler in the third column, those with a value in the
// fourth. The second column is the length of the name and must be kept in step with it.
const flexproc_option kSourceOptions[] = {
    {"attachment", 10, source_attachment, nullptr, 0},
    {"inline", 6, source_inline, nullptr, 0},
    {"filename", 8, nullptr, source_filename, 0},
    {"mime_type", 9, nullptr, source_mime_type, 0},
};

// Row of a name table for parse_mask, which accepts any row type with these three fields;
// url_scheme_table goes through the same template.
struct KindRow {
    const char *name;
    size_t length;
    // Used as a bit number in a 32-bit mask, so it must stay below 32.
    uint32_t id;
};

// A mask with the bit of the row each argument names exactly; unknown is the message when an
// argument names none.
template <typename Row, size_t N>
int parse_mask(const flexproc_args *args, const Row (&rows)[N], const char *unknown, void **parsed,
               const char **message) {
    *parsed = nullptr;
    if (args->count == 0) return FLEXPROC_ARGS_COUNT;
    uint32_t mask = 0;
    for (uint64_t i = 0; i < args->count; ++i) {
        const Row *found = nullptr;
        for (const Row &row : rows) {
            if (equals(args->items[i], row.name, row.length)) {
                found = &row;
                break;
            }
        }
        if (!found) {
            *message = unknown;
            return FLEXPROC_ARGS_MESSAGE;
        }
        // Naming the same row twice sets the same bit again and is no error.
        mask |= uint32_t{1} << found->id;
    }
    auto *a = alloc_args<flexproc_mask_args>(parsed);
    if (!a) return FLEXPROC_ARGS_NO_MEMORY;
    a->mask = mask;
    return FLEXPROC_ARGS_OK;
}

// Decimal 32-bit value of a range bound.
bool range_bound(const vq_string &text, uint64_t *value) {
    uint32_t v = 0;
    if (!vq_string_to_uint(&text, &v)) return false;
    *value = v;
    return true;
}

}  // namespace

// ---- Content and headers ----

bool flexproc_op_match_content(flexproc_item *item, flexproc_ctx *ctx, const void *args) {
    // args is the compiled pattern itself, as flexproc_parse_filter_pattern stores it, without a
    // record around it.
    if (!flexproc_regex_test(static_cast<const vq_regex *>(args), &item->content)) return drop(ctx);
    return true;
}

bool flexproc_op_unmatch_content(flexproc_item *item, flexproc_ctx *ctx, const void *args) {
    if (flexproc_regex_test(static_cast<const vq_regex *>(args), &item->content)) return drop(ctx);
    return true;
}

bool flexproc_op_match_mime_headers(flexproc_item *item, flexproc_ctx *ctx, const void *args) {
    // The pattern runs over the raw header block. An item of another kind has none and is dropped
    // before data.mime_part is read, which would be the wrong member for it.
    if (item->kind != PINNIX_OBJECT_MIME_PART ||
        !flexproc_regex_test(static_cast<const vq_regex *>(args), &item->data.mime_part.raw_headers))
        return drop(ctx);
    return true;
}

// Other kinds are dropped here too.
bool flexproc_op_unmatch_mime_headers(flexproc_item *item, flexproc_ctx *ctx, const void *args) {
    if (item->kind != PINNIX_OBJECT_MIME_PART ||
        flexproc_regex_test(static_cast<const vq_regex *>(args), &item->data.mime_part.raw_headers))
        return drop(ctx);
    return true;
}

bool flexproc_op_match_content_type(flexproc_item *item, flexproc_ctx *ctx, const void *args) {
    vq_string subject;
    // The empty subject is ruled out before the test, because a pattern such as ".*" would match
    // it.
    if (!content_type_subject(item, &subject) || subject.len == 0 ||
        !flexproc_regex_test(static_cast<const vq_regex *>(args), &subject))
        return drop(ctx);
    return true;
}

// An empty subject never matches, so a part without Content-Type stays.
bool flexproc_op_unmatch_content_type(flexproc_item *item, flexproc_ctx *ctx, const void *args) {
    vq_string subject;
    if (!content_type_subject(item, &subject)) return drop(ctx);
    if (subject.len && flexproc_regex_test(static_cast<const vq_regex *>(args), &subject)) return drop(ctx);
    return true;
}

bool flexproc_op_match_filename(flexproc_item *item, flexproc_ctx *ctx, const void *args) {
    // Only a file with a record has a path to test, so everything else is dropped. UnmatchFilename
    // takes the opposite course and keeps such items.
    if (item->kind != PINNIX_OBJECT_FILE || !item->data.file ||
        !flexproc_regex_test(static_cast<const vq_regex *>(args), &item->data.file->path))
        return drop(ctx);
    return true;
}

// Other kinds pass.
bool flexproc_op_unmatch_filename(flexproc_item *item, flexproc_ctx *ctx, const void *args) {
    if (item->kind == PINNIX_OBJECT_FILE && item->data.file &&
        flexproc_regex_test(static_cast<const vq_regex *>(args), &item->data.file->path))
        return drop(ctx);
    return true;
}

// ---- Kinds and schemes ----

bool flexproc_op_match_type(flexproc_item *item, flexproc_ctx *ctx, const void *args) {
    // The mask holds one bit per kind, numbered by the same PINNIX_OBJECT_ values that item->kind
    // carries.
    if (!in_mask(static_cast<const flexproc_mask_args *>(args)->mask, item->kind)) return drop(ctx);
    return true;
}

bool flexproc_op_unmatch_type(flexproc_item *item, flexproc_ctx *ctx, const void *args) {
    if (in_mask(static_cast<const flexproc_mask_args *>(args)->mask, item->kind)) return drop(ctx);
    return true;
}

bool flexproc_op_match_url_scheme(flexproc_item *item, flexproc_ctx *ctx, const void *args) {
    // Only URLs are judged here; items of other kinds pass, in the Unmatch form below as well.
    if (item->kind == PINNIX_OBJECT_URL &&
        !in_mask(static_cast<const flexproc_mask_args *>(args)->mask, item->data.url.scheme.id))
        return drop(ctx);
    return true;
}

bool flexproc_op_unmatch_url_scheme(flexproc_item *item, flexproc_ctx *ctx, const void *args) {
    if (item->kind == PINNIX_OBJECT_URL &&
        in_mask(static_cast<const flexproc_mask_args *>(args)->mask, item->data.url.scheme.id))
        return drop(ctx);
    return true;
}

// ---- Source ----

// The criteria are alternatives: once one holds, a later one that fails does not undo it.
bool flexproc_source_test(const flexproc_ctx *ctx, const flexproc_source_args *args, int *result) {
    *result = -1;
    const pinnix_mime_part *part = flexproc_ctx_part(ctx);
    if (!part) return true;
    // Disposition and file name are read from data.discrete, which is valid only for a discrete
    // part. For other parts the media type is the one criterion left: with just "attachment"
    // given, a multipart leaves the result at -1.
    bool discrete = part->part_class == PINNIX_MIME_DISCRETE;
    if (args->disposition != FLEXPROC_SOURCE_EITHER && discrete)
        *result = part->data.discrete.disposition == args->disposition ? 1 : 0;
    if (*result != 1 && args->file_name && discrete)
        *result = flexproc_regex_test(args->file_name, &part->data.discrete.file_name) ? 1 : 0;
    if (*result != 1 && args->content_type) {
        char scratch[256];
        char *heap = nullptr;
        vq_string media_type;
        if (!part_media_type(part, scratch, sizeof(scratch), &heap, &media_type)) return false;
        *result = flexproc_regex_test(args->content_type, &media_type) ? 1 : 0;
        // Must follow the test, as media_type may point into this buffer. It is null, and free
        // does nothing, when no heap copy was needed.
        free(heap);
    }
    return true;
}

bool flexproc_op_match_source(flexproc_item *, flexproc_ctx *ctx, const void *args) {
    int result;
    if (!flexproc_source_test(ctx, static_cast<const flexproc_source_args *>(args), &result)) return false;
    if (result != 1) return drop(ctx);
    return true;
}

bool flexproc_op_unmatch_source(flexproc_item *, flexproc_ctx *ctx, const void *args) {
    int result;
    if (!flexproc_source_test(ctx, static_cast<const flexproc_source_args *>(args), &result)) return false;
    if (result == 1) return drop(ctx);
    return true;
}

// ---- Context ----

bool flexproc_op_match_context(flexproc_item *, flexproc_ctx *ctx, const void *args) {
    const auto *a = static_cast<const flexproc_context_args *>(args);
    // One listed name found in the context is enough to keep the item.
    for (uint64_t i = 0; i < a->count; ++i)
        if (flexproc_ctx_has_context(ctx, &a->names[i])) return true;
    return drop(ctx);
}

bool flexproc_op_unmatch_context(flexproc_item *, flexproc_ctx *ctx, const void *args) {
    const auto *a = static_cast<const flexproc_context_args *>(args);
    // One listed name absent from the context is enough to keep the item; it is dropped only when
    // all of them are present.
    for (uint64_t i = 0; i < a->count; ++i)
        if (!flexproc_ctx_has_context(ctx, &a->names[i])) return true;
    return drop(ctx);
}

// ---- Size and depth ----

bool flexproc_op_ensure_size(flexproc_item *item, flexproc_ctx *ctx, const void *args) {
    const auto *a = static_cast<const flexproc_range_args *>(args);
    uint64_t size = item->content.len;
    // Both bounds are inclusive: with "10-20", contents of 10 and of 20 bytes stay.
    if (size < a->minimum || size > a->maximum) return drop(ctx);
    return true;
}

bool flexproc_op_ensure_depth(flexproc_item *item, flexproc_ctx *ctx, const void *args) {
    const auto *a = static_cast<const flexproc_range_args *>(args);
    uint64_t depth = item_depth(item, ctx);
    if (depth < a->minimum || depth > a->maximum) return drop(ctx);
    return true;
}

// ---- Content-changing members ----

bool flexproc_op_flexparse_truncate(flexproc_item *item, flexproc_ctx *ctx, const void *args) {
    const auto *a = static_cast<const flexproc_truncate_match_args *>(args);
    // Only MIME parts longer than the limit can change, so the pattern is not run for the others.
    if (item->kind != PINNIX_OBJECT_MIME_PART || item->content.len <= a->length) return true;
    bool matched = flexproc_regex_test(a->regex, &item->data.mime_part.raw_headers);
    // Cuts when the outcome is the one asked for. With length 100, "unmatch" and 250 bytes of
    // content, a part whose headers match keeps all 250, and one whose headers do not is cut to
    // 100.
    if (matched != (a->match != 0)) return true;
    // Only the length shrinks; the bytes are neither copied nor freed. The context is then told
    // that the content changed.
    item->content.len = a->length;
    flexproc_ctx_touch(ctx);
    return true;
}

// Replaces the content of any item, whatever its kind, with the blank text above. The context is
// given a heap copy rather than the constant, and the copy is not freed here once handed over.
bool flexproc_op_make_virtually_empty(flexproc_item *, flexproc_ctx *ctx, const void *) {
    constexpr size_t len = sizeof(kVirtuallyEmpty) - 1;
    char *copy = static_cast<char *>(malloc(len));
    if (!copy) return false;
    memcpy(copy, kVirtuallyEmpty, len);
    return flexproc_ctx_set_owned(ctx, copy, len, len);
}

// ---- Argument parsers ----

int flexproc_parse_filter_pattern(const flexproc_operator *, const flexproc_args *args, flexproc_state *state,
                                  void **parsed, const char **message) {
    *parsed = nullptr;
    if (args->count != 1) return FLEXPROC_ARGS_COUNT;
    if (args->items[0].len == 0) {
        *message = "match pattern can not be zero length";
        return FLEXPROC_ARGS_MESSAGE;
    }
    // The compiled pattern becomes the parsed argument, and *parsed stays null unless compiling
    // succeeds. The code is returned unchanged, so a bad pattern and exhausted memory stay
    // distinct.
    vq_regex *regex = nullptr;
    int rc = flexproc_regex_argument(state, &args->items[0], 0, &regex, message);
    if (rc == FLEXPROC_ARGS_OK) *parsed = regex;
    return rc;
}

int flexproc_parse_object_kinds(const flexproc_operator *, const flexproc_args *args, flexproc_state *,
                                void **parsed, const char **message) {
    static const KindRow kinds[] = {
        {"raw", 3, PINNIX_OBJECT_RAW},
        {"headers", 7, PINNIX_OBJECT_HEADERS},
        {"mimepart", 8, PINNIX_OBJECT_MIME_PART},
        {"file", 4, PINNIX_OBJECT_FILE},
        {"url", 3, PINNIX_OBJECT_URL},
    };
    return parse_mask(args, kinds, "unrecognized type identifier", parsed, message);
}

int flexproc_parse_url_schemes(const flexproc_operator *, const flexproc_args *args, flexproc_state *,
                               void **parsed, const char **message) {
    return parse_mask(args, url_scheme_table, "unrecognized url scheme identifier", parsed, message);
}

int flexproc_parse_source(const flexproc_operator *, const flexproc_args *args, flexproc_state *state,
                          void **parsed, const char **message) {
    *parsed = nullptr;
    auto *a = static_cast<flexproc_source_args *>(calloc(1, sizeof(flexproc_source_args)));
    if (!a) return FLEXPROC_ARGS_NO_MEMORY;
    // Has to precede option parsing: set_disposition takes any other value as an option already
    // given.
    a->disposition = FLEXPROC_SOURCE_EITHER;
    const char *error = nullptr;
    if (!flexproc_parse_options(kSourceOptions, sizeof(kSourceOptions) / sizeof(kSourceOptions[0]), args, a,
                                state, &error)) {
        // On failure the record is freed and *parsed is still null, so the caller never sees a
        // partly filled one.
        free(a);
        if (!error) return FLEXPROC_ARGS_NO_MEMORY;
        *message = error;
        return FLEXPROC_ARGS_MESSAGE;
    }
    *parsed = a;
    return FLEXPROC_ARGS_OK;
}

// Checks the names, then copies them into one block: the record, the array of strings, the text. A
// single free releases it all, and the copies do not depend on the argument text staying alive.
int flexproc_parse_context_names(const flexproc_operator *, const flexproc_args *args, flexproc_state *,
                                 void **parsed, const char **message) {
    *parsed = nullptr;
    if (args->count == 0) return FLEXPROC_ARGS_COUNT;
    size_t bytes = 0;
    for (uint64_t i = 0; i < args->count; ++i) {
        const vq_string &name = args->items[i];
        if (!pinnix_context_name_is_valid(&name)) {
            *message = "lexically invalid context attribute name";
            return FLEXPROC_ARGS_MESSAGE;
        }
        // Compares with the earlier names only, which finds each duplicate pair once.
        for (uint64_t j = 0; j < i; ++j) {
            if (vq_string_equal(&args->items[j], &name)) {
                *message = "duplicate context attribute name";
                return FLEXPROC_ARGS_MESSAGE;
            }
        }
        // The sum is checked before it is formed, since a wrapped size would make the block too
        // small for the copies below.
        if (name.len > SIZE_MAX - bytes) return FLEXPROC_ARGS_NO_MEMORY;
        bytes += name.len;
    }
    size_t head = sizeof(flexproc_context_args);
    if (args->count > (SIZE_MAX - head - bytes) / sizeof(vq_string)) return FLEXPROC_ARGS_NO_MEMORY;
    size_t array = static_cast<size_t>(args->count) * sizeof(vq_string);
    auto *a = static_cast<flexproc_context_args *>(malloc(head + array + bytes));
    if (!a) return FLEXPROC_ARGS_NO_MEMORY;
    a->count = args->count;
    // The array starts right behind the record and the text right behind the array. For names of 3
    // and 5 bytes the text area is 8 bytes, with the second name at offset 3; the names are not
    // NUL-terminated.
    a->names = reinterpret_cast<vq_string *>(reinterpret_cast<char *>(a) + head);
    char *text = reinterpret_cast<char *>(a) + head + array;
    for (uint64_t i = 0; i < args->count; ++i) {
        const vq_string &name = args->items[i];
        memcpy(text, name.data, name.len);
        a->names[i] = {text, name.len};
        text += name.len;
    }
    *parsed = a;
    return FLEXPROC_ARGS_OK;
}

// Parses "N", "N-M" or "N-" into inclusive bounds, for sizes and depths alike.
int flexproc_parse_range(const flexproc_operator *row, const flexproc_args *args, flexproc_state *,
                         void **parsed, const char **message) {
    *parsed = nullptr;
    if (args->count != 1) return FLEXPROC_ARGS_COUNT;
    // The operator's name affects only the wording of the messages; without a row the size wording
    // is used.
    bool depth = row && row->name_len == 11 && memcmp(row->name, "EnsureDepth", 11) == 0;
    const vq_string &spec = args->items[0];
    if (spec.len == 0) {
        *message = depth ? "depth specification can not be empty" : "size specification can not be empty";
        return FLEXPROC_ARGS_MESSAGE;
    }
    const char *dash = static_cast<const char *>(memchr(spec.data, '-', spec.len));
    // The first dash splits the text; without one the whole text is the minimum. "10-20" gives
    // "10" and, from behind the dash, "20".
    vq_string low = {spec.data, dash ? static_cast<size_t>(dash - spec.data) : spec.len};
    uint64_t minimum = 0, maximum = 0;
    if (!range_bound(low, &minimum)) {
        *message = depth ? "depth minimum unparsable" : "size minimum unparsable";
        return FLEXPROC_ARGS_MESSAGE;
    }
    if (!dash) {
        // A single number asks for exactly that value: "7" becomes 7 to 7.
        maximum = minimum;
    } else {
        vq_string high = {dash + 1, static_cast<size_t>(spec.data + spec.len - dash - 1)};
        if (high.len == 0) {
            maximum = kOpenMaximum;
        } else if (!range_bound(high, &maximum)) {
            *message = depth ? "depth maximum unparsable" : "size maximum unparsable";
            return FLEXPROC_ARGS_MESSAGE;
        }
    }
    // Equal bounds are accepted, so "7-7" means the same as "7".
    if (maximum < minimum) {
        *message = "maximum must be greater than minimum";
        return FLEXPROC_ARGS_MESSAGE;
    }
    auto *a = alloc_args<flexproc_range_args>(parsed);
    if (!a) return FLEXPROC_ARGS_NO_MEMORY;
    a->minimum = minimum;
    a->maximum = maximum;
    return FLEXPROC_ARGS_OK;
}

// Takes length and pattern, or length, mode and pattern. With two arguments the mode is "match".
int flexproc_parse_flexparse_truncate(const flexproc_operator *, const flexproc_args *args,
                                      flexproc_state *state, void **parsed, const char **message) {
    *parsed = nullptr;
    if (args->count < 2 || args->count > 3) return FLEXPROC_ARGS_COUNT;
    uint32_t length = 0;
    if (!vq_string_to_uint(&args->items[0], &length)) {
        *message = "length parameter not an unsigned integer";
        return FLEXPROC_ARGS_MESSAGE;
    }
    uint8_t match = 1;
    if (args->count == 3) {
        const vq_string &mode = args->items[1];
        if (equals(mode, "unmatch", 7)) {
            match = 0;
        } else if (!equals(mode, "match", 5)) {
            *message = "negation parameter must be \"match\" or \"unmatch\"";
            return FLEXPROC_ARGS_MESSAGE;
        }
    }
    vq_regex *regex = nullptr;
    // The pattern is the last argument in both forms, index 1 of two or index 2 of three.
    int rc = flexproc_regex_argument(state, &args->items[args->count - 1], 0, &regex, message);
    if (rc != FLEXPROC_ARGS_OK) return rc;
    auto *a = alloc_args<flexproc_truncate_match_args>(parsed);
    if (!a) return FLEXPROC_ARGS_NO_MEMORY;
    a->regex = regex;
    a->match = match;
    a->length = length;
    return FLEXPROC_ARGS_OK;
}
