#pragma once
// The chipotle list store: the domain suffixes of the wpl list ("dom" values) that the dpl
// library and cp.parse_received read, and the esp address list that the esp library reads.
// - A store belongs to one rule-state generation: its loaders run on fresh engine data under the
//   registry's loading lock; afterwards it is read-only and shared by every worker.
// - A loader that fails leaves the store's previous content in place.
// - esp text is downloaded content: any bytes give a set or one "malformed line" report.

#include <cstdint>

#include "engines/domain_suffix/domain_suffix.h"
#include "foundation/vq_ipset.h"
#include "foundation/vq_string.h"

struct chipotle_lists {
    domain_suffix_set *domains;  // frozen, or null until a domain list is loaded
    vq_ipset esp;
};

// A store with no domains and an empty address set; null when memory runs out.
chipotle_lists *chipotle_lists_new();
// Null is ignored.
void chipotle_lists_free(chipotle_lists *lists);

// The error callback of the list readers: message, the offending item, its line number (from 1),
// the line, the caller's data.
using chipotle_list_error_cb = void (*)(const char *message, const vq_string *item, uint64_t line_number,
                                        vq_string line, void *user);

// text: domain suffixes one per line. False when memory runs out; reports nothing.
bool chipotle_import_dpl(chipotle_lists *lists, vq_string text);
// text: one address or CIDR block (either family) per line; empty lines and lines starting
// with "#" skipped, a CR before the LF dropped, a repeated entry accepted. The first bad line
// (or exhausted memory) is reported as "malformed line" and fails the load.
bool chipotle_import_esp(chipotle_lists *lists, vq_string text, chipotle_list_error_cb on_error, void *user);

// The domains as the Received parser and the dpl library see them (the view of none without).
pinnix_domain_suffix_set chipotle_lists_domains(const chipotle_lists *lists);
// True when the address text lies in the esp set (longest-prefix match, family from the text).
bool chipotle_lists_esp_contains(const chipotle_lists *lists, const char *text, size_t length);
