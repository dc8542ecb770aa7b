#pragma once
// The road of one message: check callbacks, the analysis driver with the front end's handlers,
// and what the record, statistics and tracking keep of it.
// - analyse_message runs on any number of threads at once, each with its own record and a
//   configuration pin held for the whole call. The record must be initialised (msgstats_init)
//   and its mode set. Every resource taken for the message (state, store reference, message
//   data, envelope, body-offset cell) is given back whatever happened; the output data moves
//   into the record only when an analysis exists.
// - The handlers and msgstats_record_hit read the configuration through the context's table;
//   a null table reads as every key off (score ceiling 0 never matches a level above 0).
// - Engine signature limits count the signatures each engine descriptor reported in this
//   message; a report without a descriptor counts against none.

#include <cstdint>

#include "analysis/pinnix_analyze.h"
#include "config/cfe_params.h"
#include "scoring/hotset/hotset_db.h"
#include "scoring/msg_stats.h"

struct pinnix_envelope;

struct analysis_context {
    hotset_store *store;
    cfg_table_t *config;
    VQ_Tarv_MsgStats *record;
    void *message;
    void *kv;
    pinnix_analyzer *analyzer;
    uint32_t engine_reports[CFG_ENGINE_LIMITS];
};

constexpr uint32_t ROAD_TIME_LIMIT_US = 1200000000u;

void analyse_message(void *message, pinnix_context_set *context, void *kv, VQ_Tarv_MsgStats *record,
                     int count_in_statistics);

// Null when the host says there is no envelope or memory runs out.
pinnix_envelope *envelope_context_build(void *message);

bool road_on_envelope(vq_ip *client, bool in_bulk_list, void *context, pinnix_run *run);
bool road_on_headers(pinnix_header_list *list, void *context, pinnix_run *run);
bool road_on_body(pinnix_header_block *headers, vq_string *body, vq_string_list *pieces, void *context,
                  pinnix_run *run);
// Sits in the client-address slot: sender scoring halts once envelope and headers are seen.
bool road_on_entity(vq_ip *client, pinnix_signature *client_signature, void *context, pinnix_run *run);
bool road_on_new_signature(pinnix_signature *signature, const void *extra, void *context, pinnix_run *run);
bool road_on_signature_report(pinnix_signature_report *report, const pinnix_engine *engine,
                              const void *extra1, const void *extra2, bool first, const uint64_t counters[3],
                              void *context, pinnix_run *run);

// The disposition a hot-set verdict gives a signature.
pinnix_signature_disposition road_disposition(const hotset_verdict_t &verdict);

// Records one hit of the signature (see the record's rules); run may be null. Always true.
bool msgstats_record_hit(const pinnix_signature *signature, analysis_context *context, pinnix_run *run);

// The processing-time check: logs values above ROAD_TIME_LIMIT_US. Returns the value.
uint32_t road_store_processing_time(VQ_Tarv_MsgStats *record, uint64_t microseconds);
