#pragma once
// URL path and query: anomaly flags, the three path forms (normalised, decoded, resolved), the
// normalised query, canonical encoding and the segment and item iterators.
// - Separators are '/' and '\'; a valid escape is '%' and two hex digits. Canonical encoding
//   turns an escape of an unreserved character into the character, writes other escapes with
//   upper-case digits and escapes every reserved character and every byte outside 0x21..0x7E
//   except '%'.
// - The parsers write their forms into the URL's scratch chain; forms that need no rebuild are
//   the raw slices. They fail only when memory runs out.
// - Iterators hand out slices of the caller's text; decoded copies live only during the
//   callback. Nothing here locks.

#include <cstddef>
#include <cstdint>

#include "analysis/url_match.h"
#include "foundation/vq_string.h"

struct url_segment {
    vq_string raw;
    vq_string decoded;
    vq_string separator;  // the separator run after it, empty after the last segment
};

struct url_query_item {
    vq_string whole;
    vq_string raw_key;
    vq_string key;
    uint8_t key_decoded;
    vq_string raw_value;
    vq_string value;
    uint8_t value_decoded;
};

typedef bool (*url_segment_fn)(const url_segment *segment, size_t index, void *user);
typedef bool (*url_query_item_fn)(const url_query_item *item, size_t index, void *user);

// Flags, segment count and the three forms of match->path (raw set by the component split).
bool url_parse_path(url_match *match, url_scratch *scratch);
// Flags, item count and the normalised form of match->query (raw set by the component split).
bool url_parse_query(url_match *match, url_scratch *scratch);

// Reports the leading separator run and, after the walk, the number of segments visited
// (places optional), and calls fn for each segment in order (a null fn only counts). With
// decode the decoded segment is a percent-decoded copy, else the raw segment. False when fn
// answers false or memory runs out.
bool url_path_foreach_segment(const vq_string *path, url_segment_fn fn, void *user, vq_string *leading,
                              uint64_t *count, bool decode);
// The segment at cursor (separators at the cursor are passed over) and *next after its separator
// run. False at the end.
bool url_path_next_segment(const char *cursor, const char *end, url_segment *segment, const char **next);

// Items between runs of '&' after any leading '?', each a key or key '=' value; items with
// neither key nor '=' are passed over. With decode, a key or value holding an escape is a
// decoded copy with its mark set; without, key = raw key and value is empty. False when fn
// answers false or memory runs out.
bool url_query_foreach_item(const vq_string *query, url_query_item_fn fn, void *user, bool decode);

// Canonical length of s; true when s is already canonical.
bool url_text_is_normal(const vq_string *s, size_t *canonical_length);
// Writes the canonical form of s to out (room for 3 x s->len) and returns its length.
size_t url_encode_canonical(const vq_string *s, char *out);
