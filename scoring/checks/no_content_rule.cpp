// The no-content rule: the subject's length on its first line and the body's visible bytes.
#include <cstdint>

#include "analysis/pinnix_received.h"
#include "foundation/vq_string.h"
#include "scoring/checks/no_content.h"

namespace {

constexpr uint64_t kMaxSubjectLength = 1;
constexpr uint64_t kMaxBodyWithoutSubject = 1;
constexpr uint64_t kMaxBodyWithSubject = 1;
constexpr uint64_t kBodyStop =
    kMaxBodyWithoutSubject > kMaxBodyWithSubject ? kMaxBodyWithoutSubject : kMaxBodyWithSubject;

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

bool no_content_empty(const char *data, uint64_t size, const char *body, uint64_t body_length) {
    subject_info subject = find_subject(data, data ? size : 0);
    uint64_t visible = visible_bytes(body, body ? body_length : 0);
    return (!subject.present && visible <= kMaxBodyWithoutSubject) ||
           (subject.length <= kMaxSubjectLength && visible <= kMaxBodyWithSubject);
}
