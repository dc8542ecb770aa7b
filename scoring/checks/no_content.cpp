// no_content: messages without a subject (or with a one-character one) and at most one visible
// body character are counted, and scored 100 with "consider empty messages spam".
#include <cstdint>

#include "analysis/pinnix_received.h"
#include "config/cfe_params.h"
#include "config/cfg_pin.h"
#include "foundation/vq_string.h"
#include "host/host_adapters.h"
#include "include/tarvik_checks.h"
#include "scoring/checks/no_content.h"
#include "scoring/msg_stats.h"
#include "scoring/thread_state.h"

namespace {

constexpr uint64_t kMaxSubjectLength = 1;
constexpr uint64_t kMaxBodyWithoutSubject = 1;
constexpr uint64_t kMaxBodyWithSubject = 1;
constexpr uint64_t kBodyStop = kMaxBodyWithoutSubject > kMaxBodyWithSubject ? kMaxBodyWithoutSubject
                                                                             : kMaxBodyWithSubject;

bool blank(char c) {
    return (vq_ctype[static_cast<unsigned char>(c)] & VQ_CTYPE_SPACE) != 0;
}

bool inline_blank(char c) {
    return c == ' ' || c == '\t';
}

struct subject_info {
    bool present;
    uint64_t length;
};

// The last Subject header of the block: its text's length after "Subject:" and the blanks that
// follow, on its first line only.
subject_info find_subject(const char *data, uint64_t size) {
    subject_info out{false, 0};
    if (!data || size == 0) return out;
    static const char kName[] = "Subject:";
    constexpr uint64_t kNameLength = sizeof kName - 1;
    pinnix_header_line_cursor cursor{};
    while (pinnix_header_line_next(data, data + size, &cursor) == 0) {
        if (cursor.kind != PINNIX_LINE_HEADER || cursor.length < kNameLength) continue;
        vq_string line{cursor.line, static_cast<size_t>(cursor.length)};
        if (!vq_string_has_prefix_cstr_nocase(&line, kName)) continue;
        uint64_t at = kNameLength;
        while (at < cursor.length && inline_blank(cursor.line[at])) ++at;
        out = {true, cursor.length - at};
    }
    return out;
}

// Non-blank body bytes, counted up to one past the larger body threshold.
uint64_t visible_bytes(const char *body, uint64_t length) {
    uint64_t count = 0;
    for (uint64_t i = 0; body && i < length; ++i) {
        if (blank(body[i])) continue;
        if (++count > kBodyStop) break;
    }
    return count;
}

}  // namespace

void no_content_check(void *message, VQ_Tarv_MsgStats *record) {
    if (!record || record->mode > MSGSTATS_MODE_CONTENT) return;
    const char *body = message ? host_msg_body(message) : nullptr;
    uint64_t body_length = body ? host_msg_body_len(message) : 0;
    const char *data = message ? host_msg_data(message) : nullptr;
    subject_info subject = find_subject(data, data ? host_msg_size(message) : 0);
    uint64_t visible = visible_bytes(body, body_length);
    bool empty = (!subject.present && visible <= kMaxBodyWithoutSubject) ||
                 (subject.length <= kMaxSubjectLength && visible <= kMaxBodyWithSubject);
    if (!empty) return;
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
