// The chipotle engine through the real instance and driver: clfv2, esp and wpl lists loaded into
// an instance, the object sets the script sees, a halt by the report handler during a script
// signature, the end call, categories on the analysis and their lookup by path, script messages
// and load failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/pinnix_analysis.h"
#include "analysis/pinnix_analyze.h"
#include "analysis/pinnix_instance.h"
#include "analysis/pinnix_run.h"
#include "engines/chipotle/chipotle.h"
#include "engines/engines_startup.h"

namespace {

// A vq_string with null data becomes an empty string, so an absent text and an empty one compare
// the same in these tests.
std::string str(const vq_string &s) {
    return s.data ? std::string(s.data, s.len) : std::string();
}

// Holds its own copies of the texts, so a test can read them after pinnix_analyze has returned and
// after the record handed to the handler is gone.
struct Report {
    uint32_t engine;
    std::string source, extra;
    uint8_t error;
};

// The two vectors grow together: lines[i] is the line number that came with reports[i].
struct LoadLog {
    std::vector<std::string> reports;
    std::vector<uint64_t> lines;
};

void on_load_report(const pinnix_list_type *, const vq_string *, const pinnix_load_report *r, void *user) {
    auto *log = static_cast<LoadLog *>(user);
    log->reports.push_back(str(r->message));
    // A report may come without a position, and 0 then keeps the two vectors the same length.
    log->lines.push_back(r->position ? r->position->line_number : 0);
}

// Fields left out here are zero, so authenticated is false and a list loaded through load() counts
// as plain text input. The precompiled script test builds its own callbacks to change that.
const pinnix_load_callbacks k_load_callbacks = {.error = on_load_report};

class Environment : public ::testing::Environment {
  public:
    // Runs once before the first test. The engines have to be installed before a fixture creates
    // an instance or looks up a list type by name.
    void SetUp() override { ASSERT_TRUE(engines_install_all()); }
};
// The initializer registers the environment before main runs the tests. GoogleTest takes ownership
// of the object, so nothing here deletes it.
const auto *const k_env = ::testing::AddGlobalTestEnvironment(new Environment);

// Sequences a and b match both entities of k_message. The one called none asks for content
// matching ^zzz$, which the message does not have, so a script listing the sequences of its set
// must see a,b with the middle one missing.
constexpr char k_sequences[] =
    "11 seq a DeCR\n11 seq none MatchContent,^zzz$\n11 seq b DeCR\n"
    "11 assign a 22\n11 assign none 22\n11 assign b 22\n";
// One header block and one body make two entities, so a script gets one headers call, one mimepart
// call and then the end call.
constexpr char k_message[] = "Subject: hello\r\nFrom: a@example.org\r\n\r\nbody text";

class ChipotleDriver : public ::testing::Test {
  protected:
    void SetUp() override {
        instance = pinnix_instance_new();
        ASSERT_NE(instance, nullptr);
    }
    void TearDown() override {
        // Frees in the reverse order of creation: the analysis came from the analyzer, and the
        // analyzer from the instance. After a failed assertion early in a test the first two can
        // still be null here.
        pinnix_analysis_free(analysis);
        pinnix_analyzer_free(analyzer);
        pinnix_instance_free(instance);
    }
    int load(const char *kind, const std::string &text) {
        // The view points into text, which for a literal argument is a temporary that dies when
        // load returns.
        vq_string t{text.data(), text.size()};
        return pinnix_instance_load_list(instance, pinnix_list_type_find(kind), false, &t, &k_load_callbacks,
                                         &load_log);
    }
    // Each call starts with empty records and drops the previous analysis, but the analyzer is
    // made once and kept. Lists loaded between two calls must therefore reach an analyzer that
    // already exists, which the list tests depend on.
    uint32_t analyze(const std::string &message) {
        reports.clear();
        messages.clear();
        pinnix_analysis_free(analysis);
        // Cleared right after the free, so TearDown cannot free the same analysis twice if
        // pinnix_analyze leaves the pointer unset.
        analysis = nullptr;
        if (!analyzer) analyzer = pinnix_analyzer_new(instance);
        EXPECT_NE(analyzer, nullptr);
        vq_string text{message.data(), message.size()};
        return pinnix_analyze(analyzer, &text, nullptr, nullptr, nullptr, &k_handlers, this, &analysis);
    }
    std::vector<std::string> sources() const {
        std::vector<std::string> out;
        for (const Report &r : reports) out.push_back(r.source);
        return out;
    }

    // The handler table takes plain function pointers, so this is static and finds its fixture
    // through user, which analyze() sets to this.
    static bool on_report(pinnix_signature_report *report, const pinnix_engine *engine, const void *, const void *,
                          bool, const uint64_t *, void *user, pinnix_run *run) {
        auto *self = static_cast<ChipotleDriver *>(user);
        const pinnix_signature &s = *report->stored;
        // Without this filter the exact counts in the tests, and the count that halt_after is
        // compared with, would include signatures of other engines.
        if (!engine || engine->id != PINNIX_ENGINE_CHIPOTLE) return true;  // the built-in content's records
        self->reports.push_back({engine ? engine->id : 0, str(s.source), str(s.extra), s.error});
        // The check comes after the push, so the signature that triggers the halt is itself in the
        // record. With halt_after at 1 the first signature is kept and the run halts there; 0
        // means no halt.
        if (self->halt_after && self->reports.size() == self->halt_after) pinnix_run_halt(run);
        return true;
    }
    static void on_message(const vq_string *text, uint32_t source, uint32_t level, pinnix_entity *,
                           const pinnix_engine *engine, const void *, void *user) {
        auto *self = static_cast<ChipotleDriver *>(user);
        // Messages of other sources, levels and engines are dropped, so the tests can count what
        // remains and index into it.
        if (source == PINNIX_SCRIPT_CHIPOTLE && level == 3 && engine && engine->id == PINNIX_ENGINE_CHIPOTLE)
            self->messages.push_back(str(*text));
    }
    static constexpr pinnix_handler_table k_handlers = {.report = on_report, .script_message = on_message};

    pinnix_instance *instance = nullptr;
    pinnix_analyzer *analyzer = nullptr;
    pinnix_analysis *analysis = nullptr;
    std::vector<Report> reports;
    std::vector<std::string> messages;
    size_t halt_after = 0;
    LoadLog load_log;
};

// The results come in call order: headers, body part, end. In the first, names(set) gives a,b,
// sequence a has one object, and the Subject value is hello, which joins to h:a,b/1/hello. The 2
// in the last is the number of entities the analysis holds when the end function runs.
TEST_F(ChipotleDriver, ObjectSetsAndTheEndCall) {
    ASSERT_EQ(load("fsl", k_sequences), PINNIX_LOAD_OK);
    ASSERT_EQ(load("clfv2",
                   "local function names(set) local n = {set:sequences()} return table.concat(n, ',') end\n"
                   "function chipotle_entity_headers(a, e, set, h) cp.signature('h', names(set) .. '/' .. #set:sequence('a') "
                   ".. '/' .. tostring(h:find('Subject'):value())) end\n"
                   "function chipotle_entity_mimepart(a, e, set, p) "
                   "cp.signature('m', names(set) .. '/' .. tostring(set:object('b'):content())) end\n"
                   "function chipotle_end(a) cp.signature('end', tostring(#a:entities())) end\n"),
              PINNIX_LOAD_OK);
    EXPECT_EQ(analyze(k_message), PINNIX_ANALYZE_OK_COMPLETE);
    ASSERT_EQ(reports.size(), 3u);
    for (const Report &r : reports) EXPECT_EQ(r.engine, PINNIX_ENGINE_CHIPOTLE);
    EXPECT_EQ(reports[0].source, "h:a,b/1/hello");
    EXPECT_EQ(reports[1].source, "m:a,b/body text");
    EXPECT_EQ(reports[2].source, "end:2");
}

TEST_F(ChipotleDriver, AnEntitysObjectsEndWithItsCall) {
    // the object set, its objects and their text belong to the entity: a later call cannot reach them
    ASSERT_EQ(load("fsl", k_sequences), PINNIX_LOAD_OK);
    // The kept_ names are globals, so they last from the headers call to the mimepart call of the
    // same message. Each later use goes through try, which turns a raised error into text that a
    // signature can carry out to the test.
    ASSERT_EQ(load("clfv2",
                   "function chipotle_entity_headers(a, e, set) kept_set = set kept_object = set:object('a') "
                   "kept_text = kept_object:content() end\n"
                   "local function try(f) local ok, err = pcall(f) return ok and 'ok' or tostring(err) end\n"
                   "function chipotle_entity_mimepart(a, e, set) "
                   "cp.signature('s', try(function() return kept_set:sequences() end)) "
                   "cp.signature('o', try(function() return kept_object:content() end)) "
                   "cp.signature('t', try(function() return tostring(kept_text) end)) "
                   "cp.signature('n', tostring(set:object('b'):content())) end\n"),
              PINNIX_LOAD_OK);
    EXPECT_EQ(analyze(k_message), PINNIX_ANALYZE_OK_COMPLETE);
    ASSERT_EQ(reports.size(), 4u);
    // The error text is searched for, not compared whole, because the signature source also has
    // the name and a colon in front of it.
    EXPECT_NE(reports[0].source.find("vqobjectset object used after"), std::string::npos) << reports[0].source;
    EXPECT_NE(reports[1].source.find("vqobject object used after"), std::string::npos) << reports[1].source;
    EXPECT_NE(reports[2].source.find("xstring object used after"), std::string::npos) << reports[2].source;
    // The control case: the set passed to the current call still gives its text, so the three
    // errors come from the age of the kept objects and not from the calls made on them.
    EXPECT_EQ(reports[3].source, "n:body text");
}

TEST_F(ChipotleDriver, HaltDuringAScriptSignatureStopsTheScriptAtOnce) {
    ASSERT_EQ(load("clfv2",
                   "function chipotle_entity_headers() cp.signature('one') cp.signature('two') end\n"
                   "function chipotle_entity_mimepart() cp.signature('part') end\n"
                   "function chipotle_end() cp.signature('end') end\n"),
              PINNIX_LOAD_OK);
    // A first run without a halt shows all four signatures, so the shorter list after the halt
    // cannot come from a script that failed to run.
    EXPECT_EQ(analyze(k_message), PINNIX_ANALYZE_OK_COMPLETE);
    EXPECT_EQ(sources(), (std::vector<std::string>{"one:", "two:", "part:", "end:"}));
    halt_after = 1;
    EXPECT_EQ(analyze(k_message), PINNIX_ANALYZE_OK_HALTED);
    // The second signature of the same function is missing too, so the halt took effect inside
    // cp.signature. The part and end functions no longer ran either.
    EXPECT_EQ(sources(), (std::vector<std::string>{"one:"}));
}

TEST_F(ChipotleDriver, CategoriesReachTheAnalysisAndResolveByPath) {
    // Categories are registered while the script loads. Passing top as first argument makes
    // Newsletter its child, so the full names join to Commerce:Newsletter and the abbreviations to
    // the path com:news.
    ASSERT_EQ(load("clfv2",
                   "local top = content_category.register('Commerce', 'com')\n"
                   "local sub = content_category.register(top, 'Newsletter', 'news')\n"
                   "function chipotle_entity_headers() sub:apply() end\n"),
              PINNIX_LOAD_OK);
    EXPECT_EQ(analyze(k_message), PINNIX_ANALYZE_OK_COMPLETE);
    pinnix_category_view applied = pinnix_analysis_content_categories(analysis);
    // Applying the child does not add its parent as a second entry.
    ASSERT_EQ(applied.count, 1u);
    EXPECT_EQ(str(applied.items[0]->full_name), "Commerce:Newsletter");

    char *name = nullptr;
    vq_string path{"com:news", 8};
    // The name comes back as allocated memory that the caller releases with free. A caller that
    // needs just the yes or no passes null, as the two lookups below do.
    ASSERT_TRUE(pinnix_analyzer_resolve_content_category(analyzer, &path, &name));
    EXPECT_STREQ(name, "Commerce:Newsletter");
    free(name);
    path = {"com", 3};
    EXPECT_TRUE(pinnix_analyzer_resolve_content_category(analyzer, &path, nullptr));
    // A path starts at a top-level category. The abbreviation news exists, but below com, so on
    // its own it is not found.
    path = {"news", 4};
    EXPECT_FALSE(pinnix_analyzer_resolve_content_category(analyzer, &path, nullptr));
}

// A raised error and an endless loop each end just their own call. The analysis still completes,
// the end function still runs, and each failure shows up twice: as an ERROR signature and as a
// script message.
TEST_F(ChipotleDriver, RunErrorsBecomeSignaturesAndMessages) {
    ASSERT_EQ(load("clfv2",
                   "function chipotle_entity_headers() error('broken rule') end\n"
                   "function chipotle_entity_mimepart() while true do end end\n"
                   "function chipotle_end() cp.signature('end') end\n"),
              PINNIX_LOAD_OK);
    EXPECT_EQ(analyze(k_message), PINNIX_ANALYZE_OK_COMPLETE);
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0].source, "ERROR:RUN");
    EXPECT_NE(reports[0].extra.find("broken rule"), std::string::npos);
    EXPECT_EQ(reports[1].source, "ERROR:EXECLIMIT");
    EXPECT_EQ(reports[2].source, "end:");
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_NE(messages[0].find("broken rule"), std::string::npos) << messages[0];
    // The message for the endless loop names the instruction limit that was reached, 4096.
    EXPECT_NE(messages[1].find("4096"), std::string::npos) << messages[1];
}

TEST_F(ChipotleDriver, ListsReachTheScript) {
    ASSERT_EQ(load("wpl", "dom=.org\n"), PINNIX_LOAD_OK);
    ASSERT_EQ(load("esp", "# bulk\n192.0.2.0/24\n"), PINNIX_LOAD_OK);
    ASSERT_EQ(load("clfv2",
                   "function chipotle_entity_headers() cp.signature('l', tostring(dpl.domain('mx.example.org')) .. "
                   "tostring(esp.lookup('192.0.2.9'))) end\n"),
              PINNIX_LOAD_OK);
    EXPECT_EQ(analyze(k_message), PINNIX_ANALYZE_OK_COMPLETE);
    EXPECT_EQ(sources(), (std::vector<std::string>{"l:example.orgtrue"}));
    // a later esp list rebuilds the script against it
    ASSERT_EQ(load("esp", "10.0.0.0/8\n"), PINNIX_LOAD_OK);
    EXPECT_EQ(analyze(k_message), PINNIX_ANALYZE_OK_COMPLETE);
    // The address is now false, so the second esp list replaced the first instead of adding to it,
    // while the suffix from the wpl list is still in use.
    EXPECT_EQ(sources(), (std::vector<std::string>{"l:example.orgfalse"}));
}

TEST_F(ChipotleDriver, FailedLoadsKeepTheLastGoodScript) {
    ASSERT_EQ(load("clfv2", "function chipotle_end() cp.signature('good') end\n"), PINNIX_LOAD_OK);
    EXPECT_EQ(load("clfv2", "function chipotle_end(\n"), PINNIX_LOAD_LIST_ERRORS);
    // This one parses but never finishes. The top level of a script runs while it loads, under the
    // same limit of 4096 instructions, so the load ends with an error instead of hanging.
    EXPECT_EQ(load("clfv2", "while true do end\n"), PINNIX_LOAD_LIST_ERRORS);
    ASSERT_EQ(load_log.reports.size(), 2u);
    EXPECT_EQ(load_log.reports[1].find("instruction limit (4096) reached during clf initialization at line"), 0u)
        << load_log.reports[1];
    // Emptied so that the count and the index below refer to the esp load alone.
    load_log = {};
    EXPECT_EQ(load("esp", "10.0.0.1\n10.0.0.1\nnot an address\n"), PINNIX_LOAD_LIST_ERRORS);
    ASSERT_EQ(load_log.reports.size(), 1u);
    EXPECT_EQ(load_log.reports[0], "malformed line");
    EXPECT_EQ(load_log.lines[0], 3u);
    EXPECT_EQ(analyze(k_message), PINNIX_ANALYZE_OK_COMPLETE);
    EXPECT_EQ(sources(), (std::vector<std::string>{"good:"}));
}

TEST_F(ChipotleDriver, AnAuthenticatedPrecompiledScriptSurvivesRebuilds) {
    // This compile just serves to get bytecode, so it runs without tables, lists, hooks or a load
    // context. The length 49 covers the text with its newline but not the terminating zero.
    chipotle_clf *clf = chipotle_import_clf(vq_string{"function chipotle_end() cp.signature('kept') end\n", 49},
                                            nullptr, nullptr, false, nullptr, nullptr, nullptr);
    ASSERT_NE(clf, nullptr);
    // Copied with an explicit length, since bytecode may contain zero bytes, and before the free
    // below releases the original.
    std::string bytecode(clf->bytecode.data, clf->bytecode.len);
    chipotle_clf_free(clf);
    // The flag applies to this one load. The esp load further down uses the plain callbacks, so
    // the rebuild it causes has to accept the stored bytecode without being told again.
    const pinnix_load_callbacks authenticated = {.error = on_load_report, .authenticated = true};
    vq_string t{bytecode.data(), bytecode.size()};
    ASSERT_EQ(pinnix_instance_load_list(instance, pinnix_list_type_find("clfv2"), false, &t, &authenticated, &load_log),
              PINNIX_LOAD_OK);
    // the stored script was accepted when it came in: later lists and settings rebuild it
    ASSERT_EQ(load("esp", "10.0.0.0/8\n"), PINNIX_LOAD_OK);
    uint8_t on = 1;
    ASSERT_TRUE(pinnix_instance_set_setting(instance, pinnix_setting_find("chipotle_profiling"), &on));
    EXPECT_EQ(analyze(k_message), PINNIX_ANALYZE_OK_COMPLETE);
    EXPECT_EQ(sources(), (std::vector<std::string>{"kept:"}));
}

TEST_F(ChipotleDriver, ProfilingReportsTimings) {
    ASSERT_EQ(load("clfv2", "function chipotle_end() cp.signature('timed') end\n"), PINNIX_LOAD_OK);
    uint8_t on = 1;
    ASSERT_TRUE(pinnix_instance_set_setting(instance, pinnix_setting_find("chipotle_profiling"), &on));
    EXPECT_EQ(analyze(k_message), PINNIX_ANALYZE_OK_COMPLETE);
    EXPECT_EQ(sources(), (std::vector<std::string>{"timed:"}));
    ASSERT_FALSE(messages.empty());
    // A find result of 0 means the message begins with this text. The timing message is looked for
    // at the end of the list, so others may come before it.
    EXPECT_EQ(messages.back().find("instruction count: "), 0u) << messages.back();
}

// The example rules of rules/ on a sample, their tables included.
std::string file_text(const std::string &path) {
    // Binary mode keeps the line ends as they are in the file. A file that cannot be opened gives
    // an empty string.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST_F(ChipotleDriver, ExampleRulesReadTheirTables) {
    const std::string rules = std::string(TARVIK_SOURCE_DIR) + "/rules/";
    // The script is last, so the other three are already in the instance when it is compiled. The
    // list kind is the text after the last dot, for example esp from example.esp.
    for (const char *name : {"example.wpl", "example.cdfv1", "example.esp", "example.clfv2"}) {
        std::string kind = strrchr(name, '.') + 1;
        ASSERT_EQ(load(kind.c_str(), file_text(rules + name)), PINNIX_LOAD_OK) << name;
    }
    EXPECT_EQ(analyze(file_text(std::string(TARVIK_SOURCE_DIR) + "/samples/03-html-links.eml")),
              PINNIX_ANALYZE_OK_COMPLETE);
    std::vector<std::string> got = sources();
    // The three signatures are searched for one by one, so the rules may make others as well and
    // in a different order.
    EXPECT_NE(std::find(got.begin(), got.end(), "known_sender:partner"), got.end());
    EXPECT_NE(std::find(got.begin(), got.end(), "listed_url:example.com"), got.end());
    EXPECT_NE(std::find(got.begin(), got.end(), "linked_domains:2"), got.end());
    pinnix_category_view applied = pinnix_analysis_content_categories(analysis);
    ASSERT_EQ(applied.count, 1u);
    EXPECT_EQ(str(applied.items[0]->full_name), "Commerce:Newsletter");
}

}  // namespace
