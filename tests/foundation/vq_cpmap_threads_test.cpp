#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "foundation/vq_cpmap.h"

namespace {

// One catalog map shared by every thread, as the catalog engine shares its map between the
// analyzers: each thread selects it for itself and looks up while the others do the same.
TEST(VqCpmapThreads, ThreadsSelectTheSameMap) {
    static const char kPool[] = "AaBbOo";
    vq_cpmap_pool *pool = vq_cpmap_pool_new(kPool, sizeof kPool - 1);
    ASSERT_NE(pool, nullptr);
    vq_cpmap *map = vq_cpmap_new(3, 1, 0x1D400);
    ASSERT_NE(map, nullptr);
    ASSERT_TRUE(vq_cpmap_add(map, 0x0410, 0, 1));
    ASSERT_TRUE(vq_cpmap_add(map, 0x0430, 1, 1));
    ASSERT_TRUE(vq_cpmap_add(map, 0x043E, 5, 1));
    ASSERT_TRUE(vq_cpmap_add(map, 0x1D400, 0, 1));
    ASSERT_TRUE(vq_cpmap_validate(pool, map));

    std::atomic<int> wrong{0};
    auto shared = [&] {
        for (int round = 0; round < 2000; ++round) {
            vq_cpmap_use(pool, map);
            vq_string s;
            if (!vq_cpmap_lookup(0x0430, &s) || s.len != 1 || s.data[0] != 'a') ++wrong;
            if (!vq_cpmap_lookup(0x1D400, &s) || s.len != 1 || s.data[0] != 'A') ++wrong;
            if (vq_cpmap_lookup(0x00E9, &s)) ++wrong;  // only in the built-in map
        }
    };
    auto builtin = [&] {
        for (int round = 0; round < 2000; ++round) {
            vq_cpmap_use_builtin();
            vq_string s;
            if (!vq_cpmap_lookup(0x00E9, &s) || s.len != 1 || s.data[0] != 'e') ++wrong;
        }
    };
    std::vector<std::thread> threads;
    threads.emplace_back(shared);
    threads.emplace_back(shared);
    threads.emplace_back(builtin);
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);

    vq_cpmap_free(map);
    free(pool);
}

}  // namespace
