// Hot-set updates: parse and apply of a complete update (lines/s, peak RSS with old and new
// tables alive), an incremental update of 100 k entries while 8 threads look up the same
// engine (readers' p99 and the update's time), the quickstart load of 1 M whiplash
// signatures, and payload decoding (bytes/s over 50 MB of text).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "foundation/vq_base64.h"
#include "scoring/deploy_keys.h"
#include "scoring/hotset/hotset_payload.h"
#include "scoring/hotset/hotset_update.h"
#include "scoring/hotset/sigstore.h"

namespace {

// Measures the ways hot-set data gets into the tables: a complete update, an incremental one under
// load, the load of a saved cache, and the decoding of a payload before it is parsed.
// whiplash_lines() generates the text for all of them, and complete() feeds such text to a parser
// and installs the result, also serving as preparation where a filled database is needed. Each
// benchmark starts with setup_keys(), which loads the keys and initializes the signature store
// once per process.
void setup_keys() {
    static bool done = [] {
        char dir[] = "/tmp/hotset_bench.XXXXXX";
        if (!mkdtemp(dir)) return false;
        deploy_keys_load(dir);
        rmdir(dir);
        return sigstore_init();
    }();
    (void)done;
}

// The mask keeps 48 bits and the format pads with zeros, so the result has exactly 12 characters:
// 255 gives 0000000000FF.
std::string sig12(uint64_t i) {
    char b[16];
    snprintf(b, sizeof b, "%012llX", static_cast<unsigned long long>(i & 0xFFFFFFFFFFFFull));
    return b;
}

std::string whiplash_lines(uint64_t n, const char *action = nullptr) {
    std::string text;
    text.reserve(n * 40);
    for (uint64_t i = 0; i < n; ++i) {
        text += "s=" + sig12(i * 2654435761u) + "&e=8&scr=" + std::to_string(i % 128) + "&c=3";
        if (action) text += std::string("&a=") + action;
        text += '\n';
    }
    return text;
}

bool complete(hotset_db *db, const std::string &text) {
    hotset_complete_update_t *u = hotset_complete_update_new(db);
    bool ok = u;
    // The text goes in as pieces of 64 KiB, which may end in the middle of a line; the parser
    // carries the rest over to the next call. Finishing the feed comes before the install, and the
    // first failure skips all later steps but the free.
    for (size_t at = 0; ok && at < text.size(); at += 65536)
        ok = hotset_feed(&u->parser, text.data() + at, std::min<size_t>(65536, text.size() - at), nullptr, nullptr);
    ok = ok && hotset_feed_finish(&u->parser, nullptr, nullptr) && hotset_install_tables(u);
    hotset_complete_update_free(u);
    return ok;
}

void BM_CompleteUpdate(benchmark::State &state) {
    setup_keys();
    const uint64_t n = static_cast<uint64_t>(state.range(0));
    const std::string text = whiplash_lines(n);
    hotset_db *db = hotset_db_create();
    complete(db, text);  // the old tables stay alive during each swap
    for (auto _ : state)
        if (!complete(db, text)) state.SkipWithError("update failed");
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    // n is the count for one iteration; the flag makes the library multiply it by the number of
    // iterations.
    state.counters["lines/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
    // Linux gives this value in kilobytes. It is the highest use since the process started, so
    // benchmarks that ran earlier can raise it.
    state.counters["peak_rss_mb"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
    hotset_db_destroy(db);
}
BENCHMARK(BM_CompleteUpdate)->Arg(5000000)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_IncrementalWithReaders(benchmark::State &state) {
    setup_keys();
    hotset_db *db = hotset_db_create();
    complete(db, whiplash_lines(100000));
    // The same 100,000 signatures as in the complete update, so the increment meets existing
    // entries.
    const std::string upd = whiplash_lines(100000, "upd");
    std::atomic<bool> stop{false};
    // Each reader writes only to its own vector, so recording needs no lock.
    std::vector<std::vector<double>> latencies(8);
    std::vector<std::thread> readers;
    for (int r = 0; r < 8; ++r)
        readers.emplace_back([&, r] {
            uint64_t i = static_cast<uint64_t>(r);
            while (!stop.load(std::memory_order_relaxed)) {
                // Same formula as in whiplash_lines(), so the lookups ask for signatures that were
                // loaded. The text is built before the clock starts.
                const std::string s = sig12((i++ % 100000) * 2654435761u);
                auto t0 = std::chrono::steady_clock::now();
                hotset_store *st = hotset_acquire(db);
                hotset_verdict_t v;
                benchmark::DoNotOptimize(hotset_lookup(st, 8, s.data(), s.size(), &v));
                hotset_release(st);
                auto t1 = std::chrono::steady_clock::now();
                // Past two million samples a reader goes on looking up but records no more, which
                // limits memory and keeps the load constant.
                if (latencies[r].size() < 2000000)
                    latencies[r].push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
            }
        });
    double longest = 0;
    for (auto _ : state) {
        hotset_incremental_update_t *u = hotset_incremental_update_new(db);
        hotset_feed(&u->parser, upd.data(), upd.size(), nullptr, nullptr);
        hotset_feed_finish(&u->parser, nullptr, nullptr);
        // Parsing is done by now, so the longest hold covers the apply alone, while the
        // benchmark's own time includes both.
        auto t0 = std::chrono::steady_clock::now();
        // One engine: its whole run is the exclusive hold.
        if (!hotset_apply_incremental(db, u, nullptr, nullptr, nullptr, nullptr)) state.SkipWithError("apply failed");
        longest = std::max(longest, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        hotset_incremental_update_free(u);
    }
    // The readers must have ended before their vectors are merged and the database is destroyed.
    stop = true;
    for (std::thread &t : readers) t.join();
    std::vector<double> all;
    for (auto &l : latencies) all.insert(all.end(), l.begin(), l.end());
    if (!all.empty()) {
        // With 1000 samples this is index 990. nth_element puts the right value there without
        // sorting the rest.
        size_t at = all.size() * 99 / 100;
        std::nth_element(all.begin(), all.begin() + static_cast<long>(at), all.end());
        state.counters["reader_p99_us"] = all[at];
    }
    state.counters["longest_hold_ms"] = longest;
    hotset_db_destroy(db);
}
BENCHMARK(BM_IncrementalWithReaders)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_QuickstartLoad(benchmark::State &state) {
    setup_keys();
    char dir[] = "/tmp/hotset_bench_qs.XXXXXX";
    if (!mkdtemp(dir)) return state.SkipWithError("no directory");
    hotset_db *db = hotset_db_create();
    complete(db, whiplash_lines(1000000));
    char error[256];
    if (!quickstart_cache_save_to(db, dir, error, sizeof error)) state.SkipWithError(error);
    // A second database takes the loads, so what it holds comes from the saved files; the later
    // iterations load over the result of the one before.
    hotset_db *fresh = hotset_db_create();
    for (auto _ : state)
        if (!quickstart_cache_load_from(fresh, dir, error, sizeof error)) state.SkipWithError(error);
    hotset_db_destroy(fresh);
    hotset_db_destroy(db);
    // The save leaves files behind, so removing the directory has to be recursive.
    std::string cmd = std::string("rm -rf '") + dir + "'";
    if (system(cmd.c_str()) != 0) state.SkipWithError("cleanup failed");
}
BENCHMARK(BM_QuickstartLoad)->Unit(benchmark::kMillisecond);

void BM_PayloadDecode(benchmark::State &state) {
    setup_keys();
    // One line for every 32 bytes of 50 MiB makes 1,638,400 lines, and substr caps the text at 50
    // MiB.
    const std::string text = whiplash_lines(50u << 20 >> 5).substr(0, 50u << 20);
    std::string plain(4, '\0');
    // The length of the uncompressed text goes first, highest byte first: a length of 300 would be
    // stored as 0, 0, 1, 44.
    plain[0] = static_cast<char>(text.size() >> 24);
    plain[1] = static_cast<char>(text.size() >> 16);
    plain[2] = static_cast<char>(text.size() >> 8);
    plain[3] = static_cast<char>(text.size());
    // z is the available room going into compress2 and the size actually used coming out, hence
    // the second resize.
    uLongf z = compressBound(text.size());
    plain.resize(4 + z);
    compress2(reinterpret_cast<Bytef *>(&plain[4]), &z, reinterpret_cast<const Bytef *>(text.data()), text.size(), 6);
    plain.resize(4 + z);
    vq_bytebuf sealed{};
    hotset_cache_encrypt(plain.data(), plain.size(), &sealed);
    // Base64 turns each started group of 3 bytes into 4 characters, so 10 bytes would need 16.
    std::string b64((sealed.len + 2) / 3 * 4, '\0');
    vq_fixbuf f;
    vq_fixbuf_init(&f, b64.data(), b64.size());
    vq_string in{sealed.data, sealed.len};
    vq_base64_encode(&in, &f);
    std::string payload = "3\n";
    // Wrapped into lines of 76 characters; the last may be shorter.
    for (size_t at = 0; at < b64.size(); at += 76) payload += b64.substr(at, 76) + "\r\n";
    vq_buffer_release(&sealed);
    vq_bytebuf out{};
    for (auto _ : state)
        if (!hotset_payload_decode(payload.data(), payload.size(), &out)) state.SkipWithError("decode failed");
    vq_buffer_release(&out);
    // Counts the bytes of the original text, not those of the compressed and encoded payload.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_PayloadDecode)->Unit(benchmark::kMillisecond);

}  // namespace
