#pragma once
// IP signatures and the IPv4 verdict table of the hot-set.
// - An IP signature is the 24-character base64 text of one AES-256-CBC block (zero IV, no
//   padding) under the deployment's "ip signature" key: for IPv4 the dotted-decimal text in a
//   zero-filled 16-byte block, for IPv6 the 16 network-order address bytes. These texts are
//   obfuscation for addresses that leave the engine, not protection.
// - The two cipher contexts are set up by sigstore_init at bootstrap, before any scoring, and
//   only read afterwards, so any thread may encode and decode at once. Before that the
//   encoders give an empty text ({buf, 0}, buf[0] = NUL) and the decoder refuses. A later
//   sigstore_init with the same key changes nothing; with another key it publishes new
//   contexts and keeps the old ones alive for threads still using them.
// - The analysis core reaches the IPv4 encoder through sigstore_encode_ipv4 of
//   analysis/pinnix_frontend.h, a dispatcher: sigstore_frontend_install puts
//   sigstore_ipv4_encoder behind it (and sigstore_text_encoder behind sigstore_encode_ip_text).
// - sigstore_ip_table_t: 65536 rows by the low 16 bits of the host-order address, each an
//   array of {high 16 bits, u16 value}, sorted by high unless marked unsorted. No lock inside:
//   the hot-set takes its IPv4 lock shared around finds and dumps, exclusively around inserts,
//   removals and sorting. A find never changes a row.
// - Results of the table operations: 0 done, 1 refused (present, absent or out of memory).

#include <cstddef>
#include <cstdint>

#include "analysis/pinnix_frontend.h"
#include "foundation/vq_aes.h"
#include "foundation/vq_string.h"

constexpr size_t SIGSTORE_SIGNATURE_LEN = 24;
constexpr uint32_t SIGSTORE_IP_ROWS = 65536;
constexpr uint32_t SIGSTORE_ROW_MAX = 65536;

// Sets up both contexts from the deployment's "ip signature" key (scoring/deploy_keys.h);
// false, leaving any earlier contexts, before the keys are loaded or when a context fails.
bool sigstore_init();
// The same with a given key.
bool sigstore_init_key(const uint8_t key[32]);
// The shared contexts (encryption, decryption) for other readers of IP signatures; false with
// nulls before sigstore_init.
bool sigstore_contexts(const vq_aes **encrypt, const vq_aes **decrypt);
// Installs sigstore_ipv4_encoder and sigstore_text_encoder as the analysis core's encoders.
void sigstore_frontend_install();

// The IPv4 encoder: the signature of a host-order address; a null out does nothing.
void sigstore_ipv4_encoder(uint32_t address, sigstore_ip_text_t *out);
// The signature of an address text: its first 16 bytes in a zero-filled block (an IPv4 text
// gives what sigstore_ipv4_encoder gives); a null out does nothing.
void sigstore_text_encoder(const char *text, size_t length, sigstore_ip_text_t *out);
// The signature of 16 network-order address bytes; a null out or address does nothing.
void sigstore_encode_ipv6(const uint8_t address[16], sigstore_ip_text_t *out);
// True with the host-order address for a 24-character IPv4 signature; false for another
// length, bad base64, a decoded length other than 16, a cipher failure, a plaintext that is no
// dotted quad, or before sigstore_init.
bool sigstore_decode_ipv4(const vq_string *text, uint32_t *out);

struct sigstore_ip_item {
    uint16_t high;
    uint16_t value;
};

struct sigstore_ip_row {
    sigstore_ip_item *items;
    uint32_t count;
    uint32_t capacity;
    uint32_t unsorted;
};

struct sigstore_ip_table_t {
    sigstore_ip_row rows[SIGSTORE_IP_ROWS];
    uint32_t total;
};

// 0 with an empty table in *out; 1 (null in *out) when memory runs out or out is null.
int sigstore_ip_table_new(sigstore_ip_table_t **out);
// 1 when the address is present (its value stays) or the row cannot grow.
int sigstore_ip_insert(sigstore_ip_table_t *table, uint32_t address, uint16_t value);
int sigstore_ip_remove(sigstore_ip_table_t *table, uint32_t address);
// 0 with the value (when value is given); 1 when absent or for a null table.
int sigstore_ip_find(const sigstore_ip_table_t *table, uint32_t address, uint16_t *value);
void sigstore_ip_sort_rows(sigstore_ip_table_t *table);
uint32_t sigstore_ip_count(const sigstore_ip_table_t *table);
// A malloc'd text of every item, row 0 to 65535 and each row in its order, as "%08X%03d\n"
// (address, value): 12 characters per record for values below 1000. False (null in *out) when
// memory runs out or for a null argument; an empty table gives "".
bool sigstore_ip_dump(const sigstore_ip_table_t *table, char **out);
// Null is allowed.
void sigstore_ip_table_free(sigstore_ip_table_t *table);
