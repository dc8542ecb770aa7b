/*
 * Runs eight analyzer threads against one instance while the main thread loads lists and flips a
 * setting, to show that a thread never sees data, worker and generation that do not belong
 * together. Fake runtime hooks count live data and workers. A thread acquires the current state,
 * rebinds its analyzer when the generation has moved, compares its workers with the state and
 * releases it. Once the threads have joined, the counts must be back at their starting values.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "analysis/pinnix_instance.h"
#include "foundation/vq_ipset.h"

namespace {

// Stand-in runtimes: each data holds the texts it was loaded with, written only while it is
// built on the loading thread and read afterwards by the analysis threads.
struct FakeData {
    std::vector<std::string> texts;
};

// Atomic because the hooks can run on several threads at once; creation adds and release
// subtracts, so a leak shows as a surplus.
std::atomic<int> g_live_data{0};
std::atomic<int> g_live_workers{0};
std::atomic<long> g_workers_made{0};

bool fake_init(void **data) {
    *data = new FakeData;
    ++g_live_data;
    return true;
}

void fake_destroy(void *data) {
    delete static_cast<FakeData *>(data);
    --g_live_data;
}

int fake_load(void **data, const vq_string *text, pinnix_rule_state *, pinnix_load_context *) {
    static_cast<FakeData *>(*data)->texts.emplace_back(text->data, text->len);
    return PINNIX_LOADER_OK;
}

struct Worker {
    const FakeData *data;
};

bool worker_new(void *data, void **worker) {
    *worker = new Worker{static_cast<const FakeData *>(data)};
    ++g_live_workers;
    ++g_workers_made;
    return true;
}

void worker_free(void *worker) {
    delete static_cast<Worker *>(worker);
    --g_live_workers;
}

const pinnix_worker_hooks k_workers = {.worker_new = worker_new, .worker_free = worker_free};
const pinnix_runtime_hooks k_plain = {
    .init = fake_init, .destroy = fake_destroy, .loaders = {fake_load, fake_load, fake_load, fake_load}};
const pinnix_runtime_hooks k_with_workers = {.init = fake_init,
                                             .destroy = fake_destroy,
                                             .loaders = {fake_load, fake_load, fake_load, fake_load},
                                             .worker_hooks = &k_workers};

// Decides both which hooks are installed and which slots the threads check, so the two cannot
// drift apart.
bool has_workers(uint32_t r) {
    return r == PINNIX_RUNTIME_RELISH || r == PINNIX_RUNTIME_CHIPOTLE || r == PINNIX_RUNTIME_FLEXPARSE ||
           r == PINNIX_RUNTIME_CATALOG;
}

TEST(InstanceThreads, AnalyzersFollowLoadsWhileStatesComeAndGo) {
    for (uint32_t r = 0; r < PINNIX_RUNTIME_COUNT; ++r) {
        // This runtime is left alone because the threads read its data as a vq_ipset, which a
        // FakeData is not.
        if (r != PINNIX_RUNTIME_BULKSENDER)
            pinnix_runtime_install(r, has_workers(r) ? &k_with_workers : &k_plain);
    }
    pinnix_instance *in = pinnix_instance_new();
    ASSERT_NE(in, nullptr);
    const int fake_runtimes = g_live_data.load();

    constexpr int kThreads = 8;
    constexpr int kLoads = 200;
    std::atomic<bool> done{false};
    std::atomic<int> ready{0};
    // A thread writes only its own element and the main thread reads after the joins, so plain
    // longs are enough.
    std::vector<long> rebinds(kThreads, 0), mismatches(kThreads, 0), failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            pinnix_analyzer *an = pinnix_analyzer_new(in);
            // Counted before the null check, or a failed creation would leave the main thread
            // waiting for eight forever.
            ready++;
            if (!an) {
                ++failures[t];
                return;
            }
            bool last = false;
            while (!last) {
                // Read before the state is acquired: a thread that sees true still makes one full
                // pass, and that pass gets the final state, since the flag is set after the last
                // load.
                last = done.load();
                pinnix_rule_state *s = pinnix_instance_acquire_state(in);
                if (s->generation != an->generation) {
                    if (!pinnix_analyzer_rebind(an, s)) ++failures[t];
                    ++rebinds[t];
                }
                for (uint32_t r = 0; r < PINNIX_RUNTIME_COUNT; ++r) {
                    pinnix_engine_data *d = s->engine_data[r];
                    if (!d || !has_workers(r)) continue;
                    const Worker *w = static_cast<const Worker *>(pinnix_analyzer_worker(an, r));
                    // Stale in any of three ways: no worker, a worker built on other data, or a
                    // slot marked with another generation.
                    if (!w || w->data != d->data || an->slots[r].generation != d->generation) ++mismatches[t];
                    // Read what the worker was built from, as an engine would.
                    if (w && !w->data->texts.empty() && w->data->texts.back().empty()) ++mismatches[t];
                }
                const vq_ipset *bulk =
                    static_cast<const vq_ipset *>(s->engine_data[PINNIX_RUNTIME_BULKSENDER]->data);
                vq_ipset_contains(bulk, "192.0.2.1", 9);
                pinnix_rule_state_release(s);
            }
            pinnix_analyzer_free(an);
        });
    }

    // Every analyzer exists before the loads begin, so each one has a newer state to rebind to
    // however late its thread gets to run on a loaded machine.
    while (ready.load() < kThreads) std::this_thread::yield();
    const char *kinds[] = {"wpl", "rplv2", "esp", "fmav2", "cdfv1", "csl", "atc", "clfv2"};
    int bad_loads = 0;
    for (int i = 0; i < kLoads; ++i) {
        const char *kind = kinds[i % 8];
        std::string text = std::string(kind) == "esp" ? "192.0.2." + std::to_string(i % 250) + "/32\n"
                                                      : std::string(kind) + " version " + std::to_string(i);
        vq_string t{text.data(), text.size()};
        if (pinnix_instance_load_list(in, pinnix_list_type_find(kind), false, &t, nullptr, nullptr) != 0)
            ++bad_loads;
        // True at i = 49, 99, 149 and 199, with flags 0, 1, 0, 1.
        if (i % 50 == 49) {
            uint8_t flag = static_cast<uint8_t>((i / 50) & 1);
            if (!pinnix_instance_set_setting(in, pinnix_setting_find("chipotle_profiling"), &flag))
                ++bad_loads;
        }
    }
    done = true;
    for (std::thread &th : threads) th.join();

    EXPECT_EQ(bad_loads, 0);
    long total_rebinds = 0;
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failures[t], 0) << t;
        EXPECT_EQ(mismatches[t], 0) << t;
        total_rebinds += rebinds[t];
    }
    EXPECT_GT(total_rebinds, 0);
    pinnix_rule_state *s = pinnix_instance_acquire_state(in);
    // A new instance starts at generation 1, and a load or a setting adds one: 1 + 200 + 4 = 205.
    // A lost or doubled step shows here.
    EXPECT_EQ(s->generation, 1u + kLoads + kLoads / 50);
    pinnix_rule_state_release(s);
    // Every older state and the data only they held are gone.
    EXPECT_EQ(g_live_workers.load(), 0);
    EXPECT_EQ(g_live_data.load(), fake_runtimes);
    pinnix_instance_free(in);
    EXPECT_EQ(g_live_data.load(), 0);
    // Done after the instance is freed, because freeing it still calls fake_destroy.
    for (uint32_t r = 0; r < PINNIX_RUNTIME_COUNT; ++r) pinnix_runtime_install(r, nullptr);
}

}  // namespace
