// Whitelist checks reading the local sets while commits replace them and reload the file.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "config/whitelist/wl_local.h"

namespace {

constexpr uint32_t kUD[] = {CFE_SRC_USER, CFE_SRC_DEFAULT, 0};

// Three readers walk the current set over and over while this thread commits 200 replacements, so
// a set that changed or was freed in mid-read would show up as a wrong count or a bad pattern.
TEST(WlLocalThreads, ReadersSeeWholeSetsWhileCommitsReplaceThem) {
    char tmpl[] = "/tmp/wl_threads_XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    {
        std::ofstream out(dir + "/whitelist.cfg");
        out << "type=body;regex=needle\ntype=body;regex=other\ntype=host;address=10.1\n";
    }
    cfe_param_t row{53,    "whitelist", WL_LOAD_FROM_FILE, "WL", cfg_whitelist_handler, kUD,
                    0x144, 0,           nullptr,           0};
    cfg_table_t table{};
    table.config_dir = dir.data();

    std::atomic<bool> stop{false};
    std::atomic<long> hits{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            const vq_string subject{"a haystack with a needle in it", 30};
            while (!stop.load()) {
                const wl_local_sets_t *s = wl_local_read_begin();
                ASSERT_NE(s, nullptr);
                // Both commits below give two body patterns and one address block.
                if (s->body.count != 0) {
                    EXPECT_EQ(s->body.count, 2u);
                    for (uint32_t i = 0; i < s->body.count; ++i)
                        if (vq_regex_match(s->body.patterns[i], &subject, 0, 0, nullptr, nullptr, nullptr))
                            ++hits;
                }
                wl_local_read_end();
            }
        });
    }
    for (int i = 0; i < 200; ++i) {
        cfe_parse_req_t req{};
        // Even passes commit inline text and odd ones the file, so pass 199 leaves the file's
        // rules in place. In either set one of the two patterns matches the subject.
        req.value = i % 2 ? "::loadfromfile::"
                          : "type=body;regex=NEEDLE\ntype=body;regex=x\ntype=host;address=10.2\n";
        req.live = 1;
        char error[CFE_ERROR_SIZE];
        EXPECT_EQ(cfg_whitelist_handler(CFE_PARSE, &row, &table, &req, error, sizeof error), 0);
        std::free(req.normalised);
    }
    // The last commit loaded the file, whose patterns the readers match; give them a moment.
    for (int wait = 0; wait < 500 && hits.load() == 0; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop = true;
    // The readers must be joined before the shutdown call, while the sets they read still exist.
    for (auto &r : readers) r.join();
    EXPECT_GT(hits.load(), 0);
    wl_local_shutdown();
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
}

}  // namespace
