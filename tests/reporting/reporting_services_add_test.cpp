// The reporting library's members of the scoring services, added to a table filled by others.
#include "reporting/reporting_services.h"

#include <gtest/gtest.h>

#include "reporting/statistics/stats_log_ring.h"
#include "reporting/statistics/stats_period.h"
#include "reporting/statistics/stats_reporter.h"
#include "scoring/checks/single_gene.h"
#include "scoring/scoring_services.h"
#include "updates/hs_loader_services.h"

namespace {

// Calls reporting_services_add on zeroed tables and compares the function pointers it leaves
// there, with this stub serving only as a recognisable address. The tables are filled
// independently, so a test may pass null for those it does not look at. The last test goes further
// and installs the tables through reporting_register_services, which is why it must uninstall them
// at its end.
char *os_info() {
    return nullptr;
}

TEST(ReportingServices, AddsItsMembersAndKeepsTheOthers) {
    scoring_services s{};
    // Set before the call, to show that a member belonging to another library survives it.
    s.os_info_string = os_info;
    single_gene_services g{};
    reporting_services_add(&s, &g);
    EXPECT_EQ(s.stats_log_ring_init, stats_log_ring_init);
    EXPECT_EQ(s.stats_log_ring_add, stats_log_ring_add);
    EXPECT_EQ(s.stats_add_message, stats_add_message);
    EXPECT_EQ(s.stats_counter_add, stats_counter_add);
    EXPECT_EQ(s.os_info_string, os_info);
    // The table started zeroed, so a null here means that reporting_services_add did not fill this
    // member.
    EXPECT_EQ(s.sigtrack_append_message, nullptr);
    EXPECT_EQ(g.stats_init, stats_init);
    EXPECT_EQ(g.stats_shutdown, stats_shutdown);
    EXPECT_EQ(g.sigtrack_init, nullptr);
    // Nothing to compare here: the call only has to return when there is no table at all.
    reporting_services_add(nullptr, nullptr);
}

}  // namespace

namespace {

TEST(ReportingServices, AddsItsLoaderMembers) {
    hs_loader_services l{};
    reporting_services_add(nullptr, nullptr, &l);
    EXPECT_EQ(l.stats_set_loader_context, stats_set_loader_context);
    EXPECT_EQ(l.stats_log_ring_free, stats_log_ring_free);
    EXPECT_EQ(l.stats_counter_set, stats_counter_set);
}

}  // namespace

#include "reporting/tracking/sigtrack_thread.h"

namespace {

// The tracking thread: started by the loader's table, stopped by single_gene's; the one
// registration installs both.
TEST(ReportingServices, TrackingThreadMembers) {
    hs_loader_services l{};
    single_gene_services g{};
    reporting_services_add(nullptr, &g, &l);
    EXPECT_EQ(l.sigtrack_start_thread, sigtrack_start_thread);
    EXPECT_EQ(g.sigtrack_stop_thread, sigtrack_stop_thread);
    reporting_register_services();
    // Stops the test before the next line reads through a null table.
    ASSERT_NE(hs_loader_services_current(), nullptr);
    EXPECT_EQ(hs_loader_services_current()->sigtrack_start_thread, sigtrack_start_thread);
    ASSERT_NE(single_gene_services_current(), nullptr);
    EXPECT_EQ(single_gene_services_current()->sigtrack_stop_thread, sigtrack_stop_thread);
    // Not set up: the loader's call reports that no thread started.
    EXPECT_EQ(hs_loader_sigtrack_start_thread(), 1);
    // Installed tables outlive the test, so they are taken out again for whatever runs next.
    hs_loader_services_install(nullptr);
    single_gene_services_install(nullptr);
    scoring_services_install(nullptr);
}

}  // namespace
