#pragma once
// AES in ECB, CBC and CFB1 mode over the cryptographic library's cipher interface.
// - A vq_aes holds only the mode, direction, key and IV; every call starts from them with its
//   own cipher context and processes one whole message, so one initialised context may serve
//   any number of threads at once. The cipher objects are fetched once per process.
// - Results: a byte count (bit count for the _bits calls), 0 for null or empty input, or a
//   negative code: -1 cipher not available, -2 bad direction, -3 bad key size, -4 no key,
//   -5 busy context (not initialised, failed or cleared, or null), -6 wrong direction,
//   -7 bad length or padding, -8 not offered in CFB1 mode. A negative result means nothing
//   usable was written.
// - The owner of a context ends it with vq_aes_clear, which wipes the key and the IV.

#include <cstddef>
#include <cstdint>

enum : int32_t { VQ_AES_ECB = 0, VQ_AES_CBC = 1, VQ_AES_CFB1 = 2 };
enum : int32_t { VQ_AES_ENCRYPT = 0, VQ_AES_DECRYPT = 1 };
enum : int32_t { VQ_AES_128 = 0, VQ_AES_192 = 1, VQ_AES_256 = 2 };

struct vq_aes {
    int32_t busy;       // 1 until an initialisation succeeded
    int32_t mode;       // VQ_AES_ECB, VQ_AES_CBC, VQ_AES_CFB1
    int32_t direction;  // VQ_AES_ENCRYPT, VQ_AES_DECRYPT
    uint8_t iv[16];     // every call starts from it (zero when none was given)
    int32_t rounds;     // 10, 12, 14 for keys of 16, 24, 32 bytes
    uint8_t key[240];   // the raw key followed by zero bytes
};

// Sets busy, then checks: mode outside 0..2 gives -1, direction outside 0..1 -2, size code
// outside 0..2 -3, a null key -4 (the context stays busy). Copies the 16-byte iv (zero for
// null) and the key, clears busy and returns 0. A null context gives -5.
int vq_aes_init(vq_aes *ctx, int mode, int direction, const void *key, int size_code, const void *iv);
// Wipes the whole context (key and IV included) and leaves it busy. Null is ignored.
void vq_aes_clear(vq_aes *ctx);

// ECB/CBC with PKCS#7 padding; out needs room for n + 16 bytes. Returns the ciphertext
// length (the next multiple of 16 above n). -5 busy or a decryption context.
long long vq_aes_encrypt(const vq_aes *ctx, const void *in, size_t n, void *out);
// ECB/CBC; decrypts exactly n bytes into out (room for n bytes), then checks and strips the
// PKCS#7 padding. Returns the plaintext length; -6 for an encryption context, -7 when n is not
// a multiple of 16 or the padding is wrong.
long long vq_aes_decrypt(const vq_aes *ctx, const void *in, size_t n, void *out);
// bits / 8 bytes without padding; returns the bits produced. In ECB and CBC mode a trailing
// partial block is not produced. -6 for a decryption context.
long long vq_aes_encrypt_bits(const vq_aes *ctx, const void *in, size_t bits, void *out);
// The same backwards; -6 only for an ECB or CBC context made for encryption (a CFB1 context
// decrypts whichever direction it was made for).
long long vq_aes_decrypt_bits(const vq_aes *ctx, const void *in, size_t bits, void *out);
