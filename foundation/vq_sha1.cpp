/*
 * Computes SHA-1 through the EVP calls, in one go or piece by piece, with both ways sharing the
 * digest object from sha1_md. In streaming, md doubles as the started flag: init sets it last,
 * update requires it, and final frees and clears it, after which init may start again.
 */
#include "foundation/vq_sha1.h"

#include <cstring>

#include "foundation/vq_lenient.h"

namespace {

// Fetched once; the library keeps it alive for the process (a failed fetch stays null).
const EVP_MD *sha1_md() {
    static EVP_MD *const md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    return md;
}

}  // namespace

int vq_sha1(const void *data, size_t n, unsigned char *out) {
    const EVP_MD *md = sha1_md();
    if (md == nullptr || out == nullptr || (data == nullptr && n > 0)) return 0;
    return EVP_Digest(data, n, out, nullptr, md, nullptr);
}

char *vq_sha1_hex(const void *data, size_t n) {
    unsigned char digest[20];
    if (vq_sha1(data, n, digest) != 1) return nullptr;
    return vq_hex_encode(digest, sizeof digest, nullptr);
}

bool vq_sha1_init(vq_sha1_ctx *ctx) {
    if (ctx == nullptr) return false;
    // Cleared without being freed, so ctx may be uninitialised memory but must not be a started
    // context.
    ctx->md = nullptr;
    memset(ctx->digest, 0, sizeof ctx->digest);
    const EVP_MD *md = sha1_md();
    if (md == nullptr) return false;
    EVP_MD_CTX *mdctx = EVP_MD_CTX_new();
    if (mdctx == nullptr) return false;
    if (EVP_DigestInit_ex(mdctx, md, nullptr) != 1) {
        EVP_MD_CTX_free(mdctx);
        return false;
    }
    ctx->md = mdctx;
    return true;
}

bool vq_sha1_update(vq_sha1_ctx *ctx, const void *data, size_t n) {
    if (ctx == nullptr || ctx->md == nullptr || (data == nullptr && n > 0)) return false;
    return EVP_DigestUpdate(ctx->md, data, n) == 1;
}

bool vq_sha1_final(vq_sha1_ctx *ctx) {
    if (ctx == nullptr) return false;
    memset(ctx->digest, 0, sizeof ctx->digest);
    if (ctx->md == nullptr) return false;
    unsigned char bytes[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    bool ok = EVP_DigestFinal_ex(ctx->md, bytes, &size) == 1 && size == 20;
    // Freed on failure as well, so final ends the context either way.
    EVP_MD_CTX_free(ctx->md);
    ctx->md = nullptr;
    if (!ok) return false;
    for (int i = 0; i < 5; i++) {
        // Bytes 01 02 03 04 give 0x01020304; widening to uint32_t first keeps a leading byte of
        // 0x80 or more out of the sign bit of int.
        ctx->digest[i] = uint32_t{bytes[4 * i]} << 24 | uint32_t{bytes[4 * i + 1]} << 16 |
                         uint32_t{bytes[4 * i + 2]} << 8 | uint32_t{bytes[4 * i + 3]};
    }
    return true;
}
