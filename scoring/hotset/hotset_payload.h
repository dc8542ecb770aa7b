#pragma once
// The payload codec of downloaded micro-updates and the quickstart cache of whiplash verdicts,
// both under the deployment's "payload" key (scoring/deploy_keys.h).
// - Payload: a version line ("3", leading zeros allowed), then base64 in any number of
//   white-space separated runs, of AES-256-CBC ciphertext (zero IV, PKCS#7) of a big-endian
//   u32 length L followed by a zlib stream of the L-byte text. L must be 1 to
//   HOTSET_PAYLOAD_MAX; anything malformed is refused (false) and nothing is logged.
// - Quickstart cache: "quickstart_cache" in the micro-update cache directory, the encrypted
//   image of a record table (12-byte whiplash signatures, 4-byte packed verdicts); written
//   completely and synced as "quickstart_cache.temp", then renamed over the old file, so a
//   failed save leaves the old cache. A file larger than HOTSET_QUICKSTART_FILE_MAX is refused
//   before it is read.
// - The cache calls put their error text, cut and NUL-terminated, into the caller's buffer;
//   they run on the update loader thread (and at start-up). Every function is reentrant: each
//   call sets up its own cipher context.

#include <cstddef>
#include <cstdint>

#include "foundation/vq_bytebuf.h"
#include "scoring/hotset/hotset_db.h"

constexpr uint32_t HOTSET_PAYLOAD_VERSION = 3;
constexpr uint32_t HOTSET_PAYLOAD_MAX = 256u << 20;
constexpr size_t HOTSET_QUICKSTART_HEADER = 80;
constexpr uint64_t HOTSET_QUICKSTART_FILE_MAX = HOTSET_QUICKSTART_HEADER + (uint64_t{1} << 31) + 16;
constexpr char HOTSET_QUICKSTART_FILE[] = "quickstart_cache";
constexpr char HOTSET_QUICKSTART_TEMP[] = "quickstart_cache.temp";

// Replaces out's contents with the plain text; false (out emptied) on any failure.
bool hotset_payload_decode(const char *bytes, size_t length, vq_bytebuf *out);

// Replace out's contents with the ciphertext (PKCS#7: n rounded up to the next multiple of 16,
// a whole block more when already one) or the plaintext; false on a cipher, key or padding
// failure (out emptied).
bool hotset_cache_encrypt(const void *bytes, size_t length, vq_bytebuf *out);
bool hotset_cache_decrypt(const void *bytes, size_t length, vq_bytebuf *out);

// The image (80-byte header, then the whole data block with its unused tail zeroed) of the
// store's whiplash signatures into out (replaced); false without engine tables or signatures.
bool hotset_serialize_quickstart(const hotset_store *store, vq_bytebuf *out);
// Builds a quickstart set from an image and installs it in db; false for a malformed image.
bool hotset_load_quickstart(hotset_db *db, const void *image, size_t length);

// Over hotset_db_global() and the pinned configuration's micro-update cache path.
bool quickstart_cache_save(char *error, size_t error_size);
bool quickstart_cache_load(char *error, size_t error_size);
// The same with a given database and directory.
bool quickstart_cache_save_to(hotset_db *db, const char *directory, char *error, size_t error_size);
bool quickstart_cache_load_from(hotset_db *db, const char *directory, char *error, size_t error_size);
