#include "reporting/reporting_services.h"

#include "reporting/statistics/stats_log_ring.h"
#include "reporting/statistics/stats_period.h"
#include "scoring/checks/single_gene.h"
#include "scoring/scoring_services.h"
#include "updates/mu_source.h"

extern "C" void reporting_register_services() {
    static const single_gene_services kSingleGene{
        .mu_add_source = mu_add_source,
        .mu_add_listener = mu_add_listener,
        .mu_remove_listener = mu_remove_listener,
    };
    static const scoring_services kScoring{};
    single_gene_services_install(&kSingleGene);
    scoring_services_install(&kScoring);
}

void reporting_services_add(scoring_services *scoring, single_gene_services *) {
    if (!scoring) return;
    scoring->stats_log_ring_init = stats_log_ring_init;
    scoring->stats_log_ring_add = stats_log_ring_add;
    scoring->stats_add_message = stats_add_message;
    scoring->stats_counter_add = stats_counter_add;
}
