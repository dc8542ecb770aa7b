#pragma once
// The relish scan: one run of a loaded engine's parsers, in list order, over the objects of
// one entity's sequences, handing out one match record at a time.
// - relish_scan_begin takes the per-sequence inputs of the entity (views; they and their
//   objects must outlive the scan) and a holder of the run's context set (read at each parser;
//   a null holder or set counts as empty). Null when the engine or inputs are missing or
//   memory is short.
// - relish_scan_next fills the next match and answers true; false when none is left or the
//   scan stopped (a matcher error other than the limits, or no memory for a record:
//   relish_scan_out_of_memory). Call relish_match_release after each match.
// - Match records: the signature text is 12 characters of the SHA-1 of the hashed text (the
//   parser name, ':' and the filled captures, lower-cased unless the parser has bin). A match,
//   recursion or JIT stack limit gives an error record ("error_matchlimit", ...) for the object
//   and the scan goes on; invalid UTF-8 and a bad start offset skip the object.
// - A scan belongs to one thread; the engine is only read.

#include <cstddef>
#include <cstdint>

#include "analysis/pinnix_analysis.h"
#include "analysis/pinnix_context.h"
#include "engines/relish/relish.h"
#include "foundation/vq_string.h"

constexpr size_t RELISH_SIGNATURE_LENGTH = 12;

struct relish_match {
    const char *signature;  // RELISH_SIGNATURE_LENGTH characters in signature_buffer
    size_t signature_length;
    vq_string hashed;    // the hashed text
    vq_string parser;    // the parser name
    vq_string captures;  // the text after the colon; empty for error records
    pinnix_object *object;
    vq_string sequence;
    vq_string match;  // in the subject; empty for error records
    uint8_t silent;
    uint8_t error;
    char *owned;  // the hashed text's buffer, freed by relish_match_release
    char signature_buffer[RELISH_SIGNATURE_LENGTH + 1];
};

// One capture cell: a locally referenced parser's matches in one object.
struct relish_cell {
    vq_string last;
    vq_string first;
};

struct relish_sequence_slot {
    pinnix_object **objects;
    uint64_t count;
};

struct relish_scan {
    const relish_engine *engine;
    relish_parser *const *run_order;
    uint64_t run_count;
    pinnix_context_set *const *context;
    uint64_t parser_index;
    uint64_t object_index;
    vq_string subject;
    uint64_t start;
    uint64_t matches;  // in this object
    uint8_t parser_ready;
    uint8_t inside;
    uint8_t subject_valid_utf8;  // the subject is known valid UTF-8
    uint8_t stopped;
    uint8_t out_of_memory;
    // Regions of the block.
    uint64_t *bits;
    relish_sequence_slot *slots;
    uint64_t *bases;
    vq_string *captures;
    int *vector;
    // Capture cells, allocated apart.
    relish_cell *cells;
    uint64_t cell_count;
};

relish_scan *relish_scan_begin(const relish_engine *engine, const pinnix_object_sequence_array *inputs,
                               pinnix_context_set *const *context);
bool relish_scan_next(relish_scan *scan, relish_match *match);
void relish_match_release(relish_match *match);
// Null is ignored.
void relish_scan_end(relish_scan *scan);
bool relish_scan_out_of_memory(const relish_scan *scan);

// For matchers: a warning about the current parser and object.
void relish_scan_warn(const relish_scan *scan, const char *format, ...) __attribute__((format(printf, 2, 3)));

// The text of an object that a subject kind selects; false when the object has none.
bool relish_subject_of(const pinnix_object *object, uint32_t kind, vq_string *out);
