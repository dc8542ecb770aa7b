#pragma once
// The analysis driver: one message through the header split, the envelope and input data, the
// Received-header step, the MIME tree and the entity loop with every enabled engine's hooks in
// run order, then the end hooks; the caller follows and steers it through a handler table.
// - Everything per call lives in a pinnix_run on the caller's stack; a thread-local pointer
//   (pinnix_run_current) reaches it from reporters deep inside the engines for the length of the
//   call. One analyzer per thread at a time.
// - The message must stay valid and unchanged until the analysis is freed (the analysis holds
//   views into it). The caller's envelope, options and overrides stay the caller's.
// - Results: the dispositions below. With an out pointer the analysis is handed out also after
//   errors (null when set-up failed); the caller frees it with pinnix_analysis_free.
// - Handlers returning false end the analysis with PINNIX_ANALYZE_ERROR_HANDLER. The run services
// (pinnix_run.h) check
//   the run state and refuse outside the handler they exist for.
// - Per-call setting overrides change only the run's copy: string overrides borrow the
//   caller's text for the call, "use default" takes the constant default text.

#include <cstddef>
#include <cstdint>

#include "analysis/pinnix_analysis.h"
#include "analysis/pinnix_header.h"
#include "analysis/pinnix_instance.h"
#include "analysis/pinnix_registry.h"
#include "foundation/vq_ip.h"
#include "foundation/vq_string.h"

struct pinnix_context_set;
struct pinnix_pattern_list;
struct pinnix_kv_data;
struct pinnix_run;

enum pinnix_analyze_disposition : uint32_t {
    PINNIX_ANALYZE_OK_COMPLETE = 0,
    PINNIX_ANALYZE_OK_HALTED = 1,
    PINNIX_ANALYZE_ERROR_HANDLER = 2,
    PINNIX_ANALYZE_ERROR_STATE = 3,  // reserved
    PINNIX_ANALYZE_ERROR_ARGUMENT = 4,
    PINNIX_ANALYZE_ERROR_MEMORY = 5,
    PINNIX_ANALYZE_ERROR_INTERNAL = 6,
};

// Run states: the phase whose handler is running.
enum pinnix_run_state : uint32_t {
    PINNIX_RUN_STATE_NONE = 0,
    PINNIX_RUN_STATE_ENVELOPE = 1,
    PINNIX_RUN_STATE_HEADERS = 2,
    PINNIX_RUN_STATE_BODY = 3,
    PINNIX_RUN_STATE_ENTITY = 6,
    PINNIX_RUN_STATE_NEW_SIGNATURE = 7,
    PINNIX_RUN_STATE_REPORT = 9,
    // The client-address handler: no service but pinnix_run_halt accepts it.
    PINNIX_RUN_STATE_CLIENT = 10,
};

// Why a run is halted (halt_reason; meaningful only while halted is set).
enum pinnix_halt_reason : uint32_t {
    PINNIX_HALT_STOP_ENGINE = 2,
    PINNIX_HALT_ANALYSIS = 3,
};

// The current item of the headers handler.
struct pinnix_header_record {
    vq_string raw;
    const char *body_start;
    pinnix_header_list *list;
    uint8_t changed;
};

// The first argument of the signature-report handler.
struct pinnix_signature_report {
    pinnix_signature *stored;
    pinnix_entity *entity;
    pinnix_object *object;  // the producing object, or null
    const void *value;      // one further value from the producer, or null
};

struct pinnix_handler_table {
    bool (*envelope)(vq_ip *client, bool in_bulk_list, void *user, pinnix_run *run);
    bool (*headers)(pinnix_header_list *list, void *user, pinnix_run *run);
    bool (*body)(pinnix_header_block *headers, vq_string *body, vq_string_list *pieces, void *user,
                 pinnix_run *run);
    bool (*client)(vq_ip *client, pinnix_signature *client_signature, void *user, pinnix_run *run);
    bool (*entity)(pinnix_entity *entity, void *user, pinnix_run *run);
    bool (*new_signature)(pinnix_signature *stored, const void *extra, void *user, pinnix_run *run);
    bool (*report)(pinnix_signature_report *report, const pinnix_engine *engine, const void *extra1,
                   const void *extra2, bool first, const uint64_t counters[3], void *user, pinnix_run *run);
    // source, level: (PINNIX_SCRIPT_FLEXPARSE, 0) flexparse, (PINNIX_SCRIPT_CHIPOTLE, 3) chipotle,
    // relish and splash. extra: a line record or null.
    void (*script_message)(const vq_string *text, uint32_t source, uint32_t level, pinnix_entity *entity,
                           const pinnix_engine *engine, const void *extra, void *user);
};

struct pinnix_analyze_options {
    pinnix_context_set *context;
    pinnix_pattern_list *received_hosts;
    pinnix_kv_data **input_data;
    pinnix_kv_data **output_data;  // set by the run; cleared when the analysis is freed
    pinnix_kv_data **cvt_data;
    uint8_t run_flag;  // default 1
};

void pinnix_analyze_options_init(pinnix_analyze_options *options);

constexpr uint64_t PINNIX_SETTING_OVERRIDE_MAX = 7;

struct pinnix_setting_override {
    const pinnix_setting *setting;
    alignas(8) uint8_t value[16];  // the setting's value form (pinnix_registry.h)
    uint8_t use_default;
};

struct pinnix_setting_overrides {
    pinnix_setting_override entries[PINNIX_SETTING_OVERRIDE_MAX];
    uint64_t count;  // more than 7 fails the set-up
};

// The run's private copy of the setting values; here the strings are borrowed views, never freed.
using pinnix_run_settings = pinnix_setting_values;

struct pinnix_run {
    pinnix_analyzer *analyzer;
    pinnix_rule_state *rule_state;  // passes to the analysis at set-up
    pinnix_run_settings settings;
    pinnix_analyze_options *options;
    const pinnix_handler_table *handlers;
    void *user;
    pinnix_run_state state;
    void *current_item;
    uint8_t received_done;
    pinnix_analysis *analysis;
    void *chipotle_context;
    void *flexparse_context;
    mime_parse_params *params;         // &params_storage once set up
    mime_parse_params params_storage;  // the run's own copy: no heap call per message
    pinnix_entity *current_entity;
    uint64_t counters[3];  // run, entity, engine within entity
    uint8_t halted;
    pinnix_halt_reason halt_reason;
    pinnix_analyze_disposition disposition;
    // Kept for tear-down.
    pinnix_envelope *decoded_envelope;
    pinnix_kv_data *decoded_input;
    pinnix_analysis **out;
    const pinnix_engine *current_engine;
};

pinnix_analyze_disposition pinnix_analyze(pinnix_analyzer *analyzer, const vq_string *message,
                                          pinnix_envelope *envelope, pinnix_analyze_options *options,
                                          const pinnix_setting_overrides *overrides,
                                          const pinnix_handler_table *handlers, void *user,
                                          pinnix_analysis **analysis_out);

// Null for values other than PINNIX_ANALYZE_OK_COMPLETE to PINNIX_ANALYZE_ERROR_INTERNAL.
const char *pinnix_analyze_disposition_name(uint32_t disposition);

// The run of the analysis on this thread, or null.
pinnix_run *pinnix_run_current();

// Only in PINNIX_RUN_STATE_REPORT: the current engine's remaining work for the entity is abandoned.
void pinnix_run_stop_engine(pinnix_run *run);
// Any state: the analysis stops at the next check with PINNIX_ANALYZE_OK_HALTED unless an error
// was set.
void pinnix_run_halt(pinnix_run *run);
