// libFuzzer target: any bytes as an attachment for the two list-free fingerprints. Ultra walks
// the bytes as an executable (and as one with an "MZ" put in front, to reach the header checks
// from any input); mishmash fingerprints them. Every result must have its fixed form, and the
// mishmash window must lie in the content and start its text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engines/mishmash/mishmash.h"
#include "engines/ultra/ultra.h"

namespace {

void check_ultra(const char *data, size_t size) {
    char *h = ultra_entry_hash(data, size);
    if (!h) return;
    if (strlen(h) != ULTRA_HASH_DIGITS) abort();
    for (const char *p = h; *p; ++p)
        if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'))) abort();
    free(h);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *text = reinterpret_cast<const char *>(data);
    // An exact-size heap copy, so that a read past the end is caught.
    char *copy = static_cast<char *>(malloc(size ? size : 1));
    if (!copy) return 0;
    if (size) memcpy(copy, text, size);
    check_ultra(copy, size);
    if (size < 2 || copy[0] != 'M' || copy[1] != 'Z') {
        std::string mz = "MZ" + std::string(text, size);
        char *image = static_cast<char *>(malloc(mz.size()));
        if (image) {
            memcpy(image, mz.data(), mz.size());
            check_ultra(image, mz.size());
            free(image);
        }
    }
    mishmash_result r;
    if (!mishmash_fingerprint(copy, size, &r)) abort();
    if (r.signature_len != MISHMASH_SIGNATURE_LENGTH || strlen(r.signature) != r.signature_len) abort();
    if (r.window < copy || r.window_len > size || r.window + r.window_len > copy + size) abort();
    if (r.text_len > MISHMASH_TEXT_MAX || r.text_len < r.window_len) abort();
    if (r.window_len && memcmp(r.text, r.window, r.window_len) != 0) abort();
    free(copy);
    return 0;
}
