// The SIGNATURES keys and the analysis keys of MICROUPDATE through the real rows: values in the
// generation, refusal texts, dumps, the library settings of the engine instance (live commits
// only) and the category precedence hook (only once the engine has started).
#include "config/keys/cfg_signature_keys.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "analysis/pinnix_context.h"
#include "analysis/pinnix_instance.h"
#include "analysis/pinnix_pattern_list.h"
#include "config/cfe_engine.h"
#include "config/keys/cfg_key_hooks.h"
#include "tests/config/cfe_support.h"

using namespace cfe_test;

namespace {

pinnix_instance *g_instance = nullptr;
bool g_started = false;
bool g_set_result = true;
std::vector<std::vector<uint32_t>> g_installed;
std::vector<uint32_t> g_order;

pinnix_instance *instance_hook() {
    return g_instance;
}
bool started_hook() {
    return g_started;
}
bool set_hook(const uint32_t *items, size_t count) {
    g_installed.emplace_back(items, items + count);
    if (g_set_result) g_order.assign(items, items + count);
    return g_set_result;
}
bool get_hook(uint32_t **items, size_t *count) {
    *count = g_order.size();
    *items = static_cast<uint32_t *>(malloc(g_order.size() * sizeof(uint32_t) + 1));
    if (!g_order.empty()) memcpy(*items, g_order.data(), g_order.size() * sizeof(uint32_t));
    return true;
}

// The generation in force, borrowed for the scope.
struct Current {
    Current() { EXPECT_EQ(cfg_table_borrow(&t), 0); }
    ~Current() { cfg_table_return(t); }
    cfg_table_t *operator->() { return t; }
    cfg_table_t *t = nullptr;
};

bool has(const std::string &haystack, const std::string &needle) {
    return haystack.find(needle) != std::string::npos;
}

std::vector<std::string> dump_lines(int code) {
    std::vector<std::string> out;
    for (const Line &l : lines_with_code(code)) out.push_back(l.text);
    return out;
}

class SignatureKeys : public ::testing::Test {
  protected:
    void SetUp() override {
        capture_logs();
        ASSERT_EQ(cfe_engine_start(cfe_param_table, CFE_PARAM_COUNT, "/etc/tarvik", '/'), 0);
        g_instance = nullptr;
        g_started = false;
        g_set_result = true;
        g_installed.clear();
        g_order.clear();
        static const cfg_key_hooks hooks{.engine_instance = instance_hook,
                                         .engine_started = started_hook,
                                         .set_category_precedence = set_hook,
                                         .get_category_precedence = get_hook};
        cfg_key_hooks_install(&hooks);
    }
    void TearDown() override {
        cfg_key_hooks_install(nullptr);
        cfe_engine_stop();
        stop_capture();
        pinnix_instance_free(g_instance);
        g_instance = nullptr;
    }
    void with_instance() { ASSERT_NE(g_instance = pinnix_instance_new(), nullptr); }
    static std::string setting_text(const char *name) {
        vq_string v{};
        EXPECT_TRUE(pinnix_instance_get_setting(g_instance, pinnix_setting_find(name), &v));
        return std::string(v.data, v.len);
    }
    template <typename T>
    static T setting(const char *name) {
        T v{};
        EXPECT_TRUE(pinnix_instance_get_setting(g_instance, pinnix_setting_find(name), &v));
        return v;
    }
    // The handler's text inside the commit's reason.
    static void expect_refused(const Outcome &o, int code, const std::string &text) {
        EXPECT_EQ(o.result, code);
        EXPECT_TRUE(has(o.reason, "(" + text + ")")) << o.reason;
    }
};

struct BoolCase {
    const char *key;
    uint32_t (*read)(cfg_table_t *);
    bool invalid_boolean;  // "Invalid boolean value ..." rather than "Value ..."
    int dump_code;
};

const BoolCase kBooleans[] = {
    {"favor analysis over speed", [](cfg_table_t *t) { return t->favor_analysis; }, false, 2433},
    {"virus overrides whitelist", [](cfg_table_t *t) { return t->virus_overrides_whitelist; }, false, 2730},
    {"log fingerprint insert/remove warnings", [](cfg_table_t *t) { return t->log_fingerprint_warnings; },
     true, 2488},
    {"show relish names in analysis header", [](cfg_table_t *t) { return t->show_relish_names; }, false,
     2713},
    {"show chipotle names in analysis header", [](cfg_table_t *t) { return t->show_chipotle_names; }, false,
     2877},
    {"include metadata in analysis header", [](cfg_table_t *t) { return t->include_metadata; }, false, 2906},
    {"call cvtd", [](cfg_table_t *t) { return static_cast<uint32_t>(t->call_cvtd); }, false, 2915},
    {"experimental mode", [](cfg_table_t *t) { return static_cast<uint32_t>(t->experimental_mode); }, true,
     0},
};

TEST_F(SignatureKeys, Booleans) {
    with_instance();
    for (const BoolCase &c : kBooleans) {
        SCOPED_TRACE(c.key);
        ASSERT_EQ(commit_one(CFE_SRC_DEFAULT, c.key, " Yes ").result, CFE_OK);
        EXPECT_EQ(current_text(c.key), "yes");
        EXPECT_EQ(c.read(Current().t), 1u);
        clear_logs();
        cfe_dump_table(HOST_LOG_DEBUG);
        EXPECT_TRUE(logged(HOST_LOG_DEBUG, c.dump_code,
                           "(cfgid=" + std::to_string(Current()->cfgid) + ") Parameter: " + c.key + "=true"));
        ASSERT_EQ(commit_one(CFE_SRC_DEFAULT, c.key, "0ff").result, CFE_OK);
        EXPECT_EQ(current_text(c.key), "no");
        EXPECT_EQ(c.read(Current().t), 0u);
        const std::string head = c.invalid_boolean ? "Invalid boolean value \"" : "Value \"";
        for (auto [value, text] :
             {std::pair<const char *, const char *>{"maybe", "maybe"}, {"", "<empty>"}}) {
            Outcome o = commit_one(CFE_SRC_DEFAULT, c.key, value);
            expect_refused(o, CFE_SYNTAX_ERROR, head + text + "\" must be yes/no/y/n/true/false/1/0");
        }
        EXPECT_EQ(c.read(Current().t), 0u);
    }
}

TEST_F(SignatureKeys, CallCvtdDefaultIsNormalised) {
    ASSERT_EQ(commit_one(CFE_SRC_DEFAULT, "call cvtd", "true").result, CFE_OK);
    EXPECT_EQ(current_text("call cvtd"), "yes");
    EXPECT_EQ(Current()->call_cvtd, 1);
}

TEST_F(SignatureKeys, SignatureType) {
    ASSERT_EQ(commit_one(CFE_SRC_DEFAULT, "micro-update signature type", "sp_sender_rep.4").result, CFE_OK);
    EXPECT_STREQ(Current()->mu_signature_type, "sp_sender_rep.4");
    expect_refused(commit_one(CFE_SRC_USER, "micro-update signature type", ""), CFE_SYNTAX_ERROR,
                   "Invalid signature type \"<empty>\", can not be empty");
    ASSERT_EQ(commit_one(CFE_SRC_USER, "micro-update signature type", " spaced text ").result, CFE_OK);
    EXPECT_STREQ(Current()->mu_signature_type, " spaced text ");
    // A later generation holds its own copy.
    ASSERT_EQ(commit_one(CFE_SRC_USER, "score ceiling", "50").result, CFE_OK);
    EXPECT_STREQ(Current()->mu_signature_type, " spaced text ");
    clear_logs();
    cfe_dump_table(HOST_LOG_DEBUG);
    EXPECT_TRUE(logged(HOST_LOG_DEBUG, 2489,
                       "(cfgid=" + std::to_string(Current()->cfgid) +
                           ",cursrc=User Cfg) Parameter: micro-update signature type= spaced text "));
}

TEST_F(SignatureKeys, GatewayReceivedHosts) {
    ASSERT_EQ(commit_one(CFE_SRC_USER, "gateway received hosts", "mx1, /relay[0-9]+/").result, CFE_OK);
    {
        Current t;
        pinnix_pattern_list *list = t->gateway_received_hosts;
        ASSERT_NE(list, nullptr);
        ASSERT_EQ(list->count, 2u);
        EXPECT_EQ(std::string(list->items[0].text.data, list->items[0].text.len), "mx1");
        EXPECT_EQ(list->items[0].regex, nullptr);
        EXPECT_EQ(std::string(list->items[1].text.data, list->items[1].text.len), "relay[0-9]+");
        EXPECT_NE(list->items[1].regex, nullptr);
        vq_string upper{"MAIL.RELAY7.EXAMPLE", 19};
        EXPECT_TRUE(pinnix_pattern_list_match(list, &upper));
    }
    // Copied into the next generation, still caseless.
    ASSERT_EQ(commit_one(CFE_SRC_USER, "score ceiling", "50").result, CFE_OK);
    {
        Current t;
        ASSERT_NE(t->gateway_received_hosts, nullptr);
        vq_string upper{"RELAY12", 7};
        EXPECT_TRUE(pinnix_pattern_list_match(t->gateway_received_hosts, &upper));
        vq_string name{"MX1", 3};
        EXPECT_TRUE(pinnix_pattern_list_match(t->gateway_received_hosts, &name));
    }
    clear_logs();
    cfe_dump_table(HOST_LOG_DEBUG);
    const std::string id = "(cfgid=" + std::to_string(Current()->cfgid) + ")";
    EXPECT_TRUE(logged(HOST_LOG_DEBUG, 2492,
                       id + " Parameter: gateway received hosts (received hosts listed below)"));
    EXPECT_EQ(dump_lines(2493), (std::vector<std::string>{id + "\tmx1", id + "\t/relay[0-9]+/"}));

    struct Case {
        const char *value;
        const char *text;  // %s is the whole value
    };
    const Case refused[] = {
        {"a,,b", "empty token disallowed (possible extra comma delimiter) \"%s\""},
        {",a", "empty token disallowed (possible extra comma delimiter) \"%s\""},
        {"/x/ y, b", "unexpected content after regular expression (possible missing comma delimiter) \"%s\""},
        {"/abc", "no closing slash delimiter for regular expression \"%s\""},
        {"/a\\/", "no closing slash delimiter for regular expression \"%s\""},
        {"//", "regular expression cannot be zero length \"%s\""},
        {"a, /ab\\", "invalid escape sequence at end of value \"%s\""},
        {"mx1 mx2",
         "whitespace disallowed within hostname entries (possible missing comma delimiter) \"%s\""},
        {"   ", "at least one valid entry is required \"%s\""},
        {"", "at least one valid entry is required \"%s\""},
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(c.value);
        std::string text = c.text;
        text.replace(text.find("%s"), 2, c.value);
        expect_refused(commit_one(CFE_SRC_USER, "gateway received hosts", c.value), CFE_SYNTAX_ERROR, text);
        EXPECT_EQ(Current()->gateway_received_hosts->count, 2u);
    }
    Outcome bad_re = commit_one(CFE_SRC_USER, "gateway received hosts", "/(unclosed/");
    EXPECT_EQ(bad_re.result, CFE_SYNTAX_ERROR);
    EXPECT_TRUE(has(bad_re.reason, "(error compiling regular expression: ")) << bad_re.reason;

    // A trailing comma is allowed; an escaped slash stays in the expression.
    ASSERT_EQ(commit_one(CFE_SRC_USER, "gateway received hosts", " /a\\/b/ , host.example ,").result, CFE_OK);
    Current t;
    ASSERT_EQ(t->gateway_received_hosts->count, 2u);
    EXPECT_EQ(std::string(t->gateway_received_hosts->items[0].text.data), "a\\/b");
    vq_string slash{"x-A/B-y", 7};
    EXPECT_TRUE(pinnix_pattern_list_match(t->gateway_received_hosts, &slash));
    EXPECT_EQ(std::string(t->gateway_received_hosts->items[1].text.data), "host.example");
}

TEST_F(SignatureKeys, EnginesMaskWithoutAnInstanceIsStoredOnly) {
    ASSERT_EQ(commit_one(CFE_SRC_DEFAULT, "supported engines mask", "0x3F2380").result, CFE_OK);
    EXPECT_EQ(Current()->supported_engines_mask, 0x3F2380u);
    ASSERT_EQ(commit_one(CFE_SRC_DEFAULT, "supported engines mask", " 3F2380 ").result, CFE_OK);
    EXPECT_EQ(Current()->supported_engines_mask, 0x3F2380u);
    for (const char *bad : {"0X3F2380", "123456789", "0x", "", "0x-1", "3F 23"}) {
        SCOPED_TRACE(bad);
        expect_refused(commit_one(CFE_SRC_DEFAULT, "supported engines mask", bad), CFE_SYNTAX_ERROR,
                       std::string("Invalid engine mask \"") + bad + "\", must be a hex value");
    }
    ASSERT_EQ(commit_one(CFE_SRC_DEFAULT, "supported engines mask", "0").result, CFE_OK);
    EXPECT_EQ(Current()->supported_engines_mask, 0u);
    ASSERT_EQ(commit_one(CFE_SRC_DEFAULT, "supported engines mask", "0xffffffff").result, CFE_OK);
    clear_logs();
    cfe_dump_table(HOST_LOG_DEBUG);
    EXPECT_TRUE(logged(
        HOST_LOG_DEBUG, 2451,
        "(cfgid=" + std::to_string(Current()->cfgid) + ") Parameter: supported engines mask=0xffffffff"));
}

TEST_F(SignatureKeys, EnginesMaskReachesTheLibraryOnLiveCommitsOnly) {
    with_instance();
    ASSERT_EQ(commit_one(CFE_SRC_ACF, "supported engines mask", "0x100").result, CFE_OK);
    EXPECT_EQ(setting<uint32_t>("engine_mask"), 0x100u);
    // A lower source is only validated on the scratch table.
    EXPECT_EQ(commit_one(CFE_SRC_DEFAULT, "supported engines mask", "0x003F2380").result, CFE_LOW_PRECEDENCE);
    EXPECT_EQ(setting<uint32_t>("engine_mask"), 0x100u);
    EXPECT_EQ(Current()->supported_engines_mask, 0x100u);
    ASSERT_EQ(commit_one(CFE_SRC_OVERRIDE, "supported engines mask", "3F2380").result, CFE_OK);
    EXPECT_EQ(setting<uint32_t>("engine_mask"), 0x3F2380u);
}

TEST_F(SignatureKeys, ImageProcessingDepth) {
    // Without an instance every kind does nothing.
    EXPECT_EQ(commit_one(CFE_SRC_USER, "image processing depth", "bogus").result, CFE_OK);
    clear_logs();
    cfe_dump_table(HOST_LOG_DEBUG);
    EXPECT_TRUE(lines_with_code(2453).empty());

    with_instance();
    EXPECT_EQ(setting_text("imsig_cost"), "high");
    ASSERT_EQ(commit_one(CFE_SRC_USER, "image processing depth", "low").result, CFE_OK);
    EXPECT_EQ(setting_text("imsig_cost"), "low");
    for (const char *bad : {"High", "", "medium ", "extreme"}) {
        SCOPED_TRACE(bad);
        expect_refused(commit_one(CFE_SRC_USER, "image processing depth", bad), CFE_SYNTAX_ERROR,
                       std::string("Invalid value for ") + bad +
                           ", must be one of \"none\", \"low\", \"medium\", or \"high\"");
    }
    EXPECT_EQ(setting_text("imsig_cost"), "low");
    // A lower source (defaults under the user's value) reaches only the scratch table.
    EXPECT_EQ(commit_one(CFE_SRC_DEFAULT, "image processing depth", "none").result, CFE_LOW_PRECEDENCE);
    EXPECT_EQ(setting_text("imsig_cost"), "low");
    EXPECT_EQ(commit_one(CFE_SRC_DEFAULT, "image processing depth", "nonsense").result, CFE_SYNTAX_ERROR);
    clear_logs();
    cfe_dump_table(HOST_LOG_DEBUG);
    EXPECT_TRUE(
        logged(HOST_LOG_DEBUG, 2453,
               "(cfgid=" + std::to_string(Current()->cfgid) + ") Parameter: image processing depth=low"));
    // Withdrawn, the value the defaults' store kept comes into force.
    ASSERT_EQ(commit_one(CFE_SRC_USER, "image processing depth", nullptr).result, CFE_OK);
    EXPECT_EQ(setting_text("imsig_cost"), "none");
}

TEST_F(SignatureKeys, ExperimentalMode) {
    EXPECT_EQ(commit_one(CFE_SRC_FILE, "experimental mode", "bogus").result, CFE_OK);  // no instance
    EXPECT_EQ(Current()->experimental_mode, 0);
    with_instance();
    ASSERT_EQ(commit_one(CFE_SRC_FILE, "experimental mode", "yes").result, CFE_OK);
    EXPECT_EQ(setting<uint8_t>("experimental_mode"), 1);
    EXPECT_EQ(Current()->experimental_mode, 1);
    // Under the file's value, a default is validated only.
    EXPECT_EQ(commit_one(CFE_SRC_DEFAULT, "experimental mode", "no").result, CFE_LOW_PRECEDENCE);
    EXPECT_EQ(setting<uint8_t>("experimental_mode"), 1);
    ASSERT_EQ(commit_one(CFE_SRC_USER, "experimental mode", "false").result, CFE_OK);
    EXPECT_EQ(setting<uint8_t>("experimental_mode"), 0);
}

TEST_F(SignatureKeys, EngineSignatureLimits) {
    auto limit = [](size_t engine) { return Current()->engine_signature_limits[engine]; };
    ASSERT_EQ(commit_one(CFE_SRC_ACF, "engine signature limits", "22:3").result, CFE_OK);
    ASSERT_EQ(commit_one(CFE_SRC_ACF, "engine signature limits", "10:5").result, CFE_OK);
    EXPECT_EQ(limit(22), 3u);
    EXPECT_EQ(limit(10), 5u);
    ASSERT_EQ(commit_one(CFE_SRC_ACF, "engine signature limits", "23:4").result, CFE_OK);
    for (size_t e = 0; e < CFG_ENGINE_LIMITS; ++e) EXPECT_EQ(limit(e), e == 22 ? 3u : e == 10 ? 5u : 0u) << e;
    ASSERT_EQ(commit_one(CFE_SRC_ACF, "engine signature limits", "").result, CFE_OK);
    EXPECT_EQ(limit(22), 3u);
    ASSERT_EQ(commit_one(CFE_SRC_ACF, "engine signature limits", "  8:1   9:4294967295 ").result, CFE_OK);
    EXPECT_EQ(limit(8), 1u);
    EXPECT_EQ(limit(9), 4294967295u);
    for (const char *bad :
         {"0:4", "10:7 x", "10", "10:", ":5", "10:-1", "10:4294967296", "1x:2", "10:5\t22:1"}) {
        SCOPED_TRACE(bad);
        expect_refused(
            commit_one(CFE_SRC_ACF, "engine signature limits", bad), CFE_SYNTAX_ERROR,
            std::string("Value \"") + bad + "\" must be of the form <engine>:<limit> <engine>:<limit>");
        EXPECT_EQ(limit(10), 5u);
    }
    clear_logs();
    cfe_dump_table(HOST_LOG_DEBUG);
    const std::string id = "(cfgid=" + std::to_string(Current()->cfgid) + ")";
    EXPECT_TRUE(
        logged(HOST_LOG_DEBUG, 2895, id + " Parameter: engine signature limits (limits listed below)"));
    EXPECT_EQ(dump_lines(2894),
              (std::vector<std::string>{id + "\tengine 8 --> 1", id + "\tengine 9 --> 4294967295",
                                        id + "\tengine 10 --> 5", id + "\tengine 22 --> 3"}));
}

TEST_F(SignatureKeys, CategoryPrecedenceBeforeTheStartIsAcceptedAndNotApplied) {
    ASSERT_EQ(
        commit_one(CFE_SRC_DEFAULT, "category precedence", "14 10 15 11 12 13 8 9 7 1 16 6 5 4 3 2 0").result,
        CFE_OK);
    EXPECT_EQ(commit_one(CFE_SRC_ACF, "category precedence", "not numbers").result, CFE_OK);
    EXPECT_EQ(current_text("category precedence"), "not numbers");
    EXPECT_TRUE(g_installed.empty());
    clear_logs();
    cfe_dump_table(HOST_LOG_DEBUG);
    EXPECT_TRUE(lines_with_code(2447).empty());
}

TEST_F(SignatureKeys, CategoryPrecedenceAfterTheStart) {
    g_started = true;
    ASSERT_EQ(commit_one(CFE_SRC_ACF, "category precedence", "7 7 3").result, CFE_OK);
    ASSERT_EQ(g_installed.size(), 1u);
    EXPECT_EQ(g_installed[0], (std::vector<uint32_t>{7, 3}));
    expect_refused(commit_one(CFE_SRC_ACF, "category precedence", ""), CFE_SYNTAX_ERROR,
                   "category precedence list of unsigned integer values must be separated by spaces: \"\"");
    expect_refused(
        commit_one(CFE_SRC_ACF, "category precedence", " \t "), CFE_SYNTAX_ERROR,
        "category precedence list of unsigned integer values must be separated by spaces: \" \t \"");
    for (const char *bad : {"1 x", "4294967296", "-1", "1,2"}) {
        SCOPED_TRACE(bad);
        expect_refused(commit_one(CFE_SRC_ACF, "category precedence", bad), CFE_SYNTAX_ERROR,
                       "category precedence contains unparsable integer value");
    }
    EXPECT_EQ(g_installed.size(), 1u);
    // Under the ACF value, a default is parsed on the scratch table and not installed.
    EXPECT_EQ(commit_one(CFE_SRC_DEFAULT, "category precedence", "1 2").result, CFE_LOW_PRECEDENCE);
    EXPECT_EQ(g_installed.size(), 1u);
    ASSERT_EQ(commit_one(CFE_SRC_OVERRIDE, "category precedence", " 14  10 15 4294967295 ").result, CFE_OK);
    EXPECT_EQ(g_installed.back(), (std::vector<uint32_t>{14, 10, 15, 4294967295u}));

    clear_logs();
    cfe_dump_table(HOST_LOG_DEBUG);
    const std::string id = "(cfgid=" + std::to_string(Current()->cfgid) + ")";
    EXPECT_TRUE(
        logged(HOST_LOG_DEBUG, 2447, id + " Parameter: category precedence (categories listed below)"));
    EXPECT_EQ(dump_lines(2448),
              (std::vector<std::string>{id + "\tcategory 0 --> 14", id + "\tcategory 1 --> 10",
                                        id + "\tcategory 2 --> 15", id + "\tcategory 3 --> 4294967295"}));

    g_set_result = false;
    EXPECT_EQ(commit_one(CFE_SRC_OVERRIDE, "category precedence", "1").result, CFE_UNKNOWN_ERROR);
    // Without a hot-set hook, nothing can be installed.
    cfg_key_hooks started_only{.engine_started = started_hook};
    cfg_key_hooks_install(&started_only);
    EXPECT_EQ(commit_one(CFE_SRC_OVERRIDE, "category precedence", "2").result, CFE_UNKNOWN_ERROR);
    clear_logs();
    cfe_dump_table(HOST_LOG_DEBUG);
    EXPECT_EQ(lines_with_code(2447).size(), 1u);
    EXPECT_TRUE(lines_with_code(2448).empty());
}

TEST_F(SignatureKeys, ParseCategoryPrecedence) {
    uint32_t *items = nullptr;
    size_t count = 0;
    char error[CFE_ERROR_SIZE] = "";
    ASSERT_EQ(cfg_parse_category_precedence("k", "5 3 5 9 3", &items, &count, error, sizeof error), CFE_OK);
    EXPECT_EQ(std::vector<uint32_t>(items, items + count), (std::vector<uint32_t>{5, 3, 9}));
    free(items);
    EXPECT_EQ(cfg_parse_category_precedence("k", nullptr, &items, &count, error, sizeof error),
              CFE_SYNTAX_ERROR);
    EXPECT_STREQ(error, "k list of unsigned integer values must be separated by spaces: \"<null>\"");
    EXPECT_EQ(items, nullptr);
    EXPECT_EQ(count, 0u);
}

TEST_F(SignatureKeys, RescanLists) {
    struct Key {
        const char *name;
        pinnix_pattern_list *(*read)(cfg_table_t *);
        int heading;
        const char *heading_text;
    };
    const Key keys[] = {
        {"rescan relish parsers", [](cfg_table_t *t) { return t->rescan_relish_parsers; }, 2454,
         "rescan relish parsers (relish parsers listed below)"},
        {"rescan chipotle rules", [](cfg_table_t *t) { return t->rescan_chipotle_rules; }, 2896,
         "rescan chipotle rules (chipotle rules listed below)"},
    };
    for (const Key &k : keys) {
        SCOPED_TRACE(k.name);
        ASSERT_EQ(commit_one(CFE_SRC_ACF, k.name, "nop_rescan, nop_header_rescan ").result, CFE_OK);
        pinnix_pattern_list *list = k.read(Current().t);
        ASSERT_NE(list, nullptr);
        ASSERT_EQ(list->count, 2u);
        EXPECT_STREQ(list->items[1].text.data, "nop_header_rescan");
        vq_string name{"NOP_RESCAN", 10};
        EXPECT_TRUE(pinnix_pattern_list_match(list, &name));
        clear_logs();
        cfe_dump_table(HOST_LOG_DEBUG);
        const std::string id = "(cfgid=" + std::to_string(Current()->cfgid) + ")";
        EXPECT_TRUE(logged(HOST_LOG_DEBUG, k.heading, id + " Parameter: " + k.heading_text));
        for (const char *bad : {"a,,b", "a b", "a,", ",a"}) {
            expect_refused(commit_one(CFE_SRC_ACF, k.name, bad), CFE_SYNTAX_ERROR,
                           std::string("invalid token in list \"") + bad + "\"");
            EXPECT_EQ(k.read(Current().t)->count, 2u);
        }
        ASSERT_EQ(commit_one(CFE_SRC_ACF, k.name, " \t ").result, CFE_OK);
        EXPECT_EQ(k.read(Current().t), nullptr);
        clear_logs();
        cfe_dump_table(HOST_LOG_DEBUG);
        EXPECT_TRUE(logged(HOST_LOG_DEBUG, k.heading,
                           "(cfgid=" + std::to_string(Current()->cfgid) + ") Parameter: " + k.heading_text));
        EXPECT_TRUE(lines_with_code(2455).empty());
    }
    // Both lists share the entry code.
    ASSERT_EQ(commit_one(CFE_SRC_ACF, "rescan relish parsers", "one").result, CFE_OK);
    ASSERT_EQ(commit_one(CFE_SRC_ACF, "rescan chipotle rules", "two").result, CFE_OK);
    clear_logs();
    cfe_dump_table(HOST_LOG_DEBUG);
    const std::string id = "(cfgid=" + std::to_string(Current()->cfgid) + ")";
    EXPECT_EQ(dump_lines(2455), (std::vector<std::string>{id + "\tone", id + "\ttwo"}));
}

TEST_F(SignatureKeys, ContextAttributes) {
    ASSERT_EQ(commit_one(CFE_SRC_ACF, "context attributes", "").result, CFE_OK);
    ASSERT_NE(Current()->context_attributes, nullptr);
    EXPECT_EQ(Current()->context_attributes->count, 0u);
    ASSERT_EQ(commit_one(CFE_SRC_ACF, "context attributes", " zeta  Alpha_1 zeta ").result, CFE_OK);
    {
        Current t;
        ASSERT_EQ(t->context_attributes->count, 2u);
        EXPECT_STREQ(t->context_attributes->items[0].data, "Alpha_1");
        EXPECT_STREQ(t->context_attributes->items[1].data, "zeta");
    }
    expect_refused(commit_one(CFE_SRC_ACF, "context attributes", "good bad-word other"), CFE_SYNTAX_ERROR,
                   "Invalid context attribute \"bad-word\"");
    ASSERT_EQ(Current()->context_attributes->count, 2u);
    // Copies are deep: the next generation has its own set.
    pinnix_context_set *before = Current()->context_attributes;
    ASSERT_EQ(commit_one(CFE_SRC_ACF, "score ceiling", "10").result, CFE_OK);
    EXPECT_NE(Current()->context_attributes, before);
    EXPECT_EQ(Current()->context_attributes->count, 2u);
    clear_logs();
    cfe_dump_table(HOST_LOG_DEBUG);
    const std::string id = "(cfgid=" + std::to_string(Current()->cfgid) + ")";
    EXPECT_TRUE(logged(HOST_LOG_DEBUG, 2897,
                       id + " Parameter: context attributes (context attributes listed below)"));
    EXPECT_EQ(dump_lines(2455), (std::vector<std::string>{id + "\tAlpha_1", id + "\tzeta"}));
}

TEST_F(SignatureKeys, AnalysisHeaderMaximumLength) {
    for (auto [value, expected] :
         {std::pair<const char *, uint32_t>{"0", 0}, {"512", 512}, {" 2048 ", 2048}}) {
        ASSERT_EQ(commit_one(CFE_SRC_USER, "analysis header maximum length", value).result, CFE_OK) << value;
        EXPECT_EQ(Current()->analysis_header_max_length, expected);
    }
    for (const char *bad : {"512x", "", "x", "-1", "4294967296", "5 12"}) {
        SCOPED_TRACE(bad);
        expect_refused(commit_one(CFE_SRC_USER, "analysis header maximum length", bad), CFE_SYNTAX_ERROR,
                       std::string("Value \"") + bad + "\" must be an integer");
    }
    for (const char *small : {"1", "511"})
        expect_refused(commit_one(CFE_SRC_USER, "analysis header maximum length", small), CFE_SYNTAX_ERROR,
                       "analysis header maximum length must be an integer greater or equal to 512, or 0");
    EXPECT_EQ(Current()->analysis_header_max_length, 2048u);
    clear_logs();
    cfe_dump_table(HOST_LOG_DEBUG);
    EXPECT_TRUE(logged(
        HOST_LOG_DEBUG, 2846,
        "(cfgid=" + std::to_string(Current()->cfgid) + ") Parameter: analysis header maximum length=2048"));
}

TEST_F(SignatureKeys, ScoreCeiling) {
    EXPECT_EQ(Current()->score_ceiling, 0u);  // the first generation holds no values yet
    ASSERT_EQ(commit_one(CFE_SRC_USER, "score ceiling", "0").result, CFE_OK);
    EXPECT_EQ(Current()->score_ceiling, 0u);
    for (const char *bad : {"101", "", "-5", "1.5", "abc"}) {
        SCOPED_TRACE(bad);
        expect_refused(commit_one(CFE_SRC_USER, "score ceiling", bad), CFE_SYNTAX_ERROR,
                       std::string("Invalid score value upper-bound \"") + bad +
                           "\".  Must be an integer from interval [0,100]");
    }
    ASSERT_EQ(commit_one(CFE_SRC_USER, "score ceiling", " 100 ").result, CFE_OK);
    ASSERT_EQ(commit_one(CFE_SRC_USER, "score ceiling", "42").result, CFE_OK);
    clear_logs();
    cfe_dump_table(HOST_LOG_DEBUG);
    EXPECT_TRUE(logged(HOST_LOG_DEBUG, 2914,
                       "(cfgid=" + std::to_string(Current()->cfgid) + ") Parameter: score ceiling=42"));
    // Withdrawn with nothing to fall back on: the reset puts 100 back.
    ASSERT_EQ(commit_one(CFE_SRC_USER, "score ceiling", nullptr).result, CFE_OK);
    EXPECT_EQ(Current()->score_ceiling, 100u);
}

TEST_F(SignatureKeys, EngineListAndLivecheckType) {
    EXPECT_EQ(commit_one(CFE_SRC_ACF, "engine list", "anything at all").result, CFE_OK);
    EXPECT_EQ(commit_one(CFE_SRC_USER, "livecheck signature type", "x", false).result, CFE_DEPRECATED);
    clear_logs();
    cfe_dump_table(HOST_LOG_DEBUG);
    EXPECT_FALSE(any_log_contains("Parameter: engine list"));
    EXPECT_TRUE(any_log_contains("Parameter: livecheck signature type is deprecated"));
}

TEST_F(SignatureKeys, DirectCallsOnTheirOwnTable) {
    // Validate stores nothing; a missing table fails.
    cfg_table_t table{};
    char error[CFE_ERROR_SIZE];
    cfe_parse_req_t req{};
    req.value = "10:5";
    EXPECT_EQ(cfg_engine_limits_handler(CFE_VALIDATE, nullptr, &table, &req, error, sizeof error), CFE_OK);
    EXPECT_EQ(table.engine_signature_limits[10], 0u);
    req.value = "mx1";
    EXPECT_EQ(cfg_gateway_hosts_handler(CFE_VALIDATE, nullptr, &table, &req, error, sizeof error), CFE_OK);
    EXPECT_EQ(table.gateway_received_hosts, nullptr);
    req.value = "a b";
    EXPECT_EQ(cfg_context_attributes_handler(CFE_VALIDATE, nullptr, &table, &req, error, sizeof error),
              CFE_OK);
    EXPECT_EQ(table.context_attributes, nullptr);
    EXPECT_EQ(cfg_score_ceiling_handler(CFE_PARSE, nullptr, nullptr, &req, error, sizeof error), CFE_FAILED);
    EXPECT_EQ(cfe_accept_any(CFE_PARSE, nullptr, nullptr, nullptr, nullptr, 0), CFE_OK);
    // A copy of an absent list or set stays absent.
    cfg_table_t dest{};
    cfe_parse_req_t copy{};
    copy.dest = &dest;
    EXPECT_EQ(cfg_rescan_relish_handler(CFE_COPY, nullptr, &table, &copy, error, sizeof error), CFE_OK);
    EXPECT_EQ(cfg_context_attributes_handler(CFE_COPY, nullptr, &table, &copy, error, sizeof error), CFE_OK);
    EXPECT_EQ(dest.rescan_relish_parsers, nullptr);
    EXPECT_EQ(dest.context_attributes, nullptr);
}

}  // namespace
