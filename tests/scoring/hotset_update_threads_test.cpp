// Readers during updates: a reader keeps its store across complete updates swapped in through
// the listener path, and lookups of one engine go on while incremental updates edit it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "scoring/deploy_keys.h"
#include "scoring/hotset/hotset_update.h"
#include "scoring/hotset/sigstore.h"

namespace {

bool complete(hotset_db *db, const std::string &text) {
    hotset_complete_update_t *u = hotset_complete_update_new(db);
    if (!u) return false;
    bool ok = hotset_feed(&u->parser, text.data(), text.size(), nullptr, nullptr) &&
              hotset_feed_finish(&u->parser, nullptr, nullptr) && hotset_install_tables(u);
    hotset_complete_update_free(u);
    return ok;
}

bool incremental(hotset_db *db, const std::string &text) {
    hotset_incremental_update_t *u = hotset_incremental_update_new(db);
    if (!u) return false;
    bool ok = hotset_feed(&u->parser, text.data(), text.size(), nullptr, nullptr) &&
              hotset_feed_finish(&u->parser, nullptr, nullptr) &&
              hotset_apply_incremental(db, u, nullptr, nullptr, nullptr, nullptr);
    hotset_incremental_update_free(u);
    return ok;
}

TEST(HotsetUpdateThreads, ReadersKeepTheirStoresWhileUpdatesRun) {
    char dir[] = "/tmp/hotset_update_threads.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    ASSERT_EQ(deploy_keys_load(dir), 0);
    rmdir(dir);
    ASSERT_TRUE(sigstore_init());
    hotset_db *db = hotset_db_create();
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(complete(db, "s=GENERATION00&e=10&scr=0\ns=STABLESTABLE&e=8&scr=7\n"));
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r)
        readers.emplace_back([&] {
            while (!stop.load()) {
                hotset_store *s = hotset_acquire(db);
                // Whatever it is swapped for or edited into, a held store keeps the signature:
                // an update removes and re-inserts it under the slot's exclusive lock.
                for (int i = 0; i < 50; ++i) {
                    hotset_verdict_t v{};
                    if (!hotset_lookup(s, 8, "STABLESTABLE", 12, &v) || v.score > 99) failures++;
                }
                hotset_release(s);
            }
        });
    for (int g = 0; g < 200; ++g) {
        ASSERT_TRUE(complete(db, "s=STABLESTABLE&e=8&scr=" + std::to_string(g % 100) + "\n"));
        ASSERT_TRUE(incremental(db, "s=STABLESTABLE&e=8&scr=" + std::to_string((g + 1) % 100) + "&a=upd\n"));
    }
    stop = true;
    for (std::thread &t : readers) t.join();
    EXPECT_EQ(failures.load(), 0);
    hotset_store *s = hotset_acquire(db);
    hotset_verdict_t v{};
    EXPECT_TRUE(hotset_lookup(s, 8, "STABLESTABLE", 12, &v));
    EXPECT_EQ(v.score, 0u);  // the last incremental update: (199 + 1) % 100
    hotset_release(s);
    hotset_db_destroy(db);
}

}  // namespace
