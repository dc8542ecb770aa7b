#pragma once
// Configuration key rows, the handler contract and the layout of a configuration generation.
// - cfe_param_table holds one row per key (CFE_PARAM_COUNT), in the order in which commits
//   visit keys, generations are copied and dumps print them. A row's current source and value
//   (and the flags an item adds) change at run time, only inside a commit under the engine lock;
//   every other field is fixed.
// - A handler (cfe_handler_fn) parses, validates, resets, copies and dumps one key's value in a
//   cfg_table_t. It never logs a refusal: it returns the code and writes its reason into the
//   error text (always terminated within error_size). The request's live flag is set only when
//   the table is the generation being built for publication; a handler with effects outside the
//   generation (library settings, shared sets, files) acts only then.
// - cfg_table_t: once published a generation is never written again; readers borrow it through
//   the generation list (config/cfe_engine.h). Owned fields are malloc'd and released by the
//   key's handler on CFE_RESET.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "foundation/vq_sem.h"
#include "host/host_log.h"

struct cfg_table_t;
struct cfe_param_t;
struct vq_regex;
struct vq_ipset;
struct pinnix_pattern_list;
struct pinnix_context_set;

// Handler kinds.
enum : int {
    CFE_PARSE = 0,
    CFE_VALIDATE = 1,
    CFE_RESET = 2,
    CFE_COPY = 3,
    CFE_DUMP = 4,
};

// Source kinds (bit values); 0 is no source.
enum : uint32_t {
    CFE_SRC_CODE = 0,
    CFE_SRC_DEFAULT = 1,
    CFE_SRC_FILE = 2,
    CFE_SRC_USER = 4,
    CFE_SRC_ACF = 8,
    CFE_SRC_OVERRIDE = 16,
};

// Key flags.
enum : uint64_t {
    CFE_FLAG_DEPRECATED = 0x1,
    CFE_FLAG_IMMUTABLE = 0x2,
    CFE_FLAG_SHORT_ERROR = 0x4,
    CFE_FLAG_QUERY_USER = 0x8,
    CFE_FLAG_QUERY_FILE = 0x10,
    CFE_FLAG_WHITELIST = 0x40,
    CFE_FLAG_KEEP_ON_ERROR = 0x80,
    CFE_FLAG_REPORT_BASE64 = 0x100,
};

// Longest key name, and the room of a row's name.
constexpr size_t CFE_KEY_MAX = 50;
constexpr size_t CFE_NAME_SIZE = 52;
// Room of a handler's error text in a commit.
constexpr size_t CFE_ERROR_SIZE = 256;

struct cfe_parse_req_t {
    const char *value;      // the text to parse
    uint32_t source;        // the source kind that supplied it
    cfg_table_t *dest;      // CFE_COPY: the table to copy into
    int level;              // CFE_DUMP: log level
    const char *facility;   // CFE_DUMP: log facility
    char *normalised;       // out: malloc'd text recorded for the source instead of value
    int32_t keep_on_error;  // a refused value is still recorded (file values of 0x80 keys)
    int32_t live;           // the table is the new generation, not a scratch or dying table
    char *display;          // out: malloc'd text shown as the row's current value, or null
    uint32_t supplied_by;   // out: the source that really supplied the value, 0 for the request's
};

// Handler results are the configuration engine's codes (config/cfe_engine.h).
enum cfe_result : int;

typedef cfe_result (*cfe_handler_fn)(int kind, const cfe_param_t *row, cfg_table_t *table,
                                     cfe_parse_req_t *request, char *error_text, size_t error_size);

struct cfe_param_t {
    uint32_t key_number;
    char name[CFE_NAME_SIZE];
    const char *default_value;  // null: no built-in default
    const char *section;
    cfe_handler_fn handler;
    const uint32_t *precedence;  // zero-terminated, highest first
    uint64_t flags;
    uint32_t current_source;  // run time: kind of the value in force, 0 for none
    char *current_value;      // run time, owned: text of the value in force
    uint32_t secret;          // values never shown in logs or reports
};

// One "version notify" rule.
struct version_notify_rule {
    char *version_text;
    vq_regex *version_re;
    char *application_text;
    vq_regex *application_re;
    uint32_t severity;
    char *facility;
    char *message;
};

// One entry of "micro-update download timing overrides".
struct cfg_timing_override {
    char *url_path;
    uint32_t interval;  // seconds; 4294967295 for never
    float jitter;
};

constexpr size_t CFG_ENGINE_LIMITS = 23;

struct cfg_table_t {
    cfg_table_t *link;  // next newer generation, null for the newest
    vq_sem references;  // one count per borrower
    // The same count, reached only through std::atomic_ref: a return's decrement releases what
    // the borrower read, and the publish that finds it 0 acquires that before freeing (the
    // semaphore orders neither).
    int32_t borrowers;
    uint32_t cfgid;
    host_log_levels log_levels;  // forward threshold and level cap ("tarvik max log level")
    char *config_dir;
    char separator;

    // Key values, in this order.
    uint32_t report_statistics;
    uint32_t stats_report_interval;  // minutes
    uint32_t anonymize_statistics;
    uint32_t exclude_proxy_auth;  // "exclude from stats reports"
    uint32_t exclude_whitelist;
    version_notify_rule *version_rules;
    uint32_t version_rule_count;
    uint32_t enable_micro_updates;
    char *mu_cache_path_value;  // "micro-update cache path" as given
    char *mu_cache_path;        // and as a full path
    char *var_directory;
    char *mu_signature_type;
    uint32_t mu_interval;  // seconds
    uint32_t pico_update_interval_seconds;
    float mu_download_jitter;
    cfg_timing_override *mu_timing_overrides;
    uint64_t mu_timing_override_count;
    uint32_t download_before_init;
    uint64_t mu_min_safe_run_time;
    uint64_t mu_max_recovery_duration;
    uint32_t mu_disable_crash_recovery;
    uint64_t meta_serial_max_interval;
    pinnix_pattern_list *rescan_relish_parsers;
    pinnix_pattern_list *rescan_chipotle_rules;
    uint32_t use_ip_information;
    uint32_t use_envelope_for_ip;
    uint32_t log_fingerprint_warnings;
    pinnix_pattern_list *gateway_received_hosts;
    uint32_t reconstruct_received_headers;
    uint64_t supported_engines_mask;
    uint32_t *stats_message_sizes;
    uint64_t stats_message_size_count;
    uint32_t engine_signature_limits[CFG_ENGINE_LIMITS];
    pinnix_context_set *context_attributes;
    char *customer_id;
    char *mu_hostname;
    uint32_t mu_port;
    uint32_t ip_resolve;  // 1 IPv4, 2 IPv6
    int32_t cache_control_max_age;
    uint32_t pragma_no_cache;
    uint32_t https_port;
    char *http_proxy_host;
    uint16_t http_proxy_port;
    char *proxy_basic_credentials;
    char *proxy_basic_header;
    char *proxy_ntlm_credentials;
    uint32_t mu_timeout;
    uint32_t mu_end_to_end_timeout;
    uint32_t mu_short_end_to_end_timeout;
    uint32_t initialization_timeout;
    char *local_address_text;
    sockaddr_storage *local_address;  // or the invalid-address mark
    uint32_t follow_http_redirections;
    uint32_t consider_empty_spam;
    uint32_t favor_analysis;
    uint32_t virus_overrides_whitelist;
    uint32_t max_stats_log_messages;
    char *tracking_hostname;
    uint32_t enable_fingerprint_tracking;
    uint32_t enable_ip_statistics;
    double max_tracking_bandwidth;  // megabits
    uint32_t max_tracking_post_size;
    uint32_t tracking_input_queue_size;
    char *debug_msg_mbox;
    uint32_t show_relish_names;
    uint32_t show_chipotle_names;
    uint32_t include_metadata;
    uint32_t analysis_header_max_length;
    uint32_t enable_flurrix;
    uint32_t enable_fx_fp_mitigation;
    uint32_t fx_max_msg_num;
    uint32_t fx_msg_reap_frequency;
    uint32_t fx_msg_age_limit;
    uint32_t fx_input_queue_limit;
    uint32_t fx_skiplist_age_limit;
    uint32_t fx_skiplist_msg_limit;
    uint32_t fx_stall_time_limit;
    uint64_t fx_engine_mask;
    char *fx_stall_config;
    uint32_t enable_quickstart;
    uint32_t quickstart_dump_interval;
    uint32_t enable_complete_cache;
    uint32_t complete_cache_dump_interval;
    uint32_t enable_ssl;
    uint32_t live_signature_checking;
    vq_ipset *ipstats_v6_aggregations;
    char *ipstats_v6_aggregations_text;
    uint32_t max_ipstats_post_size;
    uint32_t score_ceiling;
    uint8_t call_cvtd;
    uint32_t enable_read_only;  // 0 no, 1 yes, 2 relaxed
    char *stats_host_protected;
    char *ipstats_host_protected;
    char *sigtrack_host_protected;
    uint32_t stats_port_protected;
    uint32_t ipstats_port_protected;
    uint32_t sigtrack_port_protected;
    uint32_t stats_ssl_protected;
    uint32_t ipstats_ssl_protected;
    uint32_t sigtrack_ssl_protected;
    char *stats_path_protected;
    char *ipstats_path_protected;
    char *sigtrack_path_protected;
    char *sigtrack_update_path_protected;
    uint32_t enable_protected_upload;
    uint32_t protected_upload_fallback;
    float report_upload_jitter;
    uint32_t initial_session_window;
    uint32_t initial_report_window;
    uint8_t experimental_mode;
    char *service_hostname;  // "service hostname": null or empty, no checksum host
    char *update_session_user;
    char *update_session_password;
};

constexpr size_t CFE_PARAM_COUNT = 119;
extern cfe_param_t cfe_param_table[CFE_PARAM_COUNT];

// Default host names of the maker's services; a deployment replaces them.
extern const char CFE_UPDATE_SERVICE_HOST[];
extern const char CFE_TRACKING_SERVICE_HOST[];
extern const char CFE_STATS_SERVICE_HOST[];

// Handler of rows whose own parser is not in place: accepts any text (7 for a null one on
// CFE_PARSE and CFE_VALIDATE), keeps nothing in the generation, and dumps the row's current
// value ("******" for a secret row) with code 2001.
cfe_result cfe_text_handler(int kind, const cfe_param_t *row, cfg_table_t *table, cfe_parse_req_t *request,
                            char *error_text, size_t error_size);
