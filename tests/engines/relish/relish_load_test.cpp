// Reading rplv2 lists: every refusal and notice with its text and line, the edge cases of names,
// types, duplicates and suppression, the option tables and the registration of parsers.
#include <gtest/gtest.h>

#include <string>

#include "engines/relish/relish.h"
#include "tests/engines/relish/relish_fixture.h"

namespace {

using namespace relish_test;

// One bad line, written without its line feed, with the exact message and the line number that the
// loader must report for it.
struct Refusal {
    const char *list;
    const char *message;
    uint64_t line;
};

// The second line of each list is refused (the first is a good parser to refer to).
constexpr char kBase[] = "C4,a,seq,*,a(b)\n";

// Some rows show rules that are easy to miss. A name is taken across sequences: "a" in seq2 is
// still a duplicate. Options depend on the type, so url-flags is unknown to C3 but known to C7.
// For if, "|" separates names, while unless takes "a|a" as one unknown name. 4294967296 is 2 to
// the power of 32, one more than 32 bits hold, so max calls it unparsable. utf8 and bm exclude
// each other in either order.
const Refusal kRefusals[] = {
    {"no commas here", "unparsable line", 2},
    {"X1,b,seq,*,x", "invalid parser type indicator", 2},
    {",b,seq,*,x", "invalid parser type indicator", 2},
    {"C,b,seq,*,x", "invalid parser type indicator", 2},
    {"Cx,b,seq,*,x", "invalid parser type indicator", 2},
    {"C99999999999,b,seq,*,x", "invalid parser type indicator", 2},
    {"C1,,seq,*,x", "missing or invalid parser name", 2},
    {"C1,Bad,seq,*,x", "missing or invalid parser name", 2},
    {"B,bad-name,seq,*,x", "missing or invalid parser name", 2},
    {"C1,b", "invalid flexproc sequence name", 2},
    {"C1,b,,*,x", "invalid flexproc sequence name", 2},
    {"C1,b,se q,*,x", "invalid flexproc sequence name", 2},
    {"C1,b,seq", "missing option list", 2},
    {"C1,b,seq,*", "missing pattern", 2},
    {"C1,a,seq2,*,x", "duplicate parser name", 2},
    {"C4,a,seq,*,x", "duplicate parser name", 2},
    {"C1,b,seq,nosuch,x", "unrecognized option", 2},
    {"C1,b,seq,subject=url.host,x", "unrecognized option", 2},
    {"C3,b,seq,url-flags=HOST_ENCODED,x", "unrecognized option", 2},
    {"C1,b,seq,silent silent,x", "option can not be specified more than once", 2},
    {"C1,b,seq,silent=1,x", "option does not allow arguments", 2},
    {"C1,b,seq,max,x", "option missing required argument", 2},
    {"C1,b,seq,after=zz,x", "invalid argument to after option: parser name not recognized", 2},
    {"C1,b,other,after=a,x", "invalid argument to after option: specified parser must reference same sequence", 2},
    {"C1,b,seq,before=zz,x", "invalid argument to before option: parser name not recognized", 2},
    {"C1,b,other,before=a,x", "invalid argument to before option: specified parser must reference same sequence", 2},
    {"C1,b,seq,bm=x,x", "invalid argument to bm option", 2},
    {"C1,b,seq,bm=,x", "invalid argument to bm option", 2},
    {"C2,b,seq,utf8 bm,x", "boyer-moore matching is not compatible with utf8 handling", 2},
    {"C2,b,seq,bm utf8,x", "boyer-moore matching is not compatible with utf8 handling", 2},
    {"C4,b,seq,context=,x", "invalid argument to context option: expression cannot be blank", 2},
    {"C4,b,seq,context=a&,x", "expected operand", 2},
    {"C1,b,seq,if=,x", "invalid argument to if option: parser name cannot be blank", 2},
    {"C1,b,seq,if=|a,x", "invalid argument to if option: parser name cannot be blank", 2},
    {"C1,b,seq,if=a|,x", "invalid argument to if option: parser name cannot be blank", 2},
    {"C1,b,seq,if=a|zz,x", "invalid argument to if option: parser name not recognized", 2},
    {"C4,b,seq,local-if=a||a,x", "invalid argument to local-if option: parser name cannot be blank", 2},
    {"C4,b,seq,local-if=zz,x", "invalid argument to local-if option: parser name not recognized", 2},
    {"C4,b,other,local-if=a,x",
     "invalid argument to local-if option: specified parser must reference same sequence", 2},
    {"C4,b,seq,local-unless=,x", "invalid argument to local-unless option: parser name cannot be blank", 2},
    {"C4,b,seq,local-unless=zz,x", "invalid argument to local-unless option: parser name not recognized", 2},
    {"C4,b,other,local-unless=a,x",
     "invalid argument to local-unless option: specified parser must reference same sequence", 2},
    {"C1,b,seq,max=x,x", "invalid argument to max option: not a parsable number", 2},
    {"C1,b,seq,max=4294967296,x", "invalid argument to max option: not a parsable number", 2},
    {"C1,b,seq,max=0,x", "invalid argument to max option: must be greater than zero", 2},
    {"C1,b,seq,size=5,x", "invalid argument to size option: tilde delimiter required", 2},
    {"C1,b,seq,size=~,x", "invalid argument to size option: min and max cannot both be omitted", 2},
    {"C1,b,seq,size=x~5,x", "invalid argument to size option: min is not a parsable number", 2},
    {"C1,b,seq,size=5~x,x", "invalid argument to size option: max is not a parsable number", 2},
    {"C1,b,seq,size=9~5,x", "invalid argument to size option: min cannot be greater than max", 2},
    {"C4,b,seq,subject=url,x", "invalid argument to subject option: unrecognized source", 2},
    {"C3,b,seq,suppress=,x", "invalid argument to suppress option: parser name cannot be blank", 2},
    {"C3,b,seq,suppress=zz,x", "invalid argument to suppress option: parser name not recognized", 2},
    {"C1,b,seq,unless=,x", "invalid argument to unless option: parser name cannot be blank", 2},
    {"C1,b,seq,unless=a|a,x", "invalid argument to unless option: parser name not recognized", 2},
    {"C7,b,seq,url-flags=NO_SUCH_FLAG,x", "invalid url flag", 2},
    {"C7,b,seq,url-flags=HOST_ENCODED),x", "unmatched parenthesis", 2},
    {"C7,b,seq,url-flags=(HOST_ENCODED,x", "unmatched parenthesis", 2},
    {"C1,b,seq,*,", "pattern cannot be empty", 2},
    {"C1,b,seq,*,   ", "pattern cannot be empty", 2},
    {"C1,b,seq,bm,", "pattern cannot be empty", 2},
    {"C1,b,seq,*,a(", "missing )", 2},
    {"C1,b,seq,bm,ab\\", "invalid escape sequence: backslash appears at end of pattern", 2},
    {"C1,b,seq,bm,a\\x4", "invalid escape sequence: \"\\x\" must be followed by two hexadecimal digits", 2},
    {"C1,b,seq,bm,a\\xzz", "invalid escape sequence: \"\\x\" must be followed by two hexadecimal digits", 2},
    {"C1,b,seq,bm,a\\q", "invalid escape sequence", 2},
    {"C1,b,seq,*,(a)(a)(a)(a)(a)(a)(a)(a)(a)(a)(a)(a)(a)(a)(a)(a)(a)(a)(a)(a)(a)(a)(a)(a)(a)(a)(a)(a)(a)(a)(a)(a)"
     "(a)(a)(a)(a)(a)(a)(a)(a)(a)",
     "number of capturing subexpressions exceeds maximum allowed", 2},
};

TEST(RelishLoad, EveryRefusalHasItsTextAndLine) {
    for (const Refusal &r : kRefusals) {
        std::string list = std::string(kBase) + r.list + "\nC1,later,seq,*,x\n";
        Loaded l(list);
        EXPECT_EQ(l.result, RELISH_REFUSED) << r.list;
        EXPECT_EQ(l.error(), r.message) << r.list;
        EXPECT_EQ(l.line_number, r.line) << r.list;
        // The reported line is the whole refused line without its line feed, trailing blanks
        // included, as in the rows whose pattern is only blanks.
        EXPECT_EQ(l.line, r.list) << r.list;
        // A refused list leaves the engine empty.
        EXPECT_EQ(l.engine->parser_count, 0u) << r.list;
        EXPECT_EQ(l.engine->run_count, 0u) << r.list;
    }
}

// Both sides of the limit are tried: 1024 characters pass, and one more gives the same message as
// a missing name.
TEST(RelishLoad, NamesHoldUpTo1024Characters) {
    EXPECT_EQ(Loaded("C1," + std::string(1024, 'n') + ",seq,*,x\n").result, RELISH_OK);
    EXPECT_EQ(Loaded("C1," + std::string(1025, 'n') + ",seq,*,x\n").error(), "missing or invalid parser name");
}

// The length is passed because a plain C string would end at the NUL byte. The 15 bytes are 12 up
// to and including "a", then the NUL, "b" and the line feed. PCRE reads its pattern as a
// NUL-terminated string, so without the refusal it would see just "a".
TEST(RelishLoad, ANulByteInARegularExpressionIsRefused) {
    Loaded l(std::string("C1,b,seq,*,a\0b\n", 15));
    EXPECT_EQ(l.error(), "regular expression cannot contain literal NULL byte");
    EXPECT_EQ(l.line_number, 1u);
}

// A list that loads with one notice. kept is the parser count afterwards, and suppressed parsers
// are part of that count.
struct NoticeCase {
    const char *list;
    const char *notice;
    uint64_t kept;
};

// The obsolete forms are dropped, so they add nothing to kept, whereas a suppressed parser stays
// in the array and both suppression rows keep 2. The letter X is obsolete only by itself: "X1" is
// refused as a bad type in the other table. There too, "B" with a malformed name is refused, so
// the name is checked before the notice is given.
const NoticeCase kNotices[] = {
    {"B,old,seq,*,x\n", "parser \"old\" implicitly ignored due to obsolete format", 0},
    {"X,old,seq,*,x\nC1,new,seq,*,x\n", "parser \"old\" implicitly ignored due to obsolete format", 1},
    {"C1,old,H,*,x\n", "parser \"old\" implicitly ignored due to obsolete source (H)", 0},
    {"C2,old,L,*,x\n", "parser \"old\" implicitly ignored due to obsolete source (L)", 0},
    {"C1,a,seq,*,x\nC3,a,seq,*,y\n", "parser \"a\" implicitly suppressed by line #2 (C3)", 2},
    {"C1,a,seq,*,x\nC3,b,seq,suppress=a,y\n", "parser \"a\" explicitly suppressed by \"b\" (line #2)", 2},
};

// Each list must load with exactly one notice. The size check is fatal because the next line reads
// the first element.
TEST(RelishLoad, NoticesDoNotStopTheLoad) {
    for (const NoticeCase &c : kNotices) {
        Loaded l(c.list);
        EXPECT_EQ(l.result, RELISH_OK) << c.list;
        ASSERT_EQ(l.notices.size(), 1u) << c.list;
        EXPECT_EQ(l.notices[0].message, c.notice);
        EXPECT_EQ(l.engine->parser_count, c.kept) << c.list;
    }
    // The obsolete source applies to C1 and C2 only.
    Loaded c3("C3,ok,H,*,x\n");
    EXPECT_EQ(c3.result, RELISH_OK);
    EXPECT_TRUE(c3.notices.empty());
    EXPECT_EQ(c3.engine->parser_count, 1u);
}

TEST(RelishLoad, SuppressionNoticesNameTheSuppressedParser) {
    Loaded l("C1,a,seq,*,x\n\nC3,a,seq,*,y\n");
    ASSERT_EQ(l.notices.size(), 1u);
    EXPECT_EQ(l.notices[0].parser, "a");
    EXPECT_EQ(l.notices[0].line, 1u);  // the suppressed parser's own line
    EXPECT_EQ(l.notices[0].sequence, "seq");
    EXPECT_EQ(l.notices[0].object, nullptr);
    EXPECT_EQ(l.notices[0].message, "parser \"a\" implicitly suppressed by line #3 (C3)");
    // Suppression sets a flag and removes nothing, so the two parsers keep their places 0 and 1 in
    // list order.
    EXPECT_TRUE(l.engine->parsers[0].flags & RELISH_FLAG_SUPPRESSED);
    EXPECT_FALSE(l.engine->parsers[1].flags & RELISH_FLAG_SUPPRESSED);
}

// The lists cover no text at all, blank lines, comments ending in LF and CR LF, and a last comment
// with no line end.
TEST(RelishLoad, CommentsAndBlankLinesGiveAnEmptyEngine) {
    for (const char *list : {"", "\n\n", "# only\n#comments\r\n", "\r\n# x"}) {
        Loaded l(list);
        EXPECT_EQ(l.result, RELISH_OK) << list;
        EXPECT_EQ(l.engine->parser_count, 0u);
        EXPECT_TRUE(l.notices.empty());
    }
    // A NUL byte is no type letter.
    EXPECT_EQ(Loaded(std::string("\0,a,s,*,x\n", 11)).error(), "invalid parser type indicator");
    // White space before '#' is no comment.
    EXPECT_EQ(Loaded(" # x\n").error(), "unparsable line");
}

// A type number that can be read but has no parsers, here 9 and 0, drops the line without notice
// or error. That differs from C99999999999 in the refusal table, which is no valid type at all.
TEST(RelishLoad, OtherTypeNumbersAreSkippedSilently) {
    Loaded l("C9,a,seq,*,x\nC0,b,seq,*,x\nC7,c,seq,*,x\n");
    EXPECT_EQ(l.result, RELISH_OK);
    EXPECT_TRUE(l.notices.empty());
    ASSERT_EQ(l.engine->parser_count, 1u);
    EXPECT_EQ(str(l.engine->parsers[0].name), "c");
    // A skipped line's name stays free.
    EXPECT_EQ(Loaded("C9,a,seq,*,x\nC1,a,seq,*,x\n").result, RELISH_OK);
}

// A null engine and a null text both give RELISH_MISSING. The null text does so even with length
// 0, so it is not taken for an empty list, which would load.
TEST(RelishLoad, MissingArgumentsAndLineNumbers) {
    const char text[] = "C1,a,s,*,x";
    EXPECT_EQ(relish_import_rpl(nullptr, text, 10, nullptr, nullptr, nullptr), RELISH_MISSING);
    Loaded l;
    EXPECT_EQ(relish_import_rpl(l.engine, nullptr, 0, nullptr, nullptr, nullptr), RELISH_MISSING);
    // A text that starts with LF has an empty line 1; CR before LF is not part of the line.
    EXPECT_EQ(l.load("\nC1,a,s,*,x\r\nbad\r\n"), RELISH_REFUSED);
    EXPECT_EQ(l.line_number, 3u);
    EXPECT_EQ(l.line, "bad");
}

// Names are compared over the whole list and not per sequence, and the outcome depends on the two
// types and their order.
TEST(RelishLoad, DuplicatesBetweenTypes) {
    // C1 and C2 reuse no kept name; C3 to C7 suppress a lower type and refuse an equal or higher one.
    EXPECT_EQ(Loaded("C3,a,s,*,x\nC1,a,s,*,y\n").error(), "duplicate parser name");
    EXPECT_EQ(Loaded("C5,a,s,*,x\nC4,a,s,*,y\n").error(), "duplicate parser name");
    EXPECT_EQ(Loaded("C5,a,s,*,x\nC5,a,s,*,y\n").error(), "duplicate parser name");
    Loaded up("C2,a,s,*,x\nC4,a,s,*,y\nC6,a,t,*,z\n");
    EXPECT_EQ(up.result, RELISH_OK);
    // C4 suppresses the "a" of C2, then C6 suppresses the "a" of C4 although it stands in another
    // sequence. The "a" of C2 is already suppressed and gives no third notice.
    EXPECT_EQ(up.notices.size(), 2u);
    // A suppressed parser's name is free again, and hidden from references.
    EXPECT_EQ(Loaded("C1,a,s,*,x\nC3,b,s,suppress=a,y\nC1,a,s,*,z\n").result, RELISH_OK);
    EXPECT_EQ(Loaded("C1,a,s,*,x\nC3,b,s,suppress=a,y\nC1,c,s,if=a,z\n").error(),
              "invalid argument to if option: parser name not recognized");
    // No forward references.
    EXPECT_EQ(Loaded("C1,b,s,if=a,x\nC1,a,s,*,y\n").error(), "invalid argument to if option: parser name not recognized");
}

// The first list differs from the second in its options. It is refused for "utf8x", which is
// unknown, and not for "bm=i" before it, which is valid.
TEST(RelishLoad, FieldsAndOptions) {
    Loaded l(
        "  C4 , p1 , s1 , max=3 size=5~ bin silent overlap subject=url.host , ab, c \n"
        "C4,p2,s1,bm,a\\x41\\n\\\\\n"
        "C4,p3,s2,bm=i utf8x=1,x\n");
    EXPECT_EQ(l.error(), "unrecognized option");
    // Blanks around the type, name, sequence and option fields are dropped. The comma in the last
    // field belongs to the pattern, since nothing is split after the fourth comma.
    Loaded ok(
        "  C4 , p1 , s1 , max=3 size=5~ bin silent overlap subject=url.host , ab, c \n"
        "C4,p2,s1,bm context=spam|ham,a\\x41\\n\\\\\n"
        "C2,p3,s2,size=~7 utf8,x\n");
    ASSERT_EQ(ok.result, RELISH_OK) << ok.error();
    const relish_parser *p1 = ok.parser("p1");
    ASSERT_NE(p1, nullptr);
    EXPECT_EQ(p1->type, 4u);
    EXPECT_EQ(str(p1->sequence_name), "s1");
    EXPECT_EQ(p1->max_matches, 3u);
    EXPECT_EQ(p1->size_min, 5u);
    // An omitted bound is left open: "5~" sets the minimum to 5 and the maximum to the largest
    // 64-bit value, and "~7" below sets the minimum to 0.
    EXPECT_EQ(p1->size_max, UINT64_MAX);
    EXPECT_EQ(p1->subject, RELISH_SUBJECT_URL_HOST);
    EXPECT_EQ(p1->flags, RELISH_FLAG_BIN | RELISH_FLAG_SILENT | RELISH_FLAG_OVERLAP);
    EXPECT_EQ(p1->ops, &relish_regex_ops);
    EXPECT_EQ(p1->matcher_options, RELISH_MATCH_CASELESS);
    EXPECT_EQ(p1->line_number, 1u);
    const relish_parser *p2 = ok.parser("p2");
    EXPECT_EQ(p2->ops, &relish_literal_ops);
    // bm without a value clears the caseless bit every parser starts with.
    EXPECT_EQ(p2->matcher_options, 0);
    EXPECT_NE(p2->context, nullptr);
    const relish_parser *p3 = ok.parser("p3");
    EXPECT_EQ(p3->size_min, 0u);
    EXPECT_EQ(p3->size_max, 7u);
    EXPECT_EQ(p3->matcher_options, RELISH_MATCH_CASELESS | RELISH_MATCH_UTF8);
    // 30 is the limit of a parser without a max option.
    EXPECT_EQ(p3->max_matches, 30u);
    // Parsers that name the same sequence share one index, so the three parsers make two
    // sequences, s1 and s2.
    EXPECT_EQ(ok.parser("p2")->sequence_index, ok.parser("p1")->sequence_index);
    EXPECT_EQ(ok.engine->sequence_count, 2u);
    EXPECT_EQ(Loaded("C1,p,s,bm=i,x\n").engine->parsers[0].matcher_options, RELISH_MATCH_CASELESS);
}

// counts is indexed by the type number. Types 0 and 8 lie just outside the range that has options
// and must give an empty table. Demanding a strictly smaller predecessor rules out duplicate names
// as well as a wrong order.
TEST(RelishLoad, OptionTablesBySortedNameAndType) {
    const uint64_t counts[] = {0, 9, 10, 11, 16, 16, 16, 17, 0};
    for (uint32_t type = 0; type <= 8; ++type) {
        relish_option_table t = relish_options_for_type(type);
        EXPECT_EQ(t.count, counts[type]) << type;
        for (uint64_t i = 1; i < t.count; ++i)
            EXPECT_LT(vq_string_compare(&t.rows[i - 1].name, &t.rows[i].name), 0) << str(t.rows[i].name);
    }
}

// Only parsers that others refer to get a bit or a slot. With 64 bits to a word, g63 has the top
// bit of word 0, and g64 starts word 1 with mask 1. The parser "user" refers to others but is
// named by none, so its mask is 0.
TEST(RelishLoad, RegistrationGivesBitsSlotsAndLayout) {
    std::string list;
    // 70 parsers named by if: two bit words.
    for (int i = 0; i < 70; ++i) list += "C1,g" + std::to_string(i) + ",s,*,x\n";
    // Builds "g0|g1|...|g69". As the value of a single if option it makes one group of 70 members,
    // not 70 groups.
    std::string names;
    for (int i = 0; i < 70; ++i) names += (i ? "|g" : "g") + std::to_string(i);
    list += "C1,user,s,if=" + names + ",y\n";
    list += "C4,l1,t,*,(a)(b)(c)\nC4,l2,t,*,z\nC4,u,t,local-if=l2 after=l1,q\nC4,v,s,unless=g0,w\n";
    Loaded l(list);
    ASSERT_EQ(l.result, RELISH_OK) << l.error();
    // The 70 g parsers, "user" and the four C4 parsers make 75.
    EXPECT_EQ(l.engine->run_count, 75u);
    EXPECT_EQ(l.engine->bit_words, 2u);
    EXPECT_EQ(l.parser("g0")->bit_word, 0u);
    EXPECT_EQ(l.parser("g0")->bit_mask, 1u);
    EXPECT_EQ(l.parser("g63")->bit_mask, 1ull << 63);
    EXPECT_EQ(l.parser("g64")->bit_word, 1u);
    EXPECT_EQ(l.parser("g64")->bit_mask, 1u);
    EXPECT_EQ(l.parser("user")->bit_mask, 0u);
    EXPECT_TRUE(l.parser("g5")->flags & RELISH_FLAG_NAMED_GLOBAL);
    // Local slots per sequence, in list order.
    EXPECT_EQ(l.parser("l1")->local_slot, 0u);
    EXPECT_EQ(l.parser("l2")->local_slot, 1u);
    EXPECT_TRUE(l.parser("l1")->flags & RELISH_FLAG_NAMED_LOCAL);
    // Sequence t holds l1, l2 and u. l1 is named by after and l2 by local-if, so two of the three
    // have a slot. The slots follow the list, although u names l2 before l1.
    uint64_t t = l.parser("l1")->sequence_index;
    EXPECT_EQ(l.engine->per_sequence[t].local_slots, 2u);
    EXPECT_EQ(l.engine->per_sequence[t].count, 3u);
    EXPECT_EQ(l.engine->max_captures, 3u);
    // PCRE wants three ints for the whole match and three for each group. The widest pattern, l1,
    // has three groups: (3 + 1) * 3 = 12.
    EXPECT_EQ(l.engine->max_vector_bytes, 12 * sizeof(int));
    const relish_parser *u = l.parser("u");
    ASSERT_EQ(u->local_group_count, 1u);
    EXPECT_EQ(u->local_groups[0].negate, 0);
    EXPECT_EQ(u->after, l.parser("l1"));
    ASSERT_EQ(l.parser("v")->group_count, 1u);
    EXPECT_EQ(l.parser("v")->groups[0].negate, 1);
    ASSERT_EQ(l.parser("user")->group_count, 1u);
    EXPECT_EQ(l.parser("user")->groups[0].count, 70u);
    // The layout holds offsets into one block in the order bits, slots, captures, vector, with
    // size as its end, so the differences are the sizes of the regions. Two bit words take 16
    // bytes; captures and vector are sized for the widest pattern of the list.
    const relish_scan_layout &layout = l.engine->layout;
    EXPECT_EQ(layout.slots - layout.bits, 2 * sizeof(uint64_t));
    EXPECT_EQ(layout.size - layout.vector, 12 * sizeof(int));
    EXPECT_EQ(layout.vector - layout.captures, 3 * sizeof(vq_string));
    // A reload replaces the whole set and keeps the callback.
    ASSERT_EQ(l.load("B,old,s,*,x\n"), RELISH_OK);
    EXPECT_EQ(l.engine->parser_count, 0u);
    EXPECT_EQ(l.engine->bit_words, 0u);
    EXPECT_EQ(l.notices.size(), 1u);
}

// Blanks before the pattern are dropped and those after it are kept. The subject has no blank
// before "a", so the pattern could not match if its leading blanks had stayed.
TEST(RelishLoad, ThePatternKeepsCommasAndTrailingBlanks) {
    Loaded l("C1,p,s,*,  a,b  \n");
    ASSERT_EQ(l.result, RELISH_OK);
    std::string subject = "xa,b  y";
    pinnix_object o = object_of(subject);
    std::vector<pinnix_object *> objects{&o};
    std::vector<Hit> hits = scan_all(l.engine, {sequence("s", objects)});
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].match, "a,b  ");
}

}  // namespace
