#pragma once
// Splash: walks the trace headers of a message from the top to the first hop that came from
// outside the receiving organisation (passing over gateway hops, hops within one registered
// domain, internal addresses and known forwarders) and gives that hop's address with its IP
// signature. It also owns the dpl domain-suffix store that the Received parser uses.
// - The engine is built by splash_init and replaced by the list readers on a new rule-state
//   generation; splash_len only reads it, so any number of threads may call it at once.
// - Splash holds no cipher context and never sees the IP-signature key: an IPv4 hop is signed
//   with sigstore_encode_ipv4 (so it equals the envelope IP signature), any other hop text with
//   sigstore_encode_ip_text. Without an encoder a requested signature cannot be made (-1).
// - The hop rebuilt from the SMTP envelope is made from the envelope fields directly (never by
//   parsing their concatenation); the header text handed back has "()[]", white space and other
//   control bytes %-escaped, so no envelope text can add clauses or lines to it.
// - Debug texts go to the callback given at init (the registry passes the splash reporter).
// - Results: splash_init, splash_import_* 1 success, 0 failure (the previous list stays);
//   splash_len 1 found, 0 none, -1 a rebuilt-header output without its length output, or a
//   signature that cannot be made.

#include <cstddef>
#include <cstdint>

#include "analysis/pinnix_run.h"
#include "engines/domain_suffix/domain_suffix.h"
#include "foundation/vq_ipset.h"

typedef void (*splash_debug_fn)(const char *text, void *user);

struct splash_forwarder {
    uint32_t index;  // 1-based; 0 ends the array
    char address_text[16];
    uint32_t prefix;   // 0 to 32
    uint32_t address;  // host order
};

struct splash_engine {
    domain_suffix_set *dpl;  // always frozen
    splash_forwarder *forwarders;
    vq_ipset internal;
    splash_debug_fn debug;
    void *debug_user;
};

int splash_init(splash_engine **holder, splash_debug_fn debug, void *user);
void splash_deinit(splash_engine **holder);
// text: NUL-terminated.
int splash_import_dpl(splash_engine **holder, const char *text);
int splash_import_mfl(splash_engine **holder, const char *text);
// signature: 25 bytes or null; address: 16 bytes; rebuilt (malloc'd, the caller frees it) and
// hop may be null. Without an engine nothing is found (0).
int splash_len(splash_engine **holder, const pinnix_splash_hints *hints, const char *block, size_t length,
               char *signature, char *address, char **rebuilt, size_t *rebuilt_length, uint32_t *hop);
// The address text (at most 19 bytes read, as a dotted quad) lies in a forwarder block.
bool splash_is_forwarder(const splash_engine *engine, const char *text, size_t length);
// The Received parser's view of the engine's dpl store (the view of none without an engine).
pinnix_domain_suffix_set splash_dpl_set(const splash_engine *engine);

// Installs the splash runtime (wpl and mfl loaders).
bool engines_register_splash();
