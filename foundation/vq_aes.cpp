/*
 * Encrypts and decrypts whole messages through OpenSSL's EVP interface. vq_aes_init checks and
 * stores the parameters; the four message calls test that state and hand over to run, which builds
 * a new cipher context from it. Nothing is written back, so messages do not chain: two calls on
 * one context both start from the same IV. The byte calls work with padding, the _bits calls
 * without.
 */
#include "foundation/vq_aes.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <cstring>

namespace {

// EVP takes int lengths: long messages go through in pieces that keep whole blocks.
constexpr size_t kChunk = size_t{1} << 30;

// The nine ciphers, fetched on first use and kept for the process; a failed fetch stays null.
struct cipher_table {
    // Indexed by mode, then by key size, so the name table must keep the order of the VQ_AES_*
    // values.
    EVP_CIPHER *c[3][3];
    cipher_table() {
        static const char *const names[3][3] = {
            {"AES-128-ECB", "AES-192-ECB", "AES-256-ECB"},
            {"AES-128-CBC", "AES-192-CBC", "AES-256-CBC"},
            {"AES-128-CFB1", "AES-192-CFB1", "AES-256-CFB1"},
        };
        for (int m = 0; m < 3; m++)
            for (int k = 0; k < 3; k++) c[m][k] = EVP_CIPHER_fetch(nullptr, names[m][k], nullptr);
    }
};

const EVP_CIPHER *cipher_for(const vq_aes *ctx) {
    // Initialisation of a local static is thread-safe in C++: concurrent first callers wait until
    // the table is filled.
    static const cipher_table table;
    // The size code is not stored, so the column comes from the rounds: a 24-byte key has 12
    // rounds and gives column 1, AES-192.
    int k = ctx->rounds == 10 ? 0 : ctx->rounds == 12 ? 1 : 2;
    return table.c[ctx->mode][k];
}

bool usable(const vq_aes *ctx) {
    return ctx != nullptr && ctx->busy == 0 && ctx->mode >= VQ_AES_ECB && ctx->mode <= VQ_AES_CFB1;
}

// One whole message from the stored key and IV. Returns the bytes written, or -1.
long long run(const vq_aes *ctx, bool encrypt, bool pad, const unsigned char *in, size_t n,
              unsigned char *out) {
    const EVP_CIPHER *cipher = cipher_for(ctx);
    // The margin of 32 leaves room for a padding block in the signed byte count.
    if (cipher == nullptr || n > static_cast<size_t>(LLONG_MAX) - 32) return -1;
    EVP_CIPHER_CTX *cc = EVP_CIPHER_CTX_new();
    if (cc == nullptr) return -1;
    long long result = -1;
    size_t total = 0;
    if (EVP_CipherInit_ex2(cc, cipher, ctx->key, ctx->iv, encrypt ? 1 : 0, nullptr) != 1) goto done;
    // EVP pads by default, so the unpadded calls must switch it off, once the cipher is set.
    if (EVP_CIPHER_CTX_set_padding(cc, pad ? 1 : 0) != 1) goto done;
    while (n > 0) {
        size_t piece = n < kChunk ? n : kChunk;
        int outl = 0;
        if (EVP_CipherUpdate(cc, out + total, &outl, in, static_cast<int>(piece)) != 1) goto done;
        // EVP may hold back part of a block, so the output position follows outl, not piece.
        // Encrypting 20 bytes with padding writes 16 here and 16 in the final step.
        total += static_cast<size_t>(outl);
        in += piece;
        n -= piece;
    }
    // Without padding the final step would fail on a partial block; skipping it simply leaves that
    // block out.
    if (pad) {
        int outl = 0;
        if (EVP_CipherFinal_ex(cc, out + total, &outl) != 1) goto done;
        total += static_cast<size_t>(outl);
    }
    result = static_cast<long long>(total);
// Every path after the context is created ends here, so it is freed once; result stays -1 unless
// all steps succeeded.
done:
    EVP_CIPHER_CTX_free(cc);
    return result;
}

}  // namespace

int vq_aes_init(vq_aes *ctx, int mode, int direction, const void *key, int size_code, const void *iv) {
    if (ctx == nullptr) return -5;
    // Set before the checks, so a failed re-initialisation also disables a context that worked
    // before.
    ctx->busy = 1;
    if (mode < VQ_AES_ECB || mode > VQ_AES_CFB1) return -1;
    if (direction < VQ_AES_ENCRYPT || direction > VQ_AES_DECRYPT) return -2;
    if (size_code < VQ_AES_128 || size_code > VQ_AES_256) return -3;
    if (key == nullptr) return -4;
    static const int32_t rounds[3] = {10, 12, 14};
    static const size_t key_bytes[3] = {16, 24, 32};
    ctx->mode = mode;
    ctx->direction = direction;
    ctx->rounds = rounds[size_code];
    if (iv != nullptr)
        memcpy(ctx->iv, iv, sizeof ctx->iv);
    else
        memset(ctx->iv, 0, sizeof ctx->iv);
    // Clears the whole field first, so no bytes of an earlier, longer key remain behind a shorter
    // one.
    memset(ctx->key, 0, sizeof ctx->key);
    memcpy(ctx->key, key, key_bytes[size_code]);
    ctx->busy = 0;
    return 0;
}

void vq_aes_clear(vq_aes *ctx) {
    if (ctx == nullptr) return;
    // Unlike a plain memset, this wipe is not optimised away.
    OPENSSL_cleanse(ctx, sizeof *ctx);
    // The wipe leaves busy at 0, which together with mode 0 would pass as a usable ECB context.
    ctx->busy = 1;
}

long long vq_aes_encrypt(const vq_aes *ctx, const void *in, size_t n, void *out) {
    if (!usable(ctx) || ctx->direction != VQ_AES_ENCRYPT) return -5;
    // Empty input produces no padding block, whereas 16 bytes produce 32.
    if (in == nullptr || n == 0) return 0;
    if (ctx->mode == VQ_AES_CFB1) return -8;
    if (out == nullptr) return -1;
    return run(ctx, true, true, static_cast<const unsigned char *>(in), n, static_cast<unsigned char *>(out));
}

long long vq_aes_decrypt(const vq_aes *ctx, const void *in, size_t n, void *out) {
    if (!usable(ctx)) return -5;
    if (ctx->direction != VQ_AES_DECRYPT) return -6;
    if (in == nullptr || n == 0) return 0;
    if (ctx->mode == VQ_AES_CFB1) return -8;
    if (n % 16 != 0) return -7;
    if (out == nullptr) return -1;
    unsigned char *plain = static_cast<unsigned char *>(out);
    // Exactly n bytes come out with the library's padding off; the padding is checked here,
    // so the output never exceeds the caller's n bytes.
    long long got = run(ctx, false, false, static_cast<const unsigned char *>(in), n, plain);
    if (got < 0) return got;
    if (static_cast<size_t>(got) != n) return -1;
    unsigned pad = plain[n - 1];
    // n is at least 16 here, so a pad of 1 to 16 keeps n - pad from wrapping. With n = 32 and a
    // last byte of 5, bytes 27 to 31 must all be 5 and the result is 27.
    if (pad == 0 || pad > 16) return -7;
    for (size_t i = n - pad; i < n; i++)
        if (plain[i] != pad) return -7;
    return static_cast<long long>(n - pad);
}

long long vq_aes_encrypt_bits(const vq_aes *ctx, const void *in, size_t bits, void *out) {
    if (!usable(ctx)) return -5;
    if (ctx->direction != VQ_AES_ENCRYPT) return -6;
    // Bits beyond the last whole byte are ignored: 20 bits process 2 bytes and return 16.
    size_t n = bits / 8;
    if (in == nullptr || n == 0) return 0;
    // The limit keeps got * 8 within long long.
    if (out == nullptr || n > static_cast<size_t>(LLONG_MAX / 8)) return -1;
    long long got =
        run(ctx, true, false, static_cast<const unsigned char *>(in), n, static_cast<unsigned char *>(out));
    return got < 0 ? got : got * 8;
}

long long vq_aes_decrypt_bits(const vq_aes *ctx, const void *in, size_t bits, void *out) {
    if (!usable(ctx)) return -5;
    // CFB1 passes in either direction because run takes the direction as an argument, not from the
    // context.
    if (ctx->mode != VQ_AES_CFB1 && ctx->direction != VQ_AES_DECRYPT) return -6;
    size_t n = bits / 8;
    if (in == nullptr || n == 0) return 0;
    if (out == nullptr || n > static_cast<size_t>(LLONG_MAX / 8)) return -1;
    long long got =
        run(ctx, false, false, static_cast<const unsigned char *>(in), n, static_cast<unsigned char *>(out));
    return got < 0 ? got : got * 8;
}
