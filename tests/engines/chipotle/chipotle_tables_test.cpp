// The cdfv1 reader: headers, entries, quoting, versions and replacement order, the commit rules and
// every fault with its item and line.

#include "engines/chipotle/chipotle_tables.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Runs small cdfv1 texts through chipotle_import_cdf and compares the outcome as text. A load that
// should succeed is rendered by describe from the set's owned tables; one that should fail must
// leave a null set and exactly one report, which on_error copies into the vector passed as the
// user pointer. Two parameterised suites take their rows from good_cases and bad_cases, while the
// separate tests at the end look at the name index, line numbers, copying of the text and null
// arguments. Loaded holds the set and its reports together and frees the set when a test leaves
// its scope.
std::string bytes(const vq_string &v) {
    // Null data and an empty view both come out as an empty string here, so a caller that must
    // tell them apart has to test the pointer itself, as describe does for values.
    return v.data != nullptr ? std::string(v.data, v.len) : std::string();
}

// Control bytes and quotes made visible, so an expectation shows exactly what a view holds.
std::string shown(const vq_string &v) {
    std::string out;
    for (size_t i = 0; i < v.len; ++i) {
        // The cast matters where char is signed: a UTF-8 byte such as 0xc3 would otherwise be
        // negative, pass the test for control bytes and be escaped.
        unsigned char c = static_cast<unsigned char>(v.data[i]);
        // The bar separates entries in describe and the backslash starts an escape, so both are
        // escaped to keep the rendered text unambiguous. A carriage return becomes \x0d.
        if (c < 0x20 || c == '|' || c == '\\') {
            char buf[8];
            snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// One call of the error callback, held in strings of its own so that the checks do not depend on
// how long the reader's views stay valid.
struct Report {
    std::string message;
    // Separates a null item from an empty one: a duplicate hash key is reported with no item,
    // while "/:t" is reported with an item of length zero.
    bool has_item = false;
    std::string item;
    long offset = -1;  // of the item within the line
    uint64_t line_number = 0;
    std::string line;
};

// Appends instead of overwriting, so a second report for one load would show up in the size check
// of CdfBad.
void on_error(const char *message, const vq_string *item, uint64_t line_number, vq_string line, void *user) {
    Report r;
    r.message = message;
    if (item != nullptr) {
        r.has_item = true;
        r.item = bytes(*item);
        // The subtraction is only meaningful because the item is a view into the same line. For
        // "/1:tab, tree =raw" the item "tree" gives 8.
        r.offset = item->data - line.data;
    }
    r.line_number = line_number;
    r.line = bytes(line);
    static_cast<std::vector<Report> *>(user)->push_back(r);
}

// The set as text: each owned table "name vN kind: key=value | key | ..." (no '=' without a value),
// tables joined with " / ".
std::string describe(const chipotle_tables *t) {
    std::string out;
    for (size_t i = 0; i < t->owned.count; ++i) {
        // Follows the owned order, not the name order, which is how the row
        // replacing_table_goes_last can see that the replacing table comes after the others.
        const ChipotleDataTable *table = t->owned.items[i];
        if (i > 0) out += " / ";
        out += bytes(table->name) + " v" + std::to_string(table->version);
        // The pointer form of dynamic_cast gives null for another type, so whatever is not a CIDR
        // table is printed as hash.
        out += dynamic_cast<const ChipotleCIDRTable *>(table) != nullptr ? " cidr:" : " hash:";
        for (size_t j = 0; j < table->entries.count; ++j) {
            const ChipotleDataTable::Entry &e = table->entries.items[j];
            out += j > 0 ? " | " : " ";
            out += shown(e.key);
            // Tests the pointer, not the length: "a=" has an empty value and prints as "a=", while
            // a line "k2" has null value data and prints as "k2".
            if (e.value.data != nullptr) out += "=" + shown(e.value);
        }
    }
    return out;
}

// Sole owner of one loaded set. Copying is deleted because two copies would free the same set
// twice.
struct Loaded {
    chipotle_tables *tables = nullptr;
    std::vector<Report> reports;
    // Has to be spelled out, since declaring the deleted copy constructor suppresses the implicit
    // default one.
    Loaded() = default;
    Loaded(const Loaded &) = delete;
    // Also runs after a failed load, when tables is null; chipotle_tables_free accepts that.
    ~Loaded() { chipotle_tables_free(tables); }
};

// Use it once per Loaded: it assigns tables without freeing an earlier set, and the reports would
// pile up.
void load(Loaded *l, const std::string &text) {
    l->tables = chipotle_import_cdf(vq_string{text.data(), text.size()}, on_error, &l->reports);
}

struct GoodCase {
    const char *name;
    std::string text;
    const char *expected;
};

class CdfGood : public ::testing::TestWithParam<GoodCase> {};

TEST_P(CdfGood, Loads) {
    const GoodCase &c = GetParam();
    Loaded l;
    load(&l, c.text);
    // Stops the test before describe would follow a null set, and prints the reader's own message
    // as the reason for the failure.
    ASSERT_NE(l.tables, nullptr) << (l.reports.empty() ? "" : l.reports[0].message);
    EXPECT_TRUE(l.reports.empty());
    EXPECT_EQ(describe(l.tables), c.expected);
}

// The expected text is exactly what describe prints. In the row escapes, the key decodes to bytes
// that include a NUL, shown as \x00, which survives because views carry a length; the unknown
// escape \q yields a plain q. In v1_quoted_key_alone the line "" is an entry with an empty key,
// hence the blank at the end of the expected text. In future_version_skipped even the unclosed
// quote under version 2 raises no fault.
const GoodCase good_cases[] = {
    {"empty", "", ""},
    {"comments_and_blanks", "# a list\n\n \t\v\f\r\n/t\n# inside\n  \na=1\n", "t v0 hash: a=1"},
    {"header_forms",
     "/1:senders\n/1:networks,cidr\n/1:nets2,cidr=raw\n/legacy\n/1: spaced ,\tCIDR = RAW \n/1:h,hash\n"
     "/1:e,=\n",
     "senders v1 hash: / networks v1 cidr: / nets2 v1 cidr: / legacy v0 hash: / spaced v1 cidr: / h v1 hash: / "
     "e v1 hash:"},
    {"future_version_skipped", "/2:future\nx=1\n\"y\n/1:t\na=1\n/17:later\nz\n", "t v1 hash: a=1"},
    {"split_at_first_equals", "/t\nk==v\nk2\n=only value\n", "t v0 hash: k==v | k2 | =only value"},
    {"v0_quoted_key_keeps_quotes", "/t\n\"k\"=v\n", "t v0 hash: \"k\"=v"},
    {"v1_quoted_key", "/1:t\n\"k\"=v\n", "t v1 hash: k=v"},
    {"v1_quoted_both_with_blanks", "/1:t\n\"a b\" \t=  \"c d\"  \n", "t v1 hash: a b=c d"},
    {"v1_quoted_key_alone", "/1:t\n\"k\"  \n\"\"\n", "t v1 hash: k | "},
    // an unquoted key keeps its blanks; a version-1 value is trimmed, a version-0 value is not
    {"v1_unquoted_key_keeps_trailing_blank", "/1:t\nk =  v \n", "t v1 hash: k =v"},
    {"v0_keeps_everything", "/t\n k = v \n", "t v0 hash:  k = v "},
    {"empty_values_stay_values", "/1:t\na=   \nb=\n/u\nc=\n", "t v1 hash: a= | b= / u v0 hash: c="},
    {"escapes", "/1:t\n\"a\\\"b\\\\c\\n\\0\\t\\r\\q\"=\"x\\\"y\"\n",
     "t v1 hash: a\"b\\x5cc\\x0a\\x00\\x09\\x0dq=x\"y"},
    {"quoted_value_in_unquoted_key", "/1:t\nk = \"v=w\"\n", "t v1 hash: k =v=w"},
    {"crlf", "/1:t\r\nk=v\r\nk2=v2\r", "t v1 hash: k=v | k2=v2"},
    {"v0_crlf_keeps_last_cr", "/t\r\nk=v\r\nk2=v2\r", "t v0 hash: k=v | k2=v2\\x0d"},
    {"v1_replaces_v0_later", "/t\na\n/1:t\nb\n", "t v1 hash: b"},
    {"v1_replaces_v0_earlier", "/1:t\nb\n/t\na\n", "t v1 hash: b"},
    {"replacing_table_goes_last", "/t\n/u\n/1:t\nx\n", "u v0 hash: / t v1 hash: x"},
    {"cidr_entries", "/1:n,cidr\n10.0.0.0/8\n10.1.0.0/16=inner\n 2001:db8::/32 = six \n1.2.3.4\n",
     "n v1 cidr: 10.0.0.0/8 | 10.1.0.0/16=inner |  2001:db8::/32 =six | 1.2.3.4"},
};

// The row's name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Cases, CdfGood, ::testing::ValuesIn(good_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The accepted side of the key length limit: 64 bytes load here, while the row hash_key_too_long
// expects 65 to be refused.
TEST(CdfReader, LongestKeyFits) {
    Loaded l;
    load(&l, "/t\n" + std::string(64, 'k') + "=v\n");
    ASSERT_NE(l.tables, nullptr);
    EXPECT_EQ(describe(l.tables), "t v0 hash: " + std::string(64, 'k') + "=v");
}

// The report a faulty text must produce. Where has_item is false, item stays empty, because
// on_error then leaves its field untouched.
struct BadCase {
    const char *name;
    std::string text;
    const char *message;
    bool has_item;
    std::string item;
    long offset;  // of the item in the line; -1 when not checked
    uint64_t line_number;
    std::string line;
};

class CdfBad : public ::testing::TestWithParam<BadCase> {};

TEST_P(CdfBad, FailsWithItsMessage) {
    const BadCase &c = GetParam();
    Loaded l;
    load(&l, c.text);
    EXPECT_EQ(l.tables, nullptr);
    ASSERT_EQ(l.reports.size(), 1u);  // the load stops at the first fault
    const Report &r = l.reports[0];
    // Report holds a std::string, so this compares the characters of the message and not two
    // pointers.
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.has_item, c.has_item);
    EXPECT_EQ(r.item, c.item);
    // Rows with -1 either have no item or, as in empty_name, leave open where the empty view
    // points.
    if (c.offset >= 0) {
        EXPECT_EQ(r.offset, c.offset);
    }
    EXPECT_EQ(r.line_number, c.line_number);
    EXPECT_EQ(r.line, c.line);
}

const BadCase bad_cases[] = {
    {"entry_outside_table", "# x\na=1\n/t\n", "entry line outside table context", true, "a=1", 0, 2, "a=1"},
    {"version_not_a_number", "/x:t\n", "version indicator not a parsable number", true, "x", 1, 1, "/x:t"},
    {"version_empty", "/:t\n", "version indicator not a parsable number", true, "", 1, 1, "/:t"},
    {"version_blank", "/ 1:t\n", "version indicator not a parsable number", true, " 1", 1, 1, "/ 1:t"},
    {"version_signed", "/+1:t\n", "version indicator not a parsable number", true, "+1", 1, 1, "/+1:t"},
    {"version_zero", "\n/0:t\n", "earliest recognized version is 1", true, "0", 1, 2, "/0:t"},
    {"name_with_option_in_v0", "/name,cidr\n", "lexically invalid table name", true, "name,cidr", 1, 1,
     "/name,cidr"},
    {"v0_name_untrimmed", "/t \n", "lexically invalid table name", true, "t ", 1, 1, "/t "},
    {"empty_name", "/1: ,cidr\n", "lexically invalid table name", true, "", -1, 1, "/1: ,cidr"},
    {"v1_empty_name", "/1:\r\n", "lexically invalid table name", true, "", 3, 1, "/1:"},
    {"bare_slash", "/\n", "lexically invalid table name", true, "", 1, 1, "/"},
    {"name_punctuation", "/1:a-b\n", "lexically invalid table name", true, "a-b", 3, 1, "/1:a-b"},
    {"name_not_ascii", "/1:caf\xc3\xa9\n", "lexically invalid table name", true, "caf\xc3\xa9", 3, 1,
     "/1:caf\xc3\xa9"},
    {"value_type", "/1:tab,cidr=json\n", "unrecognized value type", true, "tab", 3, 1, "/1:tab,cidr=json"},
    {"key_type", "/1:tab, tree =raw\n", "unrecognized key type", true, "tree", 8, 1, "/1:tab, tree =raw"},
    {"expected_equals", "/1:t\n\"k\"x=1\n", "expected '=' key-value delimiter", true, "", 3, 2, "\"k\"x=1"},
    {"expected_equals_after_blanks", "/1:t\n\"k\"  :1\n", "expected '=' key-value delimiter", true, "", 5, 2,
     "\"k\"  :1"},
    {"data_after_quoted_value", "/1:t\n\"k\" = \"v\" x\n", "data not allowed after end of quoted value", true, "",
     10, 2, "\"k\" = \"v\" x"},
    {"unmatched_key_quote", "/1:t\n\"abc=1\n", "unmatched quote", true, "\"", 0, 2, "\"abc=1"},
    {"escaped_quote_does_not_close", "/1:t\n\"ab\\\"\n", "unmatched quote", true, "\"", 0, 2, "\"ab\\\""},
    {"trailing_backslash", "/1:t\n\"ab\\\n", "unmatched quote", true, "\"", 0, 2, "\"ab\\"},
    {"unmatched_value_quote", "/1:t\nk = \"v\n", "unmatched quote", true, "\"", 4, 2, "k = \"v"},
    {"duplicate_hash_key", "/t\na=1\nb\na=2\n", "could not add entry to hash table", false, "", -1, 4, "a=2"},
    {"hash_key_too_long", "/t\n" + std::string(65, 'k') + "\n", "could not add entry to hash table", false, "",
     -1, 2, std::string(65, 'k')},
    {"malformed_cidr", "/1:n,cidr\n10.0.0.300\n", "malformed cidr", true, "10.0.0.300", 0, 2, "10.0.0.300"},
    {"duplicate_cidr", "/1:n,cidr\n10.0.0.0/8=a\n10.0.0.0/8 = b\n", "malformed cidr", true, "10.0.0.0/8 ", 0, 3,
     "10.0.0.0/8 = b"},
    {"cidr_with_host_bits_is_the_same_block", "/1:n,cidr\n10.0.0.0/8\n10.9.9.9/8\n", "malformed cidr", true,
     "10.9.9.9/8", 0, 3, "10.9.9.9/8"},
    {"duplicate_table_at_next_header", "/1:t\na\n/1:t\nb\n/1:u\n", "duplicate table name", true, "t", 3, 3,
     "/1:t"},
    {"duplicate_table_at_end", "/1:t\na\n# x\n/1:t\nb\n\n", "duplicate table name", true, "t", 3, 4, "/1:t"},
    {"duplicate_v0_table", "/t\n/u\n/t\n", "duplicate table name", true, "t", 1, 3, "/t"},
    {"fault_after_accepted_tables", "/1:a\nx\n/1:b\ny\n/1:c,cidr\nbad\n", "malformed cidr", true, "bad", 0, 6,
     "bad"},
    {"fault_after_replacement", "/t\na\n/1:t\nb\n/1:u\nq\nq\n", "could not add entry to hash table", false, "",
     -1, 7, "q"},
};

INSTANTIATE_TEST_SUITE_P(Cases, CdfBad, ::testing::ValuesIn(bad_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Entries of a skipped table stop being ignored at the next header, even one that is skipped too.
TEST(CdfReader, SkippingEndsAtEveryHeader) {
    Loaded l;
    // If the lines under a skipped header counted as lines outside a table, the load would fail as
    // it does in entry_outside_table.
    load(&l, "/2:f\nignored\n/3:g\nignored too\n/1:u\nkept\n");
    ASSERT_NE(l.tables, nullptr);
    EXPECT_EQ(describe(l.tables), "u v1 hash: kept");
}

TEST(CdfReader, NamesAreSortedBytewise) {
    Loaded l;
    // Six headers but five tables, since "/1:b" takes the place of "/b".
    load(&l, "/b\n/ab\n/a\n/B\n/a_\n/1:b\n");
    ASSERT_NE(l.tables, nullptr);
    std::vector<std::string> names;
    for (size_t i = 0; i < l.tables->by_name.count; ++i) names.push_back(bytes(l.tables->by_name.items[i]->name));
    // Byte order puts "B" (0x42) before "a" (0x61), a prefix before the longer name, and "a_"
    // before "ab" because '_' is 0x5f and 'b' is 0x62.
    EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "a_", "ab", "b"}));
    EXPECT_EQ(l.tables->owned.count, 5u);
    for (const char *n : {"B", "a", "a_", "ab", "b"}) {
        const ChipotleDataTable *t = chipotle_tables_find(l.tables, vq_string{n, strlen(n)});
        ASSERT_NE(t, nullptr) << n;
        EXPECT_EQ(bytes(t->name), n);
    }
    // Version 1 proves that the index leads to the replacing table and not to the version-0 one it
    // displaced.
    EXPECT_EQ(chipotle_tables_find(l.tables, vq_string{"b", 1})->version, 1u);
    EXPECT_EQ(chipotle_tables_find(l.tables, vq_string{"c", 1}), nullptr);
    EXPECT_EQ(chipotle_tables_find(l.tables, vq_string{"", 0}), nullptr);
    // A null set is a valid argument and simply contains no names.
    EXPECT_EQ(chipotle_tables_find(nullptr, vq_string{"a", 1}), nullptr);
}

TEST(CdfReader, EntriesKeepTheirLinesAndNumbers) {
    Loaded l;
    load(&l, "/1:t,hash\r\n\n\"k\" = 1\r\nplain\n");
    ASSERT_NE(l.tables, nullptr);
    const ChipotleDataTable *t = l.tables->owned.items[0];
    EXPECT_EQ(bytes(t->header_line), "/1:t,hash");
    EXPECT_EQ(t->header_line_number, 1u);
    ASSERT_EQ(t->entries.count, 2u);
    // The stored line is the raw text with its quotes and blanks, only without the line ending,
    // unlike the decoded key and value.
    EXPECT_EQ(bytes(t->entries.items[0].line), "\"k\" = 1");
    EXPECT_EQ(t->entries.items[0].line_number, 3u);
    EXPECT_EQ(t->entries.items[1].line_number, 4u);
    EXPECT_EQ(t->entries.items[1].value.data, nullptr);
}

// Views point into the set's own copy: the caller's text may change at once.
TEST(CdfReader, TheTextIsCopied) {
    // The second entry has an escape to decode, so its key differs from the bytes in the text;
    // both plain and decoded views are covered.
    std::string text = "/1:t\nkey=value\n\"esc\\\"aped\"=1\n";
    Loaded l;
    load(&l, text);
    ASSERT_NE(l.tables, nullptr);
    // Overwrites the same buffer in place without changing its size, so a view still pointing at
    // the caller's text would read x bytes.
    std::fill(text.begin(), text.end(), 'x');
    EXPECT_EQ(describe(l.tables), "t v1 hash: key=value | esc\"aped=1");
}

TEST(CdfReader, NoCallbackStillFails) {
    std::string text = "a=1\n";
    // The entry before any header is a fault; without a callback the null result is the only sign
    // of it.
    EXPECT_EQ(chipotle_import_cdf(vq_string{text.data(), text.size()}, nullptr, nullptr), nullptr);
    // An empty text is a successful load, so null data of length zero gives a set with no tables
    // and not a null result.
    chipotle_tables *empty = chipotle_import_cdf(vq_string{nullptr, 0}, nullptr, nullptr);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->owned.count, 0u);
    chipotle_tables_free(empty);
    chipotle_tables_free(nullptr);
}

TEST(CdfReader, NullTable) {
    const ChipotleDataTable *n = chipotle_null_table();
    ASSERT_NE(n, nullptr);
    // Repeated calls return the same object, so callers may compare against its address.
    EXPECT_EQ(n, chipotle_null_table());
    EXPECT_EQ(n->name.len, 0u);
    EXPECT_EQ(n->version, 0u);
    EXPECT_EQ(n->entries.count, 0u);
    size_t index = 0;
    EXPECT_FALSE(n->lookup(nullptr, 1, true, &index));
}

}  // namespace
