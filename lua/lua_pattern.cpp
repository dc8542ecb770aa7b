/*
 * Matches Lua patterns against a borrowed byte range with a recursive backtracking matcher. The
 * search calls reset the per-search state through begin_search, then take one of two paths: a
 * pattern without special characters is compared as plain bytes, and other patterns go to do_match
 * at one or more start positions. do_match runs match_items, which calls back into do_match
 * through the capture and repeat helpers, so the rest of the pattern is tried inside the call that
 * made a choice, and a null result undoes that choice. These calls share level, captures, depth,
 * steps and failure. Set the pattern and subject before searching; push_captures then reads what a
 * successful search left.
 */
#include "lua/lua_pattern.h"

#include <cstring>

namespace {

constexpr char ESCAPE = '%';
constexpr char SPECIALS[] = "^$*+?.([%-";

// Stands in for a null subject so no arithmetic is ever done on a null pointer.
constexpr char EMPTY[] = "";

// The sizeof - 1 below keeps the terminating NUL of SPECIALS out of the lookup, so a byte 0 in a
// pattern given by length still counts as plain.
bool is_plain(vq_string p) {
    for (size_t i = 0; i < p.len; ++i)
        if (memchr(SPECIALS, p.data[i], sizeof SPECIALS - 1) != nullptr) return false;
    return true;
}

// Class letter cl (either case) against byte c; any other cl stands for itself. stock: Lua 5.4's
// letters, which add %g (printable) and keep %z.
bool match_class(unsigned char c, unsigned char cl, bool stock) {
    bool res;
    unsigned char lower = vq_ascii_lower(cl);
    // Without stock, 'g' is no class and reaches the default case, where %g matches just the
    // letter itself.
    if (stock && lower == 'g') {
        res = (vq_ctype[c] & VQ_CTYPE_GRAPH) != 0;
        return cl == 'G' ? !res : res;
    }
    switch (lower) {
        case 'a': res = (vq_ctype[c] & VQ_CTYPE_ALPHA) != 0; break;
        case 'c': res = (vq_ctype[c] & VQ_CTYPE_CNTRL) != 0; break;
        case 'd': res = (vq_ctype[c] & VQ_CTYPE_DIGIT) != 0; break;
        case 'l': res = (vq_ctype[c] & VQ_CTYPE_LOWER) != 0; break;
        case 'p': res = (vq_ctype[c] & VQ_CTYPE_PUNCT) != 0; break;
        case 's': res = (vq_ctype[c] & VQ_CTYPE_SPACE) != 0; break;
        case 'u': res = (vq_ctype[c] & VQ_CTYPE_UPPER) != 0; break;
        case 'w': res = (vq_ctype[c] & VQ_CTYPE_ALNUM) != 0; break;
        case 'x': res = (vq_ctype[c] & VQ_CTYPE_XDIGIT) != 0; break;
        case 'z': res = c == 0; break;
        // Returns before the inversion below, so an escaped non-class byte matches itself exactly:
        // %. matches '.', and %K matches 'K' but not 'k'.
        default: return cl == c;
    }
    // An upper-case letter inverts its class: for %D and the byte '5', res is true and the result
    // false.
    return (cl >= 'A' && cl <= 'Z') ? !res : res;
}

// p is the '[' of a set whose ']' is at ec.
bool match_bracket_class(unsigned char c, const char *p, const char *ec, bool stock) {
    bool sig = true;
    if (p[1] == '^') {
        sig = false;
        ++p;
    }
    // Stepping before the test skips '[' or '^', and stopping at ec leaves out the closing
    // bracket. A ']' before ec is an ordinary member, which is how "[]]" works.
    while (++p < ec) {
        if (*p == ESCAPE) {
            // An escape consumes its letter here, so it cannot start a range: "[%a-z]" holds the
            // letters, '-' and 'z'.
            ++p;
            if (match_class(c, static_cast<unsigned char>(*p), stock)) return sig;
        } else if (p[1] == '-' && p + 2 < ec) {
            // A range needs an end byte before ec. In "[a-]" the '-' is the last member, so 'a'
            // and '-' are both literal. The unsigned comparison keeps bytes from 0x80 up above the
            // ASCII ones.
            p += 2;
            if (static_cast<unsigned char>(p[-2]) <= c && c <= static_cast<unsigned char>(*p)) return sig;
        } else if (static_cast<unsigned char>(*p) == c) {
            return sig;
        }
    }
    return !sig;
}

}  // namespace

// ---- Set-up ----

void PatternMatcher::init(const char *text, vq_string subject, const luabind_text_kind &kind) {
    // The pattern goes first because init_pattern rewinds match_start to the subject held at that
    // time; set_subject then moves it to the new one.
    init_pattern(text);
    set_subject(subject);
    result_kind = kind;
}

void PatternMatcher::init_range(const char *text, const char *start, const char *end,
                                const luabind_text_kind &kind) {
    init_pattern(text);
    // A null start, or an end not after start, gives an empty subject instead of a wrapped-around
    // length.
    set_subject(vq_string{start, start != nullptr && end > start ? static_cast<size_t>(end - start) : 0});
    result_kind = kind;
}

void PatternMatcher::init_pattern(const char *text) {
    init_pattern(vq_string{text, text != nullptr ? strlen(text) : 0});
}

void PatternMatcher::init_pattern(vq_string bytes) {
    if (bytes.data == nullptr) bytes = {EMPTY, 0};
    // Just one '^' is taken off. For "^^a" the remaining "^a" is not plain, and its '^' is matched
    // as a literal byte.
    anchored = bytes.len > 0 && bytes.data[0] == '^';
    if (anchored) {
        ++bytes.data;
        --bytes.len;
    }
    pattern = bytes;
    pattern_text = bytes.data;
    plain = is_plain(bytes);
    level = 0;
    memset(captures, 0, sizeof captures);
    failure = nullptr;
    // Gives a matcher that has no subject yet an empty one, so the searches can subtract and
    // compare its pointers. A subject already set is kept, and the cursor returns to its start.
    if (subject_start == nullptr) subject_start = subject_end = EMPTY;
    match_start = subject_start;
    has_match = false;
}

void PatternMatcher::set_subject(vq_string subject) {
    if (subject.data == nullptr) subject = {EMPTY, 0};
    subject_start = subject.data;
    subject_end = subject.data + subject.len;
    match_start = subject_start;
    match_end = nullptr;
    has_match = false;
    level = 0;
}

// ---- Searches ----

void PatternMatcher::begin_search() {
    has_match = false;
    failure = nullptr;
    // Reset once per search call and not per start position, so a whole scan over the subject
    // shares one step budget.
    steps = 0;
}

bool PatternMatcher::succeed(const char *s, const char *e) {
    match_start = s;
    match_end = e;
    has_match = true;
    return true;
}

bool PatternMatcher::plain_from(const char *s) {
    size_t left = static_cast<size_t>(subject_end - s);
    if (left < pattern.len) return false;
    vq_string hay{s, left};
    const char *hit = vq_string_find(&hay, &pattern);
    if (hit == nullptr) return false;
    // A plain pattern has no captures; level 0 makes push_captures push the whole match.
    level = 0;
    return succeed(hit, hit + pattern.len);
}

bool PatternMatcher::search_from(const char *s) {
    // An empty pattern is plain too, but takes the loop below, where do_match gives an empty match
    // at s as long as s is before the end.
    if (plain && pattern.len != 0) return plain_from(s);
    for (; s < subject_end; ++s) {
        level = 0;
        depth = 0;
        const char *e = do_match(s, pattern.data);
        // A failure ends the scan, as opposed to a mere mismatch, which moves on to the next start
        // byte. Captures left half made are dropped through level.
        if (failure != nullptr) {
            level = 0;
            return false;
        }
        if (e != nullptr) return succeed(s, e);
    }
    return false;
}

bool PatternMatcher::find(size_t offset) {
    begin_search();
    // An anchored pattern can match at the subject start alone, so no other offset is tried.
    if (anchored) return offset == 0 && match_at(0);
    size_t n = static_cast<size_t>(subject_end - subject_start);
    if (offset >= n) return false;
    return search_from(subject_start + offset);
}

bool PatternMatcher::match_at(size_t offset) {
    begin_search();
    size_t n = static_cast<size_t>(subject_end - subject_start);
    // An offset equal to n is allowed, so a pattern that can match nothing may succeed at the end
    // of the subject.
    if ((anchored && offset != 0) || offset > n) return false;
    const char *s = subject_start + offset;
    level = 0;
    if (plain) {
        if (n - offset < pattern.len || memcmp(s, pattern.data, pattern.len) != 0) return false;
        return succeed(s, s + pattern.len);
    }
    depth = 0;
    const char *e = do_match(s, pattern.data);
    if (failure != nullptr || e == nullptr) {
        level = 0;
        return false;
    }
    return succeed(s, e);
}

// Continues from match_end, or one byte on after an empty match, as it would otherwise find the
// same one forever. Example: "a*" on "ba" gives an empty match at 0, then "a" at 1 to 2, then
// false because the cursor is at the end.
bool PatternMatcher::next() {
    const char *cursor = match_start;
    if (has_match) {
        if (match_end > match_start) {
            cursor = match_end;
        } else if (match_start < subject_end) {
            cursor = match_start + 1;
        } else {
            // an empty match at the very end: nothing can follow it
            begin_search();
            return false;
        }
    }
    // Stored before searching, so after a failed search the cursor stays here and a repeated call
    // resumes from the same place.
    match_start = cursor;
    begin_search();
    if (anchored) return cursor == subject_start && match_at(0);
    if (cursor >= subject_end) return false;
    return search_from(cursor);
}

void PatternMatcher::set_cursor(size_t offset) {
    size_t n = static_cast<size_t>(subject_end - subject_start);
    match_start = subject_start + (offset < n ? offset : n);
    has_match = false;
}

// A null data pointer means no match; an empty match has length 0 but a non-null pointer.
vq_string PatternMatcher::whole_match() const {
    if (!has_match) return vq_string{nullptr, 0};
    return vq_string{match_start, static_cast<size_t>(match_end - match_start)};
}

int PatternMatcher::push_captures(lua_State *L) const {
    if (!has_match) return 0;
    if (level == 0) {
        vq_string whole = whole_match();
        return luabind_push_text_kind(L, &result_kind, &whole);
    }
    if (!lua_checkstack(L, level)) luaL_error(L, "could not size stack to fit capture results");
    for (int i = 0; i < level; ++i) {
        const Capture &c = captures[i];
        if (c.len == CAPTURE_POSITION) {
            // Example: "()b" on "ab" matches at offset 1, so the position pushed is 2.
            lua_pushinteger(L, static_cast<lua_Integer>(c.start - subject_start) + 1);
        } else if (c.len == CAPTURE_OPEN) {
            lua_pushnil(L);
        } else {
            vq_string v{c.start, static_cast<size_t>(c.len)};
            luabind_push_text_kind(L, &result_kind, &v);
        }
    }
    return level;
}

// ---- The recursive matcher ----
// Every helper returns null for "no match"; a failure also sets `failure`, and every caller stops as
// soon as it sees one, so a failure unwinds without further backtracking.

const char *PatternMatcher::fail(const char *reason) {
    // Keeps the first reason, so a later failure cannot replace the original cause.
    if (failure == nullptr) failure = reason;
    return nullptr;
}

bool PatternMatcher::count_steps(uint64_t n) {
    steps += n;
    if (steps <= step_limit && steps <= PATTERN_STEP_LIMIT) return true;
    fail(PATTERN_TOO_COMPLEX);
    return false;
}

// Returns the position just past the single-character item at p, which is where a quantifier would
// stand, or null after a failure. It also validates the item, so single_match can read p[1] or the
// closing bracket without bounds checks.
const char *PatternMatcher::class_end(const char *p) {
    const char *pe = pattern.data + pattern.len;
    char c = *p++;
    if (c == ESCAPE) {
        if (p >= pe) return fail(PATTERN_ENDS_WITH_ESCAPE);
        return p + 1;
    }
    if (c == '[') {
        if (p < pe && *p == '^') ++p;
        // the first byte of a set is taken as it is, so "[]]" holds ']'
        for (;;) {
            if (p >= pe) return fail(PATTERN_MISSING_BRACKET);
            char b = *p++;
            // Skips the escaped byte so that the ']' in "[%]]" does not close the set.
            if (b == ESCAPE && p < pe) ++p;
            if (p >= pe) return fail(PATTERN_MISSING_BRACKET);
            if (*p == ']') return p + 1;
        }
    }
    return p;
}

bool PatternMatcher::single_match(const char *s, const char *p, const char *ep) const {
    if (s >= subject_end) return false;
    unsigned char c = static_cast<unsigned char>(*s);
    switch (*p) {
        case '.': return true;
        case ESCAPE: return match_class(c, static_cast<unsigned char>(p[1]), stock_classes != 0);
        case '[': return match_bracket_class(c, p, ep - 1, stock_classes != 0);
        default: return static_cast<unsigned char>(*p) == c;
    }
}

const char *PatternMatcher::match_balance(const char *s, const char *p) {
    if (p + 1 >= pattern.data + pattern.len) return fail(PATTERN_UNBALANCED);
    if (s >= subject_end || *s != *p) return nullptr;
    char open = p[0], close = p[1];
    int nesting = 1;
    const char *start = s;
    while (++s < subject_end) {
        // close is tested before open, so a pair of equal bytes ends at the second one instead of
        // nesting. Example: %b() on "(a(b)c)" takes nesting through 1, 2, 1, 0 and returns s + 7,
        // charging 6 steps.
        if (*s == close) {
            if (--nesting == 0) return count_steps(static_cast<uint64_t>(s - start)) ? s + 1 : nullptr;
        } else if (*s == open) {
            ++nesting;
        }
    }
    count_steps(static_cast<uint64_t>(s - start));
    return nullptr;
}

// Greedy repeat: counts the longest run, then gives back one byte at a time until the rest of the
// pattern fits. For "a*ab" on "aaab" the run is 3; "ab" fails at offset 3 and matches at 2. The
// run is charged separately because single_match counts no steps.
const char *PatternMatcher::max_expand(const char *s, const char *p, const char *ep) {
    ptrdiff_t i = 0;
    while (single_match(s + i, p, ep)) ++i;
    if (!count_steps(static_cast<uint64_t>(i))) return nullptr;
    for (; i >= 0; --i) {
        const char *res = do_match(s + i, ep + 1);
        if (res != nullptr || failure != nullptr) return res;
    }
    return nullptr;
}

// Lazy repeat: tries the rest of the pattern first and takes one more byte only when that fails.
// For "a-b" on "aab" it tries "b" at offsets 0, 1 and 2.
const char *PatternMatcher::min_expand(const char *s, const char *p, const char *ep) {
    for (;;) {
        const char *res = do_match(s, ep + 1);
        if (res != nullptr || failure != nullptr) return res;
        if (!single_match(s, p, ep)) return nullptr;
        ++s;
    }
}

const char *PatternMatcher::start_capture(const char *s, const char *p, ptrdiff_t what) {
    if (level >= PATTERN_MAX_CAPTURES) return fail(PATTERN_TOO_MANY_CAPTURES);
    captures[level] = {s, what};
    ++level;
    const char *res = do_match(s, p);
    // Removes the capture again so that the caller's next alternative starts with the level it had
    // before.
    if (res == nullptr) --level;
    return res;
}

const char *PatternMatcher::end_capture(const char *s, const char *p) {
    // Closes the innermost capture still open, so nested parentheses pair up. The length is set
    // back to CAPTURE_OPEN if the rest does not match, since another attempt may close it
    // elsewhere.
    int l = level - 1;
    while (l >= 0 && captures[l].len != CAPTURE_OPEN) --l;
    if (l < 0) return fail(PATTERN_INVALID_CAPTURE);
    captures[l].len = s - captures[l].start;
    const char *res = do_match(s, p);
    if (res == nullptr) captures[l].len = CAPTURE_OPEN;
    return res;
}

const char *PatternMatcher::match_capture(const char *s, int digit) {
    int l = digit - '1';
    if (l < 0 || l >= level || captures[l].len == CAPTURE_OPEN) {
        failure_capture = digit - '0';
        return fail(PATTERN_INVALID_CAPTURE_INDEX);
    }
    ptrdiff_t len = captures[l].len;
    if (len < 0) return nullptr;  // a position capture holds no bytes to repeat
    // A long comparison costs one step per 64 bytes: a 640-byte capture adds 10, and one under 64
    // bytes adds none beyond the item's own step.
    if (!count_steps(static_cast<uint64_t>(len) / 64)) return nullptr;
    size_t n = static_cast<size_t>(len);
    if (static_cast<size_t>(subject_end - s) >= n && memcmp(captures[l].start, s, n) == 0) return s + n;
    return nullptr;
}

// Entry for each nested attempt. It bounds recursion through depth, and returns null whenever
// failure is set, so callers must check failure before trying another alternative.
const char *PatternMatcher::do_match(const char *s, const char *p) {
    if (failure != nullptr) return nullptr;
    if (depth >= PATTERN_MAX_DEPTH) return fail(PATTERN_TOO_COMPLEX);
    ++depth;
    const char *res = match_items(s, p);
    --depth;
    return failure != nullptr ? nullptr : res;
}

// One pattern item at a time; items that need no backtracking loop here instead of recursing.
const char *PatternMatcher::match_items(const char *s, const char *p) {
    const char *pe = pattern.data + pattern.len;
    for (;;) {
        if (!count_steps(1)) return nullptr;
        if (p == pe) return s;
        switch (*p) {
            case '(':
                if (p + 1 < pe && p[1] == ')') return start_capture(s, p + 2, CAPTURE_POSITION);
                return start_capture(s, p + 1, CAPTURE_OPEN);
            case ')':
                return end_capture(s, p + 1);
            case '$':
                // '$' is an anchor only as the last pattern byte; elsewhere it leaves the switch
                // and is matched as a literal.
                if (p + 1 == pe) return s == subject_end ? s : nullptr;
                break;
            case ESCAPE:
                if (p + 1 >= pe) break;  // class_end reports it
                switch (p[1]) {
                    case 'b':
                        s = match_balance(s, p + 2);
                        if (s == nullptr) return nullptr;
                        p += 4;
                        continue;
                    case 'f': {
                        p += 2;
                        if (p >= pe || *p != '[') return fail(PATTERN_FRONTIER_WITHOUT_SET);
                        const char *ep = class_end(p);
                        if (ep == nullptr) return nullptr;
                        // Outside the subject both neighbours read as byte 0, so "%a+%f[%A]" can
                        // match a word that ends the subject. With a later search offset, s[-1] is
                        // still the real preceding byte.
                        unsigned char previous = s == subject_start ? 0 : static_cast<unsigned char>(s[-1]);
                        unsigned char current = s < subject_end ? static_cast<unsigned char>(*s) : 0;
                        bool stock = stock_classes != 0;
                        if (match_bracket_class(previous, p, ep - 1, stock) ||
                            !match_bracket_class(current, p, ep - 1, stock))
                            return nullptr;
                        p = ep;
                        continue;
                    }
                    case '0': case '1': case '2': case '3': case '4':
                    case '5': case '6': case '7': case '8': case '9':
                        s = match_capture(s, p[1]);
                        if (s == nullptr) return nullptr;
                        p += 2;
                        continue;
                    default:
                        break;
                }
                break;
            default:
                break;
        }
        // a single-character class with an optional quantifier
        const char *ep = class_end(p);
        if (ep == nullptr) return nullptr;
        char quantifier = ep < pe ? *ep : '\0';
        if (!single_match(s, p, ep)) {
            // These quantifiers accept zero repeats, so a mismatch skips the item and its
            // quantifier without recursing.
            if (quantifier == '*' || quantifier == '?' || quantifier == '-') {
                p = ep + 1;
                continue;
            }
            return nullptr;
        }
        switch (quantifier) {
            case '?': {
                // Tries with the byte taken first; if the rest fails, the loop goes on at the same
                // s with the item skipped.
                const char *res = do_match(s + 1, ep + 1);
                if (res != nullptr || failure != nullptr) return res;
                p = ep + 1;
                continue;
            }
            case '+':
                // The first required byte has already matched, so the expansion starts after it
                // and may add none.
                return max_expand(s + 1, p, ep);
            case '*':
                return max_expand(s, p, ep);
            case '-':
                return min_expand(s, p, ep);
            default:
                ++s;
                p = ep;
                continue;
        }
    }
}
