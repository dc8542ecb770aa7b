#pragma once
// The tracking thread's reading of text: the hit tokens of a tracking line, their shortening and
// the selection by the skip rules, the rate limit, and the number, list and serial readers of
// the settings. Pure functions over the caller's data; any thread, no locks.
// - A hit token begins after a space with "p=" (scored) or "a=" and ends at white space; its key
//   is "name:type" (shrinking files: with the "p=" or "a=").
// - Tokens are bounded by SIGTRACK_TOKEN_SIZE; longer keys drop the line.

#include <cstdint>

struct sigtrack_item;
struct sigtrack_skiprules;

enum sigtrack_choice : uint8_t {
    SIGTRACK_DROP = 0,
    SIGTRACK_SELECT = 1,
    SIGTRACK_RANDOM = 2,  // to the random queue
};

// The first " p=" or " a=" token of the line (its "p" or "a"), or null.
const char *sigtrack_first_hit_token(const char *line);
// 1 when the line holds ":1017" or ":6017", else 0.
int sigtrack_is_ip_lookup_line(const char *line);
// Shortens the line in place by the shrinking file and mask: 0 kept (or nothing to shrink),
// 1 to be dropped.
int sigtrack_shrink_line(const sigtrack_skiprules *rules, sigtrack_item *item);
// What the skip rules make of the line (null rules: all zero).
sigtrack_choice sigtrack_select_line(const sigtrack_skiprules *rules, const sigtrack_item *item);
// The line limit of the rate at elapsed seconds into the period: elapsed * maximum / interval
// in 64 bits, at most the maximum (the maximum for an interval of 0).
uint32_t sigtrack_rate_quota(uint32_t max_headers, uint32_t report_interval, int64_t elapsed);

// A decimal number after blanks: 0 with *out, else an error number (EINVAL a sign, or no digits
// when they are required; ERANGE above 32 bits). Without digits (not required) *out is 0.
int sigtrack_read_u32(const char *text, uint32_t *out, bool digits_required);
// The numbers of "5, 7,9" up to the first element that does not begin with a digit, sorted, in
// a new array (the caller frees it); false without memory.
bool sigtrack_read_categories(const char *text, uint32_t **out, uint32_t *count);
// The digits just before ".hs2.z.aes" in a rule-file path; false when the marker or the digits
// are missing or too many.
bool sigtrack_url_serial(const char *url, uint32_t *serial);
