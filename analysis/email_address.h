#pragma once
// E-mail address parser: one mailbox text as address headers carry it ("Name <a@b>",
// "\"Name\" <a@b>", "a@b") split into display name, address, local part and server name, with
// an optional canonical form, and the iteration over a comma-separated address list.
// - Every view points into the caller's text, except a canonical address that had to change:
//   that one is a malloc'd buffer which starts at address.data (email_address_changed tells);
//   the caller keeps it or frees it with free().
// - Malformed text never crashes the parser; it answers false. False leaves the record zeroed
//   or partly filled, and never with a buffer the caller must free.
// - Nothing here locks or allocates except canonicalisation.

#include <cstddef>
#include <cstdint>

#include "foundation/vq_string.h"

enum : uint32_t {
    EMAIL_ADDRESS_VALID = 0x1,         // local part and server name both present
    EMAIL_ADDRESS_DISPLAY_NAME = 0x2,  // a display name is present
    EMAIL_ADDRESS_IPV4 = 0x4,          // the server name is an IPv4 address
    EMAIL_ADDRESS_IPV6 = 0x8,          // the server name is an IPv6 address
    EMAIL_ADDRESS_BRACKETS = 0x10,     // square brackets were removed from the server name
    EMAIL_ADDRESS_LOWERED = 0x20,      // canonicalisation lowered a letter
    EMAIL_ADDRESS_DOTS = 0x40,         // canonicalisation removed a dot
    EMAIL_ADDRESS_TAG = 0x80,          // canonicalisation dropped a +tag
    EMAIL_ADDRESS_NO_QUOTES = 0x100,   // the text holds no opening and closing double quote
    EMAIL_ADDRESS_NO_ANGLES = 0x200,   // the text does not hold both '<' and '>'
};

// Canonicalisation options.
enum : uint32_t {
    EMAIL_ADDRESS_LOWER = 1,    // lower-case the whole address (ASCII)
    EMAIL_ADDRESS_NO_DOTS = 2,  // remove every '.' from the local part
    EMAIL_ADDRESS_NO_TAG = 4,   // drop a '+' and what follows it up to the '@'
};

struct email_address {
    uint32_t flags;
    vq_string whole;         // the text, trimmed
    vq_string display_name;  // trimmed; {null, 0} when there is none
    vq_string address;       // local part, '@', server name (the canonical form after options)
    vq_string local_part;    // trimmed
    vq_string server_name;   // trimmed; without its brackets when EMAIL_ADDRESS_BRACKETS is set
};

// Zeroes the record, then parses text. False for an empty text, a text without '@', one whose
// last '@' lies inside its last quoted string (or whose only double quote follows the '@'),
// one whose marks do not frame the '@', and when canonicalisation runs out of memory.
// A quoted string directly followed by the '@' is the local part ("john smith"@example.com,
// quotes kept in address and local part), not a display name. The canonical address is
// trimmed again, as removed dots can uncover a blank.
bool email_address_parse(const vq_string *text, uint32_t options, email_address *out);

// Parses the first element of a comma-separated list (commas inside double quotes, where a
// backslash escapes the next byte, do not separate; an unterminated quote runs to the end).
// rest receives the text after the element's comma, empty when the list is used up; it is
// set also when the element does not parse, so a caller can go on with the next element.
bool email_address_next(const vq_string *list, uint32_t options, email_address *out, vq_string *rest);

// True when any of the canonicalisation flags is set: address then lives in a heap buffer.
bool email_address_changed(const email_address *record);

// Canonical form of address under options into out: a view of address while nothing changes,
// else a malloc'd buffer of address's length (NUL-terminated when shorter). Sets the flags
// EMAIL_ADDRESS_LOWERED, _DOTS and _TAG in record (optional). Dots are removed only before the
// first '@'; a '+' before the last '@' drops the bytes up to the next '@' or double quote
// (a quoted local part keeps its closing quote). Returns the position of the last
// '@' in out, or -1 when there is none (out and the flags are still set; free a changed buffer), when memory
// runs out (out empty, nothing allocated) or when address is longer than INT32_MAX bytes.
int email_address_canonicalize(const vq_string *address, vq_string *out, uint32_t options,
                               email_address *record);
