// Relish scan speed: 1,000 parsers (regular expressions and literals, some with conditions)
// over the built-in sequences that engine 10 gets for a 50 KB message. The sequences are
// evaluated once; each iteration is one whole scan of every entity's input, reported as bytes
// of the message per second.
#include <benchmark/benchmark.h>

#include <deque>
#include <string>
#include <vector>

#include "analysis/flexproc/flexproc_eval.h"
#include "analysis/pinnix_analyze.h"
#include "analysis/pinnix_instance.h"
#include "engines/engines_startup.h"
#include "engines/relish/relish.h"
#include "engines/relish/relish_scan.h"

namespace {

// parser_list picks from this with i % 8, so a change in the number of names needs the same change
// there.
const char *const k_sequences[] = {"subject", "from", "to", "headers", "html", "base_text", "nopunct_nows_tl",
                                   "base_decode"};

// Writes one parser per line, named p0 to p999, cycling through five shapes, eight sequences and
// fifteen words. As 5 divides 15, a shape meets only three of the words: case 0 gets free, click
// and bank. Shape, sequence and word together repeat every 120 parsers.
std::string parser_list() {
    const char *const words[] = {"free", "offer", "winner", "account", "verify", "click", "price", "money",
                                 "urgent", "lottery", "bank", "password", "invoice", "delivery", "prize"};
    std::string list;
    for (int i = 0; i < 1000; ++i) {
        std::string name = "p" + std::to_string(i);
        const char *seq = k_sequences[i % 8];
        const char *word = words[i % 15];
        switch (i % 5) {
            case 0:
                // For i = 0 this writes C1,p0,subject,*,\bfree\s+(\w+) as the line.
                list += "C1," + name + "," + seq + ",*,\\b" + word + "\\s+(\\w+)\n";
                break;
            case 1:
                // A literal made of a word and a digit, such as offer1 for i = 1. The message
                // built below has no such pair in its text, so these parsers add search work
                // without a match there.
                list += "C1," + name + "," + seq + ",bm=i," + word + std::to_string(i % 7) + "\n";
                break;
            case 2:
                list += "C4," + name + "," + seq + ",max=3," + word + "[a-z]{2,8}\\d\n";
                break;
            case 3:
                // The condition names the parser three before it. With i % 5 == 3, that is a case
                // 0 parser, already defined higher up in the list: p3 depends on p0, p8 on p5.
                list += "C1," + name + "," + seq + ",if=p" + std::to_string(i - 3) + ",(" + word + ")\n";
                break;
            default:
                list += "C2," + name + "," + seq + ",size=10~," + "https?://([a-z]+\\." + word + ")\n";
                break;
        }
    }
    return list;
}

// Fills the plain part to about 25,000 bytes and the HTML part up to about 50,000, each ending
// with the line that crosses the limit, so both kinds of sequence get real input. The boundary "b"
// in the header must match the separator lines.
std::string message_of_50k() {
    std::string m =
        "From: Offers <offers@example.org>\nTo: you@example.net\nSubject: Free offer for your account\n"
        "MIME-Version: 1.0\nContent-Type: multipart/alternative; boundary=b\n\n--b\nContent-Type: text/plain\n\n";
    std::string line = "Dear customer, verify your account at http://example.org/login to claim the prize money.\n";
    while (m.size() < 25000) m += line;
    m += "--b\nContent-Type: text/html\n\n<html><body>";
    std::string html = "<p>Click <a href=\"http://shop.example.com/deal\">here</a> for the best price today.</p>\n";
    while (m.size() < 50000) m += html;
    m += "</body></html>\n--b--\n";
    return m;
}

// Borrowed from the rule state acquired in the benchmark, so it is good only until that state is
// released.
const relish_engine *g_engine = nullptr;

// Copies of each entity's input (the entity run frees its objects when the entity is done):
// the objects with their contents, per sequence.
struct KeptInput {
    // Deques because appending to one leaves its existing elements where they are. The objects
    // view the bytes of texts, and lists point at the objects; in a growing vector they would move
    // and leave those pointers dangling, with short strings losing even their bytes, which are
    // stored inside the string object.
    std::deque<std::string> texts;
    std::deque<pinnix_object> objects;
    std::deque<std::vector<pinnix_object *>> lists;
    std::vector<std::vector<pinnix_object_sequence>> entities;
} g_kept;

// Stands in for the engine's own entity hook during one analysis: it asks for the sequences the
// engine would be given and copies them into g_kept instead of scanning them. An entity whose
// sequences can't be had is not recorded and gives false.
bool keep_input(pinnix_run *, flexproc_entity_run *entity_run) {
    pinnix_object_sequence_array input{};
    if (flexproc_engine_sequences(entity_run, 10, &input, nullptr) != 0) return false;
    std::vector<pinnix_object_sequence> entity;
    for (uint64_t i = 0; i < input.count; ++i) {
        std::vector<pinnix_object *> &list = g_kept.lists.emplace_back();
        for (uint64_t k = 0; k < input.items[i].count; ++k) {
            pinnix_object copy = *input.items[i].objects[k];
            // The fallback to "" is there because a std::string must not be built from a null
            // pointer, which an empty content may carry.
            const std::string &text = g_kept.texts.emplace_back(copy.content.data ? copy.content.data : "",
                                                                copy.content.len);
            // Points the copied object at the kept bytes, since the originals go away with the
            // entity.
            copy.content = vq_string{text.data(), text.size()};
            list.push_back(&g_kept.objects.emplace_back(copy));
        }
        const std::string &name = g_kept.texts.emplace_back(input.items[i].name.data, input.items[i].name.len);
        // Made only after the inner loop is done: push_back can move the list's storage, so an
        // earlier list.data() might be stale.
        entity.push_back(pinnix_object_sequence{vq_string{name.data(), name.size()}, list.data(), list.size()});
    }
    g_kept.entities.push_back(entity);
    flexproc_engine_sequences_free(&input);
    return true;
}

void BM_RelishScan1000Parsers(benchmark::State &state) {
    if (!engines_install_all()) return state.SkipWithError("start-up failed");
    pinnix_instance *instance = pinnix_instance_new();
    std::string list = parser_list();
    vq_string text{list.data(), list.size()};
    if (pinnix_instance_load_list(instance, pinnix_list_type_find("rplv2"), false, &text, nullptr, nullptr) != 0)
        return state.SkipWithError("the parser list did not load");
    pinnix_rule_state *rules = pinnix_instance_acquire_state(instance);
    g_engine = static_cast<const relish_engine *>(pinnix_rule_state_engine_data(rules, PINNIX_RUNTIME_RELISH)->data);

    const pinnix_run_hooks keep = {.entity = keep_input};
    // Puts keep_input in place of the engine's hook for the single analysis below. The hook table
    // is a local, so the real hooks have to be back before this function returns.
    pinnix_run_record_install(PINNIX_ENGINE_RELISH, &keep);
    pinnix_analyzer *analyzer = pinnix_analyzer_new(instance);
    std::string message = message_of_50k();
    vq_string m{message.data(), message.size()};
    // The library can enter this function several times while it settles on an iteration count.
    // Without the reset, the entities of earlier entries would pile up and be scanned again.
    g_kept = KeptInput{};
    // Run once, outside the timed loop, only to fill g_kept through the hook.
    pinnix_analyze(analyzer, &m, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);

    uint64_t hits = 0;
    for (auto _ : state) {
        for (std::vector<pinnix_object_sequence> &in : g_kept.entities) {
            pinnix_object_sequence_array array{in.data(), in.size()};
            relish_scan *scan = relish_scan_begin(g_engine, &array, nullptr);
            relish_match match;
            while (relish_scan_next(scan, &match)) {
                ++hits;
                // Each match taken from the scan is released before the next one is asked for.
                relish_match_release(&match);
            }
            relish_scan_end(scan);
        }
    }
    // Counts the bytes of the message, not of the sequences scanned. Several sequences are drawn
    // from the same text, so the engine's raw throughput is a different number.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * message.size()));
    // Divides the total by the iterations, giving matches per scan; this should stay the same from
    // run to run and shows when a change alters what is matched.
    state.counters["hits"] = benchmark::Counter(static_cast<double>(hits) / static_cast<double>(state.iterations()));
    pinnix_analyzer_free(analyzer);
    engines_install_all();  // the real hook back
    pinnix_rule_state_release(rules);
    pinnix_instance_free(instance);
}
BENCHMARK(BM_RelishScan1000Parsers)->Unit(benchmark::kMillisecond);

}  // namespace
