// One whiplash engine and one splash engine shared by several threads: every thread's scans
// and trace walks give the same results as a single thread.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "analysis/pinnix_frontend.h"
#include "engines/splash/splash.h"
#include "engines/whiplash/whiplash.h"

namespace {

// Turns a whiplash scan and a splash walk into strings, so that a whole result can be compared
// with one equality test. The main thread installs the encoding hook, imports the lists and
// records the wanted strings; four threads then repeat both calls 200 times on the same engine
// pointers. Setup ends before the first thread starts, and teardown waits for the joins.
const char k_content[] =
    "<a href=\"http://www.example.com/go/AbC\">x</a> see shop.example.co.uk and http://0xC0A80101/ "
    "&#104;ttp://mail.example.org/";
const char k_trace[] =
    "Received: from in.example.org ([10.0.0.5]) by mx.example.net\r\n"
    "Received: from out.sender.com (out.sender.com [198.2.3.4]) by in.example.org\r\n\r\n";

// The engine pointer comes by value, so &e is the address of a local copy and threads share the
// engine but not the pointer variable.
std::string scan_all(whiplash_engine *e) {
    std::string out;
    whiplash_scan *s = nullptr;
    if (!whiplash_scan_begin(&e, &s, k_content, sizeof k_content - 1, true)) return "begin failed";
    char sig[17], name[1025];
    uint32_t kind;
    uint8_t flags;
    const char *span;
    size_t n;
    while (whiplash_scan_next(&e, s, sig, sizeof sig, name, sizeof name, &kind, &flags, &span, &n) == 1)
        out += std::string(sig) + " " + name + "\n";
    whiplash_scan_end(&e, s);
    return out;
}

std::string walk(splash_engine *e) {
    char signature[25] = {0}, address[16] = {0};
    uint32_t hop = 0;
    int r = splash_len(&e, nullptr, k_trace, sizeof k_trace - 1, signature, address, nullptr, nullptr, &hop);
    return std::to_string(r) + " " + address + " " + signature + " " + std::to_string(hop);
}

void encode_v4(uint32_t address, sigstore_ip_text_t *out) {
    out->text.len = static_cast<size_t>(snprintf(out->buf, sizeof out->buf, "v4-%08x", address));
}

}  // namespace

TEST(WhiplashSplashThreads, SharedEnginesGiveTheSameResults) {
    static const pinnix_frontend_hooks hooks{.encode_ipv4 = encode_v4};
    pinnix_frontend_install(&hooks);
    whiplash_engine *w = nullptr;
    ASSERT_TRUE(whiplash_init(&w));
    ASSERT_EQ(whiplash_import_wpl(&w, strdup("rtld=.uk&add=3\ndom=.com\ndom=.org\ndom=.co.uk\ndpl multimatch=1\n"), free), 1);
    ASSERT_EQ(whiplash_import_xrl(&w, "2, .example.com, 1, /go/(.+)\n"), 1);
    splash_engine *s = nullptr;
    ASSERT_EQ(splash_init(&s, nullptr, nullptr), 1);
    const std::string want_scan = scan_all(w), want_walk = walk(s);
    // Fixed expectations first: if both calls failed the same way everywhere, comparing threads
    // with the main thread alone would still pass.
    ASSERT_NE(want_scan.find("example.com/AbC"), std::string::npos) << want_scan;
    ASSERT_EQ(want_walk, "1 198.2.3.4 v4-c6020304 2");
    std::vector<std::thread> threads;
    // One counter per thread, sized before the threads start and read after the joins, so no
    // atomic is needed.
    std::vector<int> mismatches(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i)
                if (scan_all(w) != want_scan || walk(s) != want_walk) ++mismatches[t];
        });
    for (std::thread &t : threads) t.join();
    for (int m : mismatches) EXPECT_EQ(m, 0);
    whiplash_deinit(&w);
    splash_deinit(&s);
    pinnix_frontend_install(nullptr);
}
