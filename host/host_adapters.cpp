/*
 * Offers one set of message, envelope and key-value calls whichever interface version the host
 * runs. Each call picks the slot table through layout(), and an empty slot gives a neutral answer
 * such as null or 0. In versions 13 and 14 data and size come from a message record, and the body
 * is found by a scan whose offset is cached in a heap cell in the message's user data; older
 * versions are asked for the body directly. host_body_offset_release must run for such a message,
 * or the cell leaks. The key-value calls work in version 14 only.
 */
#include "host/host_adapters.h"

#include <sys/socket.h>

#include <cstdlib>

#include "foundation/vq_textproc.h"
#include "host/host_boot.h"

namespace {

enum class Layout { v11, v13, v14 };

// Asked afresh on each call, so nothing here remembers the version.
Layout layout() {
    switch (host_interface_version()) {
        case 14:
            return Layout::v14;
        case 13:
            return Layout::v13;
        default:
            return Layout::v11;  // 10 (nothing booted, every slot empty), 11 and 12
    }
}

// Calls slot(args...) when the slot is set, else answers fallback.
template <typename Fn, typename R, typename... Args>
R call_or(Fn slot, R fallback, Args... args) {
    // R is deduced from fallback, which is why callers pass a typed null or uint32_t{0}: a bare
    // nullptr would make R nullptr_t and not compile.
    return slot ? slot(args...) : fallback;
}

// The message record of versions 13 and 14, with the data and size it stands for; false for
// an absent record or absent data.
template <typename Table>
bool record_span(const Table &t, void *msg, const char **data, uint64_t *size) {
    const host_message_t *record = t.message_record ? t.message_record(msg) : nullptr;
    // On false the outputs are not written, so callers must not read them unless they set them
    // beforehand. A record with data and size 0 still counts as present.
    if (!record || !record->data) return false;
    *data = record->data;
    *size = record->size;
    return true;
}

uint64_t scan_body_offset(const char *data, uint64_t size) {
    const char *body = vq_message_body_start(data, static_cast<size_t>(size));
    // When no body start is found the offset is 0, so the whole message counts as body.
    return body ? static_cast<uint64_t>(body - data) : 0;
}

// The cell kept in the message's user data, made on first use. A cell whose offset lies
// beyond the message (the handle carries a shorter record than before) is filled again.
template <typename Table>
uint64_t *offset_cell(const Table &t, void *msg, const char *data, uint64_t size) {
    // Both slots are needed: without the getter a stored cell could not be found again, and
    // without the setter each call would allocate a cell that nobody keeps.
    if (!t.get_user_data || !t.set_user_data) return nullptr;
    auto *cell = static_cast<uint64_t *>(t.get_user_data(msg));
    if (cell) {
        // Callers compute size - offset, which would wrap if a cached 400 met a record of 120
        // bytes. An offset equal to size is kept: it means an empty body.
        if (*cell > size) *cell = scan_body_offset(data, size);
        return cell;
    }
    // Must stay malloc, since release_offset returns the cell with free.
    cell = static_cast<uint64_t *>(std::malloc(sizeof(uint64_t)));
    if (!cell) return nullptr;
    *cell = scan_body_offset(data, size);
    // From here the message's user data holds the only lasting pointer to the cell.
    t.set_user_data(msg, cell);
    return cell;
}

template <typename Table>
uint64_t *body_offset(const Table &t, void *msg) {
    const char *data;
    uint64_t size;
    if (!record_span(t, msg, &data, &size)) return nullptr;
    return offset_cell(t, msg, data, size);
}

// Data, size and body offset of a version-13 or 14 message; false when there is no message.
// Without a cell the offset is computed for this call alone.
template <typename Table>
bool body_span(const Table &t, void *msg, const char **data, uint64_t *size, uint64_t *offset) {
    if (!record_span(t, msg, data, size)) return false;
    const uint64_t *cell = offset_cell(t, msg, *data, *size);
    *offset = cell ? *cell : scan_body_offset(*data, *size);
    return true;
}

template <typename Table>
void release_offset(const Table &t, void *msg) {
    // Without both slots no cell was ever handed over, so whatever get answers is not ours.
    if (!t.get_user_data || !t.set_user_data) return;
    void *cell = t.get_user_data(msg);
    if (!cell) return;
    std::free(cell);
    // Clearing the slot makes a second release harmless and lets a later body call build a new
    // cell instead of using freed memory.
    t.set_user_data(msg, nullptr);
}

template <typename Table>
void record_edits(const Table &t, void *msg, const host_header_edit_t **edits, uint32_t *count) {
    const host_message_t *record = t.message_record ? t.message_record(msg) : nullptr;
    // Without edits the outputs are left alone, so the null and 0 set by the caller stand.
    if (!record || !record->header_edits) return;
    *edits = record->header_edits;
    *count = record->header_edit_count;
}

int family_answer(int family) {
    // The number behind AF_INET6 differs between systems, so it is replaced by the host
    // interface's constant. Other families pass unchanged.
    return family == AF_INET6 ? HOST_AF_INET6 : family;
}

}  // namespace

int host_env_present(void *msg) {
    // The table pointer is dereferenced without a check here and in the calls below, so the getter
    // that layout() selects must yield a table, even if its slots are empty.
    switch (layout()) {
        case Layout::v14:
            return call_or(host_sdi_v14()->envelope_present, 0, msg);
        case Layout::v13:
            return call_or(host_sdi_v13()->envelope_present, 0, msg);
        default:
            return call_or(host_sdi_v11()->envelope_present, 0, msg);
    }
}

int host_env_set(void *msg, void *envelope) {
    // Before version 14 the envelope is not passed on and the answer is 0.
    if (layout() != Layout::v14) return 0;
    return call_or(host_sdi_v14()->set_envelope, 0, msg, envelope);
}

const char *host_env_client_name(void *msg) {
    const char *none = nullptr;
    switch (layout()) {
        case Layout::v14:
            return call_or(host_sdi_v14()->client_host_name, none, msg);
        case Layout::v13:
            return call_or(host_sdi_v13()->client_host_name, none, msg);
        default:
            return call_or(host_sdi_v11()->client_host_name, none, msg);
    }
}

const struct sockaddr *host_env_client_addr(void *msg) {
    const struct sockaddr *none = nullptr;
    switch (layout()) {
        case Layout::v14:
            return call_or(host_sdi_v14()->client_address, none, msg);
        case Layout::v13:
            return call_or(host_sdi_v13()->client_address, none, msg);
        default:
            return call_or(host_sdi_v11()->client_address, none, msg);
    }
}

int host_env_family(void *msg) {
    switch (layout()) {
        case Layout::v14:
            return family_answer(call_or(host_sdi_v14()->client_family, int{HOST_AF_INET}, msg));
        case Layout::v13:
            return family_answer(call_or(host_sdi_v13()->client_family, int{HOST_AF_INET}, msg));
        default:
            // No slot is asked in this branch, so the answer does not depend on what
            // host_env_client_addr returns.
            return HOST_AF_INET;
    }
}

const char *host_env_helo(void *msg) {
    const char *none = nullptr;
    switch (layout()) {
        case Layout::v14:
            return call_or(host_sdi_v14()->helo, none, msg);
        case Layout::v13:
            return call_or(host_sdi_v13()->helo, none, msg);
        default:
            return call_or(host_sdi_v11()->helo, none, msg);
    }
}

const char *host_env_mail_from(void *msg) {
    const char *none = nullptr;
    switch (layout()) {
        case Layout::v14:
            return call_or(host_sdi_v14()->mail_from, none, msg);
        case Layout::v13:
            return call_or(host_sdi_v13()->mail_from, none, msg);
        default:
            return call_or(host_sdi_v11()->mail_from, none, msg);
    }
}

const char **host_env_rcpts(void *msg) {
    const char **none = nullptr;
    switch (layout()) {
        case Layout::v14:
            return call_or(host_sdi_v14()->recipients, none, msg);
        case Layout::v13:
            return call_or(host_sdi_v13()->recipients, none, msg);
        default:
            return call_or(host_sdi_v11()->recipients, none, msg);
    }
}

int host_env_rcpt_count(void *msg) {
    switch (layout()) {
        case Layout::v14:
            return call_or(host_sdi_v14()->recipient_count, 0, msg);
        case Layout::v13:
            return call_or(host_sdi_v13()->recipient_count, 0, msg);
        default:
            // This 0 is fixed, not counted: host_env_rcpts may still return a list in this layout.
            return 0;
    }
}

const char *host_msg_data(void *msg) {
    const char *data = nullptr;
    uint64_t size = 0;
    switch (layout()) {
        case Layout::v14:
            return record_span(*host_sdi_v14(), msg, &data, &size) ? data : nullptr;
        case Layout::v13:
            return record_span(*host_sdi_v13(), msg, &data, &size) ? data : nullptr;
        default:
            return call_or(host_sdi_v11()->message_data, data, msg);
    }
}

uint64_t host_msg_size(void *msg) {
    const char *data = nullptr;
    uint64_t size = 0;
    switch (layout()) {
        case Layout::v14:
            return record_span(*host_sdi_v14(), msg, &data, &size) ? size : 0;
        case Layout::v13:
            return record_span(*host_sdi_v13(), msg, &data, &size) ? size : 0;
        default: {
            const host_sdi_v11_t *t = host_sdi_v11();
            // Size is 0 whenever data is null, so this branch agrees with host_msg_data just as
            // record_span does for the newer layouts.
            if (!call_or(t->message_data, data, msg)) return 0;
            return call_or(t->message_size, uint32_t{0}, msg);
        }
    }
}

const char *host_msg_body(void *msg) {
    const char *data = nullptr;
    uint64_t size = 0;
    uint64_t offset = 0;
    switch (layout()) {
        case Layout::v14:
            // With size 500 and offset 120 this returns data + 120, and host_msg_body_len answers
            // 380. For an empty body the pointer is one past the data, not null, so the length
            // decides how much may be read.
            return body_span(*host_sdi_v14(), msg, &data, &size, &offset) ? data + offset : nullptr;
        case Layout::v13:
            return body_span(*host_sdi_v13(), msg, &data, &size, &offset) ? data + offset : nullptr;
        default:
            return call_or(host_sdi_v11()->body, data, msg);
    }
}

uint64_t host_msg_body_len(void *msg) {
    const char *data = nullptr;
    uint64_t size = 0;
    uint64_t offset = 0;
    switch (layout()) {
        case Layout::v14:
            return body_span(*host_sdi_v14(), msg, &data, &size, &offset) ? size - offset : 0;
        case Layout::v13:
            return body_span(*host_sdi_v13(), msg, &data, &size, &offset) ? size - offset : 0;
        default: {
            const host_sdi_v11_t *t = host_sdi_v11();
            // A missing body forces length 0, even if the length slot would answer something else.
            if (!call_or(t->body, data, msg)) return 0;
            return call_or(t->body_length, uint32_t{0}, msg);
        }
    }
}

void host_msg_header_edits(void *msg, const host_header_edit_t **edits, uint32_t *count) {
    const host_header_edit_t *e = nullptr;
    uint32_t n = 0;
    switch (layout()) {
        case Layout::v14:
            record_edits(*host_sdi_v14(), msg, &e, &n);
            break;
        case Layout::v13:
            record_edits(*host_sdi_v13(), msg, &e, &n);
            break;
        default:
            break;
    }
    // The locals start as null and 0, so a caller gets defined values in every layout. Either
    // output may be null.
    if (edits) *edits = e;
    if (count) *count = n;
}

void host_kv_add(void *kv, const char *key, const char *value, uint32_t value_length) {
    // Older layouts drop the pair without telling the caller.
    if (layout() != Layout::v14) return;
    const host_sdi_v14_t *t = host_sdi_v14();
    if (t->kv_add) t->kv_add(kv, key, value, value_length);
}

void *host_kv_iter_begin(void *kv) {
    // The null returned here counts as finished in host_kv_iter_done, so a loop that tests it
    // first does not run.
    if (layout() != Layout::v14) return nullptr;
    void *none = nullptr;
    return call_or(host_sdi_v14()->kv_iter_begin, none, kv);
}

void host_kv_iter_next(void *iterator, const char **key, const char **value, uint32_t *value_length) {
    const char *k = nullptr;
    const char *v = nullptr;
    uint32_t n = 0;
    // The host writes to locals, so it gets valid pointers even where the caller passed null, and
    // the caller's outputs are set even when no call is made.
    if (iterator && layout() == Layout::v14) {
        const host_sdi_v14_t *t = host_sdi_v14();
        if (t->kv_iter_next) t->kv_iter_next(iterator, &k, &v, &n);
    }
    if (key) *key = k;
    if (value) *value = v;
    if (value_length) *value_length = n;
}

int host_kv_iter_done(void *iterator) {
    if (!iterator || layout() != Layout::v14) return 1;
    // The fallback is 1 because a loop that waits for the end would otherwise never stop when the
    // slot is empty.
    return call_or(host_sdi_v14()->kv_iter_done, 1, iterator);
}

void host_kv_iter_free(void *iterator) {
    // A null iterator is ignored, so the result of host_kv_iter_begin can be freed without a test.
    if (!iterator || layout() != Layout::v14) return;
    const host_sdi_v14_t *t = host_sdi_v14();
    if (t->kv_iter_free) t->kv_iter_free(iterator);
}

// Returns the cell itself, not a copy: writing to it changes what host_msg_body and
// host_msg_body_len answer, and it is dead after host_body_offset_release.
uint64_t *host_body_offset_v13(void *msg) {
    return layout() == Layout::v13 ? body_offset(*host_sdi_v13(), msg) : nullptr;
}

uint64_t *host_body_offset_v14(void *msg) {
    return layout() == Layout::v14 ? body_offset(*host_sdi_v14(), msg) : nullptr;
}

// The cell is reached through msg, so call this while the message is still valid.
void host_body_offset_release(void *msg) {
    switch (layout()) {
        case Layout::v14:
            release_offset(*host_sdi_v14(), msg);
            break;
        case Layout::v13:
            release_offset(*host_sdi_v13(), msg);
            break;
        default:
            break;
    }
}

// host_msg_data returns the host's own pointer and allocates nothing, so there is nothing to free.
void host_msg_data_release(const char *data) {
    (void)data;
}

// The list from host_env_rcpts is likewise passed on from the host without a copy.
void host_env_rcpts_release(const char **recipients) {
    (void)recipients;
}
