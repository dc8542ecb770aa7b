#pragma once
// First-in first-out queue of variable-length records in one fixed buffer. A full queue drops
// its oldest records, so a push never blocks and never allocates.
// - Record: its total length (payload + 4) as four lower-case hexadecimal digits, then the
//   payload. Records never wrap; a zero byte where a record would start (or the buffer end)
//   sends the reader to the buffer start. Consumed and dropped bytes are zeroed.
// - Results: 0 success; 1 refused or damaged. A damaged record (length below 4, not hexadecimal,
//   or reaching past the buffer end) empties the whole queue before 1 is reported, so the queue
//   works again from the next call.
// - The queue does not lock: its owner holds a lock around every call.

#include <cstddef>
#include <cstdint>

struct vq_ringq {
    char *buffer;
    size_t size;
    uint32_t count;
    char *oldest;  // null when empty
    char *write;
    size_t max_payload;     // min(size - 4, 0xFFFB); 0 below 4 bytes
    char length_format[6];  // "%04x"
};

// copy-in: writes length payload bytes of item to destination.
typedef void (*vq_ringq_copy_in_fn)(void *destination, const void *item, size_t length);
// copy-out: builds the caller's object in *out from the payload.
typedef void (*vq_ringq_copy_out_fn)(void **out, const void *payload, size_t length);

// A queue over a zero-filled buffer of size bytes; null when memory runs out.
vq_ringq *vq_ringq_create(size_t size);
// Stores a record of length payload bytes, written by copy. 1 when the payload is larger than
// max_payload or the record than the buffer, for a null queue or copy, or when a record it
// would drop is damaged (the queue is emptied then and this record is not stored).
int vq_ringq_push(vq_ringq *queue, const void *item, size_t length, vq_ringq_copy_in_fn copy);
// Takes the oldest record: *out is set to null first, then copy(out, payload, length) is called
// when out and copy are given; *out_length (optional) gets the payload length (0 when empty).
// An empty queue is 0 with *out null; a damaged record is 1 and the queue is emptied.
int vq_ringq_pop(vq_ringq *queue, void **out, size_t *out_length, vq_ringq_copy_out_fn copy);
void vq_ringq_clear(vq_ringq *queue);
void vq_ringq_free(vq_ringq *queue);
