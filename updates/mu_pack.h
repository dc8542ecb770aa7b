#pragma once
// Encoders of local update files, the counterparts of what the loader reads: protected data-file
// blocks with their checksum file, the payload format of the meta-data lists, and serial-set
// files. Used by tools/tarvik-pack, by tests and by stand-in update services; the engine itself
// only reads these formats.
// - Each function replaces out's contents (a vq_bytebuf the caller releases). Results: 0, or 1
//   with the reason in the error text (terminated, cut to its size) where one is given.
// - Reentrant: every call has its own coder and cipher context.

#include <cstddef>
#include <cstdint>

#include "foundation/vq_bytebuf.h"

constexpr size_t MU_PACK_KEY_SIZE = 32;
// The block size the engine's own writers use.
constexpr size_t MU_PACK_BLOCK_SIZE = 1u << 20;

// Protected data-file blocks of the text under the key (blocks of about block_size bytes).
int mu_pack_data_file(const uint8_t key[MU_PACK_KEY_SIZE], size_t block_size, const void *text, size_t length,
                      vq_bytebuf *out, char *error, size_t error_size);
// The checksum file of a data file: the SHA-1 of its bytes in lower-case hex, a line feed, the
// key in 64 lower-case hex digits, a line feed.
int mu_pack_checksum(const void *file, size_t length, const uint8_t key[MU_PACK_KEY_SIZE], vq_bytebuf *out);
// The meta-data payload: "3\n", then base64 (lines of 76) of AES-256-CBC (zero IV, PKCS#7) of
// the big-endian text length and the text's zlib stream; a line feed at the end.
int mu_pack_payload(const uint8_t key[MU_PACK_KEY_SIZE], const void *text, size_t length, vq_bytebuf *out,
                    char *error, size_t error_size);
// 64 hexadecimal digits (either case) into a key; false for anything else.
bool mu_pack_parse_key(const char *hex, uint8_t key[MU_PACK_KEY_SIZE]);
