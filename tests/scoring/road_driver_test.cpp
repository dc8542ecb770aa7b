// The road through the real bootstrap and analysis driver, with a version-14 fake host giving
// the message, its header edits and its KV data, and a stand-in chipotle entity hook that looks
// at the run and reports signatures and content categories.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "analysis/pinnix_analysis.h"
#include "analysis/pinnix_analyze.h"
#include "analysis/pinnix_chipotle_hooks.h"
#include "analysis/pinnix_instance.h"
#include "analysis/pinnix_kv_data.h"
#include "analysis/pinnix_registry.h"
#include "analysis/pinnix_run.h"
#include "config/cfe_startup.h"
#include "config/cfg_pin.h"
#include "include/tarvik.h"
#include "scoring/bootstrap.h"
#include "scoring/engine_state.h"
#include "scoring/header_writer.h"
#include "scoring/result.h"
#include "scoring/road.h"
#include "scoring/scoring_services.h"
#include "scoring/thread_state.h"
#include "tests/config/cfe_support.h"
#include "tests/host/fake_host.h"
#include "tests/test_support.h"

using namespace cfe_test;

using tarvik_test::read_file;

namespace {

// ---- The fake host's message and KV data ----

struct FakeKv {
    // The iterator hands out pointers into these strings, so the list must not change while a
    // message is being scored.
    std::vector<std::pair<std::string, std::string>> pairs;
};

// A cursor over a FakeKv it does not own; next is the index of the pair handed out next. It is
// made by kv_iter_begin and deleted by kv_iter_free.
struct FakeIter {
    const FakeKv *kv;
    size_t next;
};

// What the driver sees as an opaque message pointer. Tests fill data and edits; record is derived
// from them on request, and user_data is the one cell the driver may park with the message.
struct FakeMessage {
    std::string data;
    std::vector<host_header_edit_t> edits;
    host_message_t record{};
    void *user_data = nullptr;
};

FakeMessage *fm(void *msg) {
    return static_cast<FakeMessage *>(msg);
}

// Answers 0 for each message: the tests supply headers, body and KV data but no envelope.
int no_envelope(void *) {
    return 0;
}
// Fills the record anew on each call, because tests change data and edits after making the message
// and copying or moving it would leave old pointers behind. The returned pointer is good for as
// long as the message itself.
const host_message_t *message_record(void *msg) {
    FakeMessage *m = fm(msg);
    m->record.data = m->data.data();
    m->record.size = m->data.size();
    // The data() of an empty vector need not be null, so "no edits" is written out as null with a
    // count of 0.
    m->record.header_edits = m->edits.empty() ? nullptr : m->edits.data();
    m->record.header_edit_count = static_cast<uint32_t>(m->edits.size());
    return &m->record;
}
// Stores the cell without owning it; score() checks that it is null again once the analysis is
// over.
void set_user_data(void *msg, void *cell) {
    fm(msg)->user_data = cell;
}
void *get_user_data(void *msg) {
    return fm(msg)->user_data;
}
void *kv_iter_begin(void *kv) {
    return new FakeIter{static_cast<const FakeKv *>(kv), 0};
}
void kv_iter_free(void *it) {
    delete static_cast<FakeIter *>(it);
}
// Hands out pointers into the pair, not copies, and moves on. There is no bounds check, so
// kv_iter_done has to be asked before each call. The length goes along, so a value may be empty.
void kv_iter_next(void *it, const char **key, const char **value, uint32_t *length) {
    auto *i = static_cast<FakeIter *>(it);
    const auto &p = i->kv->pairs[i->next++];
    *key = p.first.c_str();
    *value = p.second.data();
    *length = static_cast<uint32_t>(p.second.size());
}
// For an empty list 0 >= 0 holds at once, so kv_iter_next is not reached.
int kv_iter_done(void *it) {
    auto *i = static_cast<FakeIter *>(it);
    return i->next >= i->kv->pairs.size();
}

// Starts from the shared version-14 table and replaces only the calls that need a FakeMessage or a
// FakeKv behind them.
host_sdi_v14_t host_table() {
    host_sdi_v14_t t = fake_host::table_v14();
    t.envelope_present = no_envelope;
    t.message_record = message_record;
    t.set_user_data = set_user_data;
    t.get_user_data = get_user_data;
    t.kv_iter_begin = kv_iter_begin;
    t.kv_iter_free = kv_iter_free;
    t.kv_iter_next = kv_iter_next;
    t.kv_iter_done = kv_iter_done;
    return t;
}

// ---- The stand-in chipotle hook ----

struct Probe {
    // behaviour
    int signatures = 0;  // reported at the first entity
    // Borrowed pointers: the categories must live until the analysis has ended, which the
    // ContentCategories fixture ensures by holding them as members.
    std::vector<pinnix_content_category *> categories;
    bool halt_after = false;
    bool fail_after = false;
    // what it saw
    int calls = 0;
    // Counts signatures the run accepted, so it stays below signatures when a limit halts the
    // loop.
    int reported = 0;
    // Whole header lines, line ends included, as they stand once the host's edits have been
    // applied.
    std::vector<std::string> headers;
    std::vector<std::string> input_names;
    std::vector<std::string> cvt_names;
};
// The hook receives no pointer of the test's own, so this global links the two: a test sets the
// behaviour fields before score() and reads the rest afterwards. score() does not reset it; a test
// that scores twice and checks it again assigns a new Probe in between.
Probe g_probe;

// A null slot, a null list and an empty list all give no names, so callers cannot tell "never
// made" from "made but empty".
std::vector<std::string> kv_names(pinnix_kv_data **slot) {
    std::vector<std::string> names;
    if (!slot || !*slot) return names;
    pinnix_kv_data_iterator *it = nullptr;
    if (pinnix_kv_data_iterator_new(*slot, &it) != 0) return names;
    const char *name = nullptr;
    const void *value = nullptr;
    int32_t length = 0;
    while (pinnix_kv_data_iterator_next(it, &name, &value, &length) == 0) names.emplace_back(name);
    pinnix_kv_data_iterator_free(it);
    return names;
}

// Called once per entity, but only the first call looks at the run and reports; later calls just
// add to the count. Returning false fails the analysis, while pinnix_run_halt ends the run without
// an error.
bool chipotle_entity(pinnix_run *run, flexproc_entity_run *) {
    if (g_probe.calls++ > 0) return true;
    const pinnix_header_array &headers = run->analysis->headers.headers;
    for (uint64_t i = 0; i < headers.count; ++i)
        g_probe.headers.emplace_back(headers.items[i].whole.data, headers.items[i].whole.len);
    g_probe.input_names = kv_names(run->options ? run->options->input_data : nullptr);
    g_probe.cvt_names = kv_names(run->options ? run->options->cvt_data : nullptr);
    // The signature that reaches a limit is still accepted and counted; the halted flag then ends
    // the loop. With a limit of 3 and five wanted, i = 0, 1 and 2 are reported.
    for (int i = 0; i < g_probe.signatures && !run->halted; ++i) {
        std::string name = "CHIPOTLESIG" + std::to_string(i);
        pinnix_signature signature;
        pinnix_signature_init_texts(&signature, PINNIX_ENGINE_CHIPOTLE, name.c_str(), "source", "rule");
        if (!pinnix_run_chipotle_signature(run, &signature, nullptr)) return false;
        ++g_probe.reported;
    }
    for (pinnix_content_category *c : g_probe.categories)
        if (!pinnix_run_chipotle_category(run, c, nullptr)) return false;
    if (g_probe.halt_after) pinnix_run_halt(run);
    // The failure comes after everything has been reported, so a test can show that reported
    // categories are dropped when the analysis fails.
    return !g_probe.fail_after;
}

// The hooks not named here are left empty.
constexpr pinnix_run_hooks k_chipotle = {.entity = chipotle_entity};

// ---- Services and check callbacks ----

int g_stats = 0, g_tracked = 0, g_second_callback = 0;
// Switches final_callback on for one test; SetUp turns it off again.
bool g_set_final = false;

void stats_standin(const VQ_Tarv_MsgStats *) {
    ++g_stats;
}
int track_standin(VQ_Tarv_MsgStats *, void *) {
    ++g_tracked;
    return 0;
}
// Registered ahead of second_callback, whose counter therefore shows whether the callbacks go on
// after the final flag is set.
void final_callback(void *, VQ_Tarv_MsgStats *r) {
    if (g_set_final) r->final = 1;
}
void second_callback(void *, VQ_Tarv_MsgStats *) {
    ++g_second_callback;
}

// Copies each item by its length, so the strings stay usable after the record is freed.
std::vector<std::string> texts(const vq_string_list &list) {
    std::vector<std::string> out;
    for (size_t i = 0; i < list.count; ++i) out.emplace_back(list.items[i].data, list.items[i].len);
    return out;
}

class RoadDriver : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        capture_logs();
        // Static, like the host table below, because only addresses are handed over and both must
        // outlive this function.
        static scoring_services services{};
        services.stats_add_message = stats_standin;
        services.sigtrack_append_message = track_standin;
        scoring_services_install(&services);
        static host_sdi_v14_t table;
        table = host_table();
        // The host table goes in before bootstrap; the answer 14 confirms the version that was
        // offered.
        ASSERT_EQ(TARVIK_BOOT_SDI(14, &table), 14);
        // The directory does not exist, and bootstrap is still expected to answer 0.
        ASSERT_EQ(VQ_Tarv_bootstrap_initialization("/nonexistent-tarvik", nullptr, nullptr, 0), 0);
        ASSERT_TRUE(pinnix_run_record_install(PINNIX_ENGINE_CHIPOTLE, &k_chipotle));
        // The hit counts below are the stand-in's alone: no mishmash fingerprint of the body.
        ASSERT_TRUE(pinnix_run_record_install(PINNIX_ENGINE_MISHMASH, nullptr));
        // The order of these two registrations matters: second_callback has to run after the one
        // that may set the final flag.
        check_callback_register(final_callback);
        check_callback_register(second_callback);
    }
    static void TearDownTestSuite() {
        // Takes out the hook, then the engine and the configuration, and only then the services
        // and the host table they were started with.
        pinnix_run_record_install(PINNIX_ENGINE_CHIPOTLE, nullptr);
        scoring_shutdown();
        *cfe_bootstrap_flag() = 0;
        cfe_shutdown();
        scoring_services_install(nullptr);
        TARVIK_BOOT_SDI(14, nullptr);
        stop_capture();
    }
    void SetUp() override {
        g_probe = Probe{};
        g_stats = g_tracked = g_second_callback = 0;
        g_set_final = false;
        clear_logs();
        // score() begins by freeing the record, so it has to be initialised before the first call.
        msgstats_init(&record, nullptr, 0, nullptr);
    }
    void TearDown() override {
        msgstats_free(&record);
        for (const char *key : {"favor analysis over speed", "debug msg mbox"})
            commit_one(CFE_SRC_USER, key, nullptr, false);
        // Cleared in the source it was set through; the two keys above are user settings.
        commit_one(CFE_SRC_ACF, "engine signature limits", nullptr, false);
    }

    // "engine signature limits" comes from downloaded configuration only.
    void set(const char *key, const char *value, uint32_t source = CFE_SRC_USER) {
        ASSERT_EQ(commit_one(source, key, value, false).result, CFE_OK) << key;
    }

    // Scores the message in mode (a fresh record each time) under a new pin.
    void score(FakeMessage &message, uint32_t mode = MSGSTATS_MODE_MESSAGE, FakeKv *kv = nullptr) {
        // Pointers a test took from the record of an earlier score() are dead after this line.
        msgstats_free(&record);
        msgstats_init(&record, nullptr, 0, nullptr);
        record.mode = mode;
        // Each call takes its own pin, so a setting committed between two calls applies to the
        // second. The pin must cover the whole analysis.
        cfg_pin_enter();
        analyse_message(&message, nullptr, kv, &record, 1);
        cfg_pin_leave();
        EXPECT_EQ(message.user_data, nullptr);  // the body-offset cell was released
    }

    VQ_Tarv_MsgStats record;
};

// The headers have to end with a line end, since only the blank line and a short body are added.
// The default gives three headers, the N = 3 of the edit test.
FakeMessage plain(const char *headers = "A: 1\r\nB: 2\r\nC: 3\r\n") {
    FakeMessage m;
    m.data = std::string(headers) + "\r\nbody text\r\n";
    return m;
}

// Keeps the caller's pointer, so the text must outlive the message; the tests pass string
// literals. The length leaves out the terminating zero.
host_header_edit_t edit(const char *text, uint32_t op) {
    return host_header_edit_t{text, strlen(text), op};
}

// T counts the accepted top insertions and N is the number of headers the message came with, here
// 3. Edits run one after the other, each on the list the previous one left.
TEST_F(RoadDriver, HeaderEditsInOrder) {
    FakeMessage m = plain();
    m.edits = {
        edit("X-Top1: t1\r\n", HOST_HEADER_EDIT_INSERT_TOP),     // index 0, T = 1
        edit("X-End: e\r\n", HOST_HEADER_EDIT_APPEND),           // after C
        edit("b: replaced\r\n", HOST_HEADER_EDIT_REPLACE),       // B found from T on
        edit("X-Top2: t2\r\n", HOST_HEADER_EDIT_INSERT_TOP),     // index 1, T = 2
        edit("no colon here\r\n", HOST_HEADER_EDIT_INSERT_TOP),  // refused: T stays 2
        edit("X-New: n\r\n", HOST_HEADER_EDIT_REPLACE),          // absent: at N + T = 5
        edit("X-Top1: again\r\n", HOST_HEADER_EDIT_REPLACE),     // the search starts at T: absent
        edit("X-Odd: o\r\n", 3),                                 // unknown operation
        edit("not a header\r\n", HOST_HEADER_EDIT_REPLACE),      // does not parse
    };
    score(m);
    // After the two top insertions, the append and the replacement the list is Top1, Top2, A, b,
    // C, End. X-New goes in at index 5, before End. The second X-Top1 is also absent from index 2
    // on and goes in at 5 too, which pushes X-New to 6.
    std::vector<std::string> expected = {"X-Top1: t1\r\n",  "X-Top2: t2\r\n", "A: 1\r\n",
                                         "b: replaced\r\n", "C: 3\r\n",       "X-Top1: again\r\n",
                                         "X-New: n\r\n",    "X-End: e\r\n"};
    EXPECT_EQ(g_probe.headers, expected);
    // Refused and unknown edits are skipped without failing the analysis.
    EXPECT_EQ(record.complete, 1u);
}

TEST_F(RoadDriver, NoEditsLeaveTheHeaders) {
    FakeMessage m = plain();
    score(m);
    std::vector<std::string> expected = {"A: 1\r\n", "B: 2\r\n", "C: 3\r\n"};
    EXPECT_EQ(g_probe.headers, expected);
}

// The test is a case-sensitive prefix: "cvt" and "cvtx" match. "cv" is too short, "xcvt" has the
// letters in the wrong place, and "CVT" and "Cvtz" differ in case.
TEST_F(RoadDriver, KvItemsSplitOnCvt) {
    FakeMessage m = plain();
    FakeKv kv;
    kv.pairs = {{"cvt", "1"}, {"CVT", "2"}, {"cvtx", "3"}, {"cv", "4"}, {"xcvt", "5"}, {"Cvtz", "6"}};
    score(m, MSGSTATS_MODE_MESSAGE, &kv);
    std::vector<std::string> cvt = {"cvt", "cvtx"};
    std::vector<std::string> input = {"CVT", "cv", "xcvt", "Cvtz"};
    EXPECT_EQ(g_probe.cvt_names, cvt);
    EXPECT_EQ(g_probe.input_names, input);

    // Each list is made at its first item only.
    g_probe = Probe{};
    kv.pairs = {{"CVT", "2"}};
    score(m, MSGSTATS_MODE_MESSAGE, &kv);
    EXPECT_TRUE(g_probe.cvt_names.empty());
    EXPECT_EQ(g_probe.input_names, std::vector<std::string>{"CVT"});
    g_probe = Probe{};
    // An empty value still makes an item: the name alone decides, and the length 0 is passed on.
    kv.pairs = {{"cvtd", ""}};
    score(m, MSGSTATS_MODE_MESSAGE, &kv);
    EXPECT_EQ(g_probe.cvt_names, std::vector<std::string>{"cvtd"});
    EXPECT_TRUE(g_probe.input_names.empty());
}

// Blanks around the value are dropped, then it must start with "<" and end with ">"; "<>" is the
// shortest that passes. The header name matches in either case but only as a whole, and the first
// of two good ids is taken.
TEST_F(RoadDriver, MessageIdTakenOnlyInAngleBrackets) {
    struct Case {
        const char *headers;
        const char *id;  // null: none
    } cases[] = {
        {"Message-ID:   <id1@example>  \r\n", "<id1@example>"},
        {"message-id: <a@x>\r\nMessage-ID: <b@x>\r\n", "<a@x>"},
        {"Message-ID: id@example\r\n", nullptr},
        {"Message-ID: <open@example\r\n", nullptr},
        {"Message-ID: close@example>\r\n", nullptr},
        {"Message-ID:   \r\n", nullptr},
        {"X-Message-ID: <x@example>\r\n", nullptr},
        {"Message-ID: <>\r\n", "<>"},
    };
    for (const Case &c : cases) {
        // Names the headers of the failing case, as the checks below are shared by all of them.
        SCOPED_TRACE(c.headers);
        FakeMessage m = plain(c.headers);
        // score() starts from a fresh record, so an id from the previous case cannot stand in for
        // a missing one.
        score(m);
        if (c.id)
            EXPECT_STREQ(record.message_id, c.id);
        else
            EXPECT_EQ(record.message_id, nullptr);
    }
}

TEST_F(RoadDriver, DebugMailboxGetsTheEditedMessage) {
    // A writable array, because mkdtemp replaces the XXXXXX in place.
    char dir[] = "/tmp/road_driver_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/debug.mbox";
    FakeMessage m = plain("Subject: one\r\n");
    m.edits = {edit("X-Edit: yes\r\n", HOST_HEADER_EDIT_INSERT_TOP)};
    score(m);  // no mailbox named: nothing written
    EXPECT_TRUE(read_file(path).empty());

    set("debug msg mbox", path.c_str());
    score(m);
    std::string written = read_file(path);
    // A match at position 0 means the file starts with the mbox separator line.
    EXPECT_EQ(written.rfind("From ", 0), 0u);
    // The leading line break and the unbroken sequence show that the inserted header stands first
    // among the headers, with the original ones and the body after it.
    EXPECT_NE(written.find("\nX-Edit: yes\r\nSubject: one\r\n\r\nbody text\r\n"), std::string::npos)
        << written;

    commit_one(CFE_SRC_USER, "debug msg mbox", nullptr, false);
    score(m);
    // An unchanged file shows that clearing the setting stops the writing; a further message would
    // have made it longer.
    EXPECT_EQ(read_file(path), written);
    // The file goes first, since rmdir removes only an empty directory.
    unlink(path.c_str());
    rmdir(dir);
}

// In sender mode the halt is the planned end, so the record still counts as complete. The same
// kind of halt in message mode leaves complete at 0, as KeptWhenTheRunHalts checks.
TEST_F(RoadDriver, SenderScoringHaltsBeforeTheEntities) {
    FakeMessage m = plain("Message-ID: <s@example>\r\n");
    score(m, MSGSTATS_MODE_SENDER);
    EXPECT_EQ(g_probe.calls, 0);
    EXPECT_EQ(record.complete, 1u);
    EXPECT_STREQ(record.message_id, "<s@example>");  // the headers and body steps still ran
    // Code 2910 is the line logged for a failed analysis, so the halt must not be reported as a
    // failure.
    EXPECT_TRUE(lines_with_code(2910).empty());

    score(m, MSGSTATS_MODE_MESSAGE);
    EXPECT_GT(g_probe.calls, 0);
    EXPECT_EQ(record.complete, 1u);
}

TEST_F(RoadDriver, EngineLimitStopsChipotleAfterItsThirdSignature) {
    FakeMessage m = plain();
    g_probe.signatures = 5;
    score(m);
    // Without a limit all five go through and land among the unscored hits.
    EXPECT_EQ(g_probe.reported, 5);
    EXPECT_EQ(record.unscored_hit_count, 5u);
    EXPECT_EQ(record.engine_limit_reached, 0u);
    EXPECT_EQ(record.complete, 1u);

    set("engine signature limits", "22:3", CFE_SRC_ACF);
    g_probe = Probe{};
    g_probe.signatures = 5;
    score(m);
    // In "22:3" the 22 is the type chipotle hits carry and 3 the number allowed. The third
    // signature is kept and halts the call, so the last name is CHIPOTLESIG2, counted from 0.
    EXPECT_EQ(g_probe.reported, 3);
    ASSERT_EQ(record.unscored_hit_count, 3u);
    EXPECT_STREQ(record.unscored_hits[2].name, "CHIPOTLESIG2");
    EXPECT_EQ(record.unscored_hits[2].type, 22u);
    EXPECT_EQ(record.engine_limit_reached, 1u);
    // Being cut short by a limit leaves the record incomplete, though the hits made so far are
    // kept.
    EXPECT_EQ(record.complete, 0u);
    EXPECT_GT(g_probe.calls, 1);  // chipotle goes on with the next entity

    // A limit of 0 never stops it; a limit for another engine leaves chipotle alone.
    set("engine signature limits", "22:0 8:1", CFE_SRC_ACF);
    g_probe = Probe{};
    g_probe.signatures = 5;
    score(m);
    EXPECT_EQ(g_probe.reported, 5);
    EXPECT_EQ(record.engine_limit_reached, 0u);
}

// The same limit with the engine's own record and a real clfv2 script: five signatures at the
// header entity, one at the body. The limit counts per entity: the halt stops the header call at
// its third signature, and the body call runs.
TEST_F(RoadDriver, EngineLimitStopsARealScript) {
    // Loads the text as the clfv2 list of the running instance, so the script stays in force for
    // later tests until another load replaces it.
    auto load_script = [](const std::string &text) {
        vq_string list{text.data(), text.size()};
        return pinnix_instance_load_list(engine_instance.load(), pinnix_list_type_find("clfv2"), false, &list,
                                         nullptr, nullptr);
    };
    // the stand-in record and a script without functions come back however the test ends
    struct Restore {
        std::function<int(const std::string &)> load;
        ~Restore() {
            load("-- no functions\n");
            pinnix_run_record_install(PINNIX_ENGINE_CHIPOTLE, &k_chipotle);
        }
    } restore{load_script};
    ASSERT_TRUE(pinnix_run_record_install(PINNIX_ENGINE_CHIPOTLE, &pinnix_chipotle_run_hooks));
    ASSERT_EQ(load_script("function chipotle_entity_headers() for i = 1, 5 do cp.signature('s' .. i) end end\n"
                          "function chipotle_entity_mimepart() cp.signature('body') end\n"),
              PINNIX_LOAD_OK);
    FakeMessage m = plain();
    score(m);
    // Five from the header call and one from the body call.
    EXPECT_EQ(record.unscored_hit_count, 6u);
    EXPECT_EQ(record.engine_limit_reached, 0u);
    EXPECT_EQ(record.complete, 1u);

    set("engine signature limits", "22:3", CFE_SRC_ACF);
    score(m);
    // s1, s2 and s3 from the header call, then the body's one, which puts the body at index 3.
    ASSERT_EQ(record.unscored_hit_count, 4u);
    EXPECT_STREQ(record.unscored_hits[2].name, "eVpArkEID5jzhp8hmhU4");  // "s3:"
    EXPECT_STREQ(record.unscored_hits[3].name, "TtHyZbk2EZLLal6SO1h8");  // "body:"
    EXPECT_EQ(record.unscored_hits[2].type, 22u);
    EXPECT_EQ(record.engine_limit_reached, 1u);
    EXPECT_EQ(record.complete, 0u);
}

// A script's error text (CR LF and markup included) reaches the host's signature record as it
// is, but neither the header line nor the XML form; a rule name shown in the header is cleaned.
TEST_F(RoadDriver, ScriptErrorTextsStayInTheirRecords) {
    auto load_script = [](const std::string &text) {
        vq_string list{text.data(), text.size()};
        return pinnix_instance_load_list(engine_instance.load(), pinnix_list_type_find("clfv2"), false, &list,
                                         nullptr, nullptr);
    };
    struct Restore {
        std::function<int(const std::string &)> load;
        ~Restore() {
            load("-- no functions\n");
            pinnix_run_record_install(PINNIX_ENGINE_CHIPOTLE, &k_chipotle);
        }
    } restore{load_script};
    ASSERT_TRUE(pinnix_run_record_install(PINNIX_ENGINE_CHIPOTLE, &pinnix_chipotle_run_hooks));
    // The doubled backslashes leave the escapes to the script, which turns them into a real CR LF
    // and a real quote inside the error text.
    ASSERT_EQ(load_script("function chipotle_entity_headers() cp.signature('named', 'x') "
                          "error('bad\\r\\nX-Injected: <b>&\\\" c=9') end\n"),
              PINNIX_LOAD_OK);
    FakeMessage m = plain();
    score(m);
    // One hit is the script's own signature and the other is made from the error that follows it.
    ASSERT_EQ(record.unscored_hit_count, 2u);
    char *header = analysis_header_write_with(&record, 0, 0, 1, 0, 0, ANALYSIS_HEADER_DEFAULT_MAX, 0);
    ASSERT_NE(header, nullptr);
    std::string line = header;
    VQ_Tarv_Free(header);
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
    EXPECT_EQ(line.find("Injected"), std::string::npos) << line;
    // The added blank lets the search match the item even when it is the last one on the line.
    EXPECT_NE((line + " ").find(" a=6agqIlNAt2dh2Umj0gsx:22 "), std::string::npos) << line;  // ERROR:RUN, no text
    EXPECT_NE(line.find(":22:named"), std::string::npos) << line;

    VQ_Tarv_Result *result = result_build(&record);
    ASSERT_NE(result, nullptr);
    bool found = false;
    for (uint32_t i = 0; i < result->signature_count; ++i) {
        const VQ_Tarv_Signature &sig = result->signatures[i];
        // A search rather than a comparison, since the script's error call may put its position in
        // front of the text. CR LF and markup must be found unchanged.
        if (sig.type == 22 && sig.text && strstr(sig.text, "bad\r\nX-Injected: <b>&\" c=9")) found = true;
    }
    EXPECT_TRUE(found);
    char *xml = VQ_Tarv_Serialize_Result(result);
    ASSERT_NE(xml, nullptr);
    // Looks for a plain word, which escaping would not alter, so an escaped copy of the error text
    // would be found as well.
    EXPECT_EQ(std::string(xml).find("Injected"), std::string::npos) << xml;
    VQ_Tarv_Free(xml);
    VQ_Tarv_Free_Result(result);
}

TEST_F(RoadDriver, AFinalFlagSkipsTheAnalysisButNotStatisticsOrTracking) {
    FakeMessage m = plain("Message-ID: <f@example>\r\n");
    // Stays on for both calls below; only the setting changes between them.
    g_set_final = true;
    score(m);
    EXPECT_EQ(g_second_callback, 0);
    EXPECT_EQ(g_probe.calls, 0);
    EXPECT_EQ(record.message_id, nullptr);  // the body step never ran
    EXPECT_EQ(record.complete, 0u);
    EXPECT_EQ(g_stats, 1);
    EXPECT_EQ(g_tracked, 1);

    set("favor analysis over speed", "yes");
    // With the setting on, the final flag no longer stops the second callback or the analysis. The
    // statistics and tracking counters go from 1 to 2, once per message either way.
    score(m);
    EXPECT_EQ(g_second_callback, 1);
    EXPECT_GT(g_probe.calls, 0);
    EXPECT_STREQ(record.message_id, "<f@example>");
    EXPECT_EQ(record.complete, 1u);
    EXPECT_EQ(g_stats, 2);
    EXPECT_EQ(g_tracked, 2);
}

// Adds a parent category and its child and has the hook report both, so tests can follow the texts
// into the record.
class ContentCategories : public RoadDriver {
  protected:
    void SetUp() override {
        // Has to come first: it replaces g_probe, which would wipe the categories set at the end.
        RoadDriver::SetUp();
        top.name = {"Spam", 4};
        top.abbreviation = {"sp", 2};
        // Without a parent the full texts are the category's own; the child's full texts put the
        // parent's in front, as in "Spam:Phish".
        top.full_name = top.name;
        top.full_abbreviation = top.abbreviation;
        top.parent = nullptr;
        top.children = {nullptr, 0};
        top.text = nullptr;
        child.name = {"Phish", 5};
        child.abbreviation = {"ph", 2};
        child.full_name = {"Spam:Phish", 10};
        child.full_abbreviation = {"sp:ph", 5};
        child.parent = &top;
        child.children = {nullptr, 0};
        child.text = nullptr;
        // The child is listed before its parent, so a copy made in tree order would fail the order
        // check.
        g_probe.categories = {&child, &top};
    }
    pinnix_content_category top;
    pinnix_content_category child;
};

TEST_F(ContentCategories, CopiedInListOrder) {
    FakeMessage m = plain();
    score(m);
    EXPECT_EQ(texts(record.cc_full_abbreviations), (std::vector<std::string>{"sp:ph", "sp"}));
    EXPECT_EQ(texts(record.cc_full_names), (std::vector<std::string>{"Spam:Phish", "Spam"}));
    // The copies are the record's own, terminated texts.
    ASSERT_EQ(record.cc_full_names.count, 2u);
    EXPECT_NE(record.cc_full_names.items[0].data, child.full_name.data);
    // Index 10 is the length of "Spam:Phish", where the terminating zero must stand.
    EXPECT_EQ(record.cc_full_names.items[0].data[10], '\0');
    EXPECT_TRUE(lines_with_code(2911).empty());
}

TEST_F(ContentCategories, KeptWhenTheRunHalts) {
    // The hook halts only after reporting both categories, so the copying has to happen for halted
    // runs too.
    g_probe.halt_after = true;
    FakeMessage m = plain();
    score(m);
    EXPECT_EQ(texts(record.cc_full_abbreviations), (std::vector<std::string>{"sp:ph", "sp"}));
    EXPECT_EQ(record.complete, 0u);  // halted outside sender scoring
}

TEST_F(ContentCategories, NoneAfterAFailedAnalysis) {
    g_probe.fail_after = true;
    FakeMessage m = plain();
    score(m);
    // The hook did report both categories before it failed, so empty lists show that a failed
    // analysis passes none on.
    EXPECT_EQ(record.cc_full_abbreviations.count, 0u);
    EXPECT_EQ(record.cc_full_names.count, 0u);
    auto lines = lines_with_code(2910);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].facility, "SIGNATURES");
    EXPECT_EQ(lines[0].text, std::string("analysis failed with result: ") +
                                 pinnix_analyze_disposition_name(PINNIX_ANALYZE_ERROR_INTERNAL));
    // Statistics and tracking still run once after a failure.
    EXPECT_EQ(g_stats, 1);
    EXPECT_EQ(g_tracked, 1);
}

TEST_F(ContentCategories, NoneWithoutCategories) {
    g_probe.categories.clear();
    FakeMessage m = plain();
    score(m);
    // A null item pointer shows that nothing is allocated when no category was reported.
    EXPECT_EQ(record.cc_full_abbreviations.items, nullptr);
    EXPECT_EQ(record.cc_full_names.count, 0u);
}

}  // namespace
