// The CORE keys over the real key table: accepted and refused values with their exact texts,
// what each stores, copies and dumps, and the effects that only a live commit may have.
#include "config/keys/cfg_core_keys.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "analysis/pinnix_instance.h"
#include "analysis/pinnix_registry.h"
#include "config/cfe_engine.h"
#include "config/keys/cfg_key_hooks.h"
#include "config/whitelist/wl_local.h"
#include "tests/config/cfe_support.h"

using namespace cfe_test;

namespace {

// Sources by rank, as far as these tests rely on it: the default gives way to each of the others,
// the user outranks the file, and an override outranks both the user and the ACF.
constexpr uint32_t D = CFE_SRC_DEFAULT, F = CFE_SRC_FILE, U = CFE_SRC_USER, A = CFE_SRC_ACF,
                   O = CFE_SRC_OVERRIDE;

// A reference to the current generation for the scope.
struct Current {
    cfg_table_t *t = nullptr;
    Current() { EXPECT_EQ(cfg_table_borrow(&t), 0); }
    ~Current() {
        // Only a table that was really borrowed is given back.
        if (t) cfg_table_return(t);
    }
    cfg_table_t *operator->() const { return t; }
};

// What the mailbox hooks were told.
std::vector<std::string> &mbox_calls() {
    // One list for both hooks, so the order of "set" and "disable" calls can be checked as well as
    // their number.
    static std::vector<std::string> calls;
    return calls;
}
void hook_set_path(const char *path) {
    mbox_calls().push_back(std::string("set ") + path);
}
void hook_disable() {
    mbox_calls().push_back("disable");
}

// Null except in the one test that creates it; the fixture frees it.
pinnix_instance *g_instance = nullptr;
pinnix_instance *instance_hook() {
    return g_instance;
}

// What a handler call produced, copied out so that nothing in it points into the request.
struct Direct {
    int code;
    std::string error;
    std::string normalised;
};

// One handler call outside any commit.
Direct call(cfe_handler_fn handler, int kind, const char *key, cfg_table_t *table, const char *value,
            uint32_t source = U, bool live = true, cfg_table_t *dest = nullptr) {
    // A zeroed request filled by hand, so a test can try combinations that a commit would not
    // produce, such as a parse without a table. The row is looked up by key, so the engine has to
    // be running.
    cfe_parse_req_t req{};
    req.value = value;
    req.source = source;
    req.dest = dest;
    req.level = HOST_LOG_DEBUG;
    req.facility = "CONFIG";
    // Says whether the call works on the table about to take effect. Handlers may log notices or
    // call hooks only then, not on a scratch table.
    req.live = live ? 1 : 0;
    char error[CFE_ERROR_SIZE] = "";
    int code = handler(kind, cfe_find_row(key), table, &req, error, sizeof error);
    // Copied before the free below: the handler allocates the normalised text and the caller
    // releases it. "<null>" means the handler left the value as it was.
    Direct d{code, error, req.normalised ? req.normalised : "<null>"};
    std::free(req.normalised);
    return d;
}

// Runs every test on top of the real defaults. Committing them makes generation 1, so the first
// commit of a test yields cfgid=2.
class CoreKeys : public ::testing::Test {
  protected:
    void SetUp() override {
        capture_logs();
        mbox_calls().clear();
        // The instance hook is left null, which is what makes the reconstruct handler do nothing
        // unless a test adds one.
        cfg_key_hooks hooks{.debug_mbox_set_path = hook_set_path, .debug_mbox_disable = hook_disable};
        cfg_key_hooks_install(&hooks);
        // The directory does not exist, so no whitelist file is found and the key keeps its load
        // marker.
        ASSERT_EQ(cfe_engine_start(cfe_param_table, CFE_PARAM_COUNT, "/nonexistent/tarvik", '\\'), 0);
        Request r;
        for (const cfe_param_t &row : cfe_param_table) ASSERT_NE(r.add(row.name, row.default_value), nullptr);
        ASSERT_EQ(r.commit(D, false), CFE_OK_WARNING);  // the deprecated rows are skipped
        // "debug msg mbox" has no default: its null item withdraws it, which stops the mailbox.
        EXPECT_EQ(mbox_calls(), std::vector<std::string>{"disable"});
        // The defaults caused a mailbox call and log lines; they are dropped so that tests see
        // only their own.
        mbox_calls().clear();
        clear_logs();
    }
    void TearDown() override {
        // The engine goes first, while the hooks its handlers may call are still installed.
        cfe_engine_stop();
        wl_local_shutdown();
        cfg_key_hooks_install(nullptr);
        // Freed only after the hook that hands it out has been removed.
        if (g_instance) pinnix_instance_free(g_instance);
        g_instance = nullptr;
        stop_capture();
    }
    // Takes the last match, not the first, because several direct dumps may follow each other
    // without the capture being cleared.
    static std::string dump_line(int code) {
        auto lines = lines_with_code(code);
        return lines.empty() ? "<none>" : lines.back().text;
    }
};

TEST_F(CoreKeys, DefaultsInForce) {
    Current g;
    // 6 is the number for info, as "info:info" shows in the next test.
    EXPECT_EQ(g->log_levels.forward_threshold, 6);
    EXPECT_EQ(g->log_levels.level_cap, 6);
    EXPECT_EQ(g->consider_empty_spam, 0u);
    EXPECT_EQ(g->use_ip_information, 1u);
    EXPECT_EQ(g->use_envelope_for_ip, 0u);
    EXPECT_EQ(g->live_signature_checking, 0u);
    EXPECT_EQ(g->enable_read_only, 0u);
    EXPECT_EQ(g->debug_msg_mbox, nullptr);
    ASSERT_EQ(g->version_rule_count, 1u);
    const version_notify_rule &r = g->version_rules[0];
    EXPECT_STREQ(r.version_text, "(304|305[0-2]|3053.0.[0-4]).*");
    EXPECT_STREQ(r.application_text, ".*");
    EXPECT_EQ(r.severity, static_cast<uint32_t>(HOST_LOG_WARNING));
    EXPECT_STREQ(r.facility, "CORE");
    // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
    // message is left unchecked.
    EXPECT_EQ(std::string(r.message).rfind("The tarvik you are using (%s) is not the most recent.  It is", 0),
              0u);
    EXPECT_TRUE(mbox_calls().empty());
    EXPECT_EQ(current_text("use ip information"), "yes");
    EXPECT_EQ(current_text("whitelist"), "::loadfromfile::");  // no file: the marker stays
}

TEST_F(CoreKeys, LogLevelValues) {
    // The first word sets the forward threshold and the second the cap: "warning:debug" gives 4
    // and 7. A single word sets both, so "Debug" gives 7 and 7. Letter case is ignored.
    struct Case {
        const char *value;
        int forward;
        int cap;
    } accepted[] = {{"Debug", 7, 7},    {"warning:debug", 4, 7}, {"EMERGENCY:alert", 0, 1},
                    {"critical", 2, 2}, {"error:notice", 3, 5},  {"info:info", 6, 6}};
    for (const Case &c : accepted) {
        SCOPED_TRACE(c.value);
        Outcome o = commit_one(U, "tarvik max log level", c.value);
        EXPECT_EQ(o.result, CFE_OK);
        Current g;
        EXPECT_EQ(g->log_levels.forward_threshold, c.forward);
        EXPECT_EQ(g->log_levels.level_cap, c.cap);
        // The text stays as typed, capitals included, unlike the boolean keys, which store a
        // normalised word.
        EXPECT_EQ(current_text("tarvik max log level"), c.value);
    }
    // A pair with two different numbers, so that a refusal changing either of them would be seen.
    commit_one(U, "tarvik max log level", "warning:debug");
    // Only the empty value has a text of its own. For the others the handler leaves the buffer
    // empty and the reason ends in "()". Blanks, a second colon, an empty side and unknown words
    // are all refused.
    struct Refused {
        const char *value;
        const char *error;
    } refused[] = {{"", "Can't have empty value"}, {"info: debug", ""}, {" info", ""}, {"verbose", ""},
                   {"info:debug:x", ""},           {"warning:", ""},    {":info", ""}, {"informational", ""}};
    for (const Refused &c : refused) {
        SCOPED_TRACE(c.value);
        Outcome o = commit_one(U, "tarvik max log level", c.value);
        EXPECT_EQ(o.result, CFE_SYNTAX_ERROR);
        EXPECT_EQ(o.reason, std::string("Unable to commit key \"tarvik max log level\" from \"User Cfg\" (") +
                                c.error + ")");
        Current g;
        EXPECT_EQ(g->log_levels.forward_threshold, 4);
        EXPECT_EQ(g->log_levels.level_cap, 7);
    }
}

TEST_F(CoreKeys, LogLevelDumpResetAndCopy) {
    commit_one(U, "tarvik max log level", "warning:debug");
    clear_logs();
    cfe_dump_table(HOST_LOG_DEBUG);
    // Two different levels are dumped as a pair under 2728. Equal levels, as set by "error", are
    // dumped as one word under 2729.
    EXPECT_TRUE(logged(HOST_LOG_DEBUG, 2728,
                       "(cfgid=2,cursrc=User Cfg) Parameter: tarvik max log level=warning:debug"));
    commit_one(U, "tarvik max log level", "error");
    clear_logs();
    cfe_dump_table(HOST_LOG_INFO);
    EXPECT_TRUE(
        logged(HOST_LOG_INFO, 2729, "(cfgid=3,cursrc=User Cfg) Parameter: tarvik max log level=error"));

    cfg_table_t t{};
    // Numbers outside the known levels are dumped as "unknown_level" rather than used to look up a
    // name. The source in the line still comes from the engine's row, while cfgid 7 comes from
    // this table.
    t.log_levels = {9, -1};
    t.cfgid = 7;
    call(cfg_log_level_handler, CFE_DUMP, "tarvik max log level", &t, nullptr);
    EXPECT_EQ(dump_line(2728),
              "(cfgid=7,cursrc=User Cfg) Parameter: tarvik max log level=unknown_level:unknown_level");
    cfg_table_t dest{};
    // Different numbers for the two fields, so a copy that mixed them up would fail.
    t.log_levels = {2, 5};
    EXPECT_EQ(call(cfg_log_level_handler, CFE_COPY, "tarvik max log level", &t, nullptr, U, true, &dest).code,
              0);
    EXPECT_EQ(dest.log_levels.forward_threshold, 2);
    EXPECT_EQ(dest.log_levels.level_cap, 5);
    // Reset gives 6 and 6, not zeros, because 0 is itself a level, the one "EMERGENCY" stands for.
    EXPECT_EQ(call(cfg_log_level_handler, CFE_RESET, "tarvik max log level", &t, nullptr).code, 0);
    EXPECT_EQ(t.log_levels.forward_threshold, 6);
    EXPECT_EQ(t.log_levels.level_cap, 6);
    // Validation stores nothing.
    EXPECT_EQ(call(cfg_log_level_handler, CFE_VALIDATE, "tarvik max log level", &t, "debug").code, 0);
    EXPECT_EQ(t.log_levels.forward_threshold, 6);

    // Withdrawn by the user: the default comes back.
    EXPECT_EQ(commit_one(U, "tarvik max log level", nullptr).result, CFE_OK);
    Current g;
    EXPECT_EQ(g->log_levels.forward_threshold, 6);
    EXPECT_EQ(current_source("tarvik max log level"), D);
}

// The pointer to member lets one loop run the same checks on a different table field for each key.
struct BoolRow {
    const char *key;
    uint32_t cfg_table_t::*field;
    int dump_code;
    const char *error_format;  // with one %s
    uint32_t source;           // a source allowed to set it
};

// The error texts differ slightly from key to key ("bool", "boolean", "Boolean value"), and each
// is compared exactly.
const BoolRow kBools[] = {
    {"consider empty messages spam", &cfg_table_t::consider_empty_spam, 2328,
     "Invalid bool value \"%s\" must be y/n/yes/no/true/false/1/0", U},
    {"use ip information", &cfg_table_t::use_ip_information, 2490,
     "Invalid boolean value \"%s\" must be yes/no/y/n/true/false/1/0", U},
    {"use envelope for ip information", &cfg_table_t::use_envelope_for_ip, 2491,
     "Invalid boolean value \"%s\" must be yes/no/y/n/true/false/1/0", F},
    {"perform live signature checking", &cfg_table_t::live_signature_checking, 2866,
     "Boolean value \"%s\" must be y/n/yes/no/true/false/1/0", U},
};

// Puts the value in place of the first "%s", which must be there: "a %s b" with "x" gives "a x b".
std::string fill(const char *format, const char *value) {
    std::string f = format;
    size_t at = f.find("%s");
    return f.substr(0, at) + value + f.substr(at + 2);
}

TEST_F(CoreKeys, BooleanKeys) {
    // Surrounding blanks are trimmed and case is ignored. A leading digit decides by itself, so
    // "10" counts as 1 and "0ff", written with a zero, as 0.
    struct Word {
        const char *value;
        uint32_t stored;
    } words[] = {{"yes", 1}, {" Yes ", 1}, {"TRUE", 1},  {"y", 1}, {"1", 1},   {"10", 1},
                 {"no", 0},  {"N", 0},     {"false", 0}, {"0", 0}, {"0ff", 0}, {"\tno\n", 0}};
    for (const BoolRow &b : kBools) {
        SCOPED_TRACE(b.key);
        for (const Word &w : words) {
            SCOPED_TRACE(w.value);
            Outcome o = commit_one(b.source, b.key, w.value);
            EXPECT_EQ(o.result, CFE_OK);
            Current g;
            EXPECT_EQ(g.t->*b.field, w.stored);
            EXPECT_EQ(current_text(b.key), w.stored ? "yes" : "no");  // the normalised value
            EXPECT_EQ(stored(b.source, b.key), w.stored ? "yes" : "no");
        }
        // Leaves 1 in the field, so a refused value that was stored as 0 would be noticed.
        commit_one(b.source, b.key, "yes");
        for (const char *bad : {"maybe", "", "on", "  "}) {
            SCOPED_TRACE(bad);
            Outcome o = commit_one(b.source, b.key, bad);
            EXPECT_EQ(o.result, CFE_SYNTAX_ERROR);
            // Only the truly empty string is shown as "<empty>"; a value of blanks is quoted as it
            // is.
            std::string shown = *bad ? bad : "<empty>";
            EXPECT_EQ(o.reason, std::string("Unable to commit key \"") + b.key + "\" from \"" +
                                    cfg_source_name(b.source) + "\" (" + fill(b.error_format, shown.c_str()) +
                                    ")");
            Current g;
            EXPECT_EQ(g.t->*b.field, 1u);
        }
        cfe_param_t *row = cfe_find_row(b.key);
        ASSERT_NE(row, nullptr);
        Direct d = call(row->handler, CFE_PARSE, b.key, nullptr, nullptr);
        EXPECT_EQ(d.code, CFE_FAILED);  // no table to store into
        cfg_table_t t{};
        // A null value is refused as well, and the text says "<null>" so it can be told from an
        // empty one.
        d = call(row->handler, CFE_PARSE, b.key, &t, nullptr);
        EXPECT_EQ(d.code, CFE_SYNTAX_ERROR);
        EXPECT_EQ(d.error, fill(b.error_format, "<null>"));
        // Validation accepts "yes" but leaves the field at 0.
        EXPECT_EQ(call(row->handler, CFE_VALIDATE, b.key, &t, "yes").code, 0);
        EXPECT_EQ(t.*b.field, 0u);
        t.*b.field = 1;
        cfg_table_t dest{};
        call(row->handler, CFE_COPY, b.key, &t, nullptr, U, true, &dest);
        EXPECT_EQ(dest.*b.field, 1u);
        t.cfgid = 12;
        call(row->handler, CFE_DUMP, b.key, &t, nullptr);
        // The dump says true or false although the stored text is "yes" or "no".
        EXPECT_EQ(dump_line(b.dump_code), std::string("(cfgid=12) Parameter: ") + b.key + "=true");
        // Reset means 0 for each of these keys, even for "use ip information", whose default is
        // yes. The default has to be committed to come back.
        call(row->handler, CFE_RESET, b.key, &t, nullptr);
        EXPECT_EQ(t.*b.field, 0u);
        call(row->handler, CFE_DUMP, b.key, &t, nullptr);
        EXPECT_EQ(dump_line(b.dump_code), std::string("(cfgid=12) Parameter: ") + b.key + "=false");
    }
}

TEST_F(CoreKeys, LiveCheckingNotices) {
    // Through a commit: off to on, and the same value again.
    EXPECT_EQ(commit_one(U, "perform live signature checking", "yes").result, CFE_OK);
    EXPECT_TRUE(logged(HOST_LOG_INFO, 2732, "Live signature checking now enabled"));
    // The notice carries its own facility instead of the one given in the request.
    EXPECT_EQ(lines_with_code(2732)[0].facility, "SIGCHECK");
    clear_logs();
    EXPECT_EQ(commit_one(U, "perform live signature checking", "true").result, CFE_OK);
    // The notice marks a change, not a commit: the handler compares with the value carried over
    // from the previous generation, and "true" equals "yes".
    EXPECT_TRUE(lines_with_code(2732).empty());
    EXPECT_EQ(commit_one(U, "perform live signature checking", "no").result, CFE_OK);
    EXPECT_TRUE(logged(HOST_LOG_INFO, 2733, "Live signature checking now disabled"));

    // "enable flurrix" set in the table directly.
    cfg_table_t t{};
    t.enable_flurrix = 1;
    clear_logs();
    // The table starts at 0, so this is a change from off to on with flurrix enabled: one notice
    // and one warning.
    EXPECT_EQ(call(cfg_live_checking_handler, CFE_PARSE, "perform live signature checking", &t, "yes").code,
              0);
    auto lines = lines_with_code(2732);
    ASSERT_EQ(lines.size(), 1u);
    auto warn = lines_with_code(2791);
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].level, HOST_LOG_WARNING);
    EXPECT_EQ(warn[0].facility, "SIGCHECK");
    EXPECT_EQ(warn[0].text, "Live signature checking will override flurrix");
    EXPECT_EQ(t.live_signature_checking, 1u);
    clear_logs();
    // The same value again gives neither line, even though flurrix is still on.
    call(cfg_live_checking_handler, CFE_PARSE, "perform live signature checking", &t, "1");
    EXPECT_TRUE(lines_with_code(2732).empty());
    EXPECT_TRUE(lines_with_code(2791).empty());
    // Switching off gives its own notice, and no warning, since there is nothing left to override.
    call(cfg_live_checking_handler, CFE_PARSE, "perform live signature checking", &t, "no");
    EXPECT_EQ(lines_with_code(2733).size(), 1u);
    EXPECT_TRUE(lines_with_code(2791).empty());
    // Without flurrix only the notice; a scratch table or a validation says nothing.
    t.enable_flurrix = 0;
    clear_logs();
    // The "no" above put the field back to 0, so this counts as a change again.
    call(cfg_live_checking_handler, CFE_PARSE, "perform live signature checking", &t, "yes");
    EXPECT_EQ(lines_with_code(2732).size(), 1u);
    EXPECT_TRUE(lines_with_code(2791).empty());
    cfg_table_t scratch{};
    scratch.enable_flurrix = 1;
    clear_logs();
    // With live off the value is stored silently. The validation after it asks for "no" but stores
    // nothing, so the field is still 1.
    call(cfg_live_checking_handler, CFE_PARSE, "perform live signature checking", &scratch, "yes", U, false);
    call(cfg_live_checking_handler, CFE_VALIDATE, "perform live signature checking", &scratch, "no");
    EXPECT_EQ(scratch.live_signature_checking, 1u);
    EXPECT_TRUE(lines_with_code(2732).empty());
    EXPECT_TRUE(lines_with_code(2733).empty());
    EXPECT_TRUE(lines_with_code(2791).empty());
}

TEST_F(CoreKeys, ReadOnly) {
    struct Case {
        // Three states instead of two: 0, 1 and 2 for "relaxed". Words for the first two are
        // normalised to "no" and "yes" but dumped as "false" and "true"; "relaxed" reads the same
        // in both.
        const char *value;
        uint32_t stored;
        const char *normalised;
        const char *dumped;
    } cases[] = {{"Relaxed", 2, "relaxed", "relaxed"},
                 {"yes", 1, "yes", "true"},
                 {" TRUE", 1, "yes", "true"},
                 {"0", 0, "no", "false"},
                 {"RELAXED", 2, "relaxed", "relaxed"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(commit_one(U, "enable read-only", c.value).result, CFE_OK);
        // Kept through the dump, so the expected cfgid comes from the very generation being
        // dumped.
        Current g;
        EXPECT_EQ(g->enable_read_only, c.stored);
        EXPECT_EQ(current_text("enable read-only"), c.normalised);
        clear_logs();
        cfe_dump_table(HOST_LOG_DEBUG);
        EXPECT_EQ(dump_line(2915), std::string("(cfgid=") + std::to_string(g->cfgid) +
                                       ") Parameter: enable read-only=" + c.dumped);
    }
    Outcome o = commit_one(U, "enable read-only", "maybe");
    EXPECT_EQ(o.result, CFE_SYNTAX_ERROR);
    EXPECT_EQ(o.reason,
              "Unable to commit key \"enable read-only\" from \"User Cfg\" (Value \"maybe\" must be "
              "yes/no/relaxed)");
    Current g;
    // 2 from the last accepted value; the refused word has not turned it into a plain yes or no.
    EXPECT_EQ(g->enable_read_only, 2u);
    cfg_table_t t{};
    EXPECT_EQ(call(cfg_read_only_handler, CFE_PARSE, "enable read-only", &t, "").error,
              "Value \"<empty>\" must be yes/no/relaxed");
    t.enable_read_only = 2;
    cfg_table_t dest{};
    call(cfg_read_only_handler, CFE_COPY, "enable read-only", &t, nullptr, U, true, &dest);
    // 2 has to survive the copy, which a handler treating the field as a plain boolean would turn
    // into 1.
    EXPECT_EQ(dest.enable_read_only, 2u);
    call(cfg_read_only_handler, CFE_RESET, "enable read-only", &t, nullptr);
    EXPECT_EQ(t.enable_read_only, 0u);
}

TEST_F(CoreKeys, DeprecatedKeys) {
    const char *keys[] = {
        "live checking session pool size",        "discovery server name",
        "live checking connection timeout",       "live checking min connection retry interval",
        "live checking min rediscovery interval", "live checking routine rediscovery interval",
        "live checking maintenance interval"};
    for (const char *key : keys) {
        SCOPED_TRACE(key);
        // The refusal does not depend on rank, so every source is tried, the default included.
        for (uint32_t source : {O, A, U, F, D}) {
            Outcome o = commit_one(source, key, "5");
            // One row differs for one source: from the user the connection timeout is CFE_BAD_KEY,
            // not CFE_DEPRECATED.
            EXPECT_EQ(o.result, source == U && std::string(key) == "live checking connection timeout"
                                    ? CFE_BAD_KEY
                                    : CFE_DEPRECATED);
        }
        cfe_param_t *row = cfe_find_row(key);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->handler, cfg_deprecated_handler);
        cfg_table_t t{};
        t.cfgid = 3;
        EXPECT_EQ(call(row->handler, CFE_PARSE, key, &t, "x").code, CFE_DEPRECATED);
        EXPECT_EQ(call(row->handler, CFE_VALIDATE, key, &t, "x").code, CFE_DEPRECATED);
        // Reset and copy succeed, because every generation passes through them for every row. A
        // failure here would disturb commits that have nothing to do with these keys.
        EXPECT_EQ(call(row->handler, CFE_RESET, key, &t, nullptr).code, CFE_OK);
        EXPECT_EQ(call(row->handler, CFE_COPY, key, &t, nullptr).code, CFE_OK);
        clear_logs();
        // The dump writes its line and still returns CFE_DEPRECATED.
        EXPECT_EQ(call(row->handler, CFE_DUMP, key, &t, nullptr).code, CFE_DEPRECATED);
        EXPECT_TRUE(
            logged(HOST_LOG_DEBUG, 2432, std::string("(cfgid=3) Parameter: ") + key + " is deprecated"));
    }
    Outcome o = commit_one(U, "discovery server name", "srv");
    EXPECT_EQ(o.reason, "Key \"discovery server name\" from \"User Cfg\" has been deprecated");
    clear_logs();
    cfe_dump_table(HOST_LOG_DEBUG);
    // These seven, the SIGNATURES key "livecheck signature type" and the MICROUPDATE keys
    // "pico-update interval", "micro-update path" and "micro-update filename".
    EXPECT_EQ(lines_with_code(2432).size(), 11u);
}

TEST_F(CoreKeys, ReconstructWithoutAnInstanceDoesNothing) {
    cfg_table_t t{};
    // Without an instance each kind of call returns 0 before looking at the value, so even "maybe"
    // passes and the field stays 0.
    for (int kind : {CFE_PARSE, CFE_VALIDATE, CFE_RESET, CFE_COPY, CFE_DUMP})
        EXPECT_EQ(
            call(cfg_reconstruct_received_handler, kind, "reconstruct received headers", &t, "maybe").code,
            0);
    EXPECT_EQ(t.reconstruct_received_headers, 0u);
    EXPECT_TRUE(lines_with_code(2865).empty());
    // Any text is taken while there is nothing to apply it to.
    EXPECT_EQ(commit_one(A, "reconstruct received headers", "maybe", false).result, CFE_OK);
}

TEST_F(CoreKeys, ReconstructSetsTheLibrarySettingOnLiveCommits) {
    g_instance = pinnix_instance_new();
    ASSERT_NE(g_instance, nullptr);
    // Starts from the installed hooks, so adding the instance hook does not drop the mailbox hooks
    // of the fixture.
    cfg_key_hooks hooks = cfg_key_hooks_installed();
    hooks.engine_instance = instance_hook;
    cfg_key_hooks_install(&hooks);
    const pinnix_setting *setting = pinnix_setting_find("splash_reconstruct");
    ASSERT_NE(setting, nullptr);
    // Reads the value back from the library itself, not from the table. Starting at 9 shows up a
    // read that wrote nothing, since 9 is neither of the expected values.
    auto library_value = [&] {
        uint8_t v = 9;
        EXPECT_TRUE(pinnix_instance_get_setting(g_instance, setting, &v));
        return v;
    };
    // "no" comes first and "yes" after it, so the library value is seen to move both ways.
    EXPECT_EQ(commit_one(A, "reconstruct received headers", "no", false).result, CFE_OK);
    EXPECT_EQ(library_value(), 0);
    {
        Current g;
        EXPECT_EQ(g->reconstruct_received_headers, 0u);
    }
    EXPECT_EQ(current_text("reconstruct received headers"), "no");
    EXPECT_EQ(commit_one(A, "reconstruct received headers", "yes", false).result, CFE_OK);
    EXPECT_EQ(library_value(), 1);
    Outcome bad = commit_one(A, "reconstruct received headers", "maybe", false);
    EXPECT_EQ(bad.result, CFE_SYNTAX_ERROR);
    EXPECT_EQ(bad.reason,
              "Unable to commit key \"reconstruct received headers\" from \"ACF Cfg\" (Invalid boolean "
              "value \"maybe\" must be yes/no/y/n/true/false/1/0)");
    // A refused value must not reach the library: its setting lies outside the table and is not
    // undone by dropping a generation.
    EXPECT_EQ(library_value(), 1);
    // A default below the ACF value is only checked on the scratch table.
    EXPECT_EQ(commit_one(D, "reconstruct received headers", "no", false).result, CFE_LOW_PRECEDENCE);
    EXPECT_EQ(library_value(), 1);
    {
        Current g;
        EXPECT_EQ(g->reconstruct_received_headers, 1u);
    }
    clear_logs();
    cfe_dump_table(HOST_LOG_DEBUG);
    // Generation 1 holds the defaults and four commits follow, so the number is 5. The refused
    // commit and the one of low precedence count as well.
    EXPECT_EQ(dump_line(2865), "(cfgid=5) Parameter: reconstruct received headers=true");
    // The user may not set it.
    EXPECT_EQ(commit_one(U, "reconstruct received headers", "no").result, CFE_BAD_KEY);
}

TEST_F(CoreKeys, VersionNotifyRules) {
    // A rule is a list of name=value pairs joined by '&', and rules are separated by a TAB. The
    // pairs may come in any order, as the second rule shows, and "s" may be left out.
    const char *rule1 = "v=^3058&a=^mta$&s=INFO&f=CORE&m=one %s";
    const char *rule2 = "a=.*&v=.*&f=NOTICES&m=two";
    cfg_table_t t{};
    EXPECT_EQ(call(cfg_version_notify_handler, CFE_PARSE, "version notify", &t,
                   (std::string(rule1) + "\t" + rule2).c_str())
                  .code,
              0);
    ASSERT_EQ(t.version_rule_count, 2u);
    EXPECT_STREQ(t.version_rules[0].version_text, "^3058");
    EXPECT_STREQ(t.version_rules[0].application_text, "^mta$");
    EXPECT_EQ(t.version_rules[0].severity, static_cast<uint32_t>(HOST_LOG_INFO));
    EXPECT_STREQ(t.version_rules[0].facility, "CORE");
    EXPECT_STREQ(t.version_rules[0].message, "one %s");
    EXPECT_EQ(t.version_rules[1].severity, static_cast<uint32_t>(HOST_LOG_ERR));  // no s: 3
    EXPECT_STREQ(t.version_rules[1].facility, "NOTICES");
    // The length is given explicitly and leaves out the terminator: "3058.2.1.29" has 11
    // characters.
    vq_string version{"3058.2.1.29", 11};
    EXPECT_TRUE(vq_regex_match(t.version_rules[0].version_re, &version, 0, 0, nullptr, nullptr, nullptr));

    // Copy compiles again for the new table.
    cfg_table_t dest{};
    EXPECT_EQ(call(cfg_version_notify_handler, CFE_COPY, "version notify", &t, nullptr, U, true, &dest).code,
              0);
    ASSERT_EQ(dest.version_rule_count, 2u);
    // Each table needs its own compiled patterns and texts. With shared pointers, freeing the old
    // generation would leave the new one pointing at released memory.
    EXPECT_NE(dest.version_rules[0].version_re, t.version_rules[0].version_re);
    EXPECT_NE(dest.version_rules[0].version_re, nullptr);
    EXPECT_NE(dest.version_rules[0].version_text, t.version_rules[0].version_text);
    EXPECT_STREQ(dest.version_rules[1].message, "two");
    EXPECT_TRUE(vq_regex_match(dest.version_rules[0].version_re, &version, 0, 0, nullptr, nullptr, nullptr));

    // A trailing TAB is allowed; the dump shows each rule.
    t.cfgid = 4;
    // The table still holds two rules here; parsing replaces them instead of adding to them.
    EXPECT_EQ(
        call(cfg_version_notify_handler, CFE_PARSE, "version notify", &t, (std::string(rule2) + "\t").c_str())
            .code,
        0);
    EXPECT_EQ(t.version_rule_count, 1u);
    clear_logs();
    call(cfg_version_notify_handler, CFE_DUMP, "version notify", &t, nullptr);
    // One header line for the key, then a line with code 2115 for each rule, where the severity is
    // shown as its number.
    EXPECT_TRUE(logged(HOST_LOG_DEBUG, 2114, "(cfgid=4) Parameter: version notify (not logged)"));
    EXPECT_TRUE(logged(HOST_LOG_DEBUG, 2115,
                       "version_re=.* application_re=.* facility=NOTICES severity=3 message=two"));

    // An empty value: no rules, and the dump has no rule line.
    EXPECT_EQ(call(cfg_version_notify_handler, CFE_PARSE, "version notify", &t, "").code, 0);
    EXPECT_EQ(t.version_rule_count, 0u);
    // No rules means a null array as well as a count of 0, so nothing is left to free.
    EXPECT_EQ(t.version_rules, nullptr);
    clear_logs();
    call(cfg_version_notify_handler, CFE_DUMP, "version notify", &t, nullptr);
    EXPECT_EQ(lines_with_code(2114).size(), 1u);
    EXPECT_TRUE(lines_with_code(2115).empty());

    call(cfg_version_notify_handler, CFE_RESET, "version notify", &dest, nullptr);
    EXPECT_EQ(dest.version_rule_count, 0u);
    EXPECT_EQ(dest.version_rules, nullptr);
}

TEST_F(CoreKeys, VersionNotifyRefusals) {
    // The shortest complete rule: v, a, f and m are all required. The bad values below vary it.
    const char *good = "v=a&a=b&f=F&m=M";
    const std::string bad[] = {
        std::string(good) + "\t\t" + good,  // an empty option between two TABs
        "\t" + std::string(good),           // an empty first option
        "v=a&a=b&m=M",                      // no f
        "a=b&f=F&m=M",                      // no v
        "v=a&f=F&m=M",                      // no a
        "v=a&a=b&f=F",                      // no m
        "v=a&a=b&f=F&m=M&s=info",           // severity compared exactly
        "v=a&a=b&f=F&m=M&s=WARN",
        "v=a&a=b&f=F&m=M&x=1",  // another name
        "v=a&a=b&f=F&m=M&vv=1",
        "v=(&a=b&f=F&m=M",  // a pattern that does not compile
        "v=a&a=[&f=F&m=M",
        "v=a&a=b&f=F&m=M&junk",  // a pair without '='
    };
    for (const std::string &value : bad) {
        SCOPED_TRACE(value);
        // A fresh table for each value, so a count of 0 cannot come from an earlier parse.
        cfg_table_t t{};
        Direct d = call(cfg_version_notify_handler, CFE_PARSE, "version notify", &t, value.c_str());
        EXPECT_EQ(d.code, CFE_SYNTAX_ERROR);
        // One text covers every kind of mistake; it does not say which rule or pair was wrong.
        EXPECT_EQ(d.error, "Malformed option");
        // Nothing is stored in part: even when the first rule is good, as in the value with two
        // TABs, the count stays 0.
        EXPECT_EQ(t.version_rule_count, 0u);
        EXPECT_EQ(call(cfg_version_notify_handler, CFE_VALIDATE, "version notify", &t, value.c_str()).code,
                  CFE_SYNTAX_ERROR);
    }
    // Through a commit the rules in force stay.
    Outcome o = commit_one(A, "version notify", "v=a&a=b&m=M", false);
    EXPECT_EQ(o.result, CFE_SYNTAX_ERROR);
    EXPECT_EQ(o.reason, "Unable to commit key \"version notify\" from \"ACF Cfg\" (Malformed option)");
    Current g;
    // The single default rule is still there after the refused commit.
    EXPECT_EQ(g->version_rule_count, 1u);
}

TEST_F(CoreKeys, VersionNotifyPairsAndMessages) {
    version_notify_rule *rules = nullptr;
    uint32_t count = 0;
    // Blanks around names and values, a later pair replacing an earlier one, empty pairs.
    ASSERT_EQ(version_notify_parse(" v = x & a=y&&v=^z$& s = DEBUG &f=F&m= keep %s ", &rules, &count), 0);
    ASSERT_EQ(count, 1u);
    EXPECT_STREQ(rules[0].version_text, "^z$");
    EXPECT_EQ(rules[0].severity, 7u);
    EXPECT_STREQ(rules[0].message, "keep %s");
    version_notify_free(rules, count);

    // The stored message can serve as a format with a single string argument. The first "%s" is
    // kept and every other '%' becomes a blank: in "100%% done %s, then %s" both signs after 100
    // turn into blanks and the last "%s" becomes " s". "%%s" gives " %s", since only its second
    // sign starts a "%s".
    struct Case {
        const char *m;
        const char *stored;
    } cases[] = {
        {"100%% done %s, then %s", "100   done %s, then  s"},
        {"%d %s", " d %s"},
        {"no conversion %", "no conversion  "},
        {"%%s", " %s"},
        {"plain", "plain"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.m);
        std::string value = std::string("v=a&a=b&f=F&m=") + c.m;
        ASSERT_EQ(version_notify_parse(value.c_str(), &rules, &count), 0);
        ASSERT_EQ(count, 1u);
        EXPECT_STREQ(rules[0].message, c.stored);
        // The caller owns the parsed array and frees it with its count before the next parse
        // overwrites the pointer.
        version_notify_free(rules, count);
    }
    // A null value is a success with no rules, and both outputs are overwritten. This matters
    // because the pointer still holds the array freed in the loop.
    EXPECT_EQ(version_notify_parse(nullptr, &rules, &count), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(rules, nullptr);
}

TEST_F(CoreKeys, DebugMailboxPath) {
    Outcome o = commit_one(U, "debug msg mbox", "/var/tmp/debug.mbox");
    EXPECT_EQ(o.result, CFE_OK);
    // A live commit tells the mailbox exactly once.
    EXPECT_EQ(mbox_calls(), std::vector<std::string>{"set /var/tmp/debug.mbox"});
    {
        Current g;
        EXPECT_STREQ(g->debug_msg_mbox, "/var/tmp/debug.mbox");
    }
    clear_logs();
    cfe_dump_table(HOST_LOG_DEBUG);
    EXPECT_EQ(dump_line(2427), "(cfgid=2,cursrc=User Cfg) Parameter: debug msg mbox=/var/tmp/debug.mbox");

    // An empty value from the file is refused; the mailbox keeps its path.
    mbox_calls().clear();
    // Rank is what shows in the result here: the user's path is in force, so the file's value
    // could not have taken effect anyway.
    o = commit_one(F, "debug msg mbox", "");
    EXPECT_EQ(o.result, CFE_LOW_PRECEDENCE);  // the user outranks the file
    o = commit_one(U, "debug msg mbox", "");
    EXPECT_EQ(o.result, CFE_SYNTAX_ERROR);
    EXPECT_EQ(o.reason, "Unable to commit key \"debug msg mbox\" from \"User Cfg\" (Can't have empty value)");
    // Neither attempt reached the hooks, so the mailbox goes on with the path it had.
    EXPECT_TRUE(mbox_calls().empty());
    {
        Current g;
        EXPECT_STREQ(g->debug_msg_mbox, "/var/tmp/debug.mbox");
    }
}

TEST_F(CoreKeys, DebugMailboxRefusedFromAcf) {
    Outcome o = commit_one(A, "debug msg mbox", "/tmp/chosen-by-download", false);
    // The path itself is well formed; it is refused because of the source it comes from.
    EXPECT_EQ(o.result, CFE_BAD_VALUE);
    EXPECT_EQ(o.reason,
              "Unable to commit key \"debug msg mbox\" from \"ACF Cfg\" (Can't set this key from ACF Cfg)");
    EXPECT_TRUE(mbox_calls().empty());
    // The refused value is not kept in the source's store either, so it cannot come into force
    // later when a higher source withdraws.
    EXPECT_EQ(stored(A, "debug msg mbox"), "<none>");
    {
        Current g;
        EXPECT_EQ(g->debug_msg_mbox, nullptr);
    }
    // Below an override the ACF value goes to the scratch table, and is still refused there.
    EXPECT_EQ(commit_one(O, "debug msg mbox", "/var/log/override.mbox").result, CFE_OK);
    // The override's own "set" call is dropped, so the list shows only what the ACF commit does.
    mbox_calls().clear();
    o = commit_one(A, "debug msg mbox", "/tmp/chosen-by-download", false);
    EXPECT_EQ(o.result, CFE_BAD_VALUE);
    EXPECT_EQ(o.reason,
              "Unable to commit key \"debug msg mbox\" from \"ACF Cfg\" (Can't set this key from ACF Cfg)");
    EXPECT_EQ(stored(A, "debug msg mbox"), "<none>");
    EXPECT_TRUE(mbox_calls().empty());
    cfg_table_t t{};
    // Validation looks at the source too: the same path is refused from the ACF and accepted from
    // the file, and neither call stores it.
    EXPECT_EQ(call(cfg_debug_mbox_handler, CFE_VALIDATE, "debug msg mbox", &t, "/x", A).code, CFE_BAD_VALUE);
    EXPECT_EQ(call(cfg_debug_mbox_handler, CFE_VALIDATE, "debug msg mbox", &t, "/x", F).code, CFE_OK);
    EXPECT_EQ(t.debug_msg_mbox, nullptr);
}

TEST_F(CoreKeys, DebugMailboxWithdrawnAndScratch) {
    EXPECT_EQ(commit_one(F, "debug msg mbox", "/from/file").result, CFE_OK);
    EXPECT_EQ(commit_one(U, "debug msg mbox", "/from/user").result, CFE_OK);
    mbox_calls().clear();
    // The user withdraws: the mailbox is stopped, then the file's path comes back into force.
    EXPECT_EQ(commit_one(U, "debug msg mbox", nullptr).result, CFE_OK);
    // The order counts: a "disable" arriving after the "set" would leave the mailbox stopped
    // although a path is in force.
    EXPECT_EQ(mbox_calls(), (std::vector<std::string>{"disable", "set /from/file"}));
    mbox_calls().clear();
    EXPECT_EQ(commit_one(F, "debug msg mbox", nullptr).result, CFE_OK);
    // With no source left to supply a path, only the stop remains.
    EXPECT_EQ(mbox_calls(), std::vector<std::string>{"disable"});
    {
        Current g;
        EXPECT_EQ(g->debug_msg_mbox, nullptr);
    }
    // A value below the one in force is checked on the scratch table only.
    EXPECT_EQ(commit_one(O, "debug msg mbox", "/override").result, CFE_OK);
    mbox_calls().clear();
    // The lower value is well formed but must not reach the mailbox, because the override stays in
    // force.
    EXPECT_EQ(commit_one(U, "debug msg mbox", "/low").result, CFE_LOW_PRECEDENCE);
    EXPECT_TRUE(mbox_calls().empty());
    {
        Current g;
        EXPECT_STREQ(g->debug_msg_mbox, "/override");
    }
    // Generations dying or copied leave the mailbox alone.
    mbox_calls().clear();
    // Each commit copies the path into a new generation and lets go of an old one. If those copies
    // and resets called the hooks, an unrelated key would restart or stop the mailbox.
    for (int i = 0; i < 3; ++i) commit_one(U, "use ip information", "no");
    EXPECT_TRUE(mbox_calls().empty());
    cfg_table_t t{};
    // On the heap, because the handler frees the string when it resets the table.
    t.debug_msg_mbox = strdup("/p");
    cfg_table_t dest{};
    call(cfg_debug_mbox_handler, CFE_COPY, "debug msg mbox", &t, nullptr, U, true, &dest);
    EXPECT_STREQ(dest.debug_msg_mbox, "/p");
    // The copy has its own string, so each generation can free its path without touching the
    // other's.
    EXPECT_NE(dest.debug_msg_mbox, t.debug_msg_mbox);
    // The reset of a table that is not live frees the string and leaves the mailbox alone.
    call(cfg_debug_mbox_handler, CFE_RESET, "debug msg mbox", &dest, nullptr, U, false);
    EXPECT_EQ(dest.debug_msg_mbox, nullptr);
    EXPECT_TRUE(mbox_calls().empty());
    call(cfg_debug_mbox_handler, CFE_DUMP, "debug msg mbox", &dest, nullptr);
    // The source is read from the engine's row, where the override is still in force, and the
    // cfgid from this zeroed table.
    EXPECT_EQ(dump_line(2427), "(cfgid=0,cursrc=Override Cfg) Parameter: debug msg mbox=<null>");
    call(cfg_debug_mbox_handler, CFE_RESET, "debug msg mbox", &t, nullptr);
    EXPECT_EQ(t.debug_msg_mbox, nullptr);
}

TEST_F(CoreKeys, WhitelistKey) {
    Outcome o = commit_one(U, "whitelist", "type=body;regex=offer\ntype=host;address=10.1\n");
    EXPECT_EQ(o.result, CFE_OK);
    EXPECT_EQ(current_text("whitelist"), "type=body;regex=offer\ntype=host;address=10.1\n");
    // The sets may be used only between begin and end, so the counts are read before the end call.
    const wl_local_sets_t *s = wl_local_read_begin();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->body.count, 1u);
    EXPECT_EQ(wl_host_set_count(&s->host_blocks), 1u);
    wl_local_read_end();
    // A malformed line is the whole reason (short error texts).
    o = commit_one(U, "whitelist", "type=body;regex=x\ntype=bogus\n");
    EXPECT_EQ(o.result, CFE_SYNTAX_ERROR);
    EXPECT_EQ(o.reason, "type=bogus");
    // The first line of the refused text was good, yet nothing of it is taken over: a list is
    // accepted whole or not at all.
    EXPECT_EQ(current_text("whitelist"), "type=body;regex=offer\ntype=host;address=10.1\n");
    // The file may not set it.
    o = commit_one(F, "whitelist", "type=body;regex=x");
    // The result code is the one for low precedence, so only the reason shows that the key is
    // unknown for this source.
    EXPECT_EQ(o.result, CFE_LOW_PRECEDENCE);
    EXPECT_EQ(o.reason, "Unknown key \"whitelist\" specified in \"Cfg File\"");
    clear_logs();
    cfe_dump_table(HOST_LOG_DEBUG);
    // The value is dumped as it stands, line breaks included. Defaults and three commits, two of
    // them refused, make the number 4.
    EXPECT_EQ(dump_line(2539),
              "(cfgid=4) Parameter: whitelist=type=body;regex=offer\ntype=host;address=10.1\n");
}

// Every value has to pass through the copy of its own handler in each later commit. A handler that
// forgets to copy loses its value as soon as another key changes.
TEST_F(CoreKeys, ValuesSurviveLaterGenerations) {
    commit_one(U, "tarvik max log level", "notice:debug");
    commit_one(U, "consider empty messages spam", "yes");
    commit_one(U, "use ip information", "no");
    commit_one(F, "use envelope for ip information", "yes");
    commit_one(U, "debug msg mbox", "/m");
    commit_one(U, "perform live signature checking", "yes");
    commit_one(U, "enable read-only", "relaxed");
    commit_one(A, "version notify", "v=1&a=2&f=F&m=M\tv=3&a=4&f=G&m=N", false);
    // Three more generations from a key that has nothing to do with those checked below.
    for (int i = 0; i < 3; ++i) commit_one(U, "customer id", ("c" + std::to_string(i)).c_str());
    Current g;
    EXPECT_EQ(g->log_levels.forward_threshold, 5);
    EXPECT_EQ(g->log_levels.level_cap, 7);
    EXPECT_EQ(g->consider_empty_spam, 1u);
    EXPECT_EQ(g->use_ip_information, 0u);
    EXPECT_EQ(g->use_envelope_for_ip, 1u);
    EXPECT_STREQ(g->debug_msg_mbox, "/m");
    EXPECT_EQ(g->live_signature_checking, 1u);
    EXPECT_EQ(g->enable_read_only, 2u);
    // Both rules are expected, and the second is checked so that a copy stopping after the first
    // would fail.
    ASSERT_EQ(g->version_rule_count, 2u);
    EXPECT_STREQ(g->version_rules[1].facility, "G");
    // A compiled pattern is not carried over but made again for each generation, so it must still
    // be there after the last copy.
    EXPECT_NE(g->version_rules[1].application_re, nullptr);
}

}  // namespace
