#pragma once
// Lua pattern matching over a byte range that need not be NUL-terminated (xstring views, streams and
// plain byte ranges), so scripts never copy message bytes into Lua strings to search them.
// - The language is the Lua 5.1 one: %z is the byte 0, there is no %g. With `stock_classes` set it
//   is Lua 5.4's instead (%g printable is added), for the string library's guarded functions.
//   Classes use a fixed C-locale table (bytes 0x80 and above are in no class) whatever locale the
//   host set.
// - A malformed pattern, a nesting deeper than PATTERN_MAX_DEPTH or a search that takes more than
//   `step_limit` steps (PATTERN_STEP_LIMIT unless the caller lowers it) ends the search with no match;
//   the reason text is kept in `failure`
//   (never shown to scripts). Steps are counted per search call (find, match_at, next) because the
//   script instruction budget does not see time spent here.
// - No empty match is tried at the very end of the subject by find and next; match_at may match empty
//   there.
// - The matcher allocates nothing and holds no Lua reference: it lives on the caller's stack or in an
//   iterator's userdata. The pattern and subject bytes are borrowed and must outlive every search;
//   captures point into the subject.
// - Only push_captures touches Lua (it may raise "could not size stack to fit capture results" and
//   whatever pushing views raises); everything else never raises. One thread at a time.

#include <cstddef>
#include <cstdint>
#include <lua.hpp>

#include "foundation/vq_string.h"
#include "lua/lua_component.h"

inline constexpr int PATTERN_MAX_CAPTURES = 32;
// Nesting of the recursive matcher, as stock Lua bounds it.
inline constexpr int PATTERN_MAX_DEPTH = 200;
// Steps of one search call; of the order of the regular expressions' match limit.
inline constexpr uint64_t PATTERN_STEP_LIMIT = 10'000'000;

// Failure reasons, exactly as recorded.
inline constexpr const char PATTERN_ENDS_WITH_ESCAPE[] = "malformed pattern (ends with '%%')";
inline constexpr const char PATTERN_MISSING_BRACKET[] = "malformed pattern (missing ']')";
inline constexpr const char PATTERN_FRONTIER_WITHOUT_SET[] = "missing '[' after '%%f' in pattern";
inline constexpr const char PATTERN_INVALID_CAPTURE_INDEX[] = "invalid capture index";
inline constexpr const char PATTERN_UNBALANCED[] = "unbalanced pattern";
inline constexpr const char PATTERN_INVALID_CAPTURE[] = "invalid pattern capture";
inline constexpr const char PATTERN_TOO_MANY_CAPTURES[] = "too many captures";
inline constexpr const char PATTERN_TOO_COMPLEX[] = "pattern too complex";

struct PatternMatcher {
    struct Capture {
        const char *start;
        ptrdiff_t len;  // CAPTURE_OPEN or CAPTURE_POSITION, else the byte count
    };
    static constexpr ptrdiff_t CAPTURE_OPEN = -1;
    static constexpr ptrdiff_t CAPTURE_POSITION = -2;

    vq_string pattern{};               // without a leading '^'
    const char *pattern_text = nullptr;  // the same bytes; NUL-terminated when given as text
    uint8_t anchored = 0;
    uint8_t plain = 0;
    const char *subject_start = nullptr;
    const char *subject_end = nullptr;
    int level = 0;
    Capture captures[PATTERN_MAX_CAPTURES]{};
    const char *match_start = nullptr;  // also the search cursor
    const char *match_end = nullptr;    // meaningful only while has_match
    bool has_match = false;
    const char *failure = nullptr;  // reason of the last search, null when it had none
    int failure_capture = 0;        // with PATTERN_INVALID_CAPTURE_INDEX: the digit of the reference
    luabind_text_kind result_kind{};  // how push_captures pushes captured text
    int depth = 0;
    uint64_t steps = 0;
    uint64_t step_limit = PATTERN_STEP_LIMIT;  // steps of one search call; never raised past the constant
    uint8_t stock_classes = 0;

    // pattern: NUL-terminated text. result_kind.arg is the stack index of the xstring the subject
    // came from when result_kind.from_xstring is set.
    void init(const char *pattern_text, vq_string subject, const luabind_text_kind &kind);
    void init_range(const char *pattern_text, const char *start, const char *end, const luabind_text_kind &kind);
    void init_pattern(const char *pattern_text);
    // A pattern given by length (it may hold the byte 0).
    void init_pattern(vq_string pattern_bytes);
    void set_subject(vq_string subject);

    // First match starting at or after subject start + offset.
    bool find(size_t offset);
    // A match starting exactly at subject start + offset.
    bool match_at(size_t offset);
    // The match after the current one (one byte further after an empty match).
    bool next();
    // Cursor to subject start + offset (clamped to the end); forgets the match.
    void set_cursor(size_t offset);
    // The current match; the null view when there is none.
    vq_string whole_match() const;
    // The captures of the current match (the whole match when the pattern has none; position captures
    // as integers counted from subject start + 1; unclosed ones as nil). Returns the count pushed.
    int push_captures(lua_State *L) const;

  private:
    void begin_search();
    bool search_from(const char *s);
    bool plain_from(const char *s);
    bool succeed(const char *s, const char *e);
    const char *fail(const char *reason);
    bool count_steps(uint64_t n);
    const char *do_match(const char *s, const char *p);
    const char *match_items(const char *s, const char *p);
    const char *class_end(const char *p);
    bool single_match(const char *s, const char *p, const char *ep) const;
    const char *match_balance(const char *s, const char *p);
    const char *max_expand(const char *s, const char *p, const char *ep);
    const char *min_expand(const char *s, const char *p, const char *ep);
    const char *start_capture(const char *s, const char *p, ptrdiff_t what);
    const char *end_capture(const char *s, const char *p);
    const char *match_capture(const char *s, int digit);
};
