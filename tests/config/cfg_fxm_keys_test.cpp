// The outbreak-filter keys over the real key table: accepted and refused values with their exact
// texts and log lines, what each stores, copies and dumps, and the named handlers' argument check.
#include "config/keys/cfg_fxm_keys.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "config/cfe_engine.h"
#include "tests/config/cfe_support.h"

using namespace cfe_test;

namespace {

// The commit sources used below: D fills the table in SetUp, U is the "User Cfg" source most keys
// accept, and A is the one the engine list needs.
constexpr uint32_t D = CFE_SRC_DEFAULT, U = CFE_SRC_USER, A = CFE_SRC_ACF;

// Borrows the current generation for as long as the object lives. The tests open it after a commit
// and keep it in a narrow scope, so the borrow ends before the next commit. If the borrow fails, t
// stays null and the destructor returns nothing.
struct Current {
    cfg_table_t *t = nullptr;
    Current() { EXPECT_EQ(cfg_table_borrow(&t), 0); }
    ~Current() {
        if (t) cfg_table_return(t);
    }
    cfg_table_t *operator->() const { return t; }
};

// The handler's text inside the commit's "Unable to commit key ... (TEXT)".
std::string refusal(const Outcome &o) {
    // Takes what lies between the first quote-space-parenthesis and the closing parenthesis. For
    // key "a" (bad) the length is 13 and open is 6, so the text starts at 9 and runs 13 - 6 - 4 =
    // 3 characters: bad.
    size_t open = o.reason.find("\" (");
    // A reason of another shape comes back whole, so a failed comparison shows the full message.
    if (open == std::string::npos || o.reason.empty() || o.reason.back() != ')') return o.reason;
    return o.reason.substr(open + 3, o.reason.size() - open - 4);
}

class FxmKeys : public ::testing::Test {
  protected:
    // Capture starts before the engine so that its start-up lines are recorded too. They are
    // dropped again at the end, which lets each test count just the lines it causes itself.
    void SetUp() override {
        capture_logs();
        ASSERT_EQ(cfe_engine_start(cfe_param_table, CFE_PARAM_COUNT, "/nonexistent/tarvik", '\\'), 0);
        Request r;
        // One request carries a row for every key, so a single commit gives the whole table its
        // defaults.
        for (const cfe_param_t &row : cfe_param_table) ASSERT_NE(r.add(row.name, row.default_value), nullptr);
        // The full default commit is expected to succeed with a warning, so comparing with CFE_OK
        // here would fail.
        ASSERT_EQ(r.commit(D, false), CFE_OK_WARNING);
        clear_logs();
    }
    // The engine stops while capture is still on, the reverse of the order in SetUp.
    void TearDown() override {
        cfe_engine_stop();
        stop_capture();
    }
};

TEST_F(FxmKeys, Defaults) {
    Current g;
    EXPECT_EQ(g->enable_flurrix, 1u);
    EXPECT_EQ(g->enable_fx_fp_mitigation, 0u);
    EXPECT_EQ(g->fx_max_msg_num, 100000u);
    EXPECT_EQ(g->fx_msg_reap_frequency, 10u);
    EXPECT_EQ(g->fx_msg_age_limit, 10800u);
    EXPECT_EQ(g->fx_input_queue_limit, 100000u);
    EXPECT_EQ(g->fx_skiplist_age_limit, 600u);
    EXPECT_EQ(g->fx_skiplist_msg_limit, 200u);
    EXPECT_EQ(g->fx_stall_time_limit, 600u);
    EXPECT_STREQ(g->fx_stall_config, "");
    // Number n in the engine list is bit n of the mask, so the default list 8 10 20 is 0x100 +
    // 0x400 + 0x100000 = 0x100500.
    EXPECT_EQ(g->fx_engine_mask, (1ull << 8) | (1ull << 10) | (1ull << 20));
}

// Repeated numbers set the same bit once, and the numbers tried from 32 up are dropped without a
// refusal: "10 10 31 32 72" stores bits 10 and 31, and "8 40" stores bit 8 alone. A comma or a
// list without any number is a syntax error.
TEST_F(FxmKeys, EngineList) {
    struct Case {
        const char *value;
        int result;
        uint64_t mask;
    } cases[] = {
        {"8 10 20", CFE_OK, (1ull << 8) | (1ull << 10) | (1ull << 20)},
        {"8 40", CFE_OK, 1ull << 8},
        {"10 10 31 32 72", CFE_OK, (1ull << 10) | (1ull << 31)},
        {"", CFE_SYNTAX_ERROR, 0},
        {"8,10", CFE_SYNTAX_ERROR, 0},
        {"   ", CFE_SYNTAX_ERROR, 0},
    };
    for (const Case &c : cases) {
        Outcome o = commit_one(A, "fx engine list", c.value);
        EXPECT_EQ(o.result, c.result) << c.value;
        if (c.result == CFE_OK) {
            Current g;
            EXPECT_EQ(g->fx_engine_mask, c.mask) << c.value;
        } else {
            // The text quotes the value as given, so three spaces appear as three spaces, while
            // the empty string is shown as <empty>.
            EXPECT_EQ(refusal(o),
                      std::string("fx engine list list of unsigned integer values must be separated by "
                                  "spaces: \"") +
                          (*c.value ? c.value : "<empty>") + "\"")
                << c.value;
        }
    }
    // Not from "User Cfg".
    EXPECT_NE(commit_one(U, "fx engine list", "9").result, CFE_OK);
}

// The reason text is the same for each refused value, so the code of the log line is what tells
// the causes apart: 2649 for "11:300", 2647 for a part that is not a number, 2554 for blanks. An
// empty string is accepted here, unlike in the engine list.
TEST_F(FxmKeys, StallConfigString) {
    struct Case {
        const char *value;
        int code;  // the ERROR line, 0 for an accepted value
    } cases[] = {
        {"10:300 17:600", 0}, {"11:300", 2649}, {"10:abc", 2647},         {"   ", 2554},
        {"10:300\n11:5", 0},  {"", 0},          {"8:1 9:2 14:3 22:4", 0}, {"x:1", 2647},
    };
    for (const Case &c : cases) {
        // Clearing per case makes the count of one line below belong to this commit, since several
        // cases share code 2647.
        clear_logs();
        Outcome o = commit_one(U, "fx stall config string", c.value);
        if (c.code == 0) {
            EXPECT_EQ(o.result, CFE_OK) << c.value;
            Current g;
            // The text is stored unchanged, newline included: "10:300\n11:5" is accepted and kept
            // whole, although "11:300" by itself is refused.
            EXPECT_STREQ(g->fx_stall_config, c.value);
        } else {
            EXPECT_EQ(o.result, CFE_SYNTAX_ERROR) << c.value;
            EXPECT_EQ(refusal(o), std::string("malformed stall cfg string \"") + c.value + "\"");
            auto lines = lines_with_code(c.code);
            ASSERT_EQ(lines.size(), 1u) << c.value;
            EXPECT_EQ(lines[0].level, HOST_LOG_ERR);
            EXPECT_EQ(lines[0].facility, "FXM");
        }
    }
}

// The order of commits matters: 0, then the largest value, then four refused ones. The last read
// still finds 4294967295, which proves that a refusal leaves the stored number alone.
TEST_F(FxmKeys, Numbers) {
    struct Case {
        const char *key;
        // A pointer to member lets one loop read the field that belongs to each key, so a handler
        // storing into a neighbouring field would be caught.
        uint32_t cfg_table_t::*field;
    } keys[] = {
        {"fx maximum message number", &cfg_table_t::fx_max_msg_num},
        {"fx message reap frequency", &cfg_table_t::fx_msg_reap_frequency},
        {"fx message age limit", &cfg_table_t::fx_msg_age_limit},
        {"fx input queue limit", &cfg_table_t::fx_input_queue_limit},
        {"fx skiplist age limit", &cfg_table_t::fx_skiplist_age_limit},
        {"fx skiplist message limit", &cfg_table_t::fx_skiplist_msg_limit},
        {"fx stall time limit", &cfg_table_t::fx_stall_time_limit},
    };
    for (const Case &k : keys) {
        EXPECT_EQ(commit_one(U, k.key, "0").result, CFE_OK) << k.key;
        {
            // Borrowed in its own block so that the reference is gone before the next commit and
            // the later read gets a new generation.
            Current g;
            EXPECT_EQ(g.t->*k.field, 0u) << k.key;
        }
        EXPECT_EQ(commit_one(U, k.key, "4294967295").result, CFE_OK) << k.key;
        // 4294967296 is 2^32, one past the largest value accepted above. It must be refused,
        // because cut to 32 bits it would become 0, which is itself a valid setting.
        for (const char *bad : {"-1", "", "1x", "4294967296"}) {
            Outcome o = commit_one(U, k.key, bad);
            EXPECT_EQ(o.result, CFE_SYNTAX_ERROR) << k.key << bad;
            EXPECT_EQ(refusal(o),
                      std::string("malformed unsigned integer value \"") + (*bad ? bad : "<empty>") + "\"");
        }
        Current g;
        EXPECT_EQ(g.t->*k.field, 4294967295u) << k.key;
    }
}

TEST_F(FxmKeys, Booleans) {
    Outcome o = commit_one(U, "enable fx fp mitigation", "maybe");
    EXPECT_EQ(o.result, CFE_SYNTAX_ERROR);
    EXPECT_EQ(refusal(o), "Value \"maybe\" must be yes/no/y/n/true/false/1/0");
    EXPECT_EQ(commit_one(U, "enable fx fp mitigation", "1").result, CFE_OK);
    // The value was committed as "1" but reads back as "yes", so the current text is a normal form
    // and not the user's spelling.
    EXPECT_EQ(current_text("enable fx fp mitigation"), "yes");
    EXPECT_EQ(commit_one(U, "enable flurrix", "n").result, CFE_OK);
    {
        // Both fields are read from one generation, which shows that committing one key carries
        // the other's earlier value along.
        Current g;
        EXPECT_EQ(g->enable_flurrix, 0u);
        EXPECT_EQ(g->enable_fx_fp_mitigation, 1u);
    }
    EXPECT_EQ(refusal(commit_one(U, "enable flurrix", "")),
              "Value \"<empty>\" must be yes/no/y/n/true/false/1/0");
}

// The code tells which key was committed second: 2790 comes from the flurrix key and 2791 from the
// live checking key, with the same text. The log is cleared before each commit under test, because
// the preparing commits may warn as well.
TEST_F(FxmKeys, FlurrixBesideLiveChecking) {
    ASSERT_EQ(commit_one(U, "perform live signature checking", "yes").result, CFE_OK);
    clear_logs();
    // Flurrix is already on by default, so this also shows that committing an unchanged value
    // still runs the check.
    EXPECT_EQ(commit_one(U, "enable flurrix", "yes").result, CFE_OK);
    EXPECT_TRUE(logged(HOST_LOG_WARNING, 2790, "Live signature checking will override flurrix"));
    // Live checking turned on while flurrix is on reads the real key.
    ASSERT_EQ(commit_one(U, "perform live signature checking", "no").result, CFE_OK);
    clear_logs();
    ASSERT_EQ(commit_one(U, "perform live signature checking", "yes").result, CFE_OK);
    EXPECT_TRUE(logged(HOST_LOG_WARNING, 2791, "Live signature checking will override flurrix"));
    // Flurrix goes off first, then live checking is switched off and on again. The last commit is
    // thus a real change to "yes" with flurrix off, and must not log 2791.
    ASSERT_EQ(commit_one(U, "enable flurrix", "no").result, CFE_OK);
    ASSERT_EQ(commit_one(U, "perform live signature checking", "no").result, CFE_OK);
    clear_logs();
    ASSERT_EQ(commit_one(U, "perform live signature checking", "yes").result, CFE_OK);
    EXPECT_TRUE(lines_with_code(2791).empty());
}

// The values are well formed and would be accepted before the start, so the flag is what refuses
// them. The stall time limit shows that the flag does not block every fx key.
TEST_F(FxmKeys, ImmutableOnceStarted) {
    cfe_set_started(true);
    EXPECT_NE(commit_one(U, "enable flurrix", "no").result, CFE_OK);
    EXPECT_NE(commit_one(U, "enable fx fp mitigation", "yes").result, CFE_OK);
    EXPECT_NE(commit_one(U, "fx stall config string", "10:5").result, CFE_OK);
    EXPECT_EQ(commit_one(U, "fx stall time limit", "5").result, CFE_OK);
    // The fixture does not name this flag, so the test puts it back itself.
    cfe_set_started(false);
}

// Each key writes one dump line under its own code. Only the start and the end of the line are
// compared, which leaves the part after the cfgid free to differ between kinds of key. Booleans
// are dumped as true or false here, whereas current_text gives "yes".
TEST_F(FxmKeys, DumpLines) {
    cfe_dump_table(HOST_LOG_INFO);
    struct Case {
        int code;
        std::string suffix;
    } cases[] = {{2883, "enable flurrix=true"},
                 {2858, "enable fx fp mitigation=false"},
                 {2609, "fx maximum message number=100000"},
                 {2615, "fx stall time limit=600"},
                 {2616, "fx stall config string=<empty>"},
                 {2872, "fx engine list=8 10 20"}};
    for (const Case &c : cases) {
        auto lines = lines_with_code(c.code);
        ASSERT_EQ(lines.size(), 1u) << c.code;
        const std::string &t = lines[0].text;
        EXPECT_EQ(t.compare(0, 7, "(cfgid="), 0) << t;
        EXPECT_EQ(t.substr(t.size() - c.suffix.size()), c.suffix) << t;
    }
}

using Handler = cfe_handler_fn;

// The handlers are called directly without an engine. Table and request are checked for every step
// kind, also for those that store nothing, and the text must carry the name of the very handler
// called, so a name copied from a neighbour fails.
TEST(FxmKeyHandlers, InvalidArgumentNamesTheHandler) {
    struct Case {
        Handler fn;
        const char *name;
    } cases[] = {
        {VQ_Tarv_CFE_ParseCB_FX_max_msg_num, "VQ_Tarv_CFE_ParseCB_FX_max_msg_num"},
        {VQ_Tarv_CFE_ParseCB_FX_msg_reap_frq, "VQ_Tarv_CFE_ParseCB_FX_msg_reap_frq"},
        {VQ_Tarv_CFE_ParseCB_FX_msg_age_lim, "VQ_Tarv_CFE_ParseCB_FX_msg_age_lim"},
        {VQ_Tarv_CFE_ParseCB_FX_input_q_lim, "VQ_Tarv_CFE_ParseCB_FX_input_q_lim"},
        {VQ_Tarv_CFE_ParseCB_FX_skip_age_lim, "VQ_Tarv_CFE_ParseCB_FX_skip_age_lim"},
        {VQ_Tarv_CFE_ParseCB_FX_skip_msg_lim, "VQ_Tarv_CFE_ParseCB_FX_skip_msg_lim"},
        {VQ_Tarv_CFE_ParseCB_FX_stall_time_lim, "VQ_Tarv_CFE_ParseCB_FX_stall_time_lim"},
        {VQ_Tarv_CFE_ParseCB_FX_stall_cfg_str, "VQ_Tarv_CFE_ParseCB_FX_stall_cfg_str"},
        {VQ_Tarv_CFE_ParseCB_FX_engine_mask, "VQ_Tarv_CFE_ParseCB_FX_engine_mask"},
    };
    for (const Case &c : cases) {
        cfg_table_t table{};
        cfe_parse_req_t request{};
        // The row is null in each of these calls, so the two calls differ in which other argument
        // is missing: first the table, then the request.
        for (int kind : {CFE_PARSE, CFE_VALIDATE, CFE_RESET, CFE_COPY, CFE_DUMP}) {
            char error[CFE_ERROR_SIZE] = "";
            EXPECT_EQ(c.fn(kind, nullptr, nullptr, &request, error, sizeof error), CFE_FAILED) << c.name;
            EXPECT_EQ(std::string(error), std::string("invalid argument to ") + c.name + "()");
            // Emptied so that the second comparison cannot pass on the text left by the first
            // call.
            error[0] = '\0';
            EXPECT_EQ(c.fn(kind, nullptr, &table, nullptr, error, sizeof error), CFE_FAILED) << c.name;
            EXPECT_EQ(std::string(error), std::string("invalid argument to ") + c.name + "()");
        }
        // Without an error text the answer is the same and nothing is written.
        EXPECT_EQ(c.fn(CFE_PARSE, nullptr, nullptr, nullptr, nullptr, 0), CFE_FAILED);
        // The text is cut to the room given.
        char small[12] = "";
        EXPECT_EQ(c.fn(CFE_PARSE, nullptr, nullptr, nullptr, small, sizeof small), CFE_FAILED);
        // Twelve bytes hold eleven characters and the terminator, and "invalid arg" is exactly
        // eleven.
        EXPECT_STREQ(small, "invalid arg");
    }
}

}  // namespace
