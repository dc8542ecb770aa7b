// The host's calls racing the loader: VQ_Microupdate_Info on four threads while the loader
// publishes incrementals always reads one consistent set, and registrations racing rls files
// get each file at most once, in order, the last registration the last file.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/cfe_startup.h"
#include "include/tarvik.h"
#include "scoring/deploy_keys.h"
#include "tests/config/cfe_support.h"
#include "updates/hs_loader.h"
#include "updates/hs_loader_mu.h"
#include "updates/mu_source.h"

using namespace cfe_test;

namespace {

TEST(HsLoaderMuThreads, InfoReadsOneConsistentSetWhileIncrementalsApply) {
    char tmpl[] = "/tmp/tarvik-mit-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    ASSERT_EQ(cfe_init(tmpl), 0);
    cfe_load_defaults();
    std::atomic<bool> done{false};
    std::atomic<int> bad{0}, seen{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&] {
            while (!done.load()) {
                char *type = nullptr;
                int major = 0, minor = 0, state = 0;
                int64_t time = 0;
                if (VQ_Microupdate_Info(&type, &major, &minor, &time, &state) != 0) ++bad;
                VQ_Tarv_Free(type);
                if (major == 0) continue;
                ++seen;
                // Each published set ties the minor serial, the time and the state to each other.
                if (major != 8123 || time != 1700000000 + (minor - 8123) || state != (minor & 1)) ++bad;
            }
        });
    mu_source s{};
    s.major_serial = 8123;
    s.state = 1;
    for (uint32_t minor = 8123; minor < 8123 + 20000; ++minor) {
        s.minor_serial = minor;
        s.last_incremental_download = 1700000000 + (minor - 8123);
        s.state = static_cast<int32_t>(minor & 1);
        hs_loader_publish_info(&s);
    }
    while (seen.load() < 100) std::this_thread::yield();
    done = true;
    for (std::thread &t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
    hs_loader_clear_info();
    cfe_shutdown();
    rmdir(tmpl);
}

struct Delivery {
    int registration;
    std::string data;
};

std::mutex g_mu;
std::vector<Delivery> g_deliveries;

void record(uint64_t user, const void *data, uint64_t length) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_deliveries.push_back({static_cast<int>(user), std::string(static_cast<const char *>(data), length)});
}

TEST(HsLoaderMuThreads, RegistrationsRacingFilesGetEachFileOnceInOrder) {
    char tmpl[] = "/tmp/tarvik-rlt-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    ASSERT_EQ(deploy_keys_load(tmpl), 0);
    ASSERT_EQ(hs_loader_rls_setup(hs_loader_get()), 0);
    constexpr int kFiles = 400;
    constexpr int kRegistrations = 400;
    // The ciphertexts of the files in order, to tell which file a call carried.
    std::vector<std::string> files(kFiles);
    std::thread loader([&] {
        for (int i = 0; i < kFiles; ++i) {
            std::string file = "rls file " + std::to_string(i);
            char error[128];
            EXPECT_EQ(hs_loader_rls_receive(hs_loader_get(), "rls", 0, file.data(), file.size(), error, sizeof error),
                      0);
        }
    });
    std::thread host([&] {
        for (int r = 1; r <= kRegistrations; ++r)
            EXPECT_EQ(VQ_Tarv_RegisterMUCB("rls", 3, record, reinterpret_cast<void *>(static_cast<uintptr_t>(r))), 0);
    });
    loader.join();
    host.join();
    // Map ciphertexts back to file numbers with a registration of our own, file by file.
    hs_loader_rls_teardown(hs_loader_get());
    ASSERT_EQ(hs_loader_rls_setup(hs_loader_get()), 0);
    std::vector<Delivery> got;
    {
        std::lock_guard<std::mutex> lock(g_mu);
        got.swap(g_deliveries);
    }
    ASSERT_EQ(VQ_Tarv_RegisterMUCB("rls", 3, record, reinterpret_cast<void *>(uintptr_t{0})), 0);
    for (int i = 0; i < kFiles; ++i) {
        std::string file = "rls file " + std::to_string(i);
        char error[128];
        ASSERT_EQ(hs_loader_rls_receive(hs_loader_get(), "rls", 0, file.data(), file.size(), error, sizeof error), 0);
    }
    {
        std::lock_guard<std::mutex> lock(g_mu);
        ASSERT_EQ(g_deliveries.size(), static_cast<size_t>(kFiles));
        for (int i = 0; i < kFiles; ++i) files[i] = g_deliveries[i].data;
    }
    auto number = [&](const std::string &data) {
        for (int i = 0; i < kFiles; ++i)
            if (files[i] == data) return i;
        return -1;
    };
    std::vector<int> last(kRegistrations + 1, -1);
    for (const Delivery &d : got) {
        int n = number(d.data);
        ASSERT_GE(n, 0);
        ASSERT_GE(d.registration, 1);
        // Strictly increasing per registration: no file twice, none out of order.
        EXPECT_GT(n, last[d.registration]) << d.registration;
        last[d.registration] = n;
    }
    // The last registration ends with the last file, from its own call or the loader's.
    EXPECT_EQ(last[kRegistrations], kFiles - 1);
    hs_loader_rls_teardown(hs_loader_get());
    rmdir(tmpl);
}

}  // namespace
