/*
 * Stores domain suffixes in a trie read from the last character to the first and tells how much of
 * a name's end is listed. Entries go in through domain_suffix_set_add, singly or from a list or
 * table, and lookups give 0 until the set is frozen. The registered-domain split and the stepwise
 * query both take the longest match and extend it left to the start of a label.
 */
#include "engines/domain_suffix/domain_suffix.h"

#include <cstdlib>
#include <cstring>

struct domain_suffix_node {
    uint8_t ch;
    uint16_t count;
    // With 1 slot the child sits at index 0 whatever its character; with 128 or 256 the character
    // is the index and unused slots are null.
    uint16_t slots;  // 0, 1, 128 or 256
    domain_suffix_node **children;
};

namespace {

// Longer entries are no domain suffix; the cap also bounds the depth of the trie.
constexpr size_t k_max_entry = 1024;

inline uint8_t fold(uint8_t c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c + 32) : c;
}

inline domain_suffix_node *child_of(const domain_suffix_node *node, uint8_t c) {
    switch (node->slots) {
        case 1:
            return node->children[0]->ch == c ? node->children[0] : nullptr;
        case 128:
            return c < 128 ? node->children[c] : nullptr;
        case 256:
            return node->children[c];
        default:
            return nullptr;
    }
}

inline bool has_end(const domain_suffix_node *node) {
    // The ch test matters for one-slot nodes, where index 0 can hold any character.
    return node->slots && node->children[0] && node->children[0]->ch == 0;
}

domain_suffix_node *node_new(uint8_t c) {
    domain_suffix_node *n = static_cast<domain_suffix_node *>(calloc(1, sizeof(domain_suffix_node)));
    if (n) n->ch = c;
    return n;
}

// Grows the slot array as needed and links child under its character.
bool link(domain_suffix_node *node, domain_suffix_node *child) {
    uint8_t c = child->ch;
    if (node->slots == 0) {
        node->children = static_cast<domain_suffix_node **>(calloc(1, sizeof(domain_suffix_node *)));
        if (!node->children) return false;
        node->slots = 1;
        node->children[0] = child;
        node->count = 1;
        return true;
    }
    if (node->slots == 1 || (node->slots == 128 && c >= 128)) {
        uint16_t slots = 128;
        if (c >= 128) slots = 256;
        // The lone child moves to its character's index, so it affects the size too: 'k' joined by
        // 'm' fits 128 slots, but if either were 0xC3 it would take 256.
        if (node->slots == 1 && node->children[0]->ch >= 128) slots = 256;
        auto **grown = static_cast<domain_suffix_node **>(calloc(slots, sizeof(domain_suffix_node *)));
        if (!grown) return false;
        if (node->slots == 1)
            grown[node->children[0]->ch] = node->children[0];
        else
            memcpy(grown, node->children, 128 * sizeof(domain_suffix_node *));
        free(node->children);
        node->children = grown;
        node->slots = slots;
    }
    node->children[c] = child;
    node->count++;
    return true;
}

void node_free(domain_suffix_node *node) {
    if (!node) return;
    if (node->slots == 1) {
        node_free(node->children[0]);
    } else {
        for (uint16_t i = 0; i < node->slots; ++i) node_free(node->children[i]);
    }
    free(node->children);
    free(node);
}

// Gives dpl_registered_domain the untyped store parameter that pinnix_domain_suffix_set calls for.
int registered_thunk(const void *store, const char *host, size_t length, const char **start, size_t *out_length) {
    return dpl_registered_domain(static_cast<const domain_suffix_set *>(store), host, length, start, out_length);
}

}  // namespace

domain_suffix_set *domain_suffix_set_new() {
    domain_suffix_set *set = static_cast<domain_suffix_set *>(calloc(1, sizeof(domain_suffix_set)));
    if (!set) return nullptr;
    set->root = node_new(0);
    if (!set->root) {
        free(set);
        return nullptr;
    }
    return set;
}

void domain_suffix_set_free(domain_suffix_set *set) {
    if (!set) return;
    node_free(set->root);
    free(set);
}

bool domain_suffix_set_add(domain_suffix_set *set, const char *entry, size_t length) {
    if (!set || set->frozen || !entry || length == 0 || length > k_max_entry || memchr(entry, 0, length))
        return false;
    domain_suffix_node *node = set->root;
    // i runs from length down to 0, so ".uk" is stored as k, u, ".", 0. A duplicate finds all its
    // nodes and changes nothing.
    for (size_t i = length + 1; i-- > 0;) {
        // The reversed entry, then the end mark.
        uint8_t c = i > 0 ? fold(static_cast<uint8_t>(entry[i - 1])) : 0;
        domain_suffix_node *next = child_of(node, c);
        if (!next) {
            next = node_new(c);
            // Nodes linked so far stay in the set, but without the end mark no lookup reports them
            // as an entry.
            if (!next) return false;
            if (!link(node, next)) {
                free(next);
                return false;
            }
        }
        node = next;
    }
    return true;
}

void domain_suffix_set_freeze(domain_suffix_set *set) {
    if (set) set->frozen = 1;
}

domain_suffix_set *domain_suffix_set_from_table(const char *const *entries, size_t count) {
    domain_suffix_set *set = domain_suffix_set_new();
    if (!set) return nullptr;
    for (size_t i = 0; i < count; ++i) {
        // An empty or overlong entry discards the whole table, whereas domain_suffix_set_add_lines
        // skips such entries.
        if (!domain_suffix_set_add(set, entries[i], strlen(entries[i]))) {
            domain_suffix_set_free(set);
            return nullptr;
        }
    }
    domain_suffix_set_freeze(set);
    return set;
}

size_t domain_suffix_set_longest(const domain_suffix_set *set, const char *name, size_t length) {
    if (!set || !set->frozen || !set->root || (!name && length)) return 0;
    const domain_suffix_node *node = set->root;
    size_t best = 0;
    // Takes one pass more than the name has characters, for the virtual ".". With ".uk" and
    // ".co.uk" listed, "example.co.uk" reaches 3, then 6, and stops at the "e". "co.uk" also gives
    // 6, one more than its length, so callers must compare before subtracting.
    for (size_t walked = 0; walked <= length; ++walked) {
        uint8_t c = walked < length ? fold(static_cast<uint8_t>(name[length - 1 - walked])) : '.';
        if (c == 0) break;
        node = child_of(node, c);
        if (!node) break;
        if (has_end(node)) best = walked + 1;
    }
    return best;
}

size_t domain_suffix_set_shortest(const domain_suffix_set *set, const char *name, size_t length) {
    if (!set || !set->frozen || !set->root || (!name && length)) return 0;
    const domain_suffix_node *node = set->root;
    for (size_t walked = 0; walked < length; ++walked) {
        uint8_t c = fold(static_cast<uint8_t>(name[length - 1 - walked]));
        if (c == 0) break;
        node = child_of(node, c);
        if (!node) break;
        // With the same entries "example.co.uk" gives 3 here, because the walk ends at ".uk".
        if (has_end(node)) return walked + 1;
    }
    return 0;
}

void domain_suffix_query_begin(domain_suffix_query *query, const domain_suffix_set *set, const char *name,
                               size_t length) {
    if (!query) return;
    query->set = set;
    query->name = name;
    // A null name counts as empty, so the first step returns false.
    query->length = name ? length : 0;
    query->cursor = 0;
}

bool domain_suffix_query_step(domain_suffix_query *query, size_t *start, size_t *end, bool *dotted) {
    if (!query || query->cursor >= query->length) return false;
    const char *name = query->name;
    size_t remaining = query->length - query->cursor;
    size_t found = domain_suffix_set_longest(query->set, name, remaining);

    // The next step looks at the name without its last label.
    size_t p = remaining;
    while (p > 0 && name[p - 1] != '.') --p;
    while (p > 0 && name[p - 1] == '.') --p;
    // Moved before the result is tested, so a step that finds nothing still advances; the name is
    // used up once cursor reaches length. For "a.example.co.uk" the first step sets it to 3 and
    // leaves "a.example.co".
    query->cursor = query->length - p;

    if (found == 0) return false;
    size_t from = 0;
    bool whole = found > remaining;
    if (!whole) {
        // In that first step remaining is 15 and found is 6, so from starts at 9, the dot before
        // "co", and goes back to 2, where "example" begins.
        from = remaining - found;
        while (from > 0 && name[from - 1] != '.') --from;
    }
    if (start) *start = from;
    if (end) *end = remaining;
    // name[from] is a dot when the label before the suffix is empty, as in ".co.uk" or "a..co.uk".
    if (dotted) *dotted = whole || name[from] == '.';
    return true;
}

int dpl_registered_domain(const domain_suffix_set *set, const char *host, size_t length, const char **start,
                             size_t *out_length) {
    if (!host || length == 0) return 0;
    size_t found = domain_suffix_set_longest(set, host, length);
    if (found == 0) return 0;
    size_t from = 0;
    // When the virtual "." was matched, found is length + 1 and the subtraction would wrap; from
    // then stays 0 and the whole host is returned.
    if (found <= length) {
        from = length - found;
        while (from > 0 && host[from - 1] != '.') --from;
    }
    if (start) *start = host + from;
    if (out_length) *out_length = length - from;
    return 1;
}

pinnix_domain_suffix_set dpl_suffix_set(const domain_suffix_set *set) {
    // The view borrows the set, which must outlive it.
    return pinnix_domain_suffix_set{set ? registered_thunk : nullptr, set};
}

bool domain_suffix_set_add_lines(domain_suffix_set *set, const char *text) {
    for (const char *line = text ? text : "";;) {
        const char *lf = strchr(line, '\n');
        if (!lf) return true;
        const char *p = line;
        while (p < lf && (*p == ' ' || *p == '\t')) ++p;
        const char *q = p;
        while (q < lf && *q != ' ' && *q != '\t') ++q;
        size_t n = static_cast<size_t>(q - p);
        // Overlong entries are filtered here because domain_suffix_set_add would refuse them and
        // end the reading. A "#" counts only in the first column.
        if (line[0] != '#' && line != lf && n > 0 && n <= k_max_entry && !domain_suffix_set_add(set, p, n))
            return false;
        line = lf + 1;
    }
}
