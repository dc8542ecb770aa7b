/*
 * Finds HTML elements and named character references by name. The first acquire builds a trie of
 * the element rows under g_lock and publishes it through g_root; the last release puts the static
 * empty root back and frees the tree. Element lookups take no lock, so the caller's reference is
 * what keeps the nodes alive. Entity lookups need no reference: they probe a hash index made on
 * first use, or bisect the sorted table when it has more than 4096 entries.
 */
#include "foundation/vq_html.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "foundation/vq_mutex.h"

const vq_html_tag vq_html_tags[] = {
    // {name, length, hidden, raw text, void, break kind, temporary}
    {"a", 1, 0, 0, 0, 0, 0},
    {"abbr", 4, 0, 0, 0, 0, 0},
    {"acronym", 7, 0, 0, 0, 0, 0},
    {"address", 7, 0, 0, 0, 0, 0},
    {"applet", 6, 0, 0, 0, 0, 0},
    {"area", 4, 0, 0, 1, 0, 0},
    {"b", 1, 0, 0, 0, 0, 0},
    {"base", 4, 0, 0, 1, 0, 0},
    {"basefont", 8, 0, 0, 0, 0, 0},
    {"bdo", 3, 0, 0, 0, 0, 0},
    {"big", 3, 0, 0, 0, 0, 0},
    {"blockquote", 10, 0, 0, 0, 1, 0},
    {"body", 4, 0, 0, 0, 1, 0},
    {"br", 2, 0, 0, 1, 1, 0},
    {"button", 6, 0, 0, 0, 1, 0},
    {"caption", 7, 0, 0, 0, 1, 0},
    {"center", 6, 0, 0, 0, 1, 0},
    {"cite", 4, 0, 0, 0, 0, 0},
    {"code", 4, 0, 0, 0, 0, 0},
    {"col", 3, 0, 0, 1, 0, 0},
    {"colgroup", 8, 0, 0, 0, 0, 0},
    {"dd", 2, 0, 0, 0, 1, 0},
    {"del", 3, 0, 0, 0, 0, 0},
    {"dfn", 3, 0, 0, 0, 0, 0},
    {"dir", 3, 0, 0, 0, 0, 0},
    {"div", 3, 0, 0, 0, 1, 0},
    {"dl", 2, 0, 0, 0, 1, 0},
    {"dt", 2, 0, 0, 0, 1, 0},
    {"em", 2, 0, 0, 0, 0, 0},
    {"embed", 5, 0, 0, 1, 0, 0},
    {"fieldset", 8, 0, 0, 0, 1, 0},
    {"font", 4, 0, 0, 0, 0, 0},
    {"form", 4, 0, 0, 0, 1, 0},
    {"frame", 5, 0, 0, 0, 0, 0},
    {"frameset", 8, 0, 0, 0, 0, 0},
    {"h1", 2, 0, 0, 0, 1, 0},
    {"h2", 2, 0, 0, 0, 1, 0},
    {"h3", 2, 0, 0, 0, 1, 0},
    {"h4", 2, 0, 0, 0, 1, 0},
    {"h5", 2, 0, 0, 0, 1, 0},
    {"h6", 2, 0, 0, 0, 1, 0},
    {"head", 4, 1, 0, 0, 0, 0},
    {"hr", 2, 0, 0, 1, 1, 0},
    {"html", 4, 0, 0, 0, 0, 0},
    {"i", 1, 0, 0, 0, 0, 0},
    {"iframe", 6, 0, 0, 0, 0, 0},
    {"img", 3, 0, 0, 1, 0, 0},
    {"input", 5, 0, 0, 1, 1, 0},
    {"ins", 3, 0, 0, 0, 0, 0},
    {"isindex", 7, 0, 0, 0, 0, 0},
    {"kbd", 3, 0, 0, 0, 0, 0},
    {"label", 5, 0, 0, 0, 1, 0},
    {"legend", 6, 0, 0, 0, 1, 0},
    {"li", 2, 0, 0, 0, 1, 0},
    {"link", 4, 1, 0, 1, 0, 0},
    {"map", 3, 0, 0, 0, 0, 0},
    {"menu", 4, 0, 0, 0, 0, 0},
    {"meta", 4, 0, 0, 1, 0, 0},
    {"noframes", 8, 0, 0, 0, 0, 0},
    {"noscript", 8, 0, 0, 0, 0, 0},
    {"object", 6, 0, 0, 0, 0, 0},
    {"ol", 2, 0, 0, 0, 1, 0},
    {"optgroup", 8, 0, 0, 0, 0, 0},
    {"option", 6, 0, 0, 0, 1, 0},
    {"p", 1, 0, 0, 0, 1, 0},
    {"param", 5, 1, 0, 1, 0, 0},
    {"pre", 3, 0, 0, 0, 1, 0},
    {"q", 1, 0, 0, 0, 1, 0},
    {"s", 1, 0, 0, 0, 0, 0},
    {"samp", 4, 0, 0, 0, 0, 0},
    {"script", 6, 1, 1, 0, 0, 0},
    {"select", 6, 0, 0, 0, 0, 0},
    {"small", 5, 0, 0, 0, 0, 0},
    {"span", 4, 0, 0, 0, 0, 0},
    {"strike", 6, 0, 0, 0, 0, 0},
    {"strong", 6, 0, 0, 0, 0, 0},
    {"style", 5, 1, 1, 0, 0, 0},
    {"sub", 3, 0, 0, 0, 0, 0},
    {"sup", 3, 0, 0, 0, 0, 0},
    {"table", 5, 0, 0, 0, 1, 0},
    {"tbody", 5, 0, 0, 0, 0, 0},
    {"td", 2, 0, 0, 0, 2, 0},
    {"textarea", 8, 0, 1, 0, 0, 0},
    {"tfoot", 5, 0, 0, 0, 1, 0},
    {"th", 2, 0, 0, 0, 2, 0},
    {"thead", 5, 0, 0, 0, 1, 0},
    {"title", 5, 1, 1, 0, 0, 0},
    {"tr", 2, 0, 0, 0, 1, 0},
    {"tt", 2, 0, 0, 0, 0, 0},
    {"u", 1, 0, 0, 0, 0, 0},
    {"ul", 2, 0, 0, 0, 1, 0},
    {"var", 3, 0, 0, 0, 0, 0},
    {"xmp", 3, 0, 0, 0, 0, 0},
    // HTML 5
    {"article", 7, 0, 0, 0, 0, 0},
    {"aside", 5, 0, 0, 0, 0, 0},
    {"audio", 5, 1, 0, 0, 0, 0},
    {"canvas", 6, 0, 0, 0, 1, 0},
    {"command", 7, 1, 0, 1, 0, 0},
    {"datalist", 8, 1, 0, 0, 0, 0},
    {"details", 7, 0, 0, 0, 0, 0},
    {"figcaption", 10, 0, 0, 0, 0, 0},
    {"figure", 6, 0, 0, 0, 0, 0},
    {"footer", 6, 0, 0, 0, 0, 0},
    {"header", 6, 0, 0, 0, 0, 0},
    {"hgroup", 6, 0, 0, 0, 0, 0},
    {"keygen", 6, 0, 0, 1, 0, 0},
    {"mark", 4, 0, 0, 0, 1, 0},
    {"math", 4, 0, 0, 0, 0, 0},
    {"meter", 5, 0, 0, 0, 1, 0},
    {"nav", 3, 0, 0, 0, 0, 0},
    {"output", 6, 0, 0, 0, 0, 0},
    {"progress", 8, 0, 0, 0, 0, 0},
    {"rp", 2, 0, 0, 0, 0, 0},
    {"rt", 2, 0, 0, 0, 0, 0},
    {"ruby", 4, 0, 0, 0, 0, 0},
    {"section", 7, 0, 0, 0, 0, 0},
    {"source", 6, 0, 0, 1, 0, 0},
    {"summary", 7, 0, 0, 0, 0, 0},
    {"svg", 3, 0, 0, 0, 1, 0},
    {"time", 4, 0, 0, 0, 0, 0},
    {"track", 5, 0, 0, 1, 0, 0},
    {"video", 5, 0, 0, 0, 1, 0},
    {"wbr", 3, 1, 0, 1, 0, 0},
};

const size_t vq_html_tag_count = sizeof(vq_html_tags) / sizeof(vq_html_tags[0]);

const vq_html_entity vq_html_entities[] = {
#include "foundation/generated_entities.inc"
};

const size_t vq_html_entity_count = sizeof(vq_html_entities) / sizeof(vq_html_entities[0]);

namespace {

// 25 letters (a to y) and six digits; a name with any other byte, such as 'z', cannot be stored or
// found.
constexpr int kChildren = 31;

// One node per name prefix. tag stays null where no row ends: "ab" is only a step on the way to
// "abbr".
struct TrieNode {
    TrieNode *child[kChildren];
    const vq_html_tag *tag;
};
// 31 child pointers and the tag make 32 * 8 = 256 bytes, which holds only with 8-byte pointers.
static_assert(sizeof(TrieNode) == 256, "trie nodes are 256-byte blocks");

// Child index of a byte: a-y (either case) 0 to 24, '1'-'6' 25 to 30, -1 outside the alphabet.
struct Alphabet {
    int8_t index[256];
    constexpr Alphabet() : index() {
        for (int i = 0; i < 256; ++i) index[i] = -1;
        for (int c = 'a'; c <= 'y'; ++c) {
            index[c] = static_cast<int8_t>(c - 'a');
            index[c - 'a' + 'A'] = static_cast<int8_t>(c - 'a');
        }
        // '1' gives 25 and '6' gives 30, so "h1" walks child 7 and then child 25.
        for (int c = '1'; c <= '6'; ++c) index[c] = static_cast<int8_t>(25 + c - '1');
    }
};
constexpr Alphabet kAlphabet;

// Stands in while no trie exists: its children are all null, so a lookup misses at the first byte
// and needs no null check on the root.
TrieNode g_empty_root = {};
std::atomic<TrieNode *> g_root{&g_empty_root};
// Read and changed only under g_lock; the trie is built at the step from 0 to 1 and freed at the
// step back to 0.
int32_t g_refs = 0;
vq_mutex g_lock;
vq_once g_lock_once = VQ_ONCE_INIT;

const vq_html_tag *g_rows = vq_html_tags;
size_t g_row_count = sizeof(vq_html_tags) / sizeof(vq_html_tags[0]);
// Zeroed memory matters: build takes a null child to mean "not made yet", and lookup takes a null
// tag to mean "no such element".
void *default_alloc(size_t n) {
    return calloc(1, n);
}
void *(*g_alloc)(size_t) = default_alloc;

bool init_lock(void *) {
    return vq_mutex_init_ex(&g_lock) != nullptr;
}

// Recursion goes no deeper than the longest row name, plus one call for a null child.
void free_tree(TrieNode *node) {
    if (!node) return;
    for (TrieNode *c : node->child) free_tree(c);
    free(node);
}

// Adds the rows one by one, sharing the nodes of common prefixes: "base" and "basefont" use the
// same first four. *out is written only on success. If two rows had the same name, the later one
// would win.
int build(TrieNode **out) {
    TrieNode *root = static_cast<TrieNode *>(g_alloc(sizeof(TrieNode)));
    if (!root) return -1;
    for (size_t r = 0; r < g_row_count; ++r) {
        const vq_html_tag *row = &g_rows[r];
        TrieNode *node = root;
        for (size_t i = 0; i < row->name_len; ++i) {
            // The cast keeps bytes from 0x80 up from becoming negative indexes where char is
            // signed.
            int idx = kAlphabet.index[static_cast<unsigned char>(row->name[i])];
            if (idx < 0) {
                free_tree(root);
                return -2;
            }
            if (!node->child[idx]) {
                // Each new node is linked into its parent at once, so free_tree(root) reaches
                // everything built so far when a later step fails.
                node->child[idx] = static_cast<TrieNode *>(g_alloc(sizeof(TrieNode)));
                if (!node->child[idx]) {
                    free_tree(root);
                    return -1;
                }
            }
            node = node->child[idx];
        }
        node->tag = row;
    }
    *out = root;
    return 0;
}

// Orders by the common prefix first, then the shorter name first: "am" against "amp" gives -1. The
// bisection relies on this being the order of the table.
int compare_entity(const char *name, size_t len, const vq_html_entity &e) {
    size_t n = len < e.name_len ? len : e.name_len;
    int c = memcmp(name, e.name, n);
    if (c != 0) return c;
    return len < e.name_len ? -1 : (len > e.name_len ? 1 : 0);
}

}  // namespace

int vq_html_tag_trie_acquire() {
    if (!vq_once_run(&g_lock_once, init_lock, nullptr)) return -1;
    vq_mutex_lock(&g_lock);
    int rc = 0;
    if (g_refs == 0) {
        TrieNode *root = nullptr;
        rc = build(&root);
        // Published only when complete; the release store pairs with the acquire load in lookup,
        // so a reader that sees the new root also sees its filled nodes.
        if (rc == 0) g_root.store(root, std::memory_order_release);
    }
    if (rc == 0) ++g_refs;
    vq_mutex_unlock(&g_lock);
    return rc;
}

void vq_html_tag_trie_release() {
    if (!vq_once_run(&g_lock_once, init_lock, nullptr)) return;
    vq_mutex_lock(&g_lock);
    if (g_refs > 0 && --g_refs == 0) {
        // The empty root goes in before the tree is freed, so g_root never names freed nodes.
        TrieNode *root = g_root.exchange(&g_empty_root, std::memory_order_acq_rel);
        if (root != &g_empty_root) free_tree(root);
    }
    vq_mutex_unlock(&g_lock);
}

// Follows one child per byte and fails at the first missing one, so an overlong name costs no more
// than the path it shares with the trie. A bare prefix such as "ab" ends on a null tag and yields
// null.
const vq_html_tag *vq_html_tag_lookup(const char *name, size_t len) {
    if (!name || len == 0) return nullptr;
    const TrieNode *node = g_root.load(std::memory_order_acquire);
    for (size_t i = 0; i < len; ++i) {
        int idx = kAlphabet.index[static_cast<unsigned char>(name[i])];
        if (idx < 0) return nullptr;
        node = node->child[idx];
        if (!node) return nullptr;
    }
    return node->tag;
}

namespace {

// The named references by a hash of their name (open addressing, at most half full), made once
// on first use: a lookup is a hash and mostly one compare instead of a dozen in the sorted table.
constexpr size_t kEntitySlots = 8192;
// Marks an empty slot. It can't clash with a row index, since at most 4096 rows are indexed.
constexpr uint16_t kNoEntity = UINT16_MAX;

uint32_t entity_hash(const char *name, size_t len) {
    uint32_t h = 2166136261u;  // FNV-1a
    for (size_t i = 0; i < len; ++i) h = (h ^ static_cast<unsigned char>(name[i])) * 16777619u;
    return h;
}

struct EntityIndex {
    uint16_t slots[kEntitySlots];
    // Puts each row's index in the first empty slot from its hash onwards.
    EntityIndex() {
        static_assert(kEntitySlots >= 4096 && kEntitySlots < kNoEntity);
        for (uint16_t &slot : slots) slot = kNoEntity;
        // The cap leaves at least half the slots empty, which is what ends the probe loops here
        // and in the lookup.
        size_t count = vq_html_entity_count < kEntitySlots / 2 ? vq_html_entity_count : kEntitySlots / 2;
        for (size_t i = 0; i < count; ++i) {
            const vq_html_entity &e = vq_html_entities[i];
            // The mask replaces a modulo because the slot count is a power of two; probing past
            // slot 8191 wraps to 0.
            size_t k = entity_hash(e.name, e.name_len) & (kEntitySlots - 1);
            while (slots[k] != kNoEntity) k = (k + 1) & (kEntitySlots - 1);
            slots[k] = static_cast<uint16_t>(i);
        }
    }
};

}  // namespace

const vq_html_entity *vq_html_entity_find(const char *name, size_t len) {
    if (!name || len == 0 || len > 31) return nullptr;
    if (vq_html_entity_count <= kEntitySlots / 2) {
        static const EntityIndex index;  // made once, thread-safe
        // Rows are never removed from the index, so the first empty slot proves the name absent.
        for (size_t k = entity_hash(name, len) & (kEntitySlots - 1); index.slots[k] != kNoEntity;
             k = (k + 1) & (kEntitySlots - 1)) {
            // Different names can share a probe run, so the name itself decides; comparing lengths
            // first keeps memcmp inside both names.
            const vq_html_entity &e = vq_html_entities[index.slots[k]];
            if (e.name_len == len && memcmp(e.name, name, len) == 0) return &e;
        }
        return nullptr;
    }
    // The match, if there is one, lies in [lo, hi). Either branch leaves mid out, so the range
    // shrinks each time and the loop ends.
    size_t lo = 0, hi = vq_html_entity_count;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        int c = compare_entity(name, len, vq_html_entities[mid]);
        if (c == 0) return &vq_html_entities[mid];
        if (c < 0) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    return nullptr;
}

// Takes no lock and doesn't copy the rows: trie nodes point straight into them, so they must
// outlive any trie built from them. Nodes are released with free, so the allocator must return
// memory that free accepts. count is ignored when rows is null.
void vq_html_tag_trie_set_build_source(const vq_html_tag *rows, size_t count, void *(*alloc_zeroed)(size_t)) {
    g_rows = rows ? rows : vq_html_tags;
    g_row_count = rows ? count : vq_html_tag_count;
    g_alloc = alloc_zeroed ? alloc_zeroed : default_alloc;
}
