#pragma once
// The zlib-ng native calls the protected update and cache files use, over the system zlib.
// The stream format is zlib's; compressed bytes may differ from zlib-ng's, decompression does not.
// Result codes are zlib's (Z_OK, Z_BUF_ERROR, Z_MEM_ERROR, Z_DATA_ERROR). Sizes are in and out
// parameters as in zlib-ng; inputs larger than zlib can take in one call are refused with
// Z_BUF_ERROR. Thread-safe: no shared state.
#include <cstddef>
#include <cstdint>

int32_t zng_compress2(uint8_t *dest, size_t *dest_len, const uint8_t *source, size_t source_len,
                      int32_t level);
int32_t zng_uncompress(uint8_t *dest, size_t *dest_len, const uint8_t *source, size_t source_len);
size_t zng_compressBound(size_t source_len);
uint32_t zng_crc32(uint32_t crc, const uint8_t *buf, uint32_t len);
