/*
 * Turns one client address into hits on a message record, then into a score, a result and a
 * tracking entry. The exports all end in score_ip_common, which sets up a record on its stack,
 * converts the address, checks the bulk-sender list and sends IPv4 and IPv4-mapped IPv6 to the
 * verdict lookup, other IPv6 to plain recording. Both paths hand a signature and a context to
 * msgstats_record_hit, and the score is read back from the record. The result and the tracking
 * entry come from that same record, so both must be made before msgstats_free.
 */
#include "scoring/ip_scoring.h"

#include <cstring>

#include "analysis/pinnix_analysis.h"
#include "analysis/pinnix_registry.h"
#include "analysis/pinnix_run.h"
#include "config/cfg_pin.h"
#include "foundation/vq_ip.h"
#include "host/host_log.h"
#include "scoring/hotset/hotset_db.h"
#include "scoring/hotset/sigstore.h"
#include "scoring/msg_stats.h"
#include "scoring/result.h"
#include "scoring/road.h"
#include "scoring/scoring_services.h"
#include "scoring/thread_state.h"

namespace {

constexpr int kCodeNoState = 2908;

// Borrows a pooled thread state only for its analyzer's bulk list. Without a state or analyzer the
// call logs an error and leaves bulk_sender at 0, so scoring goes on.
void mark_bulk_sender(const vq_ip *ip, VQ_Tarv_MsgStats *record) {
    thread_state_ref ref = thread_state_pool_acquire(thread_state_pool_global());
    if (!ref.state || !ref.state->analyzer)
        log_message(HOST_LOG_ERR, "CORE", kCodeNoState, "could not acquire a thread state for analysis");
    else if (pinnix_analyzer_ip_in_bulk_list(ref.state->analyzer, ip))
        record->bulk_sender = 1;
    // Reached on all three branches, so the borrowed state goes back to its pool even when it has
    // no analyzer.
    thread_state_pool_release(ref.pool, ref.state);
}

}  // namespace

// Looks the address up in the hot-set and records one hit: type 17 with the verdict level when
// found, type 1017 without a verdict when not. With no configuration, or with engine 17 masked
// out, it adds no hit and the score stays as it was.
void ip_score_ipv4(uint32_t address, VQ_Tarv_MsgStats *record) {
    if (!record) return;
    cfg_table_t *config = cfg_current();
    if (!config || !msgstats_engine_in_mask(config->supported_engines_mask, PINNIX_ENGINE_SPLASH)) {
        log_message_ctx(HOST_LOG_DEBUG, "SIGNATURES", HOST_LOG_CODE_DEBUG, record,
                        "Skipping engine 17 (not in supported engines mask)");
        return;
    }

    // Acquired only after the early returns, so the single release at the end pairs with it. The
    // context carries the store into msgstats_record_hit, so the release must follow that call.
    hotset_store *store = hotset_acquire(hotset_db_global());
    analysis_context context{};
    context.store = store;
    context.config = config;
    context.record = record;

    sigstore_ip_text_t hash{};
    // The signature only names the hit; the lookup below goes by the address itself, so an empty
    // signature does not change the verdict.
    sigstore_ipv4_encoder(address, &hash);
    vq_ip_text source{};
    vq_ipv4_format(address, &source);
    pinnix_signature signature;
    pinnix_signature_init(&signature, PINNIX_ENGINE_SPLASH, &hash.text, &source.view, nullptr);

    hotset_verdict_t verdict{};
    // Declared outside the branch because signature.verdict points at it while the hit is being
    // recorded.
    pinnix_signature_disposition disposition{};
    if (hotset_lookup_ipv4(store, address, &verdict)) {
        disposition.level = verdict.score;
        signature.verdict = &disposition;
        if (!msgstats_has_hit(record->scored_hits, record->scored_hit_count, MSGSTATS_HIT_IPV4_KNOWN,
                              &hash.text))
            msgstats_record_hit(&signature, &context, nullptr);
    } else {
        // A miss changes the type from 17 to 1017 and leaves the verdict null, and the duplicate
        // check looks in the unscored list instead of the scored one.
        signature.engine = MSGSTATS_HIT_IPV4_UNKNOWN;
        if (!msgstats_has_hit(record->unscored_hits, record->unscored_hit_count, MSGSTATS_HIT_IPV4_UNKNOWN,
                              &hash.text))
            msgstats_record_hit(&signature, &context, nullptr);
    }
    hotset_release(store);
}

// Records the address as an unscored hit of type 6017. There is no hot-set lookup here, so the
// context's store stays null and nothing needs releasing on the early return.
void ip_record_ipv6(const uint8_t *address, VQ_Tarv_MsgStats *record) {
    if (!address || !record) return;
    sigstore_ip_text_t hash{};
    sigstore_encode_ipv6(address, &hash);
    vq_ip_text source{};
    vq_ipv6_format(address, &source);
    if (msgstats_has_hit(record->unscored_hits, record->unscored_hit_count, MSGSTATS_HIT_IPV6, &hash.text))
        return;
    pinnix_signature signature;
    pinnix_signature_init(&signature, MSGSTATS_HIT_IPV6, &hash.text, &source.view, nullptr);
    analysis_context context{};
    context.config = cfg_current();
    context.record = record;
    msgstats_record_hit(&signature, &context, nullptr);
}

int score_ip_common(int family, const void *address, int *score, VQ_Tarv_Result **result) {
    // The pin is taken before the first cfg_current and dropped after the record is freed, so each
    // path through the function must reach the end and not return early.
    cfg_pin_enter();
    scoring_stats_counter_add(IP_SCORE_COUNTER, 1);

    VQ_Tarv_MsgStats record;
    msgstats_init(&record, nullptr, 0, nullptr);

    // A null address cannot be read: it goes the way of an unknown family.
    vq_ip ip{};
    bool known = address && vq_ip_from_raw(family, address, &ip);
    if (!known)
        log_message(HOST_LOG_ERR, "SIGNATURES", IP_SCORE_CODE_BAD_FAMILY,
                    "cannot convert IP address from binary to string");
    else
        mark_bulk_sender(&ip, &record);

    // Set after msgstats_init, which zeroes the whole record, and before the result and the
    // tracking entry are made from it.
    record.mode = MSGSTATS_MODE_IP;

    // *score is written only inside these two branches, so after a failed conversion, a null
    // address included, the caller's value is untouched while rc is still 0.
    int rc = 0;
    if (known && family == VQ_AF_INET6) {
        uint32_t v4 = 0;
        // An IPv6 address that wraps an IPv4 one is scored like the plain IPv4 address and returns
        // 0, not 1.
        if (vq_ipv6_get_v4mapped(ip.v6, &v4)) {
            ip_score_ipv4(v4, &record);
        } else {
            ip_record_ipv6(ip.v6, &record);
            record.score = 0;
            rc = 1;
        }
        if (score) *score = static_cast<int>(record.score);
    } else if (known && family == VQ_AF_INET) {
        ip_score_ipv4(ip.v4, &record);
        const cfg_table_t *config = cfg_current();
        if (config && config->live_signature_checking &&
            !(record.unscored_hit_count == 1 && record.unscored_hits[0].type == MSGSTATS_HIT_IPV4_UNKNOWN))
            log_message(HOST_LOG_ERR, "CORE", IP_SCORE_CODE_MISSING_SIGNATURE,
                        "Missing signature in stats in call to ScoreIP");
        if (score) *score = static_cast<int>(record.score);
    }

    if (result) *result = result_build(&record);
    if (scoring_sigtrack_append_message(&record, nullptr) != 0)
        log_message_ctx(HOST_LOG_WARNING, "SIGTRACK", IP_SCORE_CODE_TRACKING, &record,
                        "failed to append score ip message to sigtrack queue");

    msgstats_free(&record);
    cfg_pin_leave();
    return rc;
}

// ---- Exports ----

int VQ_Tarv_ScoreIP(uint32_t address, int *score, VQ_Tarv_Result **result) {
    // The value is already in network order: its bytes in memory are the address bytes.
    uint8_t bytes[4];
    memcpy(bytes, &address, sizeof bytes);
    return score_ip_common(VQ_AF_INET, bytes, score, result);
}

int VQ_Tarv_ScoreIP40(int family, const void *address, int *score, VQ_Tarv_Result **result) {
    return score_ip_common(family, address, score, result);
}

// The first pointer is accepted but not used.
int VQ_Tarv_ScoreIP41(void *, int family, const void *address, int *score, VQ_Tarv_Result **result) {
    return score_ip_common(family, address, score, result);
}

// The text and the pointer in front are accepted but not used.
int VQ_Tarv_ScoreIP42(const char *, void *, int family, const void *address, int *score,
                      VQ_Tarv_Result **result) {
    return score_ip_common(family, address, score, result);
}
