#pragma once
// The complete cache: the current signature hot-set written as a local complete file of the
// "signatures" source, in the form of a downloaded one (protected data blocks of entry lines),
// beside its two-line checksum file (SHA-1 of the file's bytes, then the key).
// - One writer record per write, on one thread: complete_cache_handler_init, then
//   complete_cache_handler for every signature (it fits hotset_for_each_signature), then
//   complete_cache_handler_done; after any failure complete_cache_discard.
// - Both files are written under temporary names (the final name and ".tmp"), synced, and
//   renamed over the final names only when everything was written: the data file, then the
//   checksum file. A failure removes only the temporaries, so a file already on disk under
//   the final name (such as the downloaded complete file of the same serial) stays as it was.
// - Names: "%s%c%u.%s" from the pinned configuration's full "micro-update cache path", its
//   separator, the source's minor serial and the source's extension, or "cksum.txt". The
//   calling thread must hold a configuration pin.
// - Every failure writes its reason into error and returns false; nothing here logs except
//   the WARNING when the cache file cannot be closed.

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "foundation/vq_bytebuf.h"

struct data_coder;
struct mu_source;

// The encoder's block size and the entry text gathered before it is encoded.
constexpr size_t COMPLETE_CACHE_BLOCK_SIZE = 1048576;
constexpr size_t COMPLETE_CACHE_FLUSH_AT = 4194304;
constexpr size_t COMPLETE_CACHE_PATH_MAX = 2048;
constexpr size_t COMPLETE_CACHE_ERROR_SIZE = 512;

struct complete_cache_writer {
    data_coder *encoder;
    EVP_MD_CTX *sha1;
    uint8_t key[32];
    size_t key_length;
    uint8_t good;  // 1 until a step fails
    uint32_t serial;
    const char *extension;  // the source's, which outlives the write
    vq_bytebuf entries;
    FILE *cache_file;
    char cache_path[COMPLETE_CACHE_PATH_MAX];
    char cache_temp[COMPLETE_CACHE_PATH_MAX + 4];
    FILE *checksum_file;
    char checksum_path[COMPLETE_CACHE_PATH_MAX];
    char checksum_temp[COMPLETE_CACHE_PATH_MAX + 4];
    char error[COMPLETE_CACHE_ERROR_SIZE];
};

// Fills a zeroed (or used and discarded) record and opens the temporary cache file.
bool complete_cache_handler_init(complete_cache_writer *writer, const mu_source *source);
// Appends "s=<key bytes>&e=%u&scr=%u", "&c=%u&sc=%u" when the category is not 0, and a line
// feed; flushes at COMPLETE_CACHE_FLUSH_AT bytes. False once a step failed (ends the walk).
bool complete_cache_handler(const char *key, size_t length, uint32_t engine, uint32_t score, uint32_t category,
                            uint32_t subcategory, void *writer);
// Encodes the gathered entries and writes every finished block (hashed as written).
bool complete_cache_flush(complete_cache_writer *writer);
// Writes the rest and the last block, syncs and closes the cache file, writes the checksum
// file, then renames both into place; frees the buffer, digest and encoder either way.
bool complete_cache_handler_done(complete_cache_writer *writer);
// After a failure: closes and removes the temporaries and frees what the record holds.
// Harmless on a finished or empty record.
void complete_cache_discard(complete_cache_writer *writer);
