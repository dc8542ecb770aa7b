// The backend whitelist's file decoder: announced length, AES-256-CBC under the payload key,
// zlib.
#include <openssl/crypto.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>

#include "foundation/vq_aes.h"
#include "foundation/vq_safestr.h"
#include "foundation/vq_strbuf.h"
#include "scoring/checks/whitelist.h"
#include "scoring/deploy_keys.h"

namespace {

// Returns 1 whatever the buffer is, so a caller can write "return refuse(...)" and fail with text
// in one step; a null or zero-sized buffer just loses the text.
int refuse(char *error, size_t error_size, const char *text) {
    if (error && error_size) vq_strlcpy(error, error_size, text);
    return 1;
}

// The leading decimal number; false without digits, beyond 32 bits or equal to UINT32_MAX.
bool announced_length(const char *raw, size_t raw_length, uint64_t *value, size_t *digits) {
    uint64_t n = 0;
    size_t i = 0;
    for (; i < raw_length && raw[i] >= '0' && raw[i] <= '9'; ++i) {
        n = n * 10 + static_cast<uint64_t>(raw[i] - '0');
        // Tested after each digit, so n is below UINT32_MAX before the next multiplication and the
        // 64-bit sum cannot wrap, however many digits the file holds.
        if (n >= UINT32_MAX) return false;
    }
    if (i == 0) return false;
    *value = n;
    *digits = i;
    return true;
}

// The plaintext (malloc'd) and its length; null when the cipher refuses the data.
unsigned char *decrypt(const char *cipher, size_t length, size_t *plain_length) {
    uint8_t key[DEPLOY_KEY_SIZE];
    vq_aes ctx;
    bool keyed = deploy_key_get(DEPLOY_KEY_PAYLOAD, key) &&
                 vq_aes_init(&ctx, VQ_AES_CBC, VQ_AES_DECRYPT, key, VQ_AES_256, nullptr) == 0;
    OPENSSL_cleanse(key, sizeof key);
    if (!keyed) return nullptr;
    // malloc(0) may return null, which would look like an exhausted heap; asking for one byte
    // keeps the two apart.
    auto *plain = static_cast<unsigned char *>(std::malloc(length ? length : 1));
    long long n = plain ? vq_aes_decrypt(&ctx, cipher, length, plain) : -1;
    vq_aes_clear(&ctx);
    // Covers a failed allocation (-1), a cipher failure and an empty plaintext alike; free accepts
    // the null of the first case.
    if (n <= 0) {
        std::free(plain);
        return nullptr;
    }
    *plain_length = static_cast<size_t>(n);
    return plain;
}

}  // namespace

int awl_decode_cb(void *, const char *raw, size_t raw_length, vq_strbuilder *out, char *error,
                  size_t error_size) {
    if (!raw || raw_length == 0) return refuse(error, error_size, "Truncated content");
    uint64_t announced = 0;
    size_t digits = 0;
    // The bound comes before any allocation: the file must not size our buffers.
    if (!announced_length(raw, raw_length, &announced, &digits) || announced > AWL_MAX_TEXT_LENGTH)
        return refuse(error, error_size, "Could not read uncompressed length from data");
    // Skips one separator byte after the digits, whatever it is. With "12" alone, digits + 1 is 3,
    // past the 2 bytes present, so start is clamped to 2 and the ciphertext is empty.
    size_t start = digits + 1 < raw_length ? digits + 1 : raw_length;
    size_t plain_length = 0;
    unsigned char *plain = decrypt(raw + start, raw_length - start, &plain_length);
    if (!plain) return refuse(error, error_size, "Could not decrypt data");
    // The spare byte exposes a text longer than announced. With 5 announced the buffer holds 6: a
    // 6-byte text unpacks but fails the check against 5, a 7-byte one makes uncompress fail, and a
    // shorter one passes.
    uLongf text_length = static_cast<uLongf>(announced + 1);
    auto *text = static_cast<unsigned char *>(std::malloc(text_length));
    int rc = text ? uncompress(text, &text_length, plain, static_cast<uLong>(plain_length)) : Z_MEM_ERROR;
    std::free(plain);
    if (rc != Z_OK || text_length > announced) {
        std::free(text);
        return refuse(error, error_size, "Could not decompress data");
    }
    int set = out ? vq_strbuilder_set(out, reinterpret_cast<const char *>(text), text_length) : 1;
    std::free(text);
    if (set != 0) return refuse(error, error_size, "Could not decompress data");
    return 0;
}
