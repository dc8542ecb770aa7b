#pragma once
// One retrying, optionally protected transfer of a report or of settings: the caller's
// callback sends one request and returns an http_result; transfer_run turns the results into
// one outcome.
// - A try is protected when it carries the session's user name and password. Tries start as
//   the machine's flag says; once "protected upload fallback" (n, read from the pinned
//   configuration; 1 without a pin) tries have been made and n is not 0, the rest go
//   unprotected.
// - A failure is tried again only when the callback set the status's retry flag, at most
//   three tries in all; a refusal or a time-out ends at once. A result outside the four
//   http_result values counts as a failure without retry.
// - The machine lives on the caller's stack for one call; it shares only the session, which
//   the caller keeps stable.

#include <cstdint>

#include "updates/download_state.h"

// Sends one request: user name and password are null on an unprotected try.
typedef int (*transfer_fn)(void *user, void *request, const char *user_name, const char *password,
                           download_step_status *status, uint8_t protect);

struct transfer_machine {
    transfer_fn transfer;
    void *user;
    void *request;
    const update_session *session;
    download_step_status *status;
    uint8_t protect;  // "enable protected upload"
};

// 0 sent (SUCCESS); -1 a fatal end, or the status's fatal flag was already set; -2 a wait
// state, or a machine with a missing part.
int transfer_run(transfer_machine *machine);
