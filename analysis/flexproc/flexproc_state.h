#pragma once
// Sequence files: the parsed state of one flexproc sequence list (sequences of operator steps,
// engine assignments by engine id, named regular expressions) and its parser.
// - A state owns its sequences (names are heap copies), every step's parsed arguments (freed
//   through the operator's free function), every regex compiled for it (named and anonymous)
//   and one reference to each process-wide resource the operators use (the HTML element trie,
//   the file-type database), taken by flexproc_state_new and dropped by flexproc_state_free.
// - A sequence names only sequences of earlier lines, so index order is a topological order.
// - Parsing replaces everything the state held. After a failed parse the state holds what the
//   lines before the failing one defined and must not be used for evaluation.
// - Results (flexproc_result): FLEXPROC_OK, FLEXPROC_BAD_ARGUMENT, FLEXPROC_PARSE_ERROR (message,
//   1-based line number and the line as a view into the parsed text), FLEXPROC_NO_MEMORY (no
//   message); an evaluation that cannot compute a sequence gives FLEXPROC_EVAL_FAILED.
// - Messages are static texts (or a regex library's constant texts). Line views point into the
//   caller's text.
// - A parsed state is read-only: any number of threads may evaluate it at once. Parsing
//   happens on one thread, on a state nobody else sees yet.

#include <cstddef>
#include <cstdint>

#include "foundation/vq_arena.h"
#include "foundation/vq_regex.h"
#include "foundation/vq_string.h"

struct flexproc_operator;

enum flexproc_result : int {
    FLEXPROC_OK = 0,
    FLEXPROC_BAD_ARGUMENT = 1,
    FLEXPROC_PARSE_ERROR = 2,
    FLEXPROC_NO_MEMORY = 4,
    FLEXPROC_EVAL_FAILED = 7,
};

enum : uint32_t {
    FLEXPROC_SEQUENCE_APPLY = 0,
    FLEXPROC_SEQUENCE_MERGE = 1,
};

// The largest engine id an assign line may name.
constexpr uint32_t FLEXPROC_ENGINE_ID_LIMIT = 255;

struct flexproc_op {
    const flexproc_operator *op;
    void *args;  // the operator's parsed arguments, or null
};

struct flexproc_sequence {
    vq_string name;             // heap copy of the name token, not NUL-terminated
    uint32_t kind;              // FLEXPROC_SEQUENCE_*
    flexproc_sequence *parent;  // apply: the input sequence, or null for the entity's root object
    uint64_t source_start;      // merge: first index of its run in the state's merge sources
    uint64_t source_count;      // merge: at least 2
    flexproc_op *steps;
    uint64_t step_count;
    uint64_t index;  // position in the state's sequence array
};

struct flexproc_engine_slot {
    flexproc_sequence **items;  // assignment order, duplicates kept
    uint64_t count;
    uint64_t capacity;
    uint8_t present;
};

struct flexproc_named_regex {
    vq_string name;  // in the state's arena; empty for an anonymous pattern
    vq_regex *regex;
};

struct flexproc_regex_table {
    flexproc_named_regex *items;
    uint64_t count;
    uint64_t capacity;
};

struct flexproc_state {
    flexproc_sequence **sequences;  // definition order
    uint64_t sequence_count;
    uint64_t sequence_capacity;
    flexproc_engine_slot *engines;  // indexed by engine id
    uint64_t engine_slot_count;
    uint64_t engines_present;
    flexproc_regex_table named;
    flexproc_regex_table anonymous;
    flexproc_sequence **merge_sources;  // every merge line's sources, one run per merge
    uint64_t merge_source_count;
    uint64_t merge_source_capacity;
    vq_arena arena;  // regex names
    uint8_t holds_html;
    uint8_t holds_filetype;
};

// Options an operator asks of a pattern argument.
enum : uint32_t {
    FLEXPROC_REGEX_UTF8 = 0x1,
};

// FLEXPROC_OK with a new empty state; FLEXPROC_BAD_ARGUMENT without an out pointer or when the
// HTML element table cannot be built (or the file-type database cannot be inflated);
// FLEXPROC_NO_MEMORY. On failure nothing stays allocated or referenced.
flexproc_result flexproc_state_new(flexproc_state **out);
// Empties the state and parses the text into it. Outputs are optional; message and line are
// cleared (line number 0) unless a line failed.
flexproc_result flexproc_state_parse(flexproc_state *state, const char *text, size_t length,
                                     const char **message, uint64_t *line_number, vq_string *line);
// FLEXPROC_OK, or FLEXPROC_BAD_ARGUMENT for a null state.
flexproc_result flexproc_state_free(flexproc_state *state);

// The sequences assigned to the engine, in assignment order; false when the id lies beyond the
// table or was never assigned (outputs untouched).
bool flexproc_state_engine_sequences(const flexproc_state *state, uint64_t engine_id,
                                     flexproc_sequence *const **sequences, uint64_t *count);
// The number of sequences (one result cell each in an entity run); 0 for null.
uint64_t flexproc_state_sequence_count(const flexproc_state *state);
// The sequence of that exact name, or null.
flexproc_sequence *flexproc_state_find_sequence(const flexproc_state *state, const vq_string *name);
// The merge sources of a merge sequence (source_count entries).
flexproc_sequence *const *flexproc_sequence_sources(const flexproc_state *state,
                                                    const flexproc_sequence *sequence);

// Resolves a pattern argument of an operator: "{name}" refers to a named regex (shared),
// anything else is compiled with the options asked for and kept in the state's anonymous
// list. Null with *error = the message on failure, or with *error null when memory ran out.
vq_regex *flexproc_regex_ref(flexproc_state *state, const vq_string *pattern, uint32_t options,
                             const char **error);
