// The reporting library's registration fills the tracking members of the lower layers' tables.
#include <gtest/gtest.h>

#include "reporting/reporting_services.h"
#include "reporting/tracking/sigtrack.h"
#include "scoring/checks/single_gene.h"
#include "scoring/scoring_services.h"

namespace {

TEST(TrackingServices, RegistrationInstallsTheTrackingMembers) {
    single_gene_services_install(nullptr);
    scoring_services_install(nullptr);
    reporting_register_services();
    EXPECT_EQ(scoring_services_current()->sigtrack_append_message, &sigtrack_append_message);
    EXPECT_EQ(single_gene_services_current()->sigtrack_init, &sigtrack_init);
    EXPECT_EQ(single_gene_services_current()->sigtrack_shutdown, &sigtrack_shutdown);
    // Not set up: the road's call reports the failure.
    EXPECT_EQ(scoring_sigtrack_append_message(nullptr, nullptr), 1);
    single_gene_services_install(nullptr);
    scoring_services_install(nullptr);
}

}  // namespace
