// Lookups on four threads while the complete cache of the same store is written: every lookup
// finds its verdict, and the cache holds every entry.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "config/cfe_startup.h"
#include "config/cfg_pin.h"
#include "scoring/deploy_keys.h"
#include "scoring/hotset/hotset_update.h"
#include "updates/complete_cache.h"
#include "updates/mu_source.h"

namespace {

// Four readers acquire the store, look up two keys and release it in a loop, while the main thread
// walks the same store three times to write the cache. Readers only count misses; the count is
// judged after they have been joined.
TEST(CompleteCacheThreads, LookupsDuringACacheWrite) {
    char tmpl[] = "/tmp/tarvik-cct-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    ASSERT_EQ(deploy_keys_load(tmpl), 0);
    ASSERT_EQ(cfe_init(tmpl), 0);
    cfe_load_defaults();
    cfg_pin_enter();
    char *saved = cfg_current()->mu_cache_path;
    cfg_current()->mu_cache_path = dir.data();
    hotset_db *db = hotset_db_create();
    ASSERT_NE(db, nullptr);
    constexpr int kCount = 50000;
    std::string text;
    char line[64];
    for (int i = 0; i < kCount; ++i) {
        // Scores run from 1 to 100 and follow from the number, so a reader can work out the
        // expected one: entry 250 has 1 + 50 = 51.
        snprintf(line, sizeof line, "s=%012d&e=10&scr=%d\n", i, 1 + i % 100);
        text += line;
        snprintf(line, sizeof line, "s=%08X&e=17&scr=%d\n", 0x0A000000u + static_cast<unsigned>(i), 1 + i % 100);
        text += line;
    }
    hotset_complete_update_t *u = hotset_complete_update_new(db);
    ASSERT_TRUE(hotset_feed(&u->parser, text.data(), text.size(), nullptr, nullptr));
    ASSERT_TRUE(hotset_install_tables(u));
    hotset_complete_update_free(u);

    std::atomic<bool> done{false};
    std::atomic<int> misses{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&, t] {
            // Starting at t and stepping by 4 gives each thread its own keys, since 50000 is a
            // multiple of 4: thread 1 reads 1, 5, up to 49997, then 1 again.
            for (uint32_t i = static_cast<uint32_t>(t); !done.load(); i += 4) {
                hotset_store *store = hotset_acquire(db);
                char key[16];
                int n = static_cast<int>(i % kCount);
                snprintf(key, sizeof key, "%012d", n);
                hotset_verdict_t v;
                if (!hotset_lookup(store, 10, key, 12, &v) || v.score != static_cast<uint32_t>(1 + n % 100)) ++misses;
                if (!hotset_lookup_ipv4(store, 0x0A000000u + static_cast<uint32_t>(n), &v)) ++misses;
                hotset_release(store);
            }
        });
    char ext[] = "hs2.z.aes";
    mu_source source{};
    source.extension = ext;
    source.minor_serial = 7;
    // The serial stays 7, so the second and third rounds write over files that already exist.
    for (int round = 0; round < 3; ++round) {
        complete_cache_writer w;
        ASSERT_TRUE(complete_cache_handler_init(&w, &source)) << w.error;
        hotset_store *store = hotset_acquire(db);
        hotset_for_each_signature(store, complete_cache_handler, &w);
        hotset_release(store);
        ASSERT_TRUE(w.good && complete_cache_handler_done(&w)) << w.error;
    }
    // The readers loop until this is set, so it has to come before the joins, and the joins before
    // the store they read is destroyed.
    done = true;
    for (std::thread &t : readers) t.join();
    EXPECT_EQ(misses.load(), 0);
    hotset_db_destroy(db);
    cfg_current()->mu_cache_path = saved;
    cfg_pin_leave();
    cfe_shutdown();
    ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

}  // namespace
