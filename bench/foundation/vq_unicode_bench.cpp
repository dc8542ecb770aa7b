/*
 * Times normalizing UTF-8 to NFC, converting old charsets to UTF-8, turning host names into ASCII,
 * and checking UTF-8. Small run functions hold the timed loops and the benchmarks supply the text.
 * Where there is output, one buffer serves the whole loop: it is cleared before each call and
 * released once at the end. Byte rates count input, not output.
 */
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/vq_unicode.h"
#include "foundation/vq_utf8.h"

namespace {

// About n bytes made by repeating a piece of text.
std::string repeat(const std::string &piece, size_t n) {
    std::string s;
    while (s.size() < n) s += piece;
    // Cuts at a byte and not at a character, so multi-byte UTF-8 text is built from whole copies
    // instead.
    s.resize(n);
    return s;
}

const std::string kAscii = "The quick brown fox jumps over the lazy dog. 0123456789 ";
// Latin with combining marks, Cyrillic, CJK and an emoji: whole characters, 60 bytes.
const std::string kMixed =
    "Cafe\xCC\x81 na\xC3\xAFve \xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 "
    "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xF0\x9F\x98\x80 \xEF\xAC\x81 \xE2\x84\xAB ";

void run_nfc(benchmark::State &state, const std::string &text) {
    vq_string in = {text.data(), text.size()};
    vq_bytebuf out{};
    for (auto _ : state) {
        // Keeps one result from piling up behind the previous one.
        vq_bytebuf_clear(&out);
        benchmark::DoNotOptimize(vq_utf8_normalize(VQ_NFC, &in, &out));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    vq_buffer_release(&out);
}

void BM_Utf8ToNfcAscii(benchmark::State &state) {
    run_nfc(state, repeat(kAscii, 1024));
}
BENCHMARK(BM_Utf8ToNfcAscii);

void BM_Utf8ToNfcMixed(benchmark::State &state) {
    // Adds 20 whole copies of the 50-byte piece, 1000 bytes. NFC has real work here: e plus the
    // combining acute becomes one letter, and the Angstrom sign becomes the letter A with ring,
    // while the fi ligature stays.
    std::string s;
    while (s.size() + kMixed.size() <= 1024) s += kMixed;
    run_nfc(state, s);
}
BENCHMARK(BM_Utf8ToNfcMixed);

void run_charset(benchmark::State &state, const char *charset, const std::string &text) {
    vq_string name = {charset, strlen(charset)};
    // Opened once outside the loop, so the time covers conversion and not the lookup of the
    // charset.
    UConverter *cnv = vq_icu_converter_open(&name);
    if (!cnv) {
        state.SkipWithError("no converter");
        return;
    }
    vq_string in = {text.data(), text.size()};
    vq_bytebuf out{};
    for (auto _ : state) {
        vq_bytebuf_clear(&out);
        benchmark::DoNotOptimize(vq_icu_convert_to_utf8(&in, cnv, &out));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    vq_buffer_release(&out);
    vq_icu_converter_close(cnv);
}

void BM_Windows1252ToUtf8(benchmark::State &state) {
    // The bytes 93, 94 and 80 are curly quotes and the euro sign, each three bytes in UTF-8; the
    // accented letters take two.
    run_charset(state, "windows-1252",
                repeat("Caf\xE9 \x93quoted\x94 \x80 100 na\xEFve r\xE9sum\xE9 ", 1024));
}
BENCHMARK(BM_Windows1252ToUtf8);

// This charset is stateful: escape sequences switch between two-byte characters and ASCII, so the
// converter has to follow the current mode.
void BM_Iso2022JpToUtf8(benchmark::State &state) {
    // Kanji and kana runs with their escape sequences, then ASCII.
    run_charset(state, "ISO-2022-JP", repeat("\x1B$B$3$s$K$A$OF|K\\\x1B(B hello \x1B$B%F%9%H\x1B(B. ", 1024));
}
BENCHMARK(BM_Iso2022JpToUtf8);

void BM_IdnaToAscii(benchmark::State &state) {
    static const char16_t *const kHosts[] = {u"www.example.com", u"b\u00FCcher.example",
                                             u"\u043F\u0440\u0438\u043C\u0435\u0440.\u0440\u0444",
                                             u"mail.\u4F8B\u3048.jp"};
    std::vector<vq_u16string> hosts;
    // The entries point at string literals, which live for the whole program, so nothing is copied
    // or freed.
    for (const char16_t *h : kHosts) hosts.push_back({h, std::char_traits<char16_t>::length(h)});
    vq_bytebuf out{};
    size_t i = 0;
    for (auto _ : state) {
        vq_bytebuf_clear(&out);
        // Takes the four hosts in turn, so the result is an average over one plain ASCII name and
        // three that need Punycode.
        benchmark::DoNotOptimize(vq_idna_to_ascii(&hosts[i++ % hosts.size()], &out));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    vq_buffer_release(&out);
}
BENCHMARK(BM_IdnaToAscii);

void run_check(benchmark::State &state, const std::string &text) {
    for (auto _ : state) benchmark::DoNotOptimize(vq_utf8_check(text.data(), text.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_Utf8CheckAscii(benchmark::State &state) {
    run_check(state, repeat(kAscii, 64 * 1024));
}
BENCHMARK(BM_Utf8CheckAscii);

void BM_Utf8CheckMixed(benchmark::State &state) {
    // Gives 1310 whole copies, 65500 bytes, so no character is cut and the check must read to the
    // end.
    std::string s;
    while (s.size() + kMixed.size() <= 64 * 1024) s += kMixed;
    run_check(state, s);
}
BENCHMARK(BM_Utf8CheckMixed);

}  // namespace
