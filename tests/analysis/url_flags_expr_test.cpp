/*
 * Tests the expression language over URL flags: text is parsed into a tree, which is then written,
 * traced or evaluated against the flag words of a URL. Parse() makes the tree, FlagsOf() turns a
 * URL into a url_flag_union_t, and Eval() joins the two and frees the tree. A tree from Parse()
 * belongs to the caller and goes back through url_flags_expression_free. Error positions are
 * pointers into the parsed text, so that text has to outlive the checks on them.
 */
#include "analysis/url_flags_expr.h"

#include <gtest/gtest.h>

#include <string>

#include "analysis/url_match.h"

namespace {

using UrlExpr = Expression<url_flag_union_t>;

// Only a view of s, with no copy, so s has to outlive the result.
vq_string S(const std::string &s) {
    return vq_string{s.data(), s.size()};
}

// Copies the output before releasing the buffer. The data pointer may be null when nothing was
// written, and std::string must not be built from null.
std::string Write(const UrlExpr *e) {
    vq_bytebuf out{};
    EXPECT_TRUE(e->write(&out));
    std::string r(out.data ? out.data : "", out.len);
    vq_buffer_release(&out);
    return r;
}

// Returns null when the text does not parse. The characters belong to the caller's text and not to
// the local view, so err->position can still be compared with text.data() after the return.
UrlExpr *Parse(const std::string &text, pinnix_expression_error *err = nullptr) {
    vq_string s = S(text);
    return url_flags_expression_parse(&s, err);
}

// The flag union of a URL parsed on its own.
url_flag_union_t FlagsOf(const std::string &text) {
    vq_string s = S(text);
    url_match m{};
    url_scratch_block *block = nullptr;
    EXPECT_TRUE(url_match_parse(&s, &m, &block));
    url_flag_union_t u;
    url_flag_union_build(&m, &u);
    // Freed only after the union is built, because the match may point into this block.
    url_scratch_block_free(block);
    return u;
}

// Also returns false when the expression does not parse. An EXPECT_FALSE on the result alone would
// hide that, so the parse has its own check.
bool Eval(const std::string &expr, const std::string &url) {
    UrlExpr *e = Parse(expr);
    EXPECT_NE(e, nullptr) << expr;
    if (!e) return false;
    url_flag_union_t u = FlagsOf(url);
    bool r = url_flags_expression_evaluate(e, &u);
    url_flags_expression_free(e);
    return r;
}

TEST(UrlFlagsExpression, LeafWriteForm) {
    UrlFlagsExpression leaf(8, 0x10);
    // A leaf is written as its word number and the mask in 16 binary digits: 0x10 sets the fifth
    // digit from the right.
    EXPECT_EQ(Write(&leaf), "[8:0000000000010000]");
    UrlExpr *e = Parse("DOUBLE_PERCENT_ENCODING");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(Write(e), "[1:0000000100000000]");
    url_flags_expression_free(e);
    // Lower case and white space around the name are accepted.
    e = Parse("  port_overflow\t");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(Write(e), "[7:0000000000001000]");
    url_flags_expression_free(e);
}

TEST(UrlFlagsExpression, EveryFlagInEitherCase) {
    // Walks the whole table, so a flag added there is tested without a change here.
    for (const url_flag_name &row : url_flag_table) {
        std::string upper = row.name;
        std::string lower = upper;
        for (char &c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        for (const std::string &n : {upper, lower}) {
            UrlExpr *e = Parse(n);
            ASSERT_NE(e, nullptr) << n;
            // A lone name has to give a bare leaf with no operator node around it.
            auto *leaf = dynamic_cast<UrlFlagsExpression *>(e);
            ASSERT_NE(leaf, nullptr) << n;
            EXPECT_EQ(leaf->word(), row.word) << n;
            EXPECT_EQ(leaf->bit(), row.bit) << n;
            url_flag_union_t u{};
            EXPECT_FALSE(url_flags_expression_evaluate(e, &u));
            u.words[row.word] = row.bit;
            EXPECT_TRUE(url_flags_expression_evaluate(e, &u));
            // All other bits of the word are set and this one is clear, so a true result would
            // mean the leaf looks at more than its own bit. The cast is needed because "~" works
            // on int.
            u.words[row.word] = static_cast<uint16_t>(~row.bit);
            EXPECT_FALSE(url_flags_expression_evaluate(e, &u));
            url_flags_expression_free(e);
        }
    }
}

TEST(UrlFlagsExpression, PrecedenceAndWriteForm) {
    UrlExpr *e = Parse("!HOST_ENCODED & PATH_SPECIALS | IP_PACKED");
    ASSERT_NE(e, nullptr);
    // "!" binds tighter than "&", and "&" tighter than "|". The written form puts each operator in
    // parentheses, which makes the tree visible.
    EXPECT_EQ(Write(e), "(((![4:0000000000000001])&[8:0000010000000000])|[5:0000000000000001])");
    auto *top = dynamic_cast<ExpressionOr<url_flag_union_t> *>(e);
    ASSERT_NE(top, nullptr);
    EXPECT_NE(dynamic_cast<const ExpressionAnd<url_flag_union_t> *>(top->left()), nullptr);
    url_flags_expression_free(e);

    e = Parse("(IP_PACKED | HOST_ENCODED) & !(PORT_ENCODED)");
    ASSERT_NE(e, nullptr);
    // Parentheses in the text change the grouping but leave no node, so the pair around
    // PORT_ENCODED disappears.
    EXPECT_EQ(Write(e), "(([5:0000000000000001]|[4:0000000000000001])&(![7:0000000000000001]))");
    url_flags_expression_free(e);

    e = Parse("!!RECURSIVE");
    ASSERT_NE(e, nullptr);
    // A double negation is kept as two nodes and is not simplified.
    EXPECT_EQ(Write(e), "(!(![1:0000000010000000]))");
    url_flags_expression_free(e);
}

TEST(UrlFlagsExpression, EvaluatesAgainstUrls) {
    EXPECT_TRUE(Eval("ANCHOR_QUERY", "http://h.example/?q"));
    // The "?" alone sets the flag, even with nothing after it. In the next line the "?" comes
    // after "#" and belongs to the fragment.
    EXPECT_TRUE(Eval("anchor_query", "http://h.example?"));
    EXPECT_FALSE(Eval("ANCHOR_QUERY", "http://h.example/#?q"));
    EXPECT_FALSE(Eval("ANCHOR_QUERY", "http://h.example/"));

    // Reads as (not HOST_ENCODED and PATH_SPECIALS) or IP_PACKED. The colon in "/a:b" is the
    // special character.
    const std::string expr = "!HOST_ENCODED & PATH_SPECIALS | IP_PACKED";
    EXPECT_TRUE(Eval(expr, "http://3232235777/"));  // IP_PACKED alone
    EXPECT_TRUE(Eval(expr, "http://h/a:b"));        // specials, host not encoded
    EXPECT_FALSE(Eval(expr, "http://h%41/a:b"));    // the host is encoded
    // "%31%30" decodes to "10", a single number, so the right side of "|" is true although the
    // encoded host makes the left side false.
    EXPECT_TRUE(Eval(expr, "http://%31%30/a:b"));   // encoded, but a packed IP
    EXPECT_FALSE(Eval(expr, "http://h/a"));

    // A word that does not apply to the URL is 0: IP flags of a name, port flags without a port.
    EXPECT_FALSE(Eval("IP_PACKED", "http://h.example/"));
    EXPECT_TRUE(Eval("!IP_PACKED", "http://h.example/"));
    EXPECT_FALSE(Eval("PORT_UNPARSABLE", "http://h.example/"));
    EXPECT_TRUE(Eval("PORT_UNPARSABLE", "http://h:x/"));
    EXPECT_FALSE(Eval("PATH_RELATIVE", "http://h"));
    EXPECT_TRUE(Eval("SCHEME_IMPLIED & !ANCHOR_AUTHORITY", "www.example.com/x"));

    UrlExpr *e = Parse("!SCHEME_IMPLIED");
    ASSERT_NE(e, nullptr);
    // Null flags count as all zero, so the negated leaf is true. A null expression gives false
    // instead.
    EXPECT_TRUE(url_flags_expression_evaluate(e, nullptr));  // all zero
    url_flags_expression_free(e);
    EXPECT_FALSE(url_flags_expression_evaluate(nullptr, nullptr));
    url_flags_expression_free(nullptr);
}

TEST(UrlFlagsExpression, Trace) {
    UrlExpr *e = Parse("IP_PACKED & !HOST_ENCODED");
    ASSERT_NE(e, nullptr);
    url_flag_union_t u = FlagsOf("http://3232235777/");
    vq_bytebuf out{};
    EXPECT_TRUE(e->trace(&u, &out));
    // Each node is followed by its own result, operands from left to right, and an operator's
    // result comes after its closing parenthesis.
    EXPECT_EQ(std::string(out.data, out.len),
              "and( [5:0000000000000001]:true, not( [4:0000000000000001]:false ):true ):true");
    vq_buffer_release(&out);
    url_flags_expression_free(e);
}

TEST(UrlFlagsExpression, Errors) {
    struct Case {
        std::string text;
        const char *message;
        size_t position;
        uint64_t length;
    };
    // Positions and lengths are in bytes. A missing operand at the end is placed at the end of the
    // text, 11 for "IP_PACKED &", but blank text reports 0. A bad name covers only its name
    // characters: "IP-PACKED" stops at "-" and gives length 2, and "-" itself gives 0. An
    // unmatched parenthesis is reported at that parenthesis, with length 1.
    const Case cases[] = {
        {"(IP_PACKED", "unmatched parenthesis", 0, 1},
        {"IP_PACKED)", "unmatched parenthesis", 9, 1},
        {"(IP_PACKED))", "unmatched parenthesis", 11, 1},
        {"IP_PACKED HOST_ENCODED", "expected binary operator", 10, 0},
        {"IP_PACKED (", "expected binary operator", 10, 0},
        {"IP_PACKED &", "expected operand", 11, 0},
        {"IP_PACKED | !", "expected operand", 13, 0},
        {"& IP_PACKED", "expected operand", 0, 0},
        {"IP_PACKED & | HOST_ENCODED", "expected operand", 11, 0},
        {"()", "expected operand", 1, 0},
        {"", "expected operand", 0, 0},
        {"   ", "expected operand", 0, 0},
        {"IP-PACKED", "invalid url flag", 0, 2},
        {"NOPE", "invalid url flag", 0, 4},
        {"IP_PACKED & HOST_ENCODEDX", "invalid url flag", 12, 13},
        {"-", "invalid url flag", 0, 0},
        {"IP_PACKED & -x", "invalid url flag", 12, 0},
        {"!\xc3\xa9", "invalid url flag", 1, 0},
    };
    for (const Case &c : cases) {
        pinnix_expression_error err{};
        EXPECT_EQ(Parse(c.text, &err), nullptr) << c.text;
        ASSERT_NE(err.message, nullptr) << c.text;
        EXPECT_STREQ(err.message, c.message) << c.text;
        EXPECT_EQ(static_cast<size_t>(err.position - c.text.data()), c.position) << c.text;
        EXPECT_EQ(err.length, c.length) << c.text;
    }
    pinnix_expression_error err{};
    EXPECT_EQ(url_flags_expression_parse(nullptr, &err), nullptr);
    EXPECT_STREQ(err.message, "expected operand");
}

TEST(UrlFlagsExpression, DepthIsBounded) {
    // With the leaf this is the deepest tree accepted. The evaluation below expects true from zero
    // flags, which holds only while EXPRESSION_MAX_DEPTH is even.
    std::string nots(EXPRESSION_MAX_DEPTH - 1, '!');
    UrlExpr *e = Parse(nots + "IP_PACKED");
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(url_flags_expression_evaluate(e, nullptr));  // an odd number of "!"
    url_flags_expression_free(e);

    // Input this deep has to end in an error and not in unbounded recursion. In the last text the
    // depth is reached before the missing parentheses are noticed, so the depth error is the one
    // reported.
    for (const std::string &text : {std::string(100000, '!') + "IP_PACKED",
                                    std::string(100000, '(') + "IP_PACKED" + std::string(100000, ')'),
                                    std::string(100000, '(') + "IP_PACKED"}) {
        pinnix_expression_error err{};
        EXPECT_EQ(Parse(text, &err), nullptr);
        ASSERT_NE(err.message, nullptr);
        EXPECT_STREQ(err.message, "expression too deep");
        EXPECT_EQ(err.message, PINNIX_EXPR_TOO_DEEP);  // the one text both expression kinds share
        // The accepted text above has operators at offsets 0 to EXPRESSION_MAX_DEPTH - 2, so the
        // next offset holds the first one too many.
        EXPECT_EQ(static_cast<size_t>(err.position - text.data()), EXPRESSION_MAX_DEPTH - 1);
        EXPECT_EQ(err.length, 0u);
    }
}

}  // namespace
