// The whole built-in sequence list per message, every engine's inputs evaluated for every
// entity (messages per second, allocations per message): Python's e-mail test messages, a
// large HTML newsletter and large base64 bodies.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "analysis/flexproc/flexproc_eval.h"
#include "analysis/flexproc/flexproc_run.h"
#include "analysis/flexproc/flexproc_runtime.h"
#include "analysis/flexproc/flexproc_state.h"
#include "analysis/pinnix_mime_tree.h"
#include "bench/analysis/flexproc_bench_support.h"
#include "foundation/vq_arena.h"

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Sanitizer runtimes bring their own malloc, so the counting replacements are built only without
// them; allocs/message is then left out of the results.
#define FLEXPROC_BENCH_COUNT_ALLOCATIONS 1
// glibc's own entry points do the real work, because a replacement that called malloc would call
// itself.
extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);

namespace {
// Plain variables without atomics: the counts rely on the benchmarks running on one thread, as
// they are registered here.
bool g_counting = false;
uint64_t g_allocations = 0;
}  // namespace

// Replaces malloc for the whole program, so library code is counted as well. The block still comes
// from glibc's heap, which is why free needs no replacement.
extern "C" void *malloc(size_t n) {
    if (g_counting) ++g_allocations;
    return __libc_malloc(n);
}
extern "C" void *calloc(size_t n, size_t size) {
    if (g_counting) ++g_allocations;
    return __libc_calloc(n, size);
}
// A resize counts as one allocation even when the block grows in place.
extern "C" void *realloc(void *p, size_t n) {
    if (g_counting) ++g_allocations;
    return __libc_realloc(p, n);
}
#endif

namespace {

// The ids are split by the call that fetches their inputs: evaluate() uses flexproc_engine_objects
// for these and flexproc_engine_sequences for the next group.
const uint64_t k_flat_engines[] = {8, 9, 14, 18, 19, 21};
const uint64_t k_sequence_engines[] = {10, 22};
const mime_parse_params k_params = flexproc_bench::builtin_params();

// A file that cannot be opened gives an empty string, which BM_BuiltinPythonMessages takes as
// missing. Binary mode keeps the line ends as stored.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Turns each 3 bytes into 4 characters and breaks the line after 19 groups, the 76 characters MIME
// allows. A short last group is padded: "M" (0x4D) gives v = 0x4D0000, indices 19 and 16, so
// "TQ==". The closing CRLF puts a boundary appended by the caller at the start of a line.
std::string base64(const std::string &in) {
    static const char t[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t line = 0;
    for (size_t i = 0; i < in.size(); i += 3) {
        // The cast to uint8_t comes first because char may be signed; a byte such as 0xE9 would
        // otherwise spread ones over the upper bits of v.
        uint32_t v = static_cast<uint8_t>(in[i]) << 16;
        if (i + 1 < in.size()) v |= static_cast<uint8_t>(in[i + 1]) << 8;
        if (i + 2 < in.size()) v |= static_cast<uint8_t>(in[i + 2]);
        out.push_back(t[(v >> 18) & 63]);
        out.push_back(t[(v >> 12) & 63]);
        out.push_back(i + 1 < in.size() ? t[(v >> 6) & 63] : '=');
        out.push_back(i + 2 < in.size() ? t[v & 63] : '=');
        if (++line == 19) {
            out += "\r\n";
            line = 0;
        }
    }
    return out + "\r\n";
}

// Owns the state loaded with the built-in list. state is null if creation or parsing failed, so
// callers test it before use.
struct Builtin {
    flexproc_state *state = nullptr;
    Builtin() {
        if (flexproc_state_new(&state) != FLEXPROC_OK) return;
        vq_string text = flexproc_builtin_list();
        if (flexproc_state_parse(state, text.data, text.len, nullptr, nullptr, nullptr) != FLEXPROC_OK) {
            flexproc_state_free(state);
            state = nullptr;
        }
    }
    ~Builtin() {
        if (state) flexproc_state_free(state);
    }
};

// A parsed message and its entities.
struct Parsed {
    pinnix_header_block block{};
    pinnix_mime_tree *tree = nullptr;
    pinnix_entity_list entities{};
    vq_arena arena{};
    // Stays false unless the headers, the MIME tree and the entity list were all built. The
    // destructor also runs for failed messages, so the other members start out zeroed.
    bool ok = false;

    // The views given to the parsers point into raw, so raw must outlive this object; run_messages
    // holds the strings for the whole run.
    explicit Parsed(const std::string &raw) {
        vq_arena_init(&arena);
        vq_string all{raw.data(), raw.size()};
        pinnix_header_list list;
        pinnix_header_list_init(&list);
        vq_string rawblock;
        const char *end = nullptr;
        if (!pinnix_header_block_parse(&all, &k_params, &list, &rawblock, &end)) return;
        // From here the header items belong to block, and the destructor frees them there.
        pinnix_header_block_take(&block, &rawblock, &list);
        // The body is whatever follows the header block: if end is 300 bytes into a 1,000-byte
        // message, it has 700 bytes.
        vq_string body{end, static_cast<size_t>(raw.data() + raw.size() - end)};
        ok = pinnix_mime_parse(&block, &body, &k_params, &tree) &&
             pinnix_entities_build(&entities, &arena, &block, pinnix_mime_tree_root(tree));
    }
    ~Parsed() {
        pinnix_mime_tree_free(tree);
        free(block.headers.items);
        free(entities.items);
        vq_arena_free(&arena);
    }
};

// Every engine's inputs for every entity; the number of objects handed out.
bool evaluate(const flexproc_state *state, Parsed *message, uint64_t *objects) {
    // One run per entity serves all eight engines. After a failure ok short-circuits the remaining
    // engine calls, while the cleanup calls still receive their zero-initialised lists.
    for (uint64_t e = 0; e < message->entities.count; ++e) {
        flexproc_entity_run *run = nullptr;
        if (flexproc_entity_run_create(state, &message->entities.items[e], nullptr, nullptr, 0, &k_params,
                                       &run) != 0)
            return false;
        bool ok = true;
        for (uint64_t id : k_flat_engines) {
            flexproc_object_list list{};
            ok = ok && flexproc_engine_objects(run, id, &list) == FLEXPROC_OK;
            *objects += list.count;
            flexproc_engine_objects_free(&list, nullptr);
        }
        for (uint64_t id : k_sequence_engines) {
            pinnix_object_sequence_array sequences{};
            uint64_t total = 0;
            ok = ok && flexproc_engine_sequences(run, id, &sequences, &total) == FLEXPROC_OK;
            *objects += total;
            flexproc_engine_sequences_free(&sequences);
        }
        // Freed before ok is tested, so a failed evaluation does not leak the run.
        flexproc_entity_run_free(run);
        if (!ok) return false;
    }
    return true;
}

// Loads the list and parses the messages before the timed loop, so the time covers evaluation and
// the release of its results.
void run_messages(benchmark::State &bench, const std::vector<std::string> &raw) {
    Builtin builtin;
    if (!builtin.state) {
        bench.SkipWithError("the built-in list does not load");
        return;
    }
    // Held by pointer because Parsed frees its members in its destructor: copies made as a vector
    // of values grew would free them twice.
    std::vector<Parsed *> parsed;
    for (const std::string &m : raw) {
        parsed.push_back(new Parsed(m));
        if (!parsed.back()->ok) {
            bench.SkipWithError("a message does not parse");
            // The failing message was added before the test, so this deletes it too.
            for (Parsed *p : parsed) delete p;
            return;
        }
    }
    uint64_t messages = 0, objects = 0;
#ifdef FLEXPROC_BENCH_COUNT_ALLOCATIONS
    // The counter is shared by the program, and the library may call a benchmark several times to
    // settle the iteration count.
    g_allocations = 0;
#endif
    size_t bytes = 0;
    for (const std::string &m : raw) bytes += m.size();
    for (auto _ : bench) {
        for (Parsed *p : parsed) {
#ifdef FLEXPROC_BENCH_COUNT_ALLOCATIONS
            // Counting is on only around evaluate(), which keeps the benchmark library's own
            // allocations out.
            g_counting = true;
#endif
            bool ok = evaluate(builtin.state, p, &objects);
#ifdef FLEXPROC_BENCH_COUNT_ALLOCATIONS
            g_counting = false;
#endif
            if (!ok) {
                bench.SkipWithError("evaluation failed");
                break;
            }
            // Counts evaluations, not distinct messages: 40 messages over 10 iterations give 400.
            ++messages;
        }
    }
    bench.counters["messages/s"] =
        benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate);
    // Throughput is based on the raw message size, with headers and transfer encoding, not on
    // decoded content.
    bench.SetBytesProcessed(static_cast<int64_t>(bytes) * bench.iterations());
    // No message may have completed if evaluation failed at once; the averages would then divide
    // by zero.
    if (messages) {
        bench.counters["objects/message"] = static_cast<double>(objects) / static_cast<double>(messages);
#ifdef FLEXPROC_BENCH_COUNT_ALLOCATIONS
        bench.counters["allocs/message"] = static_cast<double>(g_allocations) / static_cast<double>(messages);
#endif
    }
    for (Parsed *p : parsed) delete p;
}

void BM_BuiltinPythonMessages(benchmark::State &bench) {
    std::vector<std::string> raw;
    // Tries msg_01.txt to msg_99.txt; gaps in the numbering are passed over because their text is
    // empty.
    for (int i = 1; i <= 99; ++i) {
        char name[32];
        snprintf(name, sizeof name, "msg_%02d.txt", i);
        std::string text = read_file(std::string(TARVIK_SOURCE_DIR) + "/tests/analysis/data/email/" + name);
        if (!text.empty()) raw.push_back(text);
    }
    if (raw.empty()) {
        bench.SkipWithError("no test messages");
        return;
    }
    run_messages(bench, raw);
}
BENCHMARK(BM_BuiltinPythonMessages)->Unit(benchmark::kMillisecond);

void BM_BuiltinLargeHtml(benchmark::State &bench) {
    std::string html = read_file(std::string(TARVIK_SOURCE_DIR) + "/tests/analysis/data/newsletter.html");
    // Whole copies are appended until the body has at least 1,000,000 bytes; without the test for
    // empty html a missing file would loop forever.
    std::string body;
    while (body.size() < 1000000 && !html.empty()) body += html;
    std::string message =
        "From: news@example.com\r\nTo: a@example.org\r\nSubject: "
        "=?UTF-8?Q?Gro=C3=9Fe_News?=\r\nMIME-Version: 1.0\r\n"
        "Content-Type: text/html; charset=utf-8\r\n\r\n" +
        body;
    run_messages(bench, {message});
}
BENCHMARK(BM_BuiltinLargeHtml)->Unit(benchmark::kMillisecond);

void BM_BuiltinBase64Bodies(benchmark::State &bench) {
    std::string text;
    while (text.size() < 1000000)
        text +=
            "Your account 12345 needs attention: call (555) 123-4567 or visit "
            "http://example.com/verify?id=42 today.\r\n";
    std::string binary;
    // A fixed seed gives the same bytes in every run. The unsigned product wraps modulo 2^32, and
    // the top byte is taken because the low bits of such a generator repeat quickly. The first
    // step gives x = 3429651764, so the first byte is 0xCC.
    uint32_t x = 7;
    while (binary.size() < 1000000) {
        x = x * 1103515245 + 12345;
        binary.push_back(static_cast<char>(x >> 24));
    }
    // The boundary cannot occur inside the parts, since '-' is not in the base64 alphabet used
    // above.
    std::string message =
        "From: a@example.com\r\nTo: b@example.org\r\nSubject: big\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"BB\"\r\n\r\n"
        "--BB\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
        base64(text) +
        "--BB\r\nContent-Type: application/octet-stream; name=\"blob.bin\"\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\n" +
        base64(binary) + "--BB--\r\n";
    run_messages(bench, {message});
}
BENCHMARK(BM_BuiltinBase64Bodies)->Unit(benchmark::kMillisecond);

}  // namespace
