/*
 * Exercises the vq_regex functions, which sit on PCRE, from compiling a pattern through a single
 * match to walking over successive matches. Most regexes are held by Compiled, which frees them
 * when the scope ends. The foreach tests go through run_foreach, whose callbacks copy what they
 * receive into a Rec for later comparison. The limit tests run one regex with and without its JIT
 * code by way of JitSwitch, and one of them does so on a thread with a 256 KiB stack. Throughout,
 * a search that finds nothing is kept apart from a refused call and from a compile error.
 */
#include "foundation/vq_regex.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// Owns one compiled regex for the length of a scope. A pattern that fails to compile leaves re
// null, which the destructor may pass on because vq_regex_free accepts null. Use it in place: a
// copy would free the same pointer a second time.
struct Compiled {
    vq_regex *re = nullptr;
    vq_regex_error err{};
    explicit Compiled(const char *pattern, vq_regex_options opts = {}) {
        re = vq_regex_compile(pattern, &opts, &err);
    }
    ~Compiled() { vq_regex_free(re); }
};

// Starts from vq_regex_options_init and then sets four fields, so fields not named here, such as
// dotall, keep their initial values.
vq_regex_options opts(bool utf8, bool ucp = false, bool caseless = false, bool multiline = false) {
    vq_regex_options o;
    vq_regex_options_init(&o);
    o.utf8 = utf8;
    o.ucp = ucp;
    o.caseless = caseless;
    o.multiline = multiline;
    return o;
}

bool matches(const vq_regex *re, const std::string &subject, int mode = 0, size_t start = 0,
             vq_string *m = nullptr) {
    // The slice borrows the bytes of subject, so a match slice returned through m is valid no
    // longer than the caller's string.
    vq_string s{subject.data(), subject.size()};
    return vq_regex_match(re, &s, mode, start, nullptr, m, nullptr);
}

bool jit_compiled(const vq_regex *re) {
    int jit = 0;
    // Two conditions count: pcre_fullinfo answers 0 for success, and the value it stores is 1 when
    // JIT code exists for the pattern.
    return pcre_fullinfo(re->code, re->extra, PCRE_INFO_JIT, &jit) == 0 && jit == 1;
}

// With jit false, makes the library take the interpreter for this regex while alive (the JIT
// code stays attached, so freeing the regex still releases it).
struct JitSwitch {
    vq_regex *re;
    unsigned long saved;
    // saved keeps just the JIT bit. The destructor can therefore OR it back without touching other
    // flags, and it adds nothing if the bit was clear from the start. The flag belongs to the
    // regex, not to one call, so the switch affects whoever matches with that regex meanwhile.
    JitSwitch(vq_regex *r, bool jit) : re(r), saved(r->extra->flags & PCRE_EXTRA_EXECUTABLE_JIT) {
        if (!jit) re->extra->flags &= ~static_cast<unsigned long>(PCRE_EXTRA_EXECUTABLE_JIT);
    }
    ~JitSwitch() { re->extra->flags |= saved; }
};

// A callback's return value steers the walk: true asks for the next match, false ends it.
bool keep_going(const vq_string *, const vq_regex_captures *, const vq_string *, size_t, void *) {
    return true;
}

TEST(VqRegexCompile, OptionsAndCounts) {
    Compiled c("(a)(b)?");
    ASSERT_NE(c.re, nullptr);
    EXPECT_EQ(c.re->capture_count, 2u);
    // PCRE wants three ints for each group plus three for the whole match: (2 + 1) * 3 = 9. Two of
    // every three hold offsets and the last third is workspace.
    EXPECT_EQ(c.re->ovector_len, 9u);
    EXPECT_EQ(c.re->exec_options, 0u);
    EXPECT_EQ(vq_regex_capture_count(c.re), 2u);
    EXPECT_EQ(vq_regex_capture_count(nullptr), 0u);
    EXPECT_TRUE(jit_compiled(c.re));

    vq_regex_options o = opts(true, true, true, true);
    o.reserved = true;
    Compiled all("x", o);
    ASSERT_NE(all.re, nullptr);
    const vq_regex_options *got = vq_regex_options_get(all.re);
    ASSERT_NE(got, nullptr);
    EXPECT_TRUE(got->utf8 && got->ucp && got->caseless && got->multiline && got->reserved);
    EXPECT_EQ(vq_regex_options_get(nullptr), nullptr);

    // Null options give the defaults: case matters, so "A" does not find "a", and the subject is
    // treated as bytes.
    vq_regex *defaults = vq_regex_compile("A", nullptr, nullptr);
    ASSERT_NE(defaults, nullptr);
    EXPECT_FALSE(matches(defaults, "a"));
    EXPECT_FALSE(defaults->utf8_mode);
    vq_regex_free(defaults);
    vq_regex_free(nullptr);
}

TEST(VqRegexCompile, LimitsAlwaysSet) {
    // The limits live in the pcre_extra block, so even a pattern as plain as "a" must carry one.
    // Without it pcre_exec would fall back to the library's built-in limits.
    for (const char *p : {"a", "(a|b)*c", "(?<=x)y", "\\d+"}) {
        Compiled c(p);
        ASSERT_NE(c.re, nullptr);
        ASSERT_NE(c.re->extra, nullptr) << p;
        EXPECT_TRUE(c.re->extra->flags & PCRE_EXTRA_MATCH_LIMIT) << p;
        EXPECT_TRUE(c.re->extra->flags & PCRE_EXTRA_MATCH_LIMIT_RECURSION) << p;
        EXPECT_GT(c.re->extra->match_limit, 0u);
        EXPECT_GT(c.re->extra->match_limit_recursion, 0u);
    }
}

// The interpreter's deepest recursion must fit in half of a 256 KiB thread stack.
TEST(VqRegexCompile, RecursionLimitFitsASmallStack) {
    // With these arguments pcre_exec runs no match and answers with the approximate size of one
    // recursion frame as a negative number, hence the minus sign.
    int frame = -pcre_exec(nullptr, nullptr, nullptr, -999, -999, 0, nullptr, 0);
    ASSERT_GT(frame, 0) << "the library gives no frame size";
    Compiled c("a");
    ASSERT_NE(c.re, nullptr);
    // The worst case is frame size times depth. With a frame of 500 bytes, for example, the limit
    // may be at most 262, since 262 * 500 = 131000 and half the stack is 131072. Together with the
    // lower bound of 100 below, the test can pass for frames up to 1310 bytes.
    EXPECT_LE(static_cast<unsigned long>(frame) * c.re->extra->match_limit_recursion, 128u * 1024u);
    EXPECT_GE(c.re->extra->match_limit_recursion, 100u) << "too small for ordinary patterns";
}

TEST(VqRegexCompile, Errors) {
    // Both fields start with old text to show that a call overwrites them, also when it has no
    // position to report.
    vq_regex_error err{"stale", "stale"};
    EXPECT_EQ(vq_regex_compile(nullptr, nullptr, &err), nullptr);
    EXPECT_STREQ(err.message, "no pattern supplied");
    EXPECT_EQ(err.position, nullptr);

    const char *bad = "ab(cd";
    EXPECT_EQ(vq_regex_compile(bad, nullptr, &err), nullptr);
    ASSERT_NE(err.message, nullptr);
    // The group is still open when the pattern ends, so the error lies at offset 5, the
    // terminator. The position points into the caller's own pattern, which allows the comparison
    // by address.
    EXPECT_EQ(err.position, bad + 5);

    const char slice_bytes[] = {'a', '\0', 'b'};
    vq_string with_nul{slice_bytes, 3};
    EXPECT_EQ(vq_regex_compile_string(&with_nul, nullptr, &err), nullptr);
    EXPECT_STREQ(err.message, "pattern cannot contain literal NULL byte");
    // The position is that of the zero byte itself, index 1 of the slice.
    EXPECT_EQ(err.position, slice_bytes + 1);

    EXPECT_EQ(vq_regex_compile_string(nullptr, nullptr, &err), nullptr);
    EXPECT_STREQ(err.message, "no pattern supplied");
    EXPECT_EQ(err.position, nullptr);

    // The slice is not terminated: "x(" followed by other bytes. The error lies at its end.
    const char *text = "x(yz)";
    // Read in full, "x(yz)" is a valid pattern. The failure therefore proves that the length of 2
    // is respected, and the position must still refer to the caller's text.
    vq_string cut{text, 2};
    EXPECT_EQ(vq_regex_compile_string(&cut, nullptr, &err), nullptr);
    ASSERT_NE(err.message, nullptr);
    EXPECT_EQ(err.position, text + 2);

    const char *rep = "a{2,1}";
    vq_string rep_slice{rep, 6};
    EXPECT_EQ(vq_regex_compile_string(&rep_slice, nullptr, &err), nullptr);
    // The bounds are in the wrong order, which is an error somewhere inside the braces. The exact
    // offset is left open; it has to lie within the slice or at its end.
    ASSERT_NE(err.position, nullptr);
    EXPECT_GE(err.position, rep);
    EXPECT_LE(err.position, rep + 6);

    vq_string ok{"a+b", 3};
    vq_regex *re = vq_regex_compile_string(&ok, nullptr, &err);
    ASSERT_NE(re, nullptr);
    // Success clears the record, so a message left from the failed calls above cannot be mistaken
    // for a new one.
    EXPECT_EQ(err.message, nullptr);
    EXPECT_EQ(err.position, nullptr);
    EXPECT_TRUE(matches(re, "xaab"));
    vq_regex_free(re);
    EXPECT_EQ(vq_regex_compile("(", nullptr, nullptr), nullptr) << "no error record is fine";
}

TEST(VqRegexCompile, Flags) {
    Compiled ci("abc", opts(false, false, true));
    EXPECT_TRUE(matches(ci.re, "xABCx"));
    Compiled cs("abc");
    EXPECT_FALSE(matches(cs.re, "xABCx"));

    // With multiline, ^ and $ also match around the inner line breaks, so the middle line "b" is
    // found. Without it they hold at the ends of the subject, and the same pattern fails.
    Compiled ml("^b$", opts(false, false, false, true));
    EXPECT_TRUE(matches(ml.re, "a\nb\nc"));
    Compiled sl("^b$");
    EXPECT_FALSE(matches(sl.re, "a\nb\nc"));

    // One character in two bytes. "^.$" fits it when the dot takes a character and fails when the
    // dot takes a byte, because the second byte is left over.
    const std::string e_acute = "\xC3\xA9";
    Compiled u8("^.$", opts(true));
    EXPECT_TRUE(u8.re->utf8_mode);
    EXPECT_TRUE(matches(u8.re, e_acute));
    Compiled bytes("^.$");
    EXPECT_FALSE(matches(bytes.re, e_acute));

    // \w sees Unicode letters only with utf8 and ucp together; ucp alone changes nothing.
    Compiled word_ucp("^\\w$", opts(true, true));
    EXPECT_TRUE(matches(word_ucp.re, e_acute));
    Compiled word_utf8("^\\w$", opts(true));
    EXPECT_FALSE(matches(word_utf8.re, e_acute));
    Compiled ucp_only("^\\w+$", opts(false, true));
    Compiled plain("^\\w+$");
    // The two regexes are compared with each other rather than with fixed answers, so the loop
    // does not depend on how the character tables class the byte \xE9.
    for (const std::string &s : {e_acute, std::string("abc"), std::string("\xE9")})
        EXPECT_EQ(matches(ucp_only.re, s), matches(plain.re, s)) << s;
    EXPECT_FALSE(ucp_only.re->utf8_mode);
}

TEST(VqRegexCompile, PatternTurnsOnUtf8Itself) {
    Compiled c("(*UTF8)^.$");
    ASSERT_NE(c.re, nullptr);
    // options.utf8 records what the caller asked for, while utf8_mode tells how the compiled
    // pattern works. A pattern that opens with (*UTF8) makes them differ, so code that steps
    // through a subject must go by utf8_mode.
    EXPECT_FALSE(c.re->options.utf8);
    EXPECT_TRUE(c.re->utf8_mode);
    EXPECT_TRUE(matches(c.re, "\xE2\x82\xAC"));
    EXPECT_FALSE(matches(c.re, "\xE2\x82")) << "checked subject, invalid UTF-8";
}

TEST(VqRegexMatch, MatchAndCaptures) {
    Compiled c("(a)(b)?");
    // The array needs a slot for each group in the pattern, here two. The sentinels show which
    // slots a match writes.
    vq_string slices[2] = {{"sentinel", 8}, {"sentinel", 8}};
    vq_regex_captures caps{slices, 99};
    vq_string m{};
    std::string subject = "xa";
    vq_string s{subject.data(), subject.size()};
    ASSERT_TRUE(vq_regex_match(c.re, &s, 0, 0, nullptr, &m, &caps));
    EXPECT_EQ(m.data, subject.data() + 1);
    EXPECT_EQ(m.len, 1u);
    // In "xa" group 2 takes no part, and no higher group does, so the count stops at 1 and the
    // second slot keeps its sentinel. The 99 that went in is simply replaced: count is a result,
    // not a capacity.
    EXPECT_EQ(caps.count, 1u);
    EXPECT_EQ(slices[0].data, subject.data() + 1);
    EXPECT_EQ(slices[0].len, 1u);
    EXPECT_EQ(slices[1].len, 8u) << "groups above the highest set one are not written";

    Compiled unset("(a)?(b)");
    std::string sb = "b";
    vq_string s2{sb.data(), sb.size()};
    caps.count = 0;
    ASSERT_TRUE(vq_regex_match(unset.re, &s2, 0, 0, nullptr, nullptr, &caps));
    // Here the unset group lies below a set one. Group 2 matched, so the count is 2 and the slot
    // of group 1 must be written as null with length 0 rather than skipped.
    EXPECT_EQ(caps.count, 2u);
    EXPECT_EQ(slices[0].data, nullptr);
    EXPECT_EQ(slices[0].len, 0u);
    EXPECT_EQ(slices[1].data, sb.data());

    // The caller's own vector.
    int *ov = vq_regex_ovector_alloc(c.re);
    ASSERT_NE(ov, nullptr);
    std::string sub2 = "zzab";
    vq_string s3{sub2.data(), sub2.size()};
    caps.count = 0;
    ASSERT_TRUE(vq_regex_match(c.re, &s3, 0, 0, ov, &m, &caps));
    EXPECT_EQ(ov[0], 2);
    EXPECT_EQ(ov[1], 4);
    EXPECT_EQ(caps.count, 2u);
    EXPECT_EQ(std::string(slices[1].data, slices[1].len), "b");
    free(ov);
    EXPECT_EQ(vq_regex_ovector_alloc(nullptr), nullptr);
}

TEST(VqRegexMatch, StartAndArguments) {
    Compiled c("a");
    EXPECT_TRUE(matches(c.re, "aXa", 0, 1));
    // A start equal to the length is a valid position with nothing after it, so "a" is not found
    // there; 4 lies beyond the subject.
    EXPECT_FALSE(matches(c.re, "aXa", 0, 3));
    EXPECT_FALSE(matches(c.re, "aXa", 0, 4)) << "start past the end";
    Compiled empty("^$");
    EXPECT_TRUE(matches(empty.re, ""));
    // Null data with length 0 counts as an empty subject, which "^$" matches. Null data with
    // length 3 is refused, since there are no bytes to read.
    vq_string none{nullptr, 0};
    EXPECT_TRUE(vq_regex_match(empty.re, &none, 0, 0, nullptr, nullptr, nullptr));
    vq_string bad{nullptr, 3};
    EXPECT_FALSE(vq_regex_match(empty.re, &bad, 0, 0, nullptr, nullptr, nullptr));
    EXPECT_FALSE(vq_regex_match(c.re, nullptr, 0, 0, nullptr, nullptr, nullptr));
    vq_string s{"a", 1};
    EXPECT_FALSE(vq_regex_match(nullptr, &s, 0, 0, nullptr, nullptr, nullptr));
}

TEST(VqRegexMatch, ManyGroupsUseTheHeap) {
    std::string pattern;
    for (int i = 0; i < 20; i++) pattern += "(.)";
    Compiled c(pattern.c_str());
    ASSERT_NE(c.re, nullptr);
    // 20 groups and the whole match make 21 * 3 = 63 ints.
    EXPECT_EQ(c.re->ovector_len, 63u);
    std::string subject = "abcdefghijklmnopqrstuvwxyz";
    std::vector<vq_string> slices(20);
    vq_regex_captures caps{slices.data(), 0};
    vq_string s{subject.data(), subject.size()};
    ASSERT_TRUE(vq_regex_match(c.re, &s, 0, 3, nullptr, nullptr, &caps));
    ASSERT_EQ(caps.count, 20u);
    // The match starts at offset 3 and each group takes one byte, so group 20, in slot 19, lies at
    // 3 + 19 = 22.
    EXPECT_EQ(slices[19].data, subject.data() + 22);

    struct Seen {
        size_t count = 0;
        const char *first19 = nullptr;
    } seen;
    // The callback is passed as a plain function pointer, so the lambda may capture nothing; its
    // findings travel through the user pointer instead.
    auto cb = [](const vq_string *, const vq_regex_captures *k, const vq_string *, size_t, void *user) {
        auto *sn = static_cast<Seen *>(user);
        sn->count = k->count;
        sn->first19 = k->slices[19].data;
        return true;
    };
    size_t count = 0;
    EXPECT_TRUE(vq_regex_foreach_match(c.re, &s, 0, 0, cb, nullptr, &seen, &count, nullptr, nullptr));
    // The first match uses 20 of the 26 letters, and the 6 that remain are too few for a second.
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(seen.count, 20u);
    EXPECT_EQ(seen.first19, subject.data() + 19);
}

TEST(VqRegexMatch, SkipsTheUtf8CheckOnlyInMode2) {
    Compiled c("x", opts(true));
    // The byte \xFF occurs nowhere in valid UTF-8, so the subject fails PCRE's check although an
    // "x" follows it.
    std::string invalid = "\xFFx";
    EXPECT_FALSE(matches(c.re, invalid, 0)) << "checked: invalid UTF-8 is no match";
    Compiled bytes("x");
    EXPECT_TRUE(matches(bytes.re, invalid, 0)) << "byte patterns are never checked";
    // In this mode the caller vouches for the text. It is tried on valid text alone, because PCRE
    // leaves the outcome undefined for invalid text once its check is off.
    EXPECT_TRUE(matches(c.re, "\xC3\xA9x", VQ_REGEX_MODE_VALID_UTF8));
}

TEST(VqRegexOvector, ToSlices) {
    const char *subject = "abcdef";
    // The layout is the one pcre_exec leaves: whole match 0 to 6, group 1 from 1 to 3, group 2
    // unset as a pair of -1, then workspace.
    int ov[9] = {0, 6, 1, 3, -1, -1, 0, 0, 0};
    vq_string slices[2] = {};
    // The first argument is the result code, which counts the whole match as well, so 3 means two
    // groups. A code of 1 means a match without groups, and 0 or a negative code also yields no
    // slices.
    EXPECT_EQ(vq_regex_ovector_to_slices(3, ov, subject, slices), 2u);
    EXPECT_EQ(slices[0].data, subject + 1);
    EXPECT_EQ(slices[0].len, 2u);
    EXPECT_EQ(slices[1].data, nullptr);
    EXPECT_EQ(vq_regex_ovector_to_slices(1, ov, subject, slices), 0u);
    EXPECT_EQ(vq_regex_ovector_to_slices(0, ov, subject, slices), 0u);
    EXPECT_EQ(vq_regex_ovector_to_slices(-1, ov, subject, slices), 0u);
}

TEST(VqRegexGroupNumber, Names) {
    Compiled c("(x)(?<extract>y)(?P<two>z)");
    int n = 0;
    EXPECT_TRUE(vq_regex_group_number(c.re, "extract", &n));
    // Named and unnamed groups share one numbering by opening parenthesis, so the plain (x) pushes
    // "extract" to 2 and "two" to 3.
    EXPECT_EQ(n, 2);
    EXPECT_TRUE(vq_regex_group_number(c.re, "two", &n));
    EXPECT_EQ(n, 3);
    EXPECT_FALSE(vq_regex_group_number(c.re, "none", &n));
    EXPECT_FALSE(vq_regex_group_number(c.re, nullptr, &n));
    EXPECT_FALSE(vq_regex_group_number(nullptr, "extract", &n));
    EXPECT_FALSE(vq_regex_group_number(c.re, "extract", nullptr));
}

// What the callbacks saw, one entry per match in the parallel vectors. Texts are copied into
// strings, and offsets are measured from base, which must be set to the start of the subject
// before the walk. A stop_at of 0 means run to the end.
struct Rec {
    std::vector<size_t> offsets;
    std::vector<std::string> texts, between;
    std::vector<size_t> numbers;
    size_t first_calls = 0;
    int stop_at = 0;
    const char *base = nullptr;
};

bool record(const vq_string *m, const vq_regex_captures *, const vq_string *between, size_t number,
            void *user) {
    auto *r = static_cast<Rec *>(user);
    r->offsets.push_back(static_cast<size_t>(m->data - r->base));
    r->texts.emplace_back(m->data, m->len);
    r->between.emplace_back(between->data, between->len);
    r->numbers.push_back(number);
    // Match numbers start at 1. With stop_at 1 the first call compares 1 < 1 and returns false, so
    // that match is recorded and the walk then ends.
    return r->stop_at == 0 || static_cast<int>(number) < r->stop_at;
}

// Counts the call and then records it like any other, so the lists in Rec stay complete whichever
// callback a match went to.
bool record_first(const vq_string *m, const vq_regex_captures *c, const vq_string *b, size_t n, void *user) {
    static_cast<Rec *>(user)->first_calls++;
    return record(m, c, b, n, user);
}

// The count and the two slices start with values no test expects, so an output the walk failed to
// write shows up.
struct Outcome {
    Rec rec;
    bool result = false;
    size_t count = 99;
    vq_string last{"stale", 5}, rest{"stale", 5};
};

Outcome run_foreach(const vq_regex *re, const std::string &subject, size_t start = 0, int stop_at = 0,
                    bool first = false, int mode = 0) {
    // last and rest point into subject, and the Outcome may outlive it. A test that passes a
    // temporary must keep to the lengths and to the strings copied into rec.
    Outcome run;
    run.rec.base = subject.data();
    run.rec.stop_at = stop_at;
    vq_string s{subject.data(), subject.size()};
    run.result = vq_regex_foreach_match(re, &s, mode, start, record, first ? record_first : nullptr, &run.rec,
                                        &run.count, &run.last, &run.rest);
    return run;
}

TEST(VqRegexForeach, EmptyMatchesAtWordBoundaries) {
    Compiled c("\\b");
    Outcome r = run_foreach(c.re, "ab cd");
    EXPECT_TRUE(r.result);
    // "ab cd" has a boundary at each edge of its two words. The matches are empty, so the walk
    // must step forward by itself or it would find offset 0 again and again.
    EXPECT_EQ(r.rec.offsets, (std::vector<size_t>{0, 2, 3, 5}));
    EXPECT_EQ(r.count, 4u);
    EXPECT_EQ(r.rec.between, (std::vector<std::string>{"", "ab", " ", "cd"}));
    EXPECT_EQ(r.rest.len, 0u);
}

TEST(VqRegexForeach, MatchesBetweenAndRest) {
    Compiled c("a");
    std::string subject = "xaxa";
    Outcome r = run_foreach(c.re, subject);
    EXPECT_TRUE(r.result);
    EXPECT_EQ(r.count, 2u);
    EXPECT_EQ(r.rec.between, (std::vector<std::string>{"x", "x"}));
    EXPECT_EQ(r.rec.numbers, (std::vector<size_t>{1, 2}));
    EXPECT_EQ(r.last.data, subject.data() + 3);
    EXPECT_EQ(r.last.len, 1u);
    EXPECT_EQ(r.rest.len, 0u);
    // An empty rest still points somewhere definite: at the end of the subject, not at null.
    EXPECT_EQ(r.rest.data, subject.data() + 4);

    std::string longer = "xaxab";
    // Searching from offset 2 skips the "a" at 1. The next one is at 3, so the text between is the
    // "x" at 2, and "b" remains.
    Outcome r2 = run_foreach(c.re, longer, 2);
    EXPECT_EQ(r2.count, 1u);
    EXPECT_EQ(r2.rec.between, (std::vector<std::string>{"x"})) << "between starts at start";
    EXPECT_EQ(std::string(r2.rest.data, r2.rest.len), "b");
}

TEST(VqRegexForeach, CallbackStopsAndFirstCallback) {
    Compiled c("a");
    const std::string subject = "aaaa";
    Outcome r = run_foreach(c.re, subject, 0, 1);
    EXPECT_FALSE(r.result);
    // The match whose callback asked to stop still counts, and rest begins right after it. The
    // false result tells a stopped walk from a finished one.
    EXPECT_EQ(r.count, 1u);
    EXPECT_EQ(std::string(r.rest.data, r.rest.len), "aaa");

    Outcome f = run_foreach(c.re, subject, 0, 0, true);
    EXPECT_TRUE(f.result);
    EXPECT_EQ(f.count, 4u);
    EXPECT_EQ(f.rec.first_calls, 1u) << "only match 1 goes to the first callback";
}

TEST(VqRegexForeach, NoMatchAndRefusals) {
    Compiled c("q");
    std::string subject = "abc";
    Outcome r = run_foreach(c.re, subject);
    // Finding nothing is a completed walk: true, count 0, an empty last and the whole subject as
    // rest.
    EXPECT_TRUE(r.result);
    EXPECT_EQ(r.count, 0u);
    EXPECT_EQ(r.rest.data, subject.data());
    EXPECT_EQ(r.rest.len, 3u);
    EXPECT_EQ(r.last.len, 0u);
    EXPECT_EQ(r.rec.offsets.size(), 0u);

    Outcome past = run_foreach(c.re, subject, 4);
    EXPECT_FALSE(past.result);
    EXPECT_EQ(past.count, 0u);

    vq_string s{subject.data(), subject.size()};
    size_t count = 7;
    // A callback for the first match does not stand in for the main one, so the call is refused.
    // count is nevertheless set to 0, which lets a caller read it after a refusal.
    EXPECT_FALSE(vq_regex_foreach_match(c.re, &s, 0, 0, nullptr, record, nullptr, &count, nullptr, nullptr));
    EXPECT_EQ(count, 0u);
    EXPECT_FALSE(
        vq_regex_foreach_match(nullptr, &s, 0, 0, record, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_FALSE(
        vq_regex_foreach_match(c.re, nullptr, 0, 0, record, nullptr, nullptr, nullptr, nullptr, nullptr));
}

TEST(VqRegexForeach, EmptyMatchAdvancesByWholeCharacters) {
    // "é" is 2 bytes, "€" 3: the empty matches lie on character boundaries only.
    std::string subject = "\xC3\xA9\xE2\x82\xAC";
    for (const char *p : {"(*UTF8)x*", "x*"}) {
        // Reaches UTF-8 mode by both routes: "x*" gets the option, while the other pattern leaves
        // it off and switches the mode on itself.
        vq_regex_options o = opts(std::string(p) == "x*");
        Compiled c(p, o);
        ASSERT_TRUE(c.re->utf8_mode);
        for (int mode : {0, VQ_REGEX_MODE_VALID_UTF8}) {
            Outcome r = run_foreach(c.re, subject, 0, 0, false, mode);
            EXPECT_TRUE(r.result);
            EXPECT_EQ(r.rec.offsets, (std::vector<size_t>{0, 2, 5})) << p;
            EXPECT_EQ(r.rec.between, (std::vector<std::string>{"", "\xC3\xA9", "\xE2\x82\xAC"})) << p;
        }
    }
    Compiled bytes("x*");
    Outcome r = run_foreach(bytes.re, subject);
    // Five bytes have six positions, 0 to 5, and "x*" matches empty at each.
    EXPECT_EQ(r.rec.offsets.size(), 6u) << "byte patterns step by bytes";
}

TEST(VqRegexForeach, MatchEndingBeforeItsStartIsEmpty) {
    // The lookahead succeeds at offset 1 without consuming anything, so the match ends at 1, but
    // \K moves its reported start to 3. Subtracting start from end would give -2, a huge length
    // once unsigned; the match is reported as empty at 3 instead.
    Compiled c("(?=ab\\K)");
    ASSERT_NE(c.re, nullptr);
    const std::string subject = "xabab";
    vq_string m{};
    ASSERT_TRUE(matches(c.re, subject, 0, 0, &m));
    EXPECT_EQ(m.data, subject.data() + 3);
    EXPECT_EQ(m.len, 0u);
    Outcome r = run_foreach(c.re, subject);
    EXPECT_TRUE(r.result);
    EXPECT_EQ(r.rec.offsets, (std::vector<size_t>{3})) << "and the search moves on past it";
    EXPECT_EQ(r.rec.texts, (std::vector<std::string>{""}));
}

TEST(VqRegexForeach, InvalidUtf8FindsNothing) {
    Compiled c("a", opts(true));
    // The literal is split because a hex escape takes as many hex digits as follow, and "\xFFa"
    // would be read as one escape.
    Outcome r = run_foreach(c.re,
                            "a\xFF"
                            "a");
    // The "a" before the bad byte is not reported either, since the whole subject is checked
    // before the search. The walk counts this as no match, not as a refusal.
    EXPECT_TRUE(r.result);
    EXPECT_EQ(r.count, 0u);
}

// Runs fn on a thread whose 256 KiB stack sits above a guard page, and returns how many bytes
// of that stack were ever touched.
size_t run_on_small_stack(const std::function<void()> &fn) {
    const size_t size = 256 * 1024;
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void *mem = mmap(nullptr, size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(mem, MAP_FAILED);
    if (mem == MAP_FAILED) return 0;
    // Stacks grow downwards on the usual platforms, so the guard page takes the low end.
    // Overrunning the stack then faults at once instead of damaging other memory.
    EXPECT_EQ(mprotect(mem, page, PROT_NONE), 0);
    unsigned char *stack = static_cast<unsigned char *>(mem) + page;
    // The fill must come before the thread starts; the loop at the end recognises unused stack by
    // it.
    memset(stack, 0xA5, size);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    EXPECT_EQ(pthread_attr_setstack(&attr, stack, size), 0);
    pthread_t thread;
    auto body = [](void *arg) -> void * {
        (*static_cast<const std::function<void()> *>(arg))();
        return nullptr;
    };
    // fn is passed by address and not copied, so it must live until the join. The const_cast only
    // satisfies the void pointer parameter, as body casts back to const.
    EXPECT_EQ(pthread_create(&thread, &attr, body, const_cast<std::function<void()> *>(&fn)), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    // Counts from the low end up to the first changed byte, the deepest point reached. If 200 KiB
    // are intact, the result is 56 KiB.
    size_t untouched = 0;
    while (untouched < size && stack[untouched] == 0xA5) untouched++;
    munmap(mem, size + page);
    return size - untouched;
}

TEST(VqRegexLimits, CatastrophicPatternOnASmallStack) {
    Compiled c("(a|b)*c");
    ASSERT_NE(c.re, nullptr);
    // Without this check the first pass of the loop could run the interpreter as well and the test
    // would say nothing about JIT code.
    ASSERT_TRUE(jit_compiled(c.re));
    const std::string subject(100 * 1024, 'a');
    for (bool jit : {true, false}) {
        // These start as the opposite of what is expected, so a thread that never ran the lambda
        // cannot pass.
        bool matched = true, foreach_result = false;
        size_t count = 99;
        size_t used = run_on_small_stack([&] {
            // Lives inside the lambda so that the flag is back in place before the loop goes on.
            JitSwitch mode(c.re, jit);
            vq_string s{subject.data(), subject.size()};
            matched = vq_regex_match(c.re, &s, 0, 0, nullptr, nullptr, nullptr);
            foreach_result = vq_regex_foreach_match(c.re, &s, 0, 0, keep_going, nullptr, nullptr, &count,
                                                    nullptr, nullptr);
        });
        EXPECT_FALSE(matched) << (jit ? "JIT" : "interpreter");
        EXPECT_TRUE(foreach_result) << "a limit is no match, not a failure";
        EXPECT_EQ(count, 0u);
        EXPECT_LT(used, 256u * 1024u);
        RecordProperty(jit ? "stack_bytes_jit" : "stack_bytes_interpreter", static_cast<int>(used));
    }
}

TEST(VqRegexLimits, ExponentialBacktrackingEndsAsNoMatch) {
    Compiled c("^(a|aa)+$");
    ASSERT_NE(c.re, nullptr);
    // The 60 letters can be cut into pieces of one and two in about 2.5 trillion ways, and the
    // final "b" makes each of them fail. A full search would not end within the time allowed, so
    // the match limit has to end it.
    const std::string subject = std::string(60, 'a') + "b";
    for (bool jit : {true, false}) {
        JitSwitch mode(c.re, jit);
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_FALSE(matches(c.re, subject)) << (jit ? "JIT" : "interpreter");
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
    }
}

TEST(VqRegexLimits, InterpreterStillMatchesOrdinaryPatterns) {
    Compiled c("(\\w+)@(\\w+)\\.com");
    ASSERT_NE(c.re, nullptr);
    // Declared after the regex and therefore destroyed before it, which matters because the
    // destructor still writes to re->extra.
    JitSwitch off(c.re, false);
    vq_string m{};
    // The spaces put the match more than 5000 bytes into the subject, to show that the limits
    // leave room for a long search.
    std::string subject = std::string(5000, ' ') + "mail bob@example.com now";
    EXPECT_TRUE(matches(c.re, subject, 0, 0, &m));
    EXPECT_EQ(std::string(m.data, m.len), "bob@example.com");
    Compiled rep("(ab)*c");
    JitSwitch off2(rep.re, false);
    EXPECT_TRUE(matches(rep.re, std::string(100, 'a') + "ababc"));
}

TEST(VqRegex, ExecAnswersTheLibraryResultCode) {
    vq_regex_options o;
    vq_regex_options_init(&o);
    vq_regex *re = vq_regex_compile("(a+)+$", &o, nullptr);
    ASSERT_NE(re, nullptr);
    std::string text = std::string(40, 'a') + "!";
    vq_string s{text.data(), text.size()};
    std::vector<int> vector(re->ovector_len);
    // Unlike vq_regex_match, this returns PCRE's own code, so a caller can tell a search that was
    // cut off from one that found nothing.
    EXPECT_EQ(vq_regex_exec(re, &s, 0, 0, vector.data()), PCRE_ERROR_MATCHLIMIT);
    // vq_regex_match keeps calling it no match.
    EXPECT_FALSE(vq_regex_match(re, &s, 0, 0, nullptr, nullptr, nullptr));
    vq_string small{"aa", 2};
    // The code for a match is the highest set group plus one: the whole match and group 1 give 2.
    EXPECT_EQ(vq_regex_exec(re, &small, 0, 0, vector.data()), 2);
    EXPECT_EQ(vq_regex_exec(re, &small, 0, 3, vector.data()), PCRE_ERROR_BADOFFSET);
    EXPECT_EQ(vq_regex_exec(re, &small, 0, 0, nullptr), PCRE_ERROR_NULL);
    vq_regex_free(re);
}

TEST(VqRegex, DotAllLetsTheDotMatchLineBreaks) {
    vq_regex_options o;
    vq_regex_options_init(&o);
    vq_string text{"a\nb", 3};
    vq_regex *plain = vq_regex_compile("a.b", &o, nullptr);
    o.dotall = true;
    vq_regex *dotall = vq_regex_compile("a.b", &o, nullptr);
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(dotall, nullptr);
    // plain was compiled before o changed and must not notice it: the options are taken at compile
    // time, so one struct can serve several regexes.
    EXPECT_FALSE(vq_regex_match(plain, &text, 0, 0, nullptr, nullptr, nullptr));
    EXPECT_TRUE(vq_regex_match(dotall, &text, 0, 0, nullptr, nullptr, nullptr));
    EXPECT_TRUE(vq_regex_options_get(dotall)->dotall);
    vq_regex_free(plain);
    vq_regex_free(dotall);
}

}  // namespace
