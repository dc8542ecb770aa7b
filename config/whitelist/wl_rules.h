#pragma once
// Whitelist rule text and the rule sets it is parsed into, shared by the local whitelist and
// the downloaded backend whitelist.
// - Rule text: lines ending at LF (a CR before the LF dropped); blank lines and lines whose first
//   non-blank byte is '#' are skipped. A rule is "name=value" fields separated by ';' (a ';'
//   inside [...] does not separate; a value wrapped in [...] loses the brackets). Field names
//   are exact: type (envelope, header, host, body; any case), command (helo, mail from,
//   rcpt to; any case), value or regex (the later counts), header, address. Unknown fields are
//   ignored; a repeated field's last value counts.
// - Patterns are compiled through vq_regex, caseless and ungreedy, and match anywhere.
// - Envelope rules are numbered among envelope lines, host rules among host lines (from 1,
//   malformed lines counted); header and body rules are known by their position in their set.
// - Sets own their patterns, texts and arrays (malloc'd); *_init makes an empty set, *_free
//   empties one. Host blocks live in a vq_ipset whose entries hold {first: host rule number,
//   second: 0}. Nothing here locks: owners guard their sets.
// - wl_parse_rules logs each malformed or duplicate line (level 4; facility "WL" unless noted)
//   and goes on; allocation failures lose the rule concerned.

#include <cstddef>
#include <cstdint>

#include "foundation/vq_ipset.h"
#include "foundation/vq_regex.h"

// One of "helo", "mail from", "rcpt to".
struct wl_env_set_t {
    vq_regex **patterns;
    char **texts;
    uint32_t count;
    int32_t *rule_numbers;
    uint32_t capacity;
};

struct wl_header_set_t {
    vq_regex **patterns;
    char **texts;
    char **headers;
    uint32_t count;
    uint32_t capacity;
};

struct wl_host_set_t {
    vq_ipset blocks;
};

struct wl_name_entry_t {
    char *name;
    uint32_t rule_number;
};

// Sorted by name without regard to case (wl_name_list_sort) once parsing is done.
struct wl_name_list_t {
    wl_name_entry_t *entries;
    uint32_t count;
    uint32_t capacity;
};

// Body patterns.
struct wl_regex_set_t {
    vq_regex **patterns;
    char **texts;
    uint32_t count;
    uint32_t capacity;
};

// Parses rule text into the sets given (any may be null: rules of a type without its set are
// passed over in silence; host rules need both host sets). With first_malformed, the first
// malformed line is stored there as a malloc'd copy (the caller frees it; left alone when there
// is none). 0; 1 after "Invalid data pointer" (level 3, "WL", 2528) for a null text. A length of
// 0 parses nothing.
int wl_parse_rules(const char *text, size_t length, char **first_malformed, wl_env_set_t *helo,
                   wl_env_set_t *mail_from, wl_env_set_t *rcpt_to, wl_header_set_t *header,
                   wl_host_set_t *host_blocks, wl_name_list_t *host_names, wl_regex_set_t *body);

void wl_env_set_init(wl_env_set_t *set);
void wl_header_set_init(wl_header_set_t *set);
// False when the address set cannot be made.
bool wl_host_set_init(wl_host_set_t *set);
void wl_name_list_init(wl_name_list_t *list);
void wl_regex_set_init(wl_regex_set_t *set);
void wl_env_set_free(wl_env_set_t *set);
void wl_header_set_free(wl_header_set_t *set);
// Frees the address set: it is empty, and wl_host_set_init makes it usable again.
void wl_host_set_free(wl_host_set_t *set);
void wl_name_list_free(wl_name_list_t *list);
void wl_regex_set_free(wl_regex_set_t *set);
// Number of address entries.
size_t wl_host_set_count(const wl_host_set_t *set);

// qsort comparator of wl_name_entry_t by name, ASCII case ignored.
int wl_compare_nocase(const void *a, const void *b);
void wl_name_list_sort(wl_name_list_t *list);
// Binary search of a sorted list, case ignored: true with the entry's rule number (when
// rule_number is given).
bool wl_name_list_find(const wl_name_list_t *list, const char *name, size_t length, uint32_t *rule_number);
