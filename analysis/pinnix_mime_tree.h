#pragma once
// The MIME tree of a message: discrete parts (leaves with content), multipart parts (split at
// their boundary into children, with a preamble and an epilogue) and message parts (an
// embedded message/rfc822 message with its own header block and root part); the depth-first
// walk with part numbers, and the entity list that the engines scan.
// - Everything in a tree is a view into the message text, except values that decoding the
//   content headers rebuilt (copied into the tree's arena). The tree owns its parts and
//   arrays; the root part's header block and header array stay the caller's (the analysis').
//   The message text and the caller's header block must outlive the tree.
// - Part records never move once made; the arrays they point into are fixed up when the parse
//   ends, so pointers handed out by a finished tree stay valid until pinnix_mime_tree_free.
// - Nesting: mime_part_depth_max parts deep at most (0: no limit of its own), and never more
//   than PINNIX_MIME_DEPTH_CEILING whatever the parameter says; a deeper part stays an unparsed
//   discrete leaf. Embedded messages are parsed while the message depth (1 for the message
//   itself) is below mime_rfc822_depth_max (0 parses none).
// - Message content never fails a parse; only exhausted memory and a header_parse_version
//   other than 1 or 2 do (the tree is then freed and nothing handed out).
// - Part numbers: the root of a walk has an empty number, a child its index, or its parent's
//   number, ':' and its index; the embedded root of a message part is its child 0; a discrete
//   root is "0".
// - Nothing here locks; a finished tree may be read by many threads.

#include <cstddef>
#include <cstdint>

#include "analysis/pinnix_analysis.h"
#include "analysis/pinnix_header.h"
#include "analysis/pinnix_mime_header.h"
#include "foundation/vq_arena.h"
#include "foundation/vq_string.h"

constexpr uint64_t PINNIX_MIME_DEPTH_CEILING = 256;

// Part classes.
enum : uint32_t {
    PINNIX_MIME_DISCRETE = 0,
    PINNIX_MIME_MULTIPART = 1,
    PINNIX_MIME_MESSAGE = 2,
};

struct pinnix_mime_part;

struct pinnix_mime_child {
    pinnix_mime_part *part;
    vq_string content;    // the child's text between its delimiter lines
    vq_string delimiter;  // "--", the boundary and any closing dashes; the last child of a body
                          // without closing delimiter keeps the whole delimiter line
};

// The Content-Type as written (all empty when none was taken). Type and subtype are held twice
// in the record's layout; both copies are trimmed.
struct pinnix_mime_written_type {
    vq_string media_type;  // first byte of the type to the last of the subtype
    vq_string type;
    vq_string type_trimmed;
    vq_string subtype;
    vq_string subtype_trimmed;
};

struct pinnix_mime_effective_type {
    uint32_t major;  // PINNIX_MIME_MAJOR_*
    vq_string subtype;
    vq_string media_type;
};

struct pinnix_mime_discrete {
    vq_string charset;
    uint32_t disposition;  // PINNIX_MIME_DISPOSITION_INLINE, _ATTACHMENT, or 0
    vq_string file_name;
};

struct pinnix_mime_multipart {
    pinnix_mime_child *children;
    uint64_t child_count;
    uint64_t descendants;  // parts below it
    uint64_t leaves;       // discrete parts below it
    vq_string boundary;
    vq_string preamble;
    vq_string epilogue;
    vq_string closing;  // the closing delimiter line, when the body ends with one
};

struct pinnix_mime_message {
    vq_string raw_headers;
    pinnix_header_array headers;
    vq_string body;
    pinnix_mime_part *root;
    uint64_t descendants;  // its root and the parts below it
    uint64_t leaves;
};

union pinnix_mime_class_data {
    pinnix_mime_discrete discrete;
    pinnix_mime_multipart multipart;
    pinnix_mime_message message;
};

struct pinnix_mime_part {
    vq_string raw_headers;
    pinnix_header_array headers;
    pinnix_mime_header *content_headers;
    uint64_t content_header_count;
    vq_string body;
    pinnix_mime_part *parent;
    uint64_t depth;  // 0 for the root
    uint64_t index;  // among the parent's children; 0 for a root
    pinnix_mime_written_type written;
    pinnix_mime_effective_type type;
    vq_string encoding;
    uint32_t encoding_id;  // PINNIX_MIME_ENCODING_*, 0 when none was taken
    vq_string charset;
    vq_string boundary;
    vq_string file_name;
    uint32_t part_class;  // PINNIX_MIME_DISCRETE, _MULTIPART or _MESSAGE
    pinnix_mime_class_data data;
};

struct pinnix_mime_part_block;
struct pinnix_mime_fixup;

struct pinnix_mime_tree {
    pinnix_mime_part *root;
    pinnix_mime_part **parts;  // creation order, root first
    uint64_t part_count;
    uint64_t part_capacity;  // 8 inline, then 128, then doubling
    pinnix_mime_part *parts_inline[8];
    pinnix_header_list headers;  // the headers of every part but the root
    pinnix_mime_child *children;
    uint64_t child_count;
    uint64_t child_capacity;
    pinnix_mime_header *content_headers;
    uint64_t content_header_count;
    uint64_t content_header_capacity;
    pinnix_mime_param *params;
    uint64_t param_count;
    uint64_t param_capacity;
    vq_arena arena;
    uint64_t parts_parsed;
    uint64_t discrete_parts;
    uint64_t message_parts;
    pinnix_mime_part_block *blocks;  // storage of the part records
    // Scratch of the parse, kept with the tree so that a cleared tree parses without new storage.
    pinnix_mime_fixup *fixups;
    uint64_t fixup_capacity;
    uint64_t *param_starts;
    uint64_t param_start_capacity;
};

// Parses the body below the message's header block into a new tree (*tree). The root takes the
// header block's raw view and header array as they are. False (and *tree null) for null
// arguments, exhausted memory or a failed header split. With reuse (a tree emptied by
// pinnix_mime_tree_clear) the parse fills that tree instead of a new one; it is taken over
// either way (freed on failure).
bool pinnix_mime_parse(const pinnix_header_block *message_headers, const vq_string *body,
                       const mime_parse_params *params, pinnix_mime_tree **tree,
                       pinnix_mime_tree *reuse = nullptr);
void pinnix_mime_tree_free(pinnix_mime_tree *tree);  // null ignored
// Empties a tree for the next parse: everything handed out from it is gone. Its storage stays
// where each array, the arena and the largest part block are at most keep bytes; the rest is
// freed. Null ignored.
void pinnix_mime_tree_clear(pinnix_mime_tree *tree, size_t keep);
pinnix_mime_part *pinnix_mime_tree_root(const pinnix_mime_tree *tree);

// Visitors of the walk; any may be null. False stops the walk. Numbers live only for the call.
typedef bool (*pinnix_mime_discrete_fn)(pinnix_mime_part *part, void *user, void *extra,
                                        const vq_string *number);
typedef bool (*pinnix_mime_enter_fn)(pinnix_mime_part *part, void *user, const vq_string *number);
typedef bool (*pinnix_mime_leave_fn)(pinnix_mime_part *part, void *user);

// Depth-first in document order from part. False when a visitor stopped it (or for a null part).
bool pinnix_mime_walk(pinnix_mime_part *part, pinnix_mime_discrete_fn discrete,
                      pinnix_mime_enter_fn multipart_enter, pinnix_mime_leave_fn multipart_leave,
                      pinnix_mime_enter_fn message_enter, pinnix_mime_leave_fn message_leave, void *user,
                      void *extra);

// An empty list with room for capacity entities (items from malloc; none for 0). False when
// that allocation fails (the list is then empty).
bool pinnix_entity_list_init(pinnix_entity_list *list, uint64_t capacity);
// The entities of an analysis into *list (its previous contents are not freed): the message
// headers, then in walk order each discrete part, and each non-blank preamble ("preamble") and
// epilogue ("postamble"). Part numbers are copied into arena. A null root gives the headers
// entity alone. False when memory runs out (the list is then empty).
bool pinnix_entities_build(pinnix_entity_list *list, vq_arena *arena,
                           const pinnix_header_block *message_headers, pinnix_mime_part *root);
// The same into a list that keeps its storage (items from malloc for capacity entities, or
// none): the count starts again at 0 and the items grow only when the message needs more.
bool pinnix_entities_rebuild(pinnix_entity_list *list, vq_arena *arena,
                             const pinnix_header_block *message_headers, pinnix_mime_part *root);
