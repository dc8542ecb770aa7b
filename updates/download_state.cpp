/*
 * Answers questions about a state number, its name and whether it is final, a wait or fatal, from
 * one constant table. The public functions share a single bounds-checked lookup, so a number
 * outside the table gives "UNKNOWN" or false.
 */
#include "updates/download_state.h"

namespace {

struct state_row {
    const char *name;
    bool final;
    bool wait;
    bool fatal;
};

// The enum value is the index, so rows must keep the order of download_state: a state added in one
// place only shifts the names and flags after it. As filled in, a fatal state is also a wait
// state, and a wait state is also final.
const state_row kStates[DOWNLOAD_STATE_COUNT] = {
    {"START", false, false, false},
    {"SIGNALED", true, false, false},
    {"SUCCESS", true, false, false},
    {"SLEEP_WAIT", true, true, false},
    {"INTERNAL_ERROR_WAIT", true, true, true},
    {"INVALID_SESSION_WAIT", true, true, false},
    {"NETWORK_TIMEOUT", true, true, true},
    {"OTHER_ERROR", true, true, true},
    {"CHECKSUM_INIT", false, false, false},
    {"CHECKSUM_GET", false, false, false},
    {"CHECKSUM_FILE_ERROR", true, true, true},
    {"CHECKSUM_DECODE", false, false, false},
    {"CHECKSUM_PARSE", false, false, false},
    {"MU_INIT", false, false, false},
    {"MU_GET", false, false, false},
    {"MU_CHECK_INTEGRITY", false, false, false},
    {"MU_READY", false, false, false},
    {"MU_DISCARD", true, true, true},
    {"TRANSFER", false, false, false},
    {"LOAD_FROM_CACHE", false, false, false},
    {"LOAD_FROM_CACHE_ERROR", true, true, true},
};

const state_row *row(int state) {
    return state >= 0 && state < DOWNLOAD_STATE_COUNT ? &kStates[state] : nullptr;
}

}  // namespace

const char *download_state_name(int state) {
    const state_row *r = row(state);
    return r ? r->name : "UNKNOWN";
}

bool state_is_final(int state) {
    const state_row *r = row(state);
    return r && r->final;
}

bool state_is_wait(int state) {
    const state_row *r = row(state);
    return r && r->wait;
}

bool state_is_fatal(int state) {
    const state_row *r = row(state);
    return r && r->fatal;
}
