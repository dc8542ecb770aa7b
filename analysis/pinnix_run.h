#pragma once
// Run services: what handlers, engine run hooks and script hooks call back into the driver with
// (storing and reporting signatures, verdicts, header changes, the envelope IP signature, the
// splash Received-header step), the two analyzer-level queries, and the reporters through which
// list parsers, engines and scripts deliver texts: to the list-load callback while a list
// loads on this thread, to the handler table's script-message slot while a message is analysed.
// - Every service checks the run state and answers false without effect outside its handler.
// - Engine code outside this library (script contexts, the catalog map, splash_len) is reached
//   through one installed table, pinnix_run_engines_install, set at bootstrap; an absent member
//   means that engine is not part of the program: no script context (built-in parser
//   parameters), the built-in character map, no Received step.
// - Header lines handed to insert or replace must stay valid until the analysis is freed.
// - Reporters find their run or load through thread-local variables; nothing here locks.

#include <cstddef>
#include <cstdint>

#include "analysis/pinnix_analysis.h"
#include "analysis/pinnix_analyze.h"
#include "analysis/pinnix_header.h"
#include "analysis/pinnix_instance.h"
#include "foundation/vq_ip.h"
#include "foundation/vq_string.h"

struct pinnix_pattern_list;
struct ContentCategory;
using pinnix_content_category = ContentCategory;

// What the Received-header step hands splash; texts NUL-terminated or null.
struct pinnix_splash_hints {
    const pinnix_pattern_list *received_hosts;
    const char *client_ip;
    const char *client_host;
    const char *helo;
    const char *local_host;
};

// The further value of a splash client signature (extra 2 of the report).
struct pinnix_splash_value {
    uint32_t hop;
};

// Script sources as the script-message slot sees them.
enum : uint32_t {
    PINNIX_SCRIPT_FLEXPARSE = 1,
    PINNIX_SCRIPT_CHIPOTLE = 2,
};

// What a chipotle signature hook answers the running script: a non-zero stop asks it to stop.
struct chipotle_reply {
    void *context;
    uint8_t stop;
};
// Sets stop to 1 (nothing for null).
void chipotle_reply_stop(chipotle_reply *reply);

// Line record of the relish warning reporter (extra of the script message).
struct pinnix_relish_texts {
    const char *first;
    const char *second;
};

struct pinnix_run_engine_hooks {
    // Per-message script contexts over the runtime's worker; messages: route script output.
    void *(*flexparse_begin)(void *worker, pinnix_run *run, bool messages);
    void (*flexparse_end)(void *context);
    bool (*flexparse_params)(void *context, mime_parse_params *params);
    void *(*chipotle_begin)(void *worker, pinnix_run *run, bool messages);
    void (*chipotle_end)(void *context);
    bool (*chipotle_find_category)(void *worker, const vq_string *path, char **full_name);
    // Makes the catalog runtime's data (or the built-in map for null) the thread's map.
    void (*select_map)(void *catalog_data);
    // 1 found (signature text in signature[25], dotted text in address[16]), 0 none, -1 failure.
    // *rebuilt (malloc'd, the caller frees it) is a reconstructed trace header or null.
    int (*splash_len)(void *splash_data, const pinnix_splash_hints *hints, const char *block, size_t length,
                      char *signature, char *address, char **rebuilt, size_t *rebuilt_length, uint32_t *hop);
    // The chipotle script's entity and end calls on a run's context (null without one): false
    // only for a missing context or entity, or a script call ending in LUA_SCRIPT_MEMORY or
    // LUA_SCRIPT_FAILED.
    bool (*chipotle_call_entity)(void *context, const pinnix_entity *entity,
                                 const pinnix_object_sequence_array *objects);
    bool (*chipotle_call_end)(void *context);
};

// Copies the table; null removes it. Call at bootstrap, before any analysis.
void pinnix_run_engines_install(const pinnix_run_engine_hooks *hooks);
const pinnix_run_engine_hooks *pinnix_run_engines();

// ---- Signatures and verdicts ----

// Stores the signature for the current entity and reports it (the new_signature and report
// handlers). False when storing failed (PINNIX_ANALYZE_ERROR_MEMORY) or a handler refused
// (PINNIX_ANALYZE_ERROR_HANDLER).
bool pinnix_run_add_signature(pinnix_run *run, const pinnix_engine *engine, pinnix_object *object,
                              pinnix_signature *signature, const void *value, const void *extra1,
                              const void *extra2);
// PINNIX_RUN_STATE_ENVELOPE only (false elsewhere). Marks the Received step done; then for an IPv4 (or
// mapped) address other than 0.0.0.0 with splash enabled stores the splash signature of the address.
bool pinnix_run_add_envelope_ip_signature(pinnix_run *run, const vq_ip *address,
                                          const pinnix_signature_disposition *verdict);
// PINNIX_RUN_STATE_NEW_SIGNATURE only: a kept copy of the verdict (null removes it) goes to the reported
// signature.
bool pinnix_run_set_signature_disposition(pinnix_run *run, const pinnix_signature_disposition *verdict);

// ---- Headers (PINNIX_RUN_STATE_HEADERS only) ----

// index <= count; false for a line without ':', an inner line break that is no fold, or an
// index out of range.
bool pinnix_run_insert_header(pinnix_run *run, uint64_t index, vq_string line);
// index < count; the same refusals.
bool pinnix_run_replace_header(pinnix_run *run, uint64_t index, vq_string line);

// ---- Received-header step ----

bool pinnix_run_received_step(pinnix_run *run, const vq_string *raw_block);

// ---- Outside a run ----

bool pinnix_analyzer_resolve_content_category(pinnix_analyzer *analyzer, const vq_string *path,
                                              char **full_name);
bool pinnix_analyzer_ip_in_bulk_list(pinnix_analyzer *analyzer, const vq_ip *address);
// The bulk-sender test on a state (an IPv4-mapped address taken as IPv4); false without data.
bool pinnix_rule_state_ip_in_bulk_list(const pinnix_rule_state *state, const vq_ip *address);

// ---- Script hooks of the per-message contexts (null run: nothing) ----

void pinnix_run_script_error(pinnix_run *run, uint32_t source, const char *text, const void *line);
// line all ones: unknown.
void pinnix_run_script_budget(pinnix_run *run, uint32_t source, uint32_t line, uint32_t limit,
                              const void *line_record);
void pinnix_run_script_messages(pinnix_run *run, uint32_t source, const vq_string *items, size_t count);
void pinnix_run_script_timing(pinnix_run *run, uint32_t instructions, uint32_t microseconds);
// True when the engine's bit is in the run's engine mask.
bool pinnix_run_engine_on(const pinnix_run *run, uint32_t engine_id);
// The chipotle signature hook: stores it; the reply (when given) is told to stop when the run is
// halted after, or when storing or a handler failed (false, the disposition set).
bool pinnix_run_chipotle_signature(pinnix_run *run, pinnix_signature *signature, chipotle_reply *reply);
// Without count: adds the category; with it: removes it (all for null), writes the rest.
bool pinnix_run_chipotle_category(pinnix_run *run, pinnix_content_category *category, uint64_t *count);

// ---- Reporters at list-load time ----

// script: "fma" or "clf". Reports go to context; nothing without one.
void pinnix_load_script_error(pinnix_load_context *context, const char *text, bool has_line, uint32_t line);
void pinnix_load_script_budget(pinnix_load_context *context, const char *script, uint32_t line,
                               uint32_t limit);
void pinnix_load_script_messages(pinnix_load_context *context, const vq_string *items, size_t count);
void pinnix_load_script_timing(pinnix_load_context *context, uint32_t instructions, uint32_t microseconds);

// ---- Engine reporters ----

void pinnix_report_chipotle_list(const char *message, const char *item, uint64_t line_number,
                                 const char *line, pinnix_load_context *context);
void pinnix_report_relish_warning(const char *message, uint64_t line_number, const char *first,
                                  const char *second);
void pinnix_report_splash_debug(const char *text);
