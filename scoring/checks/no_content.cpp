// no_content: messages without a subject (or with a one-character one) and at most one visible
// body character are counted, and scored 100 with "consider empty messages spam".
#include "scoring/checks/no_content.h"

#include <cstdint>

#include "config/cfe_params.h"
#include "config/cfg_pin.h"
#include "host/host_adapters.h"
#include "include/tarvik_checks.h"
#include "scoring/msg_stats.h"
#include "scoring/thread_state.h"

void no_content_check(void *message, VQ_Tarv_MsgStats *record) {
    if (!record || record->mode > MSGSTATS_MODE_CONTENT) return;
    const char *body = message ? host_msg_body(message) : nullptr;
    uint64_t body_length = body ? host_msg_body_len(message) : 0;
    const char *data = message ? host_msg_data(message) : nullptr;
    if (!no_content_empty(data, data ? host_msg_size(message) : 0, body, body_length)) return;
    record->empty_messages += 1;
    if (record->final) return;
    const cfg_table_t *config = cfg_current();
    if (!config || !config->consider_empty_spam) return;
    if (record->overridable_whitelist == 0) {
        record->score = 100;
        record->final = 1;
    }
    record->empty_spam = 1;
}

namespace no_content {

const check_config_t config = {3, 0, 1, 0};

bool init(const char *) noexcept {
    cfg_pin_enter();
    check_callback_register(no_content_check);
    cfg_pin_leave();
    return true;
}

bool run(void *) noexcept {
    return false;
}

}  // namespace no_content
