// Workers on several threads: each with its own flexparse instance over one kept script, and
// each choosing its own current look-alike map from shared catalogs.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "analysis/url_settings.h"
#include "engines/catalog/catalog.h"
#include "engines/flexparse/flexparse_script.h"

namespace {

// Gives threads conflicting settings at the same moment and counts the answers that belong to
// another thread. The first test runs two scripts that differ in two values, with one instance per
// thread and one context per message; the second switches catalogs through a scope object on each
// pass. Scripts and catalogs are made before the threads start and released after they are joined.
alignas(8) char g_analysis_storage[64];
pinnix_analysis *const g_analysis = reinterpret_cast<pinnix_analysis *>(g_analysis_storage);

// Only the depth and the unanchored flag vary, so these two values tell which script answered;
// both scripts return the same invisible characters.
std::string script_answering(bool unanchored, int depth) {
    return "function get_values(v, pp)\n"
           "  return { header_parse_version = 1, header_max_invalid = 2, header_name_trim = true,\n"
           "    mime_part_depth_max = " +
           std::to_string(depth) +
           ", mime_rfc822_depth_max = 2, mime_boundary_version = 1,\n"
           "    mime_param_value_clean = true, url_unanchored = " +
           (unanchored ? "true" : "false") +
           " }\n"
           "end\n"
           "function get_url_invisibles() return { 0x200B, 0x2060 } end\n";
}

// The vq_string only points at the text, which has to live until the import returns; callers may
// pass a temporary.
flexparse_fma *import(const std::string &text) {
    vq_string s = {text.data(), text.size()};
    return flexparse_import_fma(&s, false, nullptr, nullptr, nullptr);
}

TEST(WorkersThreads, EachAnalysisKeepsItsOwnScriptAnswers) {
    flexparse_fma *on = import(script_answering(true, 11));
    flexparse_fma *off = import(script_answering(false, 22));
    ASSERT_NE(on, nullptr);
    ASSERT_NE(off, nullptr);
    constexpr int kThreads = 6;
    constexpr int kMessages = 150;
    std::atomic<int> wrong{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            // Even threads use the script with true and 11, odd ones that with false and 22, so
            // neighbours always disagree.
            bool unanchored = t % 2 == 0;
            flexparse_instance *instance = flexparse_instance_new(unanchored ? on : off);
            if (!instance) {
                ++wrong;
                return;
            }
            for (int m = 0; m < kMessages; ++m) {
                // A new context per message makes the script's answers be fetched again while the
                // instance is reused.
                flexparse_context *c =
                    flexparse_context_begin(instance, g_analysis, nullptr, nullptr, nullptr, nullptr);
                mime_parse_params p{};
                if (!c || !flexparse_get_parser_params(c, &p)) {
                    ++wrong;
                    flexparse_context_end(c);
                    continue;
                }
                if (p.mime_part_depth_max != (unanchored ? 11 : 22)) ++wrong;
                // Other threads keep writing the process-wide switch; this analysis' copy stays.
                std::this_thread::yield();
                if (url_unanchored_get() != unanchored) ++wrong;
                // The result is dropped: the call is there to read the invisible set while the
                // installer replaces it.
                url_is_invisible(0x200B);
                flexparse_context_end(c);
            }
            flexparse_instance_free(instance);
        });
    }
    // Invisible-set installs racing with the readers.
    std::thread installer([&] {
        // Alternates the scripts for at most 20 installs, or until the workers are done. As both
        // name the same characters, the final set does not depend on which came last.
        for (int i = 0; i < 20 && !stop.load(); ++i)
            flexparse_install_url_invisibles(i % 2 ? on : off, nullptr, nullptr, nullptr);
    });
    for (std::thread &w : workers) w.join();
    stop = true;
    installer.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_TRUE(url_is_invisible(0x2060));
    flexparse_fma_free(on);
    flexparse_fma_free(off);
    // The switch and the invisible set are process-wide, so they are put back for tests that run
    // later in the same process.
    url_set_unanchored(false);
    static const uint32_t defaults[] = {0x00AD, 0x180E, 0x200B, 0x200C, 0x2060, 0x2063, 0xFEFF};
    // The install takes over the array, hence a heap copy that is not freed here; 7 is the number
    // of entries in defaults.
    uint32_t *copy = static_cast<uint32_t *>(malloc(sizeof(defaults)));
    memcpy(copy, defaults, sizeof(defaults));
    url_invisibles_install(copy, 7);
}

TEST(WorkersThreads, CatalogMapsAreChosenPerThread) {
    // The catalogs differ only in the slab letter, so looking up U+00C8 shows which one is
    // current.
    const std::string texts[2] = {
        "/utf8_to_ascii_slab:1\nx\n/utf8_to_ascii_table:1:0:200\nU+00C8 0 1\n",
        "/utf8_to_ascii_slab:1\ny\n/utf8_to_ascii_table:1:0:200\nU+00C8 0 1\n",
    };
    catalog_engine *catalogs[2] = {nullptr, nullptr};
    for (int i = 0; i < 2; ++i) {
        vq_string s = {texts[i].data(), texts[i].size()};
        ASSERT_EQ(catalog_import_atc(&s, &catalogs[i]), CATALOG_OK);
    }
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int m = 0; m < 500; ++m) {
                // On the same pass threads 0, 1 and 2 make three different choices, and each
                // thread changes its choice on the next pass.
                int which = (t + m) % 3;  // 0 and 1: a catalog, 2: none
                // The choice holds while scope lives, so the lookup and the copy into text come
                // before the end of the loop body. With a null catalog the built-in map answers
                // "E".
                CatalogMapScope scope(which < 2 ? catalogs[which] : nullptr);
                vq_string out{};
                bool found = vq_cpmap_lookup(0xC8, &out);
                std::string text = found ? std::string(out.data, out.len) : "<none>";
                const char *want = which == 0 ? "x" : which == 1 ? "y" : "E";
                if (text != want) ++wrong;
            }
        });
    }
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    // Only after the joins, since the scopes in the threads use these catalogs.
    catalog_deinit(catalogs[0]);
    catalog_deinit(catalogs[1]);
}

}  // namespace
