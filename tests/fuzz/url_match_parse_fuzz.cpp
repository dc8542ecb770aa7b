// libFuzzer target: any bytes as a URL text, parsed on its own and as an extractor would hand
// it over (unanchored, with a base), then formatted, iterated and flag-tested.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "analysis/url_flags_expr.h"
#include "analysis/url_match.h"
#include "analysis/url_path.h"

namespace {

bool count_segment(const url_segment *segment, size_t, void *user) {
    *static_cast<size_t *>(user) += segment->decoded.len;
    return true;
}

bool count_item(const url_query_item *item, size_t index, void *user) {
    // Keys and values never grow when decoded.
    if (item->key.len > item->raw_key.len || item->value.len > item->raw_value.len) __builtin_trap();
    *static_cast<uint64_t *>(user) = index + 1;
    return true;
}

// Inputs are small, so memory never runs out here: every failure is a fault.
void check(bool ok) {
    if (!ok) __builtin_trap();
}

void exercise(const url_match *m, vq_bytebuf *out, Expression<url_flag_union_t> *expr) {
    vq_bytebuf_clear(out);
    vq_string formatted;
    check(url_match_format(m, out, &formatted));
    // The normalised text is a URL too.
    url_match again;
    url_scratch_block *block;
    check(url_match_parse(&formatted, &again, &block));
    url_scratch_block_free(block);
    size_t total = 0;
    uint64_t count;
    check(url_path_foreach_segment(&m->path.raw, count_segment, &total, nullptr, &count, true));
    check(count == m->path.segment_count);
    uint64_t items = 0;
    check(url_query_foreach_item(&m->query.raw, count_item, &items, true));
    check(items == m->query.item_count);
    url_flag_union_t flags;
    url_flag_union_build(m, &flags);
    if (expr) url_flags_expression_evaluate(expr, &flags);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // An exact-size copy, so reads past the text are caught.
    char *text = static_cast<char *>(malloc(size ? size : 1));
    if (!text) return 0;
    if (size) memcpy(text, data, size);
    vq_string s{text, size};

    static const char kExpr[] = "!HOST_ENCODED & PATH_SPECIALS | IP_PACKED | (ANCHOR_QUERY & !port_overflow)";
    vq_string expr_text{kExpr, sizeof kExpr - 1};
    Expression<url_flag_union_t> *expr = url_flags_expression_parse(&expr_text, nullptr);
    vq_bytebuf out{};

    url_match m;
    url_scratch_block *block = nullptr;
    check(url_match_parse(&s, &m, &block));
    exercise(&m, &out, expr);
    url_scratch_block_free(block);

    // As the extractor hands a bare host name, then a URL joined to a base.
    url_scratch scratch{};
    url_match u{};
    u.text = u.rest = u.hier = u.decoded_text = s;
    u.general_flags = UNANCHORED;
    url_scratch_reset(&scratch, size);
    check(url_match_parse_parts(&u, &scratch));
    exercise(&u, &out, expr);
    static const char kBase[] = "http://base.example/dir/";
    u.base = vq_string{kBase, sizeof kBase - 1};
    url_scratch_reset(&scratch, size);
    check(url_match_parse_parts(&u, &scratch));
    exercise(&u, &out, expr);
    url_scratch_free(&scratch);

    // The same bytes as an expression text.
    pinnix_expression_error error;
    url_flags_expression_free(url_flags_expression_parse(&s, &error));

    url_flags_expression_free(expr);
    vq_buffer_release(&out);
    free(text);
    return 0;
}
