// The loader's reporting services: absent members do nothing, installed ones are called, null
// empties the table.
#include "updates/hs_loader_services.h"

#include <gtest/gtest.h>

namespace {

// Swaps the process-wide service table between empty and full and watches what the wrapper
// functions do. The stubs below record their arguments in these globals and each adds one to
// g_calls, so a single counter shows both that nothing ran and that everything did.
int g_calls = 0;
stats_transfer_ctx g_ctx{};
uint32_t g_number = 0, g_value = 0;

void set_context(const stats_transfer_ctx *ctx) {
    g_ctx = *ctx;
    ++g_calls;
}
int start_thread() {
    ++g_calls;
    return 1;
}
void ring_free() {
    ++g_calls;
}
void counter_set(uint32_t number, uint32_t value) {
    g_number = number;
    g_value = value;
    ++g_calls;
}

TEST(HsLoaderServices, AbsentMembersDoNothingAndInstalledOnesAreCalled) {
    hs_loader_services_install(nullptr);
    stats_transfer_ctx ctx{0, 42};
    hs_loader_stats_set_loader_context(&ctx);
    // Without a table the start reports 0, which tells it apart from the stub's 1.
    EXPECT_EQ(hs_loader_sigtrack_start_thread(), 0);
    hs_loader_stats_log_ring_free();
    hs_loader_stats_counter_set(1, 2);
    EXPECT_EQ(g_calls, 0);

    // Static storage keeps the table valid for as long as it may stay installed.
    static const hs_loader_services kAll{
        .stats_set_loader_context = set_context,
        .sigtrack_start_thread = start_thread,
        .stats_log_ring_free = ring_free,
        .stats_counter_set = counter_set,
    };
    hs_loader_services_install(&kAll);
    hs_loader_stats_set_loader_context(&ctx);
    EXPECT_EQ(g_ctx.budget, 42);
    EXPECT_EQ(hs_loader_sigtrack_start_thread(), 1);
    hs_loader_stats_log_ring_free();
    hs_loader_stats_counter_set(31, 7);
    EXPECT_EQ(g_number, 31u);
    EXPECT_EQ(g_value, 7u);
    // One call per stub; the earlier calls on the empty table added none.
    EXPECT_EQ(g_calls, 4);

    // The table outlives the test, so it is emptied again.
    hs_loader_services_install(nullptr);
    EXPECT_EQ(hs_loader_services_current()->stats_counter_set, nullptr);
}

}  // namespace
