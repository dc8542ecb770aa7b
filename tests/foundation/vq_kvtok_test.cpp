/*
 * Checks in-place tokenizers for name and value text, a splitter that copies fields into caller
 * buffers, and a list filled from such text. The cutting functions write NULs into their input and
 * hand out pointers into it, so the tests pass writable copies that outlive the results. A
 * vq_kvtok goes through init, set_text, next_line, then next_pair until it returns nonzero,
 * next_line again, and free last. Mind the return values: vq_next_assignment gives 1 for a result
 * and 0 at the end, while the stepping calls of vq_kvtok give 0 for a result and 1 at the end.
 */
#include "foundation/vq_kvtok.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Maps null to a printable marker, so that a missing token can be compared and shown in a failure
// message. A token that really reads "(null)" would compare equal to null, so the tables must not
// use one.
std::string str(const char *s) {
    return s ? std::string(s) : std::string("(null)");
}

// ---- vq_strtok ----

TEST(VqStrtok, CutsTokensAndReportsSeparators) {
    struct Step {
        const char *token;  // null: no token
        char sep;
    };
    // Separators in a row count as one cut and leading ones are skipped: ",,a,b" gives "a" with
    // ',' and then "b" with 0, because "b" ends at the end of the text and not at a separator.
    struct Case {
        const char *text;
        const char *seps;
        std::vector<Step> steps;
    } cases[] = {
        {",,a,b", ",", {{"a", ','}, {"b", 0}, {nullptr, 0}}},
        {"a;b,,c;", ",;", {{"a", ';'}, {"b", ','}, {"c", ';'}, {nullptr, 0}}},
        {",,,", ",", {{nullptr, 0}}},
        {"", ",", {{nullptr, 0}}},
        {"abc", ",", {{"abc", 0}, {nullptr, 0}}},
        {"a b", nullptr, {{"a b", 0}}},  // no separators: the rest is one token
    };
    for (const Case &c : cases) {
        // vq_strtok overwrites separators, so it works on a copy and c.text stays intact for the
        // failure messages.
        std::string buf = c.text;
        char *cursor = buf.data();
        for (const Step &s : c.steps) {
            // Preset to a byte that no step expects, so a separator of 0 shows that the call wrote
            // it, even when there was no token.
            char sep = 'X';
            char *tok = vq_strtok(&cursor, c.seps, &sep);
            EXPECT_EQ(str(tok), str(s.token)) << c.text;
            EXPECT_EQ(sep, s.sep) << c.text;
            // Running out of tokens must also clear the cursor. The case with null separators has
            // no such closing step, so its cursor is not looked at.
            if (!s.token) {
                EXPECT_EQ(cursor, nullptr) << c.text;
            }
        }
    }
}

TEST(VqStrtok, EndsWithNullCursorAndWritesNulOverSeparator) {
    char buf[] = "k=v";
    char *cursor = buf;
    EXPECT_STREQ(vq_strtok(&cursor, "=", nullptr), "k");
    EXPECT_EQ(buf[1], '\0');
    // 'k' is at 0 and the overwritten '=' at 1, so the walk resumes at 2, on 'v'.
    EXPECT_EQ(cursor, buf + 2);
    EXPECT_STREQ(vq_strtok(&cursor, "=", nullptr), "v");
    EXPECT_EQ(cursor, nullptr);
    // A finished walk may be called again: a null cursor gives null once more, and so does a null
    // pointer to the cursor.
    EXPECT_EQ(vq_strtok(&cursor, "=", nullptr), nullptr);
    EXPECT_EQ(vq_strtok(nullptr, "=", nullptr), nullptr);
}

// ---- vq_split_fields ----

TEST(VqSplitFields, FillsFieldsUntilOneDoesNotFit) {
    // c is small on purpose: it holds three characters and the NUL, which puts "abc" and "abcd" on
    // either side of the limit.
    char a[20], b[20], c[4];
    const char *text = "12 34\n";
    // Each field takes a set of separators, buffer and size, and a null in the place of the
    // separators ends the list. The result counts the fields stored. The second set includes the
    // newline, which is why b becomes "34" without it.
    EXPECT_EQ(vq_split_fields(text, " ", a, 20, " \n", b, 20, static_cast<const char *>(nullptr)), 2);
    EXPECT_STREQ(a, "12");
    EXPECT_STREQ(b, "34");
    EXPECT_STREQ(text, "12 34\n") << "the text is not changed";

    // Leading space of a field is dropped.
    EXPECT_EQ(vq_split_fields("x,  y", ",", a, 20, ",", b, 20, static_cast<const char *>(nullptr)), 2);
    EXPECT_STREQ(b, "y");

    // "abcd" needs 5 bytes; the third field stops the walk.
    strcpy(c, "old");
    // The count stays at 2 although "5" would fit its buffer, since nothing after the failed field
    // is tried. The failed field leaves its buffer as it was, not cut to "abc", which the "old"
    // put there beforehand shows.
    EXPECT_EQ(vq_split_fields("1 2 abcd 5", " ", a, 20, " ", b, 20, " ", c, 4, " ", a, 20,
                              static_cast<const char *>(nullptr)),
              2);
    EXPECT_STREQ(c, "old");
    // A field exactly filling its buffer fits.
    EXPECT_EQ(vq_split_fields("abc", " ", c, 4, static_cast<const char *>(nullptr)), 1);
    EXPECT_STREQ(c, "abc");
    // The text ends before the sets do.
    EXPECT_EQ(vq_split_fields("one", " ", a, 20, " ", b, 20, static_cast<const char *>(nullptr)), 1);
    EXPECT_EQ(vq_split_fields("", " ", a, 20, static_cast<const char *>(nullptr)), 0);
    // A size of 0 has no room even for the NUL, so the field does not fit.
    EXPECT_EQ(vq_split_fields("x", " ", a, 0, static_cast<const char *>(nullptr)), 0);
    EXPECT_EQ(vq_split_fields(nullptr, " ", a, 20, static_cast<const char *>(nullptr)), 0);
}

// ---- vq_next_assignment ----

struct Assign {
    // Both pointers lead into the text that was cut and own nothing.
    const char *name;
    const char *value;
};

// Collects the results of vq_next_assignment until it stops returning 1. The pointers returned
// lead into the string added to storage, so the caller must keep storage alive. It should also
// pass a fresh one for each text: growing the vector can move a short string together with its
// characters.
std::vector<Assign> assignments(const char *text, char nv, char line, const char *quotes,
                                std::vector<std::string> &storage) {
    storage.emplace_back(text);
    char *cursor = storage.back().data();
    std::vector<Assign> out;
    char *name, *value;
    while (vq_next_assignment(&cursor, &name, &value, nv, line, quotes) == 1) out.push_back({name, value});
    return out;
}

TEST(VqNextAssignment, Table) {
    // In expect, a null value means that the nv byte was absent and "" that nothing followed it:
    // "lone" gives null, "n=" gives "". A null name stands for an empty or blank stretch between
    // two line bytes, which is reported and not skipped, as "a=1&&b=2&" shows with its second
    // entry.
    struct Case {
        const char *text;
        char nv, line;
        const char *quotes;
        // Quotes keep a line byte inside a value and are then stripped: "k = [a;b];z=1" gives
        // "a;b". With null quotes the same text is cut at the first ';' into "[a", then "b]"
        // without a value, then z.
        std::vector<std::pair<const char *, const char *>> expect;
    } cases[] = {
        {"k = [a;b];z=1", '=', ';', "[]", {{"k", "a;b"}, {"z", "1"}}},
        {"k=[a[b;c]d];e=2", '=', ';', "[]", {{"k", "a[b;c]d"}, {"e", "2"}}},  // brackets nest
        {"k=[a;b", '=', ';', "[]", {{"k", "a;b"}}},                           // never closed
        {"k=[a;b];z=1", '=', ';', nullptr, {{"k", "[a"}, {"b]", nullptr}, {"z", "1"}}},
        // Equal quote bytes open and close in turn instead of nesting.
        {"a=\"x;y\";b=\"z\"", '=', ';', "\"\"", {{"a", "x;y"}, {"b", "z"}}},
        {"a=\"\";b=2", '=', ';', "\"\"", {{"a", ""}, {"b", "2"}}},
        {"a=[;b=2", '=', ';', "[]", {{"a", ";b=2"}}},
        // A closing byte alone lowers the depth below 0, where separators still cut.
        {"a=];b=[x]", '=', ';', "[]", {{"a", "]"}, {"b", "x"}}},
        {"v=[", '=', ';', "[]", {{"v", "["}}},  // the opening byte alone stays
        {"v=[x", '=', ';', "[]", {{"v", "x"}}},
        {"  name  =  value  ", '=', ';', nullptr, {{"name", "value"}}},
        {"a=b=c", '=', '&', nullptr, {{"a", "b=c"}}},
        {"=v&n=", '=', '&', nullptr, {{"", "v"}, {"n", ""}}},
        {"  lone  &x=1", '=', '&', nullptr, {{"lone", nullptr}, {"x", "1"}}},
        {"a=1&&b=2&", '=', '&', nullptr, {{"a", "1"}, {nullptr, nullptr}, {"b", "2"}}},
        {"a=1&  &b", '=', '&', nullptr, {{"a", "1"}, {nullptr, nullptr}, {"b", nullptr}}},
        {"v=2.4 c=1  m=ff", '=', ' ', nullptr, {{"v", "2.4"}, {"c", "1"}, {nullptr, nullptr}, {"m", "ff"}}},
        {"", '=', ';', nullptr, {}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> storage;
        std::vector<Assign> got = assignments(c.text, c.nv, c.line, c.quotes, storage);
        // The sizes must agree before the loop, which indexes expect by the position in got.
        ASSERT_EQ(got.size(), c.expect.size()) << c.text;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(str(got[i].name), str(c.expect[i].first)) << c.text << " #" << i;
            EXPECT_EQ(str(got[i].value), str(c.expect[i].second)) << c.text << " #" << i;
        }
    }
}

TEST(VqNextAssignment, CursorAndArguments) {
    char buf[] = "a=1;b";
    char *cursor = buf;
    // Both start out non-null, so the nulls expected further down must have been written by the
    // calls.
    char *name = buf, *value = buf;
    ASSERT_EQ(vq_next_assignment(&cursor, &name, &value, '=', ';', nullptr), 1);
    EXPECT_EQ(cursor, buf + 4);
    ASSERT_EQ(vq_next_assignment(&cursor, &name, &value, '=', ';', nullptr), 1);
    // After the last assignment the cursor rests on the terminating NUL at index 5. It does not
    // become null as with vq_strtok; the next call finds the empty rest and returns 0.
    EXPECT_EQ(cursor, buf + 5);
    EXPECT_STREQ(name, "b");
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(vq_next_assignment(&cursor, &name, &value, '=', ';', nullptr), 0);
    EXPECT_EQ(name, nullptr);
    char *null_cursor = nullptr;
    EXPECT_EQ(vq_next_assignment(&null_cursor, &name, &value, '=', ';', nullptr), 0);
    EXPECT_EQ(vq_next_assignment(nullptr, &name, &value, '=', ';', nullptr), 0);
    // A one-byte quote string is no quote pair.
    char buf2[] = "k=[a;b]";
    cursor = buf2;
    ASSERT_EQ(vq_next_assignment(&cursor, &name, &value, '=', ';', "["), 1);
    EXPECT_STREQ(value, "[a");
}

// ---- vq_kvtok ----

struct Line {
    // The flag set by vq_kvtok_next_line: 1 for a line that begins with '#', otherwise 0.
    int comment;
    std::vector<std::pair<std::string, std::string>> pairs;
};

// Runs the whole walk over a heap copy of the text and gathers the lines. The tokenizer gets free
// as its release callback, so vq_kvtok_free also frees the copy; names and values are therefore
// copied into std::string before that.
std::vector<Line> tokenize(const char *text, char nv, char pair, char line) {
    vq_kvtok tok;
    EXPECT_EQ(vq_kvtok_init(&tok, nv, pair, line), 0);
    EXPECT_EQ(vq_kvtok_set_text(&tok, strdup(text), free), 0);
    std::vector<Line> out;
    // Starts at a value that is neither 0 nor 1, so a first line whose flag was not written would
    // show up.
    int comment = -1;
    while (vq_kvtok_next_line(&tok, &comment) == 0) {
        Line l{comment, {}};
        char *name, *value;
        while (vq_kvtok_next_pair(&tok, &name, &value) == 0) {
            EXPECT_NE(name, nullptr);
            EXPECT_NE(value, nullptr);
            l.pairs.emplace_back(name, value);
        }
        out.push_back(l);
    }
    vq_kvtok_free(&tok);
    return out;
}

TEST(VqKvtok, PairsAreTrimmedAndNeverNull) {
    // Only the first '=' of a pair cuts, so "b=2=3" gives "2=3". A missing name or value comes out
    // as "", not null, unlike with vq_next_assignment.
    struct Case {
        const char *text;
        std::vector<std::pair<std::string, std::string>> pairs;
    } cases[] = {
        {" x = y ", {{"x", "y"}}},
        {"x", {{"x", ""}}},
        {"=y", {{"", "y"}}},
        {"=", {{"", ""}}},
        {"a=1&b=2=3", {{"a", "1"}, {"b", "2=3"}}},
        {"a=1&&  &b", {{"a", "1"}, {"", ""}, {"b", ""}}},  // a blank between separators is an empty pair
        {"  =  &  x  =  ", {{"", ""}, {"x", ""}}},
        {"&&&", {}},
    };
    for (const Case &c : cases) {
        std::vector<Line> lines = tokenize(c.text, '=', '&', '\n');
        // "&&&" must give exactly one line without pairs. With a different number of lines the
        // check falls through to the size assertion below and fails there.
        if (c.pairs.empty() && lines.size() == 1) {
            EXPECT_TRUE(lines[0].pairs.empty()) << c.text;
            continue;
        }
        ASSERT_EQ(lines.size(), 1u) << c.text;
        EXPECT_EQ(lines[0].comment, 0);
        EXPECT_EQ(lines[0].pairs, c.pairs) << c.text;
    }
}

TEST(VqKvtok, LinesAndComments) {
    // Five lines remain because the two leading newlines and the line of a blank and a tab are
    // skipped. A '#' line is not cut at '=' or '&': it gives one pair whose name and value are
    // both the text after the '#', blanks included, and a lone '#' gives two empty strings.
    std::vector<Line> lines = tokenize("\n\n  a=1&b=2\n#c=3 & d\n \t\n# \nx:y\n#", '=', '&', '\n');
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0].comment, 0);
    EXPECT_EQ(lines[0].pairs, (std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"b", "2"}}));
    EXPECT_EQ(lines[1].comment, 1);
    EXPECT_EQ(lines[1].pairs, (std::vector<std::pair<std::string, std::string>>{{"c=3 & d", "c=3 & d"}}));
    EXPECT_EQ(lines[2].comment, 1);
    EXPECT_EQ(lines[2].pairs, (std::vector<std::pair<std::string, std::string>>{{" ", " "}}));
    EXPECT_EQ(lines[3].pairs, (std::vector<std::pair<std::string, std::string>>{{"x:y", ""}}));
    EXPECT_EQ(lines[4].comment, 1);
    EXPECT_EQ(lines[4].pairs, (std::vector<std::pair<std::string, std::string>>{{"", ""}}));
}

TEST(VqKvtok, BlankSeparatedLinesAsConfigurationValues) {
    // name:value pairs joined by ',' and lines separated by blanks.
    std::vector<Line> lines = tokenize("up:/a,i:never  up:/b,j:0.5", ':', ',', ' ');
    // The two blanks in the middle enclose an empty line, which is skipped, so the count is 2 and
    // not 3.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].pairs,
              (std::vector<std::pair<std::string, std::string>>{{"up", "/a"}, {"i", "never"}}));
    EXPECT_EQ(lines[1].pairs, (std::vector<std::pair<std::string, std::string>>{{"up", "/b"}, {"j", "0.5"}}));
}

// Global because the release callback receives only the text pointer. A test that uses it must
// reset it first.
int releases;
void count_release(void *p) {
    ++releases;
    free(p);
}

TEST(VqKvtok, SetTextReleasesThePreviousTextAndMissingArguments) {
    releases = 0;
    vq_kvtok tok;
    ASSERT_EQ(vq_kvtok_init(&tok, '=', '&', '\n'), 0);
    // The pair byte comes first and the line byte second, joined into one string.
    EXPECT_STREQ(tok.separators, "&\n");
    EXPECT_EQ(vq_kvtok_next_line(&tok, nullptr), 1) << "no text yet";
    EXPECT_EQ(vq_kvtok_set_text(&tok, strdup("a=1"), count_release), 0);
    // A null text is refused before the current one is touched: "a=1" stays in place and nothing
    // is released.
    EXPECT_EQ(vq_kvtok_set_text(&tok, nullptr, count_release), 1);
    EXPECT_EQ(releases, 0);
    EXPECT_EQ(vq_kvtok_set_text(&tok, strdup("b=2"), count_release), 0);
    // Replacing the text releases the old one, "a=1"; "b=2" is released later by vq_kvtok_free,
    // which brings the count to 2.
    EXPECT_EQ(releases, 1);
    char *name, *value;
    // Setting a text does not select a line, so vq_kvtok_next_line has to come before the first
    // pair.
    EXPECT_EQ(vq_kvtok_next_pair(&tok, &name, &value), 1) << "no line yet";
    ASSERT_EQ(vq_kvtok_next_line(&tok, nullptr), 0);
    ASSERT_EQ(vq_kvtok_next_pair(&tok, &name, &value), 0);
    EXPECT_STREQ(name, "b");
    EXPECT_EQ(vq_kvtok_next_pair(&tok, &name, &value), 1);
    EXPECT_EQ(vq_kvtok_next_line(&tok, nullptr), 1);
    // The end of the text clears the current line, and asking again keeps returning 1.
    EXPECT_EQ(tok.line, nullptr);
    EXPECT_EQ(vq_kvtok_next_line(&tok, nullptr), 1);
    vq_kvtok_free(&tok);
    EXPECT_EQ(releases, 2);
    EXPECT_EQ(tok.text, nullptr);
    EXPECT_EQ(tok.separators, nullptr);

    // A text without release callback stays the caller's.
    char mine[] = "k=v";
    // The same struct can be set up again after vq_kvtok_free.
    ASSERT_EQ(vq_kvtok_init(&tok, '=', '&', '\n'), 0);
    ASSERT_EQ(vq_kvtok_set_text(&tok, mine, nullptr), 0);
    vq_kvtok_free(&tok);

    EXPECT_EQ(vq_kvtok_init(nullptr, '=', '&', '\n'), 1);
    EXPECT_EQ(vq_kvtok_set_text(nullptr, mine, nullptr), 1);
    EXPECT_EQ(vq_kvtok_next_line(nullptr, nullptr), 1);
    EXPECT_EQ(vq_kvtok_next_pair(nullptr, &name, &value), 1);
    vq_kvtok_free(nullptr);
}

// Random text: every pair handed out lies inside the text and the walk ends.
TEST(VqKvtok, RandomTextStaysInBounds) {
    // The fixed seed makes each run use the same texts, so a failure can be repeated.
    std::mt19937 rng(5);
    const char alphabet[] = "ab=&\n# \t:,[]";
    for (int round = 0; round < 2000; ++round) {
        std::string text;
        size_t n = rng() % 40;
        for (size_t i = 0; i < n; ++i) text.push_back(alphabet[rng() % (sizeof alphabet - 1)]);
        std::string buf = text;
        vq_kvtok tok;
        ASSERT_EQ(vq_kvtok_init(&tok, '=', '&', '\n'), 0);
        ASSERT_EQ(vq_kvtok_set_text(&tok, buf.data(), nullptr), 0);
        int lines = 0;
        while (vq_kvtok_next_line(&tok, nullptr) == 0) {
            // A text has at most 39 bytes and cannot hold 100 lines or pairs, so reaching the
            // limit means that the walk no longer advances.
            ASSERT_LT(++lines, 100);
            char *name, *value;
            int pairs = 0;
            while (vq_kvtok_next_pair(&tok, &name, &value) == 0) {
                ASSERT_LT(++pairs, 100);
                for (char *p : {name, value}) {
                    // A missing name or value may point at the empty byte inside tok instead of
                    // the text. The upper bound is inclusive because an empty string at the end of
                    // the text points at its terminating NUL.
                    ASSERT_TRUE(p == &tok.empty || (p >= buf.data() && p <= buf.data() + buf.size()));
                }
            }
        }
        vq_kvtok_free(&tok);
        // The walk above left NULs in buf, so the text is restored before the second tokenizer
        // runs. The cursor is taken only after the assignment, which may replace the string's
        // storage.
        buf = text;
        char *cursor = buf.data();
        char *name, *value;
        int steps = 0;
        while (vq_next_assignment(&cursor, &name, &value, '=', '&', "[]") == 1) ASSERT_LT(++steps, 100);
    }
}

// ---- vq_kvlist ----

TEST(VqKvlist, LastOccurrenceWinsAndCommentsAreSkipped) {
    vq_kvlist *list = vq_kvlist_new();
    ASSERT_NE(list, nullptr);
    // The line "#c=3" leaves no entry, neither as "c" nor as "#c", and names are compared with
    // their case, so "A" does not find "a".
    ASSERT_EQ(vq_kvlist_parse(list, "a=1&b=2\n#c=3\na=4"), 0);
    struct Case {
        const char *name;
        const char *value;
    } cases[] = {{"a", "4"}, {"b", "2"}, {"c", nullptr}, {"A", nullptr}, {"#c", nullptr}, {"", nullptr}};
    for (const Case &c : cases) {
        const char *v = "unset";
        // A name that is not in a filled list still returns 0 and only sets the value to null.
        // Callers must test the value, not the result, to learn whether a name exists.
        EXPECT_EQ(vq_kvlist_get(list, c.name, &v), 0) << c.name;
        EXPECT_EQ(str(v), str(c.value)) << c.name;
    }
    // A second text adds in front of the first.
    ASSERT_EQ(vq_kvlist_parse(list, "b=9&flag&=x"), 0);
    const char *v = nullptr;
    EXPECT_EQ(vq_kvlist_get(list, "b", &v), 0);
    EXPECT_STREQ(v, "9");
    EXPECT_EQ(vq_kvlist_get(list, "flag", &v), 0);
    EXPECT_STREQ(v, "");
    EXPECT_EQ(vq_kvlist_get(list, "", &v), 0);
    EXPECT_STREQ(v, "x");
    EXPECT_EQ(vq_kvlist_get(list, "a", &v), 0);
    EXPECT_STREQ(v, "4");

    EXPECT_EQ(vq_kvlist_clear(list), 0);
    EXPECT_EQ(list->head, nullptr);
    // Clearing reports 1 when there was nothing to clear.
    EXPECT_EQ(vq_kvlist_clear(list), 1);
    v = "unset";
    EXPECT_EQ(vq_kvlist_get(list, "a", &v), 1) << "empty list";
    EXPECT_EQ(v, nullptr);
    vq_kvlist_free(list);
}

TEST(VqKvlist, MissingArguments) {
    vq_kvlist *list = vq_kvlist_new();
    const char *v = "unset";
    EXPECT_EQ(vq_kvlist_parse(nullptr, "a=1"), 1);
    EXPECT_EQ(vq_kvlist_parse(list, nullptr), 1);
    // An empty text is a valid one that adds nothing, in contrast to a null text.
    ASSERT_EQ(vq_kvlist_parse(list, ""), 0);
    EXPECT_EQ(list->head, nullptr);
    // The list needs an entry here: an empty one returns 1 from vq_kvlist_get as well, which would
    // hide the effect of the null name.
    ASSERT_EQ(vq_kvlist_parse(list, "a=1"), 0);
    EXPECT_EQ(vq_kvlist_get(list, nullptr, &v), 1);
    EXPECT_EQ(vq_kvlist_get(nullptr, "a", &v), 1);
    EXPECT_EQ(vq_kvlist_clear(nullptr), 1);
    vq_kvlist_free(list);
    vq_kvlist_free(nullptr);
}

}  // namespace
