#pragma once
// Whiplash: finds URLs and domain names in content and reports, for each host, its registered
// domain under a listed domain suffix (kind 1, engine whiplash) or, when a path rule of an xrl
// list matches the text after the host, a switchback hit (kind 2, engine switchback).
// - The engine is built by whiplash_init and replaced wholesale by the list readers on a new
//   rule-state generation; during analysis it is read-only and shared by every thread. A scan
//   belongs to one thread and one content object.
// - whiplash_import_wpl takes over the text (releasing it with the given free function, also on
//   failure); 0 only for a missing engine or text, else 1 (bad values are skipped silently).
//   whiplash_import_xrl keeps nothing of the text; 0 only without an engine, else 1. Any text
//   loads: lines that do not parse are skipped.
// - Scan results: whiplash_scan_next gives 1 with a hit, 0 when the text is used up, buffers
//   are too small (signature <= 16 bytes, name <= 1024 bytes) or memory ran out.
// - Switchback patterns run through vq_regex (anchored, not empty, under its match limits);
//   a rule that declares more than 5 captures never matches.

#include <cstddef>
#include <cstdint>

#include "engines/domain_suffix/domain_suffix.h"
#include "foundation/vq_regex.h"
#include "foundation/vq_strbuf.h"

enum : uint32_t {
    WHIPLASH_HIT_DOMAIN = 1,
    WHIPLASH_HIT_SWITCHBACK = 2,
};
// Bit of the hit flags: the candidate was a bare name (no scheme or "www.").
constexpr uint8_t WHIPLASH_FLAG_BARE = 0x1;
constexpr size_t WHIPLASH_SIGNATURE_DIGITS = 16;
constexpr size_t WHIPLASH_NAME_MAX = 1023;
constexpr uint32_t WHIPLASH_MAX_CAPTURES = 5;

struct whiplash_xrl_rule {
    int32_t captures;
    char *pattern;
    vq_regex *regex;  // null when the pattern does not compile: never matches
};

struct whiplash_xrl_record {
    char *domain;  // lower case, without a leading "."
    uint32_t subdomain_count;
    whiplash_xrl_rule *subdomain_rules;  // given with a leading "."
    uint32_t exact_count;
    whiplash_xrl_rule *exact_rules;
};

struct whiplash_engine {
    int32_t dpl_multimatch;
    int32_t rdpl_multimatch;
    domain_suffix_set *domains;  // anchored names
    domain_suffix_set *rtld;     // bare names
    whiplash_xrl_record **xrl;   // sorted by domain, bytewise
    uint32_t xrl_count;
    int32_t smash_case;
    int32_t also_smashed_case_switchbacks;
    int32_t unanchored_ip;
};

typedef void (*whiplash_free_fn)(void *text);

// A new engine with the built-in suffix list (frozen) and an empty, unfrozen restricted set.
bool whiplash_init(whiplash_engine **holder);
void whiplash_deinit(whiplash_engine **holder);
int whiplash_import_wpl(whiplash_engine **holder, char *text, whiplash_free_fn release);
int whiplash_import_xrl(whiplash_engine **holder, const char *text);
// Appends every "dom" value of a wpl text and a line feed to out; false when memory ran out.
bool wpl_extract_domains(const char *text, size_t length, StringBuffer *out);

struct whiplash_scan;

// False (null *scan) when memory runs out or an argument is missing.
bool whiplash_scan_begin(whiplash_engine **holder, whiplash_scan **scan, const char *text, size_t length,
                         bool switchback);
// signature: 16 hex digits and a NUL; name: the hit text (NUL-terminated); span: the hit's
// place in the given text.
int whiplash_scan_next(whiplash_engine **holder, whiplash_scan *scan, char *signature, size_t signature_size,
                       char *name, size_t name_size, uint32_t *kind, uint8_t *flags, const char **span,
                       size_t *span_length);
void whiplash_scan_end(whiplash_engine **holder, whiplash_scan *scan);

// Installs the whiplash runtime (wpl and xrl loaders) and its run record (per-object hook).
bool engines_register_whiplash();
