#pragma once
// single_gene's start-up and teardown of the engine, and the services it reaches in the
// update, reporting, networking and TLS modules.
// - Those modules register their functions with single_gene_services_install when they land;
//   until then a null member does nothing and succeeds (a missing mediator, a clean start-up,
//   no networking module, a readable certificate file, listeners that register and remove).
//   Install before single_gene::init, while nothing is scored; null empties every member.
// - The started flag is raised by init just before the update sources are defined and lowered
//   by shutdown; shutdown does nothing while it is low.
// - The header-encoding contexts: the IP-signature pair belongs to the bootstrap
//   (scoring/hotset/sigstore.h); header_aes_init only checks that it exists and sets up the
//   version context from the deployment's "version" key. The contexts are written only by
//   init, on the start-up thread, and only read afterwards.
// - Listener callbacks return 0 for success and 1 for failure and write their error text, cut
//   and NUL-terminated, into the caller's buffer.

#include <cstddef>
#include <cstdint>

#include "foundation/vq_aes.h"
#include "scoring/checks/mu_ops.h"

struct net_module;
struct vq_strbuilder;
struct vq_bytebuf;

struct single_gene_services {
    // Outbreak filter: the mediator exists once the host called VQ_Tarv_FXM_Init; 1 when its
    // worker runs.
    void *(*fxm_mediator)();
    int (*init_stall)(void *mediator);
    // A stand-in mediator's signature feed (engine id, score, category, sub-category); without
    // it the hot-set feeds the process's mediator.
    int (*fxm_feed_sig)(void *mediator, const char *signature, uint32_t engine, uint32_t score, uint32_t category,
                        uint32_t subcategory);
    // TLS: 0 ready / readable, 1 not.
    int (*tls_library_init)();
    int (*ssl_read_local_cert_file)();
    int (*tls_library_cleanup)();
    // Local update files.
    int (*mu_ensure_directory)(const char *path, char separator, const char *label);
    int (*mu_ensure_states_directory)();
    // Pid file: 0 or 1, *stale set when a stale file was found; the clean-shutdown record.
    int (*pid_file_create)(int *stale);
    void (*set_clean_shutdown)(int clean);
    // Statistics reporter and fingerprint tracking.
    void (*stats_init)(const char *arguments);
    void (*stats_shutdown)();
    void (*sigtrack_init)(const char *arguments);
    void (*sigtrack_stop_thread)();
    void (*sigtrack_shutdown)();
    // Networking module: a reference, null when there is none.
    net_module *(*net_subsystem_start)(const char *arguments);
    void (*net_subsystem_stop)();
    // Update sources and listeners.
    void (*mu_add_source)(const char *name, const char *server_directory, const char *extension,
                          uint32_t kind, const mu_source_ops *ops, download_machine_fn machine, void *user);
    int (*mu_add_listener)(const char *source, const mu_listener_ops *ops, void *user, mu_listener_handle *out);
    int (*mu_remove_listener)(mu_listener_handle listener);
    download_machine_fn mu_downloader;
    download_machine_fn hs_downloader;
    // The hot-set's "signatures" and "signature categories" sources and listeners.
    void (*signature_sources_register)(void *service);
    void (*signature_sources_unregister)(void *service);
    // The update loader thread.
    void (*hs_loader_stop_thread)();
    // The hot-set payload codec: true with the plain text in out.
    bool (*hotset_payload_decode)(const char *bytes, size_t length, vq_bytebuf *out);
};

void single_gene_services_install(const single_gene_services *services);
const single_gene_services *single_gene_services_current();

bool single_gene_started();
// The networking module init took, null when there is none.
net_module *single_gene_net_module();

constexpr size_t META_SOURCE_COUNT = 13;
// The meta-data source names in definition order, and each one's list name.
const char *meta_source_name(size_t index);
const char *meta_source_list(size_t index);

// Receive callback of the meta-data listeners; user is the meta-data receiver record.
int meta_data_receive(void *user, const char *extension, int index, const char *data, size_t length,
                      char *error, size_t error_size);
// Decode callback of the meta-data sources.
int mu_decode_payload_cb(void *user, const char *raw, size_t raw_length, vq_strbuilder *out, char *error,
                         size_t error_size);

// Checks the IP-signature contexts and sets up the version context (logging failures).
void header_aes_init();
// The version encoding context, null until header_aes_init set it up.
const vq_aes *header_aes_version_context();
// Wipes the version context.
void header_aes_clear();
