#pragma once
// The domain-suffix set: domain suffixes (".co.uk") stored reversed and folded to lower case
// (ASCII A-Z only) in a trie, with the longest-suffix lookup, the suffix query that walks a
// name's suffixes label by label, and the registered-domain split. Whiplash, splash's dpl
// store and the Received parser (through pinnix_domain_suffix_set) use it.
// - A set takes entries only until it is frozen and answers lookups only once it is; a frozen
//   set is read-only and may be used by any number of threads at once.
// - Names are looked up as if preceded by a "." so a name that is itself a listed suffix
//   matches it whole; such a match gives a registered domain that begins with ".".
// - Trie nodes hold 1, 128 or 256 child slots; the end of an entry is a child of character 0,
//   so entries cannot hold NUL bytes and a NUL byte in a looked-up name ends the walk.
// - A query keeps a view of the caller's name, which must outlive it; it allocates nothing.

#include <cstddef>
#include <cstdint>

#include "analysis/pinnix_domain_suffix.h"

struct domain_suffix_node;

struct domain_suffix_set {
    uint32_t frozen;
    domain_suffix_node *root;
};

// A new empty set, null when memory runs out.
domain_suffix_set *domain_suffix_set_new();
// Null is ignored.
void domain_suffix_set_free(domain_suffix_set *set);
// Adds one entry as written (folded); false when frozen, empty, holding a NUL, or memory ran out.
bool domain_suffix_set_add(domain_suffix_set *set, const char *entry, size_t length);
void domain_suffix_set_freeze(domain_suffix_set *set);
// A new frozen set of NUL-terminated entries; null when memory runs out.
// Adds the entries of a dpl list (NUL-terminated text): one per line ending in a line feed (a
// last line without one is not read), lines starting with "#" skipped, leading blanks skipped,
// each entry cut at the first blank; entries over the longest entry length are skipped. False
// when an add fails (the set then holds part of the list).
bool domain_suffix_set_add_lines(domain_suffix_set *set, const char *text);
domain_suffix_set *domain_suffix_set_from_table(const char *const *entries, size_t count);

// Length of the longest entry that is a prefix of the reversed, "."-preceded name ending at
// name[length): walks name[length - 1], name[length - 2], ..., name[0], then the virtual ".".
// 0 when none, for an unfrozen or null set.
size_t domain_suffix_set_longest(const domain_suffix_set *set, const char *name, size_t length);

// Length of the shortest entry that ends name[0, length) (no virtual "."), 0 when none.
size_t domain_suffix_set_shortest(const domain_suffix_set *set, const char *name, size_t length);

struct domain_suffix_query {
    const domain_suffix_set *set;
    const char *name;
    size_t length;
    size_t cursor;  // characters of the name's end already passed
};

void domain_suffix_query_begin(domain_suffix_query *query, const domain_suffix_set *set, const char *name,
                               size_t length);
// One step: true when a listed suffix ends name[0, length - cursor); *start gets the start of
// its registered domain (the suffix plus the label before it) and *end = length - cursor.
// *start is then the name's start with *dotted true when the suffix is the whole remaining
// name (the registered domain would begin with "."). After every step the cursor moves past
// the next label and its dots. False when nothing is listed or the name is used up.
bool domain_suffix_query_step(domain_suffix_query *query, size_t *start, size_t *end, bool *dotted);

// The registered domain of host[0, length) under the set, as a range of the host: 1 with it,
// 0 when no listed suffix ends the host. A host that is itself a suffix gives the whole host.
int dpl_registered_domain(const domain_suffix_set *set, const char *host, size_t length, const char **start,
                             size_t *out_length);
// The Received parser's view of a set (null set: the view of none).
pinnix_domain_suffix_set dpl_suffix_set(const domain_suffix_set *set);
