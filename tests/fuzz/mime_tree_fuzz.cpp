// libFuzzer target: any bytes as a message, split into its header block and body under the
// parser settings of the first two bytes, parsed into a MIME tree, walked (stopping early when
// asked) and listed as entities. Every part's views must be readable, a child must lie inside
// its parent's body, counts must add up, and part numbers must match the tree's shape. The
// message is parsed again into the tree, entity list and arena the previous input left, cleared
// as the analysis clears them, and must come out the same.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "analysis/pinnix_mime_tree.h"
#include "tests/fuzz/fuzz_support.h"

using namespace fuzz_support;

namespace {

// A nonzero count must come with an items pointer before the loop indexes it; an empty array may
// have a null one.
void touch_headers(const pinnix_header_array &a) {
    CHECK(a.count == 0 || a.items);
    for (uint64_t i = 0; i < a.count; ++i) {
        touch(a.items[i].whole);
        touch(a.items[i].name);
        touch(a.items[i].value);
    }
}

// Only the body is held to the message's own range here. The other views are just read, with no
// claim about where they lie.
void touch_part(const pinnix_mime_part *p, const vq_string &message) {
    CHECK(inside(p->body, message));
    touch(p->raw_headers);
    touch_headers(p->headers);
    CHECK(p->content_header_count == 0 || p->content_headers);
    for (uint64_t i = 0; i < p->content_header_count; ++i) {
        const pinnix_mime_header &h = p->content_headers[i];
        CHECK(h.header != nullptr);
        touch(h.header->name);
        touch(h.header->value);
        touch(h.value_raw);
        touch(h.value);
        // Checked before the inner loop, which indexes params by this count.
        CHECK(h.param_count == 0 || h.params);
        for (uint64_t k = 0; k < h.param_count; ++k) {
            const pinnix_mime_param &q = h.params[k];
            for (const vq_string *s : {&q.whole, &q.name_raw, &q.name, &q.value_raw, &q.value}) touch(*s);
        }
    }
    for (const vq_string *s :
         {&p->written.media_type, &p->written.type, &p->written.subtype, &p->type.subtype,
          &p->type.media_type, &p->encoding, &p->charset, &p->boundary, &p->file_name})
        touch(*s);
}

// One record is shared by all the walk's callbacks. Multiparts and messages add to entered on the
// way in and to left on the way out, discrete parts only to discrete. stop_after has no default,
// so it must be set before the walk.
struct Visit {
    const vq_string *message;
    uint64_t discrete = 0;
    uint64_t entered = 0;
    uint64_t left = 0;
    uint64_t stop_after;  // visits before a visitor answers false
    uint64_t visits = 0;
};

// The count goes up before the comparison, so a stop_after of 0 is never met and the walk runs to
// its end. With 4, the first three visits answer true and the fourth false.
bool go_on(Visit &v) {
    return ++v.visits != v.stop_after;
}

// The number of a part from its parents and indexes, compared with the walk's.
bool number_matches(const pinnix_mime_part *p, const vq_string *number) {
    // Filled from the end backwards, because following parent pointers gives the innermost index
    // first. A part with index 12 under one with index 3 writes "12", then ":", then "3", which
    // reads "3:12".
    char buf[8192];
    size_t at = sizeof buf;
    bool first = true;
    for (const pinnix_mime_part *q = p; q->parent; q = q->parent) {
        char digits[24];
        size_t d = 0;
        uint64_t i = q->index;
        // A do loop, so index 0 still gives the digit "0". The digits come out lowest first, and
        // the backward copy below puts them in reading order.
        do {
            digits[d++] = static_cast<char>('0' + i % 10);
            i /= 10;
        } while (i);
        // Asks for room for the digits and a separator before anything is written, so the unsigned
        // position cannot wrap below zero. A number too long for the buffer counts as a mismatch.
        if (at < d + 1) return false;
        if (!first) buf[--at] = ':';
        for (size_t k = 0; k < d; ++k) buf[--at] = digits[k];
        first = false;
    }
    size_t len = sizeof buf - at;
    // The root has no parent, so the loop adds nothing. A discrete root is numbered "0", while a
    // multipart or message root must have an empty number.
    if (len == 0 && p->depth == 0 && p->part_class == PINNIX_MIME_DISCRETE)
        return number->len == 1 && number->data[0] == '0';
    return number->len == len && memcmp(number->data, buf + at, len) == 0;
}

bool on_discrete(pinnix_mime_part *part, void *user, void *extra, const vq_string *number) {
    Visit &v = *static_cast<Visit *>(user);
    // The walk gets the same pointer as user and as extra, so this shows that extra reaches the
    // discrete visitor.
    CHECK(extra == &v);
    CHECK(part->part_class == PINNIX_MIME_DISCRETE);
    CHECK(number_matches(part, number));
    touch_part(part, *v.message);
    touch(part->data.discrete.charset);
    touch(part->data.discrete.file_name);
    ++v.discrete;
    return go_on(v);
}

// Checks the links to the children from the parent's side, then adds up the counts from one level
// down only. Nested containers get the same check on their own visit, so a full walk covers the
// totals at every depth.
bool on_multipart(pinnix_mime_part *part, void *user, const vq_string *number) {
    Visit &v = *static_cast<Visit *>(user);
    CHECK(part->part_class == PINNIX_MIME_MULTIPART);
    CHECK(number_matches(part, number));
    touch_part(part, *v.message);
    const pinnix_mime_multipart &mp = part->data.multipart;
    CHECK(mp.child_count == 0 || mp.children);
    for (const vq_string *s : {&mp.preamble, &mp.epilogue, &mp.closing}) CHECK(inside(*s, part->body));
    touch(mp.boundary);
    uint64_t leaves = 0, descendants = 0;
    for (uint64_t k = 0; k < mp.child_count; ++k) {
        const pinnix_mime_child &c = mp.children[k];
        // The index must equal the slot in the array, since number_matches builds part numbers
        // from these indexes.
        CHECK(c.part && c.part->parent == part && c.part->index == k && c.part->depth == part->depth + 1);
        CHECK(inside(c.content, part->body) && inside(c.delimiter, part->body));
        CHECK(inside(c.part->body, c.content));
        touch(c.delimiter);
        // A container adds its own leaves, and itself plus its descendants; a discrete part adds
        // one to each. For one discrete child beside a multipart of two discrete parts, leaves are
        // 1 + 2 = 3 and descendants 1 + (1 + 2) = 4.
        switch (c.part->part_class) {
            case PINNIX_MIME_MULTIPART:
                leaves += c.part->data.multipart.leaves;
                descendants += 1 + c.part->data.multipart.descendants;
                break;
            case PINNIX_MIME_MESSAGE:
                leaves += c.part->data.message.leaves;
                descendants += 1 + c.part->data.message.descendants;
                break;
            default:
                leaves += 1;
                descendants += 1;
        }
    }
    CHECK(leaves == mp.leaves && descendants == mp.descendants);
    ++v.entered;
    return go_on(v);
}

// A message part has a single child, its root, at index 0. Its leaf count is not checked here but
// by an enclosing multipart, or after the walk when the message is the tree's root.
bool on_message(pinnix_mime_part *part, void *user, const vq_string *number) {
    Visit &v = *static_cast<Visit *>(user);
    CHECK(part->part_class == PINNIX_MIME_MESSAGE);
    CHECK(number_matches(part, number));
    touch_part(part, *v.message);
    const pinnix_mime_message &m = part->data.message;
    CHECK(m.root && m.root->parent == part && m.root->index == 0);
    CHECK(inside(m.raw_headers, part->body) && inside(m.body, part->body));
    touch_headers(m.headers);
    ++v.entered;
    return go_on(v);
}

// Serves both multiparts and messages. Leaving counts as a visit too, so an early stop can fall
// here as well as on entry.
bool on_leave(pinnix_mime_part *, void *user) {
    Visit &v = *static_cast<Visit *>(user);
    ++v.left;
    return go_on(v);
}

// The length is tested first so that memcmp never gets the pointer of an empty view, which may be
// null.
bool same_text(const vq_string &a, const vq_string &b) {
    return a.len == b.len && (a.len == 0 || memcmp(a.data, b.data, a.len) == 0);
}

// Bodies and header lines are compared by address, since both parses read the same message and
// header block. Other texts are compared by content, as each tree may hold its own copy. Counts
// are compared before the loops, so indexing b by a's counts stays in range.
bool same_part(const pinnix_mime_part *a, const pinnix_mime_part *b) {
    if (a->part_class != b->part_class || a->depth != b->depth || a->index != b->index ||
        a->body.data != b->body.data || a->body.len != b->body.len || a->headers.count != b->headers.count ||
        a->content_header_count != b->content_header_count || !same_text(a->type.media_type, b->type.media_type) ||
        !same_text(a->charset, b->charset) || !same_text(a->boundary, b->boundary) ||
        !same_text(a->file_name, b->file_name) || a->encoding_id != b->encoding_id)
        return false;
    for (uint64_t i = 0; i < a->headers.count; ++i)
        if (a->headers.items[i].whole.data != b->headers.items[i].whole.data) return false;
    for (uint64_t i = 0; i < a->content_header_count; ++i) {
        const pinnix_mime_header &x = a->content_headers[i], &y = b->content_headers[i];
        if (x.param_count != y.param_count || !same_text(x.value, y.value)) return false;
        for (uint64_t k = 0; k < x.param_count; ++k)
            if (!same_text(x.params[k].name, y.params[k].name) || !same_text(x.params[k].value, y.params[k].value))
                return false;
    }
    if (a->part_class == PINNIX_MIME_MULTIPART)
        return a->data.multipart.child_count == b->data.multipart.child_count &&
               a->data.multipart.leaves == b->data.multipart.leaves;
    return true;
}

// What a kept tree, entity list and arena may hold on to, as the analysis keeps them.
constexpr size_t k_keep = 64 * 1024;
// These three outlive a call: each input parses into what the one before left, and the first
// starts from null and empty values.
pinnix_mime_tree *g_kept_tree = nullptr;
pinnix_entity_list g_kept_entities{};
vq_arena g_kept_arena{};

// The top two bits pick the range and the low six the value: 0x05 gives 5, 0x45 gives -5, 0x80
// gives INT64_MAX and 0xC5 gives 305.
int64_t depth_setting(uint8_t b) {
    switch (b >> 6) {
        case 0:
            return b & 0x3F;
        case 1:
            return -static_cast<int64_t>(b & 0x3F);
        case 2:
            return INT64_MAX;
        default:
            return 300 + (b & 0x3F);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    mime_parse_params params{};
    params.header_parse_version = (data[0] & 1) ? 2 : 1;
    params.header_name_trim = (data[0] & 2) != 0;
    params.header_max_invalid = (data[0] >> 2) & 7;
    params.mime_param_value_clean = (data[0] & 0x20) != 0;
    params.mime_part_depth_max = depth_setting(data[1]);
    params.mime_rfc822_depth_max = depth_setting(data[2]);
    // Bit 6 turns early stopping on and bit 7 picks the visit: 0x40 stops at the first, 0xC0 at
    // the fourth. Bit 7 alone gives 0, a full walk.
    const uint64_t stop_after = (data[0] & 0x40) ? 1 + (data[0] >> 7) * 3 : 0;
    vq_string message{reinterpret_cast<const char *>(data + 3), size - 3};

    pinnix_header_list list;
    pinnix_header_list_init(&list);
    vq_string raw{};
    const char *end = nullptr;
    if (!pinnix_header_block_parse(&message, &params, &list, &raw, &end)) abort();
    pinnix_header_block headers;
    pinnix_header_block_init(&headers);
    pinnix_header_block_take(&headers, &raw, &list);
    // The body is whatever follows the header block: with end 40 bytes into a 100-byte message, it
    // is 60 bytes long.
    vq_string body{end, message.len - static_cast<size_t>(end - message.data)};

    pinnix_mime_tree *tree = nullptr;
    if (!pinnix_mime_parse(&headers, &body, &params, &tree)) abort();
    pinnix_mime_part *root = pinnix_mime_tree_root(tree);
    CHECK(root && root->depth == 0 && root->parent == nullptr);
    CHECK(tree->parts_parsed <= tree->part_count);
    for (uint64_t i = 0; i < tree->part_count; ++i) CHECK(tree->parts[i] != nullptr);

    Visit v;
    v.message = &message;
    v.stop_after = stop_after;
    bool done = pinnix_mime_walk(root, on_discrete, on_multipart, on_leave, on_message, on_leave, &v, &v);
    // A stopped walk may leave containers entered but not left, so the totals are compared only
    // after a full one. A discrete root is its own single leaf.
    if (stop_after == 0) {
        CHECK(done && v.entered == v.left);
        const uint64_t leaves = root->part_class == PINNIX_MIME_MULTIPART ? root->data.multipart.leaves
                                : root->part_class == PINNIX_MIME_MESSAGE ? root->data.message.leaves
                                                                          : 1;
        CHECK(v.discrete == leaves);
    }

    pinnix_mime_tree *again = nullptr;
    if (!pinnix_mime_parse(&headers, &body, &params, &again, g_kept_tree)) abort();
    // The parse has taken over the kept tree, so the old pointer is dropped until again is stored
    // at the end.
    g_kept_tree = nullptr;
    CHECK(again->part_count == tree->part_count && again->parts_parsed == tree->parts_parsed &&
          again->discrete_parts == tree->discrete_parts && again->message_parts == tree->message_parts);
    // Relies on the equal part counts checked just above to index both arrays.
    for (uint64_t i = 0; i < tree->part_count; ++i) CHECK(same_part(tree->parts[i], again->parts[i]));

    vq_arena arena;
    vq_arena_init(&arena);
    pinnix_entity_list entities;
    if (pinnix_entities_build(&entities, &arena, &headers, root)) {
        CHECK(entities.count >= 1 && entities.items[0].kind == PINNIX_ENTITY_HEADERS);
        for (uint64_t i = 0; i < entities.count; ++i) {
            const pinnix_entity &e = entities.items[i];
            CHECK(e.index == i);
            touch(e.content);
            if (e.kind == PINNIX_ENTITY_MIME_PART) touch(e.data.part.number);
        }
        // Built from the second tree into the kept list and arena, so both the reused tree and the
        // reused storage are compared with fresh ones.
        if (pinnix_entities_rebuild(&g_kept_entities, &g_kept_arena, &headers, pinnix_mime_tree_root(again))) {
            CHECK(g_kept_entities.count == entities.count);
            for (uint64_t i = 0; i < entities.count; ++i) {
                const pinnix_entity &e = entities.items[i], &k = g_kept_entities.items[i];
                CHECK(k.kind == e.kind && k.index == i && same_text(k.content, e.content));
                if (e.kind == PINNIX_ENTITY_MIME_PART) CHECK(same_text(k.data.part.number, e.data.part.number));
            }
        }
        free(entities.items);
    }
    // An array grown past 64 KiB is freed and the list reset, so the next rebuild does not start
    // from a freed pointer.
    if (g_kept_entities.capacity * sizeof(pinnix_entity) > k_keep) {
        free(g_kept_entities.items);
        g_kept_entities = pinnix_entity_list{};
    }
    vq_arena_clear(&g_kept_arena, k_keep);
    // Cleared before this call returns, because its views point into the headers freed below and
    // into input bytes that libFuzzer lends only for the call.
    pinnix_mime_tree_clear(again, k_keep);
    g_kept_tree = again;
    vq_arena_free(&arena);
    pinnix_mime_tree_free(tree);
    pinnix_header_block_free(&headers);
    return 0;
}
