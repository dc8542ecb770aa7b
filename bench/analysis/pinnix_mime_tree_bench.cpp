#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "analysis/pinnix_mime_tree.h"

// Allocation counting: this program's malloc family forwards to glibc's and counts calls.
extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *p, size_t size);
void __libc_free(void *p);
}

namespace {
std::atomic<uint64_t> g_allocations{0};
}

extern "C" void *malloc(size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}
extern "C" void *calloc(size_t count, size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(count, size);
}
extern "C" void *realloc(void *p, size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, size);
}
extern "C" void free(void *p) {
    __libc_free(p);
}

namespace {

std::string base64_block(size_t bytes) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    uint32_t x = 12345;
    for (size_t i = 0; i < bytes; ++i) {
        x = x * 1103515245u + 12345u;
        out += alphabet[(x >> 16) & 63];
        if (i % 76 == 75) out += "\r\n";
    }
    return out + "\r\n";
}

// Text, HTML and a base64 attachment: about 50 KB.
std::string three_part_message() {
    std::string m =
        "From: sender@example.com\r\nTo: user@example.net\r\nSubject: report\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"=_outer_boundary_0123\"\r\n\r\n"
        "This is a multi-part message in MIME format.\r\n"
        "--=_outer_boundary_0123\r\nContent-Type: text/plain; charset=\"utf-8\"\r\n"
        "Content-Transfer-Encoding: quoted-printable\r\n\r\n";
    for (int i = 0; i < 100; ++i)
        m += "Plain text line number " + std::to_string(i) + " of the message body.\r\n";
    m += "--=_outer_boundary_0123\r\nContent-Type: text/html; charset=\"utf-8\"\r\n\r\n<html><body>";
    for (int i = 0; i < 200; ++i)
        m += "<p>Paragraph <a href=\"https://example.com/" + std::to_string(i) + "\">link</a></p>\r\n";
    m += "</body></html>\r\n--=_outer_boundary_0123\r\nContent-Type: application/pdf; name=\"report.pdf\"\r\n"
         "Content-Disposition: attachment; filename=\"report.pdf\"\r\nContent-Transfer-Encoding: "
         "base64\r\n\r\n";
    m += base64_block(50 * 1024 - m.size() - 32);
    m += "--=_outer_boundary_0123--\r\n";
    return m;
}

std::string many_attachments(int count, size_t total) {
    std::string m =
        "From: sender@example.com\r\nSubject: files\r\nContent-Type: multipart/mixed; "
        "boundary=\"b_0123456789\"\r\n\r\n";
    std::string block = base64_block(total / static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        m += "--b_0123456789\r\nContent-Type: application/octet-stream; name=\"file" + std::to_string(i) +
             ".bin\"\r\nContent-Disposition: attachment; filename=\"file" + std::to_string(i) +
             ".bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + block;
    }
    return m + "--b_0123456789--\r\n";
}

std::string nested(int depth) {
    std::string head, tail;
    for (int i = 0; i < depth; ++i) {
        std::string b = "level" + std::to_string(i) + "x";
        head += "Content-Type: multipart/mixed; boundary=" + b + "\r\n\r\n--" + b + "\r\n";
        tail = "\r\n--" + b + "--\r\n" + tail;
    }
    return "Subject: deep\r\n" + head + "Content-Type: text/plain\r\n\r\nleaf" + tail;
}

void run(benchmark::State &state, const std::string &message, const mime_parse_params &params) {
    vq_string all{message.data(), message.size()};
    pinnix_header_array headers{};
    const char *end = nullptr;
    if (!pinnix_header_block_split(&params, &headers, &all, &end)) {
        state.SkipWithError("header split failed");
        return;
    }
    pinnix_header_block block{{message.data(), static_cast<size_t>(end - message.data())}, headers};
    vq_string body{end, static_cast<size_t>(message.data() + message.size() - end)};
    uint64_t allocations = 0, entities = 0;
    for (auto _ : state) {
        uint64_t before = g_allocations.load(std::memory_order_relaxed);
        pinnix_mime_tree *tree = nullptr;
        if (!pinnix_mime_parse(&block, &body, &params, &tree)) {
            state.SkipWithError("parse failed");
            break;
        }
        vq_arena arena;
        vq_arena_init(&arena);
        pinnix_entity_list list{};
        if (!pinnix_entities_build(&list, &arena, &block, pinnix_mime_tree_root(tree))) {
            state.SkipWithError("entities failed");
            break;
        }
        entities = list.count;
        benchmark::DoNotOptimize(list.items);
        free(list.items);
        vq_arena_free(&arena);
        pinnix_mime_tree_free(tree);
        allocations += g_allocations.load(std::memory_order_relaxed) - before;
    }
    free(headers.items);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * message.size()));
    state.counters["allocs_per_msg"] =
        benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
    state.counters["entities"] = static_cast<double>(entities);
}

mime_parse_params builtin() {
    return mime_parse_params{1, 2, true, 100, 2, 1, true};
}

void BM_ThreePart50K(benchmark::State &state) {
    static const std::string message = three_part_message();
    run(state, message, builtin());
}
BENCHMARK(BM_ThreePart50K);

void BM_TenMegabytes200Attachments(benchmark::State &state) {
    static const std::string message = many_attachments(200, 10 * 1024 * 1024);
    run(state, message, builtin());
}
BENCHMARK(BM_TenMegabytes200Attachments)->Unit(benchmark::kMillisecond);

void BM_Nesting100(benchmark::State &state) {
    static const std::string message = nested(100);
    mime_parse_params params = builtin();
    params.mime_part_depth_max = 0;  // every level parsed, down to the leaf
    run(state, message, params);
}
BENCHMARK(BM_Nesting100);

// About 1.65 MB: an HTML part with 4,000 links and a 1 MiB base64 attachment, under a boundary of
// the given length.
std::string boundary_message(size_t length) {
    std::string b = std::string("XYZ0123456789abcdefghijklmnopqrstuvwxyzABCDE").substr(0, length);
    std::string m = "Subject: links\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"" + b +
                    "\"\r\n\r\n--" + b + "\r\nContent-Type: text/html\r\n\r\n<html><body>";
    for (int i = 0; i < 4000; ++i)
        m += "<a href=\"https://www.example.com/page-" + std::to_string(i) + "?q=a-b\">link " + std::to_string(i) +
             "</a>\r\n";
    m += "</body></html>\r\n--" + b +
         "\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n";
    m += base64_block(1 << 20);
    return m + "--" + b + "--\r\n";
}

void BM_BoundarySearch(benchmark::State &state) {
    static const std::string messages[] = {boundary_message(3), boundary_message(12), boundary_message(41)};
    const std::string &message = messages[state.range(0) == 3 ? 0 : state.range(0) == 12 ? 1 : 2];
    run(state, message, builtin());
}
BENCHMARK(BM_BoundarySearch)->Arg(3)->Arg(12)->Arg(41);

// Hostile: 1 MB of "-" lines and never the boundary.
void BM_BoundarySearchDashes(benchmark::State &state) {
    static const std::string message = [] {
        std::string m = "Subject: dashes\r\nContent-Type: multipart/mixed; boundary=\"XYZ\"\r\n\r\n";
        while (m.size() < (1u << 20)) m += "-\n";
        return m;
    }();
    run(state, message, builtin());
}
BENCHMARK(BM_BoundarySearchDashes);

}  // namespace
