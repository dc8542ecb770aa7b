/*
 * Forwards compression, decompression and checksum calls to zlib, converting between size_t and
 * zlib's own length types at the border.
 */
#include "foundation/vq_zng.h"

#include <zlib.h>

#include <limits>

namespace {
// Where uLong is as wide as size_t the size tests cannot fire; where it is narrower they prevent
// truncated lengths.
constexpr size_t kZlibMax = std::numeric_limits<uLong>::max();
}

int32_t zng_compress2(uint8_t *dest, size_t *dest_len, const uint8_t *source, size_t source_len,
                      int32_t level) {
    if (dest_len == nullptr || *dest_len > kZlibMax || source_len > kZlibMax) return Z_BUF_ERROR;
    // On entry *dest_len is the capacity of dest. It is written back after the zlib call even when
    // that call fails.
    uLongf out = static_cast<uLongf>(*dest_len);
    int rc = compress2(dest, &out, source, static_cast<uLong>(source_len), level);
    *dest_len = out;
    return rc;
}

int32_t zng_uncompress(uint8_t *dest, size_t *dest_len, const uint8_t *source, size_t source_len) {
    if (dest_len == nullptr || *dest_len > kZlibMax || source_len > kZlibMax) return Z_BUF_ERROR;
    uLongf out = static_cast<uLongf>(*dest_len);
    int rc = uncompress(dest, &out, source, static_cast<uLong>(source_len));
    *dest_len = out;
    return rc;
}

size_t zng_compressBound(size_t source_len) {
    return compressBound(static_cast<uLong>(source_len));
}

// To checksum data in pieces, start with 0 and pass each result into the next call.
uint32_t zng_crc32(uint32_t crc, const uint8_t *buf, uint32_t len) {
    return static_cast<uint32_t>(crc32(crc, buf, len));
}
