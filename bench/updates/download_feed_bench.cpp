// download_feed throughput: a 50 MB "signatures" file (1 MiB protected blocks) fed in the
// 2048-byte pieces libcurl delivers, through the built-in decoder to a counting listener.
// Reports MB/s of raw file and the heap allocations per piece once the first pass has grown
// every buffer (expected 0).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "updates/data_coder.h"
#include "updates/download_ctx.h"
#include "updates/hs_loader.h"
#include "updates/mu_source.h"

extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);

namespace {

std::atomic<uint64_t> g_allocations{0};

constexpr size_t kFileSize = 50u << 20;
constexpr size_t kBlock = 1u << 20;
constexpr size_t kPiece = 2048;
const char kKeyHex[] = "5c4b3a2918f7e6d5c4b3a29180f1e2d3c4b5a69788796a5b4c3d2e1f00112233";

// Signature lines of hexadecimal digests: they compress to about half.
const std::string &file() {
    static const std::string bytes = [] {
        uint8_t key[DATA_CODER_KEY_SIZE];
        for (size_t i = 0; i < sizeof key; ++i) key[i] = static_cast<uint8_t>(std::stoi(std::string(kKeyHex + 2 * i, 2), nullptr, 16));
        data_coder *enc = nullptr;
        data_encoder_new(&enc, key, kBlock);
        std::string out, plain;
        uint64_t x = 88172645463325252ull;
        char line[64];
        while (out.size() < kFileSize) {
            plain.clear();
            while (plain.size() < kBlock - 64) {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                snprintf(line, sizeof line, "%016llx %u\n", static_cast<unsigned long long>(x), static_cast<unsigned>(x % 101));
                plain += line;
            }
            uint8_t *block = nullptr;
            size_t n = 0;
            data_block_encode(enc, reinterpret_cast<const uint8_t *>(plain.data()), plain.size(), &block, &n, nullptr, 0);
            out.append(reinterpret_cast<const char *>(block), n);
        }
        data_coder_free(enc);
        return out;
    }();
    return bytes;
}

uint64_t g_entries_bytes = 0;

int count_entry(void *, int, const char *, size_t length, int, char *, size_t, void *) {
    g_entries_bytes += length;
    return 0;
}

const mu_listener_ops kCounting{nullptr, nullptr, count_entry, nullptr};

void feed_whole(download_ctx *d, const std::string &bytes) {
    char error[512];
    if (download_decoder_begin(d, error, sizeof error) != 0) abort();
    d->file_begun = true;
    if (mu_file_begin(&d->file, d->source, 1, 0, error, sizeof error) != 0) abort();
    for (size_t at = 0; at < bytes.size(); at += kPiece) {
        size_t n = std::min(kPiece, bytes.size() - at);
        if (download_feed(d, bytes.data() + at, static_cast<uint32_t>(n), false, error, sizeof error) != 0) abort();
    }
    if (download_feed(d, nullptr, 0, true, error, sizeof error) != 0) abort();
    if (download_finish(d, 0, error, sizeof error) != 0) abort();
}

void BM_DownloadFeed(benchmark::State &state) {
    const std::string &bytes = file();
    mu_add_source("signatures", "sp_sender_rep.4", "hs2.z.aes", 1, nullptr, nullptr, nullptr);
    mu_listener_handle handle{};
    mu_add_listener("signatures", &kCounting, nullptr, &handle);
    hs_loader *loader = hs_loader_get();
    download_ctx *d = nullptr;
    download_ctx_new(&d, nullptr, 0, loader, mu_source_find("signatures"), 1, 8123, 0);
    d->key_text = strdup(kKeyHex);
    // Warm-up: the decoder's and the context's buffers reach their size.
    feed_whole(d, bytes);
    uint64_t pieces = 0;
    uint64_t allocations = 0;
    for (auto _ : state) {
        // Allocations per piece: counted over the pieces of one pass, without its begin and end.
        char error[512];
        download_decoder_begin(d, error, sizeof error);
        d->file_begun = true;
        mu_file_begin(&d->file, d->source, 1, 0, error, sizeof error);
        // The decoder is new for each file: let it grow on the first blocks, then count.
        size_t at = 0;
        for (; at < bytes.size() && at < 4 * kBlock; at += kPiece)
            download_feed(d, bytes.data() + at, static_cast<uint32_t>(std::min(kPiece, bytes.size() - at)), false,
                          error, sizeof error);
        uint64_t before = g_allocations.load();
        for (; at < bytes.size(); at += kPiece) {
            download_feed(d, bytes.data() + at, static_cast<uint32_t>(std::min(kPiece, bytes.size() - at)), false,
                          error, sizeof error);
            ++pieces;
        }
        allocations += g_allocations.load() - before;
        download_feed(d, nullptr, 0, true, error, sizeof error);
        download_finish(d, 0, error, sizeof error);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
    state.counters["allocations_per_piece"] =
        benchmark::Counter(pieces ? static_cast<double>(allocations) / static_cast<double>(pieces) : 0.0);
    state.counters["decoded_MB"] = benchmark::Counter(static_cast<double>(g_entries_bytes) / (1 << 20));
    download_ctx_free(d);
    mu_remove_listener(handle);
}

BENCHMARK(BM_DownloadFeed)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

// Counts every heap allocation of the process (the C library's allocator underneath).
extern "C" void *malloc(size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
extern "C" void *calloc(size_t count, size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(count, n);
}
extern "C" void *realloc(void *p, size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}
