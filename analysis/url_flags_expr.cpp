/*
 * Turns text naming URL flags into a tree and tests that tree against the flag words of one URL.
 * The parser's leaf hook resolves one name at a time through url_flag_lookup to a word index and a
 * bit, which the leaf stores, so evaluation needs no name lookup. The caller owns the tree and
 * deletes it through url_flags_expression_free.
 */
#include "analysis/url_flags_expr.h"

#include <charconv>
#include <new>

const char PINNIX_EXPR_INVALID_URL_FLAG[] = "invalid url flag";

bool UrlFlagsExpression::evaluate(url_flag_union_t *flags) const {
    if (!flags || word_ >= 10) return false;
    return (flags->words[word_] & bit_) != 0;
}

bool UrlFlagsExpression::write(vq_bytebuf *out) const {
    char text[40];
    text[0] = '[';
    // The buffer holds the longest form: a bracket, ten digits for a 32-bit word, a colon, sixteen
    // bits and a bracket make 29 characters.
    size_t n = static_cast<size_t>(std::to_chars(text + 1, text + 12, word_).ptr - text);
    text[n++] = ':';
    for (int i = 15; i >= 0; --i) text[n++] = (bit_ >> i) & 1 ? '1' : '0';
    text[n++] = ']';
    return vq_bytebuf_append(out, text, n);
}

Expression<url_flag_union_t> *UrlFlagsExpressionParser::parse_leaf(const char *text, const char *end,
                                                                   const char **end_out,
                                                                   pinnix_expression_error *error) {
    const char *p = name_end(text, end);
    vq_string name{text, static_cast<size_t>(p - text)};
    uint32_t word;
    uint16_t bit;
    if (name.len == 0 || !url_flag_lookup(&name, &word, &bit)) {
        *error = pinnix_expression_error{PINNIX_EXPR_INVALID_URL_FLAG, text, name.len};
        return nullptr;
    }
    auto *leaf = new (std::nothrow) UrlFlagsExpression(word, bit);
    if (!leaf) {
        *error = pinnix_expression_error{nullptr, nullptr, 0};
        // *end_out stays unset on both failures; it moves past the name once a leaf exists.
        return nullptr;
    }
    *end_out = p;
    return leaf;
}

Expression<url_flag_union_t> *url_flags_expression_parse(const vq_string *text,
                                                         pinnix_expression_error *error) {
    UrlFlagsExpressionParser parser;
    return parser.parse(text, error);
}

bool url_flags_expression_evaluate(const Expression<url_flag_union_t> *expression, url_flag_union_t *flags) {
    if (!expression) return false;
    url_flag_union_t zero{};
    return expression->evaluate(flags ? flags : &zero);
}

void url_flags_expression_free(Expression<url_flag_union_t> *expression) {
    delete expression;
}
