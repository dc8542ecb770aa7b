// The loader's statistics link: report texts become counter numbers; nothing is counted
// before the loader is initialised, after the statistics stopped, or for an unknown text.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "scoring/scoring_services.h"
#include "updates/hs_loader.h"
#include "updates/hs_loader_mu.h"
#include "updates/hs_loader_services.h"
#include "updates/mu_source.h"

namespace {

// Additions and settings go to separate lists, so a text sent through the wrong service function
// would show up in the wrong one.
std::vector<std::pair<uint32_t, uint32_t>> g_added, g_set;

void add(uint32_t number, uint32_t amount) {
    g_added.emplace_back(number, amount);
}
void set(uint32_t number, uint32_t value) {
    g_set.emplace_back(number, value);
}

TEST(HsLoaderCount, NamesBecomeNumbersWhileTheLoaderCounts) {
    static const scoring_services kScoring{.stats_counter_add = add};
    static const hs_loader_services kLoader{.stats_counter_set = set};
    scoring_services_install(&kScoring);
    hs_loader_services_install(&kLoader);
    // The locks are made before the first call that counts.
    hs_loader_make_locks();
    hs_loader *l = hs_loader_get();

    hs_loader_count("successful complete signature micro-update downloads from network", 1);
    // Both services are already installed, so an empty list shows that the loader itself held the
    // count back.
    EXPECT_TRUE(g_added.empty());

    // Clearing the flag and then taking a snapshot brings the loader to the state in which it
    // counts.
    l->stats_stopped = 0;
    mu_registry_snapshot(l);
    hs_loader_count("successful complete signature micro-update downloads from network", 1);
    hs_loader_count("failed other micro-update file downloads from disk", 2);
    hs_loader_count("failed decoding or parsing checksum file", 1);
    hs_loader_count("scored message", 1);
    hs_loader_count(nullptr, 1);
    hs_loader_stats_set("duration of last incremental signatures micro-update download", 17);
    // Three entries for five calls: the unknown text and the null one add nothing. The amount
    // passes through unchanged, as the 2 beside counter 18 shows.
    EXPECT_EQ(g_added, (std::vector<std::pair<uint32_t, uint32_t>>{{2, 1}, {18, 2}, {35, 1}}));
    EXPECT_EQ(g_set, (std::vector<std::pair<uint32_t, uint32_t>>{{34, 17}}));
    EXPECT_EQ(hs_loader_counter_number("average duration of last incremental signatures micro-update download over last hour"),
              32u);
    // Zero is the answer for a text that has no loader counter.
    EXPECT_EQ(hs_loader_counter_number("scored ip"), 0u);

    hs_loader_stop_counting();
    hs_loader_count("successful complete signature micro-update downloads from network", 1);
    hs_loader_stats_set("duration of last complete signatures micro-update download", 3);
    // The sizes are as before, so stopping holds back both adding and setting.
    EXPECT_EQ(g_added.size(), 3u);
    EXPECT_EQ(g_set.size(), 1u);

    mu_registry_teardown(l);
    // The loader object is shared by the process, so the flag is cleared and the services are
    // taken out for whatever test runs next.
    l->stats_stopped = 0;
    scoring_services_install(nullptr);
    hs_loader_services_install(nullptr);
}

}  // namespace
