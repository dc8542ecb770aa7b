/*
 * Implements the sorted name sets and the leaves of the expressions tested against them. Adding
 * and looking up share one binary search, which is why the order and uniqueness of the names must
 * hold at all times. The generic parser in the header calls back into parse_leaf for each operand,
 * and each leaf it gets owns its name and asks the set for it when evaluated.
 */
#include "analysis/pinnix_context.h"

#include <cstdlib>
#include <cstring>

const char PINNIX_EXPR_EXPECTED_OPERAND[] = "expected operand";
const char PINNIX_EXPR_UNMATCHED_PARENTHESIS[] = "unmatched parenthesis";
const char PINNIX_EXPR_EXPECTED_BINARY_OPERATOR[] = "expected binary operator";
const char PINNIX_EXPR_EXPECTED_END[] = "expected end of expression";
const char PINNIX_EXPR_TOO_DEEP[] = "expression too deep";
const char PINNIX_EXPR_INVALID_CONTEXT_ATTRIBUTE[] = "invalid context attribute";

namespace {

// Index of the first item not below name; *found when it is equal.
uint64_t lower_bound(const pinnix_context_set *set, const vq_string *name, bool *found) {
    // The answer stays within lo to hi. For "b" in {"a", "c", "e"}, mid 1 is above and sets hi to
    // 1, then mid 0 is below and sets lo to 1, so 1 is returned as the insertion point.
    uint64_t lo = 0;
    uint64_t hi = set->count;
    while (lo < hi) {
        // Written this way because lo + hi could overflow.
        uint64_t mid = lo + (hi - lo) / 2;
        int r = vq_string_compare(&set->items[mid], name);
        if (r == 0) {
            *found = true;
            return mid;
        }
        if (r < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    *found = false;
    return lo;
}

}  // namespace

bool pinnix_context_name_is_valid(const vq_string *name) {
    return name && name->data && vq_string_is_word(name);
}

pinnix_context_set *pinnix_context_set_new() {
    return static_cast<pinnix_context_set *>(calloc(1, sizeof(pinnix_context_set)));
}

bool pinnix_context_set_add(pinnix_context_set *set, const vq_string *name) {
    if (!set || !pinnix_context_name_is_valid(name)) return false;
    bool found;
    uint64_t at = lower_bound(set, name, &found);
    if (found) return true;
    // Leaves room for one more item without the byte size below wrapping.
    if (set->count >= SIZE_MAX / sizeof(vq_string) - 1) return false;
    vq_string copy;
    // The name is copied before the array grows, so a failure here leaves the set untouched. If
    // realloc fails, the old array still belongs to the set and only the copy is freed.
    if (!vq_string_dup_cstr(name, &copy)) return false;
    vq_string *items = static_cast<vq_string *>(
        realloc(set->items, static_cast<size_t>(set->count + 1) * sizeof(vq_string)));
    if (!items) {
        free(const_cast<char *>(copy.data));
        return false;
    }
    // Opens a gap at the insertion point. With three items and at 1, the last two move up one
    // place; with at equal to count, nothing moves.
    memmove(items + at + 1, items + at, static_cast<size_t>(set->count - at) * sizeof(vq_string));
    items[at] = copy;
    set->items = items;
    ++set->count;
    return true;
}

bool pinnix_context_set_contains(const pinnix_context_set *set, const vq_string *name) {
    // The search reads through set, so a null one must be answered here.
    if (!set || !name || set->count == 0) return false;
    bool found;
    lower_bound(set, name, &found);
    return found;
}

pinnix_context_set *pinnix_context_set_copy(const pinnix_context_set *set) {
    pinnix_context_set *copy = pinnix_context_set_new();
    if (!copy || !set || set->count == 0) return copy;
    copy->items = static_cast<vq_string *>(calloc(static_cast<size_t>(set->count), sizeof(vq_string)));
    if (!copy->items) {
        free(copy);
        return nullptr;
    }
    // The source is already sorted and free of duplicates, so copying in order keeps both rules
    // without a search.
    for (uint64_t i = 0; i < set->count; ++i) {
        if (!vq_string_dup_cstr(&set->items[i], &copy->items[i])) {
            pinnix_context_set_free(copy);
            return nullptr;
        }
        // The count covers only finished copies, so the cleanup above frees just those when a
        // later one fails.
        copy->count = i + 1;
    }
    return copy;
}

void pinnix_context_set_free(pinnix_context_set *set) {
    if (!set) return;
    for (uint64_t i = 0; i < set->count; ++i) free(const_cast<char *>(set->items[i].data));
    free(set->items);
    free(set);
}

// ---- Context expressions ----

ContextExpression *ContextExpression::create(const vq_string *name) {
    ContextExpression *leaf = new (std::nothrow) ContextExpression();
    if (!leaf) return nullptr;
    if (!vq_string_dup_cstr(name, &leaf->attribute_)) {
        delete leaf;
        return nullptr;
    }
    return leaf;
}

ContextExpression::~ContextExpression() {
    free(const_cast<char *>(attribute_.data));
}

// A null set makes the leaf false, so "!a" evaluates to true against it.
bool ContextExpression::evaluate(pinnix_context_set const *set) const {
    return pinnix_context_set_contains(set, &attribute_);
}

Expression<pinnix_context_set const> *ContextExpressionParser::parse_leaf(const char *text, const char *end,
                                                                          const char **end_out,
                                                                          pinnix_expression_error *error) {
    // Stops at the first character that cannot be in a name. For "ab&c" the leaf is "ab" and
    // parsing resumes at "&".
    const char *p = name_end(text, end);
    if (p == text) {
        *error = pinnix_expression_error{PINNIX_EXPR_INVALID_CONTEXT_ATTRIBUTE, text, 0};
        return nullptr;
    }
    vq_string name{text, static_cast<size_t>(p - text)};
    ContextExpression *leaf = ContextExpression::create(&name);
    if (!leaf) {
        *error = pinnix_expression_error{nullptr, nullptr, 0};
        return nullptr;
    }
    *end_out = p;
    return leaf;
}

Expression<pinnix_context_set const> *pinnix_context_expression_parse(const vq_string *text,
                                                                      pinnix_expression_error *error) {
    // The parser can be local because the tree keeps no reference to it, and the leaves hold their
    // own copies of the names.
    ContextExpressionParser parser;
    return parser.parse(text, error);
}

bool pinnix_context_expression_evaluate(const Expression<pinnix_context_set const> *expression,
                                        const pinnix_context_set *set) {
    if (!expression) return false;
    return expression->evaluate(set);
}

void pinnix_context_expression_free(Expression<pinnix_context_set const> *expression) {
    // Deleting the root runs the virtual destructors down the tree; a null expression is harmless.
    delete expression;
}
