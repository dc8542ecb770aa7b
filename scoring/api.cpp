/*
 * Scores messages for the host and hands the outcome back as a number, a header, a result object
 * or a feature list. The message, content, sender and features exports each count their call and
 * run score_message_common, which has analyse_message fill one record and derives the outputs from
 * it; the 41, 40 and unnumbered variants pass null for the arguments they lack and forward to the
 * 42 one. When a score is asked for, the raw message and its hits also go to the outbreak mediator
 * that VQ_Tarv_FXM_Init sets up. VQ_Tarv_Score has a shorter path of its own that bypasses both
 * context and mediator.
 */
#include "scoring/api.h"

#include <cstdlib>
#include <cstring>

#include "analysis/pinnix_context.h"
#include "analysis/pinnix_registry.h"
#include "config/cfg_pin.h"
#include "foundation/vq_safestr.h"
#include "host/host_log.h"
#include "scoring/header_writer.h"
#include "scoring/msg_stats.h"
#include "scoring/outbreak/as_mediator.h"
#include "scoring/result.h"
#include "scoring/road.h"
#include "scoring/scoring_services.h"

namespace {

// Category and subcategory belong to the whole record, so each entry of one message carries the
// same pair; only engine, score and text differ from hit to hit. The caller must provide room for
// count entries.
void fill_entries(AS_sig *out, const msgstats_hit *hits, uint32_t count, const VQ_Tarv_MsgStats *record) {
    for (uint32_t i = 0; i < count; ++i) {
        AS_sig &e = out[i];
        // Clearing the entry first also supplies the terminator of e.text, since the copy below
        // never writes the last byte.
        std::memset(&e, 0, sizeof e);
        e.engine = hits[i].type;
        e.score = hits[i].score;
        e.category = record->category;
        e.subcategory = record->subcategory;
        // The name is bounded by its own array in case it has no terminator. One of
        // AS_SIG_TEXT_SIZE characters or more is cut to AS_SIG_TEXT_SIZE - 1.
        size_t n = strnlen(hits[i].name, sizeof hits[i].name);
        std::memcpy(e.text, hits[i].name, n < AS_SIG_TEXT_SIZE ? n : AS_SIG_TEXT_SIZE - 1);
    }
}

// Hands the message and its hits to the outbreak filter, or straight back to the host when the
// filter must not see it.
void outbreak_intake(const VQ_Tarv_MsgStats *record, const char *raw, uint32_t raw_length,
                     int32_t threshold) {
    // With nothing to queue there is nothing to hand back either, so the mediator is not touched.
    // The features export relies on this, as it passes a null raw message.
    if (!raw || raw_length == 0) return;
    // A successful borrow must be matched by AS_mediator_return on each way out, including the
    // early return below.
    AS_mediator *m = AS_mediator_borrow();
    if (!m) return;
    const cfg_table_t *t = cfg_current();
    // A missing configuration table is treated like a disabled filter. The table is read without
    // further protection because score_message_common holds the configuration pin around this
    // call.
    if (!t || !t->enable_flurrix || t->live_signature_checking || msgstats_any_whitelist_hit(record)) {
        AS_release_msg(m, raw, raw_length);
        AS_mediator_return();
        return;
    }
    // Both kinds of hit go into one array, unscored first. With 3 unscored and 2 scored hits count
    // is 5: entries 0 to 2 come from the first list, entries 3 and 4 from the second.
    const uint32_t count = record->unscored_hit_count + record->scored_hit_count;
    AS_sig local[16];
    // Up to 16 hits use the stack and 17 or more take a heap block. A count of 0 selects local, so
    // the branch below has no allocation to lose.
    AS_sig *entries = count <= 16 ? local : static_cast<AS_sig *>(std::malloc(sizeof(AS_sig) * count));
    // A failed allocation is handled like a message without hits: it goes back to the host instead
    // of being dropped, and the same debug line is logged.
    if (count == 0 || !entries) {
        log_message(HOST_LOG_DEBUG, "CORE", HOST_LOG_CODE_DEBUG, "no sigs in this msg");
        AS_release_msg(m, raw, raw_length);
    } else {
        fill_entries(entries, record->unscored_hits, record->unscored_hit_count, record);
        fill_entries(entries + record->unscored_hit_count, record->scored_hits, record->scored_hit_count,
                     record);
        AS_build_msg(m, raw, raw_length, entries, count, threshold);
    }
    // Only a heap block may be freed. After a failed allocation entries is null, which free
    // accepts.
    if (entries != local) std::free(entries);
    AS_mediator_return();
}

// Adapts pinnix_context_set_add to the field callback; the index is not needed. A false result for
// one field makes score_context_from_text discard the whole set, so a context is taken completely
// or not at all.
bool add_context_field(const vq_string *field, size_t, void *set) {
    return pinnix_context_set_add(static_cast<pinnix_context_set *>(set), field);
}

}  // namespace

pinnix_context_set *score_context_from_text(const char *text) {
    pinnix_context_set *set = pinnix_context_set_new();
    // A null or empty text means no attributes and yields an empty set, not a failure. A null set
    // from a failed allocation leaves here too, so callers see the same null as for a refused
    // field.
    if (!set || !text || !*text) return set;
    vq_string all;
    vq_string_from_cstr(&all, text);
    // Every field, the empty ones of ",a", "a,,b" and "a," included, must be a valid name.
    if (vq_string_for_each_field(&all, ',', add_context_field, set)) return set;
    pinnix_context_set_free(set);
    return nullptr;
}

// Appends to what the caller already has, so *array and *count must be valid on entry: null and 0
// at first, or the outcome of an earlier call. This lets score_message_common join the scored and
// unscored hits in one list.
bool result_collect_hit_texts(const msgstats_hit *hits, uint32_t hit_count, uint64_t engine_mask,
                              VQ_Tarv_Feature **array, unsigned *count) {
    for (uint32_t i = 0; i < hit_count; ++i) {
        const msgstats_hit &h = hits[i];
        if (!msgstats_engine_in_mask(engine_mask, h.type) || h.source_length == 0) continue;
        // The text is copied before the array grows, so a failed copy leaves the array untouched.
        // The length is bounded by the source field in case it has no terminator.
        char *text = vq_strndup(h.source, strnlen(h.source, sizeof h.source));
        // The block grows by one element per hit: with *count at 2 it is resized for 3. The result
        // stays in grown until it is checked, because a failed realloc leaves the old block valid
        // and *array must keep pointing to it.
        void *grown =
            text ? realloc(*array, (static_cast<size_t>(*count) + 1) * sizeof(VQ_Tarv_Feature)) : nullptr;
        if (!grown) {
            free(text);
            return false;
        }
        *array = static_cast<VQ_Tarv_Feature *>(grown);
        (*array)[(*count)++] = VQ_Tarv_Feature{h.type == PINNIX_ENGINE_SPLASH ? 1 : 0, text};
    }
    return true;
}

// Each output is optional and is derived from the same record, so one analysis serves them all.
// The engine mask and options only reach the record through msgstats_init, and count_in_statistics
// goes straight to analyse_message.
int score_message_common(uint32_t mode, const char *context, void *kv, const uint64_t *engine_mask,
                         uint32_t options, void *message, const char *raw, uint32_t raw_length,
                         int32_t threshold, int *score, char **header, VQ_Tarv_Feature **features,
                         unsigned *feature_count, VQ_Tarv_Result **result, int count_in_statistics) {
    // The pin must come before cfg_current and last until the record is freed, since the context
    // set taken from the table is used during the analysis.
    cfg_pin_enter();
    // made is the set this call owns and must free; set is the one in use, which may belong to the
    // configuration table. Keeping them apart prevents the table's set from being freed at the
    // end.
    pinnix_context_set *made = nullptr;
    const pinnix_context_set *set = nullptr;
    // A context given by the caller replaces the configured attributes, they are not merged. An
    // empty string therefore scores with no attributes, while null falls back to the
    // configuration.
    if (context) {
        made = score_context_from_text(context);
        if (!made) {
            log_message(HOST_LOG_WARNING, "SIGNATURES", SCORE_CODE_BAD_CONTEXT,
                        "failed to set context from \"%s\", ignoring attributes for this message", context);
            // A refused context does not stop the scoring: the message is scored with an empty
            // set, not with the configured attributes.
            made = pinnix_context_set_new();
        }
        set = made;
    } else if (const cfg_table_t *t = cfg_current()) {
        set = t->context_attributes;
    }

    VQ_Tarv_MsgStats record;
    msgstats_init(&record, engine_mask, options, set);
    record.mode = mode;
    analyse_message(message, record.context_set, kv, &record, count_in_statistics);

    // Without a score pointer the outbreak filter is skipped too, so the raw message is neither
    // queued nor released by this call. The step has to follow analyse_message because it reads
    // the hits and the whitelist state from the record.
    if (score) {
        *score = static_cast<int>(record.score);
        outbreak_intake(&record, raw, raw_length, threshold);
    }
    if (header) *header = analysis_header_write(&record, 1);
    if (result) *result = result_build(&record);
    // The list starts as null and 0 because the collector appends. Unscored hits follow only when
    // the scored ones were all stored; if memory runs out, the caller keeps the shorter list and
    // the return value is still 0.
    if (features) {
        *features = nullptr;
        if (feature_count) {
            *feature_count = 0;
            if (result_collect_hit_texts(record.scored_hits, record.scored_hit_count, record.engine_mask,
                                         features, feature_count))
                result_collect_hit_texts(record.unscored_hits, record.unscored_hit_count, record.engine_mask,
                                         features, feature_count);
        }
    }

    pinnix_context_set_free(made);
    msgstats_free(&record);
    cfg_pin_leave();
    return 0;
}

// ---- Exports ----

int VQ_Tarv_ScoreMessage42(void *message, const char *context, void *kv, const uint64_t *engine_mask,
                           const char *raw, uint32_t raw_length, int32_t threshold, int *score, char **header,
                           VQ_Tarv_Result **result) {
    // Counting happens only in this variant, so a call arriving through 41, 40 or the unnumbered
    // export is counted once.
    scoring_stats_counter_add(SCORE_COUNTER_MESSAGE, 1);
    return score_message_common(MSGSTATS_MODE_MESSAGE, context, kv, engine_mask, 0, message, raw, raw_length,
                                threshold, score, header, nullptr, nullptr, result, 1);
}

int VQ_Tarv_ScoreMessage41(void *message, void *kv, const uint64_t *engine_mask, const char *raw,
                           uint32_t raw_length, int32_t threshold, int *score, char **header,
                           VQ_Tarv_Result **result) {
    return VQ_Tarv_ScoreMessage42(message, nullptr, kv, engine_mask, raw, raw_length, threshold, score,
                                  header, result);
}

int VQ_Tarv_ScoreMessage40(void *message, const uint64_t *engine_mask, const char *raw, uint32_t raw_length,
                           int32_t threshold, int *score, char **header, VQ_Tarv_Result **result) {
    return VQ_Tarv_ScoreMessage42(message, nullptr, nullptr, engine_mask, raw, raw_length, threshold, score,
                                  header, result);
}

int VQ_Tarv_ScoreMessage(void *message, const char *raw, uint32_t raw_length, int32_t threshold, int *score,
                         char **header, VQ_Tarv_Result **result) {
    return VQ_Tarv_ScoreMessage42(message, nullptr, nullptr, nullptr, raw, raw_length, threshold, score,
                                  header, result);
}

int VQ_Tarv_ScoreContent42(void *message, const char *context, void *kv, const uint64_t *engine_mask,
                           const char *raw, uint32_t raw_length, int32_t threshold, int *score, char **header,
                           VQ_Tarv_Result **result) {
    // Same path as the message export; only the counter and the mode in the record differ.
    scoring_stats_counter_add(SCORE_COUNTER_CONTENT, 1);
    return score_message_common(MSGSTATS_MODE_CONTENT, context, kv, engine_mask, 0, message, raw, raw_length,
                                threshold, score, header, nullptr, nullptr, result, 1);
}

int VQ_Tarv_ScoreContent41(void *message, void *kv, const uint64_t *engine_mask, const char *raw,
                           uint32_t raw_length, int32_t threshold, int *score, char **header,
                           VQ_Tarv_Result **result) {
    return VQ_Tarv_ScoreContent42(message, nullptr, kv, engine_mask, raw, raw_length, threshold, score,
                                  header, result);
}

int VQ_Tarv_ScoreContent40(void *message, const uint64_t *engine_mask, const char *raw, uint32_t raw_length,
                           int32_t threshold, int *score, char **header, VQ_Tarv_Result **result) {
    return VQ_Tarv_ScoreContent42(message, nullptr, nullptr, engine_mask, raw, raw_length, threshold, score,
                                  header, result);
}

int VQ_Tarv_ScoreContent(void *message, const char *raw, uint32_t raw_length, int32_t threshold, int *score,
                         char **header, VQ_Tarv_Result **result) {
    return VQ_Tarv_ScoreContent42(message, nullptr, nullptr, nullptr, raw, raw_length, threshold, score,
                                  header, result);
}

int VQ_Tarv_ScoreSender42(void *message, const char *context, void *kv, const char *raw, uint32_t raw_length,
                          int32_t threshold, int *score, char **header, VQ_Tarv_Result **result) {
    // Sender scoring has no engine mask parameter, so null is passed on for it.
    scoring_stats_counter_add(SCORE_COUNTER_SENDER, 1);
    return score_message_common(MSGSTATS_MODE_SENDER, context, kv, nullptr, 0, message, raw, raw_length,
                                threshold, score, header, nullptr, nullptr, result, 1);
}

int VQ_Tarv_ScoreSender41(void *message, void *kv, const char *raw, uint32_t raw_length, int32_t threshold,
                          int *score, char **header, VQ_Tarv_Result **result) {
    return VQ_Tarv_ScoreSender42(message, nullptr, kv, raw, raw_length, threshold, score, header, result);
}

int VQ_Tarv_ScoreSender40(void *message, const char *raw, uint32_t raw_length, int32_t threshold, int *score,
                          char **header, VQ_Tarv_Result **result) {
    return VQ_Tarv_ScoreSender42(message, nullptr, nullptr, raw, raw_length, threshold, score, header,
                                 result);
}

int VQ_Tarv_ScoreSender(void *message, const char *raw, uint32_t raw_length, int32_t threshold, int *score,
                        char **header, VQ_Tarv_Result **result) {
    return VQ_Tarv_ScoreSender42(message, nullptr, nullptr, raw, raw_length, threshold, score, header,
                                 result);
}

int VQ_Tarv_FeaturesMessage(void *message, VQ_Tarv_Feature **features, unsigned *count) {
    scoring_stats_counter_add(SCORE_COUNTER_FEATURES, 1);
    const uint64_t mask = SCORE_FEATURES_ENGINE_MASK;
    // The score is thrown away. The outbreak step it enables ends at once, because the raw message
    // is null.
    int score = 0;
    // The last argument turns off counting in the statistics and the option turns off tracking, so
    // listing features leaves neither trace. The mask 0x10080 has bits 7 and 16 set and limits the
    // engines for this call.
    return score_message_common(MSGSTATS_MODE_MESSAGE, nullptr, nullptr, &mask, SCORE_OPTION_NO_TRACKING,
                                message, nullptr, 0, 0, &score, nullptr, features, count, nullptr, 0);
}

void VQ_Tarv_Score(void *message, int *score, int *category, int *subcategory, int *rescan, char **header) {
    cfg_pin_enter();
    VQ_Tarv_MsgStats record;
    // Null mask, no options and null context set: the configured context attributes are not looked
    // up here, unlike in score_message_common.
    msgstats_init(&record, nullptr, 0, nullptr);
    record.mode = MSGSTATS_MODE_PLAIN;
    scoring_stats_counter_add(SCORE_COUNTER_SCORE, 1);
    analyse_message(message, record.context_set, nullptr, &record, 1);
    // The outputs are copied out before msgstats_free, while the record is still valid.
    if (score) *score = static_cast<int>(record.score);
    if (category) *category = static_cast<int>(record.category);
    if (subcategory) *subcategory = static_cast<int>(record.subcategory);
    if (rescan) *rescan = static_cast<int>(record.rescan);
    if (header) *header = analysis_header_write(&record, 1);
    msgstats_free(&record);
    cfg_pin_leave();
}

int VQ_Tarv_FXM_Init(FXM_reverdict_cb reverdict, FXM_release_cb release, void *user) {
    if (!reverdict || !release) return 1;
    // One mediator per process; a second call may only replace the callbacks before the worker runs.
    if (AS_mediator *m = AS_mediator_current())
        return !m->worker_running.load() && AS_set_callbacks(m, reverdict, release, user) == 1 ? 0 : 1;
    // Reached only when no mediator exists yet. If the callbacks are refused, the new mediator is
    // destroyed again, so a later call starts from the beginning instead of finding one without
    // callbacks.
    AS_mediator *m = AS_create();
    if (!m) return 1;
    if (AS_set_callbacks(m, reverdict, release, user) != 1) {
        AS_destroy(m);
        return 1;
    }
    return 0;
}
