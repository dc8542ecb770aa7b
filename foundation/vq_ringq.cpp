/*
 * Pushes lay records end to end at write and pops take them from oldest, both positions circling
 * one buffer. Before writing, vq_ringq_push clears its way with drop_range, which sizes each
 * victim through record_length and releases it through drop_oldest. Because released bytes are
 * zeroed, a zero where the next record would start marks the end of a lap. Damage found on either
 * path ends in vq_ringq_clear.
 */
#include "foundation/vq_ringq.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "foundation/vq_safestr.h"
#include "foundation/vq_string.h"

namespace {

constexpr size_t kDigits = 4;
constexpr size_t kLargestTotal = 0xFFFF;

// Total length of the record at p, or 0 when it is damaged.
size_t record_length(const vq_ringq *q, const char *p) {
    size_t room = static_cast<size_t>(q->buffer + q->size - p);
    // Too little room for the four digits must be caught before they are read.
    if (room < kDigits) return 0;
    vq_string digits{p, kDigits};
    uint32_t total;
    if (!vq_string_hex_to_uint(&digits, &total) || total < kDigits || total > room) return 0;
    return total;
}

// Zeroes the oldest record of total length t and moves oldest to the next one.
void drop_oldest(vq_ringq *q, size_t t) {
    memset(q->oldest, 0, t);
    char *next = q->oldest + t;
    // At the end of a lap the next record can only be at the buffer start. In 16 bytes with 7-byte
    // records at 0 and 7, dropping the second finds a zero at 14 and goes back to 0 if a newer
    // record was written there.
    if (next == q->buffer + q->size || *next == 0) next = *q->buffer ? q->buffer : nullptr;
    q->oldest = next;
    if (q->count == 0 || --q->count == 0) q->oldest = nullptr;
}

// Drops the records that start in [from, to), oldest first. False on a damaged record.
bool drop_range(vq_ringq *q, const char *from, const char *to) {
    while (q->oldest && q->oldest >= from && q->oldest < to) {
        size_t t = record_length(q, q->oldest);
        if (t == 0) return false;
        const char *before = q->oldest;
        drop_oldest(q, t);
        if (q->oldest && q->oldest < before) break;  // wrapped round
    }
    return true;
}

}  // namespace

vq_ringq *vq_ringq_create(size_t size) {
    auto *q = static_cast<vq_ringq *>(calloc(1, sizeof(vq_ringq)));
    if (!q) return nullptr;
    q->buffer = static_cast<char *>(calloc(size ? size : 1, 1));
    if (!q->buffer) {
        free(q);
        return nullptr;
    }
    q->size = size;
    q->write = q->buffer;
    q->max_payload = size < kDigits ? 0 : std::min(size - kDigits, kLargestTotal - kDigits);
    vq_snprintf(q->length_format, sizeof q->length_format, "%%0%ux", static_cast<unsigned>(kDigits));
    return q;
}

int vq_ringq_push(vq_ringq *queue, const void *item, size_t length, vq_ringq_copy_in_fn copy) {
    if (!queue || !copy || length > queue->max_payload) return 1;
    size_t total = length + kDigits;
    // Below 4 bytes max_payload is 0, so an empty payload passes the first test and is stopped
    // here.
    if (queue->size < total) return 1;
    char *end = queue->buffer + queue->size;
    if (static_cast<size_t>(end - queue->write) < total) {
        // Records between write and the end are older than those at the buffer start, so they go
        // first.
        if (!drop_range(queue, queue->write, end)) goto damaged;
        queue->write = queue->buffer;
    }
    if (!drop_range(queue, queue->write, queue->write + total)) goto damaged;

    {
        static const char hex[] = "0123456789abcdef";
        char *record = queue->write;
        // A 5-byte payload gives total 9 and the digits 0009; 26 bytes give 30 and 001e.
        for (size_t i = 0; i < kDigits; ++i) record[i] = hex[(total >> (4 * (kDigits - 1 - i))) & 0xF];
        copy(record + kDigits, item, length);
        if (!queue->oldest) queue->oldest = record;
        queue->count++;
        queue->write = record + total;
    }
    return 0;

damaged:
    vq_ringq_clear(queue);
    return 1;
}

int vq_ringq_pop(vq_ringq *queue, void **out, size_t *out_length, vq_ringq_copy_out_fn copy) {
    if (out) *out = nullptr;
    if (out_length) *out_length = 0;
    if (!queue) return 1;
    if (!queue->oldest) return 0;
    size_t total = record_length(queue, queue->oldest);
    if (total == 0) {
        vq_ringq_clear(queue);
        return 1;
    }
    size_t length = total - kDigits;
    // The payload must be used before drop_oldest zeroes it, so copy may not keep the pointer.
    if (out && copy) copy(out, queue->oldest + kDigits, length);
    if (out_length) *out_length = length;
    drop_oldest(queue, total);
    return 0;
}

void vq_ringq_clear(vq_ringq *queue) {
    if (!queue) return;
    memset(queue->buffer, 0, queue->size);
    queue->count = 0;
    queue->oldest = nullptr;
    queue->write = queue->buffer;
}

void vq_ringq_free(vq_ringq *queue) {
    if (!queue) return;
    free(queue->buffer);
    free(queue);
}
