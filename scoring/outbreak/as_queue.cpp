/*
 * Carries work from the scoring threads to the worker and holds signature changes back for a time
 * set by engine. Items enter at the front of m->queue under queue_lock and leave from the back;
 * the worker detaches the whole list in one step, so producers can go on filling a new one.
 * Messages go to AS_add_msg, signatures either straight to AS_update_sig or into stall_hash and a
 * stall list, from which as_destall_pass sends them on when their time is over. While the worker
 * runs, it alone touches the stall tables, so they have no lock.
 */
#include "scoring/outbreak/as_queue.h"

#include <cstdlib>
#include <cstring>

#include "config/cfg_pin.h"
#include "config/keys/cfg_fxm_keys.h"
#include "foundation/vq_clock.h"
#include "host/host_log.h"
#include "scoring/outbreak/as_mediator.h"

namespace {

constexpr uint32_t kStallEngines = 32;

void debug(const char *text) {
    log_message(HOST_LOG_DEBUG, "FXM", HOST_LOG_CODE_DEBUG, "%s", text);
}

struct shown_text {
    char text[AS_SIG_TEXT_SIZE + 1] = {};
    explicit shown_text(const AS_sig *sig) {
        if (sig) std::memcpy(text, sig->text, strnlen(sig->text, AS_SIG_TEXT_SIZE));
    }
};

// Frees the arrays but not the nodes on the lists; whoever calls this has to empty the lists
// first.
void free_stall_info(AS_stall_info *info) {
    if (!info) return;
    std::free(info->limits);
    std::free(info->lists);
    std::free(info);
}

// Called for the pairs read from the stall configuration. It indexes limits directly, so engine
// has to lie within 0 to kStallEngines, the slots resize_stall_info allocates.
void set_limit(uint32_t engine, uint32_t seconds, void *user) {
    auto *info = static_cast<AS_stall_info *>(user);
    info->limits[engine] = static_cast<int32_t>(seconds);
    if (engine > info->count) info->count = engine;
    log_message(HOST_LOG_DEBUG, "FXM", HOST_LOG_CODE_DEBUG, "set stall info for engine: %d to time limit: %d",
                static_cast<int>(engine), static_cast<int>(seconds));
}

// The list of a stalled signature's engine: its own when it has a limit, else the default.
uint32_t stall_list_of(const AS_stall_info *info, uint32_t engine) {
    // With limits for engines 8 and 20 only, count is 20: engine 8 uses list 8, engine 10 finds -1
    // and uses list 0, and engine 25 lies above count and also uses list 0.
    return engine <= info->count && info->limits[engine] != -1 ? engine : 0;
}

}  // namespace

// Drops the oldest items until one more fits; the caller holds queue_lock. With a limit of 100 and
// 100 items queued, one goes and the new item makes 100 again. An empty queue ends the loop with
// 0, which as_queue_item ignores, so even a limit of 0 lets the newest item in.
int AS_enforce_queue_limit(AS_mediator *m) {
    while (AS_counter_get(m->counters, 0, AS_ROW_INPUT_Q_SIZE) >= m->queue_limit) {
        if (!m->queue) return 0;
        vq_clist *node = vq_clist_remove(&m->queue, VQ_CLIST_BACK);
        auto *item = node ? static_cast<AS_work_item *>(node->data) : nullptr;
        if (!item) {
            log_message(HOST_LOG_ERR, "FXM", 2542, "cannot find node in input queue");
            if (node) vq_pool_release(m->queue_node_pool, node);
            return 0;
        }
        vq_pool_release(m->queue_node_pool, node);
        if (item->type == AS_WORK_MESSAGE) {
            // A message dropped from a full queue is never heard of again: no callback.
            vq_mutex_lock(&m->message_lock);
            // message_lock is taken here inside queue_lock. Code that holds message_lock must
            // therefore not ask for queue_lock, or two threads could block each other.
            AS_work_item_destroy(item, m->message_pool);
            vq_mutex_unlock(&m->message_lock);
        } else if (item->type == AS_WORK_SIGNATURE) {
            AS_work_item_destroy(item, m->message_pool);
        } else {
            log_message(HOST_LOG_ERR, "FXM", 2543, "unexpected item type");
            // The payload of an unknown type cannot be destroyed properly, so only the wrapper is
            // freed, and the item is not counted as removed.
            std::free(item);
            AS_counter_dec(m->counters, 0, AS_ROW_INPUT_Q_SIZE);
            return 0;
        }
        AS_counter_inc(m->counters, 0, AS_ROW_INPUT_Q_REMOVED);
        AS_counter_dec(m->counters, 0, AS_ROW_INPUT_Q_SIZE);
    }
    return 1;
}

// Returns 0 when queued, -1 without a list node and -2 once the worker is told to stop. After -1
// or -2 the item still belongs to the caller.
int as_queue_item(AS_mediator *m, AS_work_item *item) {
    vq_mutex_lock(&m->queue_lock);
    // Read under the lock AS_shutdown holds when it clears the flag, so nothing can enter the
    // queue after the worker's closing drain.
    if (!m->running.load(std::memory_order_acquire)) {
        vq_mutex_unlock(&m->queue_lock);
        return -2;
    }
    AS_enforce_queue_limit(m);
    if (vq_clist_insert_pooled(&m->queue, VQ_CLIST_FRONT, item, m->queue_node_pool) != 0) {
        vq_mutex_unlock(&m->queue_lock);
        return -1;
    }
    AS_counter_inc(m->counters, 0, AS_ROW_INPUT_Q_SIZE);
    AS_counter_max_of(m->counters, AS_ROW_MAX_INPUT_Q, AS_ROW_INPUT_Q_SIZE);
    vq_mutex_unlock(&m->queue_lock);
    return 0;
}

// Destroys the item with its payload. For a message the caller holds message_lock, since the
// record goes back to the shared pool; for a signature the pool is not used.
void AS_work_item_destroy(AS_work_item *item, vq_pool *message_pool) {
    if (!item) return;
    if (item->type == AS_WORK_MESSAGE) {
        AS_msg_free(static_cast<AS_msg *>(item->item), message_pool);
    } else if (item->type == AS_WORK_SIGNATURE) {
        sig_destroy(static_cast<AS_sig *>(item->item));
    }
    std::free(item);
}

// Empties the queue without applying anything. With release set, messages go to the host before
// they are freed; signature changes are dropped either way.
void as_drain_queue(AS_mediator *m, bool release) {
    vq_mutex_lock(&m->queue_lock);
    vq_clist *detached = m->queue;
    m->queue = nullptr;
    if (detached) AS_counter_set(m->counters, 0, AS_ROW_INPUT_Q_SIZE, 0);
    vq_mutex_unlock(&m->queue_lock);
    while (detached) {
        // The detached list is private, but its nodes come from the pool producers use, so each
        // removal still needs the lock.
        vq_mutex_lock(&m->queue_lock);
        vq_clist *node = vq_clist_remove(&detached, VQ_CLIST_BACK);
        auto *item = static_cast<AS_work_item *>(node->data);
        vq_pool_release(m->queue_node_pool, node);
        vq_mutex_unlock(&m->queue_lock);
        if (!item) continue;
        if (item->type == AS_WORK_MESSAGE && release) {
            auto *msg = static_cast<AS_msg *>(item->item);
            // No lock is held across this call, so a slow host callback does not hold up
            // producers.
            if (msg) as_release_to_host(m, msg->raw, msg->raw_len);
        }
        if (item->type == AS_WORK_MESSAGE) {
            vq_mutex_lock(&m->message_lock);
            AS_work_item_destroy(item, m->message_pool);
            vq_mutex_unlock(&m->message_lock);
        } else {
            AS_work_item_destroy(item, m->message_pool);
        }
    }
}

// Works through the items in order of arrival, so a signature fed after a message finds that
// message already added.
void as_process_queue(AS_mediator *m) {
    vq_mutex_lock(&m->queue_lock);
    vq_clist *detached = m->queue;
    m->queue = nullptr;
    if (detached) AS_counter_set(m->counters, 0, AS_ROW_INPUT_Q_SIZE, 0);
    const cfg_table_t *t = cfg_current();
    // Written under queue_lock because producers compare against it under the same lock.
    m->queue_limit = t ? t->fx_input_queue_limit : 100000;
    vq_mutex_unlock(&m->queue_lock);
    while (detached) {
        vq_mutex_lock(&m->queue_lock);
        vq_clist *node = vq_clist_remove(&detached, VQ_CLIST_BACK);
        auto *item = node ? static_cast<AS_work_item *>(node->data) : nullptr;
        if (node) vq_pool_release(m->queue_node_pool, node);
        vq_mutex_unlock(&m->queue_lock);
        if (!item) {
            log_message(HOST_LOG_ERR, "FXM", 2577, "failed to get work item from queue in FXM thread");
            continue;
        }
        if (item->type == AS_WORK_MESSAGE) {
            auto *msg = static_cast<AS_msg *>(item->item);
            log_message(HOST_LOG_DEBUG, "FXM", HOST_LOG_CODE_DEBUG, "adding message with %d signature(s)",
                        msg ? static_cast<int>(msg->sig_count) : 0);
            debug(AS_add_msg(m, msg) == 1 ? "successfully added message" : "failed to add message");
        } else if (item->type == AS_WORK_SIGNATURE) {
            auto *sig = static_cast<AS_sig *>(item->item);
            if (m->stall_info)
                m->stall_info->limits[0] = static_cast<int32_t>(t ? t->fx_stall_time_limit : 600);
            bool stall = false;
            if (!sig)
                log_message(HOST_LOG_ERR, "FXM", 2748, "invalid argument to is_sig_stallable()");
            else
                stall = is_sig_stallable(m, sig);
            if (stall) {
                if (AS_stall_sig(m, sig) == 1) {
                    debug("successfully stalled signature");
                } else {
                    debug("failed to stall signature");
                    // A refused entry that stall_hash did not take is still ours.
                }
            } else if (sig) {
                debug("bypassing stall, removing signature");
                AS_update_sig(m, sig);
            }
        } else {
            debug("unknown work item type");
        }
        // Only the wrapper is freed: a message or signature has already been handed to the
        // function that deals with it.
        std::free(item);
    }
}

// An engine's own limit wins over the default, and -1 means it has none. With a default of 600 and
// a limit of 0 for engine 8, changes of engine 8 are applied at once and those of engine 10 wait.
bool is_sig_stallable(AS_mediator *m, const AS_sig *sig) {
    if (!m || !sig || !m->stall_info) return false;
    const AS_stall_info *info = m->stall_info;
    uint32_t e = sig->engine;
    if (e > info->count || info->limits[e] == -1) return info->limits[0] > 0;
    return info->limits[e] != 0;
}

// Takes over sig whatever it returns: it ends up in stall_hash or is destroyed. 1 also covers a
// change merged into a waiting one and one dropped because it could have no effect.
int AS_stall_sig(AS_mediator *m, AS_sig *sig) {
    if (!m || !sig || !m->stall_hash || !m->stall_info) {
        log_message(HOST_LOG_ERR, "FXM", 2561, "bad parameters passed into stall");
        if (sig) sig_destroy(sig);
        return 0;
    }
    unsigned char key[AS_KEY_MAX];
    size_t key_len = sizeof key;
    if (as_sig_key(sig, key, &key_len) != 0) {
        sig_destroy(sig);
        return 0;
    }
    shown_text shown(sig);
    vq_hashtable_node *found = nullptr;
    if (vq_hashtable_find_node(m->stall_hash, key, key_len, &found) == VQ_HT_OK) {
        AS_sig *stalled = as_node_sig(m->stall_hash, found);
        if (!stalled) {
            log_message(HOST_LOG_ERR, "FXM", 2562,
                        "failed to get signature info for old data in stall (error %u)",
                        static_cast<unsigned>(VQ_HT_NOT_FOUND));
            sig_destroy(sig);
            return 0;
        }
        // Only the score is replaced; the waiting time goes on from the first change. Stalled at
        // 1000 with a limit of 600 and changed at 1500, the signature still leaves at 1601, with
        // the newer score.
        stalled->score = sig->score;
        sig_destroy(sig);
        return 1;
    }
    // Without fp_mitigation only a score that reaches a threshold above the message's maximum
    // matters, and 0 cannot. The test comes after the lookup so that a 0 can still cancel a change
    // that is already waiting.
    if (!m->fp_mitigation && sig->score == 0) {
        log_message(HOST_LOG_DEBUG, "FXM", HOST_LOG_CODE_DEBUG,
                    "signature %s not added to stall list (score = 0)", shown.text);
        sig_destroy(sig);
        return 1;
    }
    auto *item = static_cast<AS_stall_item *>(vq_pool_alloc(m->stall_item_pool));
    if (!item) {
        log_message(HOST_LOG_CRIT, "FXM", 2563, "failed to allocate memory for stall item");
        sig_destroy(sig);
        return 0;
    }
    item->stalled = static_cast<int32_t>(vq_clock_now());
    vq_hashtable_node *node = nullptr;
    // From here the table owns the signature, and the list item only points at the table's node.
    int rc = vq_hashtable_insert_node(m->stall_hash, key, key_len, &node, &sig);
    if (rc != VQ_HT_OK) {
        log_message(HOST_LOG_CRIT, "FXM", 2564, "failed to insert signature into stall hash (error %u)",
                    static_cast<unsigned>(rc));
        AS_stall_item_release(item, m->stall_item_pool);
        sig_destroy(sig);
        return 0;
    }
    item->node = node;
    uint32_t list = stall_list_of(m->stall_info, sig->engine);
    // Adding at the back keeps each list in order of stall time, which lets as_destall_pass stop
    // at the first item that is not yet due.
    int inserted =
        vq_clist_insert_pooled(&m->stall_info->lists[list], VQ_CLIST_BACK, item, m->stall_node_pool);
    if (inserted != 0) {
        AS_sig *back = nullptr;
        // Without a list item the entry would stay in the table with nothing to let it go, so it
        // is taken out again and destroyed.
        vq_hashtable_take_node(m->stall_hash, node, &back);
        AS_stall_item_release(item, m->stall_item_pool);
        if (inserted == -1)
            log_message(HOST_LOG_CRIT, "FXM", 2565, "failed to allocate memory for new signature");
        log_message(HOST_LOG_ERR, "FXM", 2566, "failed to insert stalled item into stall hash");
        sig_destroy(back);
        return 0;
    }
    AS_counter_inc(m->counters, 0, AS_ROW_NUM_STALLED);
    log_message(HOST_LOG_DEBUG, "FXM", HOST_LOG_CODE_DEBUG, "signature %s added to stall list for engine %d",
                shown.text, static_cast<int>(sig->engine));
    return 1;
}

// Walks list 0, the default, and the lists of engines up to count. An error ends the whole pass,
// and the next pass starts again from list 0.
void as_destall_pass(AS_mediator *m, int64_t now) {
    AS_stall_info *info = m->stall_info;
    if (!info) return;
    for (uint32_t i = 0; i <= info->count; ++i) {
        while (info->lists[i]) {
            auto *item = static_cast<AS_stall_item *>(info->lists[i]->data);
            if (!item) {
                log_message(HOST_LOG_ERR, "FXM", 2567, "failed to get stall data from list");
                return;
            }
            int64_t elapsed = now - item->stalled;
            // The limit itself still waits: with 600, an item stays at 600 seconds and leaves at
            // 601. now was read before the queue was processed, so a fresh item may even show a
            // negative time, which also waits.
            if (elapsed <= info->limits[i]) break;
            AS_sig *sig = nullptr;
            // Taken from the table before the list node goes, so a failure leaves the list
            // unchanged.
            int rc = vq_hashtable_take_node(m->stall_hash, item->node, &sig);
            if (rc != VQ_HT_OK) {
                log_message(HOST_LOG_ERR, "FXM", 2568, "failed to remove sig info from stall hash (error %u)",
                            static_cast<unsigned>(rc));
                return;
            }
            vq_clist *node = vq_clist_remove(&info->lists[i], VQ_CLIST_FRONT);
            if (node) vq_pool_release(m->stall_node_pool, node);
            AS_stall_item_release(item, m->stall_item_pool);
            AS_counter_dec(m->counters, 0, AS_ROW_NUM_STALLED);
            shown_text shown(sig);
            log_message(HOST_LOG_DEBUG, "FXM", HOST_LOG_CODE_DEBUG, "signature %s destalled after %d seconds",
                        shown.text, static_cast<int>(elapsed));
            if (!sig) continue;
            // A score of 0 here means the change was withdrawn while it waited; without
            // fp_mitigation there is nothing left to apply.
            if (sig->score != 0 || m->fp_mitigation)
                AS_update_sig(m, sig);
            else
                sig_destroy(sig);
        }
    }
}

void AS_stall_item_release(AS_stall_item *item, vq_pool *pool) {
    if (!pool) {
        log_message(HOST_LOG_ERR, "FXM", 2549, "failed to free stalled list data; no pool");
        return;
    }
    if (vq_pool_release(pool, item) != 0)
        log_message(HOST_LOG_ERR, "FXM", 2550, "failed to release stalled list data to memory pool");
}

int resize_stall_info(AS_mediator *m, int32_t default_time, const char *config) {
    if (!m) return 0;
    auto *info = static_cast<AS_stall_info *>(std::calloc(1, sizeof(AS_stall_info)));
    if (!info) {
        log_message(HOST_LOG_CRIT, "FXM", 2551, "failed memory allocation in parsing stall config");
        return 0;
    }
    // Slot 0 holds the default and slots 1 to 32 the engines, hence one more than kStallEngines.
    info->limits = static_cast<int32_t *>(std::calloc(kStallEngines + 1, sizeof(int32_t)));
    info->lists = static_cast<vq_clist **>(std::calloc(kStallEngines + 1, sizeof(vq_clist *)));
    if (!info->limits || !info->lists) {
        log_message(HOST_LOG_CRIT, "FXM", 2552, "failed memory allocation in size in stall config");
        free_stall_info(info);
        return 0;
    }
    info->limits[0] = default_time;
    for (uint32_t e = 1; e <= kStallEngines; ++e) info->limits[e] = -1;
    // The old settings go before the new text is read, so a text that fails to parse leaves m
    // without stall_info.
    free_stall_info(m->stall_info);
    m->stall_info = nullptr;
    if (!config || !*config) {
        debug("stall info has only default setting");
        info->count = 0;
        m->stall_info = info;
        return 1;
    }
    // count grows to the highest engine named while the pairs are read.
    cfg_fx_stall_error error = cfg_fx_stall_walk(config, set_limit, info);
    if (error != cfg_fx_stall_error::none) {
        cfg_fx_stall_log(error);
        free_stall_info(info);
        return 0;
    }
    m->stall_info = info;
    return 1;
}

// On failure the parts built so far stay in m; init_stall then calls AS_destroy.
int as_stall_setup(AS_mediator *m, int32_t default_time, const char *config) {
    if (resize_stall_info(m, default_time, config) != 1) return 0;
    m->stall_hash = static_cast<vq_hashtable *>(std::calloc(1, sizeof(vq_hashtable)));
    if (!m->stall_hash || vq_hashtable_init(m->stall_hash, sizeof(AS_sig *), AS_KEY_MAX, 8192,
                                            as_index_value_free) != VQ_HT_OK) {
        log_message(HOST_LOG_CRIT, "FXM", 2558, "failed to allocate memory for stall hash table");
        return 0;
    }
    if (!(m->stall_node_pool = vq_pool_new(1000, sizeof(vq_clist)))) {
        log_message(HOST_LOG_CRIT, "FXM", 2559, "failed to initialize list mempool for stall hash");
        return 0;
    }
    if (!(m->stall_item_pool = vq_pool_new(1000, sizeof(AS_stall_item)))) {
        log_message(HOST_LOG_CRIT, "FXM", 2560, "failed to initialize data mempool for stall hash");
        return 0;
    }
    return 1;
}

void as_stall_free(AS_mediator *m) {
    if (m->stall_info) {
        for (uint32_t i = 0; i <= m->stall_info->count; ++i)
            vq_clist_free_all(m->stall_info->lists[i], nullptr, nullptr, m->stall_node_pool);
        free_stall_info(m->stall_info);
        m->stall_info = nullptr;
    }
    if (m->stall_hash) {
        vq_hashtable_free(m->stall_hash);
        std::free(m->stall_hash);
        m->stall_hash = nullptr;
    }
    vq_pool_free(m->stall_node_pool);
    m->stall_node_pool = nullptr;
    vq_pool_free(m->stall_item_pool);
    m->stall_item_pool = nullptr;
}
