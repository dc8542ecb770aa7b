/*
 * Builds the encrypted files and payloads in memory, each into a buffer of the caller.
 * mu_pack_parse_key turns the text form of a key into the bytes the packers take.
 * mu_pack_data_file encrypts the text block by block, and its finished output is what
 * mu_pack_checksum hashes, so the checksum comes second; mu_pack_payload works on its own. Past
 * the argument checks, each packer empties the output, runs its steps under one ok flag that stops
 * at the first failure, and empties the output again on failure, so no partial result is left.
 */
#include "updates/mu_pack.h"

#include <cstdlib>
#include <cstring>

#include "foundation/vq_aes.h"
#include "foundation/vq_base64.h"
#include "foundation/vq_safestr.h"
#include "foundation/vq_sha1.h"
#include "foundation/vq_strbuf.h"
#include "foundation/vq_zng.h"
#include "updates/data_coder.h"

namespace {

void set_error(char *error, size_t size, const char *text) {
    if (error && size) vq_strlcpy(error, size, text);
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// ok is both input and result: false on entry appends nothing and the first failed append ends the
// loop, so a caller can chain steps and test once.
void append_hex(vq_bytebuf *out, const uint8_t *bytes, size_t n, bool *ok) {
    static const char kDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < n && *ok; ++i) {
        char pair[2] = {kDigits[bytes[i] >> 4], kDigits[bytes[i] & 15]};
        *ok = vq_bytebuf_append(out, pair, 2);
    }
}

}  // namespace

bool mu_pack_parse_key(const char *hex, uint8_t key[MU_PACK_KEY_SIZE]) {
    if (!hex || strlen(hex) != 2 * MU_PACK_KEY_SIZE) return false;
    for (size_t i = 0; i < MU_PACK_KEY_SIZE; ++i) {
        int hi = hex_digit(hex[2 * i]), lo = hex_digit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        // The high digit comes first: "a7" gives 10 << 4 | 7 = 167. A bad digit later on leaves
        // key partly written, so use it only when the result is true.
        key[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

int mu_pack_data_file(const uint8_t key[MU_PACK_KEY_SIZE], size_t block_size, const void *text, size_t length,
                      vq_bytebuf *out, char *error, size_t error_size) {
    if (!out || !key || (!text && length)) return 1;
    vq_bytebuf_clear(out);
    data_coder *coder = nullptr;
    if (data_encoder_new(&coder, key, block_size) != 1) {
        set_error(error, error_size, "Could not make the encoder");
        return 1;
    }
    bool ok = data_coder_put(coder, static_cast<const uint8_t *>(text), length) == 1;
    uint8_t *block = nullptr;
    size_t n = 0;
    // Whole blocks while enough is buffered, then the rest as the last one.
    while (ok) {
        ok = data_encoder_next(coder, &block, &n, error, error_size) == 1;
        if (!ok || !n) break;
        ok = vq_bytebuf_append(out, block, n);
    }
    // Needed for short or empty text too: the loop above ends with n = 0 once no whole block is
    // left, and this step takes what remains.
    if (ok) ok = data_encoder_finish(coder, &block, &n, error, error_size) == 1;
    if (ok && n) ok = vq_bytebuf_append(out, block, n);
    data_coder_free(coder);
    if (!ok) vq_bytebuf_clear(out);
    return ok ? 0 : 1;
}

int mu_pack_checksum(const void *file, size_t length, const uint8_t key[MU_PACK_KEY_SIZE], vq_bytebuf *out) {
    if (!out || !key || (!file && length)) return 1;
    vq_bytebuf_clear(out);
    char *digest = vq_sha1_hex(file ? file : "", length);
    bool ok = digest && vq_bytebuf_append_cstr(out, digest) && vq_bytebuf_putc(out, '\n');
    free(digest);
    append_hex(out, key, MU_PACK_KEY_SIZE, &ok);
    if (ok) ok = vq_bytebuf_putc(out, '\n');
    if (!ok) vq_bytebuf_clear(out);
    return ok ? 0 : 1;
}

int mu_pack_payload(const uint8_t key[MU_PACK_KEY_SIZE], const void *text, size_t length, vq_bytebuf *out,
                    char *error, size_t error_size) {
    // The length has to fit the four header bytes. Empty text is refused here, while
    // mu_pack_data_file accepts it.
    if (!out || !key || !text || !length || length > 0xFFFFFFFFu) {
        set_error(error, error_size, "Nothing to pack");
        return 1;
    }
    vq_bytebuf_clear(out);
    size_t bound = zng_compressBound(length);
    auto *plain = static_cast<uint8_t *>(malloc(4 + bound));
    // The padding adds 1 to 16 bytes, so 16 more than the plain buffer is enough.
    auto *cipher = static_cast<uint8_t *>(malloc(4 + bound + 16));
    bool ok = plain && cipher;
    size_t compressed = bound;
    if (ok) ok = zng_compress2(plain + 4, &compressed, static_cast<const uint8_t *>(text), length, 9) == 0;
    if (ok) {
        // A length of 300 is stored as 0, 0, 1, 44.
        plain[0] = static_cast<uint8_t>(length >> 24);
        plain[1] = static_cast<uint8_t>(length >> 16);
        plain[2] = static_cast<uint8_t>(length >> 8);
        plain[3] = static_cast<uint8_t>(length);
    }
    long long sealed = -1;
    if (ok) {
        vq_aes aes{};
        ok = vq_aes_init(&aes, VQ_AES_CBC, VQ_AES_ENCRYPT, key, VQ_AES_256, nullptr) == 0;
        if (ok) sealed = vq_aes_encrypt(&aes, plain, 4 + compressed, cipher);
        vq_aes_clear(&aes);
        ok = ok && sealed > 0;
    }
    char *encoded = nullptr;
    // Every three bytes, rounded up, become four digits, with one byte to spare: 80 sealed bytes
    // make 82 / 3 = 27 groups, 108 digits, room 109.
    size_t encoded_room = ok ? (static_cast<size_t>(sealed) + 2) / 3 * 4 + 1 : 0;
    vq_fixbuf b64{};
    if (ok) {
        encoded = static_cast<char *>(malloc(encoded_room));
        ok = encoded != nullptr;
    }
    if (ok) {
        vq_fixbuf_init(&b64, encoded, encoded_room);
        vq_string in{reinterpret_cast<const char *>(cipher), static_cast<size_t>(sealed)};
        ok = vq_base64_encode(&in, &b64);
    }
    if (ok) ok = vq_bytebuf_append_cstr(out, "3\n");
    // 108 digits give one line of 76 and one of 32; the last line gets its line feed as well.
    for (size_t at = 0; ok && at < b64.len; at += 76) {
        size_t n = b64.len - at < 76 ? b64.len - at : 76;
        ok = vq_bytebuf_append(out, encoded + at, n) && vq_bytebuf_putc(out, '\n');
    }
    free(plain);
    free(cipher);
    free(encoded);
    if (!ok) {
        vq_bytebuf_clear(out);
        set_error(error, error_size, "Could not encode the payload");
    }
    return ok ? 0 : 1;
}
