// The complete-cache write of 1,000,000 signatures from a real hot-set store: relish keys, or
// IPv4 entries (engine 17's dump is held whole). Counters: the extra resident memory the write
// needed at its peak (sampled), and the longest hotset_lookup a concurrent reader saw.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "config/cfe_startup.h"
#include "config/cfg_pin.h"
#include "scoring/deploy_keys.h"
#include "scoring/hotset/hotset_update.h"
#include "updates/complete_cache.h"
#include "updates/mu_source.h"

namespace {

// The benchmarks time a full dump of the hot set while two helper threads watch: one samples the
// process's resident memory, the other times single lookups. Fixture generates signature text,
// installs it in a store through a complete update, and points the pinned configuration's cache
// path at a temporary directory. In each iteration the writer is initialised, fed by
// hotset_for_each_signature through its handler, and finished, or discarded if a step failed. Both
// helpers are joined before the iteration ends, so they never outlive the store they use.
constexpr int kCount = 1000000;

// The second number in statm is the resident page count: 2,560 pages of 4 KiB are 10 MiB. If the
// file cannot be read the result is 0.
int64_t resident_bytes() {
    long pages = 0, resident = 0;
    FILE *f = fopen("/proc/self/statm", "r");
    if (f) {
        if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        fclose(f);
    }
    return static_cast<int64_t>(resident) * sysconf(_SC_PAGESIZE);
}

struct Fixture {
    std::string dir;
    hotset_db *db = nullptr;
    char *saved = nullptr;

    explicit Fixture(bool ip) {
        char tmpl[] = "/tmp/tarvik-ccb-XXXXXX";
        dir = mkdtemp(tmpl);
        deploy_keys_load(dir.c_str());
        cfe_init(dir.c_str());
        cfe_load_defaults();
        cfg_pin_enter();
        saved = cfg_current()->mu_cache_path;
        // The configuration now borrows dir's buffer, so dir must stay unchanged until the
        // destructor puts the saved pointer back.
        cfg_current()->mu_cache_path = dir.data();
        db = hotset_db_create();
        std::string text;
        // The longest relish line takes 38 bytes, so 40 per entry avoids any regrowth while the
        // text is built.
        text.reserve(kCount * 40u);
        char line[96];
        for (int i = 0; i < kCount; ++i) {
            if (ip)
                snprintf(line, sizeof line, "s=%08X&e=17&scr=%d\n", 0x0A000000u + static_cast<unsigned>(i), i % 128);
            else
                snprintf(line, sizeof line, "s=%012d&e=10&scr=%d&c=%d&sc=%d\n", i, i % 128, 1 + i % 50, i % 7);
            text += line;
        }
        hotset_complete_update_t *u = hotset_complete_update_new(db);
        hotset_feed(&u->parser, text.data(), text.size(), nullptr, nullptr);
        hotset_feed_finish(&u->parser, nullptr, nullptr);
        hotset_install_tables(u);
        hotset_complete_update_free(u);
    }
    // The path is restored while the pin is still held, and the pin is left before the
    // configuration shuts down.
    ~Fixture() {
        hotset_db_destroy(db);
        cfg_current()->mu_cache_path = saved;
        cfg_pin_leave();
        cfe_shutdown();
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0) perror("rm");
    }
};

void write_cache(benchmark::State &state, bool ip) {
    Fixture f(ip);
    char ext[] = "hs2.z.aes";
    mu_source source{};
    source.extension = ext;
    source.minor_serial = 8123;
    double peak_extra = 0, longest_lookup_us = 0;
    for (auto _ : state) {
        std::atomic<bool> done{false};
        // The baseline is read after the store is filled, so the hot set itself does not count as
        // extra memory.
        int64_t base = resident_bytes();
        std::atomic<int64_t> peak{base};
        std::atomic<int64_t> longest_ns{0};
        std::thread sampler([&] {
            while (!done.load()) {
                int64_t r = resident_bytes();
                if (r > peak.load()) peak = r;
                // With 2 ms between samples a shorter spike can be missed, so the reported peak is
                // a lower bound.
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        std::thread reader([&] {
            hotset_verdict_t v;
            uint32_t i = 0;
            while (!done.load()) {
                hotset_store *store = hotset_acquire(f.db);
                char key[16];
                // The key has the same 12 digits as the relish entries. In the IPv4 run only
                // engine 17 was fed, so these engine 10 lookups look for entries that were never
                // loaded.
                snprintf(key, sizeof key, "%012u", i++ % kCount);
                auto t0 = std::chrono::steady_clock::now();
                benchmark::DoNotOptimize(hotset_lookup(store, 10, key, 12, &v));
                int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
                if (ns > longest_ns.load()) longest_ns = ns;
                hotset_release(store);
            }
        });
        complete_cache_writer w;
        bool ok = complete_cache_handler_init(&w, &source);
        hotset_store *store = hotset_acquire(f.db);
        if (ok) hotset_for_each_signature(store, complete_cache_handler, &w);
        hotset_release(store);
        // The finishing step runs only if the writer opened and stayed good through the whole
        // walk.
        ok = ok && w.good && complete_cache_handler_done(&w);
        if (!ok) {
            complete_cache_discard(&w);
            state.SkipWithError(w.error);
        }
        // The failure path comes through here too, because destroying a thread that was not joined
        // would terminate the program.
        done = true;
        sampler.join();
        reader.join();
        peak_extra = std::max(peak_extra, static_cast<double>(peak.load() - base));
        longest_lookup_us = std::max(longest_lookup_us, static_cast<double>(longest_ns.load()) / 1000.0);
    }
    state.counters["peak_extra_MiB"] = peak_extra / (1 << 20);
    state.counters["longest_lookup_us"] = longest_lookup_us;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kCount);
}

void BM_CompleteCacheWriteRelish(benchmark::State &state) {
    write_cache(state, false);
}
void BM_CompleteCacheWriteIpv4(benchmark::State &state) {
    write_cache(state, true);
}

BENCHMARK(BM_CompleteCacheWriteRelish)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CompleteCacheWriteIpv4)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
