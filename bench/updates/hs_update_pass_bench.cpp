// A pass of hs_loader_update_all over every source defined so far (the 13 meta-data sources,
// "signatures" and "signature categories") with nothing to do, against the stand-in update
// service on loopback. Counters: requests per pass. Arg 1: the clock moves half a "pico-update
// interval seconds" per pass, so every pass fetches srl_meta.txt; arg 0: it stands still, so
// the meta list comes from the loader's copy. Two sources are missing from the meta list and
// fetch their own srl_complete.txt and srl_incremental.txt every pass.
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>

#include "config/cfe_startup.h"
#include "config/cfg_pin.h"
#include "foundation/vq_clock.h"
#include "net/net_module.h"
#include "scoring/checks/single_gene.h"
#include "tests/net/stand_in.h"
#include "updates/download_machine.h"
#include "updates/hs_loader.h"
#include "updates/hs_update.h"
#include "updates/mu_source.h"

namespace {

std::atomic<int64_t> g_now{1'700'000'000};
int64_t now_fn() {
    return g_now.load();
}
int64_t monotonic_fn() {
    return g_now.load() * 1000;
}
void sleep_fn(uint32_t) {}
const vq_clock kClock{now_fn, monotonic_fn, sleep_fn};

int copy_decode(void *, const char *raw, size_t n, vq_strbuilder *out, char *, size_t) {
    return vq_strbuilder_set(out, raw, n);
}
const mu_source_ops kCopyOps{copy_decode, nullptr, nullptr, nullptr, nullptr};

struct Service {
    stand_in::Server server;
    bool up = false;
    std::string etc, cache, host = "127.0.0.1";
    Service() {
        up = server.start();
        if (!up) return;
        etc = server.dir + "/etc-bench";
        stand_in::run("mkdir -p '" + etc + "/cache/micro_updates/states'");
        cfe_init(etc.c_str());
        cfe_load_defaults();
        cfg_pin_enter();
        // The generation is this program's alone: point it at the stand-in directly.
        cache = etc + "/cache/micro_updates";
        cfg_table_t *c = cfg_current();
        c->mu_hostname = host.data();
        c->mu_port = server.plain;
        c->enable_ssl = 0;
        c->mu_cache_path = cache.data();
        c->mu_disable_crash_recovery = 1;
        c->separator = '/';
        net_subsystem_start(nullptr);
        vq_clock_install(&kClock);
        hs_loader *loader = hs_loader_get();
        vq_mutex_init(&loader->stop_lock);
        loader->init_finished = true;
        std::string meta;
        for (size_t i = 0; i < META_SOURCE_COUNT; ++i) {
            mu_add_source(meta_source_name(i), meta_source_list(i), meta_source_list(i), MU_KIND_OTHER, &kCopyOps,
                          mu_downloader, nullptr);
            // The last two are missing from the meta list.
            if (i + 2 < META_SOURCE_COUNT)
                meta += std::string(meta_source_list(i)) + " 5 5\n";
            else {
                server.place(std::string("hs1/") + meta_source_list(i) + "/srl_complete.txt", "5\n");
                server.place(std::string("hs1/") + meta_source_list(i) + "/srl_incremental.txt", "5\n");
            }
        }
        mu_add_source("signatures", "sp_sender_rep.4", "hs2.z.aes", MU_KIND_SIGNATURE, nullptr, hs_downloader,
                      nullptr);
        mu_add_source("signature categories", "cats", "cats", MU_KIND_OTHER, &kCopyOps, mu_downloader, nullptr);
        meta += "sp_sender_rep.4 5 5\ncats 5 5\n";
        server.place("hs1/srl_meta.txt", meta);
        mu_registry_snapshot(loader);
        for (uint32_t i = 0; i < loader->source_count; ++i) {
            mu_source *s = loader->sources[i];
            s->major_serial = s->minor_serial = 5;
            s->last_complete_download = g_now.load();
            stand_in::write_file(etc + "/cache/micro_updates/5." + s->extension, "x");
        }
    }
    ~Service() {
        if (up) server.stop();
    }
    size_t requests() const {
        std::string log = server.log();
        size_t n = 0;
        for (char c : log) n += c == '\n';
        return n;
    }
};

void BM_UpdatePassNothingToDo(benchmark::State &state) {
    static Service service;
    if (!service.up) {
        state.SkipWithError(stand_in::skip_text());
        return;
    }
    hs_loader *loader = hs_loader_get();
    const int64_t step = state.range(0) ? 30 : 0;
    hs_loader_update_all(loader);
    const size_t before = service.requests();
    for (auto _ : state) {
        g_now += step;
        benchmark::DoNotOptimize(hs_loader_update_all(loader));
    }
    // The server logs a request once its answer is out.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    state.counters["requests_per_pass"] =
        static_cast<double>(service.requests() - before) / static_cast<double>(state.iterations());
    state.counters["sources"] = loader->source_count;
}
BENCHMARK(BM_UpdatePassNothingToDo)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
