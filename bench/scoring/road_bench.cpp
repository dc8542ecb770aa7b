// Road overhead per message with no rule content, the cost of recording hits, and a message
// scored with the example lists of rules/ loaded (splash, whiplash and switchback, the chipotle
// script, every other list-driven engine and both fingerprints find something in it) at 1, 4
// and 8 threads.
#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/pinnix_analysis.h"
#include "analysis/pinnix_instance.h"
#include "config/cfg_pin.h"
#include "include/tarvik.h"
#include "scoring/engine_state.h"
#include "scoring/road.h"

namespace {

// Three benchmarks time scoring at different depths: analyse_message on a record without data,
// msgstats_record_hit against a hand-made configuration, and the exported VQ_Tarv_ScoreMessage42
// on a synthetic mail. The last needs a host table whose callbacks find the Message behind an
// opaque pointer; boot_with_rules installs it and loads the lists once per process, before any
// message is scored. The first two set up and free their result record on every pass, so that cost
// is part of their times.
void BM_RoadEmptyMessage(benchmark::State &state) {
    if (state.thread_index() == 0)
        VQ_Tarv_bootstrap_initialization("/nonexistent-tarvik", nullptr, nullptr, 0);
    // Each thread holds its pin across the whole loop, so taking it is not part of the time per
    // message.
    cfg_pin_enter();
    for (auto _ : state) {
        VQ_Tarv_MsgStats r;
        msgstats_init(&r, nullptr, 0, nullptr);
        r.mode = MSGSTATS_MODE_MESSAGE;
        analyse_message(nullptr, nullptr, nullptr, &r, 1);
        benchmark::DoNotOptimize(r.complete);
        msgstats_free(&r);
    }
    cfg_pin_leave();
}
BENCHMARK(BM_RoadEmptyMessage)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

void BM_RecordHits(benchmark::State &state) {
    auto config = std::make_unique<cfg_table_t>();
    // Settings not assigned below stay zero or null, so the result does not depend on a loaded
    // configuration.
    memset(static_cast<void *>(config.get()), 0, sizeof(cfg_table_t));
    config->score_ceiling = 1000;
    const int hits = static_cast<int>(state.range(0));
    std::vector<std::string> names;
    // The names are built before the loop, which keeps string formatting out of the measured time.
    for (int i = 0; i < hits; ++i) names.push_back("sig" + std::to_string(i));
    for (auto _ : state) {
        VQ_Tarv_MsgStats r;
        msgstats_init(&r, nullptr, 0, nullptr);
        analysis_context c{};
        c.config = config.get();
        c.record = &r;
        for (int i = 0; i < hits; ++i) {
            pinnix_signature s;
            pinnix_signature_init_texts(&s, 8, names[i].c_str(), "source text", "extra");
            // The first value cycles through 0 to 99, so hits 57 and 157 both get 57. The
            // disposition lives on the stack for one pass only, and the signature merely points at
            // it.
            pinnix_signature_disposition d{static_cast<uint32_t>(i % 100), 3, 0, 0};
            s.verdict = &d;
            msgstats_record_hit(&s, &c, nullptr);
        }
        benchmark::DoNotOptimize(r.scored_hit_count);
        msgstats_free(&r);
    }
    // The rate counts hits, not records, so the runs with 10 and 1000 hits can be compared
    // directly.
    state.SetItemsProcessed(state.iterations() * hits);
}
BENCHMARK(BM_RecordHits)->Arg(10)->Arg(100)->Arg(1000);

struct Message {
    std::string data;
    host_message_t record{};
    void *user_data = nullptr;
};

// Pointer and size are refreshed on each call, so the record follows the string even if it was
// assigned later. The string must not change while the returned record is in use.
const host_message_t *message_record(void *m) {
    auto *x = static_cast<Message *>(m);
    x->record.data = x->data.data();
    x->record.size = x->data.size();
    return &x->record;
}
void set_user_data(void *m, void *cell) {
    static_cast<Message *>(m)->user_data = cell;
}
void *get_user_data(void *m) {
    return static_cast<Message *>(m)->user_data;
}

// A file that cannot be opened gives an empty string, not an error.
std::string rules_file(const char *name) {
    std::ifstream in(std::string(TARVIK_SOURCE_DIR) + "/rules/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A version-14 host and the example lists in the engine instance (the lgl tokens before their
// ebl list; the chipotle script looks its tables and suffixes up as it runs). False when a list
// did not load.
bool boot_with_rules() {
    // Threads that arrive during the first call wait in call_once, so every caller reads the final
    // value of loaded.
    static std::once_flag once;
    static bool loaded = true;
    std::call_once(once, [] {
        static host_sdi_v14_t table{};
        table.message_record = message_record;
        table.set_user_data = set_user_data;
        table.get_user_data = get_user_data;
        TARVIK_BOOT_SDI(14, &table);
        VQ_Tarv_bootstrap_initialization("/nonexistent-tarvik", nullptr, nullptr, 0);
        const char *lists[][2] = {
            {"rplv2", "example.rplv2"}, {"csl", "cunning.csl"}, {"lgl", "eastbaysig-tokens.lgl"},
            {"ebl", "eastbaysig.ebl"},   {"wpl", "example.wpl"}, {"xrl", "example.xrl"},
            {"mfl", "example.mfl"},     {"cdfv1", "example.cdfv1"}, {"esp", "example.esp"},
            {"clfv2", "example.clfv2"}};
        for (const auto &l : lists) {
            std::string text = rules_file(l[1]);
            // The view points into text, which lives only until the end of this pass.
            vq_string t{text.data(), text.size()};
            // The load stands on the left of &&, so the remaining lists are still loaded after one
            // has failed, while a single failure keeps the result false.
            loaded = pinnix_instance_load_list(engine_instance.load(), pinnix_list_type_find(l[0]), false, &t,
                                               nullptr, nullptr) == PINNIX_LOAD_OK &&
                     loaded;
        }
    });
    return loaded;
}

std::string rules_message() {
    std::string exe(0x400, '\0');
    exe[0] = 'M';
    exe[1] = 'Z';
    // Byte 20 is the initial instruction pointer of the DOS header. The header size and code
    // segment fields are zero, so execution starts at file offset 0x40.
    exe[20] = 0x40;  // no PE headers: the code at offset 64
    const char code[] = "\x55\x8b\xec\x33\xc0\x40\x5d\xc3";
    memcpy(&exe[64], code, sizeof code - 1);
    std::string b64;
    static const char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Base64 by hand, three bytes to four characters: 'M', 'Z', 0 becomes "TVoA". The 1024 bytes
    // make 341 full groups and one single byte, which ends in "==".
    for (size_t i = 0; i < exe.size(); i += 3) {
        uint32_t v = (static_cast<unsigned char>(exe[i]) << 16) |
                     (i + 1 < exe.size() ? static_cast<unsigned char>(exe[i + 1]) << 8 : 0) |
                     (i + 2 < exe.size() ? static_cast<unsigned char>(exe[i + 2]) : 0);
        b64 += k[(v >> 18) & 63];
        b64 += k[(v >> 12) & 63];
        b64 += i + 1 < exe.size() ? k[(v >> 6) & 63] : '=';
        b64 += i + 2 < exe.size() ? k[v & 63] : '=';
        // A line is 76 characters plus CRLF, 78 in all, so breaks fall when the size reaches 76,
        // 154 and so on. Groups add four characters and 76 is a multiple of four, so the test
        // cannot step over a break.
        if (b64.size() % 78 == 76) b64 += "\r\n";
    }
    std::string text;
    while (text.size() < 8192)
        text += "Claim now your prize, it is free! Lottery winner.\r\nSend a wire transfer today.\r\n"
                "Click here: http://claims.example.net/form to verify your account.\r\n"
                "The story: http://news.example.com/articles?id=1234\r\n";
    // The text block ends in CRLF, so the second "--b1" starts its own line as MIME requires. The
    // Received lines run from the newest hop to the oldest.
    return "Received: from relay.example.org ([10.0.0.5]) by mx.example.org; Mon, 1 Jan 2024 10:00:01 +0000\r\n"
           "Received: from out.sender.com (out.sender.com [198.2.3.4]) by relay.example.org; "
           "Mon, 1 Jan 2024 10:00:00 +0000\r\n"
           "From: Lottery Office <office@prize-example.com>\r\nTo: b@example.com\r\n"
           "Subject: Urgent: $1,000,000 - An unbelievable offer\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
           "--b1\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n" +
           text +
           "--b1\r\nContent-Type: application/octet-stream; name=\"setup.exe\"\r\n"
           "Content-Transfer-Encoding: base64\r\n\r\n" +
           b64 + "\r\n--b1--\r\n";
}

void BM_RoadExampleRules(benchmark::State &state) {
    if (!boot_with_rules()) {
        state.SkipWithError("an example list did not load");
        return;
    }
    // Each thread has its own Message, so the record and the user data cell that the callbacks
    // touch are not shared.
    Message m;
    m.data = rules_message();
    for (auto _ : state) {
        int score = 0;
        char *header = nullptr;
        VQ_Tarv_Result *result = nullptr;
        VQ_Tarv_ScoreMessage42(&m, nullptr, nullptr, nullptr, m.data.data(), static_cast<uint32_t>(m.data.size()),
                               50, &score, &header, &result);
        benchmark::DoNotOptimize(score);
        // Both outputs are released inside the loop, so the measured time includes freeing them.
        VQ_Tarv_Free(header);
        VQ_Tarv_Free_Result(result);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(m.data.size()));
    state.SetLabel("messages");
}
BENCHMARK(BM_RoadExampleRules)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace
