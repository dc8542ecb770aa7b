// libFuzzer target: the readers of what the update service sends beside a file: the two lines
// of a checksum file, the encoded-checksum header, the Retry-After header and the checksum
// body limit. A text that parses must give back its own first line and 64 hexadecimal digits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/vq_strbuf.h"
#include "updates/download_ctx.h"
#include "updates/hs_loader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    vq_strbuilder *b = vq_strbuilder_new(text.data(), text.size());
    if (!b) return 0;
    char *expected = nullptr;
    char *key = nullptr;
    char error[128];
    if (checksum_text_parse(b, &expected, &key, error, sizeof error) == 0) {
        if (!expected || !key || strlen(key) != DOWNLOAD_KEY_TEXT_DIGITS) abort();
        if (text.compare(0, strlen(expected), expected) != 0) abort();
    } else if (expected || key || strnlen(error, sizeof error) == sizeof error) {
        abort();
    }
    free(expected);
    free(key);

    int32_t encoded = 0;
    std::string line = text;
    if (content_encoded_header_cb(line.data(), 1, line.size(), &encoded) != line.size()) abort();
    if (encoded != 0 && encoded != 1) abort();
    uint32_t seconds = 7;
    if (hs_loader_header_cb(line.data(), 1, line.size(), &seconds) != line.size()) abort();

    vq_strbuilder_reset(b);
    size_t taken = 0;
    for (int i = 0; i < 4; ++i) taken += checksum_body_cb(text.data(), 1, text.size(), b);
    if (b->len != taken || b->len > DOWNLOAD_CHECKSUM_LIMIT) abort();
    vq_strbuilder_free(b);
    return 0;
}
