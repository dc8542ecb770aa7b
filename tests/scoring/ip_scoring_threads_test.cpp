// IP scoring from many threads at once while the hot set's tables are replaced: every call sees
// one complete table, so each address always gets its level.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "config/cfe_startup.h"
#include "include/tarvik.h"
#include "scoring/bootstrap.h"
#include "scoring/hotset/hotset_db.h"
#include "scoring/hotset/sigstore.h"
#include "tests/scoring/api_host.h"

namespace {

constexpr uint32_t kBase = 0xC0000200;  // 192.0.2.0
constexpr uint32_t kAddresses = 256;

bool install_tables(hotset_store *store, void *user) {
    return hotset_store_set_engine_tables(store, static_cast<hotset_engine_tables_t *>(user));
}

// Addresses kBase + n at level n % 128, the upper half left out of every other table.
bool swap_tables(bool full) {
    hotset_engine_tables_t *tables = hotset_engine_tables_new();
    if (!tables) return false;
    for (uint32_t n = 0; n < (full ? kAddresses : kAddresses / 2); ++n)
        sigstore_ip_insert(tables->ipv4, kBase + n, static_cast<uint16_t>(n % 128));
    sigstore_ip_sort_rows(tables->ipv4);
    return hotset_swap(hotset_db_global(), nullptr, install_tables, tables);
}

TEST(IpScoringThreads, ReadersSeeWholeTablesWhileTheyAreReplaced) {
    api_host::boot();
    ASSERT_TRUE(swap_tables(true));

    constexpr int kReaders = 8;
    std::atomic<int> ready{0}, wrong{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < kReaders; ++t)
        readers.emplace_back([&, t] {
            ready.fetch_add(1);
            for (uint32_t i = 0; !stop.load() || i < 2000; ++i) {
                uint32_t n = (i * 7 + static_cast<uint32_t>(t)) % kAddresses;
                uint32_t address = htonl(kBase + n);
                int score = -1;
                VQ_Tarv_Result *result = nullptr;
                int rc = (i & 1) ? VQ_Tarv_ScoreIP40(2, &address, &score, &result)
                                 : VQ_Tarv_ScoreIP(address, &score, &result);
                // The lower half is in every table; the upper half comes and goes.
                bool ok = rc == 0 && result &&
                          (n < kAddresses / 2 ? score == static_cast<int>(n % 128)
                                              : (score == static_cast<int>(n % 128) || score == 0));
                if (!ok) wrong.fetch_add(1);
                VQ_Tarv_Free_Result(result);
                if (i > 100000) break;
            }
        });
    while (ready.load() < kReaders) std::this_thread::yield();
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(swap_tables(i % 2 == 1));
    stop.store(true);
    for (std::thread &t : readers) t.join();
    EXPECT_EQ(wrong.load(), 0);

    api_host::shut_down();
}

}  // namespace
