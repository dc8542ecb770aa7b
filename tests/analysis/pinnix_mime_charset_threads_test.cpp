/*
 * Runs eight threads through the same charset lookups and checks that each one sees only its own
 * cache. A thread first reads empty counters, then asks for nine names over 2000 rounds, parses
 * one parameter text and compares its counters at the end. Wrong results add to a shared atomic
 * count, which is read once after all threads have joined.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "analysis/pinnix_mime_header.h"

namespace {

// Every thread has a cache of its own: its counters start empty whatever the others did, and
// after its own work it has opened each distinct name exactly once.
TEST(MimeCharsetCacheThreads, PerThreadCaches) {
    const std::vector<std::string> names = {"utf-8",        "UTF-8",     "iso-8859-1",
                                            "windows-1252", "koi8-r",    "x-no-such-1",
                                            "x-no-such-2",  "shift_jis", "us-ascii"};
    const std::vector<bool> known = {true, true, true, true, true, false, false, true, true};
    constexpr int kThreads = 8;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The loop variable is captured by value because it changes while the threads run; the
        // rest is shared by reference and outlives them because of the joins below.
        threads.emplace_back([&, t] {
            pinnix_mime_charset_cache_stats st;
            pinnix_mime_charset_cache_get_stats(&st);
            if (st.entries != 0 || st.opens != 0 || st.hits != 0) ++failures;
            for (int round = 0; round < 2000; ++round) {
                size_t i = static_cast<size_t>(round + t) % names.size();
                vq_string v{names[i].data(), names[i].size()};
                if (pinnix_mime_charset_known(&v) != known[i]) ++failures;
            }
            // Parameters decoded under a charset go through the same cache.
            std::string text = "title*=iso-8859-1''caf%E9; name*=x-no-such-1''a";
            vq_string v{text.data(), text.size()};
            std::vector<std::string> values;
            pinnix_mime_params_parse(
                &v, nullptr,
                [](const pinnix_mime_param *p, void *user) {
                    static_cast<std::vector<std::string> *>(user)->emplace_back(p->value.data, p->value.len);
                    return true;
                },
                &values);
            if (values.size() != 2 || values[0] != "caf\xC3\xA9" || values[1] != "a") ++failures;
            pinnix_mime_charset_cache_get_stats(&st);
            if (st.opens != names.size() || st.entries != names.size()) ++failures;
            // 2000 rounds over 9 names give 9 opens and 1991 hits, and the two charsets in the
            // parameter text are already held, which makes 1993.
            if (st.hits != 2000 - names.size() + 2) ++failures;
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
