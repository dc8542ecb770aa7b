/*
 * Takes one message through scoring and writes the outcome into its record. analyse_message
 * gathers a thread state, the signature store and the envelope, runs the registered check
 * callbacks, and then starts the analysis, which calls back into the road_on functions. These
 * share one analysis_context on the stack, through which they reach the record, the configuration
 * and the store. Verdicts are attached when a signature is created, and msgstats_record_hit later
 * turns reported signatures into hits, category, score and rescan flag. Statistics are passed on
 * after the analysis, and everything acquired is released at the end.
 */
#include "scoring/road.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

#include "analysis/pinnix_context.h"
#include "analysis/pinnix_header.h"
#include "analysis/pinnix_kv_data.h"
#include "analysis/pinnix_pattern_list.h"
#include "analysis/pinnix_run.h"
#include "config/cfg_pin.h"
#include "foundation/vq_strbuf.h"
#include "foundation/vq_time.h"
#include "host/host_adapters.h"
#include "host/host_log.h"
#include "include/tarvik.h"
#include "scoring/debug_mbox.h"
#include "scoring/hotset/sigstore.h"
#include "scoring/scoring_services.h"
#include "scoring/thread_state.h"

namespace {

constexpr int kCodeNoState = 2909;
constexpr int kCodeAnalysisFailed = 2910;
constexpr int kCodeContentCategories = 2911;
constexpr int kCodeNoTimestamp = 2880;
constexpr int kCodeTimeRange = 2881;
constexpr int kCodeSigtrack = 2431;
// The one category whose hits still count against an overridable whitelist in msgstats_record_hit;
// result.cpp tests for the same number.
constexpr uint32_t kCategoryVirus = 7;
constexpr size_t kLocalHostMax = 256;

// One constant table serves every message. Whatever belongs to a single message reaches the
// handlers through the context pointer.
const pinnix_handler_table kHandlers{
    .envelope = road_on_envelope,
    .headers = road_on_headers,
    .body = road_on_body,
    .client = road_on_entity,
    .new_signature = road_on_new_signature,
    .report = road_on_signature_report,
};

analysis_context *ctx_of(void *context) {
    return static_cast<analysis_context *>(context);
}

// When true, a final score does not cut the work short, so later hits are still collected. Without
// a configuration the answer is false and scoring stops early.
bool favor_analysis(const analysis_context *c) {
    return c->config && c->config->favor_analysis;
}

// Each engine's hit counter in the record; other ids count in hits_other.
struct EngineCounter {
    uint32_t engine;
    uint32_t VQ_Tarv_MsgStats::*hits;
};

constexpr EngineCounter kEngineCounters[] = {
    {PINNIX_ENGINE_WHIPLASH, &VQ_Tarv_MsgStats::hits_whiplash},
    {PINNIX_ENGINE_MISHMASH, &VQ_Tarv_MsgStats::hits_mishmash},
    {PINNIX_ENGINE_RELISH, &VQ_Tarv_MsgStats::hits_relish},
    {PINNIX_ENGINE_ULTRA, &VQ_Tarv_MsgStats::hits_ultra},
    {PINNIX_ENGINE_SPLASH, &VQ_Tarv_MsgStats::hits_splash},
    {PINNIX_ENGINE_IMSIG, &VQ_Tarv_MsgStats::hits_imsig},
    {PINNIX_ENGINE_CUNNING, &VQ_Tarv_MsgStats::hits_cunning},
    {PINNIX_ENGINE_SWITCHBACK, &VQ_Tarv_MsgStats::hits_switchback},
    {PINNIX_ENGINE_EASTBAYSIG, &VQ_Tarv_MsgStats::hits_eastbaysig},
    {PINNIX_ENGINE_CHIPOTLE, &VQ_Tarv_MsgStats::hits_chipotle},
};
// Catches an engine added without a counter row. It compares only the number of rows, so a
// duplicated engine id would pass it.
static_assert(sizeof(kEngineCounters) / sizeof(kEngineCounters[0]) == PINNIX_ENGINE_COUNT);

// Never returns null: an id without a row gets hits_other, so the caller can increment the result
// directly.
uint32_t *engine_counter(VQ_Tarv_MsgStats *r, uint32_t engine) {
    for (const EngineCounter &c : kEngineCounters)
        if (c.engine == engine) return &(r->*c.hits);
    return &r->hits_other;
}

// The host KV items: "cvt..." (case-sensitive) to cvt, the rest to input; each list made at
// its first item.
void split_kv(void *kv, pinnix_kv_data **input, pinnix_kv_data **cvt) {
    void *it = host_kv_iter_begin(kv);
    if (!it) return;
    while (!host_kv_iter_done(it)) {
        const char *name = nullptr, *value = nullptr;
        uint32_t length = 0;
        host_kv_iter_next(it, &name, &value, &length);
        if (!name) break;
        // A name beginning "cvt" goes to cvt, while "CVT" goes to input because strncmp respects
        // case.
        pinnix_kv_data **target = strncmp(name, "cvt", 3) == 0 ? cvt : input;
        // If a list cannot be made, this item is dropped and the next one for that list tries
        // again.
        if (!*target && pinnix_kv_data_new(target) != 0) *target = nullptr;
        // The length is passed on as a signed 32-bit number, so longer items are left out. A null
        // value is stored as an empty string, whatever length came with it.
        if (*target && length <= INT32_MAX)
            pinnix_kv_data_set(*target, name, value ? value : "", value ? static_cast<int32_t>(length) : 0);
    }
    host_kv_iter_free(it);
}

// Pushes an owned copy of text onto list; a copy that cannot be made or kept is skipped.
void push_copy(vq_string_list *list, const vq_string *text) {
    vq_string copy;
    if (!vq_string_dup_cstr(text, &copy)) return;
    // After a successful push the list holds the bytes; only a refused copy is still ours to free.
    if (!vq_string_list_push(list, &copy)) free(const_cast<char *>(copy.data));
}

// A copy that fails shortens just its own list, so abbreviations and names are not guaranteed to
// match index by index.
void copy_content_categories(const pinnix_category_view &categories, VQ_Tarv_MsgStats *record) {
    for (uint64_t i = 0; i < categories.count; ++i) {
        const pinnix_content_category *category = categories.items[i];
        if (!category) continue;
        push_copy(&record->cc_full_abbreviations, &category->full_abbreviation);
        push_copy(&record->cc_full_names, &category->full_name);
    }
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace

// The fields are filled by position, so their order must match the structure's declaration.
// msgstats_record_hit reads them back as level, category, value and flag.
pinnix_signature_disposition road_disposition(const hotset_verdict_t &verdict) {
    return {verdict.score, verdict.category, verdict.subcategory, verdict.rescan};
}

uint32_t road_store_processing_time(VQ_Tarv_MsgStats *record, uint64_t microseconds) {
    uint32_t value = static_cast<uint32_t>(microseconds);
    record->processing_time_us = value;
    // A value over the limit is only reported; it is still stored and returned.
    if (value > ROAD_TIME_LIMIT_US)
        log_message_ctx(HOST_LOG_ERR, "SIGTRACK", kCodeTimeRange, record, "Processing time out of range: %u",
                        value);
    return value;
}

// Returns null when the message has no envelope or none can be allocated, and the caller then
// analyses without one. Details the host does not supply are simply left unset.
pinnix_envelope *envelope_context_build(void *message) {
    if (!host_env_present(message)) return nullptr;
    pinnix_envelope *envelope = pinnix_envelope_new();
    if (!envelope) return nullptr;
    const sockaddr *address = host_env_client_addr(message);
    int family = host_env_family(message);
    // The family decides which socket structure the address is read as, so each cast is valid only
    // inside its own branch.
    if (address && family == HOST_AF_INET) {
        vq_ip ip{};
        ip.kind = VQ_IP_V4;
        // The IPv4 address is kept as a number in host order: bytes 1, 2, 3, 4 become 0x01020304.
        // The IPv6 bytes below stay in network order.
        ip.v4 = ntohl(reinterpret_cast<const sockaddr_in *>(address)->sin_addr.s_addr);
        pinnix_envelope_set_ip(envelope, &ip);
    } else if (address && family == HOST_AF_INET6) {
        vq_ip ip{};
        ip.kind = VQ_IP_V6;
        memcpy(ip.v6, &reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr, 16);
        pinnix_envelope_set_ip(envelope, &ip);
    }
    // One view is reused for every setter, and local and items do not outlive this function while
    // the envelope does. This works only because the setters do not hold on to the memory passed
    // to them.
    vq_string text;
    if (const char *name = host_env_client_name(message))
        pinnix_envelope_set_host(envelope, vq_string_from_cstr(&text, name));
    if (const char *helo = host_env_helo(message))
        pinnix_envelope_set_helo(envelope, vq_string_from_cstr(&text, helo));
    if (const char *from = host_env_mail_from(message))
        pinnix_envelope_set_from(envelope, vq_string_from_cstr(&text, from));
    char local[kLocalHostMax];
    scoring_net_local_fqdn(local, sizeof local);
    pinnix_envelope_set_local_host(envelope, vq_string_from_cstr(&text, local));
    const char **rcpts = host_env_rcpts(message);
    // The recipient array ends with a null pointer. An empty one sets no list, which
    // analyse_message counts as 0 recipients.
    if (rcpts && rcpts[0]) {
        size_t n = 0;
        while (rcpts[n]) ++n;
        auto *items = static_cast<vq_string *>(calloc(n, sizeof(vq_string)));
        if (items) {
            for (size_t i = 0; i < n; ++i) vq_string_from_cstr(&items[i], rcpts[i]);
            vq_string_list list{items, n};
            pinnix_envelope_set_recipients(envelope, &list);
            free(items);
        }
    }
    return envelope;
}

// Records the connecting client and, if its address has a decisive verdict, feeds that into the
// run. Returns false only when that signature cannot be added.
bool road_on_envelope(vq_ip *client, bool in_bulk_list, void *context, pinnix_run *run) {
    analysis_context *c = ctx_of(context);
    VQ_Tarv_MsgStats *r = c->record;
    if (!client || client->kind == VQ_IP_NONE) return true;
    r->bulk_sender = in_bulk_list ? 1 : 0;
    sigstore_ip_text_t signature{};
    uint32_t type = 0;
    // An all-zero address, in either family, gets no type and so produces no signature. The bulk
    // flag above has been stored by then regardless.
    if (client->kind == VQ_IP_V4 && client->v4 != 0) {
        sigstore_encode_ipv4(client->v4, &signature);
        type = MSGSTATS_SENDER_IPV4;
    } else if (client->kind == VQ_IP_V6) {
        static const uint8_t zero[16] = {};
        if (memcmp(client->v6, zero, 16) != 0) {
            sigstore_encode_ipv6(client->v6, &signature);
            type = MSGSTATS_SENDER_IPV6;
        }
    }
    // An encoder that gave nothing leaves no token, no signature and no type.
    if (type && signature.text.len) {
        // Tokens in this text are separated by one blank, which is needed only when something
        // already stands there.
        if (r->sender_ip_text && r->sender_ip_text->len) vq_strbuilder_append(r->sender_ip_text, " ", 1);
        vq_strbuilder_appendf(r->sender_ip_text, "a=%s:%u", signature.buf, type);
        vq_strbuilder_append(r->sender_ip_signature, signature.text.data, signature.text.len);
        r->sender_ip_type = type;
    }
    // The verdict is filled only by a successful lookup, so the score test must come last in the
    // condition. Only a score equal to the ceiling counts here; lower ones add nothing to the run.
    hotset_verdict_t verdict;
    if (c->config && c->config->use_envelope_for_ip && r->mode != MSGSTATS_MODE_CONTENT &&
        hotset_lookup_ip(c->store, client, &verdict) && verdict.score == c->config->score_ceiling) {
        pinnix_signature_disposition d = road_disposition(verdict);
        if (!pinnix_run_add_envelope_ip_signature(run, client, &d)) return false;
    }
    return true;
}

// Replays the host's pending header edits on the parsed list, in the order they were made, so the
// analysis sees the headers as edited.
bool road_on_headers(pinnix_header_list *list, void *context, pinnix_run *run) {
    analysis_context *c = ctx_of(context);
    const host_header_edit_t *edits = nullptr;
    uint32_t count = 0;
    host_msg_header_edits(c->message, &edits, &count);
    if (!edits || !list) return true;
    // Counts successful insertions at the top, which keeps them in order: edits A then B end up as
    // A, B rather than B, A.
    uint64_t top = 0;
    const uint64_t before = list->count;
    for (uint32_t i = 0; i < count; ++i) {
        const host_header_edit_t &e = edits[i];
        if (!e.text) continue;
        vq_string line{e.text, static_cast<size_t>(e.length)};
        switch (e.op) {
            case HOST_HEADER_EDIT_INSERT_TOP:
                if (pinnix_run_insert_header(run, top, line)) ++top;
                break;
            case HOST_HEADER_EDIT_APPEND:
                // The count is read afresh for each edit, because earlier edits have changed the
                // length of the list.
                pinnix_run_insert_header(run, list->count, line);
                break;
            case HOST_HEADER_EDIT_REPLACE: {
                pinnix_header parsed;
                if (!pinnix_header_init(&parsed, &line)) break;
                pinnix_header_array array{list->items, list->count};
                uint64_t at = 0;
                // The search starts below the headers inserted at the top, so a replacement does
                // not overwrite one of those. If none matches, the line goes in after the original
                // headers: with 5 originals, 2 on top and 1 appended, it takes index 7 and pushes
                // the appended one to 8.
                if (pinnix_header_array_find(&array, &parsed.name, top, &at))
                    pinnix_run_replace_header(run, at, line);
                else
                    pinnix_run_insert_header(run, before + top, line);
                break;
            }
            default:
                break;
        }
    }
    return true;
}

bool road_on_body(pinnix_header_block *headers, vq_string * /*body*/, vq_string_list *pieces, void *context,
                  pinnix_run * /*run*/) {
    analysis_context *c = ctx_of(context);
    VQ_Tarv_MsgStats *r = c->record;
    static const vq_string kMessageId{"message-id", 10};
    uint64_t at = 0;
    // An id already in the record is kept; the header is consulted only when there is none.
    if (headers && !r->message_id && pinnix_header_array_find(&headers->headers, &kMessageId, 0, &at)) {
        const vq_string &v = headers->headers.items[at].value;
        size_t b = 0, e = v.len;
        while (b < e && is_blank(v.data[b])) ++b;
        while (e > b && is_blank(v.data[e - 1])) --e;
        // Only a value enclosed in angle brackets is accepted, and the brackets stay in the id.
        // Nine bytes with two leading blanks and one trailing give b 2 and e 8, so six bytes are
        // copied.
        if (e > b && v.data[b] == '<' && v.data[e - 1] == '>') {
            vq_string id{v.data + b, e - b};
            r->message_id = vq_string_to_cstr(&id);
        }
    }
    if (c->config && c->config->debug_msg_mbox && c->config->debug_msg_mbox[0] && pieces)
        g_debug_mbox.write(pieces->items, pieces->count);
    return true;
}

// Halting here is a normal end, not a failure: analyse_message counts a sender-mode run as
// complete for any result that is not an error, unless an engine limit was reached.
bool road_on_entity(vq_ip * /*client*/, pinnix_signature * /*client_signature*/, void *context,
                    pinnix_run *run) {
    // Sender scoring looks at the envelope and the headers only.
    if (ctx_of(context)->record->mode == MSGSTATS_MODE_SENDER) pinnix_run_halt(run);
    return true;
}

// Looks the signature up in the store and attaches the verdict if there is one. A signature
// without a verdict is later filed as unscored; a silent one is not looked up at all.
bool road_on_new_signature(pinnix_signature *signature, const void *extra, void *context, pinnix_run *run) {
    analysis_context *c = ctx_of(context);
    if (!signature || signature->silent) return true;
    hotset_verdict_t verdict;
    bool found;
    // For this engine the address in extra is the lookup key instead of the hash. Without an
    // address nothing is found, and in content mode sender addresses are not consulted.
    if (signature->engine == PINNIX_ENGINE_SPLASH) {
        if (c->record->mode == MSGSTATS_MODE_CONTENT) return true;
        found = extra && hotset_lookup_ip(c->store, static_cast<const vq_ip *>(extra), &verdict);
    } else {
        found =
            hotset_lookup(c->store, signature->engine, signature->hash.data, signature->hash.len, &verdict);
    }
    if (found) {
        pinnix_signature_disposition d = road_disposition(verdict);
        pinnix_run_set_signature_disposition(run, &d);
    }
    return true;
}

bool road_on_signature_report(pinnix_signature_report *report, const pinnix_engine *engine, const void *,
                              const void *, bool first, const uint64_t *, void *context, pinnix_run *run) {
    analysis_context *c = ctx_of(context);
    // The id indexes both the report counters and the limits, so an engine outside that range is
    // neither counted nor limited.
    if (engine && engine->id < CFG_ENGINE_LIMITS) {
        uint32_t reported = ++c->engine_reports[engine->id];
        uint32_t limit = c->config ? c->config->engine_signature_limits[engine->id] : 0;
        // Comparing for equality stops the engine once, at the report that reaches the limit: with
        // limit 3, the third. A limit of 0 means none. The flag set here later keeps the record
        // from being marked complete.
        if (limit && limit == reported) {
            pinnix_run_stop_engine(run);
            c->record->engine_limit_reached = 1;
        }
    }
    // Repeats count towards the limit above but are not recorded again. The report that reaches
    // the limit is still recorded if it is the first for its signature.
    if (first && report && report->stored) return msgstats_record_hit(report->stored, c, run);
    return true;
}

// Files one hit and updates the record in stages: hit list, rescan, counters, category, score.
// Each early return skips only the later stages, and true is returned on every path.
bool msgstats_record_hit(const pinnix_signature *signature, analysis_context *c, pinnix_run *run) {
    if (!signature || !c || !c->record) return true;
    VQ_Tarv_MsgStats *r = c->record;
    const pinnix_signature_disposition *d = signature->verdict;
    // Once an overridable whitelist applies, anything but a virus hit is dropped before it leaves
    // a trace, unless the configuration favors full analysis.
    if (r->overridable_whitelist && !favor_analysis(c) && (!d || d->category != kCategoryVirus)) return true;

    // Silent takes priority over having a verdict, so a silent signature with one is listed as
    // silent, yet it still takes part in the counting below.
    msgstats_hit *hit = signature->silent ? msgstats_hit_append(&r->silent_hits, &r->silent_hit_count)
                        : d               ? msgstats_hit_append(&r->scored_hits, &r->scored_hit_count)
                                          : msgstats_hit_append(&r->unscored_hits, &r->unscored_hit_count);
    // A failed append loses only the list entry; category and score are still worked out from the
    // signature.
    if (hit)
        msgstats_hit_fill(hit, signature->engine, &signature->hash, d ? d->level : 0, &signature->extra,
                          &signature->source, d ? d->category : 0, d ? d->value : 0);

    // The pattern check needs no verdict, so an unscored hit can also ask for a rescan. Once set,
    // the flag is never cleared here.
    if (!r->rescan && c->config &&
        (signature->engine == PINNIX_ENGINE_RELISH || signature->engine == PINNIX_ENGINE_CHIPOTLE)) {
        const pinnix_pattern_list *list = signature->engine == PINNIX_ENGINE_RELISH
                                              ? c->config->rescan_relish_parsers
                                              : c->config->rescan_chipotle_rules;
        if (list && pinnix_pattern_list_match(list, &signature->extra)) r->rescan = 1;
    }
    if (!d) return true;
    ++*engine_counter(r, signature->engine);
    if (d->flag) r->rescan = 1;

    // The category that sorts first wins, independent of the score. One unknown to the store never
    // replaces another, while an unknown current one always gives way. Category and subcategory
    // change together so the pair stays consistent.
    const hotset_category_t *incoming = hotset_category_by_number(c->store, d->category);
    if (incoming) {
        const hotset_category_t *current = hotset_category_by_number(c->store, r->category);
        if (!current || pinnix_category_compare(&incoming->desc, &current->desc) < 0) {
            r->category = d->category;
            r->subcategory = d->value;
        }
    }
    // A final score is frozen, but the lists, counters and category above still take in later
    // hits.
    if (r->final) return true;
    if (!msgstats_engine_in_mask(r->engine_mask, signature->engine)) return true;
    // The score is the highest level seen, not a sum: hits of 40, 70 and 50 leave it at 70.
    if (d->level <= r->score) return true;
    // A hit that is not a virus gets here under a whitelist only when analysis is favored; it is
    // then listed and counted but does not raise the score.
    if (!r->overridable_whitelist || d->category == kCategoryVirus) r->score = d->level;
    if (c->config && r->score == c->config->score_ceiling) {
        r->final = 1;
        // A caller outside an analysis may pass no run, in which case only the final flag is set.
        if (!favor_analysis(c) && run) pinnix_run_halt(run);
    }
    return true;
}

void analyse_message(void *message, pinnix_context_set *context, void *kv, VQ_Tarv_MsgStats *record,
                     int count_in_statistics) {
    if (!record) return;
    check_callbacks_scoring_began();
    ThreadStatePool *pool = thread_state_pool_global();
    thread_state_ref ref = thread_state_pool_acquire(pool);
    // Without an analyzer nothing can be scored: the failure is logged, and the message is neither
    // counted in the statistics nor queued.
    if (!ref.state || !ref.state->analyzer) {
        log_message_ctx(HOST_LOG_ERR, "CORE", kCodeNoState, record,
                        "could not acquire a thread state for analysis");
        thread_state_pool_release(ref.pool, ref.state);
        return;
    }

    // One store is held for the whole message, so every verdict and category comparison comes from
    // the same data even if a newer set is put in force meanwhile.
    hotset_store *store = hotset_acquire(hotset_db_global());
    const char *data = host_msg_data(message);
    uint64_t size = host_msg_size(message);
    if (!data) size = 0;
    vq_timeval start{};
    bool timed = vq_gettimeofday(&start) == 0;
    if (!timed)
        log_message_ctx(HOST_LOG_ERR, "SIGTRACK", kCodeNoTimestamp, record,
                        "failed to retrieve system timestamp");

    pinnix_envelope *envelope = envelope_context_build(message);
    if (envelope) {
        const vq_string_list *rcpts = pinnix_envelope_recipients(envelope);
        size_t n = rcpts ? rcpts->count : 0;
        // The count is clamped to what the field can hold instead of wrapping round.
        record->recipient_count = n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n);
        if (n) record->messages_with_recipients += 1;
    }
    // Rounds down to whole KiB: 1023 bytes give 0 and 2048 give 2.
    record->size_kib = static_cast<uint32_t>(size >> 10);

    // Starting from zero matters for engine_reports, which must count this message alone.
    analysis_context actx{};
    actx.store = store;
    actx.config = cfg_current();
    actx.record = record;
    actx.message = message;
    actx.kv = kv;
    actx.analyzer = ref.state->analyzer;

    bool early_stop = false;
    size_t callback_count = 0;
    check_callback_fn const *callbacks = check_callbacks(&callback_count);
    // A check can settle the score by itself. The remaining checks and the analysis are then
    // skipped, but timing, statistics and cleanup below still run.
    for (size_t i = 0; i < callback_count; ++i) {
        callbacks[i](message, record);
        if (record->final && !favor_analysis(&actx)) {
            early_stop = true;
            break;
        }
    }

    pinnix_kv_data *input = nullptr, *cvt = nullptr;
    pinnix_analysis *analysis = nullptr;
    if (!early_stop) {
        pinnix_analyze_options options;
        pinnix_analyze_options_init(&options);
        options.context = context;
        options.received_hosts = actx.config ? actx.config->gateway_received_hosts : nullptr;
        if (kv) split_kv(kv, &input, &cvt);
        options.input_data = input ? &input : nullptr;
        options.cvt_data = cvt ? &cvt : nullptr;
        options.run_flag = actx.config ? actx.config->call_cvtd : 0;
        vq_string text{data, static_cast<size_t>(size)};
        pinnix_analyze_disposition result =
            pinnix_analyze(actx.analyzer, &text, envelope, &options, nullptr, &kHandlers, &actx, &analysis);
        // Relies on the order of the enumeration: every value from the handler error upwards is a
        // failure. The complete flag and the content categories are then left as they were.
        if (result >= PINNIX_ANALYZE_ERROR_HANDLER) {
            const char *name = pinnix_analyze_disposition_name(result);
            log_message_ctx(HOST_LOG_ERR, "SIGNATURES", kCodeAnalysisFailed, record,
                            "analysis failed with result: %s", name ? name : "unknown");
        } else {
            record->complete =
                (record->mode == MSGSTATS_MODE_SENDER || result == PINNIX_ANALYZE_OK_COMPLETE) &&
                !record->engine_limit_reached;
            // The categories are read out of the analysis, so they must be copied into the record
            // before it is freed below.
            pinnix_category_view categories = pinnix_analysis_content_categories(analysis);
            if (analysis && categories.count) {
                if (!vq_string_list_init(&record->cc_full_abbreviations,
                                         static_cast<size_t>(categories.count)))
                    log_message_ctx(HOST_LOG_ERR, "SIGNATURES", kCodeContentCategories, record,
                                    "failed to render content categories from analysis results");
                else
                    copy_content_categories(categories, record);
            }
        }
    }
    if (input) pinnix_kv_data_free(input);
    if (cvt) pinnix_kv_data_free(cvt);

    vq_timeval end{};
    if (timed && vq_gettimeofday(&end) == 0) {
        vq_timeval spent;
        vq_timeval_sub(&end, &start, &spent);
        // Widening the seconds to 64 bits before multiplying avoids overflow: 2 seconds and 500
        // microseconds become 2000500.
        road_store_processing_time(
            record, static_cast<uint64_t>(static_cast<int64_t>(spent.tv_sec) * 1000000 + spent.tv_usec));
    } else {
        record->processing_time_us = 0;
    }

    // Score, category and time are settled by now, so both receivers get final figures. A message
    // that cannot be queued is only logged and keeps its score.
    if (count_in_statistics) scoring_stats_add_message(record);
    if (scoring_sigtrack_append_message(record, message) != 0)
        log_message_ctx(HOST_LOG_WARNING, "SIGTRACK", kCodeSigtrack, record,
                        "failed to append message to sigtrack queue");

    if (analysis) {
        // The output data must be taken out before the analysis is freed. The record holds it
        // until result_build moves it into the result.
        record->output_data = pinnix_analysis_take_output_data(analysis);
        pinnix_analysis_free(analysis);
    }
    host_msg_data_release(data);
    pinnix_envelope_free(envelope);
    host_body_offset_release(message);
    hotset_release(store);
    thread_state_pool_release(ref.pool, ref.state);
}
