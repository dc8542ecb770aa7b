/*
 * Stores signatures per engine, merges repeats of the same hash into one record and answers
 * queries over what was stored. Each engine has its own radix tree of hashes, and all trees live
 * in one node array linked by 1-based index, with 0 as the empty link. A store looks the hash up
 * first; a new one reserves its memory, copies its text into the arenas, joins both the engine's
 * list and the overall array, and enters the tree last. Queries don't use the trees: they walk one
 * of those two arrays in store order, so positions and first matches follow that order. A separate
 * list of content categories is mirrored in a plain view.
 */
#include "analysis/pinnix_index.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Records are allocated in blocks that are never resized, so a record's address stays valid until
// the index is destroyed, even while the pointer arrays around it grow.
constexpr uint32_t k_block_records = 256;
constexpr uint32_t k_page_blocks = 255;
constexpr uint64_t k_first_stored = 32;
constexpr uint64_t k_first_nodes = 16;
// Node links are 32-bit and start at 1, so the last usable index equals the largest node count.
constexpr uint64_t k_max_nodes = UINT32_MAX;

// The child slot of a byte. The 64 symbols cover base64 and the signature alphabet ("+" and
// "_" share a slot, so do "-" and "/"); any other byte gets a slot too. Children that share a
// slot are told apart by the first byte of their labels.
struct slot_table {
    uint8_t slot[256];
    constexpr slot_table() : slot() {
        // Gives every byte a slot in 0..63 before the loops below override some. '=' is 61 and
        // keeps slot 61, which '9' also gets (52 + 9), so those two share a chain.
        for (int b = 0; b < 256; ++b) slot[b] = static_cast<uint8_t>(b & 63);
        for (int c = 'A'; c <= 'Z'; ++c) slot[c] = static_cast<uint8_t>(c - 'A');
        for (int c = 'a'; c <= 'z'; ++c) slot[c] = static_cast<uint8_t>(26 + c - 'a');
        for (int c = '0'; c <= '9'; ++c) slot[c] = static_cast<uint8_t>(52 + c - '0');
        slot['+'] = slot['_'] = 62;
        slot['-'] = slot['/'] = 63;
    }
};
constexpr slot_table k_slots;

// An empty view may have null data; a null pointer with a length is refused, since the text is
// read and copied later.
bool valid_view(const vq_string &s) {
    return s.data || s.len == 0;
}

// Null for an unknown engine id. The lists are indexed by the descriptor's ordinal, not by the id
// itself.
const List<pinnix_signature *, 64> *engine_list(const pinnix_analysis_index *index, uint32_t engine) {
    const pinnix_engine *descriptor = pinnix_engine_by_id(engine);
    return descriptor ? &index->by_engine[descriptor->ordinal] : nullptr;
}

bool visible(const pinnix_signature *s, bool include_errors) {
    return include_errors || !s->error;
}

bool extra_nocase(const pinnix_signature *s, const vq_string *extra) {
    return vq_string_equal_nocase(&s->extra, extra);
}

// Calls visit(signature) for each visible signature of the list until it answers false;
// returns the signature that stopped it, or null.
template <typename Visit>
pinnix_signature *walk(pinnix_signature *const *items, uint64_t count, bool include_errors, Visit visit) {
    for (uint64_t i = 0; i < count; ++i) {
        pinnix_signature *s = items[i];
        // Hidden records are skipped before visit runs, so a visitor that counts its calls counts
        // visible records only.
        if (visible(s, include_errors) && !visit(s)) return s;
    }
    return nullptr;
}

// Null means either that no record stopped the walk or that the engine is unknown; callers treat
// the two alike.
template <typename Visit>
pinnix_signature *walk_engine(const pinnix_analysis_index *index, uint32_t engine, bool include_errors,
                              Visit visit) {
    const List<pinnix_signature *, 64> *list = engine_list(index, engine);
    return list ? walk(list->items, list->count, include_errors, visit) : nullptr;
}

// Makes room for more nodes without taking any. Growth may move the array, so node pointers don't
// survive this call, while indices do. Callers ask for one or two nodes, so a single doubling from
// at least 16 is enough.
bool grow_nodes(pinnix_analysis_index *index, uint64_t more) {
    if (index->node_count + more <= index->node_capacity) return true;
    if (index->node_count + more > k_max_nodes) return false;
    uint64_t next = index->node_capacity ? index->node_capacity * 2 : k_first_nodes;
    if (next > k_max_nodes) next = k_max_nodes;
    if (next > SIZE_MAX / sizeof(pinnix_index_node)) return false;
    void *p = realloc(index->nodes, next * sizeof(pinnix_index_node));
    if (!p) return false;
    index->nodes = static_cast<pinnix_index_node *>(p);
    index->node_capacity = next;
    return true;
}

// A zeroed node from reserved room; its 1-based index.
uint32_t take_node(pinnix_analysis_index *index) {
    // There is no capacity check here: grow_nodes must have succeeded beforehand.
    pinnix_index_node *node = &index->nodes[index->node_count++];
    // All zero bytes mean no children, no sibling, an empty label and no stored position.
    memset(static_cast<void *>(node), 0, sizeof(*node));
    return static_cast<uint32_t>(index->node_count);
}

pinnix_index_node *node_at(pinnix_analysis_index *index, uint32_t i) {
    return &index->nodes[i - 1];
}

// The child of node for the key byte b, or 0.
uint32_t find_child(pinnix_analysis_index *index, const pinnix_index_node *node, uint8_t b) {
    // Slots hold the head of a sibling chain. Reading the first label byte is valid because only a
    // root has an empty label, and a root is never anyone's child.
    uint32_t c = node->children[k_slots.slot[b]];
    while (c && static_cast<uint8_t>(node_at(index, c)->label.data[0]) != b) c = node_at(index, c)->next;
    return c;
}

void link_child(pinnix_analysis_index *index, uint32_t parent, uint32_t child) {
    pinnix_index_node *p = node_at(index, parent);
    // The child's label must be set before linking, since its first byte picks the slot. The child
    // goes to the front of the chain.
    uint8_t slot = k_slots.slot[static_cast<uint8_t>(node_at(index, child)->label.data[0])];
    node_at(index, child)->next = p->children[slot];
    p->children[slot] = child;
}

// The stored position (1-based) of key under root, or 0.
uint64_t lookup(pinnix_analysis_index *index, uint32_t root, const vq_string &key) {
    uint32_t cur = root;
    size_t pos = 0;
    while (cur) {
        const pinnix_index_node *node = node_at(index, cur);
        size_t rest = key.len - pos;
        // The length test comes first so that memcmp never reads beyond the key.
        if (node->label.len > rest ||
            (node->label.len && memcmp(node->label.data, key.data + pos, node->label.len))) {
            return 0;
        }
        pos += node->label.len;
        // The key may end at a node that exists only as a branching point; its value is 0, which
        // reads as not found. An empty key ends at the root straight away.
        if (pos == key.len) return node->value;
        cur = find_child(index, node, static_cast<uint8_t>(key.data[pos]));
    }
    return 0;
}

// Hangs the new position under root; room for two nodes is reserved. key is the stored copy.
void insert(pinnix_analysis_index *index, uint32_t root, const vq_string &key, uint64_t value) {
    // Example: with "abcd" stored, "abef" shares 2 bytes with that label. The node is cut to "ab",
    // a new child "cd" takes its old value and children, and a second child "ef" gets the new
    // position. That is the worst case of two new nodes.
    uint32_t cur = root;
    size_t pos = 0;
    for (;;) {
        pinnix_index_node *node = node_at(index, cur);
        vq_string label = node->label;
        vq_string rest{key.data + pos, key.len - pos};
        size_t common = vq_string_common_prefix_len(&label, &rest);
        if (common < label.len) {
            // Split: the node keeps the common part, its old rest moves into a new child.
            uint32_t moved = take_node(index);
            node = node_at(index, cur);
            pinnix_index_node *m = node_at(index, moved);
            // The old children hang below the moved part from now on. Copying the chain heads is
            // enough, because their sibling links are unchanged.
            memcpy(m->children, node->children, sizeof(node->children));
            m->value = node->value;
            m->label = {label.data + common, label.len - common};
            memset(node->children, 0, sizeof(node->children));
            node->value = 0;
            // The shortened label still starts with the same byte, so the node's place in its
            // parent's chain stays right. Labels are views into stored hashes, not copies.
            node->label = {label.data, common};
            link_child(index, cur, moved);
            pos += common;
            // The key ends exactly at the cut, as "ab" does after "abcd": the shortened node holds
            // the position and no leaf is needed.
            if (pos == key.len) {
                node_at(index, cur)->value = value;
                return;
            }
            uint32_t leaf = take_node(index);
            node_at(index, leaf)->label = {key.data + pos, key.len - pos};
            node_at(index, leaf)->value = value;
            link_child(index, cur, leaf);
            return;
        }
        pos += label.len;
        // The node exists but had no position yet, because the caller inserts only after a lookup
        // returned 0.
        if (pos == key.len) {
            node->value = value;
            return;
        }
        uint32_t child = find_child(index, node, static_cast<uint8_t>(key.data[pos]));
        if (!child) {
            uint32_t leaf = take_node(index);
            node_at(index, leaf)->label = {key.data + pos, key.len - pos};
            node_at(index, leaf)->value = value;
            link_child(index, cur, leaf);
            return;
        }
        cur = child;
    }
}

// The next free record, adding a block (and a page) when the newest is full.
// The first page and block wait for the first record: most analyses store none.
pinnix_signature *take_record(pinnix_analysis_index *index) {
    pinnix_signature_page *page = index->last_page;
    // A count of 0 occurs when an earlier call linked a new page but got no memory for its block;
    // this call then fills that page instead of adding another.
    if (!page || page->count == 0 || index->block_used == k_block_records) {
        if (!page || page->count == k_page_blocks) {
            pinnix_signature_page *fresh =
                static_cast<pinnix_signature_page *>(calloc(1, sizeof(pinnix_signature_page)));
            if (!fresh) return nullptr;
            if (page) {
                page->next = fresh;
            } else {
                index->pages = fresh;
            }
            index->last_page = page = fresh;
        }
        pinnix_signature *block =
            static_cast<pinnix_signature *>(calloc(k_block_records, sizeof(pinnix_signature)));
        if (!block) return nullptr;
        // The block is counted only once it is allocated, so the destructor frees exactly the
        // blocks that exist.
        page->blocks[page->count++] = block;
        index->block_used = 0;
    }
    return &page->blocks[page->count - 1][index->block_used++];
}

bool grow_stored(pinnix_analysis_index *index) {
    if (index->stored_count < index->stored_capacity) return true;
    uint64_t next = index->stored_capacity ? index->stored_capacity * 2 : k_first_stored;
    // The first test rejects a doubling that would have wrapped, the second an array too large in
    // bytes.
    if (index->stored_capacity > UINT64_MAX / 2 || next > SIZE_MAX / sizeof(pinnix_signature *)) return false;
    void *p = realloc(static_cast<void *>(index->stored), next * sizeof(pinnix_signature *));
    if (!p) return false;
    index->stored = static_cast<pinnix_signature **>(p);
    index->stored_capacity = next;
    return true;
}

// Must run after every change to the category list, as the view holds its own copy of the item
// pointer and count.
void refresh_view(pinnix_analysis_index *index) {
    index->category_view = {index->categories.items, index->categories.count};
}

}  // namespace

pinnix_analysis_index::pinnix_analysis_index() {
    vq_arena_init(&hashes);
    vq_arena_init(&sources);
    vq_arena_init(&extras);
}

// Record pointers handed out by stores and queries end here, together with the text they view.
pinnix_analysis_index::~pinnix_analysis_index() {
    free(static_cast<void *>(stored));
    free(nodes);
    for (pinnix_signature_page *page = pages; page;) {
        pinnix_signature_page *next = page->next;
        for (uint32_t i = 0; i < page->count; ++i) free(page->blocks[i]);
        free(page);
        page = next;
    }
    vq_arena_free(&hashes);
    vq_arena_free(&sources);
    vq_arena_free(&extras);
}

pinnix_analysis_index *pinnix_analysis_index_new() {
    return new (std::nothrow) pinnix_analysis_index();
}

// On a repeat only the count and the silent flag of the existing record change; its source, extra
// and capture remain those of the first store. On failure neither output is written.
bool pinnix_analysis_index_store(pinnix_analysis_index *index, pinnix_entity *,
                                 const pinnix_signature *signature, pinnix_signature **stored, bool *first) {
    if (!index || !signature) return false;
    const pinnix_engine *engine = pinnix_engine_by_id(signature->engine);
    if (!engine || !valid_view(signature->hash) || !valid_view(signature->source) ||
        !valid_view(signature->extra)) {
        return false;
    }
    // The reference points into the roots array, not the node array, so it survives node growth. A
    // root left behind by a store that fails later is just an empty tree.
    uint32_t &root = index->roots[engine->ordinal];
    if (!root) {
        if (!grow_nodes(index, 1)) return false;
        root = take_node(index);
    }

    uint64_t found = lookup(index, root, signature->hash);
    if (found) {
        // Tree values are 1-based positions, so value 1 is stored[0].
        pinnix_signature *s = index->stored[found - 1];
        // The tree compares every byte of the key; the record must agree.
        if (s->engine != signature->engine || !vq_string_equal(&s->hash, &signature->hash)) return false;
        s->count++;
        // A record stays silent only while every store of its hash was silent.
        if (s->silent && !signature->silent) s->silent = 0;
        if (stored) *stored = s;
        if (first) *first = false;
        return true;
    }

    // Everything that can fail happens before the tree changes.
    List<pinnix_signature *, 64> &list = index->by_engine[engine->ordinal];
    vq_string hash, source, extra;
    // Two nodes cover the worst case of insert, which therefore cannot fail. Text already copied
    // when a later step fails stays in its arena until the index is destroyed.
    if (!grow_nodes(index, 2) || !grow_stored(index) ||
        !vq_arena_dup_cstr(&index->hashes, &signature->hash, &hash) ||
        !vq_arena_dup_cstr(&index->sources, &signature->source, &source) ||
        !vq_arena_dup_cstr(&index->extras, &signature->extra, &extra)) {
        return false;
    }
    pinnix_signature *record = take_record(index);
    if (!record) return false;
    if (!list.append(record)) {
        // Works because no other record was taken in between; the next take_record returns the
        // same slot.
        index->block_used--;  // give the record back
        return false;
    }
    *record = *signature;
    // The structure copy brought along views into the caller's text; these are replaced so the
    // record doesn't depend on that memory.
    record->hash = hash;
    record->source = source;
    record->extra = extra;
    if (vq_string_contains_span(&signature->source, &signature->capture)) {
        // The capture is moved to the same offset in the copied source: one starting 12 bytes into
        // the caller's source starts 12 bytes into the copy. A capture outside the source is
        // dropped, as it would still point at the caller's memory.
        size_t offset = static_cast<size_t>(signature->capture.data - signature->source.data);
        record->capture = {source.data + offset, signature->capture.len};
    } else {
        record->capture = {nullptr, 0};
    }
    record->count = signature->count + 1;
    index->stored[index->stored_count++] = record;
    // The count was raised just before, so it is the new record's 1-based position. The stored
    // hash is passed because labels keep pointing into it.
    insert(index, root, hash, index->stored_count);
    if (stored) *stored = record;
    if (first) *first = true;
    return true;
}

uint64_t pinnix_analysis_index::count(uint32_t engine, bool include_errors) const {
    const List<pinnix_signature *, 64> *list = engine_list(this, engine);
    if (!list) return 0;
    if (include_errors) return list->count;
    uint64_t n = 0;
    // The comma expression counts and then yields true, so the walk runs to the end.
    walk(list->items, list->count, false, [&](pinnix_signature *) { return ++n, true; });
    return n;
}

uint64_t pinnix_analysis_index::total(bool include_errors) const {
    if (include_errors) return stored_count;
    uint64_t n = 0;
    walk(stored, stored_count, false, [&](pinnix_signature *) { return ++n, true; });
    return n;
}

uint64_t pinnix_analysis_index::count_by_extra(uint32_t engine, const vq_string *extra,
                                               bool include_errors) const {
    if (!extra) return 0;
    uint64_t n = 0;
    walk_engine(this, engine, include_errors, [&](pinnix_signature *s) {
        if (extra_nocase(s, extra)) ++n;
        return true;
    });
    return n;
}

uint64_t pinnix_analysis_index::count_if(uint32_t engine, pinnix_signature_fn predicate, void *user,
                                         bool include_errors) const {
    if (!predicate) return 0;
    uint64_t n = 0;
    walk_engine(this, engine, include_errors, [&](pinnix_signature *s) {
        if (predicate(s, user)) ++n;
        return true;
    });
    return n;
}

pinnix_signature *pinnix_analysis_index::get(uint32_t engine, uint64_t n, bool include_errors) const {
    uint64_t i = 0;
    // The visitor answers false at the visible record numbered n, counting from 0, which stops the
    // walk there. An n past the last one gives null.
    return walk_engine(this, engine, include_errors, [&](pinnix_signature *) { return i++ != n; });
}

pinnix_signature *pinnix_analysis_index::get_any(uint64_t n, bool include_errors) const {
    uint64_t i = 0;
    return walk(stored, stored_count, include_errors, [&](pinnix_signature *) { return i++ != n; });
}

pinnix_signature *pinnix_analysis_index::find_by_source(uint32_t engine, const vq_string *source,
                                                        bool include_errors) const {
    if (!source) return nullptr;
    return walk_engine(this, engine, include_errors,
                       [&](pinnix_signature *s) { return !vq_string_equal_nocase(&s->source, source); });
}

pinnix_signature *pinnix_analysis_index::find_by_extra(uint32_t engine, const vq_string *extra,
                                                       bool include_errors) const {
    if (!extra) return nullptr;
    return walk_engine(this, engine, include_errors,
                       [&](pinnix_signature *s) { return !extra_nocase(s, extra); });
}

pinnix_signature *pinnix_analysis_index::find_if(uint32_t engine, pinnix_signature_fn predicate, void *user,
                                                 bool include_errors) const {
    if (!predicate) return nullptr;
    return walk_engine(this, engine, include_errors,
                       [&](pinnix_signature *s) { return !predicate(s, user); });
}

bool pinnix_analysis_index::for_each(uint32_t engine, pinnix_signature_fn fn, void *user,
                                     bool include_errors) const {
    if (!fn) return true;
    // True when the walk reached the end, which includes an unknown engine; false when fn stopped
    // it. fn must not store into the index, since a growing list may move the array being walked.
    return !walk_engine(this, engine, include_errors, [&](pinnix_signature *s) { return fn(s, user); });
}

bool pinnix_analysis_index::for_each_with_extra(uint32_t engine, const vq_string *extra,
                                                pinnix_signature_fn fn, void *user,
                                                bool include_errors) const {
    if (!fn || !extra) return true;
    return !walk_engine(this, engine, include_errors, [&](pinnix_signature *s) {
        // Records with another extra yield true and are passed over without calling fn. This
        // comparison is case-sensitive, unlike the one used for counting and finding by extra.
        return !vq_string_equal(&s->extra, extra) || fn(s, user);
    });
}

bool pinnix_analysis_index_add_category(pinnix_analysis_index *index, pinnix_content_category *category) {
    if (!index || !category) return false;
    for (size_t i = 0; i < index->categories.count; ++i) {
        // Categories are compared by address; adding one that is already listed succeeds and
        // changes nothing.
        if (index->categories.items[i] == category) return true;
    }
    if (!index->categories.append(category)) return false;
    refresh_view(index);
    return true;
}

bool pinnix_analysis_index_remove_category(pinnix_analysis_index *index, pinnix_content_category *category,
                                           uint64_t *remaining) {
    if (!index) return false;
    bool ok = true;
    // A null category clears the whole list, which succeeds even when it is already empty.
    if (!category) {
        index->categories.count = 0;
    } else {
        size_t i = 0;
        while (i < index->categories.count && index->categories.items[i] != category) ++i;
        // A category that isn't listed gives false, yet the remaining count is still reported
        // below.
        ok = i < index->categories.count;
        if (ok) index->categories.remove(i);
    }
    refresh_view(index);
    if (remaining) *remaining = index->categories.count;
    return ok;
}
