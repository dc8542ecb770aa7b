/*
 * Checks the operator table, the option parser and the decimal parser against hand-written
 * expectations. The table tests walk flexproc_operators beside kNames, then go through lookup by
 * name and through flexproc_state_parse, so a row is checked both directly and as a list would
 * reach it. The option tests pass stub handlers to flexproc_parse_options; these log into a
 * Record, which shows which handlers ran before a failure as well as the final verdict. Values
 * that must stay unwritten, or must be reset, are preloaded with a marker first.
 */
#include "analysis/flexproc/flexproc_ops.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "analysis/flexproc/flexproc_state.h"

namespace {

// The position matters: entry i is compared with flexproc_operators[i], so a new name goes at the
// same index as its row. The order is the table's own and not strictly alphabetical;
// CvtdExtractText, for example, sits between EnsureSize and ExtractFile. The explicit size makes a
// surplus name a compile error, while a missing one leaves a null pointer at the end.
const char *const kNames[FLEXPROC_OPERATOR_COUNT] = {
    "CollapseCharClass",
    "CollapseChars",
    "DeBase64",
    "DeCR",
    "DeCRLF",
    "DeCharClass",
    "DeChars",
    "Decompress",
    "DeHTML",
    "DeHTMLAttributes",
    "DeHTMLComments",
    "DeInvalidHTML",
    "DeNull",
    "DeQP",
    "DeRFC2047",
    "DeRegex",
    "DeStr",
    "DeTrailingLF",
    "DeURI",
    "EnsureBody",
    "EnsureDepth",
    "EnsureHeaders",
    "EnsureSize",
    "CvtdExtractText",
    "ExtractFile",
    "ExtractHTML",
    "ExtractMIMEHeaders",
    "ExtractRegex",
    "ExtractURLs",
    "FlexparseTruncate",
    "InjectParserHeaders",
    "InjectSplashHeader",
    "KeepCharClass",
    "MatchContent",
    "MatchContentType",
    "MatchContext",
    "MatchFilename",
    "MatchMimeHeaders",
    "MatchType",
    "MatchSource",
    "MatchUrlScheme",
    "NormalizeURI",
    "NormalizeURIHTML",
    "NormalizeURIText",
    "ParseEmailAddress",
    "Regsub",
    "RemoveHeaderNames",
    "RenderHTML",
    "SHA256",
    "SelectAllHeaders",
    "SelectFirstHeader",
    "TestAlwaysFails",
    "TestEliminate",
    "TestMakeVirtuallyEmpty",
    "ToLower",
    "ToUpper",
    "TranscodeUTF8",
    "TransferDecode",
    "TranslateChars",
    "Truncate",
    "UTF8ASCIINormalize",
    "UTF8DeRegex",
    "UTF8Regsub",
    "UTF8ToLower",
    "UTF8ToPunycode",
    "UTF8ToUpper",
    "UTF8Transliterate",
    "UnicodeNormalize",
    "UnicodeSkeleton",
    "UnmatchContent",
    "UnmatchContentType",
    "UnmatchContext",
    "UnmatchFilename",
    "UnmatchMimeHeaders",
    "UnmatchType",
    "UnmatchSource",
    "UnmatchUrlScheme",
    "UnwrapHeaders",
    "Unarchive",
    "UrlDefenseDecode",
    "UuDecode",
    "ValidateUTF8",
};

// The byte-cleaning and framework operators, always part of the program.
const char *const kCore[] = {
    "CollapseCharClass", "CollapseChars",   "DeCR",           "DeCRLF",       "DeCharClass",
    "DeChars",           "DeNull",          "DeStr",          "DeTrailingLF", "KeepCharClass",
    "ToLower",           "ToUpper",         "TranslateChars", "Truncate",     "TestAlwaysFails",
    "TestEliminate",     "CvtdExtractText",
};

bool is_core(const char *name) {
    for (const char *b : kCore)
        if (strcmp(b, name) == 0) return true;
    return false;
}

// Recognises the row by its shared parse function, so no second list has to be kept of which
// operators a build leaves out.
bool is_unbuilt(const flexproc_operator &row) {
    return row.parse == flexproc_parse_unbuilt;
}

TEST(OperatorTable, EightyTwoRowsInOrder) {
    // An assertion rather than an expectation, so that the loop does not index past a table of
    // another size.
    ASSERT_EQ(FLEXPROC_OPERATOR_COUNT, 82u);
    for (size_t i = 0; i < FLEXPROC_OPERATOR_COUNT; ++i) {
        SCOPED_TRACE(kNames[i]);
        const flexproc_operator &row = flexproc_operators[i];
        EXPECT_STREQ(row.name, kNames[i]);
        EXPECT_EQ(row.name_len, strlen(kNames[i]));
        vq_string name = {kNames[i], strlen(kNames[i])};
        // Compares addresses, not contents: the lookup must return this very row. A second row
        // with the same name would fail here for one of the two.
        EXPECT_EQ(flexproc_operator_find(&name), &row);
        // Operators outside kCore may be built or unbuilt, so their state is not judged here.
        if (is_core(kNames[i])) {
            EXPECT_FALSE(is_unbuilt(row));
        }
        // A row either refuses every step or can run one.
        if (!is_unbuilt(row)) {
            EXPECT_NE(row.apply, nullptr);
        }
    }
}

TEST(OperatorTable, LookupIsExact) {
    // Each entry is one step away from a real name: wrong case, a space at either end, a prefix,
    // one letter too many, or nothing at all. "DeC" and "DeCRLFX" show that the lengths must agree
    // too, since comparing just the shared leading bytes would let them match.
    const char *misses[] = {"decr", "DECR", "DeCR ", " DeCR", "DeC", "DeCRLFX", ""};
    for (const char *m : misses) {
        vq_string name = {m, strlen(m)};
        EXPECT_EQ(flexproc_operator_find(&name), nullptr) << m;
    }
    EXPECT_EQ(flexproc_operator_find(nullptr), nullptr);
}

TEST(OperatorTable, UnbuiltFamiliesReadLikeAnOlderReader) {
    flexproc_state *state = nullptr;
    // One state serves all the parses below, so the good list near the end also shows that earlier
    // failures leave it usable.
    ASSERT_EQ(flexproc_state_new(&state), FLEXPROC_OK);
    for (size_t i = 0; i < FLEXPROC_OPERATOR_COUNT; ++i) {
        if (!is_unbuilt(flexproc_operators[i])) continue;
        SCOPED_TRACE(kNames[i]);
        // Run with and without an argument: the refusal must come out as an unknown name both
        // times, not as a complaint about the argument list.
        for (const char *suffix : {"", ",force"}) {
            std::string line = std::string("11 seq s ") + kNames[i] + suffix;
            const char *message = nullptr;
            uint64_t number = 0;
            EXPECT_EQ(flexproc_state_parse(state, line.data(), line.size(), &message, &number, nullptr),
                      FLEXPROC_PARSE_ERROR);
            EXPECT_STREQ(message, "undefined function name");
            // The input has a single line, and the number reported with the error is 1.
            EXPECT_EQ(number, 1u);
        }
    }
    // CvtdExtractText is given two arbitrary arguments and must accept them. TestEliminate is used
    // bare here because it refuses a list, as the next parse shows.
    const std::string ok =
        "11 seq a TestEliminate\n11 seq b TestAlwaysFails\n11 seq c CvtdExtractText,any,thing\n";
    // The three output pointers may be null when the caller wants just the result.
    EXPECT_EQ(flexproc_state_parse(state, ok.data(), ok.size(), nullptr, nullptr, nullptr), FLEXPROC_OK);
    const std::string bad = "11 seq a TestEliminate,x\n";
    const char *message = nullptr;
    EXPECT_EQ(flexproc_state_parse(state, bad.data(), bad.size(), &message, nullptr, nullptr),
              FLEXPROC_PARSE_ERROR);
    // A built operator reports a problem with its arguments, which sets it apart from the
    // "undefined function name" of an unbuilt one.
    EXPECT_STREQ(message, "unexpected argument list");
    flexproc_state_free(state);
}

// ---- Option parser ----

struct Record {
    // Handlers append here in the order they run. A handler that refuses adds nothing, so the log
    // holds the accepted options.
    std::vector<std::string> calls;
};

bool flag_a(void *record, flexproc_state *, const char **) {
    static_cast<Record *>(record)->calls.push_back("a");
    return true;
}

bool value_b(const vq_string *value, void *record, flexproc_state *, const char **message) {
    // Guards against a null data pointer, from which a std::string must not be built; such a value
    // is logged as empty text.
    std::string v(value->data ? value->data : "", value->len);
    // Refuses before logging, so {"beta=bad"} must end with its message and an empty log.
    if (v == "bad") {
        *message = "b refused";
        return false;
    }
    static_cast<Record *>(record)->calls.push_back("b=" + v);
    return true;
}

// Logs "c" where value_b logs "b=...", so the mixed case of gamma shows which of its two handlers
// was picked for each argument.
bool both_flag(void *record, flexproc_state *, const char **) {
    static_cast<Record *>(record)->calls.push_back("c");
    return true;
}

// Fails without setting a message. The parser must then return false with a null message rather
// than invent one.
bool memory_fails(void *, flexproc_state *, const char **) {
    return false;
}

// A row holds the name, its length, the handler for the bare form, the handler for the name=value
// form, and whether the option may repeat. A null handler makes that form an error: alpha takes no
// value and beta needs one. With its last field at 1, gamma can appear three times in one case.
const flexproc_option kOptions[] = {
    {"alpha", 5, flag_a, nullptr, 0},
    {"beta", 4, nullptr, value_b, 0},
    {"gamma", 5, both_flag, value_b, 1},
    {"oom", 3, memory_fails, nullptr, 0},
};

struct OptionCase {
    std::vector<std::string> args;
    bool ok;
    // Null means that the parser must leave a null message, which holds for successes and for the
    // silent failure of oom.
    const char *message;
    std::vector<std::string> calls;
};

TEST(Options, Table) {
    // The value starts after the first equals sign, so "beta=a=b" gives "a=b". Quotes are dropped
    // just as a pair around the whole value: "\"q\"" becomes q, while a lone quote or an unclosed
    // one is kept. In {"beta=ok", "beta=bad"} the second value would be refused by value_b, yet
    // the expected message is about repetition, so the duplicate check has to come before the
    // handler is called.
    const OptionCase cases[] = {
        {{}, true, nullptr, {}},
        {{"alpha"}, true, nullptr, {"a"}},
        {{"beta=x y"}, true, nullptr, {"b=x y"}},
        {{"beta="}, true, nullptr, {"b="}},
        {{"beta=a=b"}, true, nullptr, {"b=a=b"}},
        {{"beta=\"\""}, true, nullptr, {"b="}},
        {{"beta=\"q\""}, true, nullptr, {"b=q"}},
        {{"beta=\""}, true, nullptr, {"b=\""}},
        {{"beta=\"q"}, true, nullptr, {"b=\"q"}},
        {{"gamma", "gamma=v", "gamma"}, true, nullptr, {"c", "b=v", "c"}},
        {{"alpha", "alpha"}, false, "option cannot be specified more than once", {"a"}},
        {{"beta=1", "beta=2"}, false, "option cannot be specified more than once", {"b=1"}},
        {{"delta"}, false, "unrecognized option", {}},
        {{"Alpha"}, false, "unrecognized option", {}},
        {{"alph"}, false, "unrecognized option", {}},
        {{""}, false, "unrecognized option", {}},
        {{"alpha=1"}, false, "option does not allow an argument", {}},
        {{"beta"}, false, "option requires an argument", {}},
        {{"beta=ok", "beta=bad"}, false, "option cannot be specified more than once", {"b=ok"}},
        {{"beta=bad"}, false, "b refused", {}},
        {{"alpha", "oom"}, false, nullptr, {"a"}},
    };
    for (const OptionCase &c : cases) {
        std::string trace;
        for (const std::string &a : c.args) trace += "[" + a + "]";
        SCOPED_TRACE(trace);
        std::vector<vq_string> items;
        // The items are views into c.args, which outlives the call.
        for (const std::string &a : c.args) items.push_back({a.data(), a.size()});
        flexproc_args args = {items.data(), items.size()};
        Record record;
        // A marker that must be gone afterwards: on success the parser has to set the message to
        // null, not leave it as it was.
        const char *message = "untouched";
        bool ok = flexproc_parse_options(kOptions, 4, &args, &record, nullptr, &message);
        EXPECT_EQ(ok, c.ok);
        if (c.message)
            EXPECT_STREQ(message, c.message);
        else
            EXPECT_EQ(message, nullptr);
        EXPECT_EQ(record.calls, c.calls);
    }
}

TEST(Options, BadCalls) {
    // A null array with a count of zero is a valid empty list, while the same null with a count of
    // 2 is refused below.
    flexproc_args none = {nullptr, 0};
    const char *message = nullptr;
    Record record;
    EXPECT_TRUE(flexproc_parse_options(kOptions, 4, &none, &record, nullptr, &message));
    EXPECT_FALSE(flexproc_parse_options(kOptions, 4, nullptr, &record, nullptr, &message));
    EXPECT_STREQ(message, "invalid arguments");
    flexproc_args broken = {nullptr, 2};
    EXPECT_FALSE(flexproc_parse_options(kOptions, 4, &broken, &record, nullptr, &message));
    // kOptions has four rows, so the larger count must be rejected before the table is walked,
    // even though there are no arguments to match.
    EXPECT_FALSE(
        flexproc_parse_options(kOptions, FLEXPROC_OPTION_ROWS_MAX + 1, &none, &record, nullptr, &message));
}

TEST(Options, DecimalValues) {
    struct Case {
        const char *text;
        uint64_t limit;
        bool ok;
        uint64_t value;
    };
    // The limit is inclusive: with 10, "10" passes and "11" fails. Leading zeros are allowed, so
    // "007" is 7. 18446744073709551616 is one above UINT64_MAX and has to be refused instead of
    // wrapping round to 0. Signs, spaces and trailing characters are refused, not skipped.
    const Case cases[] = {
        {"0", 10, true, 0},
        {"10", 10, true, 10},
        {"11", 10, false, 0},
        {"007", UINT64_MAX, true, 7},
        {"4294967295", UINT32_MAX, true, UINT32_MAX},
        {"4294967296", UINT32_MAX, false, 0},
        {"18446744073709551615", UINT64_MAX, true, UINT64_MAX},
        {"18446744073709551616", UINT64_MAX, false, 0},
        {"", UINT64_MAX, false, 0},
        {"+1", UINT64_MAX, false, 0},
        {"-1", UINT64_MAX, false, 0},
        {" 1", UINT64_MAX, false, 0},
        {"1 ", UINT64_MAX, false, 0},
        {"1x", UINT64_MAX, false, 0},
        {"0x10", UINT64_MAX, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        vq_string text;
        vq_string_from_cstr(&text, c.text);
        // Must survive a refused text: the output is written on success alone.
        uint64_t value = 12345;
        EXPECT_EQ(flexproc_parse_decimal(&text, c.limit, &value), c.ok);
        EXPECT_EQ(value, c.ok ? c.value : 12345u);
    }
    uint64_t value = 1;
    EXPECT_FALSE(flexproc_parse_decimal(nullptr, UINT64_MAX, &value));
    EXPECT_EQ(value, 1u);
}

}  // namespace
