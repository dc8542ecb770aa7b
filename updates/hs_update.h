#pragma once
// The per-source update from the network: serial lists, complete sets, incrementals one serial
// at a time, the fall-back to a complete set, and the switch to a new signature type.
// - Runs on the loader's thread (or the start-up), with the calling thread's pinned
//   configuration (refreshed after each source's update); the caller holds the registry lock
//   for reading. Time is read through the engine clock (foundation/vq_clock.h).
// - A pending type switch downloads the configured type from serial 0; a failed attempt puts
//   the old type's serials and directory back and the next pass tries again.
// - Results of hs_loader_update_source: HS_UPDATE_OK (updated or nothing to do),
//   HS_UPDATE_SIGNALLED, HS_UPDATE_STALE (incremental gone: a complete set on the next pass),
//   HS_UPDATE_FAILED (the reason in the caller's error text, terminated, cut to its size).
//   A refused checksum download (HTTP 401, 403, 407) is a failure: no further request for
//   that source in the pass.
// - Time-outs are told apart by the HTTP code HTTP_CODE_TIMED_OUT alone.

#include <cstddef>
#include <cstdint>

struct hs_loader;
struct mu_source;
struct http_transfer_pair;
struct vq_strbuilder;

enum hs_update_result : int32_t {
    HS_UPDATE_FAILED = -1,
    HS_UPDATE_OK = 0,
    HS_UPDATE_SIGNALLED = 1,
    HS_UPDATE_STALE = 2,
};

// The type-switch states of the "signatures" source.
enum hs_type_switch : int32_t {
    HS_TYPE_SWITCH_NONE = 0,
    HS_TYPE_SWITCH_PENDING = 2,
    HS_TYPE_SWITCH_UNLISTED = 3,  // the old files could not be listed
};

// Every source of the loader's copy in order, then the current serial set. 0, or 1 when
// signalled to stop.
int hs_loader_update_all(hs_loader *loader);
int hs_loader_update_source(hs_loader *loader, mu_source *source, char *error, size_t error_size);
// One file through the source's download machine: index 0 complete (serial major), 1
// incremental (serial minor). The last step's result: 0 success, 1 signalled, -1 failed,
// -2 the transfer has to wait. *checksum_failed and *http_code may be null.
int hs_loader_fetch_file(hs_loader *loader, http_transfer_pair *pair, mu_source *source, int index, uint32_t major,
                         uint32_t minor, char *error, size_t error_size, int *checksum_failed, int *http_code);
// GET of hs1/<name> into the builder. 0 or -1.
int hs_loader_fetch_text(hs_loader *loader, http_transfer_pair *pair, const char *name, vq_strbuilder *text,
                         char *error, size_t error_size, bool cache_control);
// The serial of the source's directory in srl_meta.txt (fetched at most once per half "pico-
// update interval seconds"): 0 found, 1 not found.
int hs_loader_meta_serial(hs_loader *loader, http_transfer_pair *pair, mu_source *source, int index,
                          uint32_t *serial, char *error, size_t error_size);
// The meta list's serial, else the directory's own list. 0 or -1.
int hs_loader_remote_serial(hs_loader *loader, http_transfer_pair *pair, mu_source *source, int index,
                            uint32_t *serial, char *error, size_t error_size);
// Starts a type switch when srl_set.current names another type than the configured one; the
// "signatures" directory becomes the configured type. 0, or 1 without a "signatures" source.
int hs_loader_check_signature_type(hs_loader *loader, int force);
// The source's serials (and, for "signatures", its directory) back from srl_set.current. 0 or 1.
int hs_loader_restore_serials(mu_source *source);
// The body state of a serial-list request.
struct hs_body_state {
    vq_strbuilder *text;
    char *error;
    size_t error_size;
};
// Longest serial list taken; a longer body aborts the request.
constexpr size_t HS_SERIAL_LIST_MAX = 4u << 20;
// Body callback of the serial lists (user: hs_body_state): appends every chunk; a chunk of 0
// bytes, or a body past HS_SERIAL_LIST_MAX, aborts the transfer with the reason.
size_t hs_loader_body_cb(char *data, size_t size, size_t count, void *user);
// A transfer pair with the update connection settings (time-outs cut to the initialisation
// budget while initialisation runs). 0 made, 1 failed.
int hs_loader_make_pair(hs_loader *loader, http_transfer_pair **out);
