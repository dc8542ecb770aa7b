#pragma once
// The domain-suffix set as the analysis core sees it: a registered-domain lookup supplied by
// the engine that owns the set. The core never builds or frees a set; a null set means that
// none is loaded, and host fields that need one stay empty.
// - registered_domain answers 1 with the registered domain of host[0, length) as a range of
//   that same text (from the label before the longest listed suffix to the end), 0 when no
//   listed suffix ends the host. It must be callable from any thread at once.

#include <cstddef>
#include <cstdint>

struct pinnix_domain_suffix_set {
    int (*registered_domain)(const void *store, const char *host, size_t length, const char **start,
                             size_t *out_length);
    const void *store;
};

// The lookup through a set that may be null. 0 for a null set or lookup and for an empty host,
// and when the answer does not lie inside the host text.
inline int pinnix_domain_suffix_registered(const pinnix_domain_suffix_set *set, const char *host,
                                           size_t length, const char **start, size_t *out_length) {
    if (!set || !set->registered_domain || !host || length == 0 || !start || !out_length) return 0;
    const char *s = nullptr;
    size_t n = 0;
    if (set->registered_domain(set->store, host, length, &s, &n) != 1) return 0;
    uintptr_t at = reinterpret_cast<uintptr_t>(s), base = reinterpret_cast<uintptr_t>(host);
    if (!s || at < base || at - base > length || n > length - (at - base)) return 0;
    *start = s;
    *out_length = n;
    return 1;
}
