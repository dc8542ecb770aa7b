// Configuration engine over an injected row table: sources and precedence, the pre-check, the
// per-key commit with fallback, keep-on-error and masking, the generation list, lookups, the
// configuration report and the dump.
#include "config/cfe_engine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/config/cfe_support.h"

using namespace cfe_test;

namespace {

// Each source is a single bit, which lets the same constants serve as one source, as an entry of a
// precedence list and as part of a mask such as U | D. The mask 63 used below covers all five.
constexpr uint32_t D = CFE_SRC_DEFAULT, F = CFE_SRC_FILE, U = CFE_SRC_USER, A = CFE_SRC_ACF,
                   O = CFE_SRC_OVERRIDE;

// The names spell the order, highest rank first, and each list ends with 0. Position alone decides
// the rank: kOUFAD puts the user above ACF and kOAUFD the reverse, while the bit values play no
// part. A source missing from a list cannot bring its value into force for that row.
constexpr uint32_t kOAUFD[] = {O, A, U, F, D, 0};
constexpr uint32_t kOUFAD[] = {O, U, F, A, D, 0};
constexpr uint32_t kOAD[] = {O, A, D, 0};
constexpr uint32_t kOUFD[] = {O, U, F, D, 0};
constexpr uint32_t kUFD[] = {U, F, D, 0};
constexpr uint32_t kFUD[] = {F, U, D, 0};
constexpr uint32_t kUD[] = {U, D, 0};
constexpr uint32_t kUF[] = {U, F, 0};

// Every call a handler receives.
struct Call {
    int kind;
    std::string row;
    // Kept only for comparing addresses. The table may have been swept by the time the journal is
    // read, so it must not be dereferenced through this pointer.
    const cfg_table_t *table;
    int32_t live;
    std::string value;
    uint32_t source;
    size_t error_size;
    int level;
    std::string facility;
};

// One list for the whole process, created on first use. The fixture clears it before each of its
// tests, and tests clear it again right before the step whose calls they want to see alone.
std::vector<Call> &journal() {
    static std::vector<Call> calls;
    return calls;
}

// The text field each test row keeps its value in.
using TextField = char *cfg_table_t::*;
// Declared ahead to break a circle: text_handler calls it, its definition needs g_rows and
// kRowCount, and g_rows names text_handler.
TextField field_of(const cfe_param_t *row);

// Lets the value choose the outcome. Text beginning with bad gives a syntax error, unusable a bad
// value, warn a warning, unchanged a no-change answer, and other text is accepted. The call is
// journaled before anything is judged, so refused calls appear as well.
cfe_result text_handler(int kind, const cfe_param_t *row, cfg_table_t *table, cfe_parse_req_t *req,
                        char *error_text, size_t error_size) {
    journal().push_back(Call{kind, row->name, table, req ? req->live : -1,
                             req && req->value ? req->value : "<null>", req ? req->source : 0, error_size,
                             req ? req->level : -1, req && req->facility ? req->facility : "<null>"});
    TextField field = field_of(row);
    switch (kind) {
        case CFE_PARSE:
        case CFE_VALIDATE: {
            if (!req->value) return CFE_NULL_VALUE;
            // The refusals return before the field is touched. The test of kept errors depends on
            // this: after good and then bad file, the generation must still say good.
            if (strncmp(req->value, "bad", 3) == 0) {
                vq_snprintf(error_text, error_size, "bad text \"%s\"", req->value);
                return CFE_SYNTAX_ERROR;
            }
            if (strcmp(req->value, "unusable") == 0) {
                vq_snprintf(error_text, error_size, "not acceptable");
                return CFE_BAD_VALUE;
            }
            // Validation shares the checks above with parsing and stops here, so it never writes
            // to the table.
            if (kind == CFE_VALIDATE) return CFE_OK;
            // The field owns its string. The table is often a copy that already holds the previous
            // generation's value, which has to be freed before it is replaced.
            free(table->*field);
            table->*field = vq_strdup(req->value);
            // The field keeps the text as given while the request gets the canonical spelling: for
            // Yes the table holds Yes and normalised is canon:Yes. The string is handed over
            // through the request and not freed here.
            if (strcmp(row->name, "norm key") == 0) {
                std::string canon = std::string("canon:") + req->value;
                req->normalised = vq_strdup(canon.c_str());
            }
            if (strcmp(req->value, "unchanged") == 0) return CFE_NO_CHANGE;
            return strcmp(req->value, "warn") == 0 ? CFE_OK_WARNING : CFE_OK;
        }
        case CFE_RESET:
            free(table->*field);
            // Cleared after the free, since a later parse or reset frees the same field again.
            table->*field = nullptr;
            return CFE_OK;
        case CFE_COPY:
            // Here table is the source and req->dest the target. The target gets a string of its
            // own, because each generation frees its fields separately.
            req->dest->*field = vq_strdup(table->*field);
            return CFE_OK;
        case CFE_DUMP:
            log_message(req->level, req->facility, 9999, "(cfgid=%lu) Parameter: %s=%s",
                        static_cast<unsigned long>(table->cfgid), row->name,
                        table->*field ? table->*field : "<null>");
            return CFE_OK;
        default:
            return CFE_OK;
    }
}

// Turns one text into two switches by looking for substrings, and sets both on each parse, so a
// new value fully replaces the old: proxy auth switches whitelist exclusion off again. It writes
// nothing to the journal, which is why the counts of journaled calls below expect kRowCount - 1.
cfe_result exclude_handler(int kind, const cfe_param_t *, cfg_table_t *table, cfe_parse_req_t *req, char *,
                           size_t) {
    switch (kind) {
        case CFE_PARSE:
            table->exclude_whitelist = strstr(req->value, "whitelist") != nullptr;
            table->exclude_proxy_auth = strstr(req->value, "proxy auth") != nullptr;
            return CFE_OK;
        case CFE_RESET:
            table->exclude_whitelist = table->exclude_proxy_auth = 0;
            return CFE_OK;
        case CFE_COPY:
            req->dest->exclude_whitelist = table->exclude_whitelist;
            req->dest->exclude_proxy_auth = table->exclude_proxy_auth;
            return CFE_OK;
        default:
            return CFE_OK;
    }
}

// Not const, because the engine writes flags, current_source and current_value into the rows.
// Positions matter: field_of pairs rows with fields by index, and tests address alpha key as
// g_rows[0] and keep key as g_rows[3]. A 1 in the last column goes with rows whose values are
// masked in logs and reports.
cfe_param_t g_rows[] = {
    {1, "alpha key", "alpha default", "CORE", text_handler, kOAUFD, 0, 0, nullptr, 0},
    {2, "beta key", nullptr, "CORE", text_handler, kOUFAD, 0, 0, nullptr, 0},
    {3, "gamma key", "g", "STATS", text_handler, kOAD, 0, 0, nullptr, 0},
    {4, "keep key", nullptr, "MICROUPDATE", text_handler, kUFD, CFE_FLAG_KEEP_ON_ERROR, 0, nullptr, 0},
    {5, "short key", nullptr, "CORE", text_handler, kOAUFD, CFE_FLAG_SHORT_ERROR, 0, nullptr, 0},
    {6, "immutable key", "im", "CORE", text_handler, kUFD, CFE_FLAG_IMMUTABLE, 0, nullptr, 0},
    {7, "old key", nullptr, "CORE", text_handler, kOAUFD, CFE_FLAG_DEPRECATED, 0, nullptr, 0},
    {8, "secret key", nullptr, "MICROUPDATE", text_handler, kUFD, 0, 0, nullptr, 1},
    {9, "norm key", nullptr, "CORE", text_handler, kOAUFD, 0, 0, nullptr, 0},
    {10, "file first key", nullptr, "MICROUPDATE", text_handler, kFUD, 0, 0, nullptr, 0},
    {11, "exclude from stats reports", "", "STATS", exclude_handler, kOUFD, 0, 0, nullptr, 0},
    {12, "whitelist", nullptr, "WL", text_handler, kUD, 0x144, 0, nullptr, 0},
    {13, "http proxy basic auth", nullptr, "MICROUPDATE", text_handler, kUFD, 0, 0, nullptr, 1},
    {14, "http proxy ntlm auth", nullptr, "MICROUPDATE", text_handler, kUFD, 0, 0, nullptr, 1},
    {15, "plain key", nullptr, "CORE", text_handler, kOAUFD, 0, 0, nullptr, 0},
    {16, "user file key", nullptr, "CORE", text_handler, kUF, 0, 0, nullptr, 0},
};
constexpr size_t kRowCount = sizeof(g_rows) / sizeof(g_rows[0]);

// The index is the distance of row from the start of g_rows, so row has to point into that array;
// a row of some other table would give a meaningless index. The assertion on the size stops the
// build when a row is added without a field.
TextField field_of(const cfe_param_t *row) {
    static const TextField fields[] = {
        &cfg_table_t::customer_id,
        &cfg_table_t::mu_hostname,
        &cfg_table_t::tracking_hostname,
        &cfg_table_t::local_address_text,
        &cfg_table_t::fx_stall_config,
        &cfg_table_t::var_directory,
        &cfg_table_t::debug_msg_mbox,
        &cfg_table_t::proxy_basic_credentials,
        &cfg_table_t::mu_signature_type,
        &cfg_table_t::stats_path_protected,
        &cfg_table_t::ipstats_path_protected,
        &cfg_table_t::sigtrack_path_protected,
        &cfg_table_t::proxy_ntlm_credentials,
        &cfg_table_t::proxy_basic_header,
        &cfg_table_t::stats_host_protected,
        &cfg_table_t::sigtrack_update_path_protected,
    };
    static_assert(sizeof(fields) / sizeof(fields[0]) == kRowCount);
    return fields[row - g_rows];
}

// The text a key has in the current generation.
std::string generation_text(const char *key) {
    // Reads what a user of the published table would see, as opposed to current_text, which gives
    // the value recorded for the row. The two can differ, for instance after a refused value that
    // is kept. The text is copied before the table goes back, since an unpinned table may be swept
    // by a later commit.
    cfg_table_t *t = nullptr;
    if (cfg_table_borrow(&t) != 0) return "<no generation>";
    const cfe_param_t *row = cfe_find_row(key);
    std::string s = !row ? "<no row>" : t->*field_of(row) ? t->*field_of(row) : "<null>";
    cfg_table_return(t);
    return s;
}

uint32_t current_cfgid() {
    cfg_table_t *t = nullptr;
    if (cfg_table_borrow(&t) != 0) return 0xFFFFFFFFu;
    uint32_t id = t->cfgid;
    cfg_table_return(t);
    return id;
}

int32_t references(const cfg_table_t *t) {
    int32_t n = -1;
    vq_sem_getvalue(t->references, &n);
    return n;
}

class ConfigEngine : public ::testing::Test {
  protected:
    // Capture starts before the engine and ends after it, so lines logged while starting or
    // stopping are caught too. Tests that stop the engine themselves rely on a second stop in
    // TearDown doing no harm.
    void SetUp() override {
        capture_logs();
        journal().clear();
        ASSERT_EQ(cfe_engine_start(g_rows, kRowCount, "/etc/tarvik", '/'), 0);
    }
    void TearDown() override {
        cfe_engine_stop();
        stop_capture();
    }
};

// Names exist for single sources only. A combination such as 3, default and file together, gets
// the unknown name and the letter -, as does a bit beyond the five. Zero stands for a value that
// comes from no source at all and is named Code.
TEST(ConfigNames, SourceNamesAndLetters) {
    struct Case {
        uint32_t kind;
        const char *name;
        char letter;
    } cases[] = {
        {0, "Code", '-'},
        {1, "Default Cfg", 'd'},
        {2, "Cfg File", 'c'},
        {4, "User Cfg", 'u'},
        {8, "ACF Cfg", 'a'},
        {16, "Override Cfg", 'l'},
        {32, "Unknown Cfg Source", '-'},
        {3, "Unknown Cfg Source", '-'},
        {0xFFFFFFFFu, "Unknown Cfg Source", '-'},
    };
    for (const Case &c : cases) {
        EXPECT_STREQ(cfg_source_name(c.kind), c.name) << c.kind;
        EXPECT_EQ(cfg_source_letter(c.kind), c.letter) << c.kind;
    }
}

// The external code is a mapping of its own and not one to one: results 6 and 10 both become 8,
// while 0 and 1 both become 0. Result 12 has no name but does have an external code, 10. Numbers
// outside the known range, here 13 and -1, fall back to 2.
TEST(ConfigNames, ResultNamesAndExternalCodes) {
    struct Case {
        int code;
        const char *name;
        uint32_t external;
    } cases[] = {
        {0, "Ok", 0},
        {1, "No change in parameter", 0},
        {2, "Ok with warning", 1},
        {3, "Unknown config error", 2},
        {4, "Bad key", 4},
        {5, "Deprecated parameter", 9},
        {6, "Bad config source", 8},
        {7, "NULL value", 7},
        {8, "Syntax error", 5},
        {9, "Bad value", 6},
        {10, "Immutable", 8},
        {11, "Operation failed", 3},
        {12, "Unknown config error", 10},
        {13, "Unknown config error", 2},
        {-1, "Unknown config error", 2},
    };
    for (const Case &c : cases) {
        EXPECT_STREQ(cfe_result_name(c.code), c.name) << c.code;
        EXPECT_EQ(cfe_external_result(c.code), c.external) << c.code;
    }
}

// A value wins when its source is in the list and either nothing is in force yet or it ranks at
// least as high as the current source. Equal rank counts as a win, which lets a source replace its
// own value. A current source that is missing from the list blocks the change, and a null list
// admits nothing.
TEST(ConfigNames, PrecedenceTest) {
    struct Case {
        uint32_t item;
        const uint32_t *list;
        uint32_t current;
        bool high;
    } cases[] = {
        {U, kOAD, 0, false},    // not in the list
        {U, kUFD, 0, true},     // nothing in force yet
        {D, kUFD, 0, true},     // even the lowest
        {U, kUFD, U, true},     // same rank replaces
        {F, kUFD, U, false},    // ranked below
        {U, kUFD, F, true},     // ranked above
        {A, kOUFAD, U, false},  // ACF below the user in this list
        {A, kOAUFD, U, true},   // and above it in this one
        {U, kUFD, A, false},    // the current source is not in the list
        {O, kOAUFD, D, true},  {D, kOAUFD, O, false}, {F, kFUD, U, true}, {U, nullptr, 0, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(cfe_precedence_is_high(c.item, c.list, c.current), c.high)
            << c.item << " over " << c.current;
}

TEST(ConfigNames, RefusalsListsAndKeyCase) {
    for (int code = -1; code <= 13; ++code) {
        const bool went_through = code == CFE_OK || code == CFE_NO_CHANGE || code == CFE_OK_WARNING ||
                                  code == CFE_DEPRECATED || code == CFE_LOW_PRECEDENCE;
        EXPECT_EQ(cfe_result_is_refusal(code), !went_through) << code;
    }
    EXPECT_TRUE(cfe_precedence_lists(kOUFAD, A));
    EXPECT_TRUE(cfe_precedence_lists(kOUFAD, D));
    EXPECT_FALSE(cfe_precedence_lists(kOAD, U));
    EXPECT_FALSE(cfe_precedence_lists(nullptr, U));
    EXPECT_FALSE(cfe_precedence_lists(kOAD, 0));  // the terminator is no entry
    char key[] = "Micro-Update PORT \xC4";
    cfe_lower_key(key);
    EXPECT_STREQ(key, "micro-update port \xC4");  // ASCII letters only
    cfe_lower_key(nullptr);
}

TEST(ConfigItems, NewAndRelease) {
    cfg_item_t *a = cfg_item_new("Some Key", "v");
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->key, "Some Key");
    EXPECT_STREQ(a->value, "v");
    EXPECT_EQ(a->normalised, nullptr);
    EXPECT_EQ(a->source, 0u);
    EXPECT_EQ(a->enabled, 1);
    EXPECT_EQ(a->extra_flags, 0u);
    EXPECT_EQ(a->result, 0);
    EXPECT_STREQ(a->reason, "");
    // cfg_item_release takes the address of the pointer and clears it, while cfg_item_free takes
    // the pointer itself, so the caller's variable must not be used afterwards. Both accept null.
    cfg_item_release(&a);
    EXPECT_EQ(a, nullptr);

    cfg_item_t *b = cfg_item_new_src("k", nullptr, U, 0x2);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->value, nullptr);
    EXPECT_EQ(b->source, U);
    EXPECT_EQ(b->extra_flags, 0x2u);
    cfg_item_free(b);
    cfg_item_free(nullptr);
    cfg_item_release(nullptr);
}

TEST(ConfigItems, StoreInsertLowercasesSoTwoSpellingsCannotBothStand) {
    vq_hashtable store{};
    ASSERT_EQ(cfe_store_init(&store, 10, true), 0);
    cfg_item_t *first = cfg_item_new("Enable Read-Only", "yes");
    // Insertion lowers the key inside the item itself, and lookup compares exactly. A caller of
    // cfe_store_find therefore has to pass the lower-case spelling; the original one no longer
    // matches.
    ASSERT_EQ(cfe_store_insert(&store, first), 0);
    EXPECT_STREQ(first->key, "enable read-only");
    EXPECT_EQ(cfe_store_find(&store, "enable read-only"), first);
    EXPECT_EQ(cfe_store_find(&store, "Enable Read-Only"), nullptr);

    cfg_item_t *second = cfg_item_new("ENABLE READ-ONLY", "no");
    // A refused insert leaves the item with the caller, who must free it. An accepted one belongs
    // to the store and goes with vq_hashtable_free.
    EXPECT_EQ(cfe_store_insert(&store, second), VQ_HT_EXISTS);
    cfg_item_free(second);

    std::string long_key(51, 'k');
    cfg_item_t *too_long = cfg_item_new(long_key.c_str(), "v");
    EXPECT_EQ(cfe_store_insert(&store, too_long), VQ_HT_BAD_ARGUMENT);
    cfg_item_free(too_long);
    std::string max_key(50, 'k');
    EXPECT_EQ(cfe_store_insert(&store, cfg_item_new(max_key.c_str(), "v")), 0);
    cfg_item_t *no_key = cfg_item_new(nullptr, "v");
    EXPECT_EQ(cfe_store_insert(&store, no_key), VQ_HT_BAD_ARGUMENT);
    cfg_item_free(no_key);
    EXPECT_EQ(store.entry_count, 2u);
    vq_hashtable_free(&store);
}

TEST_F(ConfigEngine, FirstGeneration) {
    cfg_table_t *t = nullptr;
    ASSERT_EQ(cfg_table_borrow(&t), 0);
    EXPECT_EQ(t->cfgid, 0u);
    EXPECT_EQ(t->link, nullptr);
    EXPECT_EQ(t->log_levels.forward_threshold, 6);
    EXPECT_EQ(t->log_levels.level_cap, 6);
    EXPECT_STREQ(t->config_dir, "/etc/tarvik");
    EXPECT_EQ(t->separator, '/');
    EXPECT_EQ(t->customer_id, nullptr);
    EXPECT_EQ(references(t), 1);
    cfg_table_return(t);
    // Reading t after returning it works because the current generation stays alive with no
    // readers; a count of 0 alone does not free it.
    EXPECT_EQ(references(t), 0);
    for (size_t i = 0; i < kRowCount; ++i) {
        EXPECT_EQ(g_rows[i].current_source, 0u);
        EXPECT_EQ(g_rows[i].current_value, nullptr);
        EXPECT_EQ(cfe_find_row(g_rows[i].name), &g_rows[i]);
    }
    EXPECT_EQ(cfe_find_row("Alpha Key"), nullptr);  // the index compares exactly
}

TEST_F(ConfigEngine, EveryKeyUnknownStillPublishes) {
    Request r;
    cfg_item_t *a = r.add("no such key", "1");
    cfg_item_t *b = r.add("", "2");
    // A key of null, as a store built by hand may hold.
    cfg_item_t *c = cfg_item_new(nullptr, "3");
    ASSERT_EQ(vq_hashtable_insert(r.store(), "x", 1, &c), 0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(r.commit(U), CFE_OK_WARNING);
    EXPECT_EQ(current_cfgid(), 1u);
    EXPECT_EQ(a->result, CFE_BAD_KEY);
    EXPECT_STREQ(a->reason, "Unknown key \"no such key\" specified in \"User Cfg\"");
    EXPECT_EQ(a->enabled, 0);
    EXPECT_STREQ(b->reason, "Unknown key \"<empty>\" specified in \"User Cfg\"");
    EXPECT_STREQ(c->reason, "Unknown key \"<null>\" specified in \"User Cfg\"");
    EXPECT_TRUE(
        logged(HOST_LOG_WARNING, 2617,
               "Skipping parameter because: Unknown key \"no such key\" specified in \"User Cfg\" (1)"));
    EXPECT_TRUE(logged(HOST_LOG_DEBUG, 2001,
                       "Skipping key \"alpha key\" from \"User Cfg\" because no such new_param (error 1)"));
    EXPECT_EQ(lines_with_code(2001).back().text.rfind("Inserted cfg(1, addr=0x", 0), 0u);

    // An empty request publishes as well; ACF refusals are only debug lines.
    clear_logs();
    Outcome acf = commit_one(A, "nothing here", "1", false);
    EXPECT_EQ(acf.commit, CFE_OK_WARNING);
    EXPECT_TRUE(
        logged(HOST_LOG_DEBUG, 2617,
               "Skipping parameter because: Unknown key \"nothing here\" specified in \"ACF Cfg\" (1)"));
    Request empty;
    EXPECT_EQ(empty.commit(U), CFE_OK);
    EXPECT_EQ(current_cfgid(), 3u);
    cfe_engine_lock();
    // A null store is accepted like an empty one and still makes a generation, the fourth.
    // cfe_commit is called directly here, with the engine lock taken around it.
    EXPECT_EQ(cfe_commit(nullptr, U, true), CFE_OK);
    cfe_engine_unlock();
    EXPECT_EQ(current_cfgid(), 4u);
}

// gamma key has the list kOAD, so user and file are both absent. The reason text follows the same
// pattern for both, but the results differ: CFE_BAD_KEY from the pre-check for the user,
// CFE_LOW_PRECEDENCE for the file, each with its own log code.
TEST_F(ConfigEngine, UserMayNotSetKeyWithoutUserSource) {
    Outcome o = commit_one(U, "gamma key", "1");
    EXPECT_EQ(o.commit, CFE_OK_WARNING);
    EXPECT_EQ(o.result, CFE_BAD_KEY);
    EXPECT_EQ(o.reason, "Unknown key \"gamma key\" specified in \"User Cfg\"");
    EXPECT_EQ(current_source("gamma key"), 0u);
    // The file is not in this list either, but the pre-check only knows the user rule: the
    // precedence test refuses it instead.
    Outcome f = commit_one(F, "gamma key", "1");
    EXPECT_EQ(f.result, CFE_LOW_PRECEDENCE);
    EXPECT_EQ(f.reason, "Unknown key \"gamma key\" specified in \"Cfg File\"");
    EXPECT_TRUE(
        logged(HOST_LOG_WARNING, 2847,
               "Skipping parameter because: Unknown key \"gamma key\" specified in \"Cfg File\" (1)"));
    EXPECT_EQ(stored(F, "gamma key"), "<none>");
}

// Equal rank is high enough, so the second value replaces the first everywhere: in the row, in the
// store of the user source and in the published table.
TEST_F(ConfigEngine, SameSourceReplacesItsValue) {
    EXPECT_EQ(commit_one(U, "alpha key", "one").result, CFE_OK);
    EXPECT_TRUE(logged(HOST_LOG_INFO, 2055, "Committed key \"alpha key\" from \"User Cfg\" value=one"));
    Outcome o = commit_one(U, "alpha key", "two");
    EXPECT_EQ(o.commit, CFE_OK);
    EXPECT_EQ(o.result, CFE_OK);
    EXPECT_EQ(o.reason, "");
    EXPECT_EQ(current_text("alpha key"), "two");
    EXPECT_EQ(current_source("alpha key"), U);
    EXPECT_EQ(stored(U, "alpha key"), "two");
    EXPECT_EQ(generation_text("alpha key"), "two");
    EXPECT_TRUE(logged(HOST_LOG_DEBUG, 2001, "res=\"Ok\" key=\"alpha key\" ERR=  value=two"));
}

// In kOUFAD the user ranks above ACF, so the ACF value is checked and stored but not applied. That
// stored copy is what makes the fallback possible: when the user value is withdrawn, the engine
// takes the next listed source that has one. A null value is how a source withdraws.
TEST_F(ConfigEngine, AcfBelowUserIsKeptAndComesIntoForceWhenUserWithdraws) {
    ASSERT_EQ(commit_one(U, "beta key", "from user").result, CFE_OK);
    clear_logs();
    journal().clear();
    Outcome acf = commit_one(A, "beta key", "from acf", false);
    EXPECT_EQ(acf.commit, CFE_OK_WARNING);
    EXPECT_EQ(acf.result, CFE_LOW_PRECEDENCE);
    EXPECT_EQ(acf.reason, "Manipulating low-precedence key");
    EXPECT_EQ(stored(A, "beta key"), "from acf");
    EXPECT_EQ(current_text("beta key"), "from user");
    EXPECT_EQ(generation_text("beta key"), "from user");
    EXPECT_TRUE(lines_with_code(2651).empty());
    EXPECT_TRUE(lines_with_code(2055).empty());
    // The low value was only parsed on the scratch table.
    int parses = 0;
    for (const Call &c : journal())
        if (c.kind == CFE_PARSE && c.row == "beta key") {
            ++parses;
            EXPECT_EQ(c.live, 0);
            EXPECT_EQ(c.value, "from acf");
        }
    EXPECT_EQ(parses, 1);

    clear_logs();
    Outcome withdraw = commit_one(U, "beta key", nullptr);
    EXPECT_EQ(withdraw.commit, CFE_OK);
    EXPECT_EQ(withdraw.result, CFE_OK);
    EXPECT_EQ(current_text("beta key"), "from acf");
    EXPECT_EQ(current_source("beta key"), A);
    EXPECT_EQ(generation_text("beta key"), "from acf");
    EXPECT_EQ(stored(U, "beta key"), "<none>");
    EXPECT_TRUE(logged(HOST_LOG_INFO, 2621, "Removed key \"beta key\" from \"User Cfg\""));
    EXPECT_TRUE(logged(HOST_LOG_INFO, 2055, "Committed key \"beta key\" from \"ACF Cfg\" value=from acf"));
    // The user withdrew; nobody overrode the user.
    EXPECT_TRUE(lines_with_code(2000).empty());
}

// alpha key uses kOAUFD, where ACF ranks above the user, the reverse of beta key. Log code 2000
// appears when ACF displaces a user value; a later user value is stored without being used and
// gets 2651 instead of 2055.
TEST_F(ConfigEngine, UserBelowAcfIsLoggedAsLowPrecedence) {
    ASSERT_EQ(commit_one(U, "alpha key", "user one").result, CFE_OK);
    clear_logs();
    ASSERT_EQ(commit_one(A, "alpha key", "acf", false).result, CFE_OK);
    EXPECT_TRUE(
        logged(HOST_LOG_INFO, 2000, "User/API-supplied key \"alpha key\" overridden by network config"));
    EXPECT_EQ(current_source("alpha key"), A);
    clear_logs();
    Outcome o = commit_one(U, "alpha key", "user two");
    EXPECT_EQ(o.result, CFE_LOW_PRECEDENCE);
    EXPECT_EQ(o.reason, "Manipulating low-precedence key");
    EXPECT_TRUE(
        logged(HOST_LOG_INFO, 2651,
               "Accepted (but not using) low-precedence key \"alpha key\" from \"User Cfg\" value=user two"));
    EXPECT_EQ(stored(U, "alpha key"), "user two");
    EXPECT_EQ(generation_text("alpha key"), "acf");

    // A refused low value is not kept.
    Outcome bad = commit_one(U, "alpha key", "bad low");
    EXPECT_EQ(bad.result, CFE_SYNTAX_ERROR);
    EXPECT_EQ(stored(U, "alpha key"), "user two");

    // Withdrawing the low value removes it from the store only.
    clear_logs();
    Outcome w = commit_one(U, "alpha key", nullptr);
    EXPECT_EQ(w.result, CFE_LOW_PRECEDENCE);
    EXPECT_TRUE(logged(HOST_LOG_INFO, 2660, "Removed low-precedence key \"alpha key\" from \"User Cfg\""));
    EXPECT_EQ(stored(U, "alpha key"), "<none>");
    EXPECT_EQ(current_text("alpha key"), "acf");
}

// A low value from the file is treated differently from a low value of the user. The user's is
// stored for later; the file's is refused as an unknown key, disabled and not stored, so it is not
// there to fall back on.
TEST_F(ConfigEngine, FileBelowCurrentSourceIsRefusedAsUnknownKey) {
    ASSERT_EQ(commit_one(U, "alpha key", "user").result, CFE_OK);
    clear_logs();
    Outcome o = commit_one(F, "alpha key", "file");
    EXPECT_EQ(o.commit, CFE_OK_WARNING);
    EXPECT_EQ(o.result, CFE_LOW_PRECEDENCE);
    EXPECT_EQ(o.reason, "Unknown key \"alpha key\" specified in \"Cfg File\"");
    EXPECT_EQ(o.enabled, 0);
    EXPECT_TRUE(
        logged(HOST_LOG_WARNING, 2847,
               "Skipping parameter because: Unknown key \"alpha key\" specified in \"Cfg File\" (1)"));
    EXPECT_EQ(stored(F, "alpha key"), "<none>");
    EXPECT_EQ(current_text("alpha key"), "user");
}

// The keep flag helps the file value but not the user value here. A refused file value is recorded
// in row and store though the result is still an error, while a refused user value is not stored
// and the file stays in force.
TEST_F(ConfigEngine, KeepOnErrorRecordsRefusedFileValueAndStillFails) {
    ASSERT_EQ(commit_one(F, "keep key", "good").result, CFE_OK);
    clear_logs();
    Outcome file = commit_one(F, "keep key", "bad file");
    EXPECT_EQ(file.commit, CFE_OK_WARNING);
    EXPECT_EQ(file.result, CFE_SYNTAX_ERROR);
    EXPECT_EQ(file.reason, "Error in key \"keep key\" from \"Cfg File\" (bad text \"bad file\")");
    EXPECT_TRUE(
        logged(HOST_LOG_ERR, 2052, "Error in key \"keep key\" from \"Cfg File\" (bad text \"bad file\")"));
    EXPECT_EQ(current_text("keep key"), "bad file");
    EXPECT_EQ(current_source("keep key"), F);
    EXPECT_EQ(stored(F, "keep key"), "bad file");
    EXPECT_EQ(generation_text("keep key"), "good");  // the handler stored nothing

    clear_logs();
    Outcome user = commit_one(U, "keep key", "bad user");
    EXPECT_EQ(user.commit, CFE_OK_WARNING);
    EXPECT_EQ(user.result, CFE_SYNTAX_ERROR);
    EXPECT_EQ(user.reason, "Unable to commit key \"keep key\" from \"User Cfg\" (bad text \"bad user\")");
    EXPECT_TRUE(lines_with_code(2055).empty());
    EXPECT_EQ(current_text("keep key"), "bad file");
    EXPECT_EQ(stored(U, "keep key"), "<none>");
}

TEST_F(ConfigEngine, HandlerRefusalsAndTheirTexts) {
    Outcome short_text = commit_one(U, "short key", "bad short");
    EXPECT_EQ(short_text.result, CFE_SYNTAX_ERROR);
    // This row's flag trims the reason in the item to the handler's own text, while the log line
    // keeps the full sentence with key and source.
    EXPECT_EQ(short_text.reason, "bad text \"bad short\"");
    EXPECT_TRUE(logged(HOST_LOG_ERR, 2051,
                       "Unable to commit key \"short key\" from \"User Cfg\" (bad text \"bad short\")"));
    EXPECT_TRUE(logged(HOST_LOG_DEBUG, 2001,
                       "res=\"Syntax error\" key=\"short key\" ERR=bad text \"bad short\"  value=bad short"));

    Outcome bad_value = commit_one(U, "alpha key", "unusable");
    EXPECT_EQ(bad_value.result, CFE_BAD_VALUE);
    EXPECT_EQ(bad_value.reason, "Unable to commit key \"alpha key\" from \"User Cfg\" (not acceptable)");
    EXPECT_EQ(current_source("alpha key"), 0u);

    // A warning is accepted and not passed on.
    Outcome warn = commit_one(U, "alpha key", "warn");
    EXPECT_EQ(warn.commit, CFE_OK);
    EXPECT_EQ(warn.result, CFE_OK);
    EXPECT_EQ(current_text("alpha key"), "warn");

    // Refusals of other keys in the same request do not stop the rest.
    Request r;
    cfg_item_t *good = r.add("plain key", "fine");
    cfg_item_t *bad = r.add("norm key", "bad one");
    // One refused key turns the result of the whole commit into CFE_OK_WARNING, while the accepted
    // key is published all the same.
    EXPECT_EQ(r.commit(U), CFE_OK_WARNING);
    EXPECT_EQ(good->result, CFE_OK);
    EXPECT_EQ(bad->result, CFE_SYNTAX_ERROR);
    EXPECT_EQ(generation_text("plain key"), "fine");
}

TEST_F(ConfigEngine, NoChangeIsAcceptedAndNotPassedOn) {
    // The handler answers CFE_NO_CHANGE, yet the item ends with CFE_OK; the original answer shows
    // in the debug line.
    Outcome o = commit_one(U, "alpha key", "unchanged");
    EXPECT_EQ(o.commit, CFE_OK);
    EXPECT_EQ(o.result, CFE_OK);
    EXPECT_EQ(current_text("alpha key"), "unchanged");
    EXPECT_TRUE(logged(HOST_LOG_DEBUG, 2001,
                       "res=\"No change in parameter\" key=\"alpha key\" ERR=  value=unchanged"));
}

// kUF ends without the default source, so a default value is refused on precedence even though
// nothing is in force. The row stays without a source until file or user give a value.
TEST_F(ConfigEngine, KeyWithoutDefaultSourceWaitsForFileOrUser) {
    Outcome d = commit_one(D, "user file key", "from defaults", false);
    EXPECT_EQ(d.result, CFE_LOW_PRECEDENCE);
    EXPECT_EQ(current_source("user file key"), 0u);
    EXPECT_EQ(current_text("user file key"), "<null>");
    EXPECT_EQ(generation_text("user file key"), "<null>");
    Outcome none = commit_one(D, "user file key", nullptr, false);
    EXPECT_EQ(none.result, CFE_LOW_PRECEDENCE);
    EXPECT_EQ(current_source("user file key"), 0u);
    EXPECT_EQ(commit_one(F, "user file key", "from file").result, CFE_OK);
    EXPECT_EQ(current_source("user file key"), F);
    EXPECT_EQ(generation_text("user file key"), "from file");
}

TEST_F(ConfigEngine, NormalisedValueIsRecorded) {
    Request r;
    // The handler returns a canonical spelling beside the value, and the engine uses it where the
    // value is recorded or shown: item, row, store, log and report. In the report the colon
    // becomes %3A, because a bare colon separates source letter and value.
    cfg_item_t *item = r.add("norm key", "Yes");
    EXPECT_EQ(r.commit(U), CFE_OK);
    EXPECT_STREQ(item->normalised, "canon:Yes");
    EXPECT_EQ(current_text("norm key"), "canon:Yes");
    EXPECT_EQ(stored(U, "norm key"), "canon:Yes");
    EXPECT_TRUE(logged(HOST_LOG_INFO, 2055, "Committed key \"norm key\" from \"User Cfg\" value=canon:Yes"));
    EXPECT_EQ(report_line(report(63), "norm key"), "norm key=u:canon%3AYes");
}

TEST_F(ConfigEngine, ImmutableAfterStartAndDeprecatedKeys) {
    EXPECT_EQ(commit_one(U, "immutable key", "before").result, CFE_OK);
    // The immutable flag takes effect only once the engine counts as started; before that the same
    // key is accepted.
    cfe_set_started(true);
    EXPECT_TRUE(cfe_is_started());
    clear_logs();
    Outcome o = commit_one(U, "immutable key", "after");
    EXPECT_EQ(o.result, CFE_IMMUTABLE);
    EXPECT_EQ(o.reason, "Key \"immutable key\" from \"User Cfg\" no longer mutable");
    EXPECT_TRUE(
        logged(HOST_LOG_WARNING, 2618,
               "Skipping parameter because: Key \"immutable key\" from \"User Cfg\" no longer mutable (2)"));
    EXPECT_TRUE(
        logged(HOST_LOG_DEBUG, 2001,
               "Skipping key \"immutable key\" from \"User Cfg\" because of previous handling issues"));
    EXPECT_EQ(current_text("immutable key"), "before");
    // Withdrawing is refused as well.
    EXPECT_EQ(commit_one(U, "immutable key", nullptr).result, CFE_IMMUTABLE);

    // A deprecated key is skipped for both sources tried here, and the log level depends on the
    // source: debug for the default, warning for the file.
    Outcome old = commit_one(D, "old key", "x");
    EXPECT_EQ(old.result, CFE_DEPRECATED);
    EXPECT_EQ(old.reason, "Key \"old key\" from \"Default Cfg\" has been deprecated");
    EXPECT_TRUE(
        logged(HOST_LOG_DEBUG, 2619,
               "Skipping parameter because: Key \"old key\" from \"Default Cfg\" has been deprecated (3)"));
    Outcome old_file = commit_one(F, "old key", "x");
    EXPECT_EQ(old_file.result, CFE_DEPRECATED);
    EXPECT_TRUE(
        logged(HOST_LOG_WARNING, 2619,
               "Skipping parameter because: Key \"old key\" from \"Cfg File\" has been deprecated (3)"));
    EXPECT_EQ(current_source("old key"), 0u);
}

TEST_F(ConfigEngine, CapitalisedKeysAreCommittedInLowerCase) {
    Request r;
    cfg_item_t *item = r.add("Alpha KEY", "caps");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(r.commit(U), CFE_OK);
    EXPECT_STREQ(item->key, "alpha key");
    EXPECT_EQ(current_text("alpha key"), "caps");

    // A store filled without cfe_store_insert is re-keyed by the commit; of two spellings of
    // one key only one stands.
    vq_hashtable raw{};
    ASSERT_EQ(cfe_store_init(&raw, 10, true), 0);
    cfg_item_t *mixed = cfg_item_new("Plain Key", "mixed");
    cfg_item_t *other = cfg_item_new("PLAIN KEY", "other");
    cfg_item_t *lower = cfg_item_new("beta key", "lower");
    // The lengths count the key bytes without the terminator: 9 for Plain Key, 8 for beta key.
    // Inserting directly leaves the mixed-case spellings as they are, so the table holds two
    // entries for one parameter until the commit re-keys it.
    ASSERT_EQ(vq_hashtable_insert(&raw, "Plain Key", 9, &mixed), 0);
    ASSERT_EQ(vq_hashtable_insert(&raw, "PLAIN KEY", 9, &other), 0);
    ASSERT_EQ(vq_hashtable_insert(&raw, "beta key", 8, &lower), 0);
    cfe_engine_lock();
    EXPECT_EQ(cfe_commit(&raw, U, true), CFE_OK);
    cfe_engine_unlock();
    EXPECT_EQ(raw.entry_count, 2u);
    // Which of the two spellings survives is left open. The item is looked up again and its value
    // compared, instead of using mixed or other, one of which is no longer in the store.
    const cfg_item_t *kept = cfe_store_find(&raw, "plain key");
    ASSERT_NE(kept, nullptr);
    EXPECT_STREQ(kept->key, "plain key");
    EXPECT_EQ(current_text("plain key"), kept->value);
    EXPECT_EQ(current_text("beta key"), "lower");
    vq_hashtable_free(&raw);
}

// Flags passed with an item are added to the row for the life of the engine. CFE_FLAG_IMMUTABLE
// thus locks alpha key against even the override source that set it, until a stop restores the
// row's own flags.
TEST_F(ConfigEngine, ExtraFlagsMakeKeyImmutableUntilRestart) {
    Outcome o = commit_one(O, "alpha key", "forced", true, CFE_FLAG_IMMUTABLE);
    EXPECT_EQ(o.result, CFE_OK);
    EXPECT_EQ(g_rows[0].flags, static_cast<uint64_t>(CFE_FLAG_IMMUTABLE));
    cfe_set_started(true);
    EXPECT_EQ(commit_one(O, "alpha key", "again").result, CFE_IMMUTABLE);
    EXPECT_EQ(current_text("alpha key"), "forced");

    // An extra flag the row already has is not taken away by the restore.
    EXPECT_EQ(commit_one(F, "keep key", "v", true, CFE_FLAG_KEEP_ON_ERROR).result, CFE_OK);

    cfe_engine_stop();
    EXPECT_FALSE(cfe_is_started());
    EXPECT_EQ(g_rows[0].flags, 0u);
    EXPECT_EQ(g_rows[3].flags, static_cast<uint64_t>(CFE_FLAG_KEEP_ON_ERROR));
    for (size_t i = 0; i < kRowCount; ++i) {
        EXPECT_EQ(g_rows[i].current_value, nullptr) << g_rows[i].name;
        EXPECT_EQ(g_rows[i].current_source, 0u) << g_rows[i].name;
    }
    ASSERT_EQ(cfe_engine_start(g_rows, kRowCount, "/etc/tarvik", '/'), 0);
    cfe_set_started(true);
    EXPECT_EQ(commit_one(O, "alpha key", "free again").result, CFE_OK);
    EXPECT_EQ(stored(O, "alpha key"), "free again");
}

// A start on a running engine discards what the old one held: added flags are gone, the user's
// stored value is gone and generation numbers begin at 0 again.
TEST_F(ConfigEngine, StartWhileRunningStartsAfresh) {
    ASSERT_EQ(commit_one(U, "alpha key", "x", true, CFE_FLAG_IMMUTABLE).result, CFE_OK);
    ASSERT_EQ(cfe_engine_start(g_rows, kRowCount, "/other", '/'), 0);
    EXPECT_EQ(g_rows[0].flags, 0u);
    EXPECT_EQ(current_source("alpha key"), 0u);
    EXPECT_EQ(current_cfgid(), 0u);
    EXPECT_EQ(stored(U, "alpha key"), "<none>");
}

// keep key lists user, file and default, and only the user has given a value. Withdrawing it finds
// nothing to fall back on, so the row's source becomes 0 and the handler gets CFE_RESET on the new
// generation with live 1, which clears the copied text.
TEST_F(ConfigEngine, WithdrawalWithoutFallbackLeavesCode) {
    ASSERT_EQ(commit_one(U, "keep key", "v").result, CFE_OK);
    journal().clear();
    clear_logs();
    Outcome o = commit_one(U, "keep key", nullptr);
    EXPECT_EQ(o.commit, CFE_OK);
    EXPECT_EQ(o.result, CFE_OK);
    EXPECT_EQ(current_source("keep key"), 0u);
    EXPECT_STREQ(cfg_source_name(current_source("keep key")), "Code");
    EXPECT_EQ(current_text("keep key"), "<null>");
    EXPECT_EQ(generation_text("keep key"), "<null>");
    EXPECT_TRUE(logged(HOST_LOG_INFO, 2621, "Removed key \"keep key\" from \"User Cfg\""));
    bool live_reset = false;
    for (const Call &c : journal())
        if (c.kind == CFE_RESET && c.row == "keep key" && c.live == 1) live_reset = true;
    EXPECT_TRUE(live_reset);

    // A withdrawal of a value the source never gave logs no removal.
    clear_logs();
    EXPECT_EQ(commit_one(U, "keep key", nullptr).result, CFE_OK);
    EXPECT_TRUE(lines_with_code(2621).empty());

    // A refused fallback leaves nothing in force either.
    ASSERT_EQ(commit_one(F, "keep key", "bad kept").result, CFE_SYNTAX_ERROR);
    ASSERT_EQ(commit_one(U, "keep key", "user").result, CFE_OK);
    // Falling back parses the stored file value again, and it is refused again. The withdrawal
    // therefore reports a syntax error although the user value is gone, and the keep flag puts the
    // file text in force.
    Outcome w = commit_one(U, "keep key", nullptr);
    EXPECT_EQ(w.result, CFE_SYNTAX_ERROR);
    EXPECT_EQ(current_text("keep key"), "bad kept");  // kept on error, from the file
    EXPECT_EQ(current_source("keep key"), F);
}

TEST_F(ConfigEngine, PrecedenceAcrossAllFiveSources) {
    struct Step {
        uint32_t source;
        const char *value;  // null withdraws
        int result;
        uint32_t in_force;
        const char *text;  // the row's current value and the generation's text
    } steps[] = {
        {D, "d", CFE_OK, D, "d"},
        {F, "c", CFE_OK, F, "c"},
        {U, "u", CFE_OK, U, "u"},
        {A, "a", CFE_OK, A, "a"},
        {O, "o", CFE_OK, O, "o"},
        {U, "u2", CFE_LOW_PRECEDENCE, O, "o"},
        {F, "c2", CFE_LOW_PRECEDENCE, O, "o"},  // refused: the file ranks below
        {D, "d2", CFE_LOW_PRECEDENCE, O, "o"},
        {O, nullptr, CFE_OK, A, "a"},
        {A, nullptr, CFE_OK, U, "u2"},
        {U, nullptr, CFE_OK, F, "c"},
        {F, nullptr, CFE_OK, D, "d2"},
        {D, nullptr, CFE_OK, 0, "<null>"},
    };
    // Counting from 0, steps 5 to 7 offer values while the override is in force. u2 and d2 are
    // stored in place of u and d, but c2 from the file is refused, so its store still has c. The
    // withdrawals from step 8 on then uncover a, u2, c and d2 in the order of kOAUFD, and the last
    // one leaves no source.
    int n = 0;
    for (const Step &s : steps) {
        Outcome o = commit_one(s.source, "alpha key", s.value);
        EXPECT_EQ(o.result, s.result) << "step " << n;
        EXPECT_EQ(current_source("alpha key"), s.in_force) << "step " << n;
        EXPECT_EQ(current_text("alpha key"), s.text) << "step " << n;
        EXPECT_EQ(generation_text("alpha key"), s.text) << "step " << n;
        if (n == 7) {
            EXPECT_EQ(report_line(report(63), "alpha key"), "alpha key=l:o,a:a,u:u2,c:c,d:d2");
        }
        ++n;
    }
    EXPECT_EQ(report_line(report(63), "alpha key"), "alpha key=");
}

TEST_F(ConfigEngine, LiveFlagOnlyForTheNewGeneration) {
    ASSERT_EQ(commit_one(A, "alpha key", "acf", false).result, CFE_OK);
    journal().clear();
    Request r;
    r.add("alpha key", "user");   // low: validated on the scratch table
    r.add("plain key", "plain");  // high: parsed on the new generation
    ASSERT_EQ(r.commit(U), CFE_OK_WARNING);
    const cfg_table_t *next = nullptr;
    const cfg_table_t *scratch = nullptr;
    for (const Call &c : journal()) {
        if (c.kind == CFE_COPY) {
            EXPECT_EQ(c.live, 0);
        }
        if (c.kind == CFE_PARSE && c.row == "plain key") {
            EXPECT_EQ(c.live, 1);
            next = c.table;
        }
        if (c.kind == CFE_PARSE && c.row == "alpha key") {
            EXPECT_EQ(c.live, 0);
            scratch = c.table;
        }
        if (c.kind == CFE_RESET) {
            EXPECT_EQ(c.live, 0) << c.row;  // released scratch and swept tables
        }
        EXPECT_EQ(c.error_size, CFE_ERROR_SIZE);
    }
    ASSERT_NE(next, nullptr);
    ASSERT_NE(scratch, nullptr);
    EXPECT_NE(next, scratch);
    cfg_table_t *t = nullptr;
    ASSERT_EQ(cfg_table_borrow(&t), 0);
    // The table that plain key was parsed into with live 1 is the very one readers get after the
    // commit.
    EXPECT_EQ(t, next);
    cfg_table_return(t);
    size_t scratch_resets = 0;
    for (const Call &c : journal())
        if (c.kind == CFE_RESET && c.table == scratch) ++scratch_resets;
    EXPECT_EQ(scratch_resets, kRowCount - 1);  // every row but the exclusion row, which has its own handler
}

TEST_F(ConfigEngine, SecretsNeverReachLogsOrReports) {
    Outcome o = commit_one(U, "secret key", "hunter2");
    EXPECT_EQ(o.result, CFE_OK);
    EXPECT_TRUE(logged(HOST_LOG_INFO, 2054, "Committed key \"secret key\" from \"User Cfg\" value=******"));
    EXPECT_TRUE(logged(HOST_LOG_DEBUG, 2001, "res=\"Ok\" key=\"secret key\" ERR=******  value=******"));

    Outcome bad = commit_one(U, "secret key", "bad-hunter2");
    EXPECT_EQ(bad.result, CFE_SYNTAX_ERROR);
    // The error text is masked along with the value, because handlers may quote the input in it:
    // bad-hunter2 would otherwise appear in the reason and in the log.
    EXPECT_EQ(bad.reason, "Unable to commit key \"secret key\" from \"User Cfg\" (******)");
    EXPECT_TRUE(logged(HOST_LOG_ERR, 2052, "Unable to commit key \"secret key\" from \"User Cfg\" (******)"));

    // A value below the one in force.
    Outcome low = commit_one(D, "secret key", "hunter2-default");
    EXPECT_EQ(low.result, CFE_LOW_PRECEDENCE);
    EXPECT_TRUE(logged(HOST_LOG_INFO, 2650,
                       "Accepted (but not using) low-precedence key \"secret key\" from \"Default Cfg\" "
                       "value=******"));
    EXPECT_EQ(commit_one(U, "http proxy basic auth", "user:hunter2").result, CFE_OK);

    std::string text = report(63);
    EXPECT_EQ(report_line(text, "secret key"), "secret key=u:*****,d:*****");
    EXPECT_EQ(report_line(text, "http proxy basic auth"), "http proxy basic auth=u:*****");
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
    EXPECT_FALSE(any_log_contains("hunter2"));
    // The error lines did reach the ring, masked.
    std::lock_guard<std::mutex> lock(log_records().mu);
    bool ring_has_error = false;
    for (const std::string &r : log_records().ring)
        if (r.find("Unable to commit key \"secret key\"") != std::string::npos) ring_has_error = true;
    EXPECT_TRUE(ring_has_error);
}

TEST_F(ConfigEngine, LookupValue) {
    const char *value = "unset";
    uint32_t source = 99;
    EXPECT_EQ(cfe_lookup_value(63, "alpha key", &value, &source), CFE_BAD_SOURCE);
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(source, 0u);

    ASSERT_EQ(commit_one(D, "alpha key", "d").result, CFE_OK);
    ASSERT_EQ(commit_one(U, "alpha key", "u").result, CFE_OK);
    ASSERT_EQ(commit_one(A, "alpha key", "a", false).result, CFE_OK);
    struct Case {
        uint32_t mask;
        int rc;
        const char *value;
        uint32_t source;
    } cases[] = {
        {63, CFE_OK, "a", A},
        {U | D, CFE_OK, "u", U},
        {D, CFE_OK, "d", D},
        {F | O, CFE_BAD_SOURCE, nullptr, 0},
        {0, CFE_BAD_SOURCE, nullptr, 0},
    };
    for (const Case &c : cases) {
        // The mask limits the sources searched, and the highest ranked of those that hold a value
        // wins. U | D gives u although ACF is in force, and F | O finds nothing because neither
        // has a value.
        EXPECT_EQ(cfe_lookup_value(c.mask, "alpha key", &value, &source), c.rc) << c.mask;
        if (c.value)
            EXPECT_STREQ(value, c.value) << c.mask;
        else
            EXPECT_EQ(value, nullptr) << c.mask;
        EXPECT_EQ(source, c.source) << c.mask;
    }
    clear_logs();
    EXPECT_EQ(cfe_lookup_value(63, "no such key", &value, &source), CFE_BAD_KEY);
    EXPECT_TRUE(logged(HOST_LOG_ERR, 2043, "Unknown configuration key: no such key"));
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(cfe_lookup_value(63, nullptr, nullptr, nullptr), CFE_BAD_KEY);
}

TEST_F(ConfigEngine, ReportLines) {
    ASSERT_EQ(commit_one(F, "plain key", "a,b:c%").result, CFE_OK);
    ASSERT_EQ(commit_one(D, "plain key", "dflt").result, CFE_LOW_PRECEDENCE);
    ASSERT_EQ(commit_one(U, "whitelist", "rule one").result, CFE_OK);
    ASSERT_EQ(commit_one(D, "whitelist", "").result, CFE_LOW_PRECEDENCE);
    ASSERT_EQ(commit_one(U, "file first key", "x").result, CFE_OK);
    ASSERT_EQ(commit_one(F, "file first key", "y").result, CFE_OK);

    std::string text = report(63);
    // Commas separate sources and colons separate letter and value, so both are escaped inside
    // values, and the percent sign with them: a,b:c% becomes a%2Cb%3Ac%25.
    EXPECT_EQ(report_line(text, "plain key"), "plain key=c:a%2Cb%3Ac%25,d:dflt");
    // Whitelist values are written in base64, rule one as cnVsZSBvbmU=. The default was given as
    // an empty string and shows as d: with nothing behind it, unlike a source that gave no value,
    // which is left out.
    EXPECT_EQ(report_line(text, "whitelist"), "whitelist=u:cnVsZSBvbmU=,d:");
    EXPECT_EQ(report_line(text, "file first key"),
              "file first key=c:y,u:x");  // list order, not rank in force
    EXPECT_EQ(report_line(text, "old key"), "<absent>");
    EXPECT_EQ(report_line(text, "beta key"), "beta key=");
    // One line per row that is not deprecated, in table order, each ending in a newline.
    std::string expected_start =
        "alpha key=\nbeta key=\ngamma key=\nkeep key=\nshort key=\nimmutable key=\nsecret key=\n";
    EXPECT_EQ(text.compare(0, expected_start.size(), expected_start), 0) << text;
    EXPECT_EQ(text.back(), '\n');
    size_t newlines = 0;
    for (char ch : text) newlines += ch == '\n';
    EXPECT_EQ(newlines, kRowCount - 1);

    // The mask picks the sources.
    std::string files_only = report(F);
    EXPECT_EQ(report_line(files_only, "plain key"), "plain key=c:a%2Cb%3Ac%25");
    EXPECT_EQ(report_line(files_only, "whitelist"), "whitelist=");

    // A report appends to what the builder holds.
    vq_strbuilder *b = vq_strbuilder_new("head\n", 5);
    ASSERT_EQ(cfe_report_sources(b, 63), 0);
    char *all = vq_strbuilder_detach(b);
    EXPECT_EQ(std::string(all), "head\n" + text);
    free(all);
    EXPECT_EQ(cfe_report_sources(nullptr, 63), CFE_FAILED);
}

// The exclusion row is itself a parameter: its handler sets switches in the new table, and the
// report follows them. An excluded row shows <excluded> for each source in place of stars or
// base64, and the exclusion row's own line still appears.
TEST_F(ConfigEngine, ReportExclusions) {
    ASSERT_EQ(commit_one(U, "whitelist", "rule").result, CFE_OK);
    ASSERT_EQ(commit_one(D, "whitelist", "default rule").result, CFE_LOW_PRECEDENCE);
    ASSERT_EQ(commit_one(U, "http proxy ntlm auth", "dom/u:p").result, CFE_OK);
    ASSERT_EQ(commit_one(U, "exclude from stats reports", "whitelist").result, CFE_OK);
    std::string text = report(63);
    EXPECT_EQ(report_line(text, "whitelist"), "whitelist=u:<excluded>,d:<excluded>");
    EXPECT_EQ(report_line(text, "http proxy ntlm auth"), "http proxy ntlm auth=u:*****");
    EXPECT_EQ(report_line(text, "exclude from stats reports"), "exclude from stats reports=u:whitelist");

    // Parsing sets both switches anew, so the whitelist is written out again while the ntlm value
    // is now the excluded one.
    ASSERT_EQ(commit_one(U, "exclude from stats reports", "proxy auth").result, CFE_OK);
    text = report(63);
    EXPECT_EQ(report_line(text, "whitelist"), "whitelist=u:cnVsZQ==,d:ZGVmYXVsdCBydWxl");
    EXPECT_EQ(report_line(text, "http proxy ntlm auth"), "http proxy ntlm auth=u:<excluded>");
}

TEST_F(ConfigEngine, DumpCallsEveryHandlerOnTheCurrentGeneration) {
    ASSERT_EQ(commit_one(U, "alpha key", "dumped").result, CFE_OK);
    journal().clear();
    clear_logs();
    // The dump borrows the current table, calls each row's handler with CFE_DUMP and leaves the
    // writing to the handler, so 9999 is the code chosen by text_handler. The level given here
    // reaches the handler through the request.
    cfe_dump_table(HOST_LOG_DEBUG);
    size_t dumps = 0;
    for (const Call &c : journal()) {
        ASSERT_EQ(c.kind, CFE_DUMP);
        EXPECT_EQ(c.level, HOST_LOG_DEBUG);
        EXPECT_EQ(c.facility, "CONFIG");
        EXPECT_EQ(c.error_size, 1u);
        EXPECT_EQ(c.live, 0);
        ++dumps;
    }
    EXPECT_EQ(dumps, kRowCount - 1);
    EXPECT_TRUE(logged(HOST_LOG_DEBUG, 9999, "(cfgid=1) Parameter: alpha key=dumped"));
    auto lines = lines_with_code(9999);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].facility, "CONFIG");
    // The dump holds a reference only while it runs.
    cfg_table_t *t = nullptr;
    ASSERT_EQ(cfg_table_borrow(&t), 0);
    EXPECT_EQ(references(t), 1);
    cfg_table_return(t);

    cfe_engine_stop();
    clear_logs();
    cfe_dump_table(HOST_LOG_DEBUG);
    EXPECT_TRUE(logged(HOST_LOG_ERR, 2056, "Unable to borrow configuration table to print default configs"));
}

// Each commit adds a generation and sweeps those that nobody holds, sparing the one it just
// replaced. Generation 1 is pinned until near the end and survives that long. Generation 2 is
// returned at once, so it outlives commit 3 as the previous one and goes at commit 4.
TEST_F(ConfigEngine, GenerationsLiveWhilePinned) {
    cfg_table_t *pinned = nullptr;
    ASSERT_EQ(commit_one(U, "alpha key", "pinned value").result, CFE_OK);
    ASSERT_EQ(cfg_table_borrow(&pinned), 0);
    EXPECT_EQ(pinned->cfgid, 1u);
    journal().clear();

    // Freeing a table resets its rows, so a CFE_RESET in the journal for its address is taken as
    // the sign that it was swept.
    auto freed = [](const cfg_table_t *t) {
        for (const Call &c : journal())
            if (c.kind == CFE_RESET && c.table == t) {
                EXPECT_EQ(c.live, 0);
                return true;
            }
        return false;
    };

    ASSERT_EQ(commit_one(U, "alpha key", "second").result, CFE_OK);  // cfgid 2
    cfg_table_t *second = nullptr;
    ASSERT_EQ(cfg_table_borrow(&second), 0);
    cfg_table_return(second);
    ASSERT_EQ(commit_one(U, "alpha key", "third").result, CFE_OK);  // cfgid 3: 2 survives as the previous
    EXPECT_FALSE(freed(second));
    ASSERT_EQ(commit_one(U, "alpha key", "fourth").result, CFE_OK);  // cfgid 4: 2 is swept
    EXPECT_TRUE(freed(second));
    EXPECT_FALSE(freed(pinned));
    EXPECT_STREQ(pinned->customer_id, "pinned value");
    EXPECT_EQ(pinned->cfgid, 1u);
    EXPECT_EQ(references(pinned), 1);

    // The link of a kept generation points at the next newer one.
    cfg_table_t *now = nullptr;
    ASSERT_EQ(cfg_table_borrow(&now), 0);
    EXPECT_EQ(now->cfgid, 4u);
    EXPECT_EQ(now->link, nullptr);
    ASSERT_NE(pinned->link, nullptr);
    // With 2 gone, the chain runs 1, 3, 4: sweeping from the middle has to relink the older
    // neighbour.
    EXPECT_EQ(pinned->link->cfgid, 3u);
    EXPECT_EQ(pinned->link->link, now);
    cfg_table_return(now);

    cfg_table_return(pinned);
    // Returning the last pin frees nothing by itself, so the count can still be read here; the
    // sweep waits for the next commit.
    EXPECT_EQ(references(pinned), 0);
    ASSERT_EQ(commit_one(U, "alpha key", "fifth").result, CFE_OK);  // 1 and 3 swept, 4 survives
    EXPECT_TRUE(freed(pinned));
    EXPECT_EQ(generation_text("alpha key"), "fifth");
}

TEST_F(ConfigEngine, BorrowAndCommitWithoutEngine) {
    cfe_engine_stop();
    EXPECT_FALSE(cfe_engine_running());
    // A non-null start value shows that a failed borrow clears the pointer. It is never
    // dereferenced.
    cfg_table_t *t = reinterpret_cast<cfg_table_t *>(1);
    EXPECT_EQ(cfg_table_borrow(&t), -1);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(cfg_table_borrow(nullptr), -1);
    cfg_table_return(nullptr);
    EXPECT_EQ(cfe_source_store(U), nullptr);
    EXPECT_EQ(cfe_find_row("alpha key"), nullptr);
    clear_logs();
    Request r;
    r.add("alpha key", "x");
    EXPECT_EQ(r.commit(U), CFE_FAILED);
    EXPECT_TRUE(logged(HOST_LOG_ERR, 2046, "Unable to borrow configuration table"));
    EXPECT_EQ(cfe_report_sources(nullptr, 63), CFE_FAILED);
    cfg_table_t *lonely = cfg_table_new("/d", '/');
    ASSERT_NE(lonely, nullptr);
    // With no engine running, publishing fails and the table stays with the caller, who has to
    // free it.
    EXPECT_EQ(cfg_table_publish(lonely), -1);
    cfg_table_free(lonely);
    cfg_table_free(nullptr);
    cfe_engine_stop();  // twice is harmless
}

TEST_F(ConfigEngine, CopyMakesTheNextGeneration) {
    ASSERT_EQ(commit_one(U, "alpha key", "copied").result, CFE_OK);
    cfg_table_t *t = nullptr;
    ASSERT_EQ(cfg_table_borrow(&t), 0);
    cfg_table_t *copy = nullptr;
    ASSERT_EQ(cfg_table_copy(&copy, t), 0);
    // The copy carries the next number but is not yet published: no link, no readers. Its strings
    // have other addresses, because original and copy are freed independently.
    EXPECT_EQ(copy->cfgid, t->cfgid + 1);
    EXPECT_EQ(copy->link, nullptr);
    EXPECT_EQ(references(copy), 0);
    EXPECT_STREQ(copy->config_dir, "/etc/tarvik");
    EXPECT_NE(copy->config_dir, t->config_dir);
    EXPECT_EQ(copy->separator, '/');
    EXPECT_STREQ(copy->customer_id, "copied");
    EXPECT_NE(copy->customer_id, t->customer_id);
    EXPECT_EQ(copy->log_levels.forward_threshold, 6);
    cfg_table_free(copy);
    cfg_table_return(t);
    // copy still holds the address freed above, and a failed copy must overwrite it with null.
    EXPECT_EQ(cfg_table_copy(&copy, nullptr), 1);
    EXPECT_EQ(copy, nullptr);
}

// Uses no fixture, because that would already have an engine running. Two rows of one name, an
// empty name and a table without rows are each refused, and no engine is left running that could
// point into these local arrays.
TEST(ConfigEngineStart, RefusesBadRowTables) {
    cfe_param_t dup[] = {
        {1, "same", nullptr, "CORE", cfe_text_handler, kUFD, 0, 0, nullptr, 0},
        {2, "same", nullptr, "CORE", cfe_text_handler, kUFD, 0, 0, nullptr, 0},
    };
    EXPECT_EQ(cfe_engine_start(dup, 2, "/d", '/'), -1);
    EXPECT_FALSE(cfe_engine_running());
    cfe_param_t empty[] = {{1, "", nullptr, "CORE", cfe_text_handler, kUFD, 0, 0, nullptr, 0}};
    EXPECT_EQ(cfe_engine_start(empty, 1, "/d", '/'), -1);
    EXPECT_EQ(cfe_engine_start(nullptr, 0, "/d", '/'), -1);
    EXPECT_FALSE(cfe_engine_running());
    cfg_table_t *t = nullptr;
    EXPECT_EQ(cfg_table_borrow(&t), -1);
}

}  // namespace
