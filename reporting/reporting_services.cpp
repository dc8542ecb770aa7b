#include "reporting/reporting_services.h"

#include "net/net_module.h"
#include "scoring/checks/single_gene.h"
#include "scoring/scoring_services.h"
#include "updates/mu_source.h"

namespace {

void local_fqdn(char *out, size_t size) {
    net_local_fqdn(net_module_current(), out, size);
}

}  // namespace

extern "C" void reporting_register_services() {
    static const single_gene_services kSingleGene{
        .set_clean_shutdown = set_clean_shutdown,
        .net_subsystem_start = net_subsystem_start,
        .net_subsystem_stop = net_subsystem_stop,
        .mu_add_source = mu_add_source,
        .mu_add_listener = mu_add_listener,
        .mu_remove_listener = mu_remove_listener,
    };
    static const scoring_services kScoring{
        .os_info_string = os_info_string,
        .net_local_fqdn = local_fqdn,
    };
    single_gene_services_install(&kSingleGene);
    scoring_services_install(&kScoring);
}
