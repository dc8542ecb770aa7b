/*
 * Defines the table of configuration keys and a handler for values kept as plain text. Each row
 * ties a key name to its default, log facility, handler, precedence list and flags, and ends with
 * run-time fields for the source and value in force and a mark for credentials. Commits take the
 * rows in table order and change the run-time fields; QueryConfig reads them back. The rows are
 * therefore shared, mutable state guarded by the engine lock, while the lists and default texts
 * they point to are constant.
 */
#include "config/cfe_params.h"

#include "config/cfe_engine.h"
#include "config/cfg_parse.h"
#include "config/keys/cfg_connection_keys.h"
#include "config/keys/cfg_core_keys.h"
#include "config/keys/cfg_fxm_keys.h"
#include "config/keys/cfg_signature_keys.h"
#include "config/keys/cfg_stats_keys.h"
#include "config/keys/cfg_tracking_keys.h"
#include "config/keys/cfg_update_keys.h"
#include "config/whitelist/wl_local.h"

// Default of "micro-update hostname", whose list lets the host and the file replace it, with ACF
// and override values ranking above both. The rows keep bare pointers to these arrays, so they
// must live as long as the table.
const char CFE_UPDATE_SERVICE_HOST[] = "update.tarvik.invalid";
// Default of "tracking hostname". That row uses kOAD, so neither the file nor the host can
// redirect it; only an ACF or override value can.
const char CFE_TRACKING_SERVICE_HOST[] = "tracking.tarvik.invalid";
// Default of "stats hostname protected", also under kOAD. The matching ipstats and sigtrack host
// rows have a null default instead.
const char CFE_STATS_SERVICE_HOST[] = "stats.tarvik.invalid";

namespace {

// Precedence lists, highest first. O override, A ACF, U user, F file, D defaults.
constexpr uint32_t kOAUFD[] = {CFE_SRC_OVERRIDE, CFE_SRC_ACF, CFE_SRC_USER, CFE_SRC_FILE, CFE_SRC_DEFAULT, 0};
// Here local settings outrank ACF. If ACF supplies a value for "ip resolve" and the host then sets
// "ipv4", the host's value comes into force; a later ACF item ranks lower and is turned down with
// CFE_LOW_PRECEDENCE. Under kOAUFD the same two items would end with the ACF value.
constexpr uint32_t kOUFAD[] = {CFE_SRC_OVERRIDE, CFE_SRC_USER, CFE_SRC_FILE, CFE_SRC_ACF, CFE_SRC_DEFAULT, 0};
// For keys that are not open to local configuration. With neither user nor file on the list,
// listed() in config/cfe_external.cpp turns these rows away whatever their flags, so QueryConfig
// does not reveal them. Moving a row to a list with U or F makes it settable by the host or the
// file, and visible there too.
constexpr uint32_t kOAD[] = {CFE_SRC_OVERRIDE, CFE_SRC_ACF, CFE_SRC_DEFAULT, 0};
// Like kOUFAD without ACF: an override still beats the host and the file, but ACF has no say, as
// for "enable ssl" and "report statistics".
constexpr uint32_t kOUFD[] = {CFE_SRC_OVERRIDE, CFE_SRC_USER, CFE_SRC_FILE, CFE_SRC_DEFAULT, 0};
// For purely local matters such as ports, proxies and the log level. With "micro-update port" at
// its default of 80, a file value of 8080 replaces it and a host value of 8081 replaces that; a
// file value arriving afterwards ranks lower and does not. The three credential rows use this list
// as well, so QueryConfig lists them and has to mask their values.
constexpr uint32_t kUFD[] = {CFE_SRC_USER, CFE_SRC_FILE, CFE_SRC_DEFAULT, 0};
// Override and ACF rank below the local sources here, so they only fill in when neither the host
// nor the file gives a value. Used by "customer id" and "call cvtd".
constexpr uint32_t kUFOAD[] = {CFE_SRC_USER, CFE_SRC_FILE, CFE_SRC_OVERRIDE, CFE_SRC_ACF, CFE_SRC_DEFAULT, 0};
// Has no default source, which fits its two rows, "micro-update path" and "micro-update filename":
// both have a null default and go to the deprecated handler.
constexpr uint32_t kUF[] = {CFE_SRC_USER, CFE_SRC_FILE, 0};
// The one list where the file beats the host, used by "var directory": once the file has set the
// directory, a host value for it ranks lower and is not taken.
constexpr uint32_t kFUD[] = {CFE_SRC_FILE, CFE_SRC_USER, CFE_SRC_DEFAULT, 0};
// Leaves out the file, so a file item cannot set "whitelist", the one row that uses it. The host's
// value replaces the default text, which is a marker rather than a list of entries.
constexpr uint32_t kUD[] = {CFE_SRC_USER, CFE_SRC_DEFAULT, 0};

// Two blanks after "recent." are part of the text.
constexpr char kVersionNotifyDefault[] =
    "v=(304|305[0-2]|3053.0.[0-4]).*&a=.*&s=WARNING&f=CORE&m=The tarvik you are using (%s) is not the most "
    "recent.  It is recommended that you upgrade to the latest tarvik in order to ensure the highest pinnix "
    "and best performance.";

}  // namespace

// Rows in commit order; the comment is the row's position.
cfe_param_t cfe_param_table[CFE_PARAM_COUNT] = {
    {0, "tarvik max log level", "info:info", "CORE", cfg_log_level_handler, kUFD, 0, 0, nullptr, 0},  // 1
    {6, "ip resolve", "ipv4", "MICROUPDATE", cfg_ip_resolve_handler, kOUFAD, 0, 0, nullptr, 0},             // 2
    {2, "micro-update hostname", CFE_UPDATE_SERVICE_HOST, "MICROUPDATE", cfg_mu_hostname_handler, kOAUFD, 0, 0,
     nullptr, 0},                                                                                     // 3
    {7, "micro-update port", "80", "MICROUPDATE", cfg_mu_port_handler, kUFD, 0, 0, nullptr, 0},          // 4
    {8, "https port", "443", "MICROUPDATE", cfg_https_port_handler, kUFD, 0, 0, nullptr, 0},                // 5
    {6, "cache control max age", "5", "MICROUPDATE", cfg_cache_control_handler, kOUFAD, 0, 0, nullptr, 0},     // 6
    {6, "pragma no-cache", "no", "MICROUPDATE", cfg_pragma_no_cache_handler, kOUFAD, 0, 0, nullptr, 0},          // 7
    {9, "http proxy", nullptr, "MICROUPDATE", cfg_http_proxy_handler, kUFD, 0, 0, nullptr, 0},              // 8
    {10, "http proxy basic auth", nullptr, "MICROUPDATE", cfg_proxy_basic_handler, kUFD, 0, 0, nullptr, 1},  // 9
    {11, "http proxy ntlm auth", nullptr, "MICROUPDATE", cfg_proxy_ntlm_handler, kUFD, 0, 0, nullptr, 1},   // 10
    {12, "var directory", "var", "MICROUPDATE", cfg_var_directory_handler, kFUD, 0x2, 0, nullptr, 0},          // 11
    {13, "micro-update timeout", "60", "MICROUPDATE", cfg_mu_timeout_handler, kOUFAD, 0, 0, nullptr, 0},    // 12
    {14, "micro-update end to end timeout", "3600", "MICROUPDATE", cfg_end_to_end_timeout_handler, kOUFAD, 0, 0, nullptr,
     0},  // 13
    {15, "micro-update short end to end timeout", "300", "MICROUPDATE", cfg_short_timeout_handler, kOUFAD, 0, 0,
     nullptr, 0},                                                                                       // 14
    {112, "initialization timeout", "120", "MICROUPDATE", cfg_init_timeout_handler, kOUFAD, 0, 0, nullptr, 0},  // 15
    {129, "initial session window", "0", "MICROUPDATE", cfg_initial_session_window_handler, kOUFAD, 0, 0, nullptr, 0},    // 16
    {16, "local address for m-u conns", nullptr, "MICROUPDATE", cfg_local_address_handler, kUFD, 0x80, 0, nullptr,
     0},                                                                                               // 17
    {17, "customer id", "none", "MICROUPDATE", cfg_customer_id_handler, kUFOAD, 0, 0, nullptr, 0},            // 18
    {18, "micro-update interval", "auto", "MICROUPDATE", cfg_mu_interval_handler, kOUFAD, 0, 0, nullptr, 0},  // 19
    {19, "pico-update interval", "1", "MICROUPDATE", cfg_deprecated_handler, kOUFD, 0x1, 0, nullptr, 0},     // 20
    {21, "pico-update interval seconds", "60", "MICROUPDATE", cfg_pico_interval_seconds_handler, kOUFAD, 0x18, 0, nullptr,
     0},                                                                                              // 21
    {22, "micro-update cache path", ".", "MICROUPDATE", cfg_mu_cache_path_handler, kUFD, 0x2, 0, nullptr, 0},  // 22
    {23, "enable micro-updates", "yes", "MICROUPDATE", cfg_enable_mu_handler, kOUFAD, 0, 0, nullptr, 0},   // 23
    {24, "micro-update download jitter", "0.1", "MICROUPDATE", cfg_mu_jitter_handler, kOAD, 0, 0, nullptr,
     0},  // 24
    {25, "micro-update download timing overrides", "", "MICROUPDATE", cfg_mu_timing_overrides_handler, kOAD, 0, 0, nullptr,
     0},  // 25
    {26, "download micro-updates before init", "no", "MICROUPDATE", cfg_download_before_init_handler, kOUFD, 0, 0, nullptr,
     0},                                                                                         // 26
    {27, "report statistics", "yes", "STATS", cfg_report_statistics_handler, kOUFD, 0, 0, nullptr, 0},        // 27
    {28, "stats report interval", "60", "STATS", cfg_stats_interval_handler, kOAD, 0, 0, nullptr, 0},      // 28
    {29, "anonymize statistics", "no", "STATS", cfg_anonymize_statistics_handler, kOUFD, 0, 0, nullptr, 0},      // 29
    {30, "exclude from stats reports", "", "STATS", cfg_exclude_stats_handler, kOUFD, 0, 0, nullptr, 0},  // 30
    {31, "consider empty messages spam", "no", "CORE", cfg_empty_spam_handler, kOUFD, 0, 0, nullptr,
     0},  // 31
    {32, "favor analysis over speed", "no", "MICROUPDATE", cfg_favor_analysis_handler, kOAUFD, 0, 0, nullptr,
     0},  // 32
    {33, "virus overrides whitelist", "no", "SIGNATURES", cfg_virus_overrides_handler, kOAUFD, 0, 0, nullptr,
     0},                                                                                      // 33
    {34, "max stats log messages", "30", "STATS", cfg_max_stats_log_handler, kOAD, 0, 0, nullptr, 0},  // 34
    {35, "micro-update signature type", "sp_sender_rep.4", "SIGNATURES", cfg_signature_type_handler, kOUFD, 0,
     0, nullptr, 0},                                                                         // 35
    {37, "use ip information", "yes", "CORE", cfg_use_ip_handler, kOUFD, 0, 0, nullptr, 0},  // 36
    {38, "use envelope for ip information", "no", "CORE", cfg_use_envelope_ip_handler, kOUFD, 0, 0, nullptr,
     0},  // 37
    {39, "log fingerprint insert/remove warnings", "no", "MICROUPDATE", cfg_fingerprint_warnings_handler,
     kOUFD, 0x1a, 0, nullptr, 0},  // 38
    {40, "gateway received hosts", nullptr, "MICROUPDATE", cfg_gateway_hosts_handler, kOUFD, 0, 0, nullptr,
     0},  // 39
    {41, "reconstruct received headers", "yes", "CORE", cfg_reconstruct_received_handler, kOAD, 0, 0, nullptr,
     0},  // 40
    {42, "supported engines mask", "0x003F2380", "SIGNATURES", cfg_engines_mask_handler, kOAD, 0, 0, nullptr,
     0},  // 41
    {43, "image processing depth", "high", "SIGNATURES", cfg_image_depth_handler, kOUFAD, 0, 0, nullptr,
     0},  // 42
    {48, "statistics message sizes", "0 1 3 10 30 100 500 1000", "STATS", cfg_stats_message_sizes_handler, kOAD, 0, 0,
     nullptr, 0},  // 43
    {102, "engine signature limits", "", "SIGNATURES", cfg_engine_limits_handler, kOAD, 0, 0, nullptr,
     0},  // 44
    {47, "category precedence", "14 10 15 11 12 13 8 9 7 1 16 6 5 4 3 2 0", "SIGNATURES",
     cfg_category_precedence_handler, kOAD, 0, 0, nullptr, 0},                                           // 45
    {46, "engine list", "8 9 19 21 14 18 10 22", "SIGNATURES", cfe_accept_any, kOAD, 0, 0, nullptr, 0},  // 46
    {49, "rescan relish parsers", "nop_rescan,nop_header_rescan", "SIGNATURES", cfg_rescan_relish_handler,
     kOAD, 0, 0, nullptr, 0},  // 47
    {50, "rescan chipotle rules", "", "SIGNATURES", cfg_rescan_chipotle_handler, kOAD, 0, 0, nullptr,
     0},                                                                                               // 48
    {51, "micro-update path", nullptr, "MICROUPDATE", cfg_deprecated_handler, kUF, 0x1, 0, nullptr, 0},      // 49
    {52, "micro-update filename", nullptr, "MICROUPDATE", cfg_deprecated_handler, kUF, 0x1, 0, nullptr, 0},  // 50
    {53, "whitelist", "::loadfromfile::", "WL", cfg_whitelist_handler, kUD, 0x144, 0, nullptr, 0},     // 51
    {54, "version notify", kVersionNotifyDefault, "CORE", cfg_version_notify_handler, kOAD, 0, 0, nullptr,
     0},                                                                                             // 52
    {58, "follow http redirections", "4", "MICROUPDATE", cfg_follow_redirections_handler, kOAD, 0, 0, nullptr, 0},  // 53
    {59, "micro-update minimum safe file run time", "3600", "MICROUPDATE", cfg_min_safe_run_time_handler, kOAD, 0, 0,
     nullptr, 0},  // 54
    {60, "micro-update maximum recovery duration", "7200", "MICROUPDATE", cfg_max_recovery_duration_handler, kOAD, 0, 0,
     nullptr, 0},  // 55
    {61, "micro-update disable crash recovery", "no", "MICROUPDATE", cfg_disable_crash_recovery_handler, kUFD, 0, 0, nullptr,
     0},  // 56
    {4, "tracking hostname", CFE_TRACKING_SERVICE_HOST, "TRACKING", cfg_tracking_hostname_handler, kOAD, 0, 0,
     nullptr, 0},  // 57
    {64, "max tracking bandwidth megabits", "1.0", "TRACKING", cfg_tracking_bandwidth_handler, kUFD, 0, 0,
     nullptr, 0},  // 58
    {65, "tracking input queue size", "100", "TRACKING", cfg_tracking_queue_size_handler, kOAUFD, 0, 0,
     nullptr, 0},  // 59
    {62, "enable fingerprint tracking", "no", "TRACKING", cfg_enable_tracking_handler, kOAUFD, 0, 0, nullptr,
     0},  // 60
    {63, "enable ip statistics", "yes", "TRACKING", cfg_enable_ipstats_handler, kOAUFD, 0, 0, nullptr,
     0},  // 61
    {66, "max tracking post size bytes", "1000000", "TRACKING", cfg_tracking_post_size_handler, kOAUFD, 0, 0,
     nullptr, 0},                                                                                    // 62
    {67, "debug msg mbox", nullptr, "CORE", cfg_debug_mbox_handler, kOAUFD, 0x18, 0, nullptr, 0},    // 63
    {68, "enable flurrix", "yes", "FXM", cfg_enable_flurrix_handler, kOAUFD, 0x2, 0, nullptr, 0},  // 64
    {68, "enable fx fp mitigation", "no", "FXM", cfg_fx_fp_mitigation_handler, kOAUFD, 0x2, 0, nullptr,
     0},  // 65
    {69, "fx maximum message number", "100000", "FXM", VQ_Tarv_CFE_ParseCB_FX_max_msg_num, kOAUFD, 0, 0,
     nullptr, 0},  // 66
    {70, "fx message reap frequency", "10", "FXM", VQ_Tarv_CFE_ParseCB_FX_msg_reap_frq, kOAUFD, 0, 0, nullptr,
     0},  // 67
    {71, "fx message age limit", "10800", "FXM", VQ_Tarv_CFE_ParseCB_FX_msg_age_lim, kOAUFD, 0, 0, nullptr,
     0},  // 68
    {72, "fx input queue limit", "100000", "FXM", VQ_Tarv_CFE_ParseCB_FX_input_q_lim, kOAUFD, 0, 0, nullptr,
     0},  // 69
    {73, "fx skiplist age limit", "600", "FXM", VQ_Tarv_CFE_ParseCB_FX_skip_age_lim, kOAUFD, 0, 0, nullptr,
     0},  // 70
    {74, "fx skiplist message limit", "200", "FXM", VQ_Tarv_CFE_ParseCB_FX_skip_msg_lim, kOAUFD, 0, 0,
     nullptr, 0},  // 71
    {75, "fx stall time limit", "600", "FXM", VQ_Tarv_CFE_ParseCB_FX_stall_time_lim, kOAUFD, 0, 0, nullptr,
     0},  // 72
    {76, "fx stall config string", "", "FXM", VQ_Tarv_CFE_ParseCB_FX_stall_cfg_str, kOAUFD, 0x2, 0, nullptr,
     0},  // 73
    {77, "fx engine list", "8 10 20", "FXM", VQ_Tarv_CFE_ParseCB_FX_engine_mask, kOAD, 0, 0, nullptr,
     0},  // 74
    {78, "enable quickstart", "1", "MICROUPDATE", cfg_enable_quickstart_handler, kOAUFD, 0, 0, nullptr, 0},       // 75
    {82, "quickstart dump interval", "3600", "MICROUPDATE", cfg_quickstart_dump_interval_handler, kOAUFD, 0, 0, nullptr,
     0},                                                                                             // 76
    {131, "enable complete cache", "1", "MICROUPDATE", cfg_enable_complete_cache_handler, kOAUFD, 0, 0, nullptr, 0},  // 77
    {132, "complete cache dump interval", "3600", "MICROUPDATE", cfg_complete_cache_interval_handler, kOAUFD, 0, 0, nullptr,
     0},                                                                         // 78
    {81, "enable ssl", "1", "CORE", cfg_enable_ssl_handler, kOUFD, 0, 0, nullptr, 0},  // 79
    {84, "perform live signature checking", "no", "CORE", cfg_live_checking_handler, kOAUFD, 0, 0, nullptr,
     0},  // 80
    {36, "livecheck signature type", nullptr, "SIGNATURES", cfg_deprecated_handler, kOUFAD, 0x1, 0, nullptr,
     0},  // 81
    {85, "live checking session pool size", nullptr, "CORE", cfg_deprecated_handler, kOAUFD, 0x1, 0, nullptr,
     0},                                                                                                 // 82
    {88, "discovery server name", nullptr, "CORE", cfg_deprecated_handler, kOAUFD, 0x1, 0, nullptr, 0},  // 83
    {89, "live checking connection timeout", nullptr, "CORE", cfg_deprecated_handler, kOAD, 0x1, 0, nullptr,
     0},  // 84
    {90, "live checking min connection retry interval", nullptr, "CORE", cfg_deprecated_handler, kOAUFD, 0x1,
     0, nullptr, 0},  // 85
    {91, "live checking min rediscovery interval", nullptr, "CORE", cfg_deprecated_handler, kOAUFD, 0x1, 0,
     nullptr, 0},  // 86
    {92, "live checking routine rediscovery interval", nullptr, "CORE", cfg_deprecated_handler, kOAUFD, 0x1,
     0, nullptr, 0},  // 87
    {93, "live checking maintenance interval", nullptr, "CORE", cfg_deprecated_handler, kOAUFD, 0x1, 0,
     nullptr, 0},  // 88
    {87, "show relish names in analysis header", "no", "SIGNATURES", cfg_show_relish_handler, kOAD, 0, 0,
     nullptr, 0},  // 89
    {94, "analysis header maximum length", "2048", "SIGNATURES", cfg_header_max_length_handler, kOAUFD, 0, 0,
     nullptr, 0},  // 90
    {95, "meta serial maximum update interval", "3600", "MICROUPDATE", cfg_meta_serial_max_interval_handler, kOAUFD, 0, 0,
     nullptr, 0},  // 91
    {96, "show chipotle names in analysis header", "no", "SIGNATURES", cfg_show_chipotle_handler, kOAD, 0, 0,
     nullptr, 0},  // 92
    {97, "ip statistics ipv6 aggregations", "::/0;56", "SIGNATURES", cfg_ipv6_aggregations_handler, kOAD, 0,
     0, nullptr, 0},  // 93
    {101, "max ipstats post size bytes", "1000000", "TRACKING", cfg_ipstats_post_size_handler, kOAUFD, 0, 0,
     nullptr, 0},  // 94
    {103, "context attributes", "", "SIGNATURES", cfg_context_attributes_handler, kOAD, 0, 0, nullptr,
     0},  // 95
    {104, "include metadata in analysis header", "no", "SIGNATURES", cfg_include_metadata_handler, kOAD, 0, 0,
     nullptr, 0},                                                                                      // 96
    {109, "score ceiling", "100", "SIGNATURES", cfg_score_ceiling_handler, kOAUFD, 0, 0, nullptr, 0},  // 97
    {110, "call cvtd", "true", "SIGNATURES", cfg_call_cvtd_handler, kUFOAD, 0, 0, nullptr, 0},         // 98
    {111, "enable read-only", "no", "CORE", cfg_read_only_handler, kUFD, 0, 0, nullptr, 0},            // 99
    {113, "stats hostname protected", CFE_STATS_SERVICE_HOST, "STATS", cfg_stats_host_protected_handler, kOAD, 0, 0, nullptr,
     0},  // 100
    {114, "ipstats hostname protected", nullptr, "TRACKING", cfg_ipstats_host_protected_handler, kOAD, 0, 0,
     nullptr, 0},  // 101
    {115, "sigtrack hostname protected", nullptr, "TRACKING", cfg_sigtrack_host_protected_handler, kOAD, 0, 0,
     nullptr, 0},                                                                               // 102
    {116, "stats port protected", nullptr, "STATS", cfg_stats_port_protected_handler, kOAD, 0, 0, nullptr, 0},        // 103
    {117, "ipstats port protected", nullptr, "TRACKING", cfg_ipstats_port_protected_handler, kOAD, 0, 0,
     nullptr, 0},  // 104
    {118, "sigtrack port protected", nullptr, "TRACKING", cfg_sigtrack_port_protected_handler, kOAD, 0, 0,
     nullptr, 0},                                                                              // 105
    {119, "stats ssl protected", nullptr, "STATS", cfg_stats_ssl_protected_handler, kOAD, 0, 0, nullptr, 0},         // 106
    {120, "ipstats ssl protected", nullptr, "TRACKING", cfg_ipstats_ssl_protected_handler, kOAD, 0, 0,
     nullptr, 0},  // 107
    {121, "sigtrack ssl protected", nullptr, "TRACKING", cfg_sigtrack_ssl_protected_handler, kOAD, 0, 0,
     nullptr, 0},                                                                               // 108
    {122, "stats path protected", nullptr, "STATS", cfg_stats_path_protected_handler, kOAD, 0, 0, nullptr, 0},        // 109
    {123, "ipstats path protected", nullptr, "TRACKING", cfg_ipstats_path_protected_handler, kOAD, 0, 0,
     nullptr, 0},  // 110
    {124, "sigtrack path protected", nullptr, "TRACKING", cfg_sigtrack_path_protected_handler, kOAD, 0, 0,
     nullptr, 0},  // 111
    {125, "sigtrack update path protected", nullptr, "TRACKING", cfg_sigtrack_update_path_protected_handler,
     kOAD, 0, 0, nullptr, 0},                                                                       // 112
    {128, "report upload jitter", "0.1", "CORE", cfg_upload_jitter_handler, kOAD, 0, 0, nullptr, 0},         // 113
    {126, "enable protected upload", "false", "CORE", cfg_protected_upload_handler, kOUFAD, 0, 0, nullptr, 0},  // 114
    {127, "protected upload fallback", "1", "CORE", cfg_upload_fallback_handler, kOAD, 0, 0, nullptr, 0},      // 115
    {130, "initial report window", "30", "CORE", cfg_initial_report_window_handler, kOUFAD, 0, 0, nullptr, 0},       // 116
    {106, "experimental mode", "no", "SIGNATURES", cfg_experimental_mode_handler, kUFD, 0, 0, nullptr,
     0},  // 117
    // The checksum host; no default: without it checksum files cannot be fetched.
    {133, "service hostname", nullptr, "MICROUPDATE", cfg_service_hostname_handler, kUFD, 0, 0, nullptr, 0},  // 118
    // user:password of the update session; without it there is no session.
    {134, "update session credentials", nullptr, "MICROUPDATE", cfg_session_credentials_handler, kUFD, 0, 0,
     nullptr, 1},  // 119
};

// A new row needs CFE_PARAM_COUNT raised with it. Its name must be lower-case, because request
// keys are lower-cased and then compared exactly, so a capital letter would make the row
// unreachable. cfe_engine_start returns -1 for a name that is empty, longer than 50 bytes or
// repeated. The leading number is neither the position nor unique: "enable flurrix" and "enable fx
// fp mitigation" both carry 68. Moving a row changes the order in which keys are committed.
static_assert(sizeof(cfe_param_table) / sizeof(cfe_param_table[0]) == CFE_PARAM_COUNT);

// Handler for keys whose value needs no parsed form. It accepts any text that is present and
// writes nothing into the generation table; the text in force stays in the row's current_value,
// from where the dump prints it. It leaves error_text untouched, so a refusal is told by its code
// alone.
cfe_result cfe_text_handler(int kind, const cfe_param_t *row, cfg_table_t *table, cfe_parse_req_t *request,
                            char *error_text, size_t error_size) {
    (void)error_text;
    (void)error_size;
    switch (kind) {
        // Parsing and validating can share one answer because accepting a value has no side effect
        // here.
        case CFE_PARSE:
        case CFE_VALIDATE:
            // Only a missing value is refused: an empty string is still a value and gives CFE_OK,
            // while a null request or a null value gives CFE_NULL_VALUE.
            return request && request->value ? CFE_OK : CFE_NULL_VALUE;
        case CFE_DUMP: {
            // A dump is only informative, so with any of the three missing it prints nothing and
            // still reports success.
            if (!row || !table || !request) return CFE_OK;
            // Credentials are masked whether or not one is set, so the log does not tell the two
            // apart; QueryConfig masks only a value that is set. The text comes from the row, not
            // from the table, so it belongs to the generation in force, and the engine lock must
            // be held while it is read.
            const char *value = row->secret ? "******" : cfg_shown_text(row->current_value);
            // The cast matches the %lu format whatever integer type cfgid has. The first
            // generation has cfgid 0 and each copy adds one, so a table two copies later logs
            // lines that begin "(cfgid=2) Parameter:".
            log_message(request->level, request->facility, HOST_LOG_CODE_DEBUG,
                        "(cfgid=%lu) Parameter: %s=%s", static_cast<unsigned long>(table->cfgid), row->name,
                        value);
            return CFE_OK;
        }
        // Other kinds succeed without doing anything: since parsing put nothing into the table,
        // this handler has nothing there to copy into a new generation or to reset when one is
        // freed.
        default:
            return CFE_OK;
    }
}
