// libFuzzer target: the protected data-block decoder. The first byte picks how the rest is
// fed: raw in pieces of a size taken from the second byte, or as a plaintext that is encoded
// here and then damaged at the positions the following bytes name (so the fuzzer reaches the
// payload checks behind the cipher). A block the encoder made and nobody damaged must decode
// back to its plaintext.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "updates/data_coder.h"

namespace {

const uint8_t kKey[DATA_CODER_KEY_SIZE] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                           17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// Decodes the input in pieces; the concatenated output and whether every call succeeded.
bool decode(const uint8_t *data, size_t n, size_t piece, std::string *out) {
    data_coder *c = nullptr;
    if (data_decoder_new(&c, kKey) != 1) abort();
    char error[128];
    bool ok = true;
    for (size_t at = 0; ok && at < n; at += piece) {
        size_t len = n - at < piece ? n - at : piece;
        if (data_coder_put(c, data + at, len) != 1) abort();
        for (;;) {
            const uint8_t *block = nullptr;
            size_t block_len = 0;
            if (data_decoder_next(c, &block, &block_len, error, sizeof error) != 1) {
                ok = false;
                if (strnlen(error, sizeof error) == sizeof error) abort();
                break;
            }
            if (!block) break;
            out->append(reinterpret_cast<const char *>(block), block_len);
        }
    }
    if (ok) ok = data_decoder_finish(c, error, sizeof error) == 1;
    data_coder_free(c);
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    uint8_t mode = data[0] & 1;
    size_t piece = 1 + data[1] * 17u;
    data += 2;
    size -= 2;
    std::string plain;
    if (mode == 0) {
        decode(data, size, piece, &plain);
        return 0;
    }
    // Up to four damage positions, then the plaintext.
    size_t damage = size < 8 ? size / 2 : 4;
    const uint8_t *text = data + 2 * damage;
    size_t text_len = size - 2 * damage;
    data_coder *enc = nullptr;
    if (data_encoder_new(&enc, kKey, 1000) != 1) abort();
    uint8_t *block = nullptr;
    size_t block_len = 0;
    char error[128];
    if (data_block_encode(enc, text, text_len, &block, &block_len, error, sizeof error) != 1) abort();
    std::string copy(reinterpret_cast<char *>(block), block_len);
    data_coder_free(enc);
    bool damaged = false;
    for (size_t i = 0; i < damage; ++i) {
        size_t at = data[2 * i] % copy.size();
        uint8_t flip = data[2 * i + 1];
        damaged |= flip != 0;
        copy[at] = static_cast<char>(copy[at] ^ flip);
    }
    bool ok = decode(reinterpret_cast<const uint8_t *>(copy.data()), copy.size(), piece, &plain);
    if (!damaged && (!ok || plain != std::string(reinterpret_cast<const char *>(text), text_len))) abort();
    return 0;
}
