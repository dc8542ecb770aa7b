// Messages per second through pinnix_analyze: the fixed per-message cost of a 2 KB message with
// every engine off (1 and 8 threads, one analyzer each), and the whole analysis with the built-in
// sequence list, every engine asking for its objects, over a mixed corpus, and over a corpus of
// small messages with binary attachments (PDF, PNG, ZIP), quoted-printable HTML with links and a
// forwarded message. The email corpus run also counts heap calls and bytes per message.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "analysis/flexproc/flexproc_eval.h"
#include "analysis/flexproc/flexproc_run.h"
#include "analysis/flexproc/flexproc_runtime.h"
#include "analysis/pinnix_analyze.h"
#include "bench/analysis/heap_counter.h"

namespace {

// Whole lines are added until the size reaches 2048, so the message ends less than one 66-byte
// line past that.
std::string two_kb_message() {
    std::string m =
        "From: Alice <alice@example.org>\r\nTo: bob@example.net\r\nSubject: Status report\r\n"
        "Date: Mon, 2 Jun 2025 10:00:00 +0000\r\nMessage-ID: <bench@example.org>\r\n"
        "Received: from mx.example.org (mx.example.org [192.0.2.1]) by in.example.net\r\n\r\n";
    while (m.size() < 2048) m += "The quarterly figures are in line with the plan; details follow.\r\n";
    return m;
}

// Three messages of different shape: plain text, HTML with 40 links and entities, and a multipart
// with an encoded-word subject, a preamble, a short text and a base64 attachment.
std::vector<std::string> mixed_corpus() {
    std::vector<std::string> corpus;
    corpus.push_back(two_kb_message());
    std::string html =
        "From: news@example.org\r\nSubject: This week\r\nContent-Type: text/html; "
        "charset=utf-8\r\n\r\n<html><body>";
    for (int i = 0; i < 40; ++i)
        html += "<p>Item " + std::to_string(i) +
                ": <a href=\"https://www.example.com/a?id=" + std::to_string(i) +
                "\">read more</a> &amp; more</p>\r\n";
    html += "</body></html>\r\n";
    corpus.push_back(html);
    std::string multi =
        "From: carol@example.org\r\nSubject: =?UTF-8?Q?Gr=C3=BC=C3=9Fe?=\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"s\"\r\n\r\npreamble\r\n--s\r\nContent-Type: "
        "text/plain\r\n\r\n"
        "See the attachment, or call 555-123-4567.\r\n--s\r\nContent-Type: application/octet-stream; "
        "name=\"a.bin\"\r\nContent-Disposition: attachment; filename=\"a.bin\"\r\nContent-Transfer-Encoding: "
        "base64\r\n\r\n";
    // Each line is 64 base64 characters without padding, so the lines join into one unbroken run
    // that decodes to 60 * 48 = 2,880 bytes.
    for (int i = 0; i < 60; ++i)
        multi += "UXVhcnRlcmx5IGZpZ3VyZXM6IDEsIDIsIDMKUXVhcnRlcmx5IGZpZ3VyZXM6IDEs\r\n";
    multi += "--s--\r\n";
    corpus.push_back(multi);
    return corpus;
}

// Packs three input bytes into 24 bits and writes them as four 6-bit indexes into k. Missing bytes
// at the end count as zero and their characters become '='. For the single byte "M" (0x4D), v is
// 0x4D0000, the first two indexes are 19 and 16, and the output is "TQ==".
std::string base64(const std::string &in) {
    static const char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t line = 0;
    for (size_t i = 0; i < in.size(); i += 3) {
        // The cast through unsigned char matters where char is signed: a byte such as 0x89 would
        // otherwise extend its sign into the upper bits, and v >> 18 would index far outside k.
        uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(in[i])) << 16;
        if (i + 1 < in.size()) v |= static_cast<uint32_t>(static_cast<unsigned char>(in[i + 1])) << 8;
        if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
        out += k[v >> 18];
        out += k[(v >> 12) & 63];
        out += i + 1 < in.size() ? k[(v >> 6) & 63] : '=';
        out += i + 2 < in.size() ? k[v & 63] : '=';
        // Breaks the line after 76 characters, which is 19 groups or 57 input bytes.
        if ((line += 4) == 76) {
            out += "\r\n";
            line = 0;
        }
    }
    // The final line end is added even when the last line was just closed, so 57 input bytes give
    // a full line and then an empty one. Callers rely on it to put the boundary that follows at
    // the start of a line.
    return out + "\r\n";
}

// Builds a two-part message, a short text and the given bytes as a base64 attachment. The name
// goes unescaped into the subject and two quoted parameters, so it must hold no quote or line
// break. The boundary can't occur inside the encoded data, because '-' isn't in the base64
// alphabet.
std::string attachment_message(const std::string &name, const std::string &type, const std::string &bytes) {
    return "From: dave@example.org\r\nTo: erin@example.net\r\nSubject: " + name +
           "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\n"
           "Content-Type: text/plain\r\n\r\nThe file is attached.\r\n--b1\r\nContent-Type: " +
           type + "; name=\"" + name + "\"\r\nContent-Disposition: attachment; filename=\"" + name +
           "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + base64(bytes) + "--b1--\r\n";
}

// A linear congruential generator whose modulus is the natural 32-bit wrap, so the same seed gives
// the same bytes in each run. The output takes bits 16 to 23, because the lowest bits of such a
// generator repeat after very short periods.
std::string pseudo_random(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    for (char &c : s) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 16);
    }
    return s;
}

// Six messages: the plain 2 KB text, quoted-printable HTML with links, a PDF, a PNG and a ZIP
// attachment, and a forward that nests the ZIP message.
std::vector<std::string> object_corpus() {
    std::vector<std::string> corpus;
    corpus.push_back(two_kb_message());
    std::string html =
        "From: news@example.org\r\nSubject: Links\r\nMIME-Version: 1.0\r\nContent-Type: text/html; "
        "charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n<html><body>";
    // In quoted-printable a literal '=' has to be written as =3D, while the '=' right before the
    // line end is a soft break. After decoding, the 40 paragraphs therefore follow each other with
    // no line end between them.
    for (int i = 0; i < 40; ++i)
        html += "<p>Item " + std::to_string(i) + ": <a href=3D\"https://www.example.com/a?id=3D" +
                std::to_string(i) + "\">read more</a> &amp; more</p>=\r\n";
    html += "</body></html>\r\n";
    corpus.push_back(html);
    // Just the opening line and the closing mark are PDF; the 6,000 bytes between them are
    // generator output, not PDF objects.
    corpus.push_back(attachment_message("report.pdf", "application/pdf",
                                        "%PDF-1.4\n" + pseudo_random(6000, 1) + "\n%%EOF\n"));
    // The eight signature bytes are followed directly by noise, so there are no PNG chunks behind
    // them.
    corpus.push_back(attachment_message("chart.png", "image/png",
                                        std::string("\x89PNG\r\n\x1a\n", 8) + pseudo_random(4000, 2)));
    // If the archive can't be opened, zip_bytes stays empty and the corpus still has six messages,
    // with an attachment that has no content.
    std::ifstream zip(TARVIK_SOURCE_DIR "/tests/analysis/flexproc/data/archives/flat.zip", std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::string zip_bytes((std::istreambuf_iterator<char>(zip)), std::istreambuf_iterator<char>());
    std::string zipped = attachment_message("bundle.zip", "application/zip", zip_bytes);
    corpus.push_back(zipped);
    // The whole ZIP message, headers included, becomes the body of the message/rfc822 part. Its
    // inner boundary "b1" differs from the outer "f", and its closing line end puts "--f--" on a
    // line of its own.
    corpus.push_back("From: frank@example.org\r\nSubject: Fwd: bundle\r\nMIME-Version: 1.0\r\n"
                     "Content-Type: multipart/mixed; boundary=\"f\"\r\n\r\n--f\r\nContent-Type: text/plain\r\n\r\n"
                     "Forwarded below.\r\n--f\r\nContent-Type: message/rfc822\r\n\r\n" +
                     zipped + "--f--\r\n");
    return corpus;
}

// Reads one field of the object and returns true, so the hook itself adds almost nothing to the
// measured time.
bool consume_object(pinnix_run *, pinnix_object *object) {
    benchmark::DoNotOptimize(object->content.len);
    return true;
}

bool consume_set(pinnix_run *, pinnix_object_list objects) {
    benchmark::DoNotOptimize(objects.count);
    return true;
}

// Asks for the object sequences of the engine that is current in the run, or of id 0 when there is
// none. The array starts as null and 0, so reading the count and freeing it use defined values
// even if the call leaves it untouched. A nonzero result code is passed on as false.
bool consume_entity(pinnix_run *run, flexproc_entity_run *entity_run) {
    pinnix_object_sequence_array sequences{nullptr, 0};
    uint32_t id = run->current_engine ? run->current_engine->id : 0;
    int rc = flexproc_engine_sequences(entity_run, id, &sequences, nullptr);
    benchmark::DoNotOptimize(sequences.count);
    flexproc_engine_sequences_free(&sequences);
    return rc == 0;
}

// Has static storage, so the pointer handed to pinnix_run_record_install stays valid until the
// program ends.
constexpr pinnix_run_hooks k_object_hooks = {
    .per_object = consume_object, .object_set = consume_set, .entity = consume_entity};

// The two instances live until the program exits; benchmarks free their own analyzers but not
// these.
struct Shared {
    pinnix_instance *engines_off = nullptr;
    pinnix_instance *engines_on = nullptr;
};

// The static is initialized once even when eight benchmark threads arrive together; the others
// wait until it is ready. Within the initializer the runtime and the hooks of the seven engines
// are installed before either instance is created.
Shared &shared() {
    static Shared s = [] {
        Shared x;
        flexproc_runtime_install();
        for (uint32_t id :
             {PINNIX_ENGINE_WHIPLASH, PINNIX_ENGINE_MISHMASH, PINNIX_ENGINE_CUNNING, PINNIX_ENGINE_EASTBAYSIG,
              PINNIX_ENGINE_ULTRA, PINNIX_ENGINE_RELISH, PINNIX_ENGINE_CHIPOTLE})
            pinnix_run_record_install(id, &k_object_hooks);
        x.engines_off = pinnix_instance_new();
        // Sets engine_mask to 0 on this instance alone; engines_on keeps the settings it was
        // created with.
        uint32_t none = 0;
        pinnix_instance_set_setting(x.engines_off, pinnix_setting_find("engine_mask"), &none);
        x.engines_on = pinnix_instance_new();
        return x;
    }();
    return s;
}

void BM_EnginesOff(benchmark::State &state) {
    // The benchmark function runs once on each thread, so each thread has its own analyzer while
    // all of them share one instance.
    pinnix_analyzer *analyzer = pinnix_analyzer_new(shared().engines_off);
    std::string message = two_kb_message();
    vq_string text{message.data(), message.size()};
    for (auto _ : state) {
        uint32_t d = pinnix_analyze(analyzer, &text, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        benchmark::DoNotOptimize(d);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("messages");
    pinnix_analyzer_free(analyzer);
}
// UseRealTime bases the rate on wall-clock time instead of CPU time, so the 8-thread figure shows
// the throughput of all threads together.
BENCHMARK(BM_EnginesOff)->Threads(1)->Threads(8)->UseRealTime();

// Python's e-mail test messages, in name order.
std::vector<std::string> email_corpus() {
    std::vector<std::filesystem::path> paths;
    for (const auto &e : std::filesystem::directory_iterator(TARVIK_SOURCE_DIR "/tests/analysis/data/email"))
        if (e.path().extension() == ".txt") paths.push_back(e.path());
    // A directory iterator gives no fixed order, so sorting keeps the sequence of messages the
    // same from machine to machine.
    std::sort(paths.begin(), paths.end());
    std::vector<std::string> corpus;
    for (const auto &p : paths) {
        std::ifstream in(p, std::ios::binary);
        corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return corpus;
}

// The fixed per-message cost on small real messages: messages per second, and heap calls
// (malloc, calloc, realloc), frees and bytes asked for per message.
void BM_EnginesOffEmail(benchmark::State &state) {
    pinnix_analyzer *analyzer = pinnix_analyzer_new(shared().engines_off);
    std::vector<std::string> corpus = email_corpus();
    uint64_t messages = 0;
    // Declared after the analyzer and the corpus exist, so setting them up isn't counted. The
    // counts are thread-local: heap calls made on another thread wouldn't show here.
    heap_counter heap;
    for (auto _ : state) {
        for (const std::string &m : corpus) {
            vq_string text{m.data(), m.size()};
            uint32_t d =
                pinnix_analyze(analyzer, &text, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
            benchmark::DoNotOptimize(d);
        }
        messages += corpus.size();
    }
    // Has to come before the counters are filled in, since inserting into state.counters allocates
    // memory that would be charged to the messages.
    heap.stop();
    // With an empty corpus messages stays 0; dividing by 1 then reports 0 instead of NaN.
    double n = messages ? static_cast<double>(messages) : 1.0;
    state.counters["heap_calls"] = static_cast<double>(heap.allocations()) / n;
    state.counters["heap_frees"] = static_cast<double>(heap.frees()) / n;
    state.counters["heap_bytes"] = static_cast<double>(heap.bytes()) / n;
    state.SetItemsProcessed(static_cast<int64_t>(messages));
    state.SetLabel("messages");
    pinnix_analyzer_free(analyzer);
}
BENCHMARK(BM_EnginesOffEmail);

// One iteration analyzes the whole corpus, so its time covers three messages and the per-message
// figure is the item rate.
void BM_WholeAnalysisMixed(benchmark::State &state) {
    pinnix_analyzer *analyzer = pinnix_analyzer_new(shared().engines_on);
    std::vector<std::string> corpus = mixed_corpus();
    size_t bytes = 0;
    for (auto _ : state) {
        for (const std::string &m : corpus) {
            vq_string text{m.data(), m.size()};
            uint32_t d =
                pinnix_analyze(analyzer, &text, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
            benchmark::DoNotOptimize(d);
            // Counts the messages as they are sent, with their headers and base64 text, not the
            // decoded content.
            bytes += m.size();
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(corpus.size()));
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.SetLabel("messages");
    pinnix_analyzer_free(analyzer);
}
BENCHMARK(BM_WholeAnalysisMixed)->Threads(1)->Threads(8)->UseRealTime();

// Every engine asking for its objects on small messages, most with a binary attachment.
void BM_ObjectsCorpus(benchmark::State &state) {
    pinnix_analyzer *analyzer = pinnix_analyzer_new(shared().engines_on);
    std::vector<std::string> corpus = object_corpus();
    size_t bytes = 0;
    for (auto _ : state) {
        for (const std::string &m : corpus) {
            vq_string text{m.data(), m.size()};
            uint32_t d =
                pinnix_analyze(analyzer, &text, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
            benchmark::DoNotOptimize(d);
            bytes += m.size();
        }
    }
    // Six messages per iteration: 1,000 iterations are reported as 6,000 items.
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(corpus.size()));
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.SetLabel("messages");
    pinnix_analyzer_free(analyzer);
}
BENCHMARK(BM_ObjectsCorpus);

}  // namespace
