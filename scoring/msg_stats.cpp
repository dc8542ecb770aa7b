/*
 * Sets up, fills and releases the per-message record and its hit arrays. A hit is added by
 * appending a zeroed entry and then filling it, with msgstats_has_hit asked first where duplicates
 * are unwanted. Appending may move the array, so a hit pointer holds only until the next append to
 * that array.
 */
#include "scoring/msg_stats.h"

#include <cstdlib>
#include <cstring>

#include "analysis/pinnix_context.h"
#include "analysis/pinnix_kv_data.h"
#include "foundation/vq_safestr.h"
#include "foundation/vq_strbuf.h"

namespace {

// Must be a power of two, or the growth test in msgstats_hit_append would miss the moment the
// first block is full.
constexpr uint32_t kFirstRoom = 8;

// n & (n - 1) clears the lowest set bit: 16 & 15 is 0, while 12 & 11 leaves 8. Zero is ruled out
// separately.
bool is_power_of_two(uint32_t n) {
    return n && (n & (n - 1)) == 0;
}

// A null text leaves the field as it was, which is empty for a freshly appended hit.
void copy_cut(char *field, size_t size, const vq_string *text) {
    if (text && text->data) vq_strlncpy(field, size, text->data, text->len);
}

}  // namespace

// Overwrites without freeing, so a record already in use must go through msgstats_free first.
void msgstats_init(VQ_Tarv_MsgStats *record, const uint64_t *engine_mask, uint32_t options,
                   const pinnix_context_set *context) {
    if (!record) return;
    memset(record, 0, sizeof *record);
    record->sender_ip_text = vq_strbuilder_new(nullptr, 0);
    record->sender_ip_signature = vq_strbuilder_new(nullptr, 0);
    record->engine_mask = engine_mask ? *engine_mask : ~uint64_t{0};
    record->options = options;
    record->context_set = pinnix_context_set_copy(context);
}

void msgstats_free(VQ_Tarv_MsgStats *record) {
    if (!record) return;
    free(record->message_id);
    free(record->scored_hits);
    free(record->unscored_hits);
    free(record->silent_hits);
    vq_strbuilder_free(record->sender_ip_text);
    vq_strbuilder_free(record->sender_ip_signature);
    pinnix_context_set_free(record->context_set);
    vq_string_list_free_owned(&record->cc_full_abbreviations);
    vq_string_list_free_owned(&record->cc_full_names);
    if (record->output_data) pinnix_kv_data_free(record->output_data);
    memset(record, 0, sizeof *record);
}

uint32_t msgstats_any_whitelist_hit(const VQ_Tarv_MsgStats *record) {
    if (!record) return 0;
    for (const msgstats_whitelist_field &f : MSGSTATS_WHITELIST_FIELDS)
        if (record->*f.entry) return 1;
    return 0;
}

// Grows at counts 0, 8, 16, 32 and so on: the ninth hit (n = 8) gets room for 16. An array
// allocated elsewhere to its exact size must not be passed in, as spare room would be assumed.
msgstats_hit *msgstats_hit_append(msgstats_hit **array, uint32_t *count) {
    if (!array || !count || *count == UINT32_MAX) return nullptr;
    uint32_t n = *count;
    // The room is implied by the count: kFirstRoom up to that many, then the next power of two.
    if (n == 0 || (n >= kFirstRoom && is_power_of_two(n)) || !*array) {
        uint64_t room = n < kFirstRoom ? kFirstRoom : uint64_t{n} * 2;
        if (room > SIZE_MAX / sizeof(msgstats_hit)) return nullptr;
        // realloc keeps the old block when it fails, so *array is replaced only on success.
        auto *grown = static_cast<msgstats_hit *>(realloc(*array, room * sizeof(msgstats_hit)));
        if (!grown) return nullptr;
        *array = grown;
    }
    msgstats_hit *hit = *array + n;
    memset(hit, 0, sizeof *hit);
    *count = n + 1;
    return hit;
}

bool msgstats_has_hit(const msgstats_hit *hits, uint32_t count, uint32_t type, const vq_string *name) {
    if (!hits || !name) return false;
    // A 40-byte name is compared by its first 31 bytes, which is what the stored hit holds.
    const vq_string kept{name->data, name->len < MSGSTATS_NAME_SIZE - 1 ? name->len : MSGSTATS_NAME_SIZE - 1};
    for (uint32_t i = 0; i < count; ++i) {
        const vq_string have{hits[i].name, strnlen(hits[i].name, MSGSTATS_NAME_SIZE)};
        if (hits[i].type == type && vq_string_equal(&have, &kept)) return true;
    }
    return false;
}

void msgstats_hit_fill(msgstats_hit *hit, uint32_t type, const vq_string *name, uint32_t score,
                       const vq_string *text, const vq_string *source, uint32_t category,
                       uint32_t subcategory) {
    if (!hit) return;
    copy_cut(hit->name, sizeof hit->name, name);
    hit->type = type;
    hit->score = score;
    copy_cut(hit->text, sizeof hit->text, text);
    copy_cut(hit->source, sizeof hit->source, source);
    // Keeps the uncut length: a 300-byte source is stored as 255 bytes with source_length 300.
    hit->source_length = source && source->data ? source->len : 0;
    hit->category = category;
    hit->subcategory = subcategory;
}

const char *msgstats_message_id(const VQ_Tarv_MsgStats *record) {
    return record ? record->message_id : nullptr;
}

void msgstats_clean_bytes(char *bytes, size_t n) {
    if (!bytes) return;
    for (size_t i = 0; i < n; ++i) {
        // Without the unsigned cast, bytes from 0x80 up would be negative where char is signed and
        // would be replaced too.
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c <= 0x20 || c == 0x7F) bytes[i] = '_';
    }
}
