#pragma once
// The per-message record: everything one scoring call learns about one message, and its hit
// records.
// - A record lives on the scoring entry's stack for one call and belongs to that thread. It is
//   zeroed and set up by msgstats_init (the caller sets mode afterwards) and released by
//   msgstats_free, which frees what the record owns but not the record.
// - Owned members: message_id, the three hit arrays, both text builders, context_set, both
//   content-category lists with their texts, output_data (until a result object takes it and
//   nulls the field). A member that could not be allocated stays null; readers treat a null
//   builder as empty text and a null set as no context attributes.
// - Hit arrays: pointer and exact count; room grows geometrically (the capacity follows from
//   the count, see msgstats_hit_append), so a long run of hits costs amortised constant time.
//   A new hit record is zeroed: every text is NUL-terminated, a missing verdict reads 0.
// - Flags are u32 words holding 0 or 1.

#include <cstddef>
#include <cstdint>

#include "foundation/vq_string.h"

struct vq_strbuilder;
struct pinnix_context_set;
struct pinnix_kv_data;

// Hit types beyond the engine numbers.
enum : uint32_t {
    MSGSTATS_HIT_IPV4_KNOWN = 17,
    MSGSTATS_HIT_IPV4_UNKNOWN = 1017,
    MSGSTATS_HIT_IPV6 = 6017,
};

// Client-address types of the "a=" token.
enum : uint32_t {
    MSGSTATS_SENDER_IPV4 = 117,
    MSGSTATS_SENDER_IPV6 = 617,
};

// Scoring modes.
enum : uint32_t {
    MSGSTATS_MODE_PLAIN = 0,
    MSGSTATS_MODE_MESSAGE = 1,
    MSGSTATS_MODE_CONTENT = 2,
    MSGSTATS_MODE_SENDER = 3,
    MSGSTATS_MODE_IP = 4,
};

constexpr size_t MSGSTATS_NAME_SIZE = 32;
constexpr size_t MSGSTATS_TEXT_SIZE = 256;

struct msgstats_hit {
    char name[MSGSTATS_NAME_SIZE];    // signature hash text, cut to 31
    uint32_t type;                    // engine number or an IP hit type
    uint32_t score;                   // verdict level, 0 without one
    char text[MSGSTATS_TEXT_SIZE];    // extra text, cut to 255
    char source[MSGSTATS_TEXT_SIZE];  // source text, cut to 255
    uint64_t source_length;           // full source length (0: no source)
    uint32_t category;
    uint32_t subcategory;
};

struct VQ_Tarv_MsgStats {
    uint32_t mode;
    uint32_t size_kib;
    char *message_id;
    uint32_t score;
    uint32_t final;
    uint32_t overridable_whitelist;
    uint64_t engine_mask;
    uint32_t options;
    uint32_t bulk_sender;
    uint32_t hits_whiplash;
    uint32_t hits_mishmash;
    uint32_t hits_relish;
    uint32_t hits_ultra;
    uint32_t hits_splash;
    uint32_t hits_imsig;
    uint32_t hits_cunning;
    uint32_t hits_switchback;
    uint32_t hits_eastbaysig;
    uint32_t hits_chipotle;
    uint32_t empty_messages;
    uint32_t wl_header_hits;
    uint32_t wl_envelope_hits;
    uint32_t wl_body_hits;
    uint32_t wl_host_hits;
    uint32_t awl_header_hits;
    uint32_t awl_envelope_hits;
    uint32_t awl_body_hits;
    uint32_t awl_host_hits;
    uint32_t recipient_count;
    uint32_t messages_with_recipients;
    uint32_t hits_other;
    msgstats_hit *scored_hits;
    uint32_t scored_hit_count;
    msgstats_hit *unscored_hits;
    uint32_t unscored_hit_count;
    msgstats_hit *silent_hits;
    uint32_t silent_hit_count;
    uint32_t empty_spam;
    uint32_t category;
    uint32_t subcategory;
    uint32_t rescan;
    uint32_t wl_header_entry;
    uint32_t wl_host_entry;
    uint32_t wl_envelope_entry;
    uint32_t wl_body_entry;
    uint32_t awl_header_entry;
    uint32_t awl_host_entry;
    uint32_t awl_envelope_entry;
    uint32_t awl_body_entry;
    uint32_t processing_time_us;
    uint32_t complete;
    uint32_t engine_limit_reached;
    vq_strbuilder *sender_ip_text;
    pinnix_context_set *context_set;
    vq_string_list cc_full_abbreviations;
    vq_string_list cc_full_names;
    pinnix_kv_data *output_data;
    uint32_t sender_ip_type;
    vq_strbuilder *sender_ip_signature;
};

// Whether the engine's bit (number engine - 1) is in the mask; engines outside 1-64 never are.
constexpr bool msgstats_engine_in_mask(uint64_t mask, uint32_t engine) {
    return engine >= 1 && engine <= 64 && (mask >> (engine - 1) & 1);
}

// The eight whitelist fields in the order the header and the result list them: local, then
// backend ("awl"), each as header, envelope, body, host.
struct msgstats_whitelist_field {
    bool backend;
    const char *kind;
    uint32_t VQ_Tarv_MsgStats::*hits;
    uint32_t VQ_Tarv_MsgStats::*entry;
};

inline constexpr msgstats_whitelist_field MSGSTATS_WHITELIST_FIELDS[] = {
    {false, "hdr", &VQ_Tarv_MsgStats::wl_header_hits, &VQ_Tarv_MsgStats::wl_header_entry},
    {false, "env", &VQ_Tarv_MsgStats::wl_envelope_hits, &VQ_Tarv_MsgStats::wl_envelope_entry},
    {false, "body", &VQ_Tarv_MsgStats::wl_body_hits, &VQ_Tarv_MsgStats::wl_body_entry},
    {false, "host", &VQ_Tarv_MsgStats::wl_host_hits, &VQ_Tarv_MsgStats::wl_host_entry},
    {true, "hdr", &VQ_Tarv_MsgStats::awl_header_hits, &VQ_Tarv_MsgStats::awl_header_entry},
    {true, "env", &VQ_Tarv_MsgStats::awl_envelope_hits, &VQ_Tarv_MsgStats::awl_envelope_entry},
    {true, "body", &VQ_Tarv_MsgStats::awl_body_hits, &VQ_Tarv_MsgStats::awl_body_entry},
    {true, "host", &VQ_Tarv_MsgStats::awl_host_hits, &VQ_Tarv_MsgStats::awl_host_entry},
};

// Zeroes the record, makes both empty text builders, sets engine_mask to *engine_mask or all
// 64 bits for null, options, and context_set to a deep copy of the set (an empty set for null).
void msgstats_init(VQ_Tarv_MsgStats *record, const uint64_t *engine_mask, uint32_t options,
                   const pinnix_context_set *context);
// Frees what the record owns and leaves it zeroed; null is allowed.
void msgstats_free(VQ_Tarv_MsgStats *record);
// 1 when any of the eight whitelist entry numbers is set, else 0.
uint32_t msgstats_any_whitelist_hit(const VQ_Tarv_MsgStats *record);

// Appends one zeroed hit to the array of *count records and returns it, or null (array and
// count unchanged) when memory runs out or the count is at its limit. Room is a power of two
// of at least 8 records, reached when the count does, so the array is moved only then.
msgstats_hit *msgstats_hit_append(msgstats_hit **array, uint32_t *count);
// Whether one of the count hits has the type and the name as its record keeps it (cut to the
// name field), so a long name given twice is still one hit.
bool msgstats_has_hit(const msgstats_hit *hits, uint32_t count, uint32_t type, const vq_string *name);
// Fills a hit: texts cut to their fields, source_length the full source length.
void msgstats_hit_fill(msgstats_hit *hit, uint32_t type, const vq_string *name, uint32_t score,
                       const vq_string *text, const vq_string *source, uint32_t category,
                       uint32_t subcategory);

// Writes every byte up to the blank (0x20) and DEL as '_', so a text from a rule or a message
// cannot end a line or start a field where it is written (analysis header, tracking line).
void msgstats_clean_bytes(char *bytes, size_t n);

// The record's Message-ID text for the log core, null without one.
const char *msgstats_message_id(const VQ_Tarv_MsgStats *record);
