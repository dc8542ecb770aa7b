/*
 * Runs one request through a small state loop: the start state leads to a transfer, the callback's
 * result picks the next state, and the final state and the fatal mark decide the return value.
 * Retries happen inside the same call, and the loop itself adds no delay between them.
 */
#include "net/transfer_machine.h"

#include "config/cfg_pin.h"
#include "host/host_log.h"
#include "net/http_result.h"

namespace {

constexpr const char *kName = "transfer";
constexpr int kCodeUnexpectedState = 2930;
// Compared after the failure is counted, so failures 1 and 2 may be retried and the third ends the
// run: at most three calls of the callback.
constexpr int kMaxFailedTries = 2;

}  // namespace

int transfer_run(transfer_machine *m) {
    if (!m || !m->transfer || !m->user || !m->request || !m->session || !m->status) return -2;
    download_step_status *status = m->status;
    status->retry = 0;
    const cfg_table_t *config = cfg_current();
    uint32_t threshold = config ? config->protected_upload_fallback : 1;
    uint8_t protect = m->protect;
    int tries = 0;
    int state = DOWNLOAD_START;
    while (!state_is_final(state)) {
        log_message(HOST_LOG_DEBUG, "CORE", HOST_LOG_CODE_DEBUG, "%s state: %s", kName, download_state_name(state));
        switch (state) {
            case DOWNLOAD_START:
                state = DOWNLOAD_TRANSFER;
                break;
            case DOWNLOAD_TRANSFER: {
                // With a threshold of 1, also the value without a configuration, a protected first
                // try is followed by a second without credentials; with 0 protection is never
                // dropped. protect is a local copy, so the next run starts from m->protect again.
                if (threshold != 0 && static_cast<uint32_t>(tries) >= threshold) protect = 0;
                if (protect != m->protect)
                    log_message(HOST_LOG_DEBUG, "CORE", HOST_LOG_CODE_DEBUG, "%s protection suspended (retries:%d)",
                                kName, tries);
                int rc = m->transfer(m->user, m->request, protect ? m->session->user : nullptr,
                                     protect ? m->session->password : nullptr, status, protect);
                if (rc == HTTP_SENT) {
                    state = DOWNLOAD_SUCCESS;
                } else if (rc == HTTP_REFUSED) {
                    state = DOWNLOAD_INVALID_SESSION_WAIT;
                } else if (rc == HTTP_TIMED_OUT) {
                    state = DOWNLOAD_NETWORK_TIMEOUT;
                } else {
                    // A failure, or a result no callback should give: the latter is not retried.
                    ++tries;
                    bool again = rc == HTTP_FAILED && status->retry && tries <= kMaxFailedTries;
                    state = again ? DOWNLOAD_TRANSFER : DOWNLOAD_INTERNAL_ERROR_WAIT;
                }
                break;
            }
            default:
                log_message(HOST_LOG_ERR, "CORE", kCodeUnexpectedState, "Unexpected state in %s state machine: %d",
                            kName, state);
                state = DOWNLOAD_INTERNAL_ERROR_WAIT;
                break;
        }
    }
    log_message(HOST_LOG_DEBUG, "CORE", HOST_LOG_CODE_DEBUG, "%s exit state: %s", kName, download_state_name(state));
    // A fatal mark set by the callback wins over the state, even after HTTP_SENT. It is not
    // cleared on entry, so a nonzero value brought in by the caller also gives -1.
    if (status->fatal) return -1;
    status->fatal = state_is_fatal(state) ? 1 : 0;
    if (status->fatal) return -1;
    return state_is_wait(state) ? -2 : 0;
}
