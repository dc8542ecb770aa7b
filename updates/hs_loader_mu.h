#pragma once
// The host's view of the update loader: the rls hand-off (VQ_Tarv_RegisterMUCB, the rls
// listener) and the "signatures" source's serials, times and state (VQ_Microupdate_Info).
// - The hand-off lock (the record's rls_lock) is made once, on first use, and never destroyed,
//   so a host call during or after shutdown finds it intact. Stored data and callback change
//   under it held for writing; callbacks run under it held for reading, and each stored file
//   reaches each registration at most once, whichever thread delivers it.
// - The information is a copy that the loader publishes (hs_loader_publish_info) after every
//   step that changes the source, under its own small lock, so a reader sees one consistent
//   set; never the source lock. Before the first publication and after hs_loader_clear_info
//   there is none.

#include <cstddef>
#include <cstdint>

struct hs_loader;
struct mu_source;

// Makes, once, the locks of the record that outlive every teardown (the hand-off lock, the
// stop flag's lock and the statistics-stopped lock, made with the registry lock) and the
// information lock. Set-up calls it; teardown never destroys them.
void hs_loader_make_locks();

// The rls listener's receive callback (user: the loader record): index 1 refused with
// "Incremental updates not supported"; otherwise the data is encrypted and kept, replacing the
// previous file, and handed to the registered callback. 0, or 1 with the error text.
int hs_loader_rls_receive(void *loader, const char *extension, int index, const char *data, size_t length,
                          char *error, size_t error_size);
// Sets up the record's rls encoder from the "rls" deployment key and drops any held data (a
// registration the host already made stays). 0, or the encoder's negative result.
int hs_loader_rls_setup(hs_loader *loader);
// Frees the held data, clears the registration and wipes the encoder.
void hs_loader_rls_teardown(hs_loader *loader);
// Copies the source's serials, download times and state for VQ_Microupdate_Info (null
// clears it). The caller keeps the source from changing meanwhile (the loader thread, or the
// start-up thread before it).
void hs_loader_publish_info(const mu_source *signatures);
void hs_loader_clear_info();
