#pragma once
// The two download state machines, as step functions: mu_downloader for sources without
// checksum files, hs_downloader for "signatures", whose files are checked against a checksum
// file fetched from the checksum host with the update session's credentials.
// - One call does the work of one state of download->state and sets the next. Result: 1 when
//   the state after the step is SIGNALED; else -1 when status->fatal is set (set from the new
//   state when it is fatal; sticky); else -2 in a wait state; else 0.
// - Steps run on the update loader's thread (or start-up before it); they read the calling
//   thread's pinned configuration and write the loader's try counter and last-success time.
// - A file reaches its final name only at MU_READY, after the check passed and every listener
//   committed; a failed commit ends in INTERNAL_ERROR_WAIT and removes the part.

#include <cstddef>
#include <cstdint>

#include "updates/download_ctx.h"
#include "updates/download_state.h"

struct vq_strbuilder;

int mu_downloader(download_ctx *download, download_step_status *status, int *http_code);
int hs_downloader(download_ctx *download, download_step_status *status, int *http_code);

// Base64, then AES-256-CBC (zero IV, padding removed) under the 32-byte session key; the
// plaintext is appended to out. 0 decrypted, 1 failed (logged).
int checksum_decrypt(const uint8_t *session_key, const char *encoded, size_t length, vq_strbuilder *out);

// The update session of the pinned configuration ("update session credentials") with the
// deployment's "session" key: true with *out filled (texts borrowed from the configuration
// generation), false without credentials.
bool update_session_current(update_session *out);
