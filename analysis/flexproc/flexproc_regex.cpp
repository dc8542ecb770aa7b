/*
 * Rewrites, cuts out or extracts the matches of a compiled pattern in an item's content, and turns
 * the operators' text arguments into the data those runs read. A parser resolves the pattern
 * through the state first; the operator later casts the parsed pointer straight back, so each
 * operator depends on its own parser's layout. Each operator checks the subject, puts a run record
 * on its stack and hands it to the match loop, whose callbacks collect output there. The two
 * rewriting operators set up their output in a separate callback for the first match and add the
 * tail after the last match themselves, so content without a match costs no buffer.
 */
#include "analysis/flexproc/flexproc_regex.h"

#include <cstdlib>
#include <cstring>

#include "analysis/flexproc/flexproc_eval.h"
#include "analysis/flexproc/flexproc_state.h"
#include "foundation/vq_rewriter.h"
#include "foundation/vq_utf8.h"

namespace {

constexpr size_t kMaxSubject = 0x7FFFFFFF;

// The UTF8 rows share their parsers with the plain ones, so the name's first four bytes pick the
// mode. The length test keeps memcmp inside shorter names.
bool wants_utf8(const flexproc_operator *row) {
    return row && row->name_len >= 4 && memcmp(row->name, "UTF8", 4) == 0;
}

// Resolves a pattern argument into *regex; otherwise the parser's answer.
int resolve_pattern(const vq_string &pattern, uint32_t options, bool refuse_empty, flexproc_state *state,
                    vq_regex **regex, const char **message) {
    if (refuse_empty && pattern.len == 0) {
        *message = "search pattern can not be zero length";
        return FLEXPROC_ARGS_MESSAGE;
    }
    return flexproc_regex_argument(state, &pattern, options, regex, message);
}

// ---- Regsub ----

struct RegsubRun {
    const flexproc_regsub_args *args;
    size_t fixed;  // size of the spill buffer's fixed part: the content's length
    vq_spillbuf out;
};

// Emits the text since the previous match, then the replacement byte for byte; captures are
// ignored, so "$1" would be inserted as those two characters. With content "a1b2c", pattern "\d"
// and replacement "-", the calls add "a-" and "b-", and the operator adds the rest "c", giving
// "a-b-c".
bool regsub_next(const vq_string *, const vq_regex_captures *, const vq_string *between, size_t, void *user) {
    auto *run = static_cast<RegsubRun *>(user);
    vq_string replacement = {run->args->replacement, run->args->replacement_len};
    return vq_spillbuf_append(&run->out, between) && vq_spillbuf_append(&run->out, &replacement);
}

// The output buffer is made only once something matched.
bool regsub_first(const vq_string *match, const vq_regex_captures *captures, const vq_string *between,
                  size_t number, void *user) {
    auto *run = static_cast<RegsubRun *>(user);
    if (!vq_spillbuf_init(&run->out, run->fixed)) return false;
    return regsub_next(match, captures, between, number, user);
}

// ---- DeRegex ----

struct DeRegexRun {
    flexproc_ctx *ctx;
    char *dst;
    size_t written;
    // In place the search still reads the bytes being rewritten (look-behinds, \b), so the kept
    // spans are only noted and moved down once the search is over.
    bool in_place;
    vq_piece_list kept;
};

bool de_regex_keep(DeRegexRun *run, const vq_string *span) {
    // Adjacent matches leave an empty span between them, which needs no piece.
    if (span->len == 0) return true;
    if (run->in_place) return vq_piece_list_push_string(&run->kept, span);
    memcpy(run->dst + run->written, span->data, span->len);
    run->written += span->len;
    return true;
}

bool de_regex_next(const vq_string *, const vq_regex_captures *, const vq_string *between, size_t,
                   void *user) {
    return de_regex_keep(static_cast<DeRegexRun *>(user), between);
}

bool de_regex_first(const vq_string *, const vq_regex_captures *, const vq_string *between, size_t,
                    void *user) {
    auto *run = static_cast<DeRegexRun *>(user);
    flexproc_item *item = run->ctx->item;
    // Must be read before the call below, which may change the item's buffer. It decides whether
    // later spans are copied at once or only noted.
    run->in_place = item->buffer && !item->shared;
    // The text before the first match is kept as the leading bytes of the writable buffer, so
    // writing continues right after it.
    item = flexproc_ctx_writable(run->ctx, between->len, nullptr);
    if (!item) return false;
    run->dst = flexproc_item_bytes(item);
    run->written = between->len;
    return true;
}

// ---- ExtractRegex ----

struct ExtractRun {
    flexproc_ctx *ctx;
    const flexproc_extract_regex_args *args;
    uint32_t kind;
    uint64_t outputs;
    bool failed;  // an output item could not be made
    bool full;    // the maximum was reached
};

bool extract_each(const vq_string *match, const vq_regex_captures *captures, const vq_string *, size_t,
                  void *user) {
    auto *run = static_cast<ExtractRun *>(user);
    vq_string slice = *match;
    if (run->args->has_extract) {
        size_t index = run->args->extract_index;
        // A match in which the "extract" group took no part gives no output and does not count
        // towards the maximum; the search goes on.
        if (!captures || index >= captures->count || !captures->slices[index].data) return true;
        slice = captures->slices[index];
    }
    if (!flexproc_ctx_emit_view(run->ctx, run->kind, &slice)) {
        run->failed = true;
        return false;
    }
    ++run->outputs;
    // Stopping here makes the match loop answer false, so the flag lets the operator tell a
    // reached maximum from a failure. With max 2, pattern "\d" and content "a1b2c3", "1" and "2"
    // are emitted and "3" is never looked at.
    if (run->args->max && run->outputs >= run->args->max) {
        run->full = true;
        return false;
    }
    return true;
}

bool parse_max(const vq_string *value, void *record, flexproc_state *, const char **message) {
    if (flexproc_parse_decimal(value, UINT64_MAX, &static_cast<flexproc_extract_regex_args *>(record)->max))
        return true;
    *message = "maximum output count must be a positive integer";
    return false;
}

const flexproc_option kExtractOptions[] = {
    {"max", 3, nullptr, parse_max, 0},
};

}  // namespace

// ---- Subject check ----

bool flexproc_regex_subject_ok(const vq_regex *regex, const vq_string *subject, int *mode) {
    *mode = 0;
    // Patterns outside UTF-8 mode accept any bytes and keep mode 0. A null subject counts as empty
    // and passes.
    if (!regex || !regex->utf8_mode) return true;
    size_t len = subject ? subject->len : 0;
    if (len > kMaxSubject) len = kMaxSubject;  // the prefix that a match sees
    // The check answers the end of the range when all of it is valid; any other position means the
    // subject is refused.
    if (len && vq_utf8_check(subject->data, len) != subject->data + len) return false;
    *mode = VQ_REGEX_MODE_VALID_UTF8;
    return true;
}

bool flexproc_regex_test(const vq_regex *regex, const vq_string *subject) {
    int mode;
    // Content that fails the check gives the same answer as content that does not match.
    if (!flexproc_regex_subject_ok(regex, subject, &mode)) return false;
    return vq_regex_match(regex, subject, mode, 0, nullptr, nullptr, nullptr);
}

int flexproc_regex_argument(flexproc_state *state, const vq_string *pattern, uint32_t options,
                            vq_regex **regex, const char **message) {
    const char *error = nullptr;
    *regex = flexproc_regex_ref(state, pattern, options, &error);
    if (*regex) return FLEXPROC_ARGS_OK;
    // No regex and no error text means memory ran out; a refused pattern comes with its text.
    if (!error) return FLEXPROC_ARGS_NO_MEMORY;
    *message = error;
    return FLEXPROC_ARGS_MESSAGE;
}

// ---- Operators ----

bool flexproc_op_regsub(flexproc_item *item, flexproc_ctx *ctx, const void *args) {
    const auto *a = static_cast<const flexproc_regsub_args *>(args);
    const vq_string src = item->content;
    int mode;
    if (!flexproc_regex_subject_ok(a->regex, &src, &mode)) return true;
    RegsubRun run = {a, src.len, {}};
    // Zeroed up front because the buffer is initialised only at the first match, while the failure
    // path below frees it in any case.
    vq_spillbuf_zero(&run.out);
    size_t count = 0;
    vq_string rest = {nullptr, 0};
    bool ok = vq_regex_foreach_match(a->regex, &src, mode, 0, regsub_next, regsub_first, &run, &count,
                                     nullptr, &rest);
    if (ok && count == 0) return true;
    if (!ok || !vq_spillbuf_append(&run.out, &rest)) {
        vq_spillbuf_free(&run.out);
        return false;
    }
    // Taken before the detach, which empties the buffer. Without pieces the block is the fixed
    // part, whose capacity may exceed the text; with pieces the block's capacity is taken to be
    // just the text's length.
    bool pieces = run.out.pieces.count > 0;
    size_t capacity = static_cast<size_t>(run.out.limit - run.out.start);
    size_t length = 0;
    char *block = vq_spillbuf_detach(&run.out, &length);
    vq_spillbuf_free(&run.out);
    if (pieces) capacity = length;
    if (!block) {
        // Nothing was collected: an empty result over empty content.
        if (pieces || length) return false;
        return flexproc_ctx_set_view(ctx, src.data, 0);
    }
    return flexproc_ctx_set_owned(ctx, block, length, capacity);
}

bool flexproc_op_de_regex(flexproc_item *item, flexproc_ctx *ctx, const void *args) {
    const auto *regex = static_cast<const vq_regex *>(args);
    const vq_string src = item->content;
    int mode;
    if (!flexproc_regex_subject_ok(regex, &src, &mode)) return true;
    DeRegexRun run = {ctx, nullptr, 0, false, {}};
    vq_piece_list_init(&run.kept);
    size_t count = 0;
    vq_string rest = {nullptr, 0};
    bool ok = vq_regex_foreach_match(regex, &src, mode, 0, de_regex_next, de_regex_first, &run, &count,
                                     nullptr, &rest);
    // Only after a match is there a destination; without one the content stays as it is.
    if (ok && count > 0) ok = de_regex_keep(&run, &rest);
    if (ok && count > 0) {
        // Spans go down from left to right, so a write never reaches a span that is still to be
        // moved; memmove covers a span overlapping its own target. Removing "X" from "abXcdXe"
        // starts with 2 bytes written, moves "cd" to offset 2 and "e" to offset 4, and leaves
        // "abcde" with length 5.
        for (size_t i = 0; i < run.kept.count; ++i) {
            memmove(run.dst + run.written, run.kept.items[i].data, run.kept.items[i].len);
            run.written += run.kept.items[i].len;
        }
        item->content = {run.dst, run.written};
    }
    vq_piece_list_free(&run.kept);
    return ok;
}

bool flexproc_op_extract_regex(flexproc_item *item, flexproc_ctx *ctx, const void *args) {
    const auto *a = static_cast<const flexproc_extract_regex_args *>(args);
    const vq_string src = item->content;
    ExtractRun run = {
        ctx, a,     item->kind == PINNIX_OBJECT_MIME_PART ? PINNIX_OBJECT_MIME_PART : PINNIX_OBJECT_RAW,
        0,   false, false};
    int mode;
    bool ok = true;
    // Content refused by the check skips the search and is dropped below without outputs, unlike
    // in the rewriting operators, which pass it on unchanged.
    if (flexproc_regex_subject_ok(a->regex, &src, &mode))
        ok = vq_regex_foreach_match(a->regex, &src, mode, 0, extract_each, nullptr, &run, nullptr, nullptr,
                                    nullptr) ||
             run.full;
    if (run.failed || !ok) return false;
    // The outputs are slices of this item's content, so its buffer is marked as shared before the
    // item itself is dropped.
    if (run.outputs) flexproc_ctx_share_buffer(ctx);
    flexproc_ctx_eliminate(ctx);
    return true;
}

// ---- Argument parsers ----

int flexproc_parse_regsub(const flexproc_operator *row, const flexproc_args *args, flexproc_state *state,
                          void **parsed, const char **message) {
    *parsed = nullptr;
    if (args->count != 2) return FLEXPROC_ARGS_COUNT;
    vq_regex *regex = nullptr;
    int rc = resolve_pattern(args->items[0], wants_utf8(row) ? uint32_t{FLEXPROC_REGEX_UTF8} : uint32_t{0},
                             true, state, &regex, message);
    if (rc != FLEXPROC_ARGS_OK) return rc;
    const vq_string &replacement = args->items[1];
    // Keeps the sum in the next line from wrapping round to a block too small for the copy.
    if (replacement.len > SIZE_MAX - sizeof(flexproc_regsub_args)) return FLEXPROC_ARGS_NO_MEMORY;
    auto *a = static_cast<flexproc_regsub_args *>(malloc(sizeof(flexproc_regsub_args) + replacement.len));
    if (!a) return FLEXPROC_ARGS_NO_MEMORY;
    // The text sits directly behind the record, so one free releases both. It is not
    // null-terminated; its length is stored beside it.
    char *copy = reinterpret_cast<char *>(a + 1);
    if (replacement.len) memcpy(copy, replacement.data, replacement.len);
    a->regex = regex;
    a->replacement = copy;
    a->replacement_len = replacement.len;
    *parsed = a;
    return FLEXPROC_ARGS_OK;
}

int flexproc_parse_de_regex(const flexproc_operator *row, const flexproc_args *args, flexproc_state *state,
                            void **parsed, const char **message) {
    *parsed = nullptr;
    if (args->count != 1) return FLEXPROC_ARGS_COUNT;
    vq_regex *regex = nullptr;
    int rc = resolve_pattern(args->items[0], wants_utf8(row) ? uint32_t{FLEXPROC_REGEX_UTF8} : uint32_t{0},
                             true, state, &regex, message);
    // The state's regex itself serves as the arguments, so there is no record to allocate or free.
    if (rc == FLEXPROC_ARGS_OK) *parsed = regex;
    return rc;
}

int flexproc_parse_extract_regex(const flexproc_operator *, const flexproc_args *args, flexproc_state *state,
                                 void **parsed, const char **message) {
    *parsed = nullptr;
    if (args->count < 1) return FLEXPROC_ARGS_COUNT;
    vq_regex *regex = nullptr;
    // An empty pattern is let through here, unlike in the other two parsers, and the row's name
    // plays no part in the mode.
    int rc = resolve_pattern(args->items[0], 0, false, state, &regex, message);
    if (rc != FLEXPROC_ARGS_OK) return rc;
    // Zero filling sets the defaults: whole match, no limit.
    auto *a = static_cast<flexproc_extract_regex_args *>(calloc(1, sizeof(flexproc_extract_regex_args)));
    if (!a) return FLEXPROC_ARGS_NO_MEMORY;
    a->regex = regex;
    int group = 0;
    if (vq_regex_group_number(regex, "extract", &group)) {
        a->has_extract = 1;
        // Group numbers start at 1 and the capture slices at 0, so an "extract" group that is
        // second in the pattern has index 1.
        a->extract_index = static_cast<size_t>(group - 1);
    }
    // Everything after the pattern is parsed as options; with the pattern alone the count is 0.
    const flexproc_args options = {args->items + 1, args->count - 1};
    const char *error = nullptr;
    if (!flexproc_parse_options(kExtractOptions, sizeof(kExtractOptions) / sizeof(kExtractOptions[0]),
                                &options, a, state, &error)) {
        // Only the record is released on a refused option; the regex stays with the state.
        free(a);
        if (!error) return FLEXPROC_ARGS_NO_MEMORY;
        *message = error;
        return FLEXPROC_ARGS_MESSAGE;
    }
    *parsed = a;
    return FLEXPROC_ARGS_OK;
}
