/*
 * Exercises settings shared by several threads: the replaceable set of invisible code points, and
 * the unanchored switch that has a process-wide value and one per analysis. The first test swaps
 * sets while readers look up a code point that both sets contain. The second uses latches to force
 * one order of steps between two analyses, so its result does not depend on scheduling.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "analysis/url_extract.h"
#include "analysis/url_settings.h"

namespace {

// No caller frees the array: each passes it on to url_invisibles_install, with a count that must
// match the list by hand.
uint32_t *make_set(std::initializer_list<uint32_t> cps) {
    uint32_t *a = static_cast<uint32_t *>(malloc(cps.size() * sizeof(uint32_t)));
    size_t i = 0;
    for (uint32_t cp : cps) a[i++] = cp;
    return a;
}

size_t count_urls(const std::string &text) {
    size_t n = 0;
    auto count = [](const url_match *, const url_found_context *, void *user) -> uint32_t {
        ++*static_cast<size_t *>(user);
        return 0;
    };
    EXPECT_EQ(url_extract(text.data(), text.size(), URL_EXTRACT_TEXT, 0, false, count, &n), 0);
    return n;
}

// Readers always see a whole set: one that holds U+200B, never a freed or half-installed one.
TEST(UrlSettingsThreads, InstallWhileReading) {
    std::atomic<bool> stop{false};
    std::atomic<int> misses{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                if (!url_is_invisible(0x200B)) misses.fetch_add(1);
                // Only one of the two sets holds 0x41, so either answer is right and the result is
                // ignored.
                url_is_invisible(0x41);
            }
        });
    }
    for (int i = 0; i < 2000; ++i) {
        if (i % 2) {
            ASSERT_TRUE(url_invisibles_install(make_set({0x41, 0x200B, 0xFEFF}), 3));
        } else {
            ASSERT_TRUE(url_invisibles_install(make_set({0x10FFFF, 0x200B}), 2));
        }
    }
    stop = true;
    for (std::thread &t : readers) t.join();
    EXPECT_EQ(misses.load(), 0);
    ASSERT_TRUE(
        url_invisibles_install(make_set({0x00AD, 0x180E, 0x200B, 0x200C, 0x2060, 0x2063, 0xFEFF}), 7));
}

// Each analysis keeps its own unanchored value; a "url" answer inside one analysis sets the
// process-wide value and that analysis's own, never another running analysis's.
TEST(UrlSettingsThreads, UnanchoredIsPerAnalysis) {
    const std::string text = "visit a.b/x today";
    url_set_unanchored(false);
    std::latch begun(2);
    std::latch first_set(1);
    std::latch checked(1);
    // Each starting value is the opposite of the expected one, so a step that never ran fails the
    // checks.
    bool first_sees = false, second_sees = true, second_later = false;
    size_t first_urls = 0, second_urls = 1;

    std::thread first([&] {
        url_unanchored_analysis_begin();
        begun.count_down();
        begun.wait();
        url_set_unanchored(true);
        first_sees = url_unanchored_get();
        first_urls = count_urls(text);
        first_set.count_down();
        // Keeps this analysis open until the second thread has made all its reads, including those
        // of its next analysis.
        checked.wait();
        url_unanchored_analysis_end();
    });
    std::thread second([&] {
        url_unanchored_analysis_begin();
        begun.count_down();
        // Needs no wait on begun: first_set opens only after both analyses have begun.
        first_set.wait();
        second_sees = url_unanchored_get();
        second_urls = count_urls(text);
        url_unanchored_analysis_end();
        url_unanchored_analysis_begin();  // the next message starts from the process-wide value
        second_later = url_unanchored_get();
        url_unanchored_analysis_end();
        checked.count_down();
    });
    first.join();
    second.join();
    EXPECT_TRUE(first_sees);
    EXPECT_EQ(first_urls, 1u);
    EXPECT_FALSE(second_sees);
    EXPECT_EQ(second_urls, 0u);
    EXPECT_TRUE(second_later);
    EXPECT_TRUE(url_unanchored_get());  // outside an analysis: the process-wide value
    url_set_unanchored(false);
    EXPECT_FALSE(url_unanchored_get());
}

}  // namespace
