/*
 * Feeds small rule texts to the flexproc state parser and checks what it leaves behind: error
 * message, line number and line on failure, and sequences, engine assignments, step arguments and
 * regexes on success. The StateTest fixture gives a test its own state, and its helpers wrap
 * parsing, look up sequences by name and list an engine's sequences in order. Most expectations
 * come from parsing a text and then inspecting the state's fields directly, so they depend on its
 * layout as well as its functions. The StateNew and Runtime tests create their states themselves,
 * because they check creation, shared resources and the loader hooks through which a pinnix
 * instance reaches the same parser.
 */
#include "analysis/flexproc/flexproc_state.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "analysis/flexproc/flexproc_bytes.h"
#include "analysis/flexproc/flexproc_ops.h"
#include "analysis/flexproc/flexproc_runtime.h"
#include "analysis/pinnix_filetype.h"
#include "analysis/pinnix_instance.h"
#include "foundation/vq_html.h"
#include "tests/analysis/flexproc/flexproc_message_fixture.h"

namespace {

// One database reference for the whole program, so states do not inflate it again each time.
const auto *const k_env = ::testing::AddGlobalTestEnvironment(new FlexprocFiletypeEnvironment);

// Result and outputs of one parse, copied into owned strings so they stay valid after the next
// parse. A null message is stored as an empty string, so a test that must tell the two apart calls
// the parser directly, as BadArguments does.
struct Parsed {
    int result;
    std::string message;
    uint64_t line_number;
    std::string line;
};

class StateTest : public ::testing::Test {
  protected:
    // A fatal failure here makes the test framework skip the test body, so tests can use the state
    // without checking it for null.
    void SetUp() override { ASSERT_EQ(flexproc_state_new(&state), FLEXPROC_OK); }
    // Zero means a state was really freed; a null pointer returns 1, as BadArguments checks.
    void TearDown() override { EXPECT_EQ(flexproc_state_free(state), 0); }

    // The outputs start with recognisable wrong values, so a parser path that forgets to write one
    // shows up as "untouched", 99 or "x" instead of passing by luck. Passing text.size() lets a
    // text hold any byte and end without a newline.
    Parsed parse(const std::string &text) {
        const char *message = "untouched";
        uint64_t number = 99;
        vq_string line = {"x", 1};
        int r = flexproc_state_parse(state, text.data(), text.size(), &message, &number, &line);
        return {r, message ? message : "", number, fx_str(line)};
    }

    // Returns null for an unknown name, which some tests rely on and others dereference without a
    // check. Look a sequence up again after another parse, because each parse replaces the
    // sequences.
    flexproc_sequence *seq(const char *name) {
        vq_string n;
        vq_string_from_cstr(&n, name);
        return flexproc_state_find_sequence(state, &n);
    }

    std::vector<std::string> engine(uint64_t id) {
        flexproc_sequence *const *items = nullptr;
        uint64_t count = 0;
        std::vector<std::string> names;
        if (!flexproc_state_engine_sequences(state, id, &items, &count)) return {"<none>"};
        for (uint64_t i = 0; i < count; ++i) names.push_back(fx_str(items[i]->name));
        return names;
    }

    flexproc_state *state = nullptr;
};

// ---- Errors, with their line numbers and lines ----

struct ErrorCase {
    const char *text;
    const char *message;
    uint64_t line_number;
    // The failing line as the parser reports it: leading and trailing blanks are kept, but the
    // line ending, including a carriage return, is not.
    const char *line;
};

const char kBase[] =
    "11 seq a DeCR\n"
    "11 seq b DeNull\n";

const ErrorCase kErrors[] = {
    {"1a seq x DeCR", "version token not recognized", 1, "1a seq x DeCR"},
    {" # not a comment", "version token not recognized", 1, " # not a comment"},
    {"11", "missing line type specifier", 1, "11"},
    {"11 ", "missing line type specifier", 1, "11 "},
    {"11 sequence x DeCR", "line type specifier not recognized ", 1, "11 sequence x DeCR"},
    {"11 Seq x DeCR", "line type specifier not recognized ", 1, "11 Seq x DeCR"},
    {"11 seq", "missing sequence name", 1, "11 seq"},
    {"11 seq a DeCR\n11 seq a DeNull", "sequence name already defined", 2, "11 seq a DeNull"},
    {"11 seq x", "sequence definition incomplete", 1, "11 seq x"},
    {"11 seq x apply", "missing parent sequence name", 1, "11 seq x apply"},
    {"11 seq x apply x DeCR", "sequence cannot use itself as input", 1, "11 seq x apply x DeCR"},
    {"11 seq x apply y DeCR\n11 seq y DeCR", "parent sequence name is undefined", 1, "11 seq x apply y DeCR"},
    {"11 seq a DeCR\n11 seq x apply a", "missing function list", 2, "11 seq x apply a"},
    {"11 seq x merge", "missing merge source sequence names", 1, "11 seq x merge"},
    {"11 seq a DeCR\n11 seq x merge a,zz", "merge source sequence name is undefined", 2,
     "11 seq x merge a,zz"},
    {"11 seq a DeCR\n11 seq b DeCR\n11 seq x merge a,,b", "merge source sequence name is undefined", 3,
     "11 seq x merge a,,b"},
    {"11 seq a DeCR\n11 seq x merge a", "must be merging at least two source sequences", 2,
     "11 seq x merge a"},
    {"11 seq a DeCR\n11 seq x merge a,x", "sequence cannot merge its own output", 2, "11 seq x merge a,x"},
    {"11 seq a DeCR\n11 seq b DeCR\n11 seq x merge a,b,a", "duplicate source sequences", 3,
     "11 seq x merge a,b,a"},
    {"11 seq x NoSuchThing", "undefined function name", 1, "11 seq x NoSuchThing"},
    {"11 seq x decr", "undefined function name", 1, "11 seq x decr"},
    {"11 seq x ,a", "empty function definition", 1, "11 seq x ,a"},
    {"11 seq x DeCR,", "unexpected argument list", 1, "11 seq x DeCR,"},
    {"11 seq x DeCR,a", "unexpected argument list", 1, "11 seq x DeCR,a"},
    {"11 seq x DeChars", "invalid number of arguments", 1, "11 seq x DeChars"},
    {"11 seq x DeChars,a,b", "invalid number of arguments", 1, "11 seq x DeChars,a,b"},
    {"11 seq x DeChars,%41\\", "bad escape sequence in function argument", 1, "11 seq x DeChars,%41\\"},
    {"11 seq x DeChars,", "character list cannot be zero length", 1, "11 seq x DeChars,"},
    {"11 assign", "missing sequence name", 1, "11 assign"},
    {"11 assign nope 8", "undefined sequence name", 1, "11 assign nope 8"},
    {"11 seq a DeCR\n11 assign a", "missing assignment target", 2, "11 assign a"},
    {"11 seq a DeCR\n11 assign a  \t ", "missing assignment target", 2, "11 assign a  \t "},
    {"11 seq a DeCR\n11 assign a 8,", "missing engine number", 2, "11 assign a 8,"},
    {"11 seq a DeCR\n11 assign a ,8", "missing engine number", 2, "11 assign a ,8"},
    {"11 seq a DeCR\n11 assign a 8, 9", "invalid engine number", 2, "11 assign a 8, 9"},
    {"11 seq a DeCR\n11 assign a 8x", "invalid engine number", 2, "11 assign a 8x"},
    {"11 seq a DeCR\n11 assign a -1", "invalid engine number", 2, "11 assign a -1"},
    {"11 seq a DeCR\n11 assign a 256", "invalid engine number", 2, "11 assign a 256"},
    {"11 seq a DeCR\n11 assign a 4294967295", "invalid engine number", 2, "11 assign a 4294967295"},
    {"11 seq a DeCR\n11 assign a 4294967296", "invalid engine number", 2, "11 assign a 4294967296"},
    {"11 regex", "missing regex name", 1, "11 regex"},
    {"11 regex  \t", "empty regex name", 1, "11 regex  \t"},
    {"11 regex a-b x", "lexically invalid regex name", 1, "11 regex a-b x"},
    {"11 regex r x\n11 regex r y", "duplicate regex name", 2, "11 regex r y"},
    {"11 regex r", "missing regex pattern", 1, "11 regex r"},
    {"11 regex r   ", "missing regex pattern", 1, "11 regex r   "},
    {"11 regex r options", "missing option values", 1, "11 regex r options"},
    {"11 regex r options ci", "missing regex pattern", 1, "11 regex r options ci"},
    {"11 regex r options ci,xx abc", "unrecognized regex option", 1, "11 regex r options ci,xx abc"},
    {"11 regex r options ci,,ml abc", "unrecognized regex option", 1, "11 regex r options ci,,ml abc"},
    {"11 regex r options ci,ml,ci abc", "redundant regex option", 1, "11 regex r options ci,ml,ci abc"},
    {"11 regex r a(b", "missing )", 1, "11 regex r a(b"},
    {"11 config", "missing config setting name", 1, "11 config"},
    {"11 config depth 3", "unknown config setting", 1, "11 config depth 3"},
    {"# c\n\n12 anything at all\n11 seq a DeCR\r\n11 seq a DeCR\r\n", "sequence name already defined", 5,
     "11 seq a DeCR"},
};

TEST_F(StateTest, ErrorTable) {
    for (const ErrorCase &c : kErrors) {
        SCOPED_TRACE(c.text);
        Parsed p = parse(c.text);
        EXPECT_EQ(p.result, FLEXPROC_PARSE_ERROR);
        EXPECT_EQ(p.message, c.message);
        EXPECT_EQ(p.line_number, c.line_number);
        EXPECT_EQ(p.line, c.line);
    }
}

// Calls the parser directly because the helper hides null messages and passes all outputs. The
// outputs must be reset even when the state itself is null, so number goes from 5 to 0 and the
// line becomes empty.
TEST_F(StateTest, BadArguments) {
    const char *message = nullptr;
    uint64_t number = 5;
    vq_string line = {"x", 1};
    EXPECT_EQ(flexproc_state_parse(nullptr, "11 seq a DeCR", 13, &message, &number, &line),
              FLEXPROC_BAD_ARGUMENT);
    EXPECT_STREQ(message, "NULL state pointer");
    EXPECT_EQ(number, 0u);
    EXPECT_EQ(line.len, 0u);
    EXPECT_EQ(flexproc_state_parse(state, nullptr, 3, &message, &number, &line), FLEXPROC_BAD_ARGUMENT);
    EXPECT_STREQ(message, "invalid arguments");
    EXPECT_EQ(number, 0u);
    // A null text is an error only with a non-zero length. With length 0 it is an empty list,
    // which parses successfully and sets the message to null.
    EXPECT_EQ(flexproc_state_parse(state, nullptr, 0, &message, &number, &line), FLEXPROC_OK);
    EXPECT_EQ(message, nullptr);
    EXPECT_EQ(flexproc_state_free(nullptr), 1);
    EXPECT_EQ(flexproc_state_new(nullptr), FLEXPROC_BAD_ARGUMENT);
    EXPECT_FALSE(flexproc_state_engine_sequences(nullptr, 8, nullptr, nullptr));
    // Outputs are optional.
    EXPECT_EQ(flexproc_state_parse(state, "11 seq", 6, nullptr, nullptr, nullptr), FLEXPROC_PARSE_ERROR);
}

// ---- Lines and versions ----

TEST_F(StateTest, CommentsBlankLinesAndOtherVersions) {
    // Lines with another all-digit version are skipped without looking at the rest, so "0011
    // whatever" and a bare "7" are fine although the same content under 11 would be an error. In
    // contrast, "1a" in kErrors is rejected because it is not a number. Tabs separate fields as
    // well as spaces do.
    Parsed p = parse(
        "# comment\n"
        "\n"
        "   \t \n"
        "12 seq x DeCR\n"
        "0011 whatever\n"
        "7\n"
        "11 seq a DeCR\r\n"
        "11\tseq\tb\tapply\ta\tDeNull\n");
    ASSERT_EQ(p.result, FLEXPROC_OK) << p.message;
    ASSERT_EQ(state->sequence_count, 2u);
    EXPECT_EQ(seq("x"), nullptr);
    EXPECT_EQ(seq("b")->parent, seq("a"));
    EXPECT_EQ(seq("a")->index, 0u);
    EXPECT_EQ(seq("b")->index, 1u);
    EXPECT_EQ(flexproc_state_sequence_count(state), 2u);
}

// Covers the three ways to define a sequence: steps on the root input, steps applied to a parent,
// and a merge with or without steps of its own. A sequence without a parent still has the APPLY
// kind; its null parent is what marks it as reading the root.
TEST_F(StateTest, SequenceForms) {
    Parsed p = parse(
        "11 seq root_only DeCR ToLower\n"
        "11 seq child apply root_only DeNull\n"
        "11 seq other DeCR\n"
        "11 seq both merge child,other\n"
        "11 seq both_steps merge other,child,root_only ToUpper\n");
    ASSERT_EQ(p.result, FLEXPROC_OK) << p.message;
    flexproc_sequence *root_only = seq("root_only");
    EXPECT_EQ(root_only->kind, FLEXPROC_SEQUENCE_APPLY);
    EXPECT_EQ(root_only->parent, nullptr);
    ASSERT_EQ(root_only->step_count, 2u);
    EXPECT_STREQ(root_only->steps[0].op->name, "DeCR");
    EXPECT_STREQ(root_only->steps[1].op->name, "ToLower");
    flexproc_sequence *both = seq("both");
    EXPECT_EQ(both->kind, FLEXPROC_SEQUENCE_MERGE);
    EXPECT_EQ(both->step_count, 0u);
    ASSERT_EQ(both->source_count, 2u);
    flexproc_sequence *const *sources = flexproc_sequence_sources(state, both);
    EXPECT_EQ(sources[0], seq("child"));
    EXPECT_EQ(sources[1], seq("other"));
    flexproc_sequence *three = seq("both_steps");
    ASSERT_EQ(three->source_count, 3u);
    sources = flexproc_sequence_sources(state, three);
    EXPECT_EQ(sources[0], seq("other"));
    EXPECT_EQ(sources[2], root_only);
    // Merge sources of all sequences share one array. "both" fills slots 0 and 1, so the three
    // sources of "both_steps" start at slot 2, in the order the line names them.
    EXPECT_EQ(three->source_start, 2u);
    EXPECT_EQ(three->step_count, 1u);
    // A sequence that merges nothing gets null here, so callers must go by its kind or source
    // count before reading sources.
    EXPECT_EQ(flexproc_sequence_sources(state, root_only), nullptr);
}

// The angle brackets keep "<<x y>>" together as one token but remain part of the name. This
// differs from function arguments, where an outer pair is removed.
TEST_F(StateTest, NamesAreCaseSensitiveAndKeepTheirBytes) {
    ASSERT_EQ(parse("11 seq A DeCR\n11 seq a DeCR\n11 seq <<x y>> DeCR\n").result, FLEXPROC_OK);
    EXPECT_NE(seq("A"), seq("a"));
    EXPECT_NE(seq("<<x y>>"), nullptr);
}

// Many merge lines reallocate the shared source array; every merge keeps its own run.
TEST_F(StateTest, MergeSourcesSurviveGrowth) {
    std::string text = "11 seq a DeCR\n11 seq b DeCR\n11 seq c DeCR\n";
    for (int i = 0; i < 400; ++i)
        text += "11 seq m" + std::to_string(i) + (i % 2 ? " merge a,b,c\n" : " merge c,a\n");
    ASSERT_EQ(parse(text).result, FLEXPROC_OK);
    // 200 odd lines with three sources and 200 even lines with two add up to 1000 entries, so the
    // array must have grown past 256 by now.
    EXPECT_GT(state->merge_source_capacity, 256u);
    for (int i = 0; i < 400; ++i) {
        flexproc_sequence *m = seq(("m" + std::to_string(i)).c_str());
        // The run is fetched through the state because a sequence holds a start index, which stays
        // correct when the array moves, where a stored pointer into it would not.
        flexproc_sequence *const *s = flexproc_sequence_sources(state, m);
        if (i % 2) {
            ASSERT_EQ(m->source_count, 3u);
            EXPECT_EQ(s[0], seq("a"));
            EXPECT_EQ(s[2], seq("c"));
        } else {
            ASSERT_EQ(m->source_count, 2u);
            EXPECT_EQ(s[0], seq("c"));
            EXPECT_EQ(s[1], seq("a"));
        }
    }
}

// ---- Assignments ----

TEST_F(StateTest, Assignments) {
    // Engine 10 is named three times, by b, a and b, and keeps all three in line order: repeats
    // are neither merged nor rejected. Trailing blanks after the number are accepted, while a
    // blank after a comma, as in "8, 9", is an error in kErrors.
    Parsed p = parse(
        "11 seq a DeCR\n"
        "11 seq b DeCR\n"
        "11 assign b 8,10\n"
        "11 assign a 10 \t\n"
        "11 assign b 10\n"
        "11 assign a 0\n"
        "11 assign a 200\n"
        "11 assign a 255\n");
    ASSERT_EQ(p.result, FLEXPROC_OK) << p.message;
    EXPECT_EQ(engine(8), (std::vector<std::string>{"b"}));
    EXPECT_EQ(engine(10), (std::vector<std::string>{"b", "a", "b"}));
    EXPECT_EQ(engine(0), (std::vector<std::string>{"a"}));
    EXPECT_EQ(engine(200), (std::vector<std::string>{"a"}));
    EXPECT_EQ(engine(255), (std::vector<std::string>{"a"}));
    EXPECT_EQ(engine(9), (std::vector<std::string>{"<none>"}));
    // Numbers beyond the table must return false before the table is indexed; the largest 64-bit
    // value also catches a bounds check that adds one and wraps to 0.
    EXPECT_EQ(engine(256), (std::vector<std::string>{"<none>"}));
    EXPECT_EQ(engine(UINT64_MAX), (std::vector<std::string>{"<none>"}));
    // The table reaches the highest number used, 255, and so has 256 slots, but only engines 0, 8,
    // 10, 200 and 255 have assignments.
    EXPECT_EQ(state->engine_slot_count, 256u);
    EXPECT_EQ(state->engines_present, 5u);
}

// Engine 3 fits the 32-slot minimum. Engine 40 does not, so the table becomes 40 + 1 = 41 slots.
// Slot 31 exists without assignments and must look the same to a caller as a slot outside the
// table.
TEST_F(StateTest, TableStartsWith32Slots) {
    ASSERT_EQ(parse("11 seq a DeCR\n11 assign a 3\n").result, FLEXPROC_OK);
    EXPECT_EQ(state->engine_slot_count, 32u);
    EXPECT_EQ(engine(31), (std::vector<std::string>{"<none>"}));
    ASSERT_EQ(parse("11 seq a DeCR\n11 assign a 40\n").result, FLEXPROC_OK);
    EXPECT_EQ(state->engine_slot_count, 41u);
    EXPECT_EQ(engine(3), (std::vector<std::string>{"<none>"}));
}

// A list with nothing but a comment is a success that empties the state. A failed parse, on the
// other hand, leaves a partly filled state, so callers must judge by the result and not by whether
// the state holds sequences.
TEST_F(StateTest, EachParseReplacesEverything) {
    ASSERT_EQ(parse("11 seq a DeCR\n11 assign a 8\n11 regex r x\n").result, FLEXPROC_OK);
    EXPECT_EQ(engine(8), (std::vector<std::string>{"a"}));
    ASSERT_EQ(parse("# nothing here\n").result, FLEXPROC_OK);
    EXPECT_EQ(state->sequence_count, 0u);
    EXPECT_EQ(state->named.count, 0u);
    EXPECT_EQ(engine(8), (std::vector<std::string>{"<none>"}));
    // A failed parse keeps the lines before the failing one.
    Parsed p = parse("11 seq a DeCR\n11 assign a 8\n11 seq b Bogus\n");
    EXPECT_EQ(p.result, FLEXPROC_PARSE_ERROR);
    EXPECT_EQ(engine(8), (std::vector<std::string>{"a"}));
}

// ---- Steps and arguments ----

struct ArgCase {
    const char *step;
    // Each string holds exactly one byte and each distinct byte is listed once. The zero byte is
    // built with an explicit length because the literal "\0" would convert to an empty string.
    std::vector<std::string> members;  // DeChars: the bytes of its one argument
};

// A percent sign is decoded only before two hex digits of either case; otherwise it stays as it
// is, so "%zz" yields the two members "%" and "z". A backslash at the very end is kept after "a"
// but is an error after "%41", as kErrors shows.
TEST_F(StateTest, ArgumentUnescaping) {
    const ArgCase cases[] = {
        {"DeChars,%41", {"A"}},
        {"DeChars,%4a%4A", {"J"}},
        {"DeChars,50%", {"5", "0", "%"}},
        {"DeChars,%zz", {"%", "z"}},
        {"DeChars,a\\", {"a", "\\"}},
        {"DeChars,\\\\", {"\\"}},
        {"DeChars,\\,", {","}},
        {"DeChars,<<a,b>>", {"a", ",", "b"}},
        {"DeChars,{{x,y}}", {"x", ",", "y"}},
        {"DeChars,<<a\\,b>>", {"a", ",", "b"}},
        {"DeChars,\\ ", {" "}},
        {"DeChars,<<a b>>", {"a", " ", "b"}},
        {"DeChars,%09%20", {"\t", " "}},
        {"DeChars,%00", {std::string(1, '\0')}},
    };
    for (const ArgCase &c : cases) {
        SCOPED_TRACE(c.step);
        Parsed p = parse(std::string("11 seq s ") + c.step + "\n");
        ASSERT_EQ(p.result, FLEXPROC_OK) << p.message;
        // The type behind args depends on the step's operator, so this cast is right for DeChars
        // only. Other tests cast to the types used by TranslateChars, DeStr and Truncate.
        const auto *set = static_cast<const flexproc_byte_set *>(seq("s")->steps[0].args);
        int members = 0;
        // Counting the members catches bytes that should not be in the set, such as a leftover
        // backslash or bracket; the loop over expected bytes can only find missing ones. The sum
        // relies on entries being 0 or 1.
        for (int b = 0; b < 256; ++b) members += set->member[b];
        EXPECT_EQ(members, static_cast<int>(c.members.size()));
        for (const std::string &m : c.members)
            EXPECT_TRUE(set->member[static_cast<unsigned char>(m[0])]) << m;
    }
}

// A backslash escapes exactly the next byte in the scanner and in the comma split alike.
TEST_F(StateTest, EscapedBackslashBeforeCommaCuts) {
    Parsed p = parse("11 seq s TranslateChars,a\\\\,bc\n");
    ASSERT_EQ(p.result, FLEXPROC_OK) << p.message;
    const auto *t = static_cast<const flexproc_translation *>(seq("s")->steps[0].args);
    EXPECT_EQ(t->to[static_cast<unsigned char>('a')], 'b');
    EXPECT_EQ(t->to[static_cast<unsigned char>('\\')], 'c');
    // The same split gives DeChars two arguments, one too many. With a single backslash, on the
    // next line, the comma itself is escaped and the argument stays whole.
    EXPECT_EQ(parse("11 seq s DeChars,a\\\\,b\n").message, "invalid number of arguments");
    EXPECT_EQ(parse("11 seq s DeChars,a\\,b\n").result, FLEXPROC_OK);
}

TEST_F(StateTest, QuotedRunsAndEscapedBlanksStayInOneToken) {
    // Each blank inside these arguments would start a new step if it were not quoted or escaped,
    // and the leftover piece would fail as an undefined function name. Exactly four steps shows
    // that all three forms hold.
    Parsed p = parse("11 seq s DeChars,<<a b>> DeChars,{{c\td}} DeStr,x\\ y Truncate,10,-4\n");
    ASSERT_EQ(p.result, FLEXPROC_OK) << p.message;
    ASSERT_EQ(seq("s")->step_count, 4u);
    const auto *bm = static_cast<const vq_bm *>(seq("s")->steps[2].args);
    EXPECT_EQ(std::string(bm->pattern, bm->length), "x y");
    const auto *t = static_cast<const flexproc_truncate_args *>(seq("s")->steps[3].args);
    EXPECT_EQ(t->length, 10u);
    EXPECT_EQ(t->offset, -4);
    // An unclosed run reaches the end of the line.
    p = parse("11 seq s DeChars,<<a b c\n");
    ASSERT_EQ(p.result, FLEXPROC_OK) << p.message;
    EXPECT_EQ(seq("s")->step_count, 1u);
    // A final backslash takes nothing and ends the token.
    p = parse("11 seq s DeChars,q\\");
    ASSERT_EQ(p.result, FLEXPROC_OK) << p.message;
    const auto *set = static_cast<const flexproc_byte_set *>(seq("s")->steps[0].args);
    EXPECT_TRUE(set->member[static_cast<unsigned char>('\\')]);
}

// Removing the pair needs at least four bytes, two for each bracket. At three bytes the opening
// and closing pairs would overlap, so "<<>" is left alone and gives the set "<" and ">".
TEST_F(StateTest, OuterQuotesOnlyWhenLongerThanThreeBytes) {
    // "<<>>" is four bytes and becomes empty; "<<>" keeps its bytes.
    EXPECT_EQ(parse("11 seq s DeChars,<<>>\n").message, "character list cannot be zero length");
    Parsed p = parse("11 seq s DeChars,<<>\n");
    ASSERT_EQ(p.result, FLEXPROC_OK);
    const auto *set = static_cast<const flexproc_byte_set *>(seq("s")->steps[0].args);
    EXPECT_TRUE(set->member[static_cast<unsigned char>('<')]);
    EXPECT_TRUE(set->member[static_cast<unsigned char>('>')]);
    // The operator name field loses an outer pair too.
    EXPECT_EQ(parse("11 seq s <<DeCR>>\n").result, FLEXPROC_OK);
}

// ---- Named regexes and pattern references ----

TEST_F(StateTest, RegexLines) {
    // The pattern is the rest of the line, so it may contain blanks inside, while blanks around it
    // are dropped. The second regex shows this: with the blanks after "$" kept, it could not match
    // the subject below.
    Parsed p = parse(
        "11 regex plain a b+\n"
        "11 regex with_opts options utf8,ci,ml   ^x y$  \n"
        "11 regex Opt_2 options ci abc\n");
    ASSERT_EQ(p.result, FLEXPROC_OK) << p.message;
    ASSERT_EQ(state->named.count, 3u);
    EXPECT_EQ(fx_str(state->named.items[0].name), "plain");
    const vq_regex_options *o = vq_regex_options_get(state->named.items[1].regex);
    EXPECT_TRUE(o->utf8);
    EXPECT_TRUE(o->caseless);
    EXPECT_TRUE(o->multiline);
    o = vq_regex_options_get(state->named.items[2].regex);
    EXPECT_FALSE(o->utf8);
    EXPECT_TRUE(o->caseless);
    vq_string subject = {"xx a bbb", 8};
    vq_string match;
    ASSERT_TRUE(vq_regex_match(state->named.items[0].regex, &subject, 0, 0, nullptr, &match, nullptr));
    EXPECT_EQ(fx_str(match), "a bbb");
    // Matching "X Y" needs both options: caseless for the capitals, and multiline so that "^"
    // matches after the newline.
    subject = {"q\nX Y", 5};
    ASSERT_TRUE(vq_regex_match(state->named.items[1].regex, &subject, 0, 0, nullptr, &match, nullptr));
    EXPECT_EQ(fx_str(match), "X Y");
}

struct RefCase {
    const char *pattern;
    uint32_t options;
    const char *error;  // null: resolves
};

// A pattern that starts with a brace names a regex from the list, with only blanks allowed after
// the closing brace; other text is compiled as a pattern. A caller asking for UTF-8 cannot use a
// named regex defined without utf8. The last row comes from the regex compiler, so its message is
// passed through.
TEST_F(StateTest, PatternReferences) {
    ASSERT_EQ(parse("11 regex bytes ab\n11 regex text options utf8 cd\n").result, FLEXPROC_OK);
    const RefCase cases[] = {
        {"{bytes}", 0, nullptr},
        {"{bytes}  \t", 0, nullptr},
        {"{text}", FLEXPROC_REGEX_UTF8, nullptr},
        {"{bytes}", FLEXPROC_REGEX_UTF8, "named-regex must have utf8 option specified"},
        {"{bytes", 0, "unmatched brace in named-regex reference"},
        {"{bytes} more", 0, "expected end of parameter after named-regex reference"},
        {"{}", 0, "missing name for regex reference"},
        {"{a-b}", 0, "invalid named-regex identifier"},
        {"{nope}", 0, "undefined named-regex reference"},
        {"a(", 0, "missing )"},
    };
    for (const RefCase &c : cases) {
        SCOPED_TRACE(c.pattern);
        vq_string pattern;
        vq_string_from_cstr(&pattern, c.pattern);
        const char *error = "untouched";
        vq_regex *r = flexproc_regex_ref(state, &pattern, c.options, &error);
        if (c.error) {
            EXPECT_EQ(r, nullptr);
            EXPECT_STREQ(error, c.error);
        } else {
            EXPECT_NE(r, nullptr);
            // Success must clear the caller's error, not leave the earlier value in place.
            EXPECT_EQ(error, nullptr);
        }
    }
    vq_string pattern = {"{bytes}", 7};
    // A reference returns the very regex held by the list, not a copy. The anonymous count of 0
    // also shows that the failed "a(" above left no entry behind.
    EXPECT_EQ(flexproc_regex_ref(state, &pattern, 0, nullptr), state->named.items[0].regex);
    EXPECT_EQ(state->anonymous.count, 0u);
    pattern = {"x+", 2};
    vq_regex *anonymous = flexproc_regex_ref(state, &pattern, FLEXPROC_REGEX_UTF8, nullptr);
    ASSERT_NE(anonymous, nullptr);
    EXPECT_TRUE(vq_regex_options_get(anonymous)->utf8);
    ASSERT_EQ(state->anonymous.count, 1u);
    // The state keeps an inline regex in its anonymous list under an empty name, and the caller
    // gets the same pointer, so the caller must not free it.
    EXPECT_EQ(state->anonymous.items[0].regex, anonymous);
    EXPECT_EQ(state->anonymous.items[0].name.len, 0u);
}

// ---- State creation ----

const vq_html_tag k_bad_rows[] = {{"b0", 2, 0, 0, 0, 0, 0}};

// A plain TEST is used so that no fixture state is alive holding an element table that is already
// built. The state pointer starts as a non-null value to prove that a failed creation sets it to
// null.
TEST(StateNew, FailingElementTableIsBadArgument) {
    vq_html_tag_trie_set_build_source(k_bad_rows, 1, nullptr);
    flexproc_state *state = reinterpret_cast<flexproc_state *>(1);
    EXPECT_EQ(flexproc_state_new(&state), FLEXPROC_BAD_ARGUMENT);
    EXPECT_EQ(state, nullptr);
    // Puts the default rows back; without this, later states in the same process would fail to be
    // created too.
    vq_html_tag_trie_set_build_source(nullptr, 0, nullptr);
    ASSERT_EQ(flexproc_state_new(&state), FLEXPROC_OK);
    EXPECT_NE(vq_html_tag_lookup("div", 3), nullptr);
    flexproc_state_free(state);
}

// The element table lives as long as at least one state does: freeing the first state leaves it
// usable, and freeing the second removes it. The last check therefore also fails if another test
// in the process leaks a state.
TEST(StateNew, HoldsTheSharedResources) {
    flexproc_state *a = nullptr;
    flexproc_state *b = nullptr;
    ASSERT_EQ(flexproc_state_new(&a), FLEXPROC_OK);
    ASSERT_EQ(flexproc_state_new(&b), FLEXPROC_OK);
    EXPECT_NE(vq_html_tag_lookup("table", 5), nullptr);
    flexproc_state_free(a);
    EXPECT_NE(vq_html_tag_lookup("table", 5), nullptr);
    const char pdf[] = "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n";
    const char *type = flexproc_magic_identify(pdf, sizeof(pdf) - 1);
    ASSERT_NE(type, nullptr);
    EXPECT_STREQ(type, "application/pdf");
    flexproc_state_free(b);
    EXPECT_EQ(vq_html_tag_lookup("table", 5), nullptr);
}

// ---- Runtime hooks ----

struct Reports {
    std::vector<std::string> messages;
    std::vector<uint64_t> numbers;
    std::vector<std::string> lines;
    std::vector<std::string> items;
    std::vector<uint32_t> kinds;
};

void on_error(const pinnix_list_type *type, const vq_string *, const pinnix_load_report *report, void *user) {
    auto *r = static_cast<Reports *>(user);
    EXPECT_EQ(type->id, PINNIX_LIST_FSL);
    r->messages.push_back(fx_str(report->message));
    r->kinds.push_back(report->kind);
    // A failed ASSERT returns from this callback only, after the message and kind were stored, so
    // the test that triggered it carries on with vectors of unequal length.
    ASSERT_NE(report->position, nullptr);
    r->numbers.push_back(report->position->line_number);
    r->lines.push_back(fx_str(report->position->line));
    r->items.push_back(fx_str(report->position->item));
}

// Drives the hooks by hand in the order init, load, destroy. The data pointer they pass around is
// a flexproc_state, which is why the test can cast it and parse with it directly.
TEST(Runtime, HooksMakeAStateAndLoadLists) {
    const pinnix_runtime_hooks *hooks = flexproc_runtime_hooks();
    void *data = nullptr;
    ASSERT_TRUE(hooks->init(&data));
    ASSERT_NE(data, nullptr);
    auto *state = static_cast<flexproc_state *>(data);
    vq_string builtin = flexproc_builtin_list();
    EXPECT_EQ(flexproc_state_parse(state, builtin.data, builtin.len, nullptr, nullptr, nullptr), FLEXPROC_OK);

    std::string good = "11 seq a DeCR\n11 assign a 19\n";
    vq_string text = fx_view(good);
    EXPECT_EQ(hooks->loaders[0](&data, &text, nullptr, nullptr), PINNIX_LOADER_OK);
    // One sequence remains, because loading a list replaces the built-in one parsed just before.
    EXPECT_EQ(state->sequence_count, 1u);

    std::string bad = "11 seq a DeCR\n\n11 seq b Nope\n";
    text = fx_view(bad);
    Reports reports;
    pinnix_load_callbacks callbacks = {.error = on_error};
    // Fills in the context an instance would normally supply. The loader finds the callback and
    // its user pointer here, and on_error casts that pointer back to Reports.
    pinnix_load_context context = {};
    context.type = pinnix_list_type_find("fsl");
    context.text = text;
    context.callbacks = &callbacks;
    context.user = &reports;
    EXPECT_EQ(hooks->loaders[0](&data, &text, nullptr, &context), PINNIX_LOADER_ERROR);
    ASSERT_EQ(reports.messages.size(), 1u);
    EXPECT_EQ(reports.messages[0], "undefined function name");
    EXPECT_EQ(reports.kinds[0], PINNIX_REPORT_ERROR);
    EXPECT_EQ(reports.numbers[0], 3u);
    EXPECT_EQ(reports.lines[0], "11 seq b Nope");
    EXPECT_EQ(reports.items[0], "");
    // Without a load context nothing is reported.
    EXPECT_EQ(hooks->loaders[0](&data, &text, nullptr, nullptr), PINNIX_LOADER_ERROR);
    EXPECT_EQ(reports.messages.size(), 1u);
    hooks->destroy(data);
}

// Runs the same loader through a whole instance: the hooks are installed before the instance is
// created, and the reports arrive through the arguments of the load call. The bad list comes first
// to show that a failed load does not block a later good one.
TEST(Runtime, InstanceLoadsFslThroughTheRegistry) {
    ASSERT_TRUE(flexproc_runtime_install());
    pinnix_instance *instance = pinnix_instance_new();
    ASSERT_NE(instance, nullptr);
    Reports reports;
    pinnix_load_callbacks callbacks = {.error = on_error};
    std::string bad = "11 seq a DeCR\n11 assign a 8,x\n";
    vq_string text = fx_view(bad);
    EXPECT_EQ(
        pinnix_instance_load_list(instance, pinnix_list_type_find("fsl"), false, &text, &callbacks, &reports),
        PINNIX_LOAD_LIST_ERRORS);
    ASSERT_EQ(reports.messages.size(), 1u);
    EXPECT_EQ(reports.messages[0], "invalid engine number");
    EXPECT_EQ(reports.numbers[0], 2u);
    std::string good = "11 seq a DeCR\n11 assign a 8,19\n";
    text = fx_view(good);
    EXPECT_EQ(
        pinnix_instance_load_list(instance, pinnix_list_type_find("fsl"), false, &text, &callbacks, &reports),
        PINNIX_LOAD_OK);
    // The acquired rule state must be released before the instance is freed, and the flexproc
    // state and items read from it are used only in between.
    pinnix_rule_state *rule_state = pinnix_instance_acquire_state(instance);
    pinnix_engine_data *data = pinnix_rule_state_engine_data(rule_state, PINNIX_RUNTIME_FLEXPROC);
    ASSERT_NE(data, nullptr);
    auto *state = static_cast<const flexproc_state *>(data->data);
    ASSERT_NE(state, nullptr);
    flexproc_sequence *const *items = nullptr;
    uint64_t count = 0;
    ASSERT_TRUE(flexproc_state_engine_sequences(state, 19, &items, &count));
    EXPECT_EQ(count, 1u);
    pinnix_rule_state_release(rule_state);
    pinnix_instance_free(instance);
    // Installing null hooks undoes the installation at the top, so tests that run later do not
    // start with flexproc in place.
    pinnix_runtime_install(PINNIX_RUNTIME_FLEXPROC, nullptr);
}

// Names are found through an index while the list is parsed: long names, names that differ in
// one byte or in case, and a later parse that starts with no names.
TEST_F(StateTest, NameLookUpsOverManySequences) {
    const std::string long_name(300, 'n');
    std::string text =
        "11 seq " + long_name + " DeCR\n11 seq " + long_name + "x apply " + long_name + " DeCR\n";
    // Builds a chain where each sequence applies the one defined just before it, since a parent
    // must already exist when its line is read. Only s0 has no parent.
    for (int i = 0; i < 2000; ++i) {
        std::string name = "s" + std::to_string(i);
        text += "11 seq " + name + (i ? " apply s" + std::to_string(i - 1) + " DeCR\n" : " DeCR\n");
    }
    text += "11 seq S0 merge s0,s1999," + long_name + "\n11 assign s1999 8\n11 assign " + long_name + "x 9\n";
    ASSERT_EQ(parse(text).result, FLEXPROC_OK);
    // Two long names, 2000 chain members and S0 make 2003 sequences, so S0, defined last, has
    // index 2002.
    EXPECT_EQ(state->sequence_count, 2003u);
    EXPECT_EQ(seq("s1999")->parent, seq("s1998"));
    EXPECT_EQ(seq((long_name + "x").c_str())->parent, seq(long_name.c_str()));
    EXPECT_EQ(flexproc_sequence_sources(state, seq("S0"))[2], seq(long_name.c_str()));
    EXPECT_EQ(seq("S0")->index, 2002u);

    Parsed p = parse(text + "11 seq s1000 DeCR\n");
    EXPECT_EQ(p.message, "sequence name already defined");
    EXPECT_EQ(p.line_number, 2006u);
    p = parse(text + "11 seq " + long_name + " DeCR\n");
    EXPECT_EQ(p.message, "sequence name already defined");
    // This name differs from a defined one only in its last byte, after 300 equal ones, so a
    // lookup that compares just a prefix or a hash would wrongly find it.
    p = parse(text + "11 assign " + long_name + "y 8\n");
    EXPECT_EQ(p.message, "undefined sequence name");
    p = parse(text + "11 assign s2000 8\n");
    EXPECT_EQ(p.message, "undefined sequence name");
    // Each parse starts empty.
    p = parse("11 assign s0 8\n");
    EXPECT_EQ(p.message, "undefined sequence name");
}

}  // namespace
