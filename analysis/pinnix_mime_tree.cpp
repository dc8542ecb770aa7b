/*
 * Turns a message's header block and body into a tree of MIME parts, then walks the tree to number
 * the parts and list entities. Parsing recurses: a part's content headers settle its class, and a
 * multipart or embedded message creates child parts that go the same way. Headers, parameters and
 * child entries sit in tree-wide arrays that move as they grow, so a parse keeps start indexes and
 * turns them into pointers once, at the end. Parts hold views of the caller's text, which must
 * outlive the tree. A cleared tree can be handed to the next parse to reuse its storage.
 */
#include "analysis/pinnix_mime_tree.h"

#include <cstdlib>
#include <cstring>
#include <new>

// Header of one allocation whose part records follow directly behind it. The list runs from newest
// to oldest, and only the newest block is filled.
struct pinnix_mime_part_block {
    pinnix_mime_part_block *next;
    size_t used;
    size_t size;
};

// Where a part's pieces start in the tree's arrays, for the fix-up once the arrays stop moving.
struct pinnix_mime_fixup {
    // A plain pointer is enough here because part blocks stay where they are; the other fields are
    // indexes because their arrays may be reallocated.
    pinnix_mime_part *part;
    uint64_t header_start;          // kNoStart: the caller's headers (the root)
    uint64_t message_header_start;  // message parts: the embedded header block
    uint64_t content_header_start;
    uint64_t child_start;
};

namespace {

constexpr uint64_t kNoStart = UINT64_MAX;
constexpr size_t kFirstBlock = 4;
constexpr size_t kLargestBlock = 4096;
constexpr uint64_t kFirstRecords = 8;
constexpr uint64_t kFirstPartList = 128;
constexpr uint64_t kFirstFixups = 16;
constexpr uint64_t kFirstEntities = 8;
// Room for the number of the deepest part a tree can hold: 21 bytes a level.
constexpr size_t kNumberRoom = 8192;

// Header size rounded up to the alignment of a part, so the first record behind it is aligned. A
// 24-byte header with 16-byte alignment gives (24 + 15) / 16 * 16 = 32.
constexpr size_t block_header() {
    return (sizeof(pinnix_mime_part_block) + alignof(pinnix_mime_part) - 1) / alignof(pinnix_mime_part) *
           alignof(pinnix_mime_part);
}

pinnix_mime_part *block_items(pinnix_mime_part_block *block) {
    return reinterpret_cast<pinnix_mime_part *>(reinterpret_cast<char *>(block) + block_header());
}

vq_string view(const char *s) {
    return vq_string{s, strlen(s)};
}

const vq_string kPlain = view("plain");
const vq_string kTextPlain = view("text/plain");
const vq_string kRfc822 = view("rfc822");
const vq_string kMessageRfc822 = view("message/rfc822");
const vq_string kPreamble = view("preamble");
const vq_string kPostamble = view("postamble");

// Grows a malloc'd array of trivially copyable records by one slot.
template <typename T>
bool reserve_one(T *&items, uint64_t count, uint64_t &capacity, uint64_t first) {
    // The caller writes to items[count] after success. The capacity starts at first and then
    // doubles (8, 16, 32), and a null array works because realloc then allocates. On failure the
    // array and its capacity are unchanged, so the owner can still free them. Growth may move the
    // array, which makes earlier pointers into it stale.
    if (count < capacity) return true;
    if (capacity > UINT64_MAX / 2) return false;
    uint64_t next = capacity ? capacity * 2 : first;
    if (next > SIZE_MAX / sizeof(T)) return false;
    void *grown = realloc(static_cast<void *>(items), static_cast<size_t>(next) * sizeof(T));
    if (!grown) return false;
    items = static_cast<T *>(grown);
    capacity = next;
    return true;
}

// Frees a malloc'd array whose storage is above keep bytes (it starts again from nothing).
template <typename T, typename N>
void shrink_above(T *&items, N &capacity, size_t keep) {
    // Dividing keep avoids an overflow that multiplying the capacity could cause. For 8-byte
    // entries and keep 1024, a capacity of 128 stays and 256 is freed. The contents are not
    // carried over, so callers also set their count to zero.
    if (capacity <= keep / sizeof(T)) return;
    free(static_cast<void *>(items));
    items = nullptr;
    capacity = 0;
}

using Fixup = pinnix_mime_fixup;

// State of a single parse. The one inline fix-up covers a message without child parts, which then
// needs no heap storage for fix-ups unless a reused tree already brings some.
struct Ctx {
    pinnix_mime_tree *tree = nullptr;
    const mime_parse_params *params = nullptr;
    // Raised on entry to a part and lowered on exit, so the root is parsed at depth 1.
    uint64_t part_depth = 0;
    // The outer message counts as the first level, hence the start at 1.
    uint64_t message_depth = 1;
    Fixup fixup_inline[1]{};
    Fixup *fixups = fixup_inline;
    uint64_t fixup_count = 0;
    uint64_t fixup_capacity = 1;
    // Runs parallel to the tree's content_headers: entry i is the index in the tree's params where
    // the parameters of record i begin.
    uint64_t *param_starts = nullptr;  // per content-header record
    uint64_t param_start_capacity = 0;

    // Frees only what return_scratch has not handed back; after that call both pointers are reset
    // and nothing is freed twice.
    ~Ctx() {
        if (fixups != fixup_inline) free(fixups);
        free(param_starts);
    }

    // The tree's scratch from an earlier parse, and back into the tree when this one ends.
    void borrow_scratch() {
        // A tree without kept fix-ups leaves the inline slot in use. The tree's fields are cleared
        // below so that each array has one owner at a time.
        if (tree->fixups) {
            fixups = tree->fixups;
            fixup_capacity = tree->fixup_capacity;
        }
        param_starts = tree->param_starts;
        param_start_capacity = tree->param_start_capacity;
        tree->fixups = nullptr;
        tree->fixup_capacity = 0;
        tree->param_starts = nullptr;
        tree->param_start_capacity = 0;
    }
    void return_scratch() {
        // The inline slot lives inside this object and dies with it, so it must not be stored in
        // the tree.
        if (fixups != fixup_inline) {
            tree->fixups = fixups;
            tree->fixup_capacity = fixup_capacity;
        }
        tree->param_starts = param_starts;
        tree->param_start_capacity = param_start_capacity;
        fixups = fixup_inline;
        fixup_capacity = 1;
        param_starts = nullptr;
        param_start_capacity = 0;
    }
};

bool too_deep(const Ctx &c) {
    // The fixed ceiling holds even when the configured limit is 0, which here means no limit of
    // its own; it bounds the recursion. With a limit of 2 the root and its children are parsed,
    // and a grandchild at depth 3 is cut off.
    if (c.part_depth > PINNIX_MIME_DEPTH_CEILING) return true;
    int64_t limit = c.params->mime_part_depth_max;
    return limit != 0 && static_cast<int64_t>(c.part_depth) > limit;
}

// Grows an array that starts in inline storage: first items when it leaves it, then doubling.
template <typename T, size_t N>
bool reserve_inline(T *&items, T (&inline_items)[N], uint64_t count, uint64_t &capacity, uint64_t first) {
    // Inline storage cannot go to realloc, so the first growth allocates and copies the whole
    // inline array; first must therefore be at least N. The part list goes 8, 128, 256 and the
    // fix-ups 1, 16, 32.
    if (count < capacity) return true;
    if (capacity > UINT64_MAX / 2) return false;
    const bool inside = items == inline_items;
    uint64_t next = inside ? first : capacity * 2;
    if (next > SIZE_MAX / sizeof(T)) return false;
    T *grown;
    if (inside) {
        grown = static_cast<T *>(malloc(static_cast<size_t>(next) * sizeof(T)));
        if (!grown) return false;
        memcpy(static_cast<void *>(grown), inline_items, sizeof(inline_items));
    } else {
        grown = static_cast<T *>(realloc(static_cast<void *>(items), static_cast<size_t>(next) * sizeof(T)));
        if (!grown) return false;
    }
    items = grown;
    capacity = next;
    return true;
}

bool add_fixup(Ctx &c, pinnix_mime_part *part, uint64_t *index) {
    // Callers get an index and not a pointer, since a later part may move the fix-up array. The
    // start kNoStart marks headers owned by the caller and is replaced for child parts.
    if (!reserve_inline(c.fixups, c.fixup_inline, c.fixup_count, c.fixup_capacity, kFirstFixups))
        return false;
    c.fixups[c.fixup_count] = Fixup{part, kNoStart, 0, 0, 0};
    *index = c.fixup_count++;
    return true;
}

bool add_part_pointer(pinnix_mime_tree *t, pinnix_mime_part *part) {
    if (!reserve_inline(t->parts, t->parts_inline, t->part_count, t->part_capacity, kFirstPartList))
        return false;
    t->parts[t->part_count++] = part;
    return true;
}

// A zeroed part record from the tree's blocks (which never move), listed and given a fix-up.
pinnix_mime_part *new_part(Ctx &c, uint64_t *fixup) {
    // A new block is twice the size of the newest one up to the cap: 4, 8, 16 and on to 4096
    // records. Older blocks are full by then and are not looked at again.
    pinnix_mime_tree *t = c.tree;
    pinnix_mime_part_block *b = t->blocks;
    if (!b || b->used == b->size) {
        size_t size = b ? (b->size < kLargestBlock ? b->size * 2 : kLargestBlock) : kFirstBlock;
        b = static_cast<pinnix_mime_part_block *>(malloc(block_header() + size * sizeof(pinnix_mime_part)));
        if (!b) return nullptr;
        b->next = t->blocks;
        b->used = 0;
        b->size = size;
        t->blocks = b;
    }
    pinnix_mime_part *part = block_items(b) + b->used;
    // Blocks kept from an earlier parse still hold old records. A part cut off by the depth limit
    // also stays in this zeroed state, with zero counts and null pointers.
    memset(static_cast<void *>(part), 0, sizeof(*part));
    if (!add_part_pointer(t, part) || !add_fixup(c, part, fixup)) return nullptr;
    // The slot counts as used only once the part is listed and has its fix-up. A failure before
    // that ends the parse, which frees the whole tree.
    ++b->used;
    return part;
}

// Content headers keep pointers into the tree's header list: move them with it.
void relocate_headers(const pinnix_header_list *list, pinnix_header *new_items, void *user) {
    // Header pointers have to be carried along at each move because fix_pointers renews only the
    // params of a content header, not its header pointer.
    pinnix_mime_tree *t = static_cast<pinnix_mime_tree *>(user);
    for (uint64_t i = 0; i < t->content_header_count; ++i) {
        pinnix_mime_header &h = t->content_headers[i];
        h.header = pinnix_header_list_relocate_ptr(h.header, list, new_items);
    }
}

// Writes what the content headers yield into one part. The disposition waits in the sink because
// it belongs to the discrete class data, which is filled in only after the part's class is
// settled.
class PartSink final : public MimePartSink {
  public:
    PartSink(pinnix_mime_tree *tree, pinnix_mime_part *part) : tree_(tree), part_(part) {}

    bool copy(const vq_string *in, vq_string *out) override { return vq_arena_dup(&tree_->arena, in, out); }

    pinnix_mime_param *add_param(const pinnix_mime_param *param) override {
        // The returned record is good only until the next parameter is added, which may move the
        // array; collect_content_headers points the records at their parameters again afterwards.
        if (!reserve_one(tree_->params, tree_->param_count, tree_->param_capacity, kFirstRecords))
            return nullptr;
        pinnix_mime_param *stored = &tree_->params[tree_->param_count++];
        *stored = *param;
        return stored;
    }

    void set_media_type(const pinnix_mime_media_type *type) override {
        // The part's type field cannot show whether a type was taken, because major 0 is text and
        // the record starts zeroed. parse_content relies on this flag to decide on a default.
        type_taken = true;
        part_->written = {type->media_type, type->type, type->type, type->subtype, type->subtype};
        part_->type = {type->major, type->subtype, type->media_type};
    }

    void set_encoding(const vq_string *value, uint32_t id) override {
        part_->encoding = *value;
        part_->encoding_id = id;
    }

    void set_charset(const vq_string *charset) override { part_->charset = *charset; }
    void set_boundary(const vq_string *boundary) override { part_->boundary = *boundary; }
    void set_file_name(const vq_string *name) override { part_->file_name = *name; }
    void set_disposition(uint32_t id) override { disposition = id; }

    bool type_taken = false;
    uint32_t disposition = 0;

  private:
    pinnix_mime_tree *tree_;
    pinnix_mime_part *part_;
};

const pinnix_header *part_header(const Ctx &c, const pinnix_mime_part *part, uint64_t fixup, uint64_t i) {
    // Below the root, headers.items stays null until fix_pointers runs, so headers are reached by
    // index. The address is computed afresh for each use because the list may have moved.
    uint64_t start = c.fixups[fixup].header_start;
    return start == kNoStart ? &part->headers.items[i] : &c.tree->headers.items[start + i];
}

bool collect_content_headers(Ctx &c, pinnix_mime_part *part, uint64_t fixup, PartSink *sink) {
    pinnix_mime_tree *t = c.tree;
    // Records of one part are contiguous, since this runs to its end before any child is parsed. A
    // start and a count therefore describe them.
    uint64_t first = t->content_header_count;
    c.fixups[fixup].content_header_start = first;
    for (uint64_t i = 0; i < part->headers.count; ++i) {
        const pinnix_header *h = part_header(c, part, fixup, i);
        if (!pinnix_mime_header_id(&h->name, nullptr)) continue;
        // Taken before collecting, which appends parameters through the sink. With 3 parameters
        // stored the header starts at 3; if it adds 2, the next one starts at 5.
        uint64_t param_start = t->param_count;
        pinnix_mime_header record;
        if (!pinnix_mime_header_collect(h, c.params, sink, &record)) return false;
        if (!reserve_one(t->content_headers, t->content_header_count, t->content_header_capacity,
                         kFirstRecords))
            return false;
        // Both arrays have room before either is written, so a record and its parameter start
        // share the same index.
        if (!reserve_one(c.param_starts, t->content_header_count, c.param_start_capacity, kFirstRecords))
            return false;
        c.param_starts[t->content_header_count] = param_start;
        t->content_headers[t->content_header_count++] = record;
    }
    part->content_header_count = t->content_header_count - first;
    // Valid long enough for pinnix_mime_headers_apply, which runs next; records of later parts may
    // move the array, and fix_pointers sets the final address.
    part->content_headers = part->content_header_count ? &t->content_headers[first] : nullptr;
    // A later header's parameters may have moved the array: point every record at its own again.
    for (uint64_t i = first; i < t->content_header_count; ++i) {
        pinnix_mime_header &h = t->content_headers[i];
        h.params = h.param_count ? &t->params[c.param_starts[i]] : nullptr;
    }
    return true;
}

bool pinnix_mime_parse_part(Ctx &c, pinnix_mime_part *part, uint64_t fixup);

// Discrete parts below and including this one, known once its subtree is parsed. A multipart with
// 3 plain children has 3 leaves and 3 descendants; a message holding that multipart has 3 leaves
// and 4 descendants.
uint64_t leaves_of(const pinnix_mime_part *part) {
    switch (part->part_class) {
        case PINNIX_MIME_MULTIPART:
            return part->data.multipart.leaves;
        case PINNIX_MIME_MESSAGE:
            return part->data.message.leaves;
        default:
            return 1;
    }
}

uint64_t descendants_of(const pinnix_mime_part *part) {
    switch (part->part_class) {
        case PINNIX_MIME_MULTIPART:
            return part->data.multipart.descendants;
        case PINNIX_MIME_MESSAGE:
            return part->data.message.descendants;
        default:
            return 0;
    }
}

// The part pointer stays null until parse_multipart creates the child; the two strings are views
// into the body.
bool add_child(pinnix_mime_tree *t, const vq_string &content, const vq_string &delimiter) {
    if (!reserve_one(t->children, t->child_count, t->child_capacity, kFirstRecords)) return false;
    t->children[t->child_count++] = pinnix_mime_child{nullptr, content, delimiter};
    return true;
}

// Whether a proper prefix of the boundary is also its suffix: only then can two occurrences
// overlap.
bool self_overlapping(const vq_string &boundary) {
    // Compares the first k bytes with the last k. "abab" matches at k = 2, so it can overlap
    // itself; "abc" has no match. A one-byte boundary skips the loop and gives false.
    for (size_t k = 1; k < boundary.len; ++k)
        if (memcmp(boundary.data, boundary.data + boundary.len - k, k) == 0) return true;
    return false;
}

// Finds occurrences of the boundary from search on. With a boundary that cannot overlap itself,
// an occurrence not preceded by "--" is passed over by the caller and hides no other, so only
// dashes need looking at: memchr walks from dash to dash. A body dense with dashes that lead
// nowhere goes to memmem for the rest (linear whatever the boundary), which finds the same
// first occurrence.
struct BoundaryFinder {
    const char *b;
    size_t n;
    vq_string boundary;
    bool dashes;      // the dash walk is in use
    size_t misses;    // work spent on dashes that led nowhere (compared bytes)
    size_t walked;    // bytes the dash walk covered

    const char *next(size_t search) {
        // Needs a non-empty boundary and at least its length left after search. The result points
        // at the boundary itself, not at the dashes before it, and may lack those dashes when
        // memmem found it.
        const size_t m = boundary.len;
        if (dashes) {
            // Starts two bytes early because the dashes may lie just before search: with search at
            // 10, a boundary at 10 has its dashes at 8 and 9.
            size_t d = search >= 2 ? search - 2 : 0;
            while (d + 2 + m <= n) {
                // The length stops memchr at the last dash that still leaves room for a second
                // dash and the boundary. With n = 20 and m = 5 that is position 13, with the
                // boundary at 15 to 19, so the reads below stay inside the body.
                const char *dash = static_cast<const char *>(memchr(b + d, '-', n - m - 1 - d));
                if (!dash) return nullptr;
                size_t at = static_cast<size_t>(dash - b);
                walked += at - d + 1;
                size_t cost = 1;
                if (b[at + 1] == '-' && b[at + 2] == boundary.data[0]) {
                    if (memcmp(b + at + 2, boundary.data, m) == 0) return b + at + 2;
                    cost += m;  // a compare may read the whole boundary
                }
                d = at + 1;
                misses += cost;
                // Gives up once the wasted work passes 256 and a sixteenth of the bytes walked. In
                // a body of nothing but dashes, under a boundary that starts with another byte,
                // this happens at the 257th dash. The counters last across calls, and the switch
                // to memmem holds for the rest of the body.
                if (misses > 256 && misses > walked / 16) {
                    dashes = false;
                    break;
                }
            }
            // The walk ended without giving up, so no occurrence preceded by two dashes is left.
            // Otherwise memmem starts again from search, as the dashes passed so far led to no
            // hit.
            if (dashes) return nullptr;
        }
        return static_cast<const char *>(memmem(b + search, n - search, boundary.data, m));
    }
};

// Finds the delimiter lines of a multipart body and records the preamble, the children's texts
// and the epilogue. *found is false when the body holds no delimiter line.
bool split_body(Ctx &c, pinnix_mime_part *part, bool *found) {
    pinnix_mime_tree *t = c.tree;
    pinnix_mime_multipart &mp = part->data.multipart;
    const char *b = part->body.data;
    const size_t n = part->body.len;
    const vq_string boundary = part->boundary;
    const size_t m = boundary.len;
    size_t pos = 0;     // start of the line after the last delimiter line
    size_t search = 0;  // where the next occurrence may start
    bool any = false, last_closing = false;
    vq_string last_line{};
    // The walk back over a run of dashes resumes where the previous walk stopped, so a body of
    // dashes under a boundary of dashes stays linear.
    ptrdiff_t memo_origin = -1, memo_stop = -1;
    *found = false;
    // The boundary is the sender's: a Horspool scan costs body length times boundary length on a
    // body of near misses; the finder stays linear in the body whatever the boundary.
    BoundaryFinder finder{b, n, boundary, m > 0 && !self_overlapping(boundary), 0, 0};
    // A null body or an empty boundary skips the loop and leaves *found false. Testing search < n
    // first keeps the subtraction from wrapping.
    while (b && m && search < n && n - search >= m) {
        const char *hit = finder.next(search);
        if (!hit) break;
        const size_t h = static_cast<size_t>(hit - b);
        search = h + m;
        // Both dashes must lie at or after pos, so bytes of the previous delimiter line are not
        // counted again. A rejected occurrence is skipped whole, as search already stands behind
        // it.
        if (h < pos + 2 || b[h - 1] != '-' || b[h - 2] != '-') continue;
        const size_t dashes = h - 2;
        // Signed, because the walk back may end at -1 when the dashes open the body.
        ptrdiff_t q = static_cast<ptrdiff_t>(dashes) - 1;
        const ptrdiff_t origin = q;
        while (q >= static_cast<ptrdiff_t>(pos) && b[q] == '-') {
            if (q == memo_origin) {
                q = memo_stop;
                break;
            }
            --q;
        }
        memo_origin = origin;
        memo_stop = q;
        // Past any extra dashes there must be a line start. For boundary X, "a\n----X" is taken,
        // while "x--X" is passed over because the walk stops at the x.
        if (q >= static_cast<ptrdiff_t>(pos) && b[q] != '\n') continue;
        size_t line_start = q + 1 > static_cast<ptrdiff_t>(pos) ? static_cast<size_t>(q + 1) : pos;

        size_t after = h + m;
        // The rest of the line is not compared: for boundary "ab" the line "--abc" is a delimiter
        // too, and "--ab--" is a closing one.
        bool closing = after + 2 <= n && b[after] == '-' && b[after + 1] == '-';
        size_t token_end = after;
        if (closing) {
            token_end = after + 2;
            while (token_end < n && b[token_end] == '-') ++token_end;
        }
        const char *line_end;
        const char *next = vq_line_next(b + after, b + n, &line_end);
        // Both views start at the two dashes next to the boundary, leaving out extra ones before
        // them. The line runs to its end; the token stops after the boundary or its closing
        // dashes.
        vq_string line{b + dashes, static_cast<size_t>(line_end - (b + dashes))};
        vq_string token{b + dashes, token_end - dashes};

        // The text before: from pos to the end of the line before the delimiter line.
        vq_string piece{b + pos, 0};
        if (line_start > pos) {
            // The line break before a delimiter belongs to the delimiter, not to the content. In
            // "hi\r\n--b" the delimiter line starts at 4, the LF is at 3 and the CR at 2, which
            // leaves "hi".
            size_t piece_end = line_start - 1;  // the LF that ends the line before
            if (piece_end > pos && b[piece_end - 1] == '\r') --piece_end;
            piece.len = piece_end - pos;
        }
        // The first delimiter ends the preamble and each later one ends a child. Only the last
        // delimiter decides about an epilogue, so text between a closing delimiter and a further
        // one becomes a child.
        if (!any) {
            mp.preamble = piece;
        } else if (!add_child(t, piece, token)) {
            return false;
        }
        any = true;
        last_closing = closing;
        last_line = line;
        pos = static_cast<size_t>(next - b);
        // Skips the rest of the delimiter line, so a second boundary on it is not taken for
        // another delimiter.
        search = pos;
    }
    if (!any) return true;
    *found = true;
    // After a closing delimiter the remainder is the epilogue. Without one, as in a truncated
    // message, it becomes the last child so that its text is kept.
    vq_string rest{b + pos, n - pos};
    if (last_closing) {
        mp.epilogue = rest;
        mp.closing = last_line;
    } else if (!add_child(t, rest, last_line)) {
        return false;
    }
    return true;
}

bool parse_multipart(Ctx &c, pinnix_mime_part *part, uint64_t fixup, bool *found) {
    pinnix_mime_tree *t = c.tree;
    part->data = pinnix_mime_class_data{};
    part->data.multipart.boundary = part->boundary;
    // split_body adds all children of this part before any of them is parsed, so they stay
    // contiguous from here even though grandchildren are appended behind them.
    uint64_t first = t->child_count;
    c.fixups[fixup].child_start = first;
    if (!split_body(c, part, found)) return false;
    if (!*found) return true;
    uint64_t count = t->child_count - first;
    part->data.multipart.child_count = count;
    for (uint64_t k = 0; k < count; ++k) {
        uint64_t child_fixup;
        pinnix_mime_part *child = new_part(c, &child_fixup);
        if (!child) return false;
        // Copied because parsing the child may grow and move the children array. For the same
        // reason entries are reached through first + k and not through a held reference.
        const vq_string content = t->children[first + k].content;
        t->children[first + k].part = child;
        child->parent = part;
        child->depth = part->depth + 1;
        child->index = k;
        // The child's headers form one run from here: the block is parsed completely before deeper
        // parts append theirs.
        uint64_t header_start = t->headers.count;
        const char *end = content.data;
        if (!pinnix_header_block_parse(&content, c.params, &t->headers, &child->raw_headers, &end))
            return false;
        c.fixups[child_fixup].header_start = header_start;
        child->headers.count = t->headers.count - header_start;
        // The body begins where the header parser stopped, so raw headers and body are views of
        // the same content.
        child->body = vq_string{end, content.len - static_cast<size_t>(end - content.data)};
        if (!pinnix_mime_parse_part(c, child, child_fixup)) return false;
        part->data.multipart.descendants += 1 + descendants_of(child);
        part->data.multipart.leaves += leaves_of(child);
    }
    return true;
}

bool parse_message(Ctx &c, pinnix_mime_part *part, uint64_t fixup) {
    pinnix_mime_tree *t = c.tree;
    part->data = pinnix_mime_class_data{};
    // This reference survives the recursion below because part records do not move.
    pinnix_mime_message &msg = part->data.message;
    vq_string text = part->body;
    // In the mail format an empty line ends the header block, so newlines ahead of the embedded
    // headers are skipped first.
    vq_string_skip_newlines(&text);
    uint64_t header_start = t->headers.count;
    const char *end = text.data;
    if (!pinnix_header_block_parse(&text, c.params, &t->headers, &msg.raw_headers, &end)) return false;
    c.fixups[fixup].message_header_start = header_start;
    msg.headers.count = t->headers.count - header_start;
    msg.body = vq_string{end, text.len - static_cast<size_t>(end - text.data)};

    uint64_t root_fixup;
    pinnix_mime_part *root = new_part(c, &root_fixup);
    if (!root) return false;
    root->parent = part;
    root->depth = part->depth + 1;
    root->index = 0;
    root->raw_headers = msg.raw_headers;
    root->headers.count = msg.headers.count;
    root->body = msg.body;
    // The message part and its root share one run of header records; both fix-ups carry the same
    // start and nothing is copied.
    c.fixups[root_fixup].header_start = header_start;
    msg.root = root;
    // Raised only while the embedded message is parsed, and lowered before the result is checked,
    // so siblings see their own level.
    ++c.message_depth;
    bool ok = pinnix_mime_parse_part(c, root, root_fixup);
    --c.message_depth;
    if (!ok) return false;
    msg.descendants = 1 + descendants_of(root);
    msg.leaves = leaves_of(root);
    return true;
}

bool parse_content(Ctx &c, pinnix_mime_part *part, uint64_t fixup) {
    pinnix_mime_tree *t = c.tree;
    PartSink sink(t, part);
    // The order matters: applying reads the collected records, and both the default type and the
    // class below depend on what was applied.
    if (!collect_content_headers(c, part, fixup, &sink)) return false;
    if (!pinnix_mime_headers_apply(part->content_headers, part->content_header_count, &sink)) return false;

    if (!sink.type_taken) {
        const pinnix_mime_part *parent = part->parent;
        // A part without a usable Content-Type defaults to message/rfc822 directly inside a
        // multipart/digest and to text/plain elsewhere. The parent's type and class are already
        // set when its children get here.
        if (parent && parent->part_class == PINNIX_MIME_MULTIPART &&
            vq_string_equal_cstr_nocase(&parent->type.subtype, "digest")) {
            part->type = {PINNIX_MIME_MAJOR_MESSAGE, kRfc822, kMessageRfc822};
        } else {
            part->type = {PINNIX_MIME_MAJOR_TEXT, kPlain, kTextPlain};
        }
    }

    bool discrete = true;
    // A multipart with a blank or absent boundary cannot be split and stays discrete.
    if (part->type.major == PINNIX_MIME_MAJOR_MULTIPART && !vq_string_is_blank(&part->boundary)) {
        // Children ask for their parent's class (digest defaults) while it is being split.
        part->part_class = PINNIX_MIME_MULTIPART;
        bool found;
        if (!parse_multipart(c, part, fixup, &found)) return false;
        // Without any delimiter line the part falls back to discrete, and the class set above is
        // overwritten below.
        discrete = !found;
    } else if (part->type.major == PINNIX_MIME_MAJOR_MESSAGE &&
               vq_string_equal_cstr_nocase(&part->type.subtype, "rfc822")) {
        int64_t limit = c.params->mime_rfc822_depth_max;
        // Here 0 opens no embedded message at all, unlike the part depth limit, where 0 sets none.
        // With a limit of 2 a message directly in the mail is opened, and one inside it stays
        // discrete; a limit of 1 opens none.
        if (limit != 0 && static_cast<int64_t>(c.message_depth) < limit) {
            part->part_class = PINNIX_MIME_MESSAGE;
            if (!parse_message(c, part, fixup)) return false;
            ++t->message_parts;
            discrete = false;
        }
    }
    if (discrete) {
        part->part_class = PINNIX_MIME_DISCRETE;
        // Clears what an unsuccessful split left in the class data before the discrete fields are
        // written.
        part->data = pinnix_mime_class_data{};
        part->data.discrete = {part->charset, sink.disposition, part->file_name};
        ++t->discrete_parts;
    }
    // Counted after the children, and only for parts whose content was parsed; those cut off by
    // the depth limit are missing from these counters.
    ++t->parts_parsed;
    return true;
}

bool pinnix_mime_parse_part(Ctx &c, pinnix_mime_part *part, uint64_t fixup) {
    ++c.part_depth;
    // A part past the limit stays an untouched discrete leaf; the counter still comes back down
    // so its siblings keep their own depth.
    bool ok = too_deep(c) || parse_content(c, part, fixup);
    --c.part_depth;
    return ok;
}

// Must run after the last append, since any later growth would leave these pointers stale. Empty
// runs get null and not an address past the end.
void fix_pointers(Ctx &c) {
    pinnix_mime_tree *t = c.tree;
    for (uint64_t i = 0; i < c.fixup_count; ++i) {
        const Fixup &f = c.fixups[i];
        pinnix_mime_part *p = f.part;
        // The root keeps the pointer to the caller's header records.
        if (f.header_start != kNoStart)
            p->headers.items = p->headers.count ? &t->headers.items[f.header_start] : nullptr;
        p->content_headers = p->content_header_count ? &t->content_headers[f.content_header_start] : nullptr;
        if (p->part_class == PINNIX_MIME_MULTIPART) {
            pinnix_mime_multipart &mp = p->data.multipart;
            mp.children = mp.child_count ? &t->children[f.child_start] : nullptr;
        } else if (p->part_class == PINNIX_MIME_MESSAGE) {
            pinnix_mime_message &msg = p->data.message;
            msg.headers.items = msg.headers.count ? &t->headers.items[f.message_header_start] : nullptr;
        }
    }
    // Needed again although collecting had already set these, because parameters of later parts
    // may have moved the array.
    for (uint64_t i = 0; i < t->content_header_count; ++i) {
        pinnix_mime_header &h = t->content_headers[i];
        h.params = h.param_count ? &t->params[c.param_starts[i]] : nullptr;
    }
}

// ---- Walk ----

struct Walk {
    pinnix_mime_discrete_fn discrete;
    pinnix_mime_enter_fn multipart_enter;
    pinnix_mime_leave_fn multipart_leave;
    pinnix_mime_enter_fn message_enter;
    pinnix_mime_leave_fn message_leave;
    void *user;
    void *extra;
    char number[kNumberRoom];
};

// Appends the child number of index to the number of length len; 0 when it would not fit.
size_t child_number(Walk &w, size_t len, uint64_t index) {
    char digits[24];
    size_t d = 0;
    // Digits come out last first and are reversed below; the loop runs at least once, so index 0
    // gives "0". Index 12 under "1:0" needs 3 + 1 + 2 = 6 bytes and gives "1:0:12".
    do {
        digits[d++] = static_cast<char>('0' + index % 10);
        index /= 10;
    } while (index);
    size_t need = len + (len ? 1 : 0) + d;
    if (need > sizeof(w.number)) return 0;
    size_t at = len;
    if (len) w.number[at++] = ':';
    while (d) w.number[at++] = digits[--d];
    return at;
}

bool walk(Walk &w, pinnix_mime_part *part, size_t len) {
    // A callback that returns false ends the whole walk, and the leave callbacks of the parts
    // still open are not called.
    vq_string number{w.number, len};
    switch (part->part_class) {
        case PINNIX_MIME_MULTIPART: {
            if (w.multipart_enter && !w.multipart_enter(part, w.user, &number)) return false;
            const pinnix_mime_multipart &mp = part->data.multipart;
            for (uint64_t k = 0; k < mp.child_count; ++k) {
                size_t child_len = child_number(w, len, k);
                if (!child_len || !walk(w, mp.children[k].part, child_len)) return false;
            }
            return !w.multipart_leave || w.multipart_leave(part, w.user);
        }
        case PINNIX_MIME_MESSAGE: {
            if (w.message_enter && !w.message_enter(part, w.user, &number)) return false;
            // The embedded root is numbered as child 0: under message "1" it is "1:0", and if it
            // is a multipart its children are "1:0:0", "1:0:1" and so on.
            size_t child_len = child_number(w, len, 0);
            if (!child_len || !walk(w, part->data.message.root, child_len)) return false;
            return !w.message_leave || w.message_leave(part, w.user);
        }
        default: {
            vq_string root_number{"0", 1};
            // A tree root that is itself a leaf would have an empty number, so it is shown as "0".
            // A walk started at a deeper leaf passes the empty number.
            const vq_string *shown = len == 0 && part->depth == 0 ? &root_number : &number;
            return !w.discrete || w.discrete(part, w.user, w.extra, shown);
        }
    }
}

// ---- Entities ----

struct Build {
    pinnix_entity_list *list;
    vq_arena *arena;
};

// The returned slot is zeroed and its index equals its position. It is valid only until the next
// call, which may move the list.
pinnix_entity *next_entity(pinnix_entity_list *list) {
    if (!reserve_one(list->items, list->count, list->capacity, kFirstEntities)) return nullptr;
    pinnix_entity *e = &list->items[list->count];
    memset(static_cast<void *>(e), 0, sizeof(*e));
    e->index = list->count++;
    return e;
}

bool entity_discrete(pinnix_mime_part *part, void *user, void *, const vq_string *number) {
    Build &b = *static_cast<Build *>(user);
    vq_string copy;
    // The number lives in the walk's buffer, so it is copied. Copying before taking a slot keeps a
    // failed copy from leaving a half-filled entity.
    if (!vq_arena_dup_cstr(b.arena, number, &copy)) return false;
    pinnix_entity *e = next_entity(b.list);
    if (!e) return false;
    e->kind = PINNIX_ENTITY_MIME_PART;
    e->content = part->body;
    e->data.part = pinnix_entity_part{part, copy};
    return true;
}

bool add_artifact(Build &b, pinnix_mime_part *part, const vq_string &text, const vq_string &name) {
    // Blank text between delimiters and content yields no entity and is no failure.
    if (vq_string_is_blank(&text)) return true;
    pinnix_entity *e = next_entity(b.list);
    if (!e) return false;
    e->kind = PINNIX_ENTITY_ARTIFACT;
    e->content = text;
    e->data.artifact = pinnix_entity_artifact{name, part};
    return true;
}

// Given to the walk as multipart callback only, so reading the multipart data is valid. Entering
// comes before the children and leaving after them, which puts preamble, parts and postamble in
// message order.
bool entity_enter(pinnix_mime_part *part, void *user, const vq_string *) {
    return add_artifact(*static_cast<Build *>(user), part, part->data.multipart.preamble, kPreamble);
}

bool entity_leave(pinnix_mime_part *part, void *user) {
    return add_artifact(*static_cast<Build *>(user), part, part->data.multipart.epilogue, kPostamble);
}

}  // namespace

// Takes over reuse: on success it comes back as *tree, and on failure, bad arguments included, it
// is freed. Nothing is reset here, so a reused tree must have been through pinnix_mime_tree_clear,
// or new records would follow old ones.
bool pinnix_mime_parse(const pinnix_header_block *message_headers, const vq_string *body,
                       const mime_parse_params *params, pinnix_mime_tree **tree, pinnix_mime_tree *reuse) {
    if (tree) *tree = nullptr;
    if (!message_headers || !body || !params || !tree || (!body->data && body->len)) {
        pinnix_mime_tree_free(reuse);
        return false;
    }
    pinnix_mime_tree *t = reuse;
    if (!t) {
        t = static_cast<pinnix_mime_tree *>(calloc(1, sizeof(pinnix_mime_tree)));
        if (!t) return false;
        // The list points into the tree itself, and the header list keeps the tree's address for
        // relocation, so a tree must not be copied or moved.
        t->parts = t->parts_inline;
        t->part_capacity = 8;
        pinnix_header_list_init(&t->headers);
        pinnix_header_list_set_relocate(&t->headers, relocate_headers, t);
        vq_arena_init(&t->arena);
    }

    Ctx c;
    c.tree = t;
    c.params = params;
    c.borrow_scratch();
    uint64_t fixup;
    pinnix_mime_part *root = new_part(c, &fixup);
    bool ok = root != nullptr;
    if (ok) {
        t->root = root;
        // The root views the caller's header block and body without copying, so both must stay
        // alive and unchanged as long as the tree is used.
        root->raw_headers = message_headers->raw;
        root->headers = message_headers->headers;
        root->body = *body;
        ok = pinnix_mime_parse_part(c, root, fixup);
    }
    // Has to come before return_scratch, because it reads the fix-ups and parameter starts that
    // are handed back there.
    if (ok) fix_pointers(c);
    // Runs on failure too, so that freeing the tree releases the scratch as well.
    c.return_scratch();
    if (!ok) {
        pinnix_mime_tree_free(t);
        return false;
    }
    *tree = t;
    return true;
}

// Releases the parts, the shared arrays and the arena together, so pointers into the tree end
// here. The caller's headers and body are not touched.
void pinnix_mime_tree_free(pinnix_mime_tree *tree) {
    if (!tree) return;
    for (pinnix_mime_part_block *b = tree->blocks; b;) {
        pinnix_mime_part_block *next = b->next;
        free(b);
        b = next;
    }
    if (tree->parts != tree->parts_inline) free(static_cast<void *>(tree->parts));
    free(tree->headers.items);
    free(tree->children);
    free(tree->content_headers);
    free(tree->params);
    free(tree->fixups);
    free(tree->param_starts);
    vq_arena_free(&tree->arena);
    free(tree);
}

// Ends the use of all parts from the earlier parse. The bound keep applies to each array and to
// the kept block separately, not to their sum; storage within it stays for the next parse.
void pinnix_mime_tree_clear(pinnix_mime_tree *tree, size_t keep) {
    if (!tree) return;
    // The largest block (the newest) that fits the bound stays, emptied.
    pinnix_mime_part_block *kept = nullptr;
    for (pinnix_mime_part_block *b = tree->blocks; b;) {
        pinnix_mime_part_block *next = b->next;
        if (!kept && block_header() + b->size * sizeof(pinnix_mime_part) <= keep) {
            kept = b;
        } else {
            free(b);
        }
        b = next;
    }
    if (kept) {
        kept->next = nullptr;
        kept->used = 0;
    }
    tree->blocks = kept;
    tree->root = nullptr;
    // The inline list has no heap storage to release; only a grown list above the bound is swapped
    // back for it.
    if (tree->parts != tree->parts_inline && tree->part_capacity * sizeof(pinnix_mime_part *) > keep) {
        free(static_cast<void *>(tree->parts));
        tree->parts = tree->parts_inline;
        tree->part_capacity = 8;
    }
    tree->part_count = 0;
    shrink_above(tree->headers.items, tree->headers.capacity, keep);
    tree->headers.count = 0;
    shrink_above(tree->children, tree->child_capacity, keep);
    tree->child_count = 0;
    shrink_above(tree->content_headers, tree->content_header_capacity, keep);
    tree->content_header_count = 0;
    shrink_above(tree->params, tree->param_capacity, keep);
    tree->param_count = 0;
    // No count to reset here: each parse counts its own fix-ups from zero.
    shrink_above(tree->fixups, tree->fixup_capacity, keep);
    shrink_above(tree->param_starts, tree->param_start_capacity, keep);
    vq_arena_clear(&tree->arena, keep);
    tree->parts_parsed = 0;
    tree->discrete_parts = 0;
    tree->message_parts = 0;
}

pinnix_mime_part *pinnix_mime_tree_root(const pinnix_mime_tree *tree) {
    return tree ? tree->root : nullptr;
}

bool pinnix_mime_walk(pinnix_mime_part *part, pinnix_mime_discrete_fn discrete,
                      pinnix_mime_enter_fn multipart_enter, pinnix_mime_leave_fn multipart_leave,
                      pinnix_mime_enter_fn message_enter, pinnix_mime_leave_fn message_leave, void *user,
                      void *extra) {
    if (!part) return false;
    // The number buffer is left uninitialised, as only the bytes up to the current length are
    // read. The walk starts with length 0, so numbers are relative to the part it starts from.
    Walk w;
    w.discrete = discrete;
    w.multipart_enter = multipart_enter;
    w.multipart_leave = multipart_leave;
    w.message_enter = message_enter;
    w.message_leave = message_leave;
    w.user = user;
    w.extra = extra;
    return walk(w, part, 0);
}

bool pinnix_entity_list_init(pinnix_entity_list *list, uint64_t capacity) {
    if (!list) return false;
    *list = pinnix_entity_list{};
    // Capacity 0 gives a valid empty list that allocates with its first entity. Items the list
    // held before are not freed here; pinnix_entities_rebuild does that before calling.
    if (capacity == 0) return true;
    if (capacity > SIZE_MAX / sizeof(pinnix_entity)) return false;
    list->items = static_cast<pinnix_entity *>(malloc(static_cast<size_t>(capacity) * sizeof(pinnix_entity)));
    if (!list->items) return false;
    list->capacity = capacity;
    return true;
}

bool pinnix_entities_build(pinnix_entity_list *list, vq_arena *arena,
                           const pinnix_header_block *message_headers, pinnix_mime_part *root) {
    // Treats the list as uninitialised memory. A list that already has items goes to
    // pinnix_entities_rebuild, which reuses or frees them.
    if (!list) return false;
    *list = pinnix_entity_list{};
    return pinnix_entities_rebuild(list, arena, message_headers, root);
}

bool pinnix_entities_rebuild(pinnix_entity_list *list, vq_arena *arena,
                             const pinnix_header_block *message_headers, pinnix_mime_part *root) {
    if (!list) return false;
    list->count = 0;
    // Each leaf gives one entity and the headers one more, so this sizes the list up front;
    // preambles and postambles grow it when needed. A null root leaves the headers as the only
    // entity.
    uint64_t leaves = root ? leaves_of(root) : 0;
    // Strictly less, to leave a slot for the headers: 3 leaves need a capacity of 4.
    bool room = list->items && leaves < list->capacity;
    // The check against UINT64_MAX keeps leaves + 1 from wrapping to 0. This failure and the one
    // in the walk both leave an empty list without storage.
    if (!arena || !message_headers || (!room && leaves == UINT64_MAX)) {
        free(list->items);
        *list = pinnix_entity_list{};
        return false;
    }
    if (!room) {
        // The old entities are not needed, so freeing and allocating saves the copy that realloc
        // would make.
        free(list->items);
        if (!pinnix_entity_list_init(list, leaves + 1)) return false;
    }
    // Not null, because the list has room for at least one entity at this point.
    pinnix_entity *headers = next_entity(list);
    headers->kind = PINNIX_ENTITY_HEADERS;
    headers->content = message_headers->raw;
    headers->data.headers = message_headers->headers;
    Build b{list, arena};
    // Messages get no callbacks, so an embedded message shows up through its leaves and multipart
    // texts, not as an entity of its own.
    if (root &&
        !pinnix_mime_walk(root, entity_discrete, entity_enter, entity_leave, nullptr, nullptr, &b, nullptr)) {
        free(list->items);
        *list = pinnix_entity_list{};
        return false;
    }
    return true;
}
