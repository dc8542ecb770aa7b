/*
 * Decrypts a short base64 signature into a 16-byte address, and turns text or binary data into
 * encrypted base64. Each encoder comes as a pair: the plain form seeds a generator state on its
 * own stack and passes it to the _seeded form, which does the work, so a fixed state makes the
 * output repeatable. The _seeded forms clear both outputs early and set them only as the last
 * step, so a failure in between just frees its buffers, logs and returns 1. No state is kept
 * between calls; the AES context belongs to the caller.
 */
#include "config/cfg_encode.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>

#include "foundation/vq_aes.h"
#include "foundation/vq_random.h"
#include "foundation/vq_safestr.h"
#include "foundation/vq_textproc.h"
#include "host/host_log.h"

namespace {

constexpr const char *kCore = "CORE";
constexpr const char *kUpdates = "MICROUPDATE";
constexpr size_t kSignatureLength = 24;
constexpr size_t kBlock = 16;

void seed_from_clock(uint16_t state[3]) {
    vq_rand48_seed(state, static_cast<int64_t>(time(nullptr)), static_cast<uint32_t>(getpid()));
}

// Lets the text encoder refuse a missing, busy or decrypting context before it allocates anything.
// The binary encoder does not ask here and relies on the result of vq_aes_encrypt instead.
bool usable_encryptor(const vq_aes *aes) {
    return aes && !aes->busy && aes->direction == VQ_AES_ENCRYPT;
}

void encrypt_failed(const char *what) {
    log_message(HOST_LOG_ERR, kUpdates, 2004, "Failed to Encrypt: %s in VQ_Tarv_Encrypt_Base64", what);
}

}  // namespace

int VQ_Tarv_sig_to_ipv6(const vq_aes *aes, const char *sig, uint8_t out[16]) {
    if (!out) return 1;
    // The lenient decoder works in place and needs a byte of room past the text.
    char copy[kSignatureLength + 8];
    // 16 bytes take 22 base64 digits, or 24 characters with the two '=' signs, so whatever follows
    // the 24th character is ignored. A null sig becomes length 0, skips the decoder and ends in
    // the length check below.
    size_t length = sig ? vq_strnlen(sig, kSignatureLength) : 0;
    if (length) memcpy(copy, sig, length);
    copy[length] = '\0';
    // On entry length is the number of characters, on return the number of decoded bytes, which is
    // what the next check compares with 16.
    if (length) VQ_TEXTPROC_de_base64(copy, &length);
    if (length != kBlock) {
        log_message(HOST_LOG_ERR, kCore, 2722, "VQ_Tarv_sig_to_ipv6: Couldn't base64 decode signature\n");
        return 1;
    }
    uint8_t plain[kBlock];
    // The input length is passed and the result returned in bits, so success is exactly 16 * 8 =
    // 128.
    long long bits = vq_aes_decrypt_bits(aes, copy, kBlock * 8, plain);
    if (bits != static_cast<long long>(kBlock * 8)) {
        log_message(HOST_LOG_ERR, kCore, 2723,
                    "VQ_Tarv_sig_to_ipv6: Couldn't decrypt input (aes returned %lld)\n", bits);
        return 1;
    }
    // out is written only after both checks have passed; on a failure the caller's buffer keeps
    // its old content.
    memcpy(out, plain, kBlock);
    return 0;
}

int VQ_Tarv_Encrypt_Base64(const vq_aes *aes, const char *text, size_t n, char **out, size_t *out_length) {
    uint16_t state[3];
    seed_from_clock(state);
    return VQ_Tarv_Encrypt_Base64_seeded(aes, state, text, n, out, out_length);
}

// Encrypts n random characters, a line feed and the text as one message. The line feed always sits
// at index n, and the random part cannot contain one, so the first line feed marks where the text
// starts. With n = 4 and "abc" the plain text is 4 + 1 + 3 = 8 bytes, the padded cipher text 16,
// and the base64 text 24 characters plus the terminator, so *out_length is 25.
int VQ_Tarv_Encrypt_Base64_seeded(const vq_aes *aes, uint16_t state[3], const char *text, size_t n,
                                  char **out, size_t *out_length) {
    if (!out || !out_length) return 1;
    *out = nullptr;
    *out_length = 0;
    if (!text || !state) return 1;
    if (!usable_encryptor(aes)) {
        encrypt_failed("Encryption failed (can not init)");
        return 1;
    }
    const size_t text_length = strlen(text);
    const size_t max = std::numeric_limits<size_t>::max();
    // The first test must come first: it ensures that the subtraction of n in the second cannot
    // wrap. Together they keep n + 1 + text_length + 16 within size_t for the two allocations
    // below.
    if (n > max - 1 - kBlock || text_length > max - 1 - kBlock - n) {
        log_message(HOST_LOG_ERR, kUpdates, 2005,
                    "VQ_TEXTPROC_en_base64_size returned 0 in VQ_Tarv_Encrypt_Base64.");
        return 1;
    }
    const size_t plain_length = n + 1 + text_length;
    auto *plain = static_cast<char *>(malloc(plain_length));
    // PKCS#7 adds between 1 and 16 bytes, so one extra block is enough for every length.
    auto *cipher = static_cast<unsigned char *>(malloc(plain_length + kBlock));
    if (!plain || !cipher) {
        log_message(HOST_LOG_ERR, kUpdates, 2006, "Failed to allocate out buf in VQ_Tarv_Encrypt_Base64.");
        free(plain);
        free(cipher);
        return 1;
    }
    // The generator yields values below 1.0, so the cast gives 0 to 94 and the character lies
    // between 32 and 126.
    for (size_t i = 0; i < n; ++i)
        plain[i] = static_cast<char>(32 + static_cast<int>(95.0 * vq_rand48_double(state)));
    plain[n] = '\n';
    memcpy(plain + n + 1, text, text_length);
    long long encrypted = vq_aes_encrypt(aes, plain, plain_length, cipher);
    free(plain);
    if (encrypted <= 0) {
        char what[64];
        vq_snprintf(what, sizeof what, "Encryption failed (%lld)", encrypted);
        encrypt_failed(what);
        free(cipher);
        return 1;
    }
    const size_t size = VQ_TEXTPROC_en_base64_size(static_cast<size_t>(encrypted));
    if (size == 0) {
        log_message(HOST_LOG_ERR, kUpdates, 2005,
                    "VQ_TEXTPROC_en_base64_size returned 0 in VQ_Tarv_Encrypt_Base64.");
        free(cipher);
        return 1;
    }
    auto *encoded = static_cast<char *>(malloc(size));
    if (!encoded) {
        log_message(HOST_LOG_ERR, kUpdates, 2006, "Failed to allocate out buf in VQ_Tarv_Encrypt_Base64.");
        free(cipher);
        return 1;
    }
    VQ_TEXTPROC_en_base64(cipher, static_cast<size_t>(encrypted), encoded);
    free(cipher);
    *out = encoded;
    *out_length = size;
    return 0;
}

int check_util_encrypt_base64_bin(const vq_aes *aes, const void *data, size_t n, size_t pad_length,
                                  char **out, size_t *out_length) {
    uint16_t state[3];
    seed_from_clock(state);
    return check_util_encrypt_base64_bin_seeded(aes, state, data, n, pad_length, out, out_length);
}

// The output is the pad followed by the masked data. The mask is the encryption of a block derived
// from the pad alone, so a holder of the key can rebuild it from the pad and undo the XOR. The n
// data bytes stay n bytes; no cipher padding reaches the output.
int check_util_encrypt_base64_bin_seeded(const vq_aes *aes, uint16_t state[3], const void *data, size_t n,
                                         size_t pad_length, char **out, size_t *out_length) {
    if (!out || !out_length) return 1;
    *out = nullptr;
    *out_length = 0;
    if ((n && !data) || !state) return 1;
    // The fill loop below reads raw[0] first, which belongs to the pad only if there is one. With
    // n equal to 0 that loop never runs, so an empty pad is then accepted.
    if (n && pad_length == 0) {
        // Nothing to fill the block from.
        log_message(HOST_LOG_ERR, kUpdates, 2709, "Encryption failed in check_util_encrypt_base64_bin (%lld)",
                    -7LL);
        return 1;
    }
    const size_t max = std::numeric_limits<size_t>::max();
    // Keeps pad_length + n and n + 16 from wrapping. An overlong input is turned into size 0 and
    // so shares the error path of the size function.
    const bool too_long = n > max - kBlock || pad_length > max - kBlock - n;
    const size_t size = too_long ? 0 : VQ_TEXTPROC_en_base64_size(pad_length + n);
    if (size == 0) {
        log_message(HOST_LOG_ERR, kUpdates, 2706,
                    "VQ_TEXTPROC_en_base64_size returned 0 in check_util_encrypt_base64_bin.");
        return 1;
    }
    const size_t total = pad_length + n;
    // malloc(0) may return null, which the check below would take for a lack of memory, hence at
    // least one byte.
    auto *raw = static_cast<unsigned char *>(malloc(total ? total : 1));
    auto *block = static_cast<unsigned char *>(malloc(n ? n : 1));
    auto *cipher = static_cast<unsigned char *>(malloc(n + kBlock));
    auto *encoded = static_cast<char *>(malloc(size));
    // Leaves encoded out, because on success that buffer passes to the caller; the failure paths
    // free it themselves.
    auto release = [&] {
        free(raw);
        free(block);
        free(cipher);
    };
    if (!raw || !block || !cipher || !encoded) {
        log_message(HOST_LOG_CRIT, kUpdates, 2707, "allocation failure in check_util_encrypt_base64_bin.");
        release();
        free(encoded);
        return 1;
    }
    for (size_t i = 0; i < pad_length; ++i)
        raw[i] = static_cast<unsigned char>(128.0 * vq_rand48_double(state));
    // The random bytes are all below 128, so the first byte with bit 7 set is the last one of the
    // pad and shows where the data begins.
    if (pad_length) raw[pad_length - 1] |= 0x80;
    // The last pad byte is nonzero, so the walk never leaves the pad.
    for (size_t i = 0, j = 0; i < n; ++i) {
        block[i] = raw[j];
        // The index moves on only past a zero byte and returns to the start after a nonzero one: a
        // pad of 00 85 fills the block with 00 85 00 85 and so on.
        j = raw[j] ? 0 : j + 1;
    }
    if (n) {
        long long encrypted = vq_aes_encrypt(aes, block, n, cipher);
        // The XOR needs n cipher bytes, so a shorter result counts as a failure just like a
        // negative one. Bytes beyond n, which come from the cipher's padding, are not used.
        if (encrypted < static_cast<long long>(n)) {
            log_message(HOST_LOG_ERR, kUpdates, 2709,
                        "Encryption failed in check_util_encrypt_base64_bin (%lld)", encrypted);
            release();
            free(encoded);
            return 1;
        }
        const auto *bytes = static_cast<const unsigned char *>(data);
        for (size_t i = 0; i < n; ++i) raw[pad_length + i] = bytes[i] ^ cipher[i];
    }
    if (total)
        VQ_TEXTPROC_en_base64(raw, total, encoded);
    else
        encoded[0] = '\0';
    release();
    *out = encoded;
    *out_length = size;
    return 0;
}
