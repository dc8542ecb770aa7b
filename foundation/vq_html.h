#pragma once
// HTML element table with its shared lookup trie, and the named character references.
// - The element trie is process-wide and reference-counted: acquire builds it on the first
//   reference, release frees it with the last one. Acquire and release lock; lookups do not and
//   are valid only while the caller holds a reference (without one they find nothing).
// - acquire: 0 success, -1 memory exhausted, -2 a row's name holds a byte outside the alphabet
//   a-y, 1-6. A failed build frees what it built and takes no reference, so the next acquire
//   tries again. A release without a reference does nothing.
// - Element names match without regard to ASCII case; entity names match exactly.
// - Both tables are static and never change.

#include <cstddef>
#include <cstdint>

// One element. break_kind: 0 none, 1 line break, 2 cell separator. temporary is set only in a
// tokenizer's descriptor for an unknown tag.
struct vq_html_tag {
    const char *name;  // lower case
    size_t name_len;
    uint8_t hidden;        // content is not rendered as text
    uint8_t raw_text;      // content runs to the matching end tag without markup
    uint8_t void_element;  // no end tag
    uint8_t break_kind;
    uint8_t temporary;
};

// The 123 elements: 93 of HTML 4, then 30 of HTML 5, each group in alphabetical order.
extern const vq_html_tag vq_html_tags[];
extern const size_t vq_html_tag_count;

int vq_html_tag_trie_acquire();
void vq_html_tag_trie_release();
// The element named by the bytes; null for a null or empty name or an unknown one.
const vq_html_tag *vq_html_tag_lookup(const char *name, size_t len);

// One named reference, without '&' and ';'.
struct vq_html_entity {
    const char *name;
    size_t name_len;
    uint32_t code_point;
};

// Sorted by name in byte order (a name before its extensions); names are 2 to 31 bytes.
extern const vq_html_entity vq_html_entities[];
extern const size_t vq_html_entity_count;

// The reference named by exactly these bytes (1 to 31 of them); null otherwise.
const vq_html_entity *vq_html_entity_find(const char *name, size_t len);

// For tests of the failure paths: the next builds use these rows and this node allocator
// (which must return zeroed memory) instead of the element table and calloc. Nulls restore the
// defaults. Call only while nobody holds a reference.
void vq_html_tag_trie_set_build_source(const vq_html_tag *rows, size_t count, void *(*alloc_zeroed)(size_t));
