/*
 * Connects layers that call through function pointers with the functions doing the work in the
 * update, reporting, network and TLS modules. reporting_register_services builds constant tables
 * and installs them whole. reporting_services_add is the partial way: it writes into tables the
 * caller owns and installs nothing itself. Two small adapters stand where a table's signature
 * differs from the function behind it.
 */
#include "reporting/reporting_services.h"

#include <netdb.h>

#include "config/keys/cfg_connection_keys.h"
#include "foundation/vq_safestr.h"
#include "net/net_module.h"
#include "net/tls_ctx.h"
#include "reporting/statistics/stats_log_ring.h"
#include "reporting/statistics/stats_period.h"
#include "reporting/statistics/stats_reporter.h"
#include "reporting/tracking/sigtrack.h"
#include "reporting/tracking/sigtrack_thread.h"
#include "scoring/checks/single_gene.h"
#include "scoring/hotset/hotset_payload.h"
#include "scoring/hotset/hotset_sources.h"
#include "scoring/scoring_services.h"
#include "updates/download_machine.h"
#include "updates/hs_loader_run.h"
#include "updates/hs_loader_services.h"
#include "updates/hs_local_files.h"
#include "updates/mu_source.h"

namespace {

// The network module is looked up at each call, not at registration, so the table can be installed
// before any module is current.
void local_fqdn(char *out, size_t size) {
    net_local_fqdn(net_module_current(), out, size);
}

int resolve_host(const char *host, char *error_text, size_t error_size) {
    // Starts at 0 so that gai_strerror gets a defined value even if the resolver fails without
    // setting a code.
    int error = 0;
    if (net_resolve_host(host, nullptr, &error) == 0) return 0;
    // The text is optional: a null buffer or a size of 0 skips it, and the caller still gets 1.
    if (error_text && error_size) vq_strlcpy(error_text, error_size, gai_strerror(error));
    return 1;
}

}  // namespace

extern "C" void reporting_register_services() {
    // Static storage keeps the tables valid until the process ends, whether an install keeps the
    // pointer or copies the table. A member with no entry here takes its default, so a new service
    // needs a line here as well as in the struct.
    static const single_gene_services kSingleGene{
        .tls_library_init = tls_library_init,
        .ssl_read_local_cert_file = ssl_read_local_cert_file,
        .tls_library_cleanup = tls_library_cleanup,
        .mu_ensure_directory = mu_ensure_directory,
        .mu_ensure_states_directory = mu_ensure_states_directory,
        .pid_file_create = pid_file_create,
        .set_clean_shutdown = set_clean_shutdown,
        .stats_init = stats_init,
        .stats_shutdown = stats_shutdown,
        .sigtrack_init = sigtrack_init,
        .sigtrack_stop_thread = sigtrack_stop_thread,
        .sigtrack_shutdown = sigtrack_shutdown,
        .net_subsystem_start = net_subsystem_start,
        .net_subsystem_stop = net_subsystem_stop,
        .mu_add_source = mu_add_source,
        .mu_add_listener = mu_add_listener,
        .mu_remove_listener = mu_remove_listener,
        .mu_downloader = mu_downloader,
        .hs_downloader = hs_downloader,
        .signature_sources_register = signature_sources_register,
        .signature_sources_unregister = signature_sources_unregister,
        .hs_loader_stop_thread = hs_loader_stop_thread,
        .hotset_payload_decode = hotset_payload_decode,
    };
    static const scoring_services kScoring{
        .stats_log_ring_init = stats_log_ring_init,
        .stats_log_ring_add = stats_log_ring_add,
        .stats_add_message = stats_add_message,
        .sigtrack_append_message = sigtrack_append_message,
        .os_info_string = os_info_string,
        .net_local_fqdn = local_fqdn,
        .stats_counter_add = stats_counter_add,
    };
    static const cfg_connection_hooks kConnection{.resolve_host = resolve_host};
    static const hs_loader_services kLoader{
        .stats_set_loader_context = stats_set_loader_context,
        .sigtrack_start_thread = sigtrack_start_thread,
        .stats_log_ring_free = stats_log_ring_free,
        .stats_counter_set = stats_counter_set,
    };
    single_gene_services_install(&kSingleGene);
    scoring_services_install(&kScoring);
    hs_loader_services_install(&kLoader);
    cfg_connection_set_hooks(&kConnection);
}

void reporting_services_add(scoring_services *scoring, single_gene_services *gene, hs_loader_services *loader) {
    // Members not named here keep what the caller put in: in the scoring table, for instance,
    // sigtrack_append_message, os_info_string and net_local_fqdn stay as they were.
    if (scoring) {
        scoring->stats_log_ring_init = stats_log_ring_init;
        scoring->stats_log_ring_add = stats_log_ring_add;
        scoring->stats_add_message = stats_add_message;
        scoring->stats_counter_add = stats_counter_add;
    }
    if (gene) {
        gene->stats_init = stats_init;
        gene->stats_shutdown = stats_shutdown;
        gene->sigtrack_stop_thread = sigtrack_stop_thread;
    }
    if (loader) {
        loader->stats_set_loader_context = stats_set_loader_context;
        loader->sigtrack_start_thread = sigtrack_start_thread;
        loader->stats_log_ring_free = stats_log_ring_free;
        loader->stats_counter_set = stats_counter_set;
    }
}
