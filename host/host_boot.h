#pragma once
// The engine's side of the boot exports: the interface version in force, the engine's own copy
// of each service table layout, the coded log callback, and the version texts.
// - Only the boot exports write these globals. A boot fills the table copy first and then
//   publishes the version (release); host_interface_version reads it with acquire, so a reader
//   that sees a version also sees the copy that version selects.
// - Read only the copy that matches the version in force; the others keep what an earlier boot
//   left there. The copies live for the whole process; their slots may be null.
// - Nothing here allocates, locks or fails; any thread may read at any time.

#include <cstdint>

#include "include/tarvik.h"

// The version before any boot: no table has been given.
constexpr uint32_t HOST_INTERFACE_NONE = 10;

uint32_t host_interface_version();
const host_sdi_v11_t *host_sdi_v11();
const host_sdi_v13_t *host_sdi_v13();
const host_sdi_v14_t *host_sdi_v14();
// The coded log callback, null when none is set.
log_cb_wcode_t host_log_callback();
// The log slot of the table in force (v14 for 14, v13 for 13, v11 otherwise); null when the
// version is 10 or the host left the slot empty.
host_log_fn host_log_slot();

// "VQRL FullVersion vqtarvik-3058.2.1.29-Windows-x86_64": a protocol constant that the services
// see and that version-notify rules match, not a description of this platform.
const char *version_manifest();
