#pragma once
// SHA-1 over the cryptographic library's digest interface: one-shot, hexadecimal and streaming.
// - The digest object is fetched once per process; when that fetch failed every call fails.
// - vq_sha1_hex returns a malloc'ed 40-digit lower-case text with a NUL; the caller frees it.
// - A vq_sha1_ctx belongs to one thread at a time; different contexts and the one-shot calls
//   may run on any number of threads at once. A started context holds a library object until
//   vq_sha1_final frees it, so every vq_sha1_init must be paired with a vq_sha1_final.

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>

struct vq_sha1_ctx {
    EVP_MD_CTX *md;  // null before init and after final
    uint32_t digest[5];
};

// The 20-byte digest of n bytes into out; the library call's result (1 on success, 0 when the
// digest is not available or an argument is null with n > 0).
int vq_sha1(const void *data, size_t n, unsigned char *out);
// The digest as 40 lower-case hexadecimal digits and a NUL; null on failure.
char *vq_sha1_hex(const void *data, size_t n);

// Creates the library context and starts SHA-1; false (md null) when that fails.
bool vq_sha1_init(vq_sha1_ctx *ctx);
// Feeds bytes; false for a context that was not started or a library failure.
bool vq_sha1_update(vq_sha1_ctx *ctx, const void *data, size_t n);
// Finishes into digest (word i = digest bytes 4i..4i+3 read big-endian, in host order), frees
// the library context and clears md. False (digest zeroed) when the context was not started
// or the library failed.
bool vq_sha1_final(vq_sha1_ctx *ctx);
