/*
 * Remembers scored messages whose verdict may still change and calls the host when a later
 * signature score turns one over. Scoring threads copy a message or a signature change into a work
 * item and queue it; one worker thread takes the items, remembers the messages and applies the
 * changes, so the index, the buckets and the message list are used without a lock. queue_lock
 * guards the queue and its node pool, message_lock the pool of message records. init_stall has to
 * start the worker before the intake keeps anything, and AS_shutdown joins the worker before it
 * destroys the mediator.
 */
#include "scoring/outbreak/as_mediator.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "config/cfg_pin.h"
#include "foundation/vq_clock.h"
#include "host/host_log.h"
#include "scoring/header_writer.h"
#include "scoring/msg_stats.h"
#include "scoring/outbreak/as_queue.h"
#include "scoring/result.h"

namespace {

// Both spans are compared with a strict greater-than, so a refresh falls due after 61 seconds and
// a compaction after 301.
constexpr int64_t kRefreshSeconds = 60;
constexpr int64_t kCompactSeconds = 300;

// Settings the worker reads, with the keys' defaults for a thread without a configuration.
struct fx_settings {
    uint32_t max_msg_num = 100000;
    uint32_t reap_frequency = 10;
    uint32_t age_limit = 10800;
    uint32_t queue_limit = 100000;
    uint32_t skip_age_limit = 600;
    uint32_t skip_msg_limit = 200;
    uint32_t stall_time_limit = 600;
    const char *stall_config = "";
    // Bits 8, 10 and 20 together give 0x100500, the mask the worker logs when it finds no
    // configuration.
    uint64_t engine_mask = (uint64_t{1} << 8) | (uint64_t{1} << 10) | (uint64_t{1} << 20);
    uint32_t fp_mitigation = 0;
    uint32_t favor_analysis = 1;
};

// Takes a snapshot, so one pass of the worker sees one set of values until the next call.
// stall_config is copied as a pointer, not as text, which is why both callers hold the
// configuration pin while they use it.
fx_settings settings_now() {
    fx_settings s;
    const cfg_table_t *t = cfg_current();
    if (!t) return s;
    s.max_msg_num = t->fx_max_msg_num;
    s.reap_frequency = t->fx_msg_reap_frequency;
    s.age_limit = t->fx_msg_age_limit;
    s.queue_limit = t->fx_input_queue_limit;
    s.skip_age_limit = t->fx_skiplist_age_limit;
    s.skip_msg_limit = t->fx_skiplist_msg_limit;
    s.stall_time_limit = t->fx_stall_time_limit;
    s.stall_config = t->fx_stall_config;
    s.engine_mask = t->fx_engine_mask;
    s.fp_mitigation = t->enable_fx_fp_mitigation;
    s.favor_analysis = t->favor_analysis;
    return s;
}

void debug(const char *text) {
    log_message(HOST_LOG_DEBUG, "FXM", HOST_LOG_CODE_DEBUG, "%s", text);
}

// A signature text that fills its field has no terminator. The extra zeroed byte here makes it
// printable with %s, and a null sig prints as nothing.
struct shown_text {
    char text[AS_SIG_TEXT_SIZE + 1] = {};
    explicit shown_text(const AS_sig *sig) {
        if (sig) std::memcpy(text, sig->text, strnlen(sig->text, AS_SIG_TEXT_SIZE));
    }
};

// The intake's copy for release_cb: the host gets bytes it may not keep.
void release_copy(AS_mediator *m, const char *raw, uint64_t raw_len) {
    if (!m || !m->release_cb || !raw || raw_len == 0) return;
    auto *copy = static_cast<char *>(std::malloc(raw_len));
    if (!copy) return;
    std::memcpy(copy, raw, raw_len);
    as_release_to_host(m, copy, raw_len);
    std::free(copy);
}

// Takes back a record that was not queued. The buffers are freed first, since the record can be
// handed out again once the pool has it; free() accepts the nulls of a record that failed early.
// message_lock is held for the pool alone. code is the log number for a failed release, which
// differs by caller.
void return_record(AS_mediator *m, AS_msg *msg, int code) {
    std::free(msg->raw);
    std::free(msg->entries);
    msg->raw = nullptr;
    msg->entries = nullptr;
    vq_mutex_lock(&m->message_lock);
    int rc = vq_pool_release(m->message_pool, msg);
    vq_mutex_unlock(&m->message_lock);
    if (rc != 0) log_message(HOST_LOG_ERR, "FXM", code, "failed to release memory for new message");
}

// Cuts the text to the size of the field and terminates it. The scan stops at AS_SIG_TEXT_SIZE
// because the text may come straight from a signature and lack a terminator.
void copy_name(char (&name)[MSGSTATS_NAME_SIZE], const char *text) {
    size_t n = strnlen(text, AS_SIG_TEXT_SIZE);
    if (n > MSGSTATS_NAME_SIZE - 1) n = MSGSTATS_NAME_SIZE - 1;
    std::memcpy(name, text, n);
    name[n] = '\0';
}

// last belongs to the pool it is passed with and moves only when a compaction ran. For a pool the
// intake also uses, the caller holds that pool's lock.
void compact(vq_pool *pool, int64_t now, int64_t &last, const char *text) {
    if (now - last <= kCompactSeconds) return;
    debug(text);
    vq_pool_compact(pool);
    last = now;
}

// Clears every sigs slot of the message that points at entry.
void forget_entry(vq_clist *node, const AS_sig *entry) {
    auto *msg = node ? static_cast<AS_msg *>(node->data) : nullptr;
    if (!msg || !msg->sigs) return;
    // The loop goes on after a match, so a signature listed twice leaves no stale pointer behind.
    for (uint32_t j = 0; j < msg->sig_count; ++j)
        if (msg->sigs[j] == entry) msg->sigs[j] = nullptr;
}

// Takes the entry out of the index and frees it with its bucket.
void drop_entry(AS_mediator *m, const unsigned char *key, size_t key_len) {
    AS_sig *taken = nullptr;
    // The counter follows the index: when the key is not there, nothing is freed and nothing is
    // subtracted.
    if (vq_hashtable_take(&m->sig_index, key, key_len, &taken) != VQ_HT_OK) return;
    sig_destroy(taken);
    AS_counter_dec(m->counters, 0, AS_ROW_NUM_SIGS);
}

// A library unloaded under a running worker stops it without calling the host.
struct unload_guard {
    ~unload_guard() {
        AS_mediator *m = AS_mediator_current();
        if (!m || !m->worker) return;
        // Raised before the worker is told to stop, because it may be in the middle of a
        // re-verdict: AS_update_sig reads this flag before each callback.
        m->silent.store(1, std::memory_order_release);
        vq_mutex_lock(&m->queue_lock);
        m->running.store(0, std::memory_order_seq_cst);
        vq_mutex_unlock(&m->queue_lock);
        // The worker uses m until it returns, so the join has to come before AS_destroy.
        vq_thread_join(&m->worker);
        m->worker_running.store(0, std::memory_order_release);
        AS_destroy(m);
    }
} g_unload_guard;

}  // namespace

int AS_set_callbacks(AS_mediator *m, FXM_reverdict_cb reverdict, FXM_release_cb release, void *user) {
    if (!m) return 0;
    m->reverdict_cb = reverdict;
    m->release_cb = release;
    m->user_data = user;
    return 1;
}

// Copies the shared settings into m, builds the stall tables and starts the worker. The two
// failures differ: after a failed stall set-up m is destroyed and must not be used again, while a
// failed thread start leaves it in place.
int init_stall(AS_mediator *m) {
    if (!m) return 0;
    cfg_pin_enter();
    const fx_settings s = settings_now();
    // Taken once, here. The worker's refresh does not write it again, so a changed setting does
    // not reach a running mediator.
    m->fp_mitigation = s.fp_mitigation;
    m->skip_age_limit = static_cast<int32_t>(s.skip_age_limit);
    m->skip_msg_limit = s.skip_msg_limit;
    m->queue_limit = s.queue_limit;
    bool ok = true;
    if (!s.stall_config) {
        log_message(HOST_LOG_ERR, "FXM", 2749, "invalid argument to init_stall()");
        ok = false;
    }
    ok = ok && as_stall_setup(m, static_cast<int32_t>(s.stall_time_limit), s.stall_config) == 1;
    if (!ok) {
        AS_destroy(m);
        cfg_pin_leave();
        return 0;
    }
    cfg_pin_leave();
    // Raised before the thread exists, so the intake accepts work from the worker's first moment.
    // It is taken back when the start fails, since nothing would then empty the queue.
    m->worker_running.store(1, std::memory_order_seq_cst);
    if (vq_thread_create(&m->worker, AS_worker, m) != 0) {
        m->worker_running.store(0, std::memory_order_seq_cst);
        return 0;
    }
    return 1;
}

int AS_shutdown(AS_mediator *m) {
    if (!m) return 0;
    vq_mutex_lock(&m->queue_lock);
    // Cleared under the lock as_queue_item holds when it reads the flag. An item is therefore
    // either queued before this point, and met by the worker's closing drain, or refused with -2.
    m->running.store(0, std::memory_order_seq_cst);
    vq_mutex_unlock(&m->queue_lock);
    log_message(HOST_LOG_INFO, "FXM", 2581, "Flurrix Mediator is shutting down");
    // Waits for the worker's closing reap and drain, which still use m. worker_running stays 1
    // meanwhile; a producer that passes that test is turned away by running.
    vq_thread_join(&m->worker);
    m->worker_running.store(0, std::memory_order_seq_cst);
    AS_destroy(m);
    return 1;
}

int AS_shutdown_current() {
    // The mediator is not borrowed here: the shutdown waits for the borrowers, so it would wait
    // for this very call.
    AS_mediator *m = AS_mediator_current();
    return m ? AS_shutdown(m) : 1;
}

int AS_release_msg(AS_mediator *m, const char *raw, uint64_t raw_len) {
    release_copy(m, raw, raw_len);
    return 1;
}

// Queues a copy of a message whose verdict a later score could turn, and hands any other back at
// once. Once m is known to exist, each path that does not queue frees what it has built and calls
// release_copy. 1 means queued or handed back as planned, 0 means an error.
int AS_build_msg(AS_mediator *m, const char *raw, uint64_t raw_len, const AS_sig *entries, uint32_t count,
                 int32_t threshold) {
    if (!m) return 0;
    // Nobody would ever take the message out of the queue: it goes straight back.
    if (!m->worker_running.load(std::memory_order_acquire)) {
        release_copy(m, raw, raw_len);
        return 1;
    }
    uint32_t max_score = 0;
    for (uint32_t i = 0; i < count; ++i)
        if (entries[i].score > max_score) max_score = entries[i].score;
    // A message below the threshold may still rise to it; one at or above it may still fall, which
    // counts only with fp_mitigation. With a threshold of 90, scores 10 and 40 give a maximum of
    // 40 and the message is kept, while a score of 95 keeps it only with fp_mitigation. Without
    // signatures no later change could concern it.
    const bool remember =
        count > 0 && entries && (max_score < static_cast<uint32_t>(threshold) || m->fp_mitigation);
    if (!remember) {
        release_copy(m, raw, raw_len);
        return 1;
    }
    // Only the record comes from the shared pool under the lock; the copies are made outside.
    AS_msg *msg = nullptr;
    vq_mutex_lock(&m->message_lock);
    bool have_pool = m->message_pool != nullptr;
    if (have_pool) msg = static_cast<AS_msg *>(vq_pool_alloc(m->message_pool));
    vq_mutex_unlock(&m->message_lock);
    if (!have_pool) {
        log_message(HOST_LOG_ERR, "FXM", 2750, "invalid argument to AS_build_msg()");
        release_copy(m, raw, raw_len);
        return 0;
    }
    if (!msg) {
        log_message(HOST_LOG_CRIT, "FXM", 2582, "failed to allocate memory for new message");
        release_copy(m, raw, raw_len);
        return 0;
    }
    // A pool record may hold old bytes. With raw and entries null, return_record can be called
    // from any failure below.
    std::memset(msg, 0, sizeof *msg);
    msg->raw = raw && raw_len ? static_cast<char *>(std::malloc(raw_len)) : nullptr;
    if (!msg->raw) {
        log_message(HOST_LOG_CRIT, "FXM", 2583, "failed to allocate memory for new message info");
        return_record(m, msg, 2584);
        release_copy(m, raw, raw_len);
        return 0;
    }
    std::memcpy(msg->raw, raw, raw_len);
    msg->entries = static_cast<AS_sig *>(std::malloc(sizeof(AS_sig) * count));
    if (!msg->entries) {
        log_message(HOST_LOG_CRIT, "FXM", 2663, "failed to allocate memory for new message sigs");
        return_record(m, msg, 2584);
        release_copy(m, raw, raw_len);
        return 0;
    }
    std::memcpy(msg->entries, entries, sizeof(AS_sig) * count);
    msg->raw_len = raw_len;
    msg->threshold = static_cast<uint32_t>(threshold);
    msg->sig_count = count;
    msg->max_score = max_score;
    msg->complete = 1;
    msg->added = vq_clock_now();
    AS_counter_max(m->counters, AS_ROW_MAX_SIGS_PER_MSG, count);
    auto *item = static_cast<AS_work_item *>(std::malloc(sizeof(AS_work_item)));
    if (!item) {
        log_message(HOST_LOG_CRIT, "FXM", 2544, "failed to allocate memory for work item");
        return_record(m, msg, 2871);
        release_copy(m, raw, raw_len);
        return 0;
    }
    item->type = AS_WORK_MESSAGE;
    item->item = msg;
    // After a 0 the worker owns msg and item and may already have freed them, so neither is
    // touched again.
    int rc = as_queue_item(m, item);
    if (rc == 0) return 1;
    if (rc == -1)
        log_message(HOST_LOG_CRIT, "FXM", 2545, "failed to allocate memory for adding message to FXM queue");
    // Not queued (no node, or the worker stopped meanwhile): record and item are ours again.
    return_record(m, msg, 2871);
    std::free(item);
    release_copy(m, raw, raw_len);
    // -2 is no error for the caller: the worker stopped, and the message took the same way back as
    // one that is not kept.
    return rc == -2 ? 1 : 0;
}

int AS_feed_sig(AS_mediator *m, const char *text, uint32_t engine, uint32_t score, uint32_t category,
                uint32_t subcategory) {
    if (!m || !text) return 0;
    // Engines of 32 and above are never tracked; without a worker nothing would apply the change.
    if (engine >= 32 || !m->worker_running.load(std::memory_order_acquire)) return 0;
    // The zeroed memory gives a null pbucket and pads a short text. A text of AS_SIG_TEXT_SIZE
    // bytes or more is cut there and then has no terminator, so readers have to bound their scan.
    auto *sig = static_cast<AS_sig *>(std::calloc(1, sizeof(AS_sig)));
    if (!sig) {
        log_message(HOST_LOG_CRIT, "FXM", 2585, "failed to allocate memory for sig_info");
        log_message(HOST_LOG_ERR, "FXM", 2546, "failed to build signature to append to queue");
        return 0;
    }
    std::memcpy(sig->text, text, strnlen(text, AS_SIG_TEXT_SIZE));
    sig->engine = engine;
    sig->score = score;
    sig->category = category;
    sig->subcategory = subcategory;
    auto *item = static_cast<AS_work_item *>(std::malloc(sizeof(AS_work_item)));
    if (!item) {
        log_message(HOST_LOG_CRIT, "FXM", 2547, "failed to alloc memory for signature work item");
        sig_destroy(sig);
        return 0;
    }
    item->type = AS_WORK_SIGNATURE;
    item->item = sig;
    int rc = as_queue_item(m, item);
    if (rc == 0) return 1;
    if (rc == -1)
        log_message(HOST_LOG_CRIT, "FXM", 2548,
                    "failed to allocate memory for adding signature to FXM queue");
    // Nobody waits for a signature to come back, so a change that was not queued is dropped, and a
    // stopped worker (-2) also gives 0.
    sig_destroy(sig);
    std::free(item);
    return 0;
}

int AS_feed_current(const char *text, uint32_t engine, uint32_t score, uint32_t category,
                    uint32_t subcategory) {
    AS_mediator *m = AS_mediator_borrow();
    if (!m) return 0;
    // There is no early exit between borrow and return; a borrow left open would hold up
    // AS_shutdown.
    int rc = AS_feed_sig(m, text, engine, score, category, subcategory);
    AS_mediator_return();
    return rc;
}

// Makes a pass about every 10 ms until running falls: refresh settings, compact pools, empty the
// queue, let go of stalled signatures, reap. The index, the buckets and the stall tables are
// changed on this thread, so a call that touches them from another thread would need new locking.
unsigned AS_worker(void *arg) {
    auto *m = static_cast<AS_mediator *>(arg);
    cfg_pin_enter();
    fx_settings s = settings_now();
    log_message(HOST_LOG_INFO, "FXM", 2569, "configuration: maximum message number = %u", s.max_msg_num);
    log_message(HOST_LOG_INFO, "FXM", 2570, "configuration: message reap frequency = %u", s.reap_frequency);
    log_message(HOST_LOG_INFO, "FXM", 2571, "configuration: message age limit = %u", s.age_limit);
    log_message(HOST_LOG_INFO, "FXM", 2572, "configuration: input queue limit = %u", s.queue_limit);
    log_message(HOST_LOG_INFO, "FXM", 2573, "configuration: skiphash age limit = %u", s.skip_age_limit);
    log_message(HOST_LOG_INFO, "FXM", 2574, "configuration: skiphash message limit = %u", s.skip_msg_limit);
    log_message(HOST_LOG_INFO, "FXM", 2575, "configuration: stall time limit = %u", s.stall_time_limit);
    log_message(HOST_LOG_INFO, "FXM", 2576, "configuration: stall configuration string = %s",
                s.stall_config ? s.stall_config : "");
    // The mask is kept in 64 bits, but only the lower 32 are logged.
    log_message(HOST_LOG_INFO, "FXM", 2662, "configuration: engine mask = 0x%" PRIX32,
                static_cast<uint32_t>(s.engine_mask));
    log_message(HOST_LOG_INFO, "FXM", 2792, "configuration: enable fx fp mitigation = %u", s.fp_mitigation);
    if (s.fp_mitigation && !s.favor_analysis)
        log_message(
            HOST_LOG_WARNING, "FXM", 2798,
            "WARNING: Flurrix FP remediation should not be used with `favor analysis over speed' disabled");
    const int64_t start = vq_clock_now();
    int64_t last_refresh = start, last_reap = start;
    int64_t compacted[6] = {start, start, start, start, start, start};
    while (m->running.load(std::memory_order_acquire)) {
        vq_clock_sleep_ms(10);
        // Shutdown may have come during the sleep; testing again goes straight to the closing
        // steps instead of one more full pass.
        if (!m->running.load(std::memory_order_acquire)) break;
        const int64_t now = vq_clock_now();
        if (now - last_refresh > kRefreshSeconds) {
            cfg_pin_refresh();
            s = settings_now();
            // The skip limits reach other functions through m, while the age limit, message limit
            // and reap frequency act through s. The queue limit is read again in as_process_queue.
            m->skip_age_limit = static_cast<int32_t>(s.skip_age_limit);
            m->skip_msg_limit = s.skip_msg_limit;
            last_refresh = now;
        }
        // Producers take nodes from this pool, so it is compacted under queue_lock. The outer test
        // keeps the lock from being taken on every pass for nothing; compact() tests again and
        // moves the time.
        if (now - compacted[0] > kCompactSeconds) {
            vq_mutex_lock(&m->queue_lock);
            compact(m->queue_node_pool, now, compacted[0], "shrinking queue pool");
            vq_mutex_unlock(&m->queue_lock);
        }
        // These three pools are used on the worker's thread, so they need no lock.
        compact(m->message_node_pool, now, compacted[1], "shrinking messages pool");
        compact(m->pbucket_items_pool, now, compacted[2], "shrinking pbucket array pool");
        compact(m->pbucket_pool, now, compacted[3], "shrinking pbucket pool");
        if (now - compacted[4] > kCompactSeconds) {
            // AS_build_msg allocates records from this pool on scoring threads, hence the lock.
            vq_mutex_lock(&m->message_lock);
            compact(m->message_pool, now, compacted[4], "shrinking message element pool");
            vq_mutex_unlock(&m->message_lock);
        }
        if (now - compacted[5] > kCompactSeconds) {
            debug("shrinking stall pools");
            vq_pool_compact(m->stall_node_pool);
            vq_pool_compact(m->stall_item_pool);
            compacted[5] = now;
        }
        as_process_queue(m);
        as_destall_pass(m, now);
        // With a frequency of 10 and the last reap at 1000, the next one runs at 1011.
        if (last_reap + static_cast<int64_t>(s.reap_frequency) < now) {
            AS_reap_msgs(m, s.age_limit, s.max_msg_num);
            last_reap = now;
        }
    }
    AS_reap_msgs(m, 0, 0);
    // Items still queued go back too, so every message the intake took reaches the host.
    as_drain_queue(m, true);
    cfg_pin_leave();
    return 0;
}

// Lists the message's signatures in a new header, which the caller frees with std::free. For kind
// 1, entry goes into the scored hits under the name in text and the others into the unscored ones;
// for kind -1 nothing is scored and entry is listed among the others. The first failure ends the
// list and gives 0.
int AS_build_header(AS_mediator *m, char **header, const AS_msg *msg, const char *text, const AS_sig *entry,
                    int kind) {
    if (!m || !header || !msg || !text || !entry) return 0;
    VQ_Tarv_MsgStats record;
    msgstats_init(&record, nullptr, 0, nullptr);
    record.complete = msg->complete;
    bool ok = true;
    if (kind == 1) {
        msgstats_hit *hit = msgstats_hit_append(&record.scored_hits, &record.scored_hit_count);
        ok = hit != nullptr;
        if (hit) {
            copy_name(hit->name, text);
            hit->type = entry->engine;
        }
    }
    for (uint32_t i = 0; ok && msg->sigs && i < msg->sig_count; ++i) {
        const AS_sig *x = msg->sigs[i];
        // A null slot is a signature the message no longer refers to. For kind 1 entry is already
        // listed above and must not appear twice.
        if (!x || (kind == 1 && x == entry)) continue;
        unsigned char key[AS_KEY_MAX];
        // as_sig_key reads the capacity from this variable and writes the real length back, so it
        // is set again for each signature.
        size_t key_len = sizeof key;
        AS_sig *found = nullptr;
        // Name and engine are taken from the entry the index holds for this key; a signature
        // missing there fails the whole header.
        ok = as_sig_key(x, key, &key_len) == 0 &&
             vq_hashtable_find(&m->sig_index, key, key_len, &found) == VQ_HT_OK && found;
        msgstats_hit *hit =
            ok ? msgstats_hit_append(&record.unscored_hits, &record.unscored_hit_count) : nullptr;
        ok = hit != nullptr;
        if (hit) {
            copy_name(hit->name, found->text);
            hit->type = found->engine;
        }
    }
    if (ok) {
        *header = analysis_header_write(&record, 0);
        ok = *header != nullptr;
    }
    msgstats_free(&record);
    return ok ? 1 : 0;
}

// Applies one score change to the messages in the entry's bucket. Messages whose verdict stands
// move to a new bucket, the others are reported to the host and freed. changed is destroyed on
// every path. A signature that is not in the index has no remembered message, so the change has no
// effect and the result is 0.
int AS_update_sig(AS_mediator *m, AS_sig *changed) {
    if (!m || !changed) {
        if (changed) sig_destroy(changed);
        return 0;
    }
    shown_text shown(changed);
    log_message(HOST_LOG_DEBUG, "FXM", HOST_LOG_CODE_DEBUG, "checking signature %s", shown.text);
    unsigned char key[AS_KEY_MAX];
    size_t key_len = sizeof key;
    AS_sig *entry = nullptr;
    if (as_sig_key(changed, key, &key_len) != 0 ||
        vq_hashtable_find(&m->sig_index, key, key_len, &entry) != VQ_HT_OK || !entry) {
        sig_destroy(changed);
        return 0;
    }
    // Stored before the walk, because the test for scores still at or above the threshold reads it
    // through msg->sigs.
    entry->score = changed->score;
    pbucket *old_bucket = entry->pbucket;
    pbucket *kept = nullptr;
    bool failed = false;
    uint32_t i = 0;
    for (; i < old_bucket->count; ++i) {
        vq_clist *node = old_bucket->items[i];
        auto *msg = node ? static_cast<AS_msg *>(node->data) : nullptr;
        if (!msg) {
            log_message(HOST_LOG_ERR, "FXM", 2601,
                        "failed to find message pointer in pbucket entry for signature %s", shown.text);
            failed = true;
            break;
        }
        const uint32_t threshold = msg->threshold;
        // 1 means the message now reaches its threshold, -1 that it no longer does, 0 that its
        // verdict stands. With a threshold of 90, a message of maximum 40 gets 1 when the change
        // brings 95. One of maximum 95 gets -1 only with fp_mitigation and only when none of its
        // signatures is at 90 or more now.
        int kind = 0;
        if (msg->max_score < threshold) {
            if (changed->score >= threshold) kind = 1;
        } else if (m->fp_mitigation) {
            bool any_bad = false;
            for (uint32_t j = 0; j < msg->sig_count && !any_bad; ++j)
                any_bad = msg->sigs[j] && msg->sigs[j]->score >= threshold;
            if (!any_bad) kind = -1;
        }
        if (kind == 0) {
            if (!kept) {
                kept = pbucket_new(m->pbucket_pool, m->pbucket_items_pool);
                if (!kept) {
                    log_message(HOST_LOG_CRIT, "FXM", 2604, "failed to allocate memory for new pbucket");
                    failed = true;
                    break;
                }
                // The new bucket keeps the old creation time, so an update does not make it look
                // younger.
                kept->created = old_bucket->created;
            }
            if (pbucket_add(kept, node) != 0) {
                log_message(HOST_LOG_ERR, "FXM", 2605, "failed to insert msg_ptr to pbucket");
                failed = true;
                break;
            }
            continue;
        }
        char *header = nullptr;
        // Built before the loop below, which clears the very slots of msg->sigs the header is made
        // from.
        if (!AS_build_header(m, &header, msg, changed->text, entry, kind)) {
            log_message(HOST_LOG_ERR, "FXM", 2602, "failed to build analysis header");
            failed = true;
            break;
        }
        // The other signatures' buckets hold the same node. It has to leave them before it goes
        // back to its pool, or they would point at a recycled node.
        for (uint32_t j = 0; j < msg->sig_count && !failed; ++j) {
            AS_sig *other = msg->sigs[j];
            if (!other || other == entry) continue;
            shown_text other_text(other);
            if (AS_remove_msg_from_sig(other, node, m, entry) != 1) {
                log_message(HOST_LOG_ERR, "FXM", 2603, "failed to remove message for signature %s",
                            other_text.text);
                failed = true;
            } else {
                // The entry may be gone now: the message must not point at it.
                msg->sigs[j] = nullptr;
            }
        }
        if (failed) {
            std::free(header);
            break;
        }
        VQ_Tarv_MsgStats verdict;
        std::memset(&verdict, 0, sizeof verdict);
        verdict.category = changed->category;
        verdict.subcategory = changed->subcategory;
        VQ_Tarv_Result *result = result_build(&verdict);
        msgstats_free(&verdict);
        if (m->reverdict_cb && !m->silent.load(std::memory_order_acquire))
            m->reverdict_cb(changed->score, header, result, msg->raw, static_cast<size_t>(msg->raw_len),
                            m->user_data);
        // Counted even when silent or a missing callback kept the host from being called.
        AS_counter_inc(m->counters, changed->engine, kind == 1 ? AS_ROW_CB_FN : AS_ROW_CB_FP);
        std::free(header);
        VQ_Tarv_Free_Result(result);
        vq_clist_unlink(&m->messages, node);
        vq_pool_release(m->message_node_pool, node);
        as_msg_return(m, msg);
        // The node and its message are gone; the null keeps the clean-up after a later failure
        // from reaching them.
        old_bucket->items[i] = nullptr;
        AS_counter_dec(m->counters, 0, AS_ROW_NUM_MSGS);
    }
    if (failed) {
        // The entry leaves the index: every message that still lists it forgets it first.
        for (uint32_t k = 0; kept && k < kept->count; ++k) forget_entry(kept->items[k], entry);
        // Slots before i were either moved to kept or set to null, so this walk starts at the
        // message where the failure came.
        for (uint32_t k = i; k < old_bucket->count; ++k) forget_entry(old_bucket->items[k], entry);
        pbucket_free(kept);
        drop_entry(m, key, key_len);
        sig_destroy(changed);
        return 0;
    }
    if (kept) {
        entry->pbucket = kept;
        pbucket_free(old_bucket);
    } else {
        // No message is left for this entry, so it leaves the index together with its old bucket.
        drop_entry(m, key, key_len);
    }
    sig_destroy(changed);
    return 1;
}
