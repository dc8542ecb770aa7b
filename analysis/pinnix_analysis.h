#pragma once
// The records through which an analysed message is seen: the analysis of one message, its
// SMTP envelope, the entities that engines scan, the objects of flexproc output sequences, the
// signatures engines produce and the verdicts the front end attaches, the content categories
// of rule scripts, and the ordering of the front end's category records.
// - Text fields are views unless said to be owned. An analysis owns everything it points to
//   except the message text, the caller's envelope and the rule content (content categories
//   included); its record comes from malloc and pinnix_analysis_free frees it.
// - pinnix_analysis_free keeps one freed record per thread, emptied (its rule-state reference
//   released, storage above a bound freed), for the next pinnix_analysis_new on that thread,
//   so that a small message needs no new storage. The kept record goes when the thread ends.
// - Verdict copies never move once made: signatures point at them until the analysis is freed.
// - The MIME tree and the kept entity runs are freed by their own modules' free functions.
// - Envelope texts are owned NUL-terminated heap copies; a text set from an empty view is an
//   empty text, not a missing one. Free functions accept null. Nothing here locks.

#include <cstddef>
#include <cstdint>

#include "analysis/pinnix_header.h"
#include "analysis/pinnix_kv_data.h"
#include "analysis/url_match.h"
#include "foundation/vq_arena.h"
#include "foundation/vq_ip.h"
#include "foundation/vq_list.h"
#include "foundation/vq_string.h"

struct pinnix_mime_part;
struct pinnix_mime_tree;
struct flexproc_entity_run;
struct pinnix_file;
struct email_address;
struct pinnix_analysis_index;
struct pinnix_rule_state;
// The content-category record that rule scripts register; the analysis library's name for it.
struct ContentCategory;
using pinnix_content_category = ContentCategory;

// ---- Signatures ----

// A verdict from the front end's signature database; the analysis only copies and keeps it.
struct pinnix_signature_disposition {
    uint32_t level;
    uint32_t category;
    uint32_t value;
    uint8_t flag;
};
static_assert(sizeof(pinnix_signature_disposition) == 16);

struct pinnix_signature {
    uint32_t engine;
    vq_string hash;     // the signature text
    vq_string source;   // the text that was hashed or matched
    vq_string extra;    // rule name (relish), rule number (eastbaysig), ...
    vq_string capture;  // a part of the source; empty when none
    uint32_t count;     // times stored in this analysis
    uint8_t silent;     // not to be counted for scoring
    uint8_t error;      // reports a rule error rather than a match
    pinnix_signature_disposition *verdict;
};

// Views copied unchanged; null gives empty. Capture empty, count 0, flags 0, no verdict.
void pinnix_signature_init(pinnix_signature *signature, uint32_t engine, const vq_string *hash,
                           const vq_string *source, const vq_string *extra);
// The same from NUL-terminated texts (null gives empty).
void pinnix_signature_init_texts(pinnix_signature *signature, uint32_t engine, const char *hash,
                                 const char *source, const char *extra);
// Hash and extra as NUL-terminated texts, source as a view.
void pinnix_signature_init_hash_text(pinnix_signature *signature, uint32_t engine, const char *hash,
                                     const vq_string *source, const char *extra);

// ---- Envelope ----

struct pinnix_envelope {
    vq_ip client;  // VQ_IP_NONE = unset
    vq_string host;
    vq_string helo;
    vq_string local_host;
    vq_string from;
    vq_string_list recipients;  // owned texts
};

pinnix_envelope *pinnix_envelope_new();
void pinnix_envelope_free(pinnix_envelope *envelope);

// Null for a null envelope; the text getters also when the field has no text.
const vq_ip *pinnix_envelope_ip(const pinnix_envelope *envelope);
const vq_string *pinnix_envelope_host(const pinnix_envelope *envelope);
const vq_string *pinnix_envelope_helo(const pinnix_envelope *envelope);
const vq_string *pinnix_envelope_local_host(const pinnix_envelope *envelope);
const vq_string *pinnix_envelope_from(const pinnix_envelope *envelope);
const vq_string_list *pinnix_envelope_recipients(const pinnix_envelope *envelope);

// Replace the text by a heap copy, or clear it for null. False for a null envelope, a view
// without data but with a length, or no memory; the field is then cleared.
bool pinnix_envelope_set_host(pinnix_envelope *envelope, const vq_string *text);
bool pinnix_envelope_set_helo(pinnix_envelope *envelope, const vq_string *text);
bool pinnix_envelope_set_local_host(pinnix_envelope *envelope, const vq_string *text);
bool pinnix_envelope_set_from(pinnix_envelope *envelope, const vq_string *text);
// Copies the address unchanged (an IPv4-mapped IPv6 address stays IPv6); null clears it.
bool pinnix_envelope_set_ip(pinnix_envelope *envelope, const vq_ip *ip);
// Stores an owned copy of the list (null clears it); on failure the list is left empty.
bool pinnix_envelope_set_recipients(pinnix_envelope *envelope, const vq_string_list *list);

// ---- Entities ----

enum : uint32_t {
    PINNIX_ENTITY_HEADERS = 0,
    PINNIX_ENTITY_MIME_PART = 1,
    PINNIX_ENTITY_ARTIFACT = 2,
};

struct pinnix_entity_part {
    pinnix_mime_part *part;
    vq_string number;  // copied into the analysis arena
};

struct pinnix_entity_artifact {
    vq_string name;  // "preamble" or "postamble"
    pinnix_mime_part *multipart;
};

union pinnix_entity_data {
    pinnix_header_array headers;  // PINNIX_ENTITY_HEADERS: the message's header array
    pinnix_entity_part part;      // PINNIX_ENTITY_MIME_PART
    pinnix_entity_artifact artifact;
};

struct pinnix_entity {
    uint32_t kind;
    vq_string content;  // the raw header block, the part's body, or the artifact's text
    uint64_t index;     // position in the entity list
    pinnix_entity_data data;
};

struct pinnix_entity_list {
    pinnix_entity *items;
    uint64_t count;
    uint64_t capacity;
};

// ---- Objects and sequences ----

enum : uint32_t {
    PINNIX_OBJECT_RAW = 0,
    PINNIX_OBJECT_HEADERS = 1,
    PINNIX_OBJECT_MIME_PART = 2,
    PINNIX_OBJECT_FILE = 3,
    PINNIX_OBJECT_URL = 4,
    PINNIX_OBJECT_EMAIL = 5,
};

// Inherited by every object made from an item.
struct pinnix_object_attributes {
    uint8_t url_extracted;  // made by ExtractURLs
    uint8_t utf8;           // the content is UTF-8
    char sha256[65];        // lower-case hex and a NUL; empty when not computed
};

struct pinnix_object_mime_part {
    vq_string raw_headers;
    pinnix_header_array headers;
};

union pinnix_object_data {
    pinnix_header_array headers;        // PINNIX_OBJECT_HEADERS
    pinnix_object_mime_part mime_part;  // PINNIX_OBJECT_MIME_PART
    pinnix_file *file;                  // PINNIX_OBJECT_FILE
    url_match url;                      // PINNIX_OBJECT_URL, copied by value
    email_address *email;               // PINNIX_OBJECT_EMAIL
};

struct pinnix_object {
    pinnix_entity *entity;
    uint32_t kind;
    vq_string content;
    pinnix_object *parent;
    vq_string_list sequences;  // names of the sequences whose output contains it
    pinnix_object_attributes attributes;
    pinnix_object_data data;
    pinnix_object *source;
    uint8_t listed;  // already listed while an engine's object list is built
};

struct pinnix_object_sequence {
    vq_string name;
    pinnix_object **objects;
    uint64_t count;
};

struct pinnix_object_sequence_array {
    pinnix_object_sequence *items;
    uint64_t count;
};

// ---- Categories ----

// The content categories that rule scripts applied to a message.
struct pinnix_category_view {
    pinnix_content_category **items;
    uint64_t count;
};

// One category of a chipotle script's tree, owned by the script object that registered it.
// The four texts are views into text (all null when that block could not be had); a child's
// full texts are its parent's joined to its own with ':'. children views child_list.
struct ContentCategory {
    vq_string name;
    vq_string abbreviation;
    vq_string full_name;
    vq_string full_abbreviation;
    pinnix_content_category *parent;  // null at the top level
    pinnix_category_view children;
    char *text;
    List<pinnix_content_category *, 64> child_list;
};

struct pinnix_category_desc;

// Orders two category records of the front end's signature database: the greater precedence
// rank first, then the greater category number; a missing record after a present one.
// Negative when a comes first, positive when b does, 0 when both are missing or equal.
int pinnix_category_compare(const pinnix_category_desc *a, const pinnix_category_desc *b);

// ---- Analysis ----

// Verdict copies: the inline slot first, then blocks of 32, 64, 128, ... that never move.
constexpr uint32_t PINNIX_VERDICT_BLOCKS = 40;

struct pinnix_verdict_store {
    pinnix_signature_disposition first;
    pinnix_signature_disposition *blocks[PINNIX_VERDICT_BLOCKS];
    uint32_t block_count;
    uint64_t tail_used;  // copies in the newest block
    uint64_t count;
    uint64_t capacity;
};

struct pinnix_analysis {
    vq_string content;            // the message as handed in (not owned)
    pinnix_header_block headers;  // the header array is owned
    vq_string body;
    pinnix_envelope *envelope;  // not owned
    pinnix_mime_part *mime_root;
    pinnix_entity *entities;
    uint64_t entity_count;
    vq_ip client_ip;
    pinnix_signature *client_signature;  // the last stored splash signature
    vq_string trace_header;              // reconstructed trace header, empty when none
    uint8_t client_in_bulk_list;
    pinnix_kv_data *output_data;
    pinnix_analysis_index *index;
    char *owned_header_text;
    char *owned_trace_header_text;
    pinnix_verdict_store verdicts;
    pinnix_mime_tree *mime_tree;
    pinnix_entity_list entity_list;   // backs entities / entity_count
    pinnix_rule_state *rule_state;    // one counted reference
    vq_arena arena;                   // copies that live as long as the analysis
    flexproc_entity_run **kept_runs;  // one slot per entity, or null
    uint64_t kept_run_count;          // number of slots
    // Storage an earlier message on this thread left for this one (pinnix_analysis_new).
    uint64_t header_capacity;        // room in headers.headers.items; 0 when not known
    pinnix_mime_tree *spare_tree;    // emptied, for the MIME parse
    pinnix_header *spare_headers;    // room for spare_header_capacity headers
    uint64_t spare_header_capacity;
};

// Initialises a zeroed or fresh record: everything empty, a new index and an empty output
// data list. False when either cannot be made (the record is then empty and may be freed).
bool pinnix_analysis_init(pinnix_analysis *analysis);
// A record as pinnix_analysis_init leaves it: the one this thread kept, else a new one. Null
// when memory runs out.
pinnix_analysis *pinnix_analysis_new();
void pinnix_analysis_free(pinnix_analysis *analysis);
// Detaches the output data (the caller frees it); null for null and on a second call.
pinnix_kv_data *pinnix_analysis_take_output_data(pinnix_analysis *analysis);
// An empty view for null.
pinnix_category_view pinnix_analysis_content_categories(const pinnix_analysis *analysis);
// Appends a copy to the verdict store; null for null arguments or no memory.
pinnix_signature_disposition *pinnix_analysis_keep_disposition(
    pinnix_analysis *analysis, const pinnix_signature_disposition *disposition);
// Publishes the built entity list and, with keep_runs, makes one kept-run slot per entity
// (none when that allocation fails or there are no entities; only experimental mode keeps runs).
void pinnix_analysis_prepare_entities(pinnix_analysis *analysis, bool keep_runs = true);
