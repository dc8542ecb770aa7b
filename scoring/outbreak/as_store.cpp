/*
 * Remembers messages and indexes them by signature key, so that a signature leads to the list
 * nodes of the messages carrying it and a message leads back to its index entries. AS_add_msg puts
 * a record at the front of the list and passes its entries one by one to AS_insert_sig, which
 * links both directions or drops the signature. Removal works from the back of the list: it takes
 * the node out of every linked bucket, destroys entries whose bucket runs empty, then hands the
 * bytes to the host and the record to its pool. The list node's address is the message's identity
 * in the buckets, so it has to leave them before it is released. Producers reach the mediator
 * through a counted borrow that AS_destroy waits for.
 */
#include "scoring/outbreak/as_store.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "config/cfg_pin.h"
#include "foundation/vq_clock.h"
#include "foundation/vq_strbuf.h"
#include "host/host_log.h"
#include "scoring/outbreak/as_queue.h"

namespace {

std::atomic<AS_mediator *> g_mediator{nullptr};
// Counts borrows that are out. It lives outside the mediator because a borrower has to raise it
// before it knows whether a mediator still exists.
std::atomic<uint32_t> g_borrowers{0};

constexpr uint64_t kDefaultEngineMask = (uint64_t{1} << 8) | (uint64_t{1} << 10) | (uint64_t{1} << 20);
// Also sets the block size of pbucket_items_pool, so a bucket whose array comes from the pool
// always has exactly this capacity.
constexpr uint32_t kBucketSlots = 8;

bool pbucket_contains(const pbucket *bucket, const vq_clist *node) {
    for (uint32_t i = 0; i < bucket->count; ++i)
        if (bucket->items[i] == node) return true;
    return false;
}

// Each signature that is not tracked lowers the message's count, so after a full insertion
// sig_count equals the number of filled sigs slots. The zero test keeps the unsigned count from
// wrapping.
void drop_sig(AS_msg *msg) {
    if (msg->sig_count) --msg->sig_count;
}

// Frees the two arrays only. The signatures that the sigs slots point at belong to the index and
// stay alive.
void free_arrays(AS_msg *msg) {
    std::free(msg->entries);
    msg->entries = nullptr;
    std::free(msg->sigs);
    msg->sigs = nullptr;
}

// A message the store cannot keep goes back to the host at once.
void give_back(AS_mediator *m, AS_msg *msg) {
    as_release_to_host(m, msg->raw, msg->raw_len);
    as_msg_return(m, msg);
}

void free_pool(vq_pool **pool) {
    vq_pool_free(*pool);
    *pool = nullptr;
}

}  // namespace

// The table passes the address of its value slot, not the signature itself. The pointer is
// therefore copied out first, which also makes no demand on the slot's alignment.
void as_index_value_free(void *value) {
    AS_sig *sig = nullptr;
    std::memcpy(&sig, value, sizeof sig);
    sig_destroy(sig);
}

// Takes no borrow, so AS_destroy does not wait for users of this pointer. A thread that can run
// alongside AS_destroy needs AS_mediator_borrow instead.
AS_mediator *AS_mediator_current() {
    return g_mediator.load(std::memory_order_acquire);
}

AS_mediator *AS_mediator_borrow() {
    // The count goes up before the pointer is read, while AS_destroy clears the pointer before it
    // reads the count. With sequentially consistent order, either AS_destroy sees this borrow and
    // waits, or this load sees null. Reading the pointer first would leave a gap in which the
    // mediator could be freed.
    g_borrowers.fetch_add(1, std::memory_order_seq_cst);
    AS_mediator *m = g_mediator.load(std::memory_order_seq_cst);
    if (!m) g_borrowers.fetch_sub(1, std::memory_order_seq_cst);
    return m;
}

// Call it only after a non-null borrow. A null result has already taken its count back, and a
// second decrement from 0 would wrap to 4294967295, leaving AS_destroy waiting.
void AS_mediator_return() {
    g_borrowers.fetch_sub(1, std::memory_order_seq_cst);
}

// Bit n stands for engine n. The default has bits 8, 10 and 20 set, which is 0x100500.
uint64_t as_engine_mask() {
    const cfg_table_t *t = cfg_current();
    return t ? t->fx_engine_mask : kDefaultEngineMask;
}

AS_sig *as_node_sig(const vq_hashtable *table, vq_hashtable_node *node) {
    AS_sig *sig = nullptr;
    if (table && node) std::memcpy(&sig, reinterpret_cast<char *>(node) + table->value_offset, sizeof sig);
    return sig;
}

// The bytes are only lent for the duration of the callback. The record still owns raw, and
// AS_msg_free frees it, so this has to run before the record is returned.
void as_release_to_host(AS_mediator *m, const char *raw, uint64_t raw_len) {
    if (!m || !m->release_cb || !raw || raw_len == 0 || m->silent.load(std::memory_order_acquire)) return;
    m->release_cb(m->user_data, raw, static_cast<size_t>(raw_len));
}

void as_msg_return(AS_mediator *m, AS_msg *msg) {
    vq_mutex_lock(&m->message_lock);
    AS_msg_free(msg, m->message_pool);
    vq_mutex_unlock(&m->message_lock);
}

// ---- Creation ----

AS_mediator *AS_create() {
    // Zeroed memory lets a half-built mediator go through AS_destroy, with null marking whatever
    // was not made. The atomics still need constructing in place, since calloc runs no
    // constructors.
    auto *m = static_cast<AS_mediator *>(std::calloc(1, sizeof(AS_mediator)));
    if (!m) return nullptr;
    new (&m->running) std::atomic<uint32_t>(1);
    new (&m->worker_running) std::atomic<uint32_t>(0);
    new (&m->silent) std::atomic<uint32_t>(0);
    vq_mutex_init(&m->queue_lock);
    vq_mutex_init(&m->message_lock);
    // The chain stops at the first failure, so everything after it stays null.
    bool ok = (m->pbucket_items_pool = vq_pool_new(10000, kBucketSlots * sizeof(vq_clist *))) &&
              (m->pbucket_pool = vq_pool_new(10000, sizeof(pbucket))) &&
              vq_hashtable_init(&m->sig_index, sizeof(AS_sig *), AS_KEY_MAX, 8192, as_index_value_free) ==
                  VQ_HT_OK &&
              (m->message_node_pool = vq_pool_new(1000, sizeof(vq_clist))) &&
              (m->message_pool = vq_pool_new(1000, sizeof(AS_msg))) &&
              (m->queue_node_pool = vq_pool_new(1000, sizeof(vq_clist)));
    if (ok) {
        m->skip_hash = static_cast<vq_hashtable *>(std::calloc(1, sizeof(vq_hashtable)));
        // The 8 value bytes carry nothing: only the presence of a key counts. The size has to
        // match the uint64_t that AS_insert_sig stores.
        if (!m->skip_hash || vq_hashtable_init(m->skip_hash, 8, AS_KEY_MAX, 16, nullptr) != VQ_HT_OK) {
            log_message(HOST_LOG_CRIT, "FXM", 2540, "failed to allocate memory for skip list hashtable");
            ok = false;
        }
    }
    if (ok) {
        m->counters = static_cast<AS_counters *>(std::calloc(1, sizeof(AS_counters)));
        ok = m->counters && AS_counters_init(m->counters, 32);
        if (!ok) {
            // Freed and cleared here so that AS_destroy does not run AS_counters_free on a table
            // whose setup failed.
            std::free(m->counters);
            m->counters = nullptr;
        }
    }
    if (!ok) {
        AS_destroy(m);
        return nullptr;
    }
    // Published last, so a borrower can only ever see a fully built mediator. It also means that a
    // failed creation has nothing to withdraw.
    g_mediator.store(m, std::memory_order_seq_cst);
    return m;
}

int AS_destroy(AS_mediator *m) {
    if (!m) return 0;
    AS_mediator *expected = m;
    // Clears the pointer only if it still names this mediator. When a creation fails, m was never
    // installed and whatever is installed stays.
    g_mediator.compare_exchange_strong(expected, nullptr, std::memory_order_seq_cst);
    // Producers that borrowed the mediator before the pointer went finish their call first.
    while (g_borrowers.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
    // From here on the queue, the list and the pools are used without their locks. That relies on
    // the borrow wait above and on the worker having ended before this call.
    while (vq_clist *node = vq_clist_remove(&m->queue, VQ_CLIST_BACK)) {
        AS_work_item_destroy(static_cast<AS_work_item *>(node->data), m->message_pool);
        if (m->queue_node_pool) vq_pool_release(m->queue_node_pool, node);
    }
    free_pool(&m->queue_node_pool);
    // Destroying the index entries returns their buckets to pbucket_pool and pbucket_items_pool,
    // so both pools have to outlive the index. The sigs slots of remembered messages dangle from
    // here on, which is harmless only because AS_msg_free frees the arrays without following them.
    vq_hashtable_free(&m->sig_index);
    while (vq_clist *node = vq_clist_remove(&m->messages, VQ_CLIST_BACK)) {
        auto *msg = static_cast<AS_msg *>(node->data);
        if (msg) AS_msg_free(msg, m->message_pool);
        if (m->message_node_pool) vq_pool_release(m->message_node_pool, node);
    }
    if (m->skip_hash) vq_hashtable_free(m->skip_hash);
    std::free(m->skip_hash);
    as_stall_free(m);
    if (m->counters) AS_counters_free(m->counters);
    std::free(m->counters);
    free_pool(&m->message_node_pool);
    free_pool(&m->message_pool);
    free_pool(&m->pbucket_pool);
    free_pool(&m->pbucket_items_pool);
    vq_mutex_destroy(&m->queue_lock);
    vq_mutex_destroy(&m->message_lock);
    m->running.~atomic();
    m->worker_running.~atomic();
    m->silent.~atomic();
    std::free(m);
    return 1;
}

// ---- Pbuckets ----

pbucket *pbucket_new(vq_pool *bucket_pool, vq_pool *items_pool) {
    auto *b =
        static_cast<pbucket *>(bucket_pool ? vq_pool_alloc(bucket_pool) : std::calloc(1, sizeof(pbucket)));
    if (!b) return nullptr;
    void *items = items_pool ? vq_pool_alloc(items_pool) : std::calloc(kBucketSlots, sizeof(vq_clist *));
    if (!items) {
        if (bucket_pool)
            vq_pool_release(bucket_pool, b);
        else
            std::free(b);
        return nullptr;
    }
    b->items = static_cast<vq_clist **>(items);
    b->bucket_pool = bucket_pool;
    b->items_pool = items_pool;
    b->capacity = kBucketSlots;
    b->count = 0;
    b->created = vq_clock_now();
    return b;
}

// Returns 0 when the node is added or was there already, -1 for a null argument, a capacity that
// cannot double within 32 bits, or no memory. A failure leaves the bucket as it was, because the
// new array is obtained before the old one is given up.
int pbucket_add(pbucket *b, vq_clist *node) {
    if (!b || !node) return -1;
    if (pbucket_contains(b, node)) return 0;
    if (b->count == b->capacity) {
        if (b->capacity > UINT32_MAX / 2) return -1;
        size_t grown_capacity = static_cast<size_t>(b->capacity) * 2;
        vq_clist **grown;
        // Pool blocks have a fixed size, so the first growth moves the array to the heap: at 8 of
        // 8 slots, a 16-slot array is allocated, 8 pointers are copied and the block goes back.
        // Clearing items_pool marks the array as heap memory, so the next growth uses realloc and
        // pbucket_free uses free.
        if (b->items_pool) {
            grown = static_cast<vq_clist **>(std::calloc(grown_capacity, sizeof(vq_clist *)));
            if (!grown) return -1;
            std::memcpy(grown, b->items, b->count * sizeof(vq_clist *));
            vq_pool_release(b->items_pool, b->items);
            b->items_pool = nullptr;
        } else {
            grown = static_cast<vq_clist **>(std::realloc(b->items, grown_capacity * sizeof(vq_clist *)));
            if (!grown) return -1;
        }
        b->items = grown;
        b->capacity = static_cast<uint32_t>(grown_capacity);
    }
    b->items[b->count++] = node;
    return 0;
}

// Returns 0 for a node that is not in the bucket as well, so success does not prove that it was
// there. Capacity never shrinks.
int pbucket_remove(pbucket *b, vq_clist *node) {
    if (!b || !node) return -1;
    for (uint32_t i = 0; i < b->count; ++i) {
        if (b->items[i] != node) continue;
        // Closes the gap and keeps the order. Removing index 1 of 5 moves 5 - 1 - 1 = 3 pointers
        // down, and the freed last slot is cleared.
        std::memmove(b->items + i, b->items + i + 1, (b->count - i - 1) * sizeof(vq_clist *));
        b->items[--b->count] = nullptr;
        break;
    }
    return 0;
}

vq_clist *pbucket_get(const pbucket *b, uint32_t index) {
    return b && index < b->count ? b->items[index] : nullptr;
}

void pbucket_free(pbucket *b) {
    if (!b) return;
    if (b->items_pool)
        vq_pool_release(b->items_pool, b->items);
    else
        std::free(b->items);
    if (b->bucket_pool)
        vq_pool_release(b->bucket_pool, b);
    else
        std::free(b);
}

// ---- Records ----

void AS_msg_free(AS_msg *msg, vq_pool *pool) {
    if (!msg) return;
    free_arrays(msg);
    std::free(msg->raw);
    msg->raw = nullptr;
    if (!pool) {
        log_message(HOST_LOG_ERR, "FXM", 2579, "mempool for msg elements is NULL");
        return;
    }
    if (vq_pool_release(pool, msg) != 0)
        log_message(HOST_LOG_ERR, "FXM", 2578, "failed to release message to memory pool");
}

void sig_destroy(AS_sig *sig) {
    if (!sig) {
        log_message(HOST_LOG_ERR, "FXM", 2580, "sig_destroy: s is NULL");
        return;
    }
    pbucket_free(sig->pbucket);
    std::free(sig);
}

// ---- Insertion and removal ----

int AS_insert_sig(AS_sig *entry, vq_clist *node, AS_mediator *m, uint32_t *index) {
    auto *msg = node ? static_cast<AS_msg *>(node->data) : nullptr;
    if (!entry || !msg || !m || !index) {
        log_message(HOST_LOG_ERR, "FXM", 2588, "incorrect insert function input");
        return 0;
    }
    unsigned char key[AS_KEY_MAX];
    size_t key_len = sizeof key;
    if (as_sig_key(entry, key, &key_len) != 0) return 0;
    uint64_t mask = as_engine_mask();
    // The range test comes first because a shift by 64 or more would be undefined. With the
    // default mask, engine 8 passes and engine 9 is dropped. Unlike the skip cases below, this
    // drop leaves complete alone.
    if (entry->engine >= 32 || !(mask >> entry->engine & 1)) {
        drop_sig(msg);
        return 1;
    }
    if (vq_hashtable_find(m->skip_hash, key, key_len, nullptr) == VQ_HT_OK) {
        drop_sig(msg);
        msg->complete = 0;
        return 1;
    }
    AS_sig *sig = nullptr;
    // An entry found here keeps the engine, score and categories of the signature that created it;
    // the new message's values are not copied over.
    if (vq_hashtable_find(&m->sig_index, key, key_len, &sig) != VQ_HT_OK || !sig) {
        sig = static_cast<AS_sig *>(std::calloc(1, sizeof(AS_sig)));
        if (!sig) {
            log_message(HOST_LOG_CRIT, "FXM", 2589, "failed to allocate memory for signature node");
            return 0;
        }
        sig->engine = entry->engine;
        sig->score = entry->score;
        sig->category = entry->category;
        sig->subcategory = entry->subcategory;
        std::memcpy(sig->text, entry->text, sizeof sig->text);
        sig->pbucket = pbucket_new(m->pbucket_pool, m->pbucket_items_pool);
        if (!sig->pbucket) {
            log_message(HOST_LOG_CRIT, "FXM", 2821, "failed to allocate memory for pbucket");
            std::free(sig);
            return 0;
        }
        int rc = vq_hashtable_insert(&m->sig_index, key, key_len, &sig);
        if (rc != VQ_HT_OK) {
            log_message(HOST_LOG_ERR, "FXM", 2590, "hash insert failed in insert function (error %u)",
                        static_cast<unsigned>(rc));
            // The table did not take the pointer, so the new entry and its bucket are still owned
            // here.
            sig_destroy(sig);
            return 0;
        }
        AS_counter_inc(m->counters, 0, AS_ROW_NUM_SIGS);
        AS_counter_inc(m->counters, 0, AS_ROW_SIGS_INSERTED);
    }
    // The text may fill all 32 bytes without a terminator. The extra zeroed byte ends the string
    // for the log.
    char shown[AS_SIG_TEXT_SIZE + 1] = {};
    std::memcpy(shown, sig->text, strnlen(sig->text, AS_SIG_TEXT_SIZE));
    pbucket *bucket = sig->pbucket;
    // A signature is skipped once its bucket is both full enough and old enough; a limit of 0
    // turns this off. With a message limit of 100, an age limit of 3600 and a bucket created at
    // 5000, a message arriving at 8601 or later is not added if 100 are there already. The index
    // entry and its earlier messages stay until those messages are removed.
    if (m->skip_msg_limit != 0 && bucket->count >= m->skip_msg_limit &&
        bucket->created + m->skip_age_limit < vq_clock_now()) {
        uint64_t unused = 0;
        int rc = vq_hashtable_insert(m->skip_hash, key, key_len, &unused);
        if (rc != VQ_HT_OK)
            log_message(HOST_LOG_CRIT, "FXM", 2541, "failed to insert signature into skip hash (error %u)",
                        static_cast<unsigned>(rc));
        else
            AS_counter_inc(m->counters, sig->engine, AS_ROW_SKIPPED);
        drop_sig(msg);
        msg->complete = 0;
        log_message(HOST_LOG_DEBUG, "FXM", HOST_LOG_CODE_DEBUG, "added signature %s to dynamic skiphash",
                    shown);
        return 1;
    }
    // Index keys ignore the engine, so one message can carry one key twice: it is tracked once.
    if (pbucket_contains(bucket, node)) {
        drop_sig(msg);
        return 1;
    }
    if (pbucket_add(bucket, node) != 0) {
        log_message(HOST_LOG_ERR, "FXM", 2591,
                    "failed to insert msg_ptr into pbucket for signature %s in insertion", shown);
        return 0;
    }
    log_message(HOST_LOG_DEBUG, "FXM", HOST_LOG_CODE_DEBUG, "sig=%s eng=%d msgs=%u", shown,
                static_cast<int>(sig->engine), bucket->count);
    AS_counter_max(m->counters, AS_ROW_MAX_MSGS_PER_SIG, bucket->count);
    msg->sigs[(*index)++] = sig;
    return 1;
}

// Takes over msg in every case once both arguments are non-null. After a 0 the record may be back
// in the pool or, when an insertion failed midway, still in the list, so the caller must not touch
// or free it.
int AS_add_msg(AS_mediator *m, AS_msg *msg) {
    if (!m || !msg) {
        log_message(HOST_LOG_ERR, "FXM", 2597, "AS_add_msg failed: bad parameters");
        return 0;
    }
    if (msg->sig_count == 0) {
        give_back(m, msg);
        log_message(HOST_LOG_DEBUG, "FXM", HOST_LOG_CODE_DEBUG,
                    "message submitted to FXM with no signatures");
        return 0;
    }
    // Zeroed slots matter: if insertion stops early, the unfilled ones stay null and
    // AS_remove_oldest passes over them.
    msg->sigs = static_cast<AS_sig **>(std::calloc(msg->sig_count, sizeof(AS_sig *)));
    if (!msg->sigs) {
        log_message(HOST_LOG_CRIT, "FXM", 2598, "failed to allocate memory for signatures array");
        give_back(m, msg);
        return 0;
    }
    if (vq_clist_insert_pooled(&m->messages, VQ_CLIST_FRONT, msg, m->message_node_pool) != 0) {
        log_message(HOST_LOG_CRIT, "FXM", 2599, "failed to allocate memory for list of messages");
        give_back(m, msg);
        return 0;
    }
    // The insertion was at the front, so the head is the new node. Its address is what the buckets
    // will store.
    vq_clist *node = m->messages;
    AS_counter_inc(m->counters, 0, AS_ROW_NUM_MSGS);
    AS_counter_inc(m->counters, 0, AS_ROW_MSGS_INSERTED);
    // Copied beforehand because AS_insert_sig lowers sig_count as it drops signatures. With three
    // entries and one dropped, the loop still visits all three and ends with sig_count 2 and slots
    // 0 and 1 filled.
    const uint32_t count = msg->sig_count;
    uint32_t index = 0;
    bool all = true;
    for (uint32_t i = 0; i < count && all; ++i) all = AS_insert_sig(&msg->entries[i], node, m, &index) == 1;
    if (msg->sig_count > 0) {
        if (all) {
            AS_counter_add(m->counters, AS_ROW_SUM_MSG_SIZE, msg->raw_len);
            AS_counter_add(m->counters, AS_ROW_SUM_THRESHOLD, msg->threshold);
            // The index entries now hold what is needed. After a failed insertion the array stays
            // until AS_msg_free.
            std::free(msg->entries);
            msg->entries = nullptr;
        }
        return all ? 1 : 0;
    }
    // A count of 0 means that every signature was dropped, so no bucket holds the node and it can
    // be released at once. The node is still at the front, since nothing else was inserted
    // meanwhile.
    as_release_to_host(m, msg->raw, msg->raw_len);
    vq_clist *front = vq_clist_remove(&m->messages, VQ_CLIST_FRONT);
    if (front) vq_pool_release(m->message_node_pool, front);
    as_msg_return(m, msg);
    AS_counter_dec(m->counters, 0, AS_ROW_NUM_MSGS);
    AS_counter_dec(m->counters, 0, AS_ROW_MSGS_INSERTED);
    log_message(HOST_LOG_DEBUG, "FXM", HOST_LOG_CODE_DEBUG,
                "message added to ASM with all signatures in skip hash");
    return 0;
}

// Takes the message out of one signature's bucket and destroys the signature when that was its
// last message. The caller's pointer to entry may therefore be dangling after a 1. The entry given
// as leave is not changed at all, so its bucket keeps the node and the caller has to deal with it.
int AS_remove_msg_from_sig(AS_sig *entry, vq_clist *node, AS_mediator *m, const AS_sig *leave) {
    if (!entry || !node || !m) {
        log_message(HOST_LOG_ERR, "FXM", 2593, "bad remove function input");
        return 0;
    }
    unsigned char key[AS_KEY_MAX];
    size_t key_len = sizeof key;
    if (as_sig_key(entry, key, &key_len) != 0) return 0;
    if (entry == leave) return 1;
    if (pbucket_remove(entry->pbucket, node) != 0) {
        log_message(HOST_LOG_ERR, "FXM", 2595, "failed to remove message from message pbucket");
        return 0;
    }
    // An entry lives as long as its bucket holds a message, so an empty bucket means that no other
    // remembered message points here.
    if (entry->pbucket->count > 0) return 1;
    AS_sig *taken = nullptr;
    int rc = vq_hashtable_take(&m->sig_index, key, key_len, &taken);
    if (rc != VQ_HT_OK) {
        char shown[AS_SIG_TEXT_SIZE + 1] = {};
        std::memcpy(shown, entry->text, strnlen(entry->text, AS_SIG_TEXT_SIZE));
        log_message(HOST_LOG_ERR, "FXM", 2596, "failed to remove signature %s from hashtable (error %u)",
                    shown, static_cast<unsigned>(rc));
        return 0;
    }
    sig_destroy(taken);
    AS_counter_dec(m->counters, 0, AS_ROW_NUM_SIGS);
    return 1;
}

int AS_remove_oldest(AS_mediator *m) {
    if (!m) return 0;
    // The list is circular and new messages go in at the front, so the head's prev is the oldest.
    vq_clist *node = m->messages ? m->messages->prev : nullptr;
    if (!node) {
        if (AS_counter_get(m->counters, 0, AS_ROW_NUM_MSGS) != 0)
            log_message(HOST_LOG_ERR, "FXM", 2606, "failed to remove node from list of messages");
        return 0;
    }
    auto *msg = static_cast<AS_msg *>(node->data);
    if (!msg) {
        log_message(HOST_LOG_ERR, "FXM", 2607, "no data inside of message list node");
        vq_clist_unlink(&m->messages, node);
        vq_pool_release(m->message_node_pool, node);
        return 0;
    }
    bool all = true;
    // The slots are not cleared as their entries go, because the whole record is returned just
    // below.
    for (uint32_t i = 0; i < msg->sig_count && all; ++i)
        if (msg->sigs && msg->sigs[i]) all = AS_remove_msg_from_sig(msg->sigs[i], node, m, nullptr) == 1;
    as_release_to_host(m, msg->raw, msg->raw_len);
    vq_clist_unlink(&m->messages, node);
    vq_pool_release(m->message_node_pool, node);
    as_msg_return(m, msg);
    AS_counter_dec(m->counters, 0, AS_ROW_NUM_MSGS);
    return all ? 1 : 0;
}

// Removes from the old end until the count is within max_messages and the oldest message is within
// age_limit. With a limit of 600 and now at 10000, a message added at 9400 stays and one added at
// 9399 goes. Stopping at the first young message is enough because the list is in insertion order.
// Each removal unlinks a node, even one without data, so the loop ends.
void AS_reap_msgs(AS_mediator *m, uint32_t age_limit, uint32_t max_messages) {
    if (!m) return;
    const int64_t now = vq_clock_now();
    while (m->messages) {
        if (AS_counter_get(m->counters, 0, AS_ROW_NUM_MSGS) <= max_messages) {
            auto *oldest = static_cast<AS_msg *>(m->messages->prev->data);
            if (oldest && oldest->added + static_cast<int64_t>(age_limit) >= now) break;
        }
        AS_remove_oldest(m);
    }
}

// ---- Counter text ----

namespace {

// Writes a line for each engine whose count is not 0. The total line, if a name is given for it,
// is written even when the sum is 0.
bool engine_lines(vq_strbuilder *b, AS_counters *c, int32_t row, const char *name, const char *total) {
    uint32_t size = AS_counter_size(c, row);
    uint32_t sum = 0;
    for (uint32_t e = 1; e <= size; ++e) {
        uint32_t v = AS_counter_get(c, e, row);
        if (v == 0) continue;
        sum += v;
        if (vq_strbuilder_appendf(b, "%s%u=%u\n", name, e, v) != 0) return false;
    }
    return !total || vq_strbuilder_appendf(b, "%s=%u\n", total, sum) == 0;
}

// Rounds down, and gives 0 when nothing was inserted: 10000 bytes over 3 messages give 3333.
uint32_t average(uint64_t sum, uint32_t count) {
    return count ? static_cast<uint32_t>(sum / count) : 0;
}

}  // namespace

char *AS_stats_text(AS_mediator *m) {
    if (!m || !m->counters) return nullptr;
    AS_counters *c = m->counters;
    vq_strbuilder *b = vq_strbuilder_new(nullptr, 1024);
    if (!b) return nullptr;
    auto row = [c](int32_t r) { return AS_counter_get(c, 0, r); };
    const uint32_t inserted = row(AS_ROW_MSGS_INSERTED);
    bool ok =
        vq_strbuilder_appendf(b, "fx num msgs=%u\nfx num sigs=%u\nfx num stalled=%u\nfx input q size=%u\n",
                              row(0), row(1), row(2), row(3)) == 0 &&
        engine_lines(b, c, AS_ROW_SKIPPED, "fx num skipped e", nullptr) &&
        vq_strbuilder_appendf(b,
                              "fx max msgs per sig=%u\nfx max sigs per msg=%u\nfx max input q=%u\n"
                              "fx input q removed=%u\nfx msgs inserted=%u\nfx sigs inserted=%u\n",
                              row(4), row(5), row(6), row(7), row(8), row(9)) == 0 &&
        engine_lines(b, c, AS_ROW_CB_FN, "fx num msg CB FN e", "recent num msg CB FN") &&
        engine_lines(b, c, AS_ROW_CB_FP, "fx num msg CB FP e", "recent num msg CB FP") &&
        vq_strbuilder_appendf(b, "fx avg msg size=%u\nfx avg spam threshold=%u\nfx avg sigs per msg=%u\n",
                              average(AS_counter_get_sum(c, AS_ROW_SUM_MSG_SIZE), inserted),
                              average(AS_counter_get_sum(c, AS_ROW_SUM_THRESHOLD), inserted),
                              average(row(AS_ROW_SIGS_INSERTED), inserted)) == 0;
    if (!ok) {
        vq_strbuilder_free(b);
        return nullptr;
    }
    // Reached only when the whole text was built. A failure while adding lines returns earlier and
    // leaves the period counts running for the next report.
    AS_counters_reset_period(c);
    char *text = vq_strbuilder_detach(b);
    if (!text) return nullptr;
    std::string joined;
    // Turns the lines into one, skipping empty ones: "a=1\nb=2\n" becomes "a=1, b=2". The text
    // returned to the caller keeps its line breaks.
    for (const char *p = text; *p;) {
        const char *end = std::strchr(p, '\n');
        size_t n = end ? static_cast<size_t>(end - p) : std::strlen(p);
        if (n) {
            if (!joined.empty()) joined += ", ";
            joined.append(p, n);
        }
        p += n + (end ? 1 : 0);
    }
    log_message(HOST_LOG_INFO, "FXM", 2608, "%s", joined.c_str());
    return text;
}
