#pragma once
// What the analysis core uses of the scoring front end: the IPv4 signature encoder and the
// head of the signature database's category description records.
// - The front end owns both. It installs its encoder once at bootstrap with
//   pinnix_frontend_install (tests install a stand-in); the front end does not define
//   sigstore_encode_ipv4 itself, it is this dispatcher. The IP-signature key is the front
//   end's: nothing here sees it.
// - Without an installed encoder, or when the encoder fails, the text is empty (the view
//   {buf, 0}, buf[0] = NUL) and callers store no signature from it.
// - Installing is safe while other threads encode: each call uses one installed table.

#include <cstddef>
#include <cstdint>

#include "foundation/vq_string.h"

// Output of the encoders: a view of the NUL-terminated text held in buf.
struct sigstore_ip_text_t {
    vq_string text;
    char buf[32];
};

// The first members of every category description record of the front end's signature
// database; its own record starts with this head and adds the members only it reads.
struct pinnix_category_desc {
    vq_string name;
    uint32_t number;
    // The distance from the end of the configured category precedence list (list length minus
    // the position), 0 when the category is not listed.
    uint32_t rank;
};

struct pinnix_frontend_hooks {
    // The 24-character IP signature of a host-order IPv4 address: its dotted-decimal text in a
    // zero-filled 16-byte block, AES-256-CBC with a zero IV and no padding, then base64.
    // Always called with a non-null out whose text is already empty.
    void (*encode_ipv4)(uint32_t address, sigstore_ip_text_t *out);
    // The same for an address text of up to 16 bytes (a longer text is cut), zero-filled to the
    // block: the signature of a trace hop that is no IPv4 address. Same calling rules.
    void (*encode_text)(const char *text, size_t length, sigstore_ip_text_t *out);
};

// Copies the table; null removes the hooks.
void pinnix_frontend_install(const pinnix_frontend_hooks *hooks);

// A null out does nothing; otherwise the text is empty unless an installed encoder made it.
void sigstore_encode_ipv4(uint32_t address, sigstore_ip_text_t *out);
// The dispatcher of encode_text, with the same rules (a null text encodes nothing).
void sigstore_encode_ip_text(const char *text, size_t length, sigstore_ip_text_t *out);
