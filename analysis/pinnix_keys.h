#pragma once
// The deployment keys of the encoded KV-data and envelope strings.
// - The analysis library never reads configuration: the front end reads its keys file (or takes
//   its built-in defaults) at bootstrap and hands the two 32-byte keys over with
//   pinnix_keys_install. Until a key is installed, encoding and decoding fail.
// - These encodings are obfuscation, not protection: whoever holds the library or the keys
//   file can read and forge them. Keys are never written to a log line, a dump or a query.
// - Installing and reading take a process-wide lock; any thread may call any function here.

#include <cstddef>
#include <cstdint>

constexpr size_t PINNIX_KEY_SIZE = 32;

struct pinnix_keys {
    uint8_t kv_data[PINNIX_KEY_SIZE];
    uint8_t envelope[PINNIX_KEY_SIZE];
};

// Copies both keys in, replacing any installed before; null removes them.
void pinnix_keys_install(const pinnix_keys *keys);

// For the codecs of this library: copy one installed key to out; false (out untouched) while
// none is installed or for a null out.
bool pinnix_keys_get_kv_data(uint8_t out[PINNIX_KEY_SIZE]);
bool pinnix_keys_get_envelope(uint8_t out[PINNIX_KEY_SIZE]);

enum : uint32_t {
    PINNIX_KEY_KV_DATA = 0,
    PINNIX_KEY_ENVELOPE = 1,
};

// The sealed form both codecs share: the 4 version bytes at the head of plain in clear, the
// rest encrypted with AES-256-CBC under the installed key of that kind, all of it in base64.
// A heap NUL-terminated text, or null: no key, nothing after the version, a failed encryption
// or no memory.
char *pinnix_keys_seal(uint32_t kind, const char *plain, size_t len);
// The way back for len bytes of text: after base64 decoding, the first 4 bytes must be one of
// the 4-byte versions written one after the other in versions ("1.0|1.1|"); they go to
// version, and the rest is decrypted into a new heap buffer (*out, *out_len > 0).
// 0 ok; 1 not a sealed text (too short, another version, no key, a failed decryption); 3 no
// memory. On failure nothing is left allocated.
int pinnix_keys_unseal(uint32_t kind, const char *text, size_t len, const char *versions, char version[4],
                       char **out, size_t *out_len);
