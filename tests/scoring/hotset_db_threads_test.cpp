// Readers against writers: a store keeps answering from the tables it was acquired with while
// complete updates swap new ones in, incremental edits change tables in place under the slot
// locks, precedence changes copy the category table, and superseded stores are reclaimed.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "scoring/deploy_keys.h"
#include "scoring/hotset/hotset_db.h"
#include "scoring/hotset/sigstore.h"

namespace {

constexpr char kSig[] = "GENERATIONSG";  // 12 bytes, whiplash

uint32_t pack_score(uint32_t score) {
    hotset_verdict_t v{score, 0, 0, 0};
    return hotset_verdict_pack(&v);
}

hotset_engine_tables_t *tables_for(uint32_t generation) {
    hotset_engine_tables_t *t = hotset_engine_tables_new();
    if (!t) return nullptr;
    uint32_t packed = pack_score(generation % 128);
    vq_hashtable_insert(&t->slots[0].table, kSig, 12, &packed);
    sigstore_ip_insert(t->ipv4, 0x0A000001, static_cast<uint16_t>(generation % 128));
    sigstore_ip_sort_rows(t->ipv4);
    return t;
}

bool install_tables(hotset_store *store, void *user) {
    return hotset_store_set_engine_tables(store, static_cast<hotset_engine_tables_t *>(user));
}

TEST(HotsetThreads, AReaderKeepsItsStoreAcrossSwaps) {
    char dir[] = "/tmp/hotset_threads.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    ASSERT_EQ(deploy_keys_load(dir), 0);
    rmdir(dir);
    ASSERT_TRUE(sigstore_init());

    hotset_db *db = hotset_db_create();
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(hotset_swap(db, nullptr, install_tables, tables_for(1)));

    sigstore_ip_text_t ipsig;
    sigstore_ipv4_encoder(0x0A000001, &ipsig);
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::atomic<uint64_t> lookups{0};
    constexpr uint32_t kLast = 100;

    std::vector<std::thread> readers;
    for (int r = 0; r < 6; ++r) {
        readers.emplace_back([&, r] {
            uint32_t newest = 0;
            while (!stop.load()) {
                hotset_store *s = hotset_acquire(db);
                hotset_verdict_t first{};
                if (!hotset_lookup(s, 8, kSig, 12, &first)) failures++;
                // Generations only go forward from one acquire to the next.
                if (first.score < newest) failures++;
                newest = first.score;
                for (int i = 0; i < 50; ++i) {
                    hotset_verdict_t v{};
                    // The same store answers the same, however many swaps happen meanwhile
                    // (the relish edits below never touch whiplash).
                    if (!hotset_lookup(s, 8, kSig, 12, &v) || v.score != first.score) failures++;
                    hotset_verdict_t ip{};
                    if (!hotset_lookup(s, 17, ipsig.text.data, ipsig.text.len, &ip) ||
                        ip.score != first.score)
                        failures++;
                    hotset_lookup(s, 10, "EDITED", 6, &v);
                    if (r % 2) {
                        const hotset_category_t *c = hotset_category_by_number(s, 5);
                        if (c && c->desc.number != 5) failures++;
                    }
                    lookups++;
                }
                hotset_release(s);
            }
        });
    }

    std::thread precedence([&] {
        uint_list *a = uint_list_new();
        uint_list *b = uint_list_new();
        uint_list_add_unique(a, 5);
        uint_list_add_unique(a, 3);
        uint_list_add_unique(b, 3);
        for (int i = 0; i < 200 && !stop.load(); ++i) {
            if (!hotset_set_category_precedence(db, i % 2 ? a : b)) failures++;
            uint_list *got = hotset_get_category_precedence(db);
            if (!got) failures++;
            uint_list_free(got);
        }
        uint_list_free(a);
        uint_list_free(b);
    });

    for (uint32_t g = 2; g <= kLast; ++g) {
        ASSERT_TRUE(hotset_swap(db, nullptr, install_tables, tables_for(g)));
        // An incremental edit of the current tables under the relish slot's lock.
        hotset_store *s = hotset_acquire(db);
        hotset_engine_slot &relish = s->engines->slots[hotset_engine_slot_index(10)];
        uint32_t packed = pack_score(g % 128);
        vq_srwlock_acquire_exclusive(&relish.lock);
        vq_hashtable_remove(&relish.table, "EDITED", 6);
        vq_hashtable_insert(&relish.table, "EDITED", 6, &packed);
        vq_srwlock_release_exclusive(&relish.lock);
        hotset_release(s);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // On a loaded machine the readers may not have run yet; give them a moment.
    for (int wait = 0; wait < 500 && lookups.load() == 0; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop.store(true);
    precedence.join();
    for (auto &t : readers) t.join();

    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(lookups.load(), 0u);
    hotset_store *s = hotset_acquire(db);
    hotset_verdict_t v{};
    ASSERT_TRUE(hotset_lookup(s, 8, kSig, 12, &v));
    EXPECT_EQ(v.score, kLast % 128);
    ASSERT_TRUE(hotset_lookup(s, 10, "EDITED", 6, &v));
    EXPECT_EQ(v.score, kLast % 128);
    hotset_release(s);
    hotset_db_destroy(db);
}

}  // namespace
