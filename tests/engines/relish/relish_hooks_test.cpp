// Relish in an analysis through the real driver and the start-up list: the rplv2 loader's
// reports, the entity hook's signatures with their extras, the handlers' view of a signature
// found twice, error records, run-time warnings in the script-message slot, and the example
// list over the e-mail test messages.
#include "engines/relish/relish_hooks.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/pinnix_analyze.h"
#include "analysis/pinnix_instance.h"
#include "analysis/pinnix_run.h"
#include "engines/engines_startup.h"
#include "tests/engines/relish/relish_fixture.h"

namespace {

using relish_test::str;

struct Report {
    uint32_t kind;
    std::string message;
    uint64_t line;
    std::string text;
};

// Appends to the vector passed as user, so the reports stay in the order in which the loader gave
// them. Nothing here clears the vector: a test that loads twice has to do that between the loads.
void on_report(const pinnix_list_type *, const vq_string *, const pinnix_load_report *r, void *user) {
    static_cast<std::vector<Report> *>(user)->push_back(Report{r->kind, str(r->message),
                                                               r->position ? r->position->line_number : 0,
                                                               r->position ? str(r->position->line) : ""});
}

// A flat copy of one signature report. Where a pointer was null the copy holds a value that the
// tests do not expect: "?" for a text, 9 for extra_silent and 99 for zero, so a lost extra shows
// up as a failed comparison instead of a crash.
struct Seen {
    std::string hash, source, extra, capture;
    uint8_t silent, error;
    std::string extra_parser, extra_sequence;
    uint8_t extra_silent;
    uint64_t zero;
    std::string value;
    bool first;
    uint64_t run_counter;
    uint32_t engine;
    bool object;
};

// The user data shared by all three callbacks of one analysis. With stop set, on_signature asks
// for the engine to be stopped at its first Relish report.
struct Handlers {
    int new_signatures = 0;
    std::vector<Seen> reports;
    std::vector<std::string> messages;
    std::vector<std::string> message_texts;  // the two texts of the relish record
    bool stop = false;
};

// Other engines (mishmash fingerprints every body) are not what these tests watch.
bool on_new(pinnix_signature *s, const void *extra, void *user, pinnix_run *) {
    if (s->engine != PINNIX_ENGINE_RELISH) return true;
    Handlers *h = static_cast<Handlers *>(user);
    ++h->new_signatures;
    EXPECT_NE(extra, nullptr);
    return true;
}

// Filters by engine before it casts, because the types behind extra1, extra2 and r->value are
// those of Relish. The texts are copied at once, so the results do not depend on how long the
// report lives.
bool on_signature(pinnix_signature_report *r, const pinnix_engine *engine, const void *extra1, const void *extra2,
                  bool first, const uint64_t counters[3], void *user, pinnix_run *run) {
    Handlers *h = static_cast<Handlers *>(user);
    const pinnix_signature *s = r->stored;
    if (s->engine != PINNIX_ENGINE_RELISH) return true;
    const auto *x = static_cast<const relish_signature_extra *>(extra1);
    const auto *value = static_cast<const vq_string *>(r->value);
    h->reports.push_back(Seen{str(s->hash), str(s->source), str(s->extra), str(s->capture), s->silent, s->error,
                              x ? str(x->parser) : "?", x ? str(x->sequence) : "?", x ? x->silent : uint8_t(9),
                              extra2 ? *static_cast<const uint64_t *>(extra2) : 99, value ? str(*value) : "?", first,
                              counters[0], engine ? engine->id : 0, r->object != nullptr});
    // The report is recorded before the stop is asked for, so the hit that triggers the stop still
    // counts.
    if (h->stop) pinnix_run_stop_engine(run);
    return true;
}

// Joins text, source, level and engine name into one string that a test can compare whole, such as
// "pcre_exec() returned error code -8 2,3 relish". A message without an engine ends in "-".
void on_message(const vq_string *text, uint32_t source, uint32_t level, pinnix_entity *, const pinnix_engine *engine,
                const void *extra, void *user) {
    Handlers *h = static_cast<Handlers *>(user);
    h->messages.push_back(str(*text) + " " + std::to_string(source) + "," + std::to_string(level) + " " +
                          (engine ? engine->name : "-"));
    if (const auto *t = static_cast<const pinnix_relish_texts *>(extra))
        h->message_texts.push_back(std::string(t->first) + "/" + t->second);
}

class RelishHooks : public ::testing::Test {
  protected:
    // Runs once for the suite, before SetUp creates the first instance from the installed engines.
    static void SetUpTestSuite() { ASSERT_TRUE(engines_install_all()); }
    // Engine numbers start at 1 and the bits of the mask at 0, hence the shift by the number less
    // one.
    void SetUp() override {
        // Relish alone: the other engines report hits and messages of their own.
        instance = pinnix_instance_init(1u << (PINNIX_ENGINE_RELISH - 1), false);
        ASSERT_NE(instance, nullptr);
    }
    // The analyzer was made from the instance and is freed first.
    void TearDown() override {
        pinnix_analyzer_free(analyzer);
        pinnix_instance_free(instance);
    }
    // Returns the loader's code and leaves a new analyzer behind even when the list was refused,
    // so analyze() works with the state after the latest load. On the first call the old analyzer
    // pointer is still null.
    int load(const std::string &list) {
        vq_string text{list.data(), list.size()};
        static const pinnix_load_callbacks callbacks{on_report};
        int rc = pinnix_instance_load_list(instance, pinnix_list_type_find("rplv2"), false, &text, &callbacks,
                                           &reports);
        pinnix_analyzer_free(analyzer);
        analyzer = pinnix_analyzer_new(instance);
        return rc;
    }
    // Starts from empty handlers, so after the call they describe this message alone. A stop flag
    // set beforehand would be lost here.
    uint32_t analyze(const std::string &message) {
        handlers = Handlers{};
        pinnix_handler_table table{};
        table.new_signature = on_new;
        table.report = on_signature;
        table.script_message = on_message;
        vq_string text{message.data(), message.size()};
        return pinnix_analyze(analyzer, &text, nullptr, nullptr, nullptr, &table, &handlers, nullptr);
    }
    pinnix_instance *instance = nullptr;
    pinnix_analyzer *analyzer = nullptr;
    std::vector<Report> reports;
    Handlers handlers;
};

TEST_F(RelishHooks, TheLoaderReportsRefusalsAndNotices) {
    EXPECT_EQ(load("B,old,subject,*,x\nC1,a,subject,*,x\nC1,a,subject,*,y\n"), PINNIX_LOAD_LIST_ERRORS);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].kind, PINNIX_REPORT_NOTICE);
    EXPECT_EQ(reports[0].message, "parser \"old\" implicitly ignored due to obsolete format");
    EXPECT_EQ(reports[0].line, 1u);
    EXPECT_EQ(reports[1].kind, PINNIX_REPORT_ERROR);
    EXPECT_EQ(reports[1].message, "duplicate parser name");
    EXPECT_EQ(reports[1].line, 3u);
    EXPECT_EQ(reports[1].text, "C1,a,subject,*,y");
    // Without this the two earlier reports would still be there for the emptiness check. The next
    // list may use the name "a" again because the refused list kept nothing.
    reports.clear();
    EXPECT_EQ(load("C1,a,subject,*,x\n"), PINNIX_LOAD_OK);
    EXPECT_TRUE(reports.empty());
    // Each worker is an 8-byte scratch cell.
    EXPECT_NE(pinnix_analyzer_worker(analyzer, PINNIX_RUNTIME_RELISH), nullptr);
}

// Matching is caseless and the capture is lower-cased before hashing, so "Hello" and "hello" both
// give the text "dup:hello" and one hash. The first hit creates the signature, the second only
// reports it again with the first run counter one higher.
TEST_F(RelishHooks, ASignatureFoundTwiceIsNewOnceAndReportedTwice) {
    ASSERT_EQ(load("C1,dup,subject,*,(hello)\n"), PINNIX_LOAD_OK);
    EXPECT_EQ(analyze("Subject: Hello hello\n\nbody\n"), PINNIX_ANALYZE_OK_COMPLETE);
    EXPECT_EQ(handlers.new_signatures, 1);
    ASSERT_EQ(handlers.reports.size(), 2u);
    const Seen &a = handlers.reports[0], &b = handlers.reports[1];
    EXPECT_TRUE(a.first);
    EXPECT_FALSE(b.first);
    EXPECT_EQ(b.run_counter, a.run_counter + 1);
    EXPECT_EQ(a.hash, b.hash);
    EXPECT_EQ(a.hash.size(), 12u);
    EXPECT_EQ(a.source, "dup:hello");
    EXPECT_EQ(a.extra, "dup");
    EXPECT_EQ(a.capture, "hello");
    EXPECT_EQ(a.error, 0);
    EXPECT_EQ(a.engine, PINNIX_ENGINE_RELISH);
    EXPECT_EQ(a.extra_parser, "dup");
    EXPECT_EQ(a.extra_sequence, "subject");
    EXPECT_EQ(a.extra_silent, 0);
    EXPECT_EQ(a.zero, 0u);
    // The value is the matched text in its own case, unlike the capture and the source.
    EXPECT_EQ(a.value, "Hello");
    EXPECT_EQ(b.value, "hello");
    EXPECT_TRUE(a.object);
}

// The nested quantifier lets PCRE split the 40 letters in a vast number of ways, and the "!" makes
// each of them fail at "$", so the match limit is hit. PCRE reports that as -8. The source is then
// the bare error name without the parser prefix; the parser is found in extra.
TEST_F(RelishHooks, AnErrorRecordIsStoredWithTheErrorMarkAndAnEmptyCapture) {
    ASSERT_EQ(load("C1,slow,subject,silent,(a+)+$\n"), PINNIX_LOAD_OK);
    EXPECT_EQ(analyze("Subject: " + std::string(40, 'a') + "!\n\nbody\n"), PINNIX_ANALYZE_OK_COMPLETE);
    ASSERT_EQ(handlers.reports.size(), 1u);
    const Seen &s = handlers.reports[0];
    EXPECT_EQ(s.source, "error_matchlimit");
    EXPECT_EQ(s.extra, "slow");
    EXPECT_EQ(s.capture, "");
    EXPECT_EQ(s.error, 1);
    // The parser carries the silent option, but its error record is not silent.
    EXPECT_EQ(s.silent, 0);
    EXPECT_EQ(s.value, "");
    // The matcher's warning goes to the script-message slot with the parser and its sequence.
    EXPECT_EQ(handlers.messages, (std::vector<std::string>{"pcre_exec() returned error code -8 2,3 relish"}));
    EXPECT_EQ(handlers.message_texts, (std::vector<std::string>{"slow/subject"}));
}

// The same message gives three hits when nothing stops the engine and one when the first report
// stops it. Both analyses end as complete, so a stopped engine does not count as a failed
// analysis.
TEST_F(RelishHooks, AStoppedEngineStoresNoFurtherHit) {
    ASSERT_EQ(load("C1,w,subject,*,(\\w+)\n"), PINNIX_LOAD_OK);
    EXPECT_EQ(analyze("Subject: one two three\n\nbody\n"), PINNIX_ANALYZE_OK_COMPLETE);
    EXPECT_EQ(handlers.reports.size(), 3u);
    // The table is filled by hand because analyze() would reset the handlers and with them the
    // stop flag.
    pinnix_handler_table table{};
    table.report = on_signature;
    std::string message = "Subject: one two three\n\nbody\n";
    vq_string text{message.data(), message.size()};
    Handlers h;
    h.stop = true;
    EXPECT_EQ(pinnix_analyze(analyzer, &text, nullptr, nullptr, nullptr, &table, &h, nullptr),
              PINNIX_ANALYZE_OK_COMPLETE);
    EXPECT_EQ(h.reports.size(), 1u);
}

// A list of comments loads without error; the analysis then completes with no report.
TEST_F(RelishHooks, WithoutParsersNothingIsScanned) {
    ASSERT_EQ(load("# comments only\n"), PINNIX_LOAD_OK);
    EXPECT_EQ(analyze("Subject: x\n\nbody\n"), PINNIX_ANALYZE_OK_COMPLETE);
    EXPECT_TRUE(handlers.reports.empty());
}

// Binary mode keeps line ends as they are, which matters for messages with CR LF. A file that
// cannot be opened gives an empty string and no error.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// One line per stored signature: message, parser, signature text and source.
TEST_F(RelishHooks, TheExampleListGivesStableSignaturesOverTheEmailMessages) {
    ASSERT_EQ(load(read_file(std::string(TARVIK_SOURCE_DIR) + "/rules/example.rplv2")), PINNIX_LOAD_OK);
    EXPECT_TRUE(reports.empty());
    std::string dir = std::string(TARVIK_TEST_DATA_DIR) + "/analysis/data/email";
    std::vector<std::string> names;
    // If the directory cannot be opened, names stays empty and the size check below fails, so the
    // comparison is not reached with nothing scanned.
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            // The size test keeps size() - 4 from wrapping around for short names such as "." and
            // "..".
            if (n.size() > 4 && n.compare(n.size() - 4, 4, ".txt") == 0) names.push_back(n);
        }
        closedir(d);
    }
    // readdir() promises no order, and the golden file depends on one.
    std::sort(names.begin(), names.end());
    ASSERT_GT(names.size(), 40u);
    std::string got;
    for (const std::string &n : names) {
        ASSERT_EQ(analyze(read_file(dir + "/" + n)), PINNIX_ANALYZE_OK_COMPLETE) << n;
        // Goes through reports, not new signatures, so a signature found twice in a message gives
        // two lines.
        for (const Seen &s : handlers.reports) {
            std::string source = s.source;
            // A captured line break would split the record over two lines of the table.
            std::replace(source.begin(), source.end(), '\n', ' ');
            got += n + "\t" + s.extra + "\t" + s.hash + "\t" + source + "\n";
        }
    }
    std::string golden = std::string(TARVIK_TEST_DATA_DIR) + "/engines/relish/data/example_signatures.tsv";
    // With the variable set, the golden file is rewritten first and then compared with itself. The
    // temporary stream closes at the end of this statement, so the bytes are on file before
    // read_file() opens it.
    if (getenv("RELISH_WRITE_GOLDEN")) std::ofstream(golden, std::ios::binary) << got;
    EXPECT_EQ(got, read_file(golden));
}

}  // namespace
