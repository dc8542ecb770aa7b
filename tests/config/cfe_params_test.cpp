// The key table: every row's name, number, default, section, sources, flags and secret bit,
// the layout of a generation, the plain text handler, and the engine over the real table.
#include "config/cfe_params.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <set>
#include <string>

#include "config/cfe_engine.h"
#include "config/cfg_parse.h"
#include "tests/config/cfe_support.h"

using namespace cfe_test;

namespace {

// Compares the key table with a literal copy of it, checks names and source lists for form, and
// checks the member order of a generation, all without an engine. The later tests start the engine
// over the same global table, commit the defaults and then single values, and look at the rows,
// the report, the logs and the dump. A change to a key therefore usually needs a matching change
// in kRows, and a new kind of source list or section needs one in the well-formedness test. The
// rows hold the values in force as well as the fixed settings, so the engine has to be stopped
// after each test.
constexpr char kVersionNotifyDefault[] =
    "v=(304|305[0-2]|3053.0.[0-4]).*&a=.*&s=WARNING&f=CORE&m=The tarvik you are using (%s) is not the most "
    "recent.  It is recommended that you upgrade to the latest tarvik in order to ensure the highest pinnix "
    "and best performance.";

// One literal row to hold against the real one. The sources are letters rather than a list of
// codes, so that sources_of() can turn the real list into a string and compare both content and
// order at once.
struct ExpectedRow {
    // Counts from 1 and is checked against the array index plus 1, so a row inserted, dropped or
    // swapped in kRows shows up as a wrong position at that place.
    int position;
    uint32_t number;
    const char *name;
    // Null and "" mean different things. "http proxy" has null and stays without a source after
    // the defaults are committed, while "rescan chipotle rules" has "" and counts as set by the
    // defaults.
    const char *default_value;
    const char *section;
    const char *sources;  // O override, A ACF, U user, F file, D defaults; highest first
    // A bit mask, so values combine: 0x1a on "log fingerprint insert/remove warnings" is 0x18,
    // which hides a default from QueryConfig, plus 0x2, which "var directory" also carries.
    uint64_t flags;
    // Set for the two proxy credentials and the session credentials, whose values must be masked
    // wherever they are printed.
    uint32_t secret;
};

// Held against cfe_param_table index by index, so the order here is part of the test: a new key
// goes in at the same place as in the real table, and the positions after it move up by one. The
// service host names come from the same macros as the real table, so those entries follow a change
// of the macro.
const ExpectedRow kRows[] = {
    {1, 0, "tarvik max log level", "info:info", "CORE", "UFD", 0, 0},
    {2, 6, "ip resolve", "ipv4", "MICROUPDATE", "OUFAD", 0, 0},
    {3, 2, "micro-update hostname", CFE_UPDATE_SERVICE_HOST, "MICROUPDATE", "OAUFD", 0, 0},
    {4, 7, "micro-update port", "80", "MICROUPDATE", "UFD", 0, 0},
    {5, 8, "https port", "443", "MICROUPDATE", "UFD", 0, 0},
    {6, 6, "cache control max age", "5", "MICROUPDATE", "OUFAD", 0, 0},
    {7, 6, "pragma no-cache", "no", "MICROUPDATE", "OUFAD", 0, 0},
    {8, 9, "http proxy", nullptr, "MICROUPDATE", "UFD", 0, 0},
    {9, 10, "http proxy basic auth", nullptr, "MICROUPDATE", "UFD", 0, 1},
    {10, 11, "http proxy ntlm auth", nullptr, "MICROUPDATE", "UFD", 0, 1},
    {11, 12, "var directory", "var", "MICROUPDATE", "FUD", 0x2, 0},
    {12, 13, "micro-update timeout", "60", "MICROUPDATE", "OUFAD", 0, 0},
    {13, 14, "micro-update end to end timeout", "3600", "MICROUPDATE", "OUFAD", 0, 0},
    {14, 15, "micro-update short end to end timeout", "300", "MICROUPDATE", "OUFAD", 0, 0},
    {15, 112, "initialization timeout", "120", "MICROUPDATE", "OUFAD", 0, 0},
    {16, 129, "initial session window", "0", "MICROUPDATE", "OUFAD", 0, 0},
    {17, 16, "local address for m-u conns", nullptr, "MICROUPDATE", "UFD", 0x80, 0},
    {18, 17, "customer id", "none", "MICROUPDATE", "UFOAD", 0, 0},
    {19, 18, "micro-update interval", "auto", "MICROUPDATE", "OUFAD", 0, 0},
    {20, 19, "pico-update interval", "1", "MICROUPDATE", "OUFD", 0x1, 0},
    {21, 21, "pico-update interval seconds", "60", "MICROUPDATE", "OUFAD", 0x18, 0},
    {22, 22, "micro-update cache path", ".", "MICROUPDATE", "UFD", 0x2, 0},
    {23, 23, "enable micro-updates", "yes", "MICROUPDATE", "OUFAD", 0, 0},
    {24, 24, "micro-update download jitter", "0.1", "MICROUPDATE", "OAD", 0, 0},
    {25, 25, "micro-update download timing overrides", "", "MICROUPDATE", "OAD", 0, 0},
    {26, 26, "download micro-updates before init", "no", "MICROUPDATE", "OUFD", 0, 0},
    {27, 27, "report statistics", "yes", "STATS", "OUFD", 0, 0},
    {28, 28, "stats report interval", "60", "STATS", "OAD", 0, 0},
    {29, 29, "anonymize statistics", "no", "STATS", "OUFD", 0, 0},
    {30, 30, "exclude from stats reports", "", "STATS", "OUFD", 0, 0},
    {31, 31, "consider empty messages spam", "no", "CORE", "OUFD", 0, 0},
    {32, 32, "favor analysis over speed", "no", "MICROUPDATE", "OAUFD", 0, 0},
    {33, 33, "virus overrides whitelist", "no", "SIGNATURES", "OAUFD", 0, 0},
    {34, 34, "max stats log messages", "30", "STATS", "OAD", 0, 0},
    {35, 35, "micro-update signature type", "sp_sender_rep.4", "SIGNATURES", "OUFD", 0, 0},
    {36, 37, "use ip information", "yes", "CORE", "OUFD", 0, 0},
    {37, 38, "use envelope for ip information", "no", "CORE", "OUFD", 0, 0},
    {38, 39, "log fingerprint insert/remove warnings", "no", "MICROUPDATE", "OUFD", 0x1a, 0},
    {39, 40, "gateway received hosts", nullptr, "MICROUPDATE", "OUFD", 0, 0},
    {40, 41, "reconstruct received headers", "yes", "CORE", "OAD", 0, 0},
    {41, 42, "supported engines mask", "0x003F2380", "SIGNATURES", "OAD", 0, 0},
    {42, 43, "image processing depth", "high", "SIGNATURES", "OUFAD", 0, 0},
    {43, 48, "statistics message sizes", "0 1 3 10 30 100 500 1000", "STATS", "OAD", 0, 0},
    {44, 102, "engine signature limits", "", "SIGNATURES", "OAD", 0, 0},
    {45, 47, "category precedence", "14 10 15 11 12 13 8 9 7 1 16 6 5 4 3 2 0", "SIGNATURES", "OAD", 0, 0},
    {46, 46, "engine list", "8 9 19 21 14 18 10 22", "SIGNATURES", "OAD", 0, 0},
    {47, 49, "rescan relish parsers", "nop_rescan,nop_header_rescan", "SIGNATURES", "OAD", 0, 0},
    {48, 50, "rescan chipotle rules", "", "SIGNATURES", "OAD", 0, 0},
    {49, 51, "micro-update path", nullptr, "MICROUPDATE", "UF", 0x1, 0},
    {50, 52, "micro-update filename", nullptr, "MICROUPDATE", "UF", 0x1, 0},
    {51, 53, "whitelist", "::loadfromfile::", "WL", "UD", 0x144, 0},
    {52, 54, "version notify", kVersionNotifyDefault, "CORE", "OAD", 0, 0},
    {53, 58, "follow http redirections", "4", "MICROUPDATE", "OAD", 0, 0},
    {54, 59, "micro-update minimum safe file run time", "3600", "MICROUPDATE", "OAD", 0, 0},
    {55, 60, "micro-update maximum recovery duration", "7200", "MICROUPDATE", "OAD", 0, 0},
    {56, 61, "micro-update disable crash recovery", "no", "MICROUPDATE", "UFD", 0, 0},
    {57, 4, "tracking hostname", CFE_TRACKING_SERVICE_HOST, "TRACKING", "OAD", 0, 0},
    {58, 64, "max tracking bandwidth megabits", "1.0", "TRACKING", "UFD", 0, 0},
    {59, 65, "tracking input queue size", "100", "TRACKING", "OAUFD", 0, 0},
    {60, 62, "enable fingerprint tracking", "no", "TRACKING", "OAUFD", 0, 0},
    {61, 63, "enable ip statistics", "yes", "TRACKING", "OAUFD", 0, 0},
    {62, 66, "max tracking post size bytes", "1000000", "TRACKING", "OAUFD", 0, 0},
    {63, 67, "debug msg mbox", nullptr, "CORE", "OAUFD", 0x18, 0},
    {64, 68, "enable flurrix", "yes", "FXM", "OAUFD", 0x2, 0},
    {65, 68, "enable fx fp mitigation", "no", "FXM", "OAUFD", 0x2, 0},
    {66, 69, "fx maximum message number", "100000", "FXM", "OAUFD", 0, 0},
    {67, 70, "fx message reap frequency", "10", "FXM", "OAUFD", 0, 0},
    {68, 71, "fx message age limit", "10800", "FXM", "OAUFD", 0, 0},
    {69, 72, "fx input queue limit", "100000", "FXM", "OAUFD", 0, 0},
    {70, 73, "fx skiplist age limit", "600", "FXM", "OAUFD", 0, 0},
    {71, 74, "fx skiplist message limit", "200", "FXM", "OAUFD", 0, 0},
    {72, 75, "fx stall time limit", "600", "FXM", "OAUFD", 0, 0},
    {73, 76, "fx stall config string", "", "FXM", "OAUFD", 0x2, 0},
    {74, 77, "fx engine list", "8 10 20", "FXM", "OAD", 0, 0},
    {75, 78, "enable quickstart", "1", "MICROUPDATE", "OAUFD", 0, 0},
    {76, 82, "quickstart dump interval", "3600", "MICROUPDATE", "OAUFD", 0, 0},
    {77, 131, "enable complete cache", "1", "MICROUPDATE", "OAUFD", 0, 0},
    {78, 132, "complete cache dump interval", "3600", "MICROUPDATE", "OAUFD", 0, 0},
    {79, 81, "enable ssl", "1", "CORE", "OUFD", 0, 0},
    {80, 84, "perform live signature checking", "no", "CORE", "OAUFD", 0, 0},
    {81, 36, "livecheck signature type", nullptr, "SIGNATURES", "OUFAD", 0x1, 0},
    {82, 85, "live checking session pool size", nullptr, "CORE", "OAUFD", 0x1, 0},
    {83, 88, "discovery server name", nullptr, "CORE", "OAUFD", 0x1, 0},
    {84, 89, "live checking connection timeout", nullptr, "CORE", "OAD", 0x1, 0},
    {85, 90, "live checking min connection retry interval", nullptr, "CORE", "OAUFD", 0x1, 0},
    {86, 91, "live checking min rediscovery interval", nullptr, "CORE", "OAUFD", 0x1, 0},
    {87, 92, "live checking routine rediscovery interval", nullptr, "CORE", "OAUFD", 0x1, 0},
    {88, 93, "live checking maintenance interval", nullptr, "CORE", "OAUFD", 0x1, 0},
    {89, 87, "show relish names in analysis header", "no", "SIGNATURES", "OAD", 0, 0},
    {90, 94, "analysis header maximum length", "2048", "SIGNATURES", "OAUFD", 0, 0},
    {91, 95, "meta serial maximum update interval", "3600", "MICROUPDATE", "OAUFD", 0, 0},
    {92, 96, "show chipotle names in analysis header", "no", "SIGNATURES", "OAD", 0, 0},
    {93, 97, "ip statistics ipv6 aggregations", "::/0;56", "SIGNATURES", "OAD", 0, 0},
    {94, 101, "max ipstats post size bytes", "1000000", "TRACKING", "OAUFD", 0, 0},
    {95, 103, "context attributes", "", "SIGNATURES", "OAD", 0, 0},
    {96, 104, "include metadata in analysis header", "no", "SIGNATURES", "OAD", 0, 0},
    {97, 109, "score ceiling", "100", "SIGNATURES", "OAUFD", 0, 0},
    {98, 110, "call cvtd", "true", "SIGNATURES", "UFOAD", 0, 0},
    {99, 111, "enable read-only", "no", "CORE", "UFD", 0, 0},
    {100, 113, "stats hostname protected", CFE_STATS_SERVICE_HOST, "STATS", "OAD", 0, 0},
    {101, 114, "ipstats hostname protected", nullptr, "TRACKING", "OAD", 0, 0},
    {102, 115, "sigtrack hostname protected", nullptr, "TRACKING", "OAD", 0, 0},
    {103, 116, "stats port protected", nullptr, "STATS", "OAD", 0, 0},
    {104, 117, "ipstats port protected", nullptr, "TRACKING", "OAD", 0, 0},
    {105, 118, "sigtrack port protected", nullptr, "TRACKING", "OAD", 0, 0},
    {106, 119, "stats ssl protected", nullptr, "STATS", "OAD", 0, 0},
    {107, 120, "ipstats ssl protected", nullptr, "TRACKING", "OAD", 0, 0},
    {108, 121, "sigtrack ssl protected", nullptr, "TRACKING", "OAD", 0, 0},
    {109, 122, "stats path protected", nullptr, "STATS", "OAD", 0, 0},
    {110, 123, "ipstats path protected", nullptr, "TRACKING", "OAD", 0, 0},
    {111, 124, "sigtrack path protected", nullptr, "TRACKING", "OAD", 0, 0},
    {112, 125, "sigtrack update path protected", nullptr, "TRACKING", "OAD", 0, 0},
    {113, 128, "report upload jitter", "0.1", "CORE", "OAD", 0, 0},
    {114, 126, "enable protected upload", "false", "CORE", "OUFAD", 0, 0},
    {115, 127, "protected upload fallback", "1", "CORE", "OAD", 0, 0},
    {116, 130, "initial report window", "30", "CORE", "OUFAD", 0, 0},
    {117, 106, "experimental mode", "no", "SIGNATURES", "UFD", 0, 0},
    {118, 133, "service hostname", nullptr, "MICROUPDATE", "UFD", 0, 0},
    {119, 134, "update session credentials", nullptr, "MICROUPDATE", "UFD", 0, 1},
};

// Spells a zero-ended list of source codes as letters, highest rank first, so the list user, file,
// default becomes "UFD". A null list gives an empty string, which matches no expected list and so
// fails the comparison instead of crashing.
std::string sources_of(const uint32_t *list) {
    std::string s;
    for (const uint32_t *p = list; p && *p; ++p) {
        switch (*p) {
            case CFE_SRC_OVERRIDE:
                s += 'O';
                break;
            case CFE_SRC_ACF:
                s += 'A';
                break;
            case CFE_SRC_USER:
                s += 'U';
                break;
            case CFE_SRC_FILE:
                s += 'F';
                break;
            case CFE_SRC_DEFAULT:
                s += 'D';
                break;
            default:
                // A code outside the five known sources still leaves a mark in the string, so it
                // cannot vanish and let a wrong list match.
                s += '?';
        }
    }
    return s;
}

TEST(ConfigParams, EveryRowMatchesTheExpectedTable) {
    // The loop below reads both arrays with the same index up to CFE_PARAM_COUNT, so a shorter
    // kRows would be read past its end. A key added on one side only stops the build here.
    static_assert(sizeof(kRows) / sizeof(kRows[0]) == CFE_PARAM_COUNT);
    for (size_t i = 0; i < CFE_PARAM_COUNT; ++i) {
        const ExpectedRow &e = kRows[i];
        const cfe_param_t &row = cfe_param_table[i];
        // Uses the expected name, so a failure names the right key even when the real row's name
        // is the part that is wrong.
        SCOPED_TRACE(e.name);
        EXPECT_EQ(static_cast<size_t>(e.position), i + 1);
        EXPECT_STREQ(row.name, e.name);
        EXPECT_EQ(row.key_number, e.number);
        // A missing default is compared as a pointer, so a real row holding "" where null is
        // expected fails. The difference matters at run time, because the engine takes "" as a
        // value and null as none.
        if (e.default_value)
            EXPECT_STREQ(row.default_value, e.default_value);
        else
            EXPECT_EQ(row.default_value, nullptr);
        EXPECT_STREQ(row.section, e.section);
        EXPECT_EQ(sources_of(row.precedence), e.sources);
        EXPECT_EQ(row.flags, e.flags);
        EXPECT_EQ(row.secret, e.secret);
        // The source and the value in force are state that commits write into these same global
        // rows. They must be clear here, so a test run earlier in the process may not leave a
        // value behind.
        EXPECT_EQ(row.current_source, 0u);
        EXPECT_EQ(row.current_value, nullptr);
        EXPECT_NE(row.handler, nullptr);
    }
}

TEST(ConfigParams, NamesAndListsAreWellFormed) {
    // Closed sets: a misspelt section or an unforeseen order of sources fails here. The order of
    // the letters counts, since "FUD" lets the file outrank the user and "UFD" does the opposite.
    const std::set<std::string> sections{"CORE", "MICROUPDATE", "STATS",   "SIGNATURES",
                                         "WL",   "FXM",         "TRACKING"};
    const std::set<std::string> lists{"OAUFD", "OUFAD", "OAD", "OUFD", "UFD", "UFOAD", "UF", "FUD", "UD"};
    std::set<std::string> names;
    for (const cfe_param_t &row : cfe_param_table) {
        std::string name = row.name;
        // insert() reports false in second when the name is already there, which catches
        // duplicates in the same pass. Two rows with one name would leave a lookup by name unable
        // to reach both.
        EXPECT_TRUE(names.insert(name).second) << name;
        // A longer name could be in the table and yet never be set through ChangeConfig, which
        // refuses long keys before they reach the commit.
        EXPECT_LE(name.size(), CFE_KEY_MAX) << name;
        EXPECT_FALSE(name.empty());
        // Names are kept in one plain form: no blank at either end, no double blanks and, two
        // lines down, no capitals. Callers may write "Enable Read-Only", but the table spells it
        // in small letters.
        EXPECT_NE(name.front(), ' ') << name;
        EXPECT_NE(name.back(), ' ') << name;
        EXPECT_EQ(name.find("  "), std::string::npos) << name;
        for (char c : name) EXPECT_FALSE(c >= 'A' && c <= 'Z') << name;
        EXPECT_EQ(sections.count(row.section), 1u) << name;
        EXPECT_EQ(lists.count(sources_of(row.precedence)), 1u) << name;
    }
    // Every one of the nine lists is in use.
    std::set<std::string> used;
    for (const cfe_param_t &row : cfe_param_table) used.insert(sources_of(row.precedence));
    // Set equality works both ways: a list in the table that is not among the nine fails, and so
    // does one of the nine that no row uses any more.
    EXPECT_EQ(used, lists);
}

TEST(ConfigParams, GenerationLayoutFollowsKeyOrder) {
    // Common fields, then the key values in commit order.
    const size_t order[] = {
        offsetof(cfg_table_t, link),
        offsetof(cfg_table_t, references),
        offsetof(cfg_table_t, cfgid),
        offsetof(cfg_table_t, log_levels),
        offsetof(cfg_table_t, config_dir),
        offsetof(cfg_table_t, separator),
        offsetof(cfg_table_t, report_statistics),
        offsetof(cfg_table_t, stats_report_interval),
        offsetof(cfg_table_t, anonymize_statistics),
        offsetof(cfg_table_t, exclude_proxy_auth),
        offsetof(cfg_table_t, exclude_whitelist),
        offsetof(cfg_table_t, version_rules),
        offsetof(cfg_table_t, version_rule_count),
        offsetof(cfg_table_t, enable_micro_updates),
        offsetof(cfg_table_t, mu_cache_path_value),
        offsetof(cfg_table_t, mu_cache_path),
        offsetof(cfg_table_t, var_directory),
        offsetof(cfg_table_t, mu_signature_type),
        offsetof(cfg_table_t, mu_interval),
        offsetof(cfg_table_t, pico_update_interval_seconds),
        offsetof(cfg_table_t, mu_download_jitter),
        offsetof(cfg_table_t, mu_timing_overrides),
        offsetof(cfg_table_t, download_before_init),
        offsetof(cfg_table_t, mu_min_safe_run_time),
        offsetof(cfg_table_t, mu_max_recovery_duration),
        offsetof(cfg_table_t, mu_disable_crash_recovery),
        offsetof(cfg_table_t, meta_serial_max_interval),
        offsetof(cfg_table_t, rescan_relish_parsers),
        offsetof(cfg_table_t, rescan_chipotle_rules),
        offsetof(cfg_table_t, use_ip_information),
        offsetof(cfg_table_t, use_envelope_for_ip),
        offsetof(cfg_table_t, log_fingerprint_warnings),
        offsetof(cfg_table_t, gateway_received_hosts),
        offsetof(cfg_table_t, reconstruct_received_headers),
        offsetof(cfg_table_t, supported_engines_mask),
        offsetof(cfg_table_t, stats_message_sizes),
        offsetof(cfg_table_t, engine_signature_limits),
        offsetof(cfg_table_t, context_attributes),
        offsetof(cfg_table_t, customer_id),
        offsetof(cfg_table_t, mu_hostname),
        offsetof(cfg_table_t, mu_port),
        offsetof(cfg_table_t, ip_resolve),
        offsetof(cfg_table_t, cache_control_max_age),
        offsetof(cfg_table_t, pragma_no_cache),
        offsetof(cfg_table_t, https_port),
        offsetof(cfg_table_t, http_proxy_host),
        offsetof(cfg_table_t, proxy_basic_credentials),
        offsetof(cfg_table_t, proxy_ntlm_credentials),
        offsetof(cfg_table_t, mu_timeout),
        offsetof(cfg_table_t, mu_end_to_end_timeout),
        offsetof(cfg_table_t, mu_short_end_to_end_timeout),
        offsetof(cfg_table_t, initialization_timeout),
        offsetof(cfg_table_t, local_address_text),
        offsetof(cfg_table_t, follow_http_redirections),
        offsetof(cfg_table_t, consider_empty_spam),
        offsetof(cfg_table_t, favor_analysis),
        offsetof(cfg_table_t, virus_overrides_whitelist),
        offsetof(cfg_table_t, max_stats_log_messages),
        offsetof(cfg_table_t, tracking_hostname),
        offsetof(cfg_table_t, enable_fingerprint_tracking),
        offsetof(cfg_table_t, enable_ip_statistics),
        offsetof(cfg_table_t, max_tracking_bandwidth),
        offsetof(cfg_table_t, max_tracking_post_size),
        offsetof(cfg_table_t, tracking_input_queue_size),
        offsetof(cfg_table_t, debug_msg_mbox),
        offsetof(cfg_table_t, show_relish_names),
        offsetof(cfg_table_t, show_chipotle_names),
        offsetof(cfg_table_t, include_metadata),
        offsetof(cfg_table_t, analysis_header_max_length),
        offsetof(cfg_table_t, enable_flurrix),
        offsetof(cfg_table_t, enable_fx_fp_mitigation),
        offsetof(cfg_table_t, fx_max_msg_num),
        offsetof(cfg_table_t, fx_msg_reap_frequency),
        offsetof(cfg_table_t, fx_msg_age_limit),
        offsetof(cfg_table_t, fx_input_queue_limit),
        offsetof(cfg_table_t, fx_skiplist_age_limit),
        offsetof(cfg_table_t, fx_skiplist_msg_limit),
        offsetof(cfg_table_t, fx_stall_time_limit),
        offsetof(cfg_table_t, fx_engine_mask),
        offsetof(cfg_table_t, fx_stall_config),
        offsetof(cfg_table_t, enable_quickstart),
        offsetof(cfg_table_t, quickstart_dump_interval),
        offsetof(cfg_table_t, enable_complete_cache),
        offsetof(cfg_table_t, complete_cache_dump_interval),
        offsetof(cfg_table_t, enable_ssl),
        offsetof(cfg_table_t, live_signature_checking),
        offsetof(cfg_table_t, ipstats_v6_aggregations),
        offsetof(cfg_table_t, max_ipstats_post_size),
        offsetof(cfg_table_t, score_ceiling),
        offsetof(cfg_table_t, call_cvtd),
        offsetof(cfg_table_t, enable_read_only),
        offsetof(cfg_table_t, stats_host_protected),
        offsetof(cfg_table_t, ipstats_host_protected),
        offsetof(cfg_table_t, sigtrack_host_protected),
        offsetof(cfg_table_t, stats_port_protected),
        offsetof(cfg_table_t, ipstats_port_protected),
        offsetof(cfg_table_t, sigtrack_port_protected),
        offsetof(cfg_table_t, stats_ssl_protected),
        offsetof(cfg_table_t, ipstats_ssl_protected),
        offsetof(cfg_table_t, sigtrack_ssl_protected),
        offsetof(cfg_table_t, stats_path_protected),
        offsetof(cfg_table_t, ipstats_path_protected),
        offsetof(cfg_table_t, sigtrack_path_protected),
        offsetof(cfg_table_t, sigtrack_update_path_protected),
        offsetof(cfg_table_t, enable_protected_upload),
        offsetof(cfg_table_t, protected_upload_fallback),
        offsetof(cfg_table_t, report_upload_jitter),
        offsetof(cfg_table_t, initial_session_window),
        offsetof(cfg_table_t, initial_report_window),
        offsetof(cfg_table_t, experimental_mode),
    };
    // Comparing neighbours is enough, because a rising chain puts every earlier member before
    // every later one. Only the order is tested, not exact offsets, so padding or a wider type
    // does no harm. A member missing from the array goes unnoticed, so a new field has to be added
    // to it by hand. The index printed on failure is that of the later member of the pair.
    for (size_t i = 1; i < sizeof(order) / sizeof(order[0]); ++i) EXPECT_LT(order[i - 1], order[i]) << i;
}

TEST(ConfigParams, PlainTextHandler) {
    // Starts all zero and is passed to every call below, then compared with a second zeroed table
    // at the end, so a write to a field shows without naming the fields one by one.
    cfg_table_t table{};
    char error_text[CFE_ERROR_SIZE] = "";
    cfe_parse_req_t req{};
    // The handler is called directly and not through row->handler, so this row merely fills the
    // argument.
    const cfe_param_t *row = &cfe_param_table[0];
    // The request is still zeroed here, so its value is null. Parse and validate must both refuse
    // that with CFE_NULL_VALUE, in contrast to the empty text tried next, which is a proper value.
    EXPECT_EQ(cfe_text_handler(CFE_PARSE, row, &table, &req, error_text, sizeof error_text), CFE_NULL_VALUE);
    EXPECT_EQ(cfe_text_handler(CFE_VALIDATE, row, &table, &req, error_text, sizeof error_text),
              CFE_NULL_VALUE);
    req.value = "";
    EXPECT_EQ(cfe_text_handler(CFE_PARSE, row, &table, &req, error_text, sizeof error_text), CFE_OK);
    req.value = "anything at all";
    EXPECT_EQ(cfe_text_handler(CFE_VALIDATE, row, &table, &req, error_text, sizeof error_text), CFE_OK);
    EXPECT_EQ(cfe_text_handler(CFE_RESET, row, &table, &req, error_text, sizeof error_text), CFE_OK);
    // The request names no destination, so a copy that tried to write to one would go through a
    // null pointer. The plain handler has nothing of its own in a generation and therefore nothing
    // to copy.
    EXPECT_EQ(cfe_text_handler(CFE_COPY, row, &table, &req, error_text, sizeof error_text), CFE_OK);
    // The handler offers no rewritten form of the text. The empty error text below covers the
    // refusals above as well: a null value is reported by its code alone.
    EXPECT_EQ(req.normalised, nullptr);
    EXPECT_STREQ(error_text, "");
    cfg_table_t zero{};
    EXPECT_EQ(memcmp(&table, &zero, sizeof table), 0);  // nothing kept in the generation
}

// The engine over the real table.
class ConfigTable : public ::testing::Test {
  protected:
    void SetUp() override {
        // Capture begins before the engine starts, so the lines written at startup are recorded
        // too. Tests that count or search lines for one step call clear_logs() first.
        capture_logs();
        // Only the engine is started, with no values committed. Rows have no source until a test
        // calls commit_defaults() or commits a key itself.
        ASSERT_EQ(cfe_engine_start(cfe_param_table, CFE_PARAM_COUNT, "/etc/tarvik", '/'), 0);
    }
    void TearDown() override {
        cfe_engine_stop();
        stop_capture();
    }
    // Puts every row into a single request, including the deprecated rows and those with a null
    // default, and commits it once. All defaults thus arrive in one generation, and the result is
    // CFE_OK_WARNING, not CFE_OK, because some rows are skipped. Tests compare the returned code
    // themselves, so a caller that expects CFE_OK would fail.
    static int commit_defaults() {
        Request r;
        for (const cfe_param_t &row : cfe_param_table) EXPECT_NE(r.add(row.name, row.default_value), nullptr);
        return r.commit(CFE_SRC_DEFAULT, false);
    }
};

TEST_F(ConfigTable, DefaultsComeIntoForce) {
    EXPECT_EQ(commit_defaults(), CFE_OK_WARNING);  // the deprecated rows are skipped
    for (const cfe_param_t &row : cfe_param_table) {
        SCOPED_TRACE(row.name);
        // Both conditions are needed. "pico-update interval" has the default "1" but is
        // deprecated, and "http proxy" is in use but has no default; neither may end up with a
        // source or a value.
        bool takes_default = (row.flags & CFE_FLAG_DEPRECATED) == 0 && row.default_value;
        if (takes_default) {
            EXPECT_EQ(row.current_source, CFE_SRC_DEFAULT);
            // A boolean handler records its default as "yes" or "no".
            int flag = 0;
            // Works out what a boolean handler would have recorded. A default the parser does not
            // take as a boolean gives "", and the row must then match its default as written. The
            // test does not know which rows are boolean, so it accepts either form.
            const char *normalised =
                cfg_parse_bool(row.default_value, &flag, 0) == 0 ? (flag ? "yes" : "no") : "";
            const bool as_given = row.current_value && strcmp(row.current_value, row.default_value) == 0;
            EXPECT_TRUE(as_given || (row.current_value && strcmp(row.current_value, normalised) == 0))
                << (row.current_value ? row.current_value : "<null>");
        } else {
            EXPECT_EQ(row.current_source, 0u);
            EXPECT_EQ(row.current_value, nullptr);
        }
    }
    // Code 2055 announces a committed key with its value, as for a port set by the user. Loading
    // the defaults must not produce such a line for each row.
    EXPECT_TRUE(lines_with_code(2055).empty());
    cfg_table_t *t = nullptr;
    ASSERT_EQ(cfg_table_borrow(&t), 0);
    // The engine starts with generation 0, and the one commit of all defaults makes generation 1.
    // Committing them key by key would give a much higher number.
    EXPECT_EQ(t->cfgid, 1u);
    // The default "info:info" sets both halves, and info is level 6 on the syslog scale.
    EXPECT_EQ(t->log_levels.forward_threshold, 6);
    EXPECT_EQ(t->log_levels.level_cap, 6);
    // Has to come before TearDown stops the engine, so that no borrow is open at that point.
    cfg_table_return(t);
}

TEST_F(ConfigTable, EdgeCasesOfTheRealRows) {
    ASSERT_EQ(commit_defaults(), CFE_OK_WARNING);
    // The file and the defaults both hold "micro-update port".
    EXPECT_EQ(commit_one(CFE_SRC_FILE, "micro-update port", "8080").result, CFE_OK);
    std::string text = report(63);
    // The report lists every source holding a value, highest rank first, each with its letter: c
    // for the file and d for the defaults. The file's 8080 is in force, and the default it covers
    // stays visible behind it.
    EXPECT_EQ(report_line(text, "micro-update port"), "micro-update port=c:8080,d:80");
    EXPECT_EQ(report_line(text, "whitelist"), "whitelist=d:Ojpsb2FkZnJvbWZpbGU6Og==");
    // A deprecated row gets no line at all, while the next check shows that a usable row without
    // any value still gets one with nothing after the equals sign.
    EXPECT_EQ(report_line(text, "discovery server name"), "<absent>");
    EXPECT_EQ(report_line(text, "http proxy basic auth"), "http proxy basic auth=");

    Outcome interval = commit_one(CFE_SRC_USER, "stats report interval", "5");
    // The key exists, but the user is not among its sources (override, ACF, defaults). The refusal
    // is worded as for an unknown key, so the caller does not learn that the key is there.
    EXPECT_EQ(interval.result, CFE_BAD_KEY);
    EXPECT_EQ(interval.reason, "Unknown key \"stats report interval\" specified in \"User Cfg\"");

    Outcome read_only = commit_one(CFE_SRC_USER, "Enable Read-Only", "yes");
    EXPECT_EQ(read_only.result, CFE_OK);
    EXPECT_EQ(current_text("enable read-only"), "yes");
    EXPECT_EQ(current_source("enable read-only"), CFE_SRC_USER);

    // The file outranks the user for "var directory".
    EXPECT_EQ(commit_one(CFE_SRC_USER, "var directory", "/state").result, CFE_OK);
    EXPECT_EQ(commit_one(CFE_SRC_FILE, "var directory", "/from/file").result, CFE_OK);
    EXPECT_EQ(current_text("var directory"), "/from/file");
    // From here on the engine counts as running, which closes "var directory" to changes. The two
    // commits before this call show that the same key was open until then, so the call cannot be
    // moved up.
    cfe_set_started(true);
    Outcome late = commit_one(CFE_SRC_USER, "var directory", "/late");
    // The file outranks the user here, so this value would not have come into force anyway. The
    // refusal is still CFE_IMMUTABLE: the key is closed as such, whatever the rank of the source.
    EXPECT_EQ(late.result, CFE_IMMUTABLE);
    EXPECT_EQ(late.reason, "Key \"var directory\" from \"User Cfg\" no longer mutable");

    Outcome old = commit_one(CFE_SRC_ACF, "discovery server name", "x", false);
    // The ACF is in this row's source list, so it is the deprecated flag alone that refuses the
    // key.
    EXPECT_EQ(old.result, CFE_DEPRECATED);

    // Secrets through the real rows.
    clear_logs();
    // The value is accepted as given, and the checks below follow it through the commit log, the
    // report and the dump. The log was cleared just before, so the last search covers exactly
    // these steps.
    EXPECT_EQ(commit_one(CFE_SRC_USER, "http proxy ntlm auth", "dom:user:s3cret").result, CFE_OK);
    EXPECT_TRUE(
        logged(HOST_LOG_INFO, 2054, "Committed key \"http proxy ntlm auth\" from \"User Cfg\" value=******"));
    // The report masks with five stars, the log line above with six. The mask does not follow the
    // length of the value: 15 characters give six stars in the log, and so do the three of "u:p"
    // in the dump test.
    EXPECT_EQ(report_line(report(63), "http proxy ntlm auth"), "http proxy ntlm auth=u:*****");
    // Run before the search below so that the dump's lines are searched as well. The part looked
    // for is the password, which must not appear even inside a longer line.
    cfe_dump_table(HOST_LOG_DEBUG);
    EXPECT_FALSE(any_log_contains("s3cret"));
}

TEST_F(ConfigTable, DumpOfThePlainRows) {
    ASSERT_EQ(commit_defaults(), CFE_OK_WARNING);
    // Makes the second generation after the defaults, which is why the dump lines below carry
    // cfgid=2. It also gives the dump a secret to mask.
    EXPECT_EQ(commit_one(CFE_SRC_USER, "http proxy basic auth", "u:p").result, CFE_OK);
    // The commits above have logged lines of their own, and the count below must see only those of
    // the dump.
    clear_logs();
    cfe_dump_table(HOST_LOG_DEBUG);
    // These three rows have handlers of their own that dump under their own codes, so they do not
    // add to the count of 2001 lines below. With no proxy set, the host prints as "<null>" and the
    // port as 0.
    EXPECT_TRUE(logged(HOST_LOG_DEBUG, 2309, "(cfgid=2) Parameter: http proxy=<null>:0"));
    EXPECT_TRUE(logged(HOST_LOG_DEBUG, 2310, "(cfgid=2) Parameter: http proxy basic auth=******"));
    EXPECT_TRUE(logged(HOST_LOG_DEBUG, 2836, "(cfgid=2) Parameter: micro-update download timing overrides="));
    size_t dumps = 0;
    // The cache path's dump adds its two full paths at 2001.
    for (const Line &l : lines_with_code(2001))
        dumps += l.text.rfind("(cfgid=2) Parameter: ", 0) == 0 && l.text.find("Parameter: full ") == std::string::npos;
    size_t plain = 0;
    // Counts the rows that share the plain text handler. Each of them should give one line at
    // 2001, so a row that gets its own handler but still dumps under 2001 makes the two counts
    // differ.
    for (const cfe_param_t &row : cfe_param_table) plain += row.handler == cfe_text_handler;
    EXPECT_EQ(dumps, plain);
    auto lines = lines_with_code(2001);
    // Fatal on purpose: front() on an empty vector is undefined, so the test has to end here when
    // there is no line.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().facility, "CONFIG");
}

}  // namespace
