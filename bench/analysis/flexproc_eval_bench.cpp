// Sequence evaluation per entity (objects per second, allocations and copied bytes per entity)
// and the byte-cleaning operators in MB/s.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "analysis/flexproc/flexproc_eval.h"
#include "analysis/flexproc/flexproc_state.h"
#include "bench/analysis/flexproc_bench_support.h"

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Left undefined under the sanitizers, whose runtimes supply malloc themselves; the two per-entity
// heap counters are then not reported.
#define FLEXPROC_BENCH_COUNT_ALLOCATIONS 1
// Counts the program's heap calls through glibc's own entry points.
extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);

namespace {
// Switched on inside the timed loop of run_list only, so loading a list and building the content
// are not counted. BM_ByteOperator never turns it on.
bool g_counting = false;
uint64_t g_allocations = 0;
// Sum of the sizes requested, not memory in use: nothing is subtracted when a block is freed.
uint64_t g_bytes = 0;
}  // namespace

extern "C" void *malloc(size_t n) {
    if (g_counting) {
        ++g_allocations;
        g_bytes += n;
    }
    return __libc_malloc(n);
}
// The request is n elements of size bytes, so 10 elements of 8 bytes add 80 to g_bytes and one
// call to g_allocations.
extern "C" void *calloc(size_t n, size_t size) {
    if (g_counting) {
        ++g_allocations;
        g_bytes += n * size;
    }
    return __libc_calloc(n, size);
}
// Adds the full new size, not the growth: a buffer allocated with 100 bytes and resized to 200
// adds 300 in all.
extern "C" void *realloc(void *p, size_t n) {
    if (g_counting) {
        ++g_allocations;
        g_bytes += n;
    }
    return __libc_realloc(p, n);
}
#endif

namespace {

// Repeats a sample with capitals, digits, a tab, punctuation and CRLF line ends, so that the
// cleaning steps have something to change. The result has exactly size bytes, and the last line
// may be cut anywhere.
std::string text_of(size_t size) {
    static const char words[] =
        "Dear Customer,\r\nYour ACCOUNT 12345 has been\tsuspended. Call 555-0199 now!\r\n"
        "Visit http://example.com/verify?id=42 to restore access.\r\n\r\n";
    std::string s;
    while (s.size() < size) s += words;
    s.resize(size);
    return s;
}

// Twenty sequences in the style of a real list: chains of cleaning steps and merges.
const char kList[] =
    "11 seq raw DeNull\n"
    "11 seq nocr apply raw DeCR\n"
    "11 seq trimmed apply nocr DeTrailingLF\n"
    "11 seq ascii apply trimmed KeepCharClass,ascii\n"
    "11 seq print apply trimmed KeepCharClass,printspace\n"
    "11 seq print_tl apply print ToLower\n"
    "11 seq letters apply print KeepCharClass,alpha\n"
    "11 seq letters_tl apply letters ToLower\n"
    "11 seq alnum apply print KeepCharClass,alnum\n"
    "11 seq nows apply print DeCharClass,space\n"
    "11 seq nopunct_nows apply nows DeCharClass,punct\n"
    "11 seq nopunct_nows_tl apply nopunct_nows ToLower\n"
    "11 seq nows_cpunct_tl apply print DeCharClass,space CollapseCharClass,punct,%2E ToLower\n"
    "11 seq number_to_pound apply print CollapseCharClass,digit,#\n"
    "11 seq collapsed apply print CollapseChars,%09%20,%20\n"
    "11 seq upper apply print ToUpper\n"
    "11 seq no_str apply print DeStr,Customer\n"
    "11 seq head apply print Truncate,1024\n"
    "11 seq tail apply print Truncate,1024,-512\n"
    "11 seq all merge letters_tl,nopunct_nows_tl,number_to_pound,head,tail\n"
    "11 assign raw 19\n11 assign nocr 19\n11 assign trimmed 19\n11 assign ascii 19\n11 assign print 19\n"
    "11 assign print_tl 19\n11 assign letters 19\n11 assign letters_tl 19\n11 assign alnum 19\n"
    "11 assign nows 19\n11 assign nopunct_nows 19\n11 assign nopunct_nows_tl 19\n"
    "11 assign nows_cpunct_tl 19\n11 assign number_to_pound 19\n11 assign collapsed 19\n"
    "11 assign upper 19\n11 assign no_str 19\n11 assign head 19\n11 assign tail 19\n11 assign all 19\n";

// Twenty sequences that change nothing in clean text: every object is the entity itself.
const char kUnchangedList[] =
    "11 seq s0 DeNull\n11 seq s1 apply s0 DeCR\n11 seq s2 apply s1 Truncate,100000\n"
    "11 seq s3 apply s2 KeepCharClass,printspace\n11 seq s4 apply s3 DeStr,absent\n"
    "11 seq s5 apply s4 DeChars,%01\n11 seq s6 apply s5 DeCRLF\n11 seq s7 apply s6 DeTrailingLF\n"
    "11 seq s8 apply s7 ToLower\n11 seq s9 apply s8 CollapseCharClass,cntrl,%01\n"
    "11 seq s10 apply s9 DeNull\n11 seq s11 apply s10 DeCR\n11 seq s12 apply s11 DeNull\n"
    "11 seq s13 apply s12 DeCR\n11 seq s14 apply s13 DeNull\n11 seq s15 apply s14 DeCR\n"
    "11 seq s16 apply s15 DeNull\n11 seq s17 apply s16 DeCR\n11 seq s18 apply s17 DeNull\n"
    "11 seq s19 merge s18,s0\n"
    "11 assign s9 19\n11 assign s19 19\n11 assign s4 19\n";

// Evaluates one list against one entity per iteration. The list must be NUL-terminated, as its
// length comes from strlen, and must assign its sequences to engine 19, the engine asked for
// below. Creating and freeing the run are part of the measured time.
void run_list(benchmark::State &bench, const char *list, const std::string &content) {
    flexproc_state *state = nullptr;
    if (flexproc_state_new(&state) != FLEXPROC_OK ||
        flexproc_state_parse(state, list, strlen(list), nullptr, nullptr, nullptr) != FLEXPROC_OK) {
        bench.SkipWithError("list does not load");
        return;
    }
    mime_parse_params params = flexproc_bench::operator_params();
    // A zeroed entity with just a kind and content, so no message has to be parsed. The content is
    // a view of the caller's string, which has to stay alive until the loop ends.
    pinnix_entity entity{};
    entity.kind = PINNIX_ENTITY_ARTIFACT;
    entity.content = {content.data(), content.size()};
    uint64_t objects = 0;
    uint64_t entities = 0;
#ifdef FLEXPROC_BENCH_COUNT_ALLOCATIONS
    // Both totals are shared across benchmarks and repeated calls, so each call starts from zero.
    g_allocations = g_bytes = 0;
#endif
    for (auto _ : bench) {
#ifdef FLEXPROC_BENCH_COUNT_ALLOCATIONS
        g_counting = true;
#endif
        flexproc_entity_run *run = nullptr;
        // A new run in each iteration, so no iteration can pick up objects evaluated by an earlier
        // one.
        flexproc_entity_run_create(state, &entity, nullptr, nullptr, 0, &params, &run);
        pinnix_object_sequence_array sequences = {};
        uint64_t total = 0;
        // Hands out the sequences assigned to engine 19: all twenty of kList, but just s4, s9 and
        // s19 of kUnchangedList, where the others serve as steps on the way.
        if (flexproc_engine_sequences(run, 19, &sequences, &total) != FLEXPROC_OK) {
            bench.SkipWithError("evaluation failed");
            break;
        }
        objects += total;
        // The arrays are released before the run they came from.
        flexproc_engine_sequences_free(&sequences);
        flexproc_entity_run_free(run);
        ++entities;
#ifdef FLEXPROC_BENCH_COUNT_ALLOCATIONS
        g_counting = false;
#endif
    }
    // kIsRate makes the library divide the total by the elapsed time.
    bench.counters["objects/s"] =
        benchmark::Counter(static_cast<double>(objects), benchmark::Counter::kIsRate);
    // Counts the entity's content once per evaluation, however many sequences read it: 100
    // entities of 10,240 bytes give 1,024,000.
    bench.SetBytesProcessed(static_cast<int64_t>(entities * content.size()));
#ifdef FLEXPROC_BENCH_COUNT_ALLOCATIONS
    // Avoids a division by zero when the first evaluation fails.
    if (entities) {
        bench.counters["allocs/entity"] = static_cast<double>(g_allocations) / static_cast<double>(entities);
        bench.counters["bytes/entity"] = static_cast<double>(g_bytes) / static_cast<double>(entities);
    }
#endif
    flexproc_state_free(state);
}

void BM_TwentySequences(benchmark::State &bench) {
    // 10 KiB of text with something to clean, the same size as the clean text of the next
    // benchmark, so that the two can be compared.
    run_list(bench, kList, text_of(10 * 1024));
}
BENCHMARK(BM_TwentySequences);

// Clean text through sequences that change nothing: no content copy at all.
void BM_TwentyUnchanged(benchmark::State &bench) {
    // Lower-case letters and blanks give the steps nothing to remove, fold or collapse, and 10,240
    // bytes stay below the 100,000 of the Truncate step. Adding capitals or control characters
    // here would force copies and defeat the measurement.
    std::string clean(10 * 1024, 'a');
    // A blank at every 64th byte, 160 in all, so the text is not a single unbroken word.
    for (size_t i = 0; i < clean.size(); i += 64) clean[i] = ' ';
    run_list(bench, kUnchangedList, clean);
}
BENCHMARK(BM_TwentyUnchanged);

// The position in this table is the benchmark's argument, so reordering entries changes which
// operator a numbered result refers to.
const char *const kByteSteps[] = {
    "DeCR",
    "DeCRLF",
    "DeNull",
    "ToLower",
    "ToUpper",
    "DeChars,aeiou",
    "CollapseChars,%09%20,%20",
    "DeCharClass,space",
    "KeepCharClass,alpha",
    "CollapseCharClass,digit,#",
    "TranslateChars,abc,xyz",
    "DeStr,Customer",
    "Truncate,524288,-1000",
};

// One operator over 1 MB of text.
void BM_ByteOperator(benchmark::State &bench) {
    const char *step = kByteSteps[bench.range(0)];
    // The result name shows only the index; the label adds the operator.
    bench.SetLabel(step);
    // For DeCR the list reads "11 seq s DeCR" and "11 assign s 19". It holds one sequence, which
    // is why sequences[0] is the right one below.
    std::string list = std::string("11 seq s ") + step + "\n11 assign s 19\n";
    flexproc_state *state = nullptr;
    if (flexproc_state_new(&state) != FLEXPROC_OK ||
        flexproc_state_parse(state, list.data(), list.size(), nullptr, nullptr, nullptr) != FLEXPROC_OK) {
        bench.SkipWithError("list does not load");
        return;
    }
    // 1 << 20 is 1,048,576 bytes, built once outside the timed loop.
    std::string content = text_of(1 << 20);
    mime_parse_params params = flexproc_bench::operator_params();
    pinnix_entity entity{};
    entity.kind = PINNIX_ENTITY_ARTIFACT;
    entity.content = {content.data(), content.size()};
    for (auto _ : bench) {
        flexproc_entity_run *run = nullptr;
        flexproc_entity_run_create(state, &entity, nullptr, nullptr, 0, &params, &run);
        pinnix_object *const *objects = nullptr;
        uint64_t count = 0;
        // Evaluates the sequence directly rather than through its engine, so no per-engine arrays
        // are built or freed in the measured time.
        flexproc_sequence_evaluate(run, state->sequences[0], &objects, &count);
        // Keeps the compiler from treating the result as unused. It comes before the run is freed,
        // as objects is obtained from that run.
        benchmark::DoNotOptimize(objects);
        flexproc_entity_run_free(run);
    }
    bench.SetBytesProcessed(static_cast<int64_t>(bench.iterations()) * static_cast<int64_t>(content.size()));
    flexproc_state_free(state);
}
// DenseRange includes its upper end, hence the - 1: thirteen entries give arguments 0 to 12. A new
// entry in the table is picked up without a change here.
BENCHMARK(BM_ByteOperator)->DenseRange(0, sizeof(kByteSteps) / sizeof(kByteSteps[0]) - 1);

}  // namespace
