#pragma once
// The hot-set's two update sources, "signatures" (entry lines, complete and incremental) and
// "signature categories" (category files), and the listeners that feed them in.
// - The service record is the user data of both sources and listeners. The global one holds
//   the process's hot-set database; its handles are written by register and unregister only,
//   on the start-up and shutdown threads.
// - The sources, listeners and the outbreak-filter feed are reached through the
//   single_gene_services members (the update module sits above this one); a missing member
//   defines nothing.
// - Callbacks return 0 for success and 1 for failure.

#include <cstddef>
#include <cstdint>

#include "scoring/checks/mu_ops.h"
#include "scoring/hotset/hotset_db.h"
#include "scoring/hotset/hotset_update.h"

struct vq_strbuilder;

struct signature_service {
    hotset_db *db;
    mu_listener_handle signatures;  // {0, 0} until registered
    mu_listener_handle categories;
};

// The process's record over hotset_db_global().
signature_service *signature_service_global();

// Defines "signatures" and "signature categories" and registers their listeners, logging a
// listener that cannot be registered. Call while the configuration is pinned.
void signature_sources_register(void *service);
// Removes both listeners, logging each removal that fails.
void signature_sources_unregister(void *service);

// Decode callback of "signature categories": the bytes go to out unchanged.
int hotset_categories_decode_cb(void *user, const char *raw, size_t raw_length, vq_strbuilder *out, char *error,
                                size_t error_size);
// Receive callback of "signature categories": 0 when the file's categories were installed.
int hotset_categories_cb(void *user, const char *extension, int index, const char *data, size_t length,
                         char *error, size_t error_size);

// The "signatures" listener callbacks (user: the signature service record,
// above; index: HOTSET_UPDATE_*; state: the builder).
int hotset_update_begin(void *user, int index, char *error, size_t error_size, void **state);
int hotset_update_entry(void *user, int index, const char *data, size_t length, int matching, char *error,
                        size_t error_size, void *state);
int hotset_update_end(void *user, int index, int failed, int matching, char *error, size_t error_size,
                      void *state);

// The outbreak-filter feed of incremental updates (user: the mediator): AS_feed_sig, or an
// installed stand-in feed; its result.
int hotset_fxm_feed_cb(const hotset_signature_record *record, const hotset_verdict_t *verdict, void *user);
