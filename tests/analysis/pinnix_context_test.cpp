/*
 * Tests sets of context names and the boolean expressions evaluated over them. A set keeps valid
 * names sorted and unique; an expression text is parsed into a tree of and, or, not and leaf
 * nodes, which is then evaluated against a set, written back as text or traced. Small helpers turn
 * sets and trees into strings so that whole results can be compared in tables. The last test plugs
 * its own leaf and parser into the same expression template, with a counter in the operand that
 * shows how many leaves ran.
 */
#include "analysis/pinnix_context.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

vq_string S(const char *s) {
    return vq_string{s, strlen(s)};
}
vq_string S(const std::string &s) {
    return vq_string{s.data(), s.size()};
}

// Copies the names out by their length and also checks that a zero byte follows each one, so data
// can be used as a C string as well.
std::vector<std::string> items(const pinnix_context_set *set) {
    std::vector<std::string> out;
    for (uint64_t i = 0; i < set->count; ++i) {
        EXPECT_EQ(set->items[i].data[set->items[i].len], '\0') << "item not terminated";
        out.emplace_back(set->items[i].data, set->items[i].len);
    }
    return out;
}

using CtxExpr = Expression<pinnix_context_set const>;

// Renders a parsed tree as and(..), or(..), not(..) over the attribute names.
std::string shape(const CtxExpr *e) {
    if (auto *a = dynamic_cast<const ExpressionAnd<pinnix_context_set const> *>(e))
        return "and(" + shape(a->left()) + "," + shape(a->right()) + ")";
    if (auto *o = dynamic_cast<const ExpressionOr<pinnix_context_set const> *>(e))
        return "or(" + shape(o->left()) + "," + shape(o->right()) + ")";
    if (auto *n = dynamic_cast<const ExpressionNot<pinnix_context_set const> *>(e))
        return "not(" + shape(n->child()) + ")";
    if (auto *l = dynamic_cast<const ContextExpression *>(e))
        return std::string(l->attribute().data, l->attribute().len);
    return "?";
}

struct SetHolder {
    pinnix_context_set *set;
    explicit SetHolder(std::initializer_list<const char *> names) : set(pinnix_context_set_new()) {
        for (const char *n : names) {
            vq_string s = S(n);
            EXPECT_TRUE(pinnix_context_set_add(set, &s)) << n;
        }
    }
    ~SetHolder() { pinnix_context_set_free(set); }
};

// A buffer with no bytes may have a null data pointer, which std::string must not be given, so an
// empty literal stands in.
std::string text_of(vq_bytebuf *bb) {
    return std::string(bb->data ? bb->data : "", bb->len);
}

TEST(ContextName, Alphabet) {
    struct Case {
        const char *name;
        bool valid;
    } cases[] = {
        {"a", true},         {"Z_9", true},   {"_", true},      {"abcXYZ0123456789_", true},
        {"", false},         {"a.b", false},  {"a b", false},   {"a-b", false},
        {"\xc3\xa9", false}, {"a\tb", false}, {"tab\n", false}, {"x$", false},
    };
    for (const Case &c : cases) {
        vq_string s = S(c.name);
        EXPECT_EQ(pinnix_context_name_is_valid(&s), c.valid) << c.name;
    }
    EXPECT_FALSE(pinnix_context_name_is_valid(nullptr));
    // The length of 3 counts, not the zero byte: read as a C string this would be the valid name
    // a.
    vq_string nul{"a\0b", 3};
    EXPECT_FALSE(pinnix_context_name_is_valid(&nul));
}

TEST(ContextSet, SortedBytewiseUniqueAndCaseSensitive) {
    SetHolder h({"beta", "Beta", "alpha", "al", "beta", "alphabet", "_x", "Z"});
    // Eight names go in and seven come out, since beta is given twice. Byte order puts B (0x42)
    // and Z (0x5A) before the underscore (0x5F), and that before the lower-case letters; a prefix
    // such as al sorts ahead of alpha.
    EXPECT_EQ(items(h.set), (std::vector<std::string>{"Beta", "Z", "_x", "al", "alpha", "alphabet", "beta"}));
    vq_string beta = S("beta"), BETA = S("BETA"), alp = S("alp");
    EXPECT_TRUE(pinnix_context_set_contains(h.set, &beta));
    EXPECT_FALSE(pinnix_context_set_contains(h.set, &BETA));
    EXPECT_FALSE(pinnix_context_set_contains(h.set, &alp));
    // Already present: true, nothing changes.
    EXPECT_TRUE(pinnix_context_set_add(h.set, &beta));
    EXPECT_EQ(h.set->count, 7u);
}

TEST(ContextSet, RefusesBadNamesAndArguments) {
    SetHolder h({"ok"});
    for (const char *bad : {"", "a.b", "has space", "x-y"}) {
        vq_string s = S(bad);
        EXPECT_FALSE(pinnix_context_set_add(h.set, &s)) << bad;
    }
    vq_string ok = S("ok");
    EXPECT_FALSE(pinnix_context_set_add(nullptr, &ok));
    EXPECT_FALSE(pinnix_context_set_add(h.set, nullptr));
    EXPECT_FALSE(pinnix_context_set_contains(nullptr, &ok));
    EXPECT_FALSE(pinnix_context_set_contains(h.set, nullptr));
    EXPECT_EQ(items(h.set), std::vector<std::string>{"ok"});
    pinnix_context_set_free(nullptr);
}

TEST(ContextSet, CopyIsDeep) {
    // Copying null yields an empty set that the caller has to free, not null.
    pinnix_context_set *empty = pinnix_context_set_copy(nullptr);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->count, 0u);
    pinnix_context_set_free(empty);

    SetHolder h({"b", "a", "c"});
    pinnix_context_set *copy = pinnix_context_set_copy(h.set);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(items(copy), items(h.set));
    // Equal text at different addresses shows that the names themselves were duplicated; with
    // shared pointers, freeing one set would leave the other dangling.
    for (uint64_t i = 0; i < copy->count; ++i) EXPECT_NE(copy->items[i].data, h.set->items[i].data);
    vq_string d = S("d");
    ASSERT_TRUE(pinnix_context_set_add(copy, &d));
    EXPECT_EQ(h.set->count, 3u);
    pinnix_context_set_free(copy);
}

// The table fixes the grammar: ! binds tighter than &, & tighter than |, and equal operators group
// to the left. So a|b&c|d becomes or(or(a,and(b,c)),d). Parentheses steer the grouping but leave
// no node, which is why ((a)) is plain a.
TEST(ContextExpressionParse, Shapes) {
    struct Case {
        const char *text;
        const char *shape;
    } cases[] = {
        {"a", "a"},
        {"  a  \t\r\n", "a"},
        {"a & b | !d", "or(and(a,b),not(d))"},
        {"a | b & e", "or(a,and(b,e))"},
        {"a & b & e", "and(and(a,b),e)"},
        {"a | b | e", "or(or(a,b),e)"},
        {"!!a", "not(not(a))"},
        {"! ! a", "not(not(a))"},
        {"!a&b", "and(not(a),b)"},
        {"!(a&b)", "not(and(a,b))"},
        {"(a|b)&c", "and(or(a,b),c)"},
        {"a&(b|c)&d", "and(and(a,or(b,c)),d)"},
        {"((a))", "a"},
        {"a|b&c|d", "or(or(a,and(b,c)),d)"},
        {"a&b|c&d", "or(and(a,b),and(c,d))"},
        {"x_1&Y2", "and(x_1,Y2)"},
        {"\va\f|\fb\v", "or(a,b)"},
    };
    for (const Case &c : cases) {
        vq_string s = S(c.text);
        // Filled with stale values so that the check for a null message shows that a successful
        // parse clears it.
        pinnix_expression_error err{"junk", c.text, 7};
        CtxExpr *e = pinnix_context_expression_parse(&s, &err);
        ASSERT_NE(e, nullptr) << c.text << ": " << (err.message ? err.message : "(null)");
        EXPECT_EQ(shape(e), c.shape) << c.text;
        EXPECT_EQ(err.message, nullptr);
        pinnix_context_expression_free(e);
    }
}

// A missing operand is reported right after the operator, before blanks are skipped: a | & b gives
// 3, although the second operator sits at 4. A bad character in operand place is reported at the
// character itself, as 4 in a & -b. An unmatched parenthesis points at the bracket and has length
// 1; in x & ((a) that is the outer one at 4, since the inner one is closed.
TEST(ContextExpressionParse, Errors) {
    struct Case {
        const char *text;
        const char *message;
        ptrdiff_t position;
        uint64_t length;
    } cases[] = {
        {"", "expected operand", 0, 0},
        {"   \t ", "expected operand", 0, 0},
        {"&a", "expected operand", 0, 0},
        {" |a", "expected operand", 0, 0},
        {")", "expected operand", 0, 0},
        {"a &", "expected operand", 3, 0},
        {"a & ", "expected operand", 3, 0},
        {"a | & b", "expected operand", 3, 0},
        {"!", "expected operand", 1, 0},
        {"()", "expected operand", 1, 0},
        {"(a", "unmatched parenthesis", 0, 1},
        {"x & ((a) ", "unmatched parenthesis", 4, 1},
        {"a)", "unmatched parenthesis", 1, 1},
        {"(a) )", "unmatched parenthesis", 4, 1},
        {"a b", "expected binary operator", 2, 0},
        {"a-b", "expected binary operator", 1, 0},
        {"(a b)", "expected binary operator", 3, 0},
        {"a.b", "expected binary operator", 1, 0},
        {".", "invalid context attribute", 0, 0},
        {"a & -b", "invalid context attribute", 4, 0},
        {"!\xc3\xa9", "invalid context attribute", 1, 0},
    };
    for (const Case &c : cases) {
        vq_string s = S(c.text);
        // The length starts at 99 so that the expected zeros prove the parser wrote the field.
        pinnix_expression_error err{nullptr, nullptr, 99};
        EXPECT_EQ(pinnix_context_expression_parse(&s, &err), nullptr) << c.text;
        ASSERT_NE(err.message, nullptr) << c.text;
        EXPECT_STREQ(err.message, c.message) << c.text;
        EXPECT_EQ(err.position - c.text, c.position) << c.text;
        EXPECT_EQ(err.length, c.length) << c.text;
    }
    // Without an error record, and with no text at all.
    vq_string bad = S("(a");
    EXPECT_EQ(pinnix_context_expression_parse(&bad, nullptr), nullptr);
    pinnix_expression_error err{};
    EXPECT_EQ(pinnix_context_expression_parse(nullptr, &err), nullptr);
    EXPECT_STREQ(err.message, "expected operand");
}

TEST(ContextExpressionParse, DepthIsBounded) {
    // Right at the limit: 255 "!" over a leaf is 256 nodes deep, 255 "&" make 256 as well.
    std::string nots(EXPRESSION_MAX_DEPTH - 1, '!');
    nots += "a";
    vq_string s = S(nots);
    CtxExpr *e = pinnix_context_expression_parse(&s, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(pinnix_context_expression_evaluate(e, nullptr));  // odd number of "!" over an absent name
    pinnix_context_expression_free(e);

    std::string chain = "a";
    for (uint32_t i = 0; i < EXPRESSION_MAX_DEPTH - 1; ++i) chain += " & a";
    s = S(chain);
    e = pinnix_context_expression_parse(&s, nullptr);
    ASSERT_NE(e, nullptr);
    pinnix_context_expression_free(e);

    struct Case {
        std::string text;
        size_t position;
    };
    std::vector<Case> cases;
    // With a limit of 256, the 256th ! at offset 255 is the one refused, because 255 of them plus
    // the leaf already fill the depth. The much longer run stops at the same place as the short
    // one below.
    cases.push_back({std::string(100000, '!') + "a", EXPRESSION_MAX_DEPTH - 1});
    cases.push_back({std::string(EXPRESSION_MAX_DEPTH, '!') + "a", EXPRESSION_MAX_DEPTH - 1});
    // Each round is four bytes with the operator at offset 2, so the 256th operator is at 4 * 255
    // + 2 = 1022.
    std::string amp;
    for (int i = 0; i < 100000; ++i) amp += "a & ";
    amp += "a";
    // The 256th "&" would make the tree 257 nodes deep.
    cases.push_back({amp, 4 * (EXPRESSION_MAX_DEPTH - 1) + 2});
    std::string ors;
    for (int i = 0; i < 100000; ++i) ors += "a|";
    ors += "a";
    cases.push_back({ors, 2 * (EXPRESSION_MAX_DEPTH - 1) + 1});
    // Parentheses make no node, yet they count against the same limit.
    cases.push_back({std::string(100000, '(') + "a" + std::string(100000, ')'), EXPRESSION_MAX_DEPTH - 1});
    std::string nested;
    for (int i = 0; i < 100000; ++i) nested += "a&(";
    nested += "a";
    // npos marks a case whose offset is not checked. The brackets here are not closed, so the
    // depth error has to come before the end of the text is reached, where a different message
    // would be due.
    cases.push_back({nested, std::string::npos});
    for (const Case &c : cases) {
        vq_string t = S(c.text);
        pinnix_expression_error err{};
        EXPECT_EQ(pinnix_context_expression_parse(&t, &err), nullptr);
        ASSERT_NE(err.message, nullptr);
        EXPECT_STREQ(err.message, "expression too deep") << c.text.substr(0, 20);
        if (c.position != std::string::npos) {
            EXPECT_EQ(static_cast<size_t>(err.position - c.text.data()), c.position);
        }
        EXPECT_EQ(err.length, 0u);
    }
}

TEST(ContextExpressionEvaluate, Table) {
    SetHolder h({"spam", "Bulk", "inbound"});
    struct Case {
        const char *text;
        bool with_set;
        bool without_set;
    } cases[] = {
        {"spam", true, false},
        {"bulk", false, false},  // names compare bytewise
        {"Bulk", true, false},
        {"!spam", false, true},
        {"!missing", true, true},
        {"spam & Bulk", true, false},
        {"spam & missing", false, false},
        {"missing | inbound", true, false},
        {"missing | !inbound", false, true},
        {"!(spam & missing) & inbound", true, false},
        {"spa | spamm", false, false},
        {"!!spam", true, false},
    };
    for (const Case &c : cases) {
        vq_string s = S(c.text);
        CtxExpr *e = pinnix_context_expression_parse(&s, nullptr);
        ASSERT_NE(e, nullptr) << c.text;
        EXPECT_EQ(pinnix_context_expression_evaluate(e, h.set), c.with_set) << c.text;
        // A null set acts like one without names, so spam is false and !spam true. In missing |
        // !inbound the right side alone makes the result true.
        EXPECT_EQ(pinnix_context_expression_evaluate(e, nullptr), c.without_set) << c.text;
        pinnix_context_expression_free(e);
    }
    EXPECT_FALSE(pinnix_context_expression_evaluate(nullptr, h.set));
    pinnix_context_expression_free(nullptr);
}

TEST(ContextExpressionText, WriteAndTrace) {
    SetHolder h({"a", "b"});
    struct Case {
        const char *text;
        const char *written;
        const char *traced;
    } cases[] = {
        {"a", "[operand]", "[operand]:true"},
        {"!a", "(![operand])", "not( [operand]:true ):false"},
        {"a & c", "([operand]&[operand])", "and( [operand]:true, [operand]:false ):false"},
        {"c | b", "([operand]|[operand])", "or( [operand]:false, [operand]:true ):true"},
        {"a | c & !b", "([operand]|([operand]&(![operand])))",
         "or( [operand]:true, and( [operand]:false, not( [operand]:true ):false ):false ):true"},
    };
    for (const Case &c : cases) {
        vq_string s = S(c.text);
        CtxExpr *e = pinnix_context_expression_parse(&s, nullptr);
        ASSERT_NE(e, nullptr);
        vq_bytebuf bb;
        ASSERT_TRUE(vq_bytebuf_init(&bb, 0));
        EXPECT_TRUE(e->write(&bb));
        EXPECT_EQ(text_of(&bb), c.written) << c.text;
        vq_bytebuf_clear(&bb);
        // The trace follows both sides even when the first has decided: in a | c & !b the right
        // side is spelled out although a is true. The returned value must still agree with
        // evaluate.
        bool value = e->trace(h.set, &bb);
        EXPECT_EQ(value, pinnix_context_expression_evaluate(e, h.set));
        EXPECT_EQ(text_of(&bb), c.traced) << c.text;
        vq_buffer_release(&bb);
        pinnix_context_expression_free(e);
    }
}

// The template on another operand type: leaves are decimal bit numbers tested against a word,
// and each evaluation is counted, so short-circuiting shows.
struct Bits {
    uint32_t word;
    int evaluations;
};

class BitExpression : public Expression<Bits> {
  public:
    // bit must be at most 31, since shifting a 32-bit word by 32 or more is undefined; BitParser
    // refuses larger numbers.
    explicit BitExpression(unsigned bit) : bit_(bit) {}
    bool evaluate(Bits *b) const override {
        ++b->evaluations;
        return (b->word >> bit_) & 1u;
    }
    bool write(vq_bytebuf *out) const override { return vq_bytebuf_printf(out, "[%u]", bit_); }

  private:
    unsigned bit_;
};

class BitParser : public Expression<Bits>::Parser {
  public:
    // On success end_out is set to the first byte after the leaf, where parsing goes on. On
    // failure the error is filled in and null returned, and that error reaches the caller of parse
    // unchanged.
    Expression<Bits> *parse_leaf(const char *text, const char *end, const char **end_out,
                                 pinnix_expression_error *error) override {
        const char *p = text;
        unsigned bit = 0;
        while (p < end && *p >= '0' && *p <= '9') bit = bit * 10 + static_cast<unsigned>(*p++ - '0');
        // Letters directly after the digits are included just to size the error: 99x is reported
        // with length 3. A valid leaf still ends at p, so such letters stay for the parser.
        const char *name_end = p;
        while (name_end < end && *name_end >= 'a' && *name_end <= 'z') ++name_end;
        if (p == text || bit > 31) {
            *error = pinnix_expression_error{"invalid bit", text, static_cast<uint64_t>(name_end - text)};
            return nullptr;
        }
        *end_out = p;
        return new (std::nothrow) BitExpression(bit);
    }
};

// Take !3 & (4 | 5) with the word 0x20, where just bit 5 is set. Bit 3 is clear, so !3 is true and
// the right side is needed; bit 4 is clear, so bit 5 is read too. That makes three evaluations and
// a true result. With 0 & 1 and the word 0x2, bit 0 is clear and one evaluation settles it.
TEST(ExpressionTemplate, ShortCircuitAndOwnLeaves) {
    BitParser parser;
    struct Case {
        const char *text;
        uint32_t word;
        bool value;
        int evaluations;
        const char *written;
    } cases[] = {
        {"0 & 1", 0x2, false, 1, "([0]&[1])"},
        {"0 & 1", 0x3, true, 2, "([0]&[1])"},
        {"0 | 1", 0x1, true, 1, "([0]|[1])"},
        {"0 | 1", 0x2, true, 2, "([0]|[1])"},
        {"!3 & (4 | 5)", 0x20, true, 3, "((![3])&([4]|[5]))"},
    };
    for (const Case &c : cases) {
        vq_string s = S(c.text);
        Expression<Bits> *e = parser.parse(&s, nullptr);
        ASSERT_NE(e, nullptr) << c.text;
        Bits b{c.word, 0};
        EXPECT_EQ(e->evaluate(&b), c.value) << c.text;
        EXPECT_EQ(b.evaluations, c.evaluations) << c.text;
        vq_bytebuf bb;
        ASSERT_TRUE(vq_bytebuf_init(&bb, 0));
        ASSERT_TRUE(e->write(&bb));
        EXPECT_EQ(text_of(&bb), c.written);
        // Trace evaluates every leaf.
        Bits t{c.word, 0};
        vq_bytebuf_clear(&bb);
        EXPECT_EQ(e->trace(&t, &bb), c.value);
        // At least as many, because evaluate may stop early: 0 & 1 over 0x2 takes one evaluation
        // there but two in the trace.
        EXPECT_GE(t.evaluations, c.evaluations);
        vq_buffer_release(&bb);
        delete e;
    }
    vq_string s = S("1 & 99x | 2");
    pinnix_expression_error err{};
    EXPECT_EQ(parser.parse(&s, &err), nullptr);
    EXPECT_STREQ(err.message, "invalid bit");
    EXPECT_EQ(err.position - s.data, 4);
    EXPECT_EQ(err.length, 3u);
    vq_string t = S("1 2");
    // Both leaves are valid here, so the error comes from the shared parser and not from
    // parse_leaf; it replaces the message left by the call before.
    EXPECT_EQ(parser.parse(&t, &err), nullptr);
    EXPECT_STREQ(err.message, "expected binary operator");
}

}  // namespace
