// Generations under concurrency: readers borrow and return while a committer publishes, a pinned
// reader keeps its generation through many commits, and the report and dump run alongside.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "config/cfe_engine.h"
#include "foundation/vq_safestr.h"
#include "tests/config/cfe_support.h"

using namespace cfe_test;

namespace {

// Runs commits on the main thread while other threads borrow generations, and checks that what
// they hold is whole and does not change. pair_handler writes one committed value into four
// fields, and consistent() tests that the four still agree, so a half-written or freed generation
// shows up. Readers count problems in atomics, which the main thread checks after joining them.
// Each test stops the engine only once its threads have ended and its own borrows are returned.
constexpr uint32_t kUFD[] = {CFE_SRC_USER, CFE_SRC_FILE, CFE_SRC_DEFAULT, 0};

// Stores one value twice, as text and as number, so a reader can tell a torn generation.
cfe_result pair_handler(int kind, const cfe_param_t *, cfg_table_t *table, cfe_parse_req_t *req, char *,
                        size_t) {
    switch (kind) {
        case CFE_PARSE: {
            // The table may already hold strings from an earlier value, and they would leak if
            // simply overwritten.
            free(table->customer_id);
            free(table->mu_hostname);
            table->customer_id = vq_strdup(req->value);
            table->mu_hostname = vq_strdup(req->value);
            table->mu_port = static_cast<uint32_t>(strtoul(req->value, nullptr, 10));
            table->https_port = table->mu_port;
            return CFE_OK;
        }
        case CFE_RESET:
            free(table->customer_id);
            free(table->mu_hostname);
            // The pointers must be cleared, because a later parse or reset frees them again.
            table->customer_id = table->mu_hostname = nullptr;
            table->mu_port = table->https_port = 0;
            return CFE_OK;
        // The strings are duplicated so that each generation owns its own and can be freed alone.
        // The destination's old pointers are overwritten without a free, so it must arrive without
        // strings.
        case CFE_COPY:
            req->dest->customer_id = vq_strdup(table->customer_id);
            req->dest->mu_hostname = vq_strdup(table->mu_hostname);
            req->dest->mu_port = table->mu_port;
            req->dest->https_port = table->https_port;
            return CFE_OK;
        default:
            return CFE_OK;
    }
}

cfe_param_t g_rows[] = {
    {1, "pair key", "0", "CORE", pair_handler, kUFD, 0, 0, nullptr, 0},
    {2, "other key", nullptr, "CORE", cfe_text_handler, kUFD, 0, 0, nullptr, 0},
};

// Whole means either nothing set at all, or two equal texts and two equal ports whose decimal form
// is that text. "12" with 12 passes; a text such as "012" would not, so the tests commit plain
// decimals.
bool consistent(const cfg_table_t *t) {
    if (!t->customer_id) return !t->mu_hostname && t->mu_port == 0 && t->https_port == 0;
    return t->mu_hostname && strcmp(t->customer_id, t->mu_hostname) == 0 && t->mu_port == t->https_port &&
           std::to_string(t->mu_port) == t->customer_id;
}

TEST(ConfigGenerationsThreads, ReadersSeeWholeGenerationsWhileCommitsPublish) {
    ASSERT_EQ(cfe_engine_start(g_rows, 2, "/d", '/'), 0);
    ASSERT_EQ(commit_one(CFE_SRC_USER, "pair key", "1").result, CFE_OK);

    cfg_table_t *pinned = nullptr;
    // Held across all the commits below, so this generation has to survive while newer ones
    // replace it.
    ASSERT_EQ(cfg_table_borrow(&pinned), 0);
    const uint32_t pinned_id = pinned->cfgid;

    constexpr int kCommits = 300;
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::atomic<int> backwards{0};
    std::atomic<long> borrows{0};
    std::atomic<int> started{0};

    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            uint32_t last_id = 0;
            bool first = true;
            while (!done.load(std::memory_order_acquire)) {
                cfg_table_t *t = nullptr;
                if (cfg_table_borrow(&t) != 0) {
                    // A failed borrow is counted as torn, so it fails the test instead of just
                    // ending the reader.
                    torn++;
                    break;
                }
                if (!consistent(t)) torn++;
                // Equal numbers are fine, since a reader can borrow the same generation twice
                // between commits; only a smaller one is wrong.
                if (t->cfgid < last_id) backwards++;
                last_id = t->cfgid;
                cfg_table_return(t);
                borrows++;
                if (first) started++;
                first = false;
            }
        });
    }
    std::thread reporter([&] {
        while (!done.load(std::memory_order_acquire)) {
            vq_strbuilder *b = vq_strbuilder_new(nullptr, 0);
            if (cfe_report_sources(b, 63) != 0) torn++;
            vq_strbuilder_free(b);
            cfe_dump_table(HOST_LOG_DEBUG);
        }
    });
    // On a loaded machine the commits could all be done before any reader has borrowed once.
    while (started.load() < 4) std::this_thread::yield();
    // Commits the values 2 to 301. Each makes one generation, so the number ends 300 above the
    // pinned one and the text ends as "301".
    for (int i = 2; i < 2 + kCommits; ++i) {
        std::string value = std::to_string(i);
        Outcome o = commit_one(CFE_SRC_USER, "pair key", value.c_str(), false);
        ASSERT_EQ(o.result, CFE_OK);
    }
    // The release pairs with the acquire loads in the loops, which then finish their current pass
    // and return what they borrowed.
    done.store(true, std::memory_order_release);
    for (std::thread &t : readers) t.join();
    reporter.join();

    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(backwards.load(), 0);
    EXPECT_GT(borrows.load(), 0);
    // The pinned generation was never swept or changed.
    EXPECT_EQ(pinned->cfgid, pinned_id);
    EXPECT_STREQ(pinned->customer_id, "1");
    EXPECT_TRUE(consistent(pinned));
    cfg_table_return(pinned);

    cfg_table_t *now = nullptr;
    ASSERT_EQ(cfg_table_borrow(&now), 0);
    EXPECT_EQ(now->cfgid, pinned_id + kCommits);
    EXPECT_EQ(std::string(now->customer_id), std::to_string(1 + kCommits));
    int32_t refs = -1;
    vq_sem_getvalue(now->references, &refs);
    // The semaphore counts the borrows: with this one as the only holder, the readers and the
    // reporter have returned all of theirs.
    EXPECT_EQ(refs, 1);
    cfg_table_return(now);
    cfe_engine_stop();
}

TEST(ConfigGenerationsThreads, ManyPinnedReadersOutliveCommits) {
    ASSERT_EQ(cfe_engine_start(g_rows, 2, "/d", '/'), 0);
    constexpr int kThreads = 8;
    constexpr int kRounds = 50;
    std::atomic<int> bad{0};
    // Holds the threads back until all eight exist, so their rounds overlap with the commits.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int r = 0; r < kThreads; ++r) {
        threads.emplace_back([&] {
            while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
            for (int i = 0; i < kRounds; ++i) {
                // This can run before the first commit, so starting the engine must already
                // provide a generation; its null texts and zero ports count as consistent.
                cfg_table_t *t = nullptr;
                if (cfg_table_borrow(&t) != 0) {
                    bad++;
                    return;
                }
                uint32_t id = t->cfgid;
                std::string before = t->customer_id ? t->customer_id : "";
                // Gives the committer a chance to publish between the two reads of the same
                // pointer. The text must stay equal although the generation may no longer be the
                // current one.
                std::this_thread::yield();
                std::string after = t->customer_id ? t->customer_id : "";
                if (before != after || t->cfgid != id || !consistent(t)) bad++;
                cfg_table_return(t);
            }
        });
    }
    go.store(true, std::memory_order_release);
    for (int i = 1; i <= 200; ++i) {
        std::string value = std::to_string(i);
        ASSERT_EQ(commit_one(CFE_SRC_USER, "pair key", value.c_str(), false).result, CFE_OK);
    }
    // Every borrow is returned by the time the threads are joined, which has to come before the
    // engine stops.
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(bad.load(), 0);
    cfe_engine_stop();
}

}  // namespace
