#pragma once
// Context sets and boolean expressions over them, on a generic expression-tree template.
// - pinnix_context_set owns a sorted array of NUL-terminated heap copies of attribute names
//   (bytewise order, the shorter first on a common prefix); a name occurs once. A name is a
//   non-empty run of A-Z, a-z, 0-9 and '_'. Sets never lock; a set read by several threads
//   must not change meanwhile.
// - Expression<T> trees own their children; delete the root to free a tree. Evaluation stops
//   early (And on false, Or on true); trace always walks both sides. write and trace append
//   to a vq_bytebuf; write answers false when memory runs out, trace answers the value.
// - Expression<T>::Parser::parse reads "!" (tightest), "&", "|" (both left-associative) and
//   parentheses; operands come from the derived parser's parse_leaf. The depth of the tree
//   (nodes from the root to any leaf) and the parser's own recursion are both bounded by
//   EXPRESSION_MAX_DEPTH, so evaluating, writing, tracing and deleting a parsed tree stay
//   within a small stack.
// - Parse errors fill a pinnix_expression_error: message is one of the static texts below
//   (or the leaf parser's own), position points into the expression text, length is 1 for
//   "unmatched parenthesis" and 0 otherwise unless the leaf parser says more. A null
//   message means memory ran out.

#include <cstddef>
#include <cstdint>
#include <new>

#include "foundation/vq_bytebuf.h"
#include "foundation/vq_string.h"

struct pinnix_context_set {
    vq_string *items;
    uint64_t count;
};

pinnix_context_set *pinnix_context_set_new();
// False for a null set or name, an invalid name or no memory; true when the name is present
// afterwards (already there: nothing changes).
bool pinnix_context_set_add(pinnix_context_set *set, const vq_string *name);
bool pinnix_context_set_contains(const pinnix_context_set *set, const vq_string *name);
// Deep copy; a null or empty set gives a new empty set. Null when memory runs out.
pinnix_context_set *pinnix_context_set_copy(const pinnix_context_set *set);
void pinnix_context_set_free(pinnix_context_set *set);
bool pinnix_context_name_is_valid(const vq_string *name);

// ---- Expression template ----

struct pinnix_expression_error {
    const char *message;
    const char *position;
    uint64_t length;
};

constexpr uint32_t EXPRESSION_MAX_DEPTH = 256;

extern const char PINNIX_EXPR_EXPECTED_OPERAND[];          // "expected operand"
extern const char PINNIX_EXPR_UNMATCHED_PARENTHESIS[];     // "unmatched parenthesis"
extern const char PINNIX_EXPR_EXPECTED_BINARY_OPERATOR[];  // "expected binary operator"
extern const char PINNIX_EXPR_EXPECTED_END[];              // "expected end of expression"
extern const char PINNIX_EXPR_TOO_DEEP[];                  // "expression too deep"

template <typename T>
class Expression {
  public:
    class Parser;

    Expression() = default;
    Expression(const Expression &) = delete;
    Expression &operator=(const Expression &) = delete;
    virtual ~Expression() = default;

    virtual bool evaluate(T *operand) const = 0;
    // The operand text of a leaf; "[operand]" unless the leaf knows better.
    virtual bool write(vq_bytebuf *out) const { return vq_bytebuf_append_cstr(out, "[operand]"); }
    // "<operand text>:true" or ":false"; answers the value.
    virtual bool trace(T *operand, vq_bytebuf *out) const {
        bool value = evaluate(operand);
        write(out);
        vq_bytebuf_append_cstr(out, value ? ":true" : ":false");
        return value;
    }
};

// And and Or: two owned sides, written "(" left op right ")" and traced "and( " or "or( ",
// both sides, then " ):" and the value.
template <typename T, bool And>
class ExpressionBinary : public Expression<T> {
  public:
    ExpressionBinary(Expression<T> *left, Expression<T> *right) : left_(left), right_(right) {}
    ~ExpressionBinary() override {
        delete left_;
        delete right_;
    }

    bool evaluate(T *operand) const override {
        bool left = left_->evaluate(operand);
        return And ? left && right_->evaluate(operand) : left || right_->evaluate(operand);
    }
    bool write(vq_bytebuf *out) const override {
        return vq_bytebuf_putc(out, '(') && left_->write(out) && vq_bytebuf_putc(out, And ? '&' : '|') &&
               right_->write(out) && vq_bytebuf_putc(out, ')');
    }
    bool trace(T *operand, vq_bytebuf *out) const override {
        vq_bytebuf_append_cstr(out, And ? "and( " : "or( ");
        bool left = left_->trace(operand, out);
        vq_bytebuf_append_cstr(out, ", ");
        bool right = right_->trace(operand, out);
        bool value = And ? left && right : left || right;
        vq_bytebuf_append_cstr(out, value ? " ):true" : " ):false");
        return value;
    }

    const Expression<T> *left() const { return left_; }
    const Expression<T> *right() const { return right_; }

  private:
    Expression<T> *left_;
    Expression<T> *right_;
};

template <typename T>
class ExpressionAnd : public ExpressionBinary<T, true> {
  public:
    using ExpressionBinary<T, true>::ExpressionBinary;
};

template <typename T>
class ExpressionOr : public ExpressionBinary<T, false> {
  public:
    using ExpressionBinary<T, false>::ExpressionBinary;
};

template <typename T>
class ExpressionNot : public Expression<T> {
  public:
    explicit ExpressionNot(Expression<T> *child) : child_(child) {}
    ~ExpressionNot() override { delete child_; }
    bool evaluate(T *operand) const override { return !child_->evaluate(operand); }
    bool write(vq_bytebuf *out) const override {
        return vq_bytebuf_append_cstr(out, "(!") && child_->write(out) && vq_bytebuf_putc(out, ')');
    }
    bool trace(T *operand, vq_bytebuf *out) const override {
        vq_bytebuf_append_cstr(out, "not( ");
        bool value = !child_->trace(operand, out);
        vq_bytebuf_append_cstr(out, value ? " ):true" : " ):false");
        return value;
    }
    const Expression<T> *child() const { return child_; }

  private:
    Expression<T> *child_;
};

template <typename T>
class Expression<T>::Parser {
  public:
    Parser() = default;
    Parser(const Parser &) = delete;
    Parser &operator=(const Parser &) = delete;
    virtual ~Parser() = default;

    // Reads one operand starting at text (before end, not white space). Returns a new leaf
    // with *end_out after it, or null with *error filled (a null message: no memory).
    virtual Expression<T> *parse_leaf(const char *text, const char *end, const char **end_out,
                                      pinnix_expression_error *error) = 0;

    // The whole text, trailing white space ignored. Null on any error, with the record copied
    // to error when given; nothing built is kept.
    Expression<T> *parse(const vq_string *text, pinnix_expression_error *error);

  protected:
    // For leaf parsers: the end of the run of A-Z, a-z, 0-9 and '_' at p.
    static const char *name_end(const char *p, const char *end) {
        while (p < end && (*p == '_' || (vq_ctype[static_cast<unsigned char>(*p)] & VQ_CTYPE_ALNUM) != 0))
            ++p;
        return p;
    }

  private:
    struct Built {
        Expression<T> *node;
        uint32_t depth;
    };
    struct State {
        const char *end;
        pinnix_expression_error error;
    };

    static bool is_space(char c) { return (vq_ctype[static_cast<unsigned char>(c)] & VQ_CTYPE_SPACE) != 0; }
    static void skip_space(const char *&p, const char *end) {
        while (p < end && is_space(*p)) ++p;
    }
    static void fail(State &st, const char *message, const char *position, uint64_t length) {
        st.error.message = message;
        st.error.position = position;
        st.error.length = length;
    }
    bool level(State &st, int lvl, Built left, const char *op, const char *&p, uint32_t frames, Built &out);
};

template <typename T>
Expression<T> *Expression<T>::Parser::parse(const vq_string *text, pinnix_expression_error *error) {
    const char *p = text ? text->data : nullptr;
    const char *end = p ? p + text->len : nullptr;
    while (end > p && is_space(end[-1])) --end;
    State st{end, {nullptr, nullptr, 0}};
    Built tree{nullptr, 0};
    bool ok = level(st, 3, Built{nullptr, 0}, nullptr, p, 1, tree);
    if (ok) {
        skip_space(p, end);
        if (p < end) {
            if (*p == ')')
                fail(st, PINNIX_EXPR_UNMATCHED_PARENTHESIS, p, 1);
            else
                fail(st, PINNIX_EXPR_EXPECTED_END, p, 0);
            delete tree.node;
            ok = false;
        }
    }
    if (!ok) {
        if (error) *error = st.error;
        return nullptr;
    }
    if (error) *error = pinnix_expression_error{nullptr, nullptr, 0};
    return tree.node;
}

// Levels: 0 the operand of "!", 1 the right side of "&", 2 the right side of "|", 3 a whole
// expression or a parenthesised one. left (levels 1 and 2) is owned from the call on; op is
// the operator that asked for this level. frames counts the nested calls, this one included.
template <typename T>
bool Expression<T>::Parser::level(State &st, int lvl, Built left, const char *op, const char *&p,
                                  uint32_t frames, Built &out) {
    const char *end = st.end;
    const char *start = p;
    Built tree{nullptr, 0};
    skip_space(p, end);
    if (p >= end) {
        fail(st, PINNIX_EXPR_EXPECTED_OPERAND, start, 0);
        delete left.node;
        return false;
    }
    char c = *p;
    if (c == '!' || c == '(') {
        const char *at = p;
        if (frames >= EXPRESSION_MAX_DEPTH) {
            fail(st, PINNIX_EXPR_TOO_DEEP, at, 0);
            delete left.node;
            return false;
        }
        ++p;
        if (!level(st, c == '!' ? 0 : 3, Built{nullptr, 0}, at, p, frames + 1, tree)) {
            delete left.node;
            return false;
        }
        if (c == '(') {
            skip_space(p, end);
            if (p >= end || *p != ')') {
                fail(st, PINNIX_EXPR_UNMATCHED_PARENTHESIS, at, 1);
                delete tree.node;
                delete left.node;
                return false;
            }
            ++p;
        }
    } else if (c == '&' || c == '|' || c == ')') {
        fail(st, PINNIX_EXPR_EXPECTED_OPERAND, start, 0);
        delete left.node;
        return false;
    } else {
        const char *leaf_end = p;
        st.error = pinnix_expression_error{nullptr, nullptr, 0};
        Expression<T> *leaf = parse_leaf(p, end, &leaf_end, &st.error);
        if (!leaf) {
            delete left.node;
            return false;
        }
        tree = Built{leaf, 1};
        p = leaf_end;
    }

    if (lvl != 0) {
        for (;;) {
            skip_space(p, end);
            if (p >= end || *p == ')') break;
            int next;
            if (*p == '&' && lvl >= 2)
                next = 1;
            else if (*p == '|' && lvl == 3)
                next = 2;
            else if (*p == '&' || *p == '|')
                break;
            else {
                fail(st, PINNIX_EXPR_EXPECTED_BINARY_OPERATOR, p, 0);
                delete tree.node;
                delete left.node;
                return false;
            }
            const char *at = p;
            if (frames >= EXPRESSION_MAX_DEPTH) {
                fail(st, PINNIX_EXPR_TOO_DEEP, at, 0);
                delete tree.node;
                delete left.node;
                return false;
            }
            ++p;
            Built joined{nullptr, 0};
            if (!level(st, next, tree, at, p, frames + 1, joined)) {
                delete left.node;
                return false;
            }
            tree = joined;
        }
    }

    if (lvl == 3) {
        out = tree;
        return true;
    }
    uint32_t depth = tree.depth;
    if (lvl != 0 && left.depth > depth) depth = left.depth;
    if (depth >= EXPRESSION_MAX_DEPTH) {
        fail(st, PINNIX_EXPR_TOO_DEEP, op, 0);
        delete tree.node;
        delete left.node;
        return false;
    }
    Expression<T> *node;
    if (lvl == 1)
        node = new (std::nothrow) ExpressionAnd<T>(left.node, tree.node);
    else if (lvl == 2)
        node = new (std::nothrow) ExpressionOr<T>(left.node, tree.node);
    else
        node = new (std::nothrow) ExpressionNot<T>(tree.node);
    if (!node) {
        fail(st, nullptr, nullptr, 0);
        delete tree.node;
        delete left.node;
        return false;
    }
    out = Built{node, depth + 1};
    return true;
}

// ---- Context expressions ----

class ContextExpression : public Expression<pinnix_context_set const> {
  public:
    // A leaf holding a copy of name; null when memory runs out.
    static ContextExpression *create(const vq_string *name);
    ~ContextExpression() override;
    bool evaluate(pinnix_context_set const *set) const override;
    const vq_string &attribute() const { return attribute_; }

  private:
    ContextExpression() = default;
    vq_string attribute_{nullptr, 0};
};

class ContextExpressionParser : public Expression<pinnix_context_set const>::Parser {
  public:
    // The longest run of name characters; an empty run is "invalid context attribute".
    Expression<pinnix_context_set const> *parse_leaf(const char *text, const char *end, const char **end_out,
                                                     pinnix_expression_error *error) override;
};

extern const char PINNIX_EXPR_INVALID_CONTEXT_ATTRIBUTE[];  // "invalid context attribute"

Expression<pinnix_context_set const> *pinnix_context_expression_parse(const vq_string *text,
                                                                      pinnix_expression_error *error);
// False for a null expression; a null set counts as empty.
bool pinnix_context_expression_evaluate(const Expression<pinnix_context_set const> *expression,
                                        const pinnix_context_set *set);
void pinnix_context_expression_free(Expression<pinnix_context_set const> *expression);
