#pragma once
// The states of the download and transfer state machines, their names and predicates, the
// step status every step receives, and the update session.
// - A step writes its error text into the status's buffer (terminated, cut to its size) and
//   may set retry; fatal is sticky: once set it stays for the rest of the run.
// - The update session belongs to its owner, which keeps it stable while a machine uses it.

#include <cstddef>
#include <cstdint>

enum download_state : int32_t {
    DOWNLOAD_START = 0,
    DOWNLOAD_SIGNALED,
    DOWNLOAD_SUCCESS,
    DOWNLOAD_SLEEP_WAIT,
    DOWNLOAD_INTERNAL_ERROR_WAIT,
    DOWNLOAD_INVALID_SESSION_WAIT,
    DOWNLOAD_NETWORK_TIMEOUT,
    DOWNLOAD_OTHER_ERROR,
    DOWNLOAD_CHECKSUM_INIT,
    DOWNLOAD_CHECKSUM_GET,
    DOWNLOAD_CHECKSUM_FILE_ERROR,
    DOWNLOAD_CHECKSUM_DECODE,
    DOWNLOAD_CHECKSUM_PARSE,
    DOWNLOAD_MU_INIT,
    DOWNLOAD_MU_GET,
    DOWNLOAD_MU_CHECK_INTEGRITY,
    DOWNLOAD_MU_READY,
    DOWNLOAD_MU_DISCARD,
    DOWNLOAD_TRANSFER,
    DOWNLOAD_LOAD_FROM_CACHE,
    DOWNLOAD_LOAD_FROM_CACHE_ERROR,
    DOWNLOAD_STATE_COUNT
};

// The state's fixed name ("START", "MU_GET", ...), "UNKNOWN" outside the table.
const char *download_state_name(int state);
bool state_is_final(int state);
bool state_is_wait(int state);
bool state_is_fatal(int state);

struct download_step_status {
    char *error_text;
    size_t error_size;
    uint8_t fatal;
    uint8_t retry;
    int32_t spare;
};

constexpr size_t UPDATE_SESSION_KEY_SIZE = 32;

struct update_session {
    char *user;
    char *password;
    uint8_t key[UPDATE_SESSION_KEY_SIZE];
};
