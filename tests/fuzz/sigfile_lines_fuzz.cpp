// The tracking rule-file reader over hostile decoded text, fed in pieces whose sizes come from
// the first input bytes: no crash, every stored key fits the key room, holds the ':' before
// its digits and came from a line shorter than the limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "reporting/tracking/sigfile.h"

namespace {

bool check_key(const vq_string *key, void *, void *) {
    if (key->len == 0 || key->len >= SIGFILE_MAX_LINE) abort();
    const char *colon = static_cast<const char *>(memrchr(key->data, ':', key->len));
    if (!colon || colon + 1 == key->data + key->len) abort();
    for (const char *p = colon + 1; p < key->data + key->len; ++p)
        if (*p < '0' || *p > '9') abort();
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const size_t first = data[0], step = data[1] ? data[1] : 1;
    data += 2;
    size -= 2;
    sigfile *file = sigfile_new(SIGFILE_SHRINKING, 1, "fuzz");
    if (!file) return 0;
    sigfile_reader reader;
    sigfile_reader_init(&reader, &file->keys);
    size_t at = 0, piece = first < size ? first : size;
    while (at < size) {
        sigfile_reader_put(&reader, reinterpret_cast<const char *>(data) + at, piece);
        at += piece;
        piece = step < size - at ? step : size - at;
    }
    sigfile_reader_finish(&reader);
    vq_hashtable_foreach(&file->keys, check_key, nullptr);
    sigfile_free(file);
    return 0;
}
