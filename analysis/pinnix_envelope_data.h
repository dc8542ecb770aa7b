#pragma once
// The SMTP envelope of a message as one printable string, version "1.1|" (written and read) or
// "1.0|" (read only), plain or encoded (AES-256-CBC after the version, then base64).
// - pinnix_envelope_data owns every text (NUL-terminated heap copies), the socket address and
//   the recipient array (count entries and a null); pinnix_envelope_data_free releases it all.
// - Address families are the engine's own numbers: 2 IPv4, 23 IPv6, also inside the socket
//   address records below; native values are used only at an operating-system call.
// - The encoded form is obfuscation, not protection. It needs the envelope key installed with
//   pinnix_keys_install; without one, encoding gives 2 and decoding 1. The plain form needs
//   no key.
// - Decoding accepts a field as long as the rest of the payload; every malformed input gives 1,
//   exhausted memory 3, and nothing is left allocated. Every function is thread-safe.

#include <cstddef>
#include <cstdint>

#include "foundation/vq_string.h"

enum : int {
    PINNIX_ENVELOPE_OK = 0,
    PINNIX_ENVELOPE_BAD = 1,        // bad argument, or not a valid envelope text
    PINNIX_ENVELOPE_FAILED = 2,     // the encryption or encoding failed
    PINNIX_ENVELOPE_NO_MEMORY = 3,  // decoding only
};

// 16 bytes: family 2, port 0, address in network order, zeros.
struct pinnix_sockaddr_v4 {
    uint16_t family;
    uint16_t port;
    uint8_t address[4];
    uint8_t zero[8];
};

// 28 bytes: family 23, port 0, flow information 0, address, scope 0.
struct pinnix_sockaddr_v6 {
    uint16_t family;
    uint16_t port;
    uint32_t flow_info;
    uint8_t address[16];
    uint32_t scope_id;
};

static_assert(sizeof(pinnix_sockaddr_v4) == 16 && sizeof(pinnix_sockaddr_v6) == 28);

struct pinnix_envelope_data {
    void *address;  // pinnix_sockaddr_v4 or pinnix_sockaddr_v6 by family, or null
    int32_t family;
    char *helo;
    char *mail_from;
    char *host;
    uint32_t recipient_count;
    char **recipients;  // recipient_count texts and a null
};

// 0 with the heap text in *out; 1 for a null envelope or out, no address, or a family other
// than 2 and 23; 2 when the encryption or encoding fails (no key installed included). plain
// gives the payload itself; otherwise, when width is not 0, a blank follows every width
// characters of the base64 text (none after the last).
int pinnix_envelope_encode(const pinnix_envelope_data *envelope, char **out, bool plain, uint64_t width);
// 0 with a new record in *out; 1 when the text is not a valid envelope; 3 no memory.
int pinnix_envelope_decode(const char *text, pinnix_envelope_data **out, bool plain);
// The same for a slice; *time (when given) gets the time field's 32 bits, 0 for version 1.0.
int pinnix_envelope_data_decode(vq_string text, pinnix_envelope_data **out, bool plain, uint32_t *time);
// Frees everything and sets *holder to null. A null holder or record is ignored.
void pinnix_envelope_data_free(pinnix_envelope_data **holder);

// One field "length|bytes" at text: copies the bytes and a NUL into buffer. 0 ok with
// *consumed = digits + 1 + length + 1 (the separator after it is counted even at the end of the
// text); 1 bad arguments; 2 no "|" within 18 characters or before end; 3 the length is not a
// non-negative decimal in the signed 32-bit range; 4 the bytes run past end or do not fit in
// buffer with their NUL.
int pinnix_envelope_read_field(const char *text, const char *end, uint64_t *consumed, char *buffer,
                               uint64_t buffer_size);
