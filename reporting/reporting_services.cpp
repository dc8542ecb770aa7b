#include "reporting/reporting_services.h"

#include "reporting/tracking/sigtrack.h"
#include "scoring/checks/single_gene.h"
#include "scoring/scoring_services.h"

extern "C" void reporting_register_services() {
    static const single_gene_services kSingleGene{
        .sigtrack_init = sigtrack_init,
        .sigtrack_shutdown = sigtrack_shutdown,
    };
    static const scoring_services kScoring{
        .sigtrack_append_message = sigtrack_append_message,
    };
    single_gene_services_install(&kSingleGene);
    scoring_services_install(&kScoring);
}
