// The bootstrap exports against the real configuration engine, keys, runtimes and hot-set:
// one run per flag, the engine information table, the state directory, a second start after
// the front end's shutdown, and the plug-ins of the analysis in place in the product's start.
#include "scoring/bootstrap.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "analysis/pinnix_analyze.h"
#include "analysis/pinnix_chipotle_hooks.h"
#include "analysis/pinnix_frontend.h"
#include "analysis/pinnix_instance.h"
#include "analysis/pinnix_registry.h"
#include "analysis/pinnix_run.h"
#include "config/cfe_engine.h"
#include "config/cfe_startup.h"
#include "config/cfg_pin.h"
#include "include/tarvik.h"
#include "scoring/engine_state.h"
#include "scoring/road.h"
#include "scoring/scoring_services.h"
#include "scoring/thread_state.h"
#include "tests/config/cfe_support.h"
#include "tests/scoring/api_host.h"

using namespace cfe_test;

namespace {

// Each test starts the product itself in a fresh directory, so no configuration file is there
// unless the test writes one. TearDown undoes the start even when the test has already shut down.
class Bootstrap : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so it needs a writable array and not a
        // string literal.
        char tmpl[] = "/tmp/tarvik-boot-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        capture_logs();
    }
    void TearDown() override {
        // The scoring side stops before the configuration engine. The flag goes back to 0 in
        // between, because at 1 the next bootstrap would return without doing anything.
        scoring_shutdown();
        *cfe_bootstrap_flag() = 0;  // the update loader's shutdown
        cfe_shutdown();
        stop_capture();
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    // Must run before the bootstrap to have an effect. A failing ASSERT in here leaves only this
    // helper, not the test.
    void write_config(const std::string &text) {
        FILE *f = fopen((dir_ + "/tarvik.cfg").c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(text.c_str(), f);
        fclose(f);
    }
    std::string dir_;
};

// The second call also returns 0 but does no work, which shows in the single version line.
TEST_F(Bootstrap, RunsOncePerFlagAndLogsTheVersionOnce) {
    EXPECT_EQ(VQ_Tarv_bootstrap_initialization(dir_.c_str(), nullptr, nullptr, 0), 0);
    EXPECT_EQ(VQ_Tarv_bootstrap_initialization(dir_.c_str(), nullptr, nullptr, 0), 0);
    auto lines = lines_with_code(2951);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "Initializing Tarvik 3058.2.1.29");
    EXPECT_EQ(lines[0].facility, "INIT");
    EXPECT_EQ(lines[0].level, HOST_LOG_INFO);
    EXPECT_EQ(*cfe_bootstrap_flag(), 1);
    EXPECT_NE(engine_instance.load(), nullptr);
    EXPECT_TRUE(engine_is_started());
    EXPECT_NE(thread_state_pool_global(), nullptr);
}

TEST_F(Bootstrap, KeysAndEncoderAreInPlaceAfterTheStart) {
    ASSERT_EQ(VQ_Tarv_bootstrap_initialization(dir_.c_str(), nullptr, nullptr, 0), 0);
    sigstore_ip_text_t out;
    sigstore_encode_ipv4(0x01020304, &out);
    EXPECT_EQ(out.text.len, 24u);
}

TEST_F(Bootstrap, EngineInformationAndTheOsText) {
    // A key of 51 characters is refused with error 3. That costs only its own entry and a warning:
    // the neighbours on both sides are stored and the bootstrap still returns 0.
    std::string long_key(51, 'k');
    const char *keys[] = {"host name", long_key.c_str(), "host version"};
    const char *values[] = {"mx1", "too long", "7.1"};
    EXPECT_EQ(VQ_Tarv_bootstrap_initialization(dir_.c_str(), keys, values, 3), 0);
    EXPECT_STREQ(engine_info_lookup("host name"), "mx1");
    EXPECT_STREQ(engine_info_lookup("host version"), "7.1");
    EXPECT_EQ(engine_info_lookup(long_key.c_str()), nullptr);
    EXPECT_EQ(engine_info_lookup("missing"), nullptr);
    EXPECT_EQ(engine_info_lookup(nullptr), nullptr);
    auto refused = lines_with_code(2441);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].text,
              "Could not save engine information '" + long_key + "' --> 'too long' (error 3)");
    EXPECT_EQ(refused[0].level, HOST_LOG_WARNING);
    // The caller owns the text and frees it. The start has stored the same text under "os info".
    char *os = scoring_os_info_string();
    ASSERT_NE(os, nullptr);
    EXPECT_STREQ(engine_info_lookup("os info"), os);
    EXPECT_EQ(std::string(os).rfind("Linux ", 0), 0u);
    EXPECT_EQ(std::string(os).back(), ' ');
    free(os);
    EXPECT_TRUE(lines_with_code(2744).empty());
}

// The host's entries go into the table before the OS text. The first value stays, so the later one
// is refused with error 2 and reported.
TEST_F(Bootstrap, AHostOsInfoKeyMakesTheOsTextADuplicate) {
    const char *keys[] = {"os info"};
    const char *values[] = {"the host's"};
    EXPECT_EQ(VQ_Tarv_bootstrap_initialization(dir_.c_str(), keys, values, 1), 0);
    EXPECT_STREQ(engine_info_lookup("os info"), "the host's");
    auto dup = lines_with_code(2744);
    ASSERT_EQ(dup.size(), 1u);
    char *os = scoring_os_info_string();
    EXPECT_EQ(dup[0].text, std::string("Could not save OS information '") + os + "' (error 2)");
    free(os);
}

TEST_F(Bootstrap, StateDirectoryIsAUserSettingUnlessEmpty) {
    // The file ranks above the host's settings for this key, so no file here.
    struct Case {
        const char *state_dir;
        bool plain;
        const char *expect;
        uint32_t source;
    } cases[] = {{"", false, "var", CFE_SRC_DEFAULT},
                 {nullptr, false, "var", CFE_SRC_DEFAULT},
                 {"/state", false, "/state", CFE_SRC_USER},
                 {nullptr, true, "var", CFE_SRC_USER}};
    // The value alone can't tell the cases apart, as three of them end with "var". The source can:
    // the plain export records "var" as a user setting, while the extended one given null or an
    // empty text leaves the default in place.
    for (const Case &c : cases) {
        int rc = c.plain
                     ? VQ_Tarv_bootstrap_initialization(dir_.c_str(), nullptr, nullptr, 0)
                     : VQ_Tarv_bootstrap_initialization_ext(dir_.c_str(), c.state_dir, nullptr, nullptr, 0);
        ASSERT_EQ(rc, 0);
        const cfe_param_t *row = cfe_find_row("var directory");
        ASSERT_NE(row, nullptr);
        EXPECT_STREQ(row->current_value, c.expect);
        EXPECT_EQ(row->current_source, c.source)
            << (c.state_dir ? c.state_dir : "(null)") << " plain " << c.plain;
        // A full stop in each round, so that the next bootstrap really runs and starts from
        // default settings. TearDown repeats it after the last round.
        scoring_shutdown();
        *cfe_bootstrap_flag() = 0;
        cfe_shutdown();
    }
}

TEST_F(Bootstrap, TheConfigurationFileIsRead) {
    write_config("var directory = /from/file\n");
    ASSERT_EQ(VQ_Tarv_bootstrap_initialization_ext(dir_.c_str(), "/state", nullptr, nullptr, 0), 0);
    // The file wins over the directory passed to the export: "/state" is given, "/from/file"
    // stays.
    EXPECT_STREQ(cfe_find_row("var directory")->current_value, "/from/file");
}

TEST_F(Bootstrap, AStartAfterShutdownRebuildsEverything) {
    const char *keys[] = {"a"};
    const char *values[] = {"1"};
    ASSERT_EQ(VQ_Tarv_bootstrap_initialization(dir_.c_str(), keys, values, 1), 0);
    // This alone drops the instance, the thread state pool and the information table. The flag and
    // the configuration engine are reset separately further down.
    scoring_shutdown();
    EXPECT_EQ(engine_instance.load(), nullptr);
    EXPECT_EQ(thread_state_pool_global(), nullptr);
    EXPECT_EQ(engine_info_lookup("a"), nullptr);
    EXPECT_FALSE(engine_is_started());
    // Acquiring from the missing pool gives nothing and no crash.
    thread_state_ref ref = thread_state_pool_acquire(thread_state_pool_global());
    EXPECT_EQ(ref.state, nullptr);

    *cfe_bootstrap_flag() = 0;
    cfe_shutdown();
    // Without this the version line of the first start would still be counted below.
    clear_logs();
    ASSERT_EQ(VQ_Tarv_bootstrap_initialization(dir_.c_str(), keys, values, 1), 0);
    EXPECT_EQ(lines_with_code(2951).size(), 1u);
    EXPECT_NE(engine_instance.load(), nullptr);
    ASSERT_NE(thread_state_pool_global(), nullptr);
    EXPECT_STREQ(engine_info_lookup("a"), "1");
    ref = thread_state_pool_acquire(thread_state_pool_global());
    ASSERT_NE(ref.state, nullptr);
    EXPECT_NE(ref.state->analyzer, nullptr);
    // The state goes back before TearDown destroys the pool it belongs to.
    thread_state_pool_release(ref.pool, ref.state);
}

TEST_F(Bootstrap, ASecondStartAfterTheLoaderAloneAddsToTheTable) {
    const char *k1[] = {"a"};
    const char *v1[] = {"1"};
    ASSERT_EQ(VQ_Tarv_bootstrap_initialization(dir_.c_str(), k1, v1, 1), 0);
    // scoring_shutdown is left out here on purpose of the case: the instance and the information
    // table survive, and the second start must keep this same instance and add "b" next to "a".
    pinnix_instance *first = engine_instance.load();
    *cfe_bootstrap_flag() = 0;
    cfe_shutdown();
    const char *k2[] = {"b"};
    const char *v2[] = {"2"};
    ASSERT_EQ(VQ_Tarv_bootstrap_initialization(dir_.c_str(), k2, v2, 1), 0);
    EXPECT_STREQ(engine_info_lookup("a"), "1");
    EXPECT_STREQ(engine_info_lookup("b"), "2");
    EXPECT_EQ(engine_instance.load(), first);
    EXPECT_EQ(lines_with_code(2744).size(), 1u);  // "os info" is already there
}

TEST_F(Bootstrap, SignatureTypeOfATable) {
    EXPECT_EQ(config_signature_type(nullptr), nullptr);
    ASSERT_EQ(VQ_Tarv_bootstrap_initialization(dir_.c_str(), nullptr, nullptr, 0), 0);
    // The current configuration is used only between enter and leave, so the comparison is made
    // before the pin is dropped.
    cfg_pin_enter();
    EXPECT_STREQ(config_signature_type(cfg_current()), "sp_sender_rep.4");
    cfg_pin_leave();
}

// ---- The analysis plug-ins after the product's start ----

TEST_F(Bootstrap, EveryPlugInOfTheAnalysisIsInstalled) {
    ASSERT_EQ(VQ_Tarv_bootstrap_initialization(dir_.c_str(), nullptr, nullptr, 0), 0);
    const pinnix_run_engine_hooks *engines = pinnix_run_engines();
    ASSERT_NE(engines, nullptr) << "the driver's engine table is missing";
    EXPECT_NE(engines->flexparse_begin, nullptr);
    EXPECT_NE(engines->flexparse_end, nullptr);
    EXPECT_NE(engines->flexparse_params, nullptr);
    EXPECT_NE(engines->select_map, nullptr);
    // Each of these runtimes must be registered under its index and also have an implementation
    // installed. A runtime can exist with its installed pointer still null.
    for (uint32_t index : {PINNIX_RUNTIME_FLEXPROC, PINNIX_RUNTIME_FLEXPARSE, PINNIX_RUNTIME_CATALOG}) {
        const pinnix_runtime *runtime = pinnix_runtime_at(index);
        ASSERT_NE(runtime, nullptr);
        EXPECT_NE(runtime->installed.load(), nullptr) << runtime->name;
    }
    const pinnix_run_record *chipotle = pinnix_run_record_find(PINNIX_ENGINE_CHIPOTLE);
    ASSERT_NE(chipotle, nullptr);
    // Compared with the exact table, so that hooks left behind by another test would be noticed.
    EXPECT_EQ(chipotle->installed.load(), &pinnix_chipotle_run_hooks);
}

// What the stand-in entity hook saw of the run's parser parameters.
struct SeenParams {
    int calls = 0;
    mime_parse_params params{};
};
// Global because the hook receives no user pointer through which a test could pass its own
// storage.
SeenParams g_seen;

bool record_params(pinnix_run *run, flexproc_entity_run *) {
    // Only the first call is recorded, and the parameters are copied so that they can be read
    // after the run has ended. If the first call has no parameters, later calls don't make up for
    // it.
    if (g_seen.calls++ == 0 && run->params) g_seen.params = *run->params;
    return true;
}

constexpr pinnix_run_hooks k_params_probe = {.entity = record_params};

TEST_F(Bootstrap, AMessageOnTheRoadIsParsedWithTheLoadedParserParameters) {
    // Static, so the table outlives this scope while the product holds it. The boot call with null
    // near the end withdraws it.
    static host_sdi_v14_t host;
    host = api_host::table();
    ASSERT_EQ(TARVIK_BOOT_SDI(14, &host), 14);
    ASSERT_EQ(VQ_Tarv_bootstrap_initialization(dir_.c_str(), nullptr, nullptr, 0), 0);
    // The script answers by group name: a request for 'mime' gets the seven values checked at the
    // end, and one for 'url' gets a single switch.
    std::string script =
        "function get_values(v, pp)\n"
        "  if pp == 'mime' then return { header_parse_version = 2, header_max_invalid = 7, "
        "header_name_trim = false, mime_part_depth_max = 30, mime_rfc822_depth_max = 4, "
        "mime_boundary_version = 2, mime_param_value_clean = false } end\n"
        "  if pp == 'url' then return { url_unanchored = false } end\n"
        "end\n";
    // The view points into script, which must stay alive and unchanged during the load.
    vq_string text{script.data(), script.size()};
    ASSERT_EQ(pinnix_instance_load_list(engine_instance.load(), pinnix_list_type_find("fmav2"), false, &text,
                                        nullptr, nullptr),
              PINNIX_LOAD_OK);
    // Replaces the product's hooks for the whole process. No ASSERT stands between here and the
    // restoring install, so a failed check can't skip it.
    ASSERT_TRUE(pinnix_run_record_install(PINNIX_ENGINE_CHIPOTLE, &k_params_probe));
    g_seen = SeenParams{};

    api_host::Message message = api_host::make("Subject: parameters\r\n\r\nbody\r\n");
    VQ_Tarv_MsgStats record;
    msgstats_init(&record, nullptr, 0, nullptr);
    record.mode = MSGSTATS_MODE_MESSAGE;
    // The configuration stays pinned for the whole analysis, so the parameters are read from one
    // configuration.
    cfg_pin_enter();
    analyse_message(&message, nullptr, nullptr, &record, 1);
    cfg_pin_leave();
    msgstats_free(&record);
    pinnix_run_record_install(PINNIX_ENGINE_CHIPOTLE, &pinnix_chipotle_run_hooks);
    TARVIK_BOOT_SDI(14, nullptr);

    // Asserted first, since without a call the checks below would only look at default values.
    ASSERT_GT(g_seen.calls, 0);
    EXPECT_EQ(g_seen.params.header_parse_version, 2);
    EXPECT_EQ(g_seen.params.header_max_invalid, 7);
    EXPECT_FALSE(g_seen.params.header_name_trim);
    EXPECT_EQ(g_seen.params.mime_part_depth_max, 30);
    EXPECT_EQ(g_seen.params.mime_rfc822_depth_max, 4);
    EXPECT_EQ(g_seen.params.mime_boundary_version, 2);
    EXPECT_FALSE(g_seen.params.mime_param_value_clean);
}

TEST(BootstrapServices, OsTextFromTheInstalledService) {
    scoring_services services{};
    // The text is made with strdup because callers release it with free.
    services.os_info_string = [] { return strdup("Custom OS "); };
    scoring_services_install(&services);
    char *os = scoring_os_info_string();
    EXPECT_STREQ(os, "Custom OS ");
    free(os);
    // With no services installed the wrappers fall back: the host name buffer is emptied, which
    // the initial "x" makes visible, and the tracking call returns 0.
    scoring_services_install(nullptr);
    char name[8] = "x";
    scoring_net_local_fqdn(name, sizeof name);
    EXPECT_STREQ(name, "");
    EXPECT_EQ(scoring_sigtrack_append_message(nullptr, nullptr), 0);
}

}  // namespace
