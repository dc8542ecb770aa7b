#include "reporting/reporting_services.h"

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
