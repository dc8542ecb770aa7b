/*
 * Pins the built-in sequence list to hand-written tables and then runs it over a sample mail. The
 * first tests parse the list into the fixture's state and compare names, parents, operators and
 * engine assignments with the tables below. The later ones split a message into entities, select
 * one with on(), and ask each engine for its objects through the resulting run. Sequences are
 * computed on demand, which is why cells of unused ones can be checked afterwards. The golden test
 * turns the results into text and compares that with a stored file. Loading the list has to come
 * before the message is set up.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/flexproc/flexproc_eval.h"
#include "analysis/flexproc/flexproc_ops.h"
#include "analysis/flexproc/flexproc_runtime.h"
#include "analysis/flexproc/flexproc_state.h"
#include "tests/analysis/flexproc/flexproc_files_support.h"

namespace {

using namespace files_support;

// The constant exists for its initializer, which registers the environment during static
// initialization, before the tests are run. Googletest takes ownership of the object, so nothing
// here deletes it.
const auto *const k_env = ::testing::AddGlobalTestEnvironment(new FlexprocFiletypeEnvironment);

// The position in this table is the expected sequence index: entry i is compared with both the
// name and the index of state->sequences[i]. The loading test reads exactly 58 entries, so a
// sequence added to the list needs an entry here at the same place and new counts in the tests.
const char *const k_sequence_names[] = {
    "headers_raw",
    "headers",
    "subject_raw",
    "subject",
    "subject_letters",
    "subject_alnum",
    "subject_letters_tl",
    "from_raw",
    "from",
    "from_letters",
    "to",
    "cc",
    "xmailer",
    "message_id",
    "reply_to",
    "dkim_signature",
    "authentication_results",
    "content_type_root",
    "received",
    "received_no_for",
    "from_nopunct_nows",
    "reply_to_nopunct_nows",
    "body",
    "mime_headers_raw",
    "mime_headers",
    "content_type_mime",
    "base_decode",
    "base_decode_binary",
    "base_decode_ultra",
    "base_require_text",
    "base_pdf",
    "base_text",
    "base_print",
    "base_print_tl",
    "htmlc",
    "html",
    "html_bin",
    "htmlr",
    "htmla",
    "htmlc_uri",
    "htmlc_uri_bin",
    "htmlr_uri",
    "htmlr_nd",
    "utf8_raw",
    "utf8",
    "punycode",
    "punycode_tl",
    "punycode_tl_letters",
    "url",
    "nopunct_nows",
    "nopunct_nows_tl",
    "nows_cpunct_tl",
    "number_to_pound",
    "number_to_pound_bd",
    "american_phone_number",
    "zip_file",
    "zip_file_header",
    "text_to_digits",
};

// Each sequence: its input ("" for the entity's root object) and its operators in order.
struct Shape {
    const char *parent;
    // Operator names without their arguments, so subject_letters and subject_alnum look alike here
    // (both are KeepCharClass). A changed argument does not show up in this table, but it can show
    // up in the golden output.
    std::vector<std::string> ops;
};

// Keyed by name, so the order of the rows carries no meaning; the order of definition is checked
// through k_sequence_names instead.
const std::map<std::string, Shape> &shapes() {
    // Built on the first call and shared afterwards. Since each call returns the same map, an
    // iterator from one call can be compared with end() from another.
    static const std::map<std::string, Shape> m = {
        {"headers_raw", {"", {"EnsureHeaders", "DeCR"}}},
        {"headers", {"headers_raw", {"UnwrapHeaders"}}},
        {"subject_raw", {"headers", {"SelectFirstHeader", "RemoveHeaderNames"}}},
        {"subject", {"subject_raw", {"DeRFC2047"}}},
        {"subject_letters", {"subject", {"KeepCharClass"}}},
        {"subject_alnum", {"subject", {"KeepCharClass"}}},
        {"subject_letters_tl", {"subject_letters", {"ToLower"}}},
        {"from_raw", {"headers", {"SelectFirstHeader", "RemoveHeaderNames"}}},
        {"from", {"from_raw", {"DeRFC2047"}}},
        {"from_letters", {"from", {"KeepCharClass"}}},
        {"to", {"headers", {"SelectFirstHeader", "RemoveHeaderNames"}}},
        {"cc", {"headers", {"SelectFirstHeader", "RemoveHeaderNames"}}},
        {"xmailer", {"headers", {"SelectFirstHeader", "RemoveHeaderNames"}}},
        {"message_id", {"headers", {"SelectFirstHeader", "RemoveHeaderNames"}}},
        {"reply_to", {"headers", {"SelectFirstHeader", "RemoveHeaderNames"}}},
        {"dkim_signature", {"headers", {"SelectAllHeaders", "RemoveHeaderNames"}}},
        {"authentication_results", {"headers", {"SelectAllHeaders", "RemoveHeaderNames"}}},
        {"content_type_root", {"headers", {"SelectFirstHeader", "RemoveHeaderNames"}}},
        {"received", {"headers", {"SelectAllHeaders", "RemoveHeaderNames", "CollapseChars"}}},
        {"received_no_for", {"received", {"Regsub"}}},
        {"from_nopunct_nows", {"from", {"CollapseCharClass", "DeChars"}}},
        {"reply_to_nopunct_nows", {"reply_to", {"CollapseCharClass", "DeChars"}}},
        {"body", {"", {"EnsureBody"}}},
        {"mime_headers_raw", {"body", {"ExtractMIMEHeaders"}}},
        {"mime_headers", {"mime_headers_raw", {"UnwrapHeaders"}}},
        {"content_type_mime", {"mime_headers", {"SelectFirstHeader", "RemoveHeaderNames"}}},
        {"base_decode", {"body", {"DeNull", "DeBase64", "DeQP", "DeTrailingLF"}}},
        {"base_decode_binary", {"body", {"DeBase64", "DeQP"}}},
        {"base_decode_ultra", {"body", {"Truncate", "DeBase64", "DeQP", "DeTrailingLF"}}},
        {"base_require_text", {"base_decode", {"DeCR", "UnmatchMimeHeaders"}}},
        {"base_pdf", {"base_decode_binary", {"MatchMimeHeaders"}}},
        {"base_text", {"base_require_text", {"KeepCharClass", "DeTrailingLF"}}},
        {"base_print", {"base_require_text", {"KeepCharClass", "DeTrailingLF"}}},
        {"base_print_tl", {"base_print", {"ToLower"}}},
        {"htmlc", {"base_text", {"DeHTMLComments", "DeTrailingLF"}}},
        {"html", {"base_text", {"DeHTML", "DeTrailingLF"}}},
        {"html_bin", {"base_decode", {"DeCR", "DeHTML", "DeTrailingLF"}}},
        {"htmlr", {"base_text", {"RenderHTML"}}},
        {"htmla", {"base_text", {"DeHTMLAttributes", "DeCharClass"}}},
        {"htmlc_uri", {"htmlc", {"NormalizeURIHTML", "DeNull"}}},
        {"htmlc_uri_bin",
         {"base_require_text", {"DeCR", "DeHTMLComments", "NormalizeURIHTML", "DeTrailingLF"}}},
        {"htmlr_uri", {"htmlr", {"NormalizeURIText"}}},
        {"htmlr_nd", {"htmlr", {"DeCharClass"}}},
        {"utf8_raw", {"htmlc_uri_bin", {"TranscodeUTF8"}}},
        {"utf8", {"utf8_raw", {"UnicodeNormalize", "Regsub"}}},
        {"punycode", {"utf8", {"UTF8ToPunycode"}}},
        {"punycode_tl", {"punycode", {"ToLower"}}},
        {"punycode_tl_letters", {"punycode_tl", {"KeepCharClass"}}},
        {"url", {"base_require_text", {"ExtractURLs"}}},
        {"nopunct_nows", {"html", {"DeCharClass", "DeCharClass"}}},
        {"nopunct_nows_tl", {"nopunct_nows", {"ToLower"}}},
        {"nows_cpunct_tl", {"html", {"DeCharClass", "CollapseCharClass", "ToLower"}}},
        {"number_to_pound", {"html", {"CollapseCharClass"}}},
        {"number_to_pound_bd", {"base_decode", {"CollapseCharClass"}}},
        {"american_phone_number", {"html", {"Regsub"}}},
        {"zip_file", {"base_decode_binary", {"Unarchive"}}},
        {"zip_file_header", {"base_decode_binary", {"MatchMimeHeaders", "Truncate"}}},
        {"text_to_digits",
         {"nopunct_nows_tl",
          {"Regsub", "Regsub", "Regsub", "Regsub", "Regsub", "Regsub", "Regsub", "Regsub", "Regsub", "Regsub",
           "KeepCharClass"}}},
    };
    return m;
}

// Splits at runs of white space, so there are no empty words and an empty text gives an empty
// vector. The tables below rely on this where a string literal ends in a blank to keep its last
// word apart from the next literal.
std::vector<std::string> split(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string word;
    while (in >> word) out.push_back(word);
    return out;
}

// One engine's expected assignment. The names are kept as a single blank-separated string and are
// split when compared.
struct EngineOrder {
    uint64_t id;
    const char *sequences;
};

// The order of names inside a string is significant, because it is compared element by element
// with what the state returns. The order of the rows is not. An id left out of this table is
// expected to have no sequences.
const EngineOrder k_orders[] = {
    {8, "htmlc_uri htmlr_uri punycode base_print subject from message_id reply_to received_no_for"},
    {9, "html_bin"},
    {10,
     "htmlc_uri nopunct_nows_tl html base_decode base_text text_to_digits number_to_pound_bd headers "
     "subject_raw subject subject_letters subject_alnum from_raw from to cc xmailer message_id reply_to "
     "dkim_signature authentication_results content_type_root from_nopunct_nows reply_to_nopunct_nows "
     "received"},
    {14, "base_decode_binary zip_file"},
    {18, "base_decode_binary zip_file"},
    {19,
     "number_to_pound american_phone_number nopunct_nows_tl html nows_cpunct_tl nopunct_nows base_decode "
     "htmlc htmla punycode_tl punycode_tl_letters utf8_raw utf8 url base_print_tl mime_headers_raw "
     "mime_headers content_type_mime headers_raw headers subject_raw subject subject_letters subject_alnum "
     "subject_letters_tl from_raw from from_letters to cc dkim_signature authentication_results "
     "content_type_root received"},
    {21, "htmlc_uri htmlc_uri_bin htmlr htmlr_nd"},
    {22,
     "htmlc_uri base_decode url zip_file_header headers subject_raw subject from to cc dkim_signature "
     "authentication_results content_type_root"},
    {4, "html"},
    {16, "html"},
    {7, "base_decode"},
};

// The engines whose sequences get evaluated. Ids 4, 7 and 16 also have assignments in k_orders but
// are left out here, so neither the evaluation test nor the golden text covers them.
const uint64_t k_engines[] = {8, 9, 10, 14, 18, 19, 21, 22};

// Names of the sequences given to an engine, in the order the state holds them.
std::vector<std::string> assigned(const flexproc_state *state, uint64_t id) {
    flexproc_sequence *const *items = nullptr;
    uint64_t count = 0;
    std::vector<std::string> out;
    // A failed lookup counts as "nothing assigned" rather than as a test failure, which lets
    // callers probe ids that have no engine.
    if (!flexproc_state_engine_sequences(state, id, &items, &count)) return out;
    for (uint64_t i = 0; i < count; ++i) out.push_back(fx_str(items[i]->name));
    return out;
}

class BuiltinTest : public FlexprocMessageTest {
  protected:
    void load_builtin() {
        // The text is taken by pointer and length, so nothing here depends on a terminating NUL.
        vq_string text = flexproc_builtin_list();
        load(std::string(text.data, text.len));
    }

    std::string sample() {
        return read_file(std::string(TARVIK_TEST_DATA_DIR) + "/analysis/flexproc/data/builtin_message.eml");
    }
};

// ---- The list itself ----

TEST_F(BuiltinTest, ListHasFiftyEightSeqLinesThenTheAssignLines) {
    vq_string text = flexproc_builtin_list();
    // Has to stop the test here, because the string constructor below must not be given a null
    // pointer.
    ASSERT_NE(text.data, nullptr);
    std::string all(text.data, text.len);
    std::vector<std::string> lines;
    std::istringstream in(all);
    // getline yields no extra empty line for a final newline, so the count is the same with or
    // without one.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // 58 seq lines plus 54 assign lines. The assignments add up to 93 in a later test, so an
    // assign line can stand for more than one pair of engine and sequence.
    ASSERT_EQ(lines.size(), 112u);
    for (size_t i = 0; i < lines.size(); ++i) {
        std::vector<std::string> words = split(lines[i]);
        // Guards the two index accesses that follow; an empty line would otherwise read past the
        // end of the vector.
        ASSERT_GE(words.size(), 3u) << lines[i];
        EXPECT_EQ(words[0], "11");
        EXPECT_EQ(words[1], i < 58 ? "seq" : "assign") << lines[i];
    }
}

TEST_F(BuiltinTest, FiftyEightSequencesLoadInDefinitionOrder) {
    load_builtin();
    // An assertion rather than an expectation, since the loop indexes the sequence array up to 57.
    ASSERT_EQ(state->sequence_count, 58u);
    for (uint64_t i = 0; i < 58; ++i) {
        const flexproc_sequence *s = state->sequences[i];
        std::string name = fx_str(s->name);
        EXPECT_EQ(name, k_sequence_names[i]);
        EXPECT_EQ(s->index, i);
        EXPECT_EQ(s->kind, FLEXPROC_SEQUENCE_APPLY);
        // An unknown name must end the test here, because the iterator is dereferenced in the
        // comparisons below.
        auto shape = shapes().find(name);
        ASSERT_NE(shape, shapes().end()) << name;
        // A sequence that reads the entity's root object has a null parent, which is mapped to ""
        // to match the table.
        EXPECT_EQ(s->parent ? fx_str(s->parent->name) : "", shape->second.parent) << name;
        std::vector<std::string> ops;
        for (uint64_t j = 0; j < s->step_count; ++j) ops.push_back(s->steps[j].op->name);
        EXPECT_EQ(ops, shape->second.ops) << name;
    }
}

TEST_F(BuiltinTest, EachEngineGetsItsSequencesInOrder) {
    load_builtin();
    for (const EngineOrder &order : k_orders)
        EXPECT_EQ(assigned(state, order.id), split(order.sequences)) << order.id;
    uint64_t assignments = 0;
    // Goes beyond the listed ids to catch an assignment to the wrong engine: ids up to 32 that
    // k_orders does not mention must come back empty.
    for (uint64_t id = 0; id <= 32; ++id) {
        bool listed = false;
        for (const EngineOrder &order : k_orders) listed = listed || order.id == id;
        if (!listed) {
            EXPECT_TRUE(assigned(state, id).empty()) << id;
        }
        assignments += assigned(state, id).size();
    }
    // The terms follow the rows of k_orders: 9 for engine 8, 1 for engine 9, 25 for engine 10 and
    // so on, with the final 3 covering the single sequence of engines 4, 16 and 7. The sum is 93.
    EXPECT_EQ(assignments, 9u + 1 + 25 + 2 + 2 + 34 + 4 + 13 + 3);
    // Chipotle's first and last.
    std::vector<std::string> chipotle = assigned(state, 22);
    // front() and back() are undefined on an empty vector.
    ASSERT_FALSE(chipotle.empty());
    EXPECT_EQ(chipotle.front(), "htmlc_uri");
    EXPECT_EQ(chipotle.back(), "content_type_root");
    // The four sequences no engine is given.
    for (const char *name : {"body", "base_decode_ultra", "base_require_text", "base_pdf"})
        for (uint64_t id = 0; id < state->engine_slot_count; ++id)
            for (const std::string &s : assigned(state, id)) EXPECT_NE(s, name) << id;
}

TEST_F(BuiltinTest, RuntimeStartsWithTheBuiltinList) {
    const pinnix_runtime_hooks *hooks = flexproc_runtime_hooks();
    void *data = nullptr;
    ASSERT_TRUE(hooks->init(&data));
    // The opaque pointer that init fills in is a flexproc_state, separate from the fixture's own
    // state.
    auto *runtime_state = static_cast<flexproc_state *>(data);
    // From here on the checks are expectations, so a mismatch does not leave the test before
    // destroy has released the state.
    EXPECT_EQ(runtime_state->sequence_count, 58u);
    EXPECT_EQ(assigned(runtime_state, 21), split("htmlc_uri htmlc_uri_bin htmlr htmlr_nd"));
    hooks->destroy(data);
}

// ---- Evaluation ----

TEST_F(BuiltinTest, UnusedSequencesAreNeverEvaluated) {
    load_builtin();
    message(sample());
    ASSERT_EQ(entities.count, 5u);  // headers, three parts, the preamble
    // Cells are looked up by sequence index, so the indexes are fetched once and reused for each
    // entity's run.
    uint64_t ultra = seq("base_decode_ultra")->index, pdf = seq("base_pdf")->index;
    uint64_t binary = seq("base_decode_binary")->index, require = seq("base_require_text")->index;
    for (uint64_t e = 0; e < entities.count; ++e) {
        on(e);
        // Both ways of querying an engine are exercised, the flat object list and the list grouped
        // by sequence, since either one could trigger an evaluation. The results themselves are
        // dropped.
        for (uint64_t id : k_engines) {
            flexproc_object_list list{};
            ASSERT_EQ(flexproc_engine_objects(run, id, &list), FLEXPROC_OK) << id;
            flexproc_engine_objects_free(&list, nullptr);
            pinnix_object_sequence_array sequences{};
            ASSERT_EQ(flexproc_engine_sequences(run, id, &sequences, nullptr), FLEXPROC_OK) << id;
            flexproc_engine_sequences_free(&sequences);
        }
        // base_decode_ultra and base_pdf are assigned to no engine and are no other sequence's
        // parent, so nothing should ask for their values.
        EXPECT_NE(run->cells[ultra].computed, FLEXPROC_CELL_COMPUTED) << e;
        EXPECT_NE(run->cells[pdf].computed, FLEXPROC_CELL_COMPUTED) << e;
        EXPECT_EQ(run->cells[binary].computed, FLEXPROC_CELL_COMPUTED) << e;
        // base_require_text has no engine either, but it is the parent of base_text, url and
        // htmlc_uri_bin. Evaluating those has to compute it on the way.
        EXPECT_EQ(run->cells[require].computed, FLEXPROC_CELL_COMPUTED) << e;
    }
}

TEST_F(BuiltinTest, ChipotleSequencesOnTheHeaderEntity) {
    load_builtin();
    message(sample());
    // Entity 0 is the header block of the sample.
    on(0);
    pinnix_object_sequence_array sequences{};
    uint64_t total = 0;
    ASSERT_EQ(flexproc_engine_sequences(run, 22, &sequences, &total), FLEXPROC_OK);
    std::vector<std::string> names;
    for (uint64_t i = 0; i < sequences.count; ++i) names.push_back(fx_str(sequences.items[i].name));
    flexproc_engine_sequences_free(&sequences);
    // The body sequences are empty on the header block and left out.
    EXPECT_EQ(names, split("headers subject_raw subject from to cc dkim_signature authentication_results "
                           "content_type_root"));
    // Engine 22 has 13 sequences. The four that descend from body (htmlc_uri, base_decode, url and
    // zip_file_header) drop out, which leaves nine.
    EXPECT_EQ(total, 9u);  // one object each
}

// ---- Golden output of every engine on a multipart message ----

std::string hex_digest(const vq_string &content) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Empty content may come with a null pointer, so an empty string stands in for it. EVP_Digest
    // stores the real digest size in length, 32 bytes for SHA-256, which gives 64 hex digits.
    EVP_Digest(content.data ? content.data : "", content.len, digest, &length, EVP_sha256(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        // High half first, so the byte 0xa7 becomes "a7".
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 15]);
    }
    return out;
}

// Printable text escaped on one line; other content as its length and digest.
std::string shown(const vq_string &content) {
    size_t printable = 0;
    for (size_t i = 0; i < content.len; ++i) {
        unsigned char c = static_cast<unsigned char>(content.data[i]);
        // Bytes from 0x80 up count as printable so that UTF-8 text stays readable in the golden
        // file. One NUL, DEL or other control byte is enough to switch the whole content to its
        // digest.
        if ((c >= 0x20 && c < 0x7f) || c == '\n' || c == '\r' || c == '\t' || c >= 0x80) ++printable;
    }
    // Content of exactly 1200 bytes is still written out; 1201 bytes give the digest form.
    if (content.len > 1200 || printable != content.len)
        return "<" + std::to_string(content.len) + " bytes sha256 " + hex_digest(content) + ">";
    std::string out = "\"";
    for (size_t i = 0; i < content.len; ++i) {
        char c = content.data[i];
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            // Quotes and backslashes are escaped too, so a backslash followed by n in the content
            // cannot be mistaken for a line feed.
            out += "\\t";
        } else if (c == '\\' || c == '"') {
            out.push_back('\\');
            out.push_back(c);
        } else {
            out.push_back(c);
        }
    }
    return out + "\"";
}

// Builds one line per object: kind, content, file details where present, flags, and the names of
// its sequences in brackets. The layout is part of the golden file, so a change here means the
// file has to be written again.
std::string describe(const pinnix_object *o) {
    static const char *const kinds[] = {"raw", "headers", "mimepart", "file", "url", "email"};
    // The names are indexed by the numeric kind and must stay in the order of those values. The
    // bound of 6 is the array's length; larger kinds print as "?".
    std::string out = std::string(o->kind < 6 ? kinds[o->kind] : "?") + " " + shown(o->content);
    if (o->kind == PINNIX_OBJECT_FILE && o->data.file) {
        const pinnix_file *f = o->data.file;
        out += " file{path=" + fx_str(f->path) + " origin=" + std::to_string(f->origin) +
               " kind=" + std::to_string(f->kind) + " number=" + fx_str(f->member_number) +
               " nesting=" + std::to_string(f->nesting);
        // The archive fields are read only for a file of archive kind.
        if (f->kind == PINNIX_FILE_ARCHIVE)
            out += " format=" + std::to_string(f->archive.format) +
                   " members=" + std::to_string(f->archive.member_count);
        out += "}";
    }
    if (o->attributes.utf8) out += " utf8";
    if (o->attributes.url_extracted) out += " url-extracted";
    out += " [";
    // The parentheses matter: without them the conditional would take the name into its second
    // branch, and each name after the first would be printed as a mere blank.
    for (size_t i = 0; i < o->sequences.count; ++i) out += (i ? " " : "") + fx_str(o->sequences.items[i]);
    return out + "]";
}

class GoldenTest : public BuiltinTest {
  protected:
    std::string dump() {
        std::string out;
        for (uint64_t e = 0; e < entities.count; ++e) {
            on(e);
            out +=
                "== entity " + std::to_string(e) + " kind " + std::to_string(entities.items[e].kind) + "\n";
            for (uint64_t id : k_engines) {
                // Engines 10 and 22 are dumped grouped by sequence, the others as a flat object
                // list.
                if (id == 10 || id == 22) {
                    pinnix_object_sequence_array sequences{};
                    uint64_t total = 0;
                    // Expectations are used because a fatal googletest assertion needs a function
                    // returning void, and this one returns the text.
                    EXPECT_EQ(flexproc_engine_sequences(run, id, &sequences, &total), FLEXPROC_OK);
                    out += "-- engine " + std::to_string(id) + ": " + std::to_string(sequences.count) +
                           " sequences, " + std::to_string(total) + " objects\n";
                    for (uint64_t i = 0; i < sequences.count; ++i) {
                        out += "  " + fx_str(sequences.items[i].name) + "\n";
                        for (uint64_t j = 0; j < sequences.items[i].count; ++j)
                            out += "    " + describe(sequences.items[i].objects[j]) + "\n";
                    }
                    // describe() has already copied what it needs into the text, so the array can
                    // be released here.
                    flexproc_engine_sequences_free(&sequences);
                } else {
                    flexproc_object_list list{};
                    EXPECT_EQ(flexproc_engine_objects(run, id, &list), FLEXPROC_OK);
                    out +=
                        "-- engine " + std::to_string(id) + ": " + std::to_string(list.count) + " objects\n";
                    for (uint64_t i = 0; i < list.count; ++i) out += "  " + describe(list.items[i]) + "\n";
                    flexproc_engine_objects_free(&list, nullptr);
                }
            }
        }
        return out;
    }
};

TEST_F(GoldenTest, EveryEngineOnAMultipartMessage) {
    load_builtin();
    message(sample());
    std::string got = dump();
    std::string path = std::string(TARVIK_TEST_DATA_DIR) + "/analysis/flexproc/data/builtin_golden.txt";
    if (getenv("TARVIK_UPDATE_GOLDEN")) {
        // The temporary stream is destroyed at the end of this statement, so the file is closed
        // before the test is skipped. Binary mode keeps line ends as they are.
        std::ofstream(path, std::ios::binary) << got;
        GTEST_SKIP() << "golden file written";
    }
    std::string want = read_file(path);
    EXPECT_EQ(got, want) << "rerun with TARVIK_UPDATE_GOLDEN=1 to see the difference in git";
    // The same output a second time: nothing depends on addresses or earlier runs.
    EXPECT_EQ(dump(), got);
}

TEST_F(BuiltinTest, SubjectDecodesALoneQUnderscoreAsABlank) {
    load_builtin();
    // White space between two adjacent encoded words is dropped in decoding, so the blank before
    // "ok" can come only from the middle word, whose whole text is "_". The blank after "Re:"
    // stays because plain text precedes it.
    on_headers("Subject: Re: =?utf-8?q?caf=C3=A9?= =?utf-8?q?_?= =?utf-8?q?ok?=\n");
    EXPECT_EQ(only("subject"), "Re: caf\xC3\xA9 ok\n");
}

}  // namespace
