#pragma once
// Cunning: byte patterns from csl lists, each belonging to a source (a flexproc sequence name),
// found in the objects of that sequence. Every occurrence is a hit carrying the entry's
// 28-character signature text.
// - An engine is read-only once imported: scans only read it, from any number of threads.
//   Import builds a whole new engine (every source matcher included) and swaps it in only when
//   that succeeds; a failed import leaves the holder as it was.
// - Matching is one pass per source and text (an automaton over the source's patterns): hits
//   come by end position, then shortest pattern first. A scan records at most its limit of
//   hits (at most 100); the matcher stops as soon as that many are recorded.
// - Duplicate patterns of one source give the hits of the first such line of the list.
// - A scan lives on the caller's stack and allocates nothing; a null engine finds nothing.

#include <cstddef>
#include <cstdint>

#include "foundation/vq_string.h"

struct cunning_engine;

constexpr uint32_t CUNNING_HIT_LIMIT = 100;
constexpr size_t CUNNING_SIGNATURE_LENGTH = 28;
constexpr uint64_t CUNNING_PATTERN_MAX = 65500;
constexpr uint32_t CUNNING_FORMAT_VERSION = 3;

struct cunning_hit {
    uint64_t entry;  // index into the engine's entries
    uint64_t start;  // offset of the match in the scanned text
};

struct cunning_scan {
    uint32_t recorded;
    uint32_t cursor;  // next hit for cunning_scan_next
    cunning_hit hits[CUNNING_HIT_LIMIT];
    uint32_t limit;
    uint32_t source_count;
};

// An empty engine in *holder (replacing nothing: *holder must be null or is overwritten).
// False without a holder or memory.
bool cunning_init(cunning_engine **holder);
// Frees *holder and nulls it; null is ignored.
void cunning_deinit(cunning_engine **holder);
// Builds a new engine from a csl list (len bytes; bad lines skipped silently) and, unless the
// build fails, replaces *holder with it. Returns the entries accepted; 0 (holder replaced by an
// empty engine) when no line was good; -1 without a holder, on memory shortage or when a
// matcher cannot be built (holder unchanged).
int cunning_import_csl(cunning_engine **holder, const char *text, size_t len);

uint64_t cunning_entry_count(const cunning_engine *engine);
uint32_t cunning_source_count(const cunning_engine *engine);

// A scan with no hits and the limit capped at CUNNING_HIT_LIMIT.
void cunning_scan_begin(const cunning_engine *engine, cunning_scan *scan, uint32_t limit);
// Matches the patterns of the source named source over the text and records hits while fewer
// than the limit are recorded: a hit counts when its entry's length bound admits len.
// Nothing for a full scan, an empty text or an unknown source.
void cunning_scan_content(const cunning_engine *engine, cunning_scan *scan, const char *text, size_t len,
                          const vq_string *source);
// The next recorded hit: 1 with the signature text (28 characters and a NUL into signature),
// a malloc'ed copy of the pattern into *pattern when pattern is given (the caller frees it),
// its length and the start offset; 0 when none is left; -1 when the copy cannot be made.
int cunning_scan_next(const cunning_engine *engine, cunning_scan *scan,
                      char signature[CUNNING_SIGNATURE_LENGTH + 1], char **pattern, uint64_t *pattern_length,
                      uint64_t *start);
// Ends the scan; it records nothing more.
void cunning_scan_end(const cunning_engine *engine, cunning_scan *scan);
