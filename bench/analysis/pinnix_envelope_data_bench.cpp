/*
 * Times decoding and encoding of envelope data with ten recipients, and decoding of key-value
 * lists of 10, 1,000 and 50,000 entries. Each benchmark installs the same fixed keys before it
 * encodes anything. The decode benchmarks produce their input text once, before the loop, and free
 * each decoded result inside it, so that release is part of the time.
 */
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "analysis/pinnix_envelope_data.h"
#include "analysis/pinnix_keys.h"
#include "analysis/pinnix_kv_data.h"

namespace {

void install_keys() {
    pinnix_keys k;
    // The bytes depend on the index alone, so each run works with the same keys; the cast keeps
    // the low eight bits, so 264 would become 8.
    for (size_t i = 0; i < PINNIX_KEY_SIZE; ++i) {
        k.kv_data[i] = static_cast<uint8_t>(i * 11);
        k.envelope[i] = static_cast<uint8_t>(i * 13);
    }
    pinnix_keys_install(&k);
}

std::string ten_recipient_envelope(bool plain) {
    install_keys();
    pinnix_sockaddr_v6 sa{23, 0, 0, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x25}, 0};
    std::vector<std::string> texts;
    for (int i = 0; i < 10; ++i) texts.push_back("recipient" + std::to_string(i) + "@customer.example.com");
    std::vector<char *> rcpts;
    // The pointers are taken after texts is complete, because a later push_back could move the
    // strings and leave them dangling.
    for (std::string &t : texts) rcpts.push_back(t.data());
    rcpts.push_back(nullptr);
    char helo[] = "mail-out.sender.example.net";
    char host[] = "mail-out.sender.example.net";
    char from[] = "bounces+12345-abcdef@sender.example.net";
    // The structure points at locals of this function, so it has to be encoded before the function
    // returns.
    pinnix_envelope_data env{&sa, 23, helo, from, host, 10, rcpts.data()};
    char *text = nullptr;
    pinnix_envelope_encode(&env, &text, plain, plain ? 0 : 120);
    // A null text becomes an empty string, because constructing std::string from null is
    // undefined.
    std::string s = text ? text : "";
    free(text);
    return s;
}

void BM_EnvelopeDecode(benchmark::State &state) {
    bool plain = state.range(0) != 0;
    std::string text = ten_recipient_envelope(plain);
    for (auto _ : state) {
        pinnix_envelope_data *env = nullptr;
        int rc = pinnix_envelope_decode(text.c_str(), &env, plain);
        benchmark::DoNotOptimize(rc);
        pinnix_envelope_data_free(&env);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_EnvelopeDecode)->Arg(0)->Arg(1)->ArgName("plain");

void BM_EnvelopeEncode(benchmark::State &state) {
    install_keys();
    pinnix_sockaddr_v4 sa{2, 0, {198, 51, 100, 7}, {}};
    char r[] = "someone@example.com";
    // One address stands for all ten recipients, and the null entry closes the list as in the
    // decode input.
    char *rcpts[] = {r, r, r, r, r, r, r, r, r, r, nullptr};
    char helo[] = "client.example.net";
    pinnix_envelope_data env{&sa, 2, helo, helo, helo, 10, rcpts};
    for (auto _ : state) {
        char *text = nullptr;
        benchmark::DoNotOptimize(pinnix_envelope_encode(&env, &text, false, 120));
        free(text);
    }
}
BENCHMARK(BM_EnvelopeEncode);

void BM_KvDataDecode(benchmark::State &state) {
    install_keys();
    pinnix_kv_data *list = nullptr;
    pinnix_kv_data_new(&list);
    for (int64_t i = 0; i < state.range(0); ++i) {
        std::string name = "item" + std::to_string(i);
        // Odd entries hold a number with null text and even ones a 15-character text: item0 is
        // text, item1 is the number 1.
        if (i % 2)
            pinnix_kv_data_set(list, name.c_str(), nullptr, static_cast<int32_t>(i));
        else
            pinnix_kv_data_set(list, name.c_str(), "some value text", 15);
    }
    char *text = pinnix_kv_data_encode(list);
    // The loop needs just the encoded text, so the source list can go now.
    pinnix_kv_data_free(list);
    size_t len = text ? strlen(text) : 0;
    for (auto _ : state) {
        pinnix_kv_data *back = pinnix_kv_data_decode(text, len);
        benchmark::DoNotOptimize(back);
        pinnix_kv_data_free(back);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
    free(text);
}
BENCHMARK(BM_KvDataDecode)->Arg(10)->Arg(1000)->Arg(50000);

}  // namespace
