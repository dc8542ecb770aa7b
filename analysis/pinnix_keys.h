#pragma once
// The deployment keys of the encoded KV-data and envelope strings.
// - The analysis library never reads configuration: the front end reads its keys file (or takes
//   its built-in defaults) at bootstrap and hands the two 32-byte keys over with
//   pinnix_keys_install. Until a key is installed, encoding and decoding fail.
// - These encodings are obfuscation, not protection: whoever holds the library or the keys
//   file can read and forge them. Keys are never written to a log line, a dump or a query.
// - Installing and reading take a process-wide lock; any thread may call either.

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
