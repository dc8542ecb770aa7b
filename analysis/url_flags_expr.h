#pragma once
// URL-flag expressions: boolean expressions over the flag words of a URL, such as
// "HOST_ENCODED & !SCHEME_IMPLIED | IP_PACKED", on the shared expression template.
// - Operands are flag names (runs of letters, digits and '_') looked up without regard to ASCII
//   case; "!" binds tightest, then "&", then "|"; parentheses group. Parse errors are those of
//   the template plus "invalid url flag" (length = the name's length, 0 when the operand
//   position holds no name character).
// - A parsed tree is owned by the caller (url_flags_expression_free) and is read-only while
//   evaluated, so several threads may evaluate one tree at once.

#include <cstdint>

#include "analysis/pinnix_context.h"
#include "analysis/url_match.h"
#include "foundation/vq_bytebuf.h"
#include "foundation/vq_string.h"

extern const char PINNIX_EXPR_INVALID_URL_FLAG[];  // "invalid url flag"

class UrlFlagsExpression : public Expression<url_flag_union_t> {
  public:
    UrlFlagsExpression(uint32_t word, uint16_t bit) : word_(word), bit_(bit) {}
    bool evaluate(url_flag_union_t *flags) const override;
    // "[word:bit as 16 binary digits]", e.g. "[8:0000000000010000]".
    bool write(vq_bytebuf *out) const override;
    uint32_t word() const { return word_; }
    uint16_t bit() const { return bit_; }

  private:
    uint32_t word_;
    uint16_t bit_;
};

class UrlFlagsExpressionParser : public Expression<url_flag_union_t>::Parser {
  public:
    Expression<url_flag_union_t> *parse_leaf(const char *text, const char *end, const char **end_out,
                                             pinnix_expression_error *error) override;
};

// Null on a parse error (the record filled when given; a null message: no memory).
Expression<url_flag_union_t> *url_flags_expression_parse(const vq_string *text,
                                                         pinnix_expression_error *error);
// False for a null expression; a null union counts as all zero.
bool url_flags_expression_evaluate(const Expression<url_flag_union_t> *expression, url_flag_union_t *flags);
void url_flags_expression_free(Expression<url_flag_union_t> *expression);
