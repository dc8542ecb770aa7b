/*
 * Parses the text of a sequence list into a flexproc_state and answers look-ups on it.
 * flexproc_state_parse clears the state and sends each line through parse_line to a handler for
 * its type, which adds a sequence, an engine assignment or a named regex. Names are resolved as
 * the lines are read, so a line can refer only to what stands above it. The state owns the
 * sequences, regexes and arrays; pointers handed out by the look-up functions end with the next
 * parse or with flexproc_state_free.
 */
#include "analysis/flexproc/flexproc_state.h"

#include <cstdlib>
#include <cstring>

#include "analysis/flexproc/flexproc_ops.h"
#include "analysis/pinnix_filetype.h"
#include "foundation/vq_hashtable.h"
#include "foundation/vq_html.h"

namespace {

constexpr uint64_t kInitialEngineSlots = 32;
constexpr uint64_t kFirstCapacity = 256;

// Grows a pointer-sized array to hold one more entry: capacity 0, then first, then doubling.
template <typename T>
bool grow_for_one(T **items, uint64_t count, uint64_t *capacity, uint64_t first) {
    if (count < *capacity) return true;
    uint64_t next = *capacity ? *capacity * 2 : first;
    // The doubling above may wrap, which is defined for unsigned values; this test rejects the
    // result before it is used. On failure the array and its capacity stay as they were.
    if (*capacity > UINT64_MAX / 2 || next > SIZE_MAX / sizeof(T)) return false;
    T *grown = static_cast<T *>(realloc(static_cast<void *>(*items), static_cast<size_t>(next) * sizeof(T)));
    if (!grown) return false;
    *items = grown;
    *capacity = next;
    return true;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// The end of the unit that starts at p: the first byte for which stop() holds outside a
// quoted run ("<<" to ">>", "{{" to "}}"), or end. A backslash outside a quoted run takes
// exactly the next byte whatever it is; an unclosed run reaches end.
template <typename Stop>
const char *scan_unit(const char *p, const char *end, Stop stop) {
    while (p < end) {
        char c = *p;
        if (stop(c)) return p;
        if (c == '\\') {
            // A backslash that is the last byte is stepped over alone, so p cannot pass end.
            p += (end - p >= 2) ? 2 : 1;
            continue;
        }
        // With a comma as the stop byte, "a<<x,y>>,b" ends at the second comma, because the first
        // lies inside the quoted run. A single "<" or "{" is an ordinary byte.
        if ((c == '<' || c == '{') && end - p >= 2 && p[1] == c) {
            char close = c == '<' ? '>' : '}';
            // The search starts behind the opening pair, so "<<>>" closes at once. Backslashes
            // have no meaning in here, and the first closing pair ends the run.
            const char *q = p + 2;
            while (q + 1 < end && !(q[0] == close && q[1] == close)) ++q;
            p = (q + 1 < end) ? q + 2 : end;
            continue;
        }
        ++p;
    }
    return end;
}

// The rest of a line during tokenizing.
struct Cursor {
    // Stays at or before end; equal to end means that nothing is left.
    const char *p;
    const char *end;
};

// False when nothing at all is left; else the next token (empty when only blanks and tabs
// remained). The rest starts after the byte that ended the token.
bool next_token(Cursor *c, vq_string *token) {
    if (c->p >= c->end) {
        *token = {c->end, 0};
        return false;
    }
    const char *p = c->p;
    while (p < c->end && is_blank(*p)) ++p;
    const char *q = scan_unit(p, c->end, is_blank);
    *token = {p, static_cast<size_t>(q - p)};
    // One separator is consumed here and further blanks are skipped by the next call. Callers that
    // take the raw rest from c->p therefore have to trim it.
    c->p = q < c->end ? q + 1 : c->end;
    return true;
}

// Treats the two ways of having no token alike: the line ended, or just blanks were left.
// parse_regex tells them apart and so does not use this.
bool token_present(bool found, const vq_string &token) {
    return found && token.len > 0;
}

bool all_digits(const vq_string &s) {
    // An empty string is not a number, so an empty field cannot pass as one.
    if (s.len == 0) return false;
    for (size_t i = 0; i < s.len; ++i)
        if (s.data[i] < '0' || s.data[i] > '9') return false;
    return true;
}

bool is_identifier(const vq_string &s) {
    return vq_string_is_word(&s);
}

// ---- Freeing ----

void free_sequence(flexproc_sequence *sequence) {
    if (!sequence) return;
    for (uint64_t i = 0; i < sequence->step_count; ++i) {
        const flexproc_op &step = sequence->steps[i];
        // The arguments were made by the operator's parse hook, so their layout is known to the
        // operator alone and it has to release them.
        if (step.args && step.op && step.op->free_args) step.op->free_args(step.args);
    }
    free(sequence->steps);
    free(const_cast<char *>(sequence->name.data));
    free(sequence);
}

void free_regex_table(flexproc_regex_table *table) {
    for (uint64_t i = 0; i < table->count; ++i) vq_regex_free(table->items[i].regex);
    free(table->items);
    *table = {};
}

// Frees everything parsed, keeping the shared references.
void state_clear(flexproc_state *state) {
    for (uint64_t i = 0; i < state->sequence_count; ++i) free_sequence(state->sequences[i]);
    free(state->sequences);
    state->sequences = nullptr;
    state->sequence_count = state->sequence_capacity = 0;
    // The slots point at sequences that the loop above has already freed, so just their pointer
    // arrays are released.
    for (uint64_t i = 0; i < state->engine_slot_count; ++i) free(state->engines[i].items);
    free(state->engines);
    state->engines = nullptr;
    state->engine_slot_count = state->engines_present = 0;
    free_regex_table(&state->named);
    free_regex_table(&state->anonymous);
    free(state->merge_sources);
    state->merge_sources = nullptr;
    state->merge_source_count = state->merge_source_capacity = 0;
    // The names of the named regexes live in this arena, so it is emptied together with their
    // table. The init makes it ready for the next parse.
    vq_arena_free(&state->arena);
    vq_arena_init(&state->arena);
}

// Empties the state and gives it 32 zeroed engine slots, none of them present. If the allocation
// fails the slot count is 0, so engine look-ups answer false instead of reading a null array.
bool state_reset(flexproc_state *state) {
    state_clear(state);
    state->engines =
        static_cast<flexproc_engine_slot *>(calloc(kInitialEngineSlots, sizeof(flexproc_engine_slot)));
    if (!state->engines) return false;
    state->engine_slot_count = kInitialEngineSlots;
    return true;
}

// Takes ownership of the regex only when it returns true; on false the caller still has to free
// it. Capacity runs 16, 32, 64 and so on.
bool regex_table_push(flexproc_regex_table *table, const vq_string &name, vq_regex *regex) {
    if (!grow_for_one(&table->items, table->count, &table->capacity, 16)) return false;
    table->items[table->count++] = {name, regex};
    return true;
}

const flexproc_named_regex *find_named(const flexproc_state *state, const vq_string &name) {
    for (uint64_t i = 0; i < state->named.count; ++i)
        if (vq_string_equal(&state->named.items[i].name, &name)) return &state->named.items[i];
    return nullptr;
}

// ---- Line parser ----

struct Parser {
    flexproc_state *state;
    // Handed to the caller of flexproc_state_parse after this parser is gone, so it must point at
    // text that outlives the parse.
    const char *message;
    bool no_memory;
    // Sequence names by digest while the list is parsed, so that each look-up is one probe.
    vq_hashtable names;
};

// The sequence of that name defined so far, or null.
flexproc_sequence *find_sequence(const Parser *p, const vq_string &name) {
    uint64_t digest = vq_hashtable_digest(name.data, name.len, false);
    flexproc_sequence *found = nullptr;
    // A miss is final, because parse_seq indexes a sequence as soon as it joins the state's list,
    // and a digest that is already taken still gives a hit here.
    if (vq_hashtable_find(&p->names, &digest, sizeof digest, &found) != VQ_HT_OK) return nullptr;
    if (vq_string_equal(&found->name, &name)) return found;
    return flexproc_state_find_sequence(p->state, &name);  // two names share the digest
}

// False when memory runs out; a digest already taken keeps its first sequence.
bool index_sequence(Parser *p, flexproc_sequence *sequence) {
    uint64_t digest = vq_hashtable_digest(sequence->name.data, sequence->name.len, false);
    // The table stores the pointer, not the sequence. When two names share a digest the later one
    // is left out, and find_sequence falls back to the linear search for it.
    int rc = vq_hashtable_insert(&p->names, &digest, sizeof digest, &sequence);
    return rc == VQ_HT_OK || rc == VQ_HT_EXISTS;
}

// Line handlers answer true to go on; on false either message or no_memory is set.
bool fail(Parser *p, const char *message) {
    p->message = message;
    return false;
}

bool out_of_memory(Parser *p) {
    p->no_memory = true;
    return false;
}

// Cuts a step token into fields at commas outside quoted runs and not escaped; strips an outer
// "<<" ">>" or "{{" "}}" pair from fields longer than 3 bytes. fields may be null to count.
uint64_t split_step(const vq_string &token, vq_string *fields) {
    // The result is at least 1. "op,,x" gives three fields with an empty one in the middle, and
    // "op," gives two, the last one empty.
    const char *p = token.data;
    const char *end = token.data + token.len;
    uint64_t n = 0;
    while (true) {
        const char *q = scan_unit(p, end, [](char c) { return c == ','; });
        if (fields) {
            vq_string f = {p, static_cast<size_t>(q - p)};
            // The length test keeps f.len - 4 from wrapping and lets "<<>>" become an empty field.
            // "<<a>>>" loses two bytes at either end and becomes "a>". Quoting protects commas and
            // blanks only: parse_step still unescapes what was inside.
            if (f.len > 3 && ((f.data[0] == '<' && f.data[1] == '<' && f.data[f.len - 2] == '>' &&
                               f.data[f.len - 1] == '>') ||
                              (f.data[0] == '{' && f.data[1] == '{' && f.data[f.len - 2] == '}' &&
                               f.data[f.len - 1] == '}'))) {
                f = {f.data + 2, f.len - 4};
            }
            fields[n] = f;
        }
        ++n;
        if (q >= end) break;
        p = q + 1;
    }
    return n;
}

// Unescapes an argument into out (room for arg.len bytes) when it needs rewriting; else the
// argument stays a view of the token. False for a dangling backslash in a rewritten argument.
bool unescape_argument(const vq_string &arg, char *out, vq_string *result) {
    bool rewrite = false;
    for (size_t i = 0; i < arg.len; ++i) {
        // A lone backslash at the very end does not ask for a rewrite by itself, so "a\" stays a
        // plain view. With a "%" elsewhere in the argument the same backslash is an error.
        if (arg.data[i] == '%' || (arg.data[i] == '\\' && i + 1 < arg.len)) {
            rewrite = true;
            break;
        }
    }
    if (!rewrite) {
        *result = arg;
        return true;
    }
    auto byte = [&arg](size_t i) { return static_cast<unsigned char>(arg.data[i]); };
    size_t n = 0;
    for (size_t i = 0; i < arg.len;) {
        char c = arg.data[i];
        if (c == '\\') {
            if (i + 1 >= arg.len) return false;
            out[n++] = arg.data[i + 1];
            // Skipping both bytes keeps an escaped backslash or percent sign from being read as
            // the start of another escape.
            i += 2;
        } else if (c == '%' && i + 2 < arg.len && vq_hex_value(byte(i + 1)) >= 0 &&
                   vq_hex_value(byte(i + 2)) >= 0) {
            // "%2C" gives 2 * 16 + 12 = 44, a comma, so "a%2Cb" becomes "a,b". A "%" without two
            // hex digits behind it is copied as it stands.
            out[n++] = static_cast<char>(vq_hex_value(byte(i + 1)) * 16 + vq_hex_value(byte(i + 2)));
            i += 3;
        } else {
            out[n++] = c;
            ++i;
        }
    }
    *result = {out, n};
    return true;
}

// Adds one step by growing the array to the exact size, so step_count doubles as the capacity.
// When it returns false, args still belong to the caller.
bool append_step(flexproc_sequence *sequence, const flexproc_operator *op, void *args) {
    if (sequence->step_count >= SIZE_MAX / sizeof(flexproc_op) - 1) return false;
    auto *steps = static_cast<flexproc_op *>(
        realloc(sequence->steps, static_cast<size_t>(sequence->step_count + 1) * sizeof(flexproc_op)));
    if (!steps) return false;
    sequence->steps = steps;
    steps[sequence->step_count++] = {op, args};
    return true;
}

bool parse_step(Parser *p, flexproc_sequence *sequence, const vq_string &token) {
    // The first pass just counts, so that the field array can be allocated at its exact size
    // before the second pass fills it.
    uint64_t field_count = split_step(token, nullptr);
    if (field_count > SIZE_MAX / sizeof(vq_string)) return out_of_memory(p);
    vq_string *fields =
        static_cast<vq_string *>(malloc(static_cast<size_t>(field_count) * sizeof(vq_string)));
    char *scratch = static_cast<char *>(malloc(token.len + 1));
    if (!fields || !scratch) {
        free(fields);
        free(scratch);
        return out_of_memory(p);
    }
    split_step(token, fields);
    bool ok = false;
    const flexproc_operator *op = nullptr;
    void *parsed = nullptr;
    // A token such as ",x" gets here with an empty name. The name is compared as written, since
    // unescaping starts at field 1.
    if (fields[0].len == 0) {
        fail(p, "empty function definition");
    } else if (!(op = flexproc_operator_find(&fields[0]))) {
        fail(p, "undefined function name");
    } else {
        // Unescaped arguments go to the scratch block one after another; each is never longer
        // than its field, and the fields together are shorter than the token.
        char *out = scratch;
        bool escapes_ok = true;
        for (uint64_t i = 1; i < field_count; ++i) {
            vq_string result;
            if (!unescape_argument(fields[i], out, &result)) {
                escapes_ok = false;
                break;
            }
            // A result that starts at out was written to the scratch block, so the next argument
            // goes behind it. A view into the token used no scratch space.
            if (result.data == out) out += result.len;
            fields[i] = result;
        }
        flexproc_args args = {fields + 1, field_count - 1};
        if (!escapes_ok) {
            fail(p, "bad escape sequence in function argument");
        } else if (!op->parse) {
            // An operator without a parse hook takes no arguments, not even an empty one: "op"
            // passes, while "op," has an argument count of 1 and fails.
            if (args.count > 0)
                fail(p, "unexpected argument list");
            else
                ok = true;
        } else {
            const char *message = nullptr;
            // The argument array and the unescaped bytes are freed below, so the hook must copy
            // what it wants to keep.
            int r = op->parse(op, &args, p->state, &parsed, &message);
            if (r == FLEXPROC_ARGS_OK) {
                ok = true;
            } else if (r == FLEXPROC_ARGS_COUNT) {
                fail(p, "invalid number of arguments");
            } else if (r == FLEXPROC_ARGS_MESSAGE && message) {
                // A message result without a message falls through to the memory case, as does any
                // result code not listed here.
                fail(p, message);
            } else {
                out_of_memory(p);
            }
        }
    }
    free(fields);
    free(scratch);
    // parsed is not released on this path, so a hook that fails must clean up after itself.
    if (!ok) return false;
    if (!append_step(sequence, op, parsed)) {
        if (parsed && op->free_args) op->free_args(parsed);
        return out_of_memory(p);
    }
    return true;
}

bool parse_merge_sources(Parser *p, flexproc_sequence *sequence, const vq_string &list) {
    flexproc_state *state = p->state;
    // The sources of one merge lie side by side in the array shared by the state. With 3 entries
    // present, "a,b" takes places 3 and 4 and is recorded as start 3, count 2. An index is stored
    // because growing the array may move it.
    uint64_t start = state->merge_source_count;
    const char *q = list.data;
    const char *end = list.data + list.len;
    while (true) {
        const char *comma = static_cast<const char *>(memchr(q, ',', static_cast<size_t>(end - q)));
        const char *field_end = comma ? comma : end;
        vq_string name = {q, static_cast<size_t>(field_end - q)};
        // An empty name, as in "a,,b", counts as undefined and is not looked up.
        flexproc_sequence *source = name.len ? find_sequence(p, name) : nullptr;
        if (!source) return fail(p, "merge source sequence name is undefined");
        if (!grow_for_one(&state->merge_sources, state->merge_source_count, &state->merge_source_capacity,
                          kFirstCapacity))
            return out_of_memory(p);
        state->merge_sources[state->merge_source_count++] = source;
        if (!comma) break;
        q = comma + 1;
    }
    uint64_t count = state->merge_source_count - start;
    if (count < 2) return fail(p, "must be merging at least two source sequences");
    // Taken after the loop, when the array has stopped growing; an earlier pointer could be stale.
    flexproc_sequence **sources = state->merge_sources + start;
    // The sequence is already in the name index when its sources are read, so its own name
    // resolves and has to be refused here.
    for (uint64_t i = 0; i < count; ++i)
        if (sources[i] == sequence) return fail(p, "sequence cannot merge its own output");
    for (uint64_t i = 0; i < count; ++i)
        for (uint64_t j = i + 1; j < count; ++j)
            if (sources[i] == sources[j]) return fail(p, "duplicate source sequences");
    sequence->kind = FLEXPROC_SEQUENCE_MERGE;
    sequence->source_start = start;
    sequence->source_count = count;
    return true;
}

bool parse_seq(Parser *p, Cursor *c) {
    flexproc_state *state = p->state;
    vq_string name;
    bool found = next_token(c, &name);
    if (!token_present(found, name)) return fail(p, "missing sequence name");
    if (find_sequence(p, name)) return fail(p, "sequence name already defined");

    auto *sequence = static_cast<flexproc_sequence *>(calloc(1, sizeof(flexproc_sequence)));
    if (!sequence) return out_of_memory(p);
    // The name is duplicated because the token is a view of the list text. Room in the list is
    // made first too, so the append below cannot fail.
    if (!vq_string_dup(&name, &sequence->name) ||
        !grow_for_one(&state->sequences, state->sequence_count, &state->sequence_capacity, kFirstCapacity)) {
        free_sequence(sequence);
        return out_of_memory(p);
    }
    sequence->kind = FLEXPROC_SEQUENCE_APPLY;
    // The position in the list is also the number by which a run finds the sequence's result cell.
    sequence->index = state->sequence_count;
    // From here on the state owns the sequence, so the later error returns leave it for
    // state_clear to free.
    state->sequences[state->sequence_count++] = sequence;
    if (!index_sequence(p, sequence)) return out_of_memory(p);

    vq_string token;
    found = next_token(c, &token);
    if (!token_present(found, token)) return fail(p, "sequence definition incomplete");
    bool have_step = false;
    // "apply" and "merge" are keywords in this position, so a first step with one of these names
    // would be read as the keyword.
    if (vq_string_equal_cstr(&token, "apply")) {
        vq_string parent_name;
        found = next_token(c, &parent_name);
        if (!token_present(found, parent_name)) return fail(p, "missing parent sequence name");
        flexproc_sequence *parent = find_sequence(p, parent_name);
        if (!parent) return fail(p, "parent sequence name is undefined");
        // Its own name is already indexed and would be found. With this refused, a parent always
        // stands earlier in the list and parent chains cannot loop.
        if (parent == sequence) return fail(p, "sequence cannot use itself as input");
        sequence->parent = parent;
    } else if (vq_string_equal_cstr(&token, "merge")) {
        vq_string list;
        found = next_token(c, &list);
        if (!token_present(found, list)) return fail(p, "missing merge source sequence names");
        if (!parse_merge_sources(p, sequence, list)) return false;
    } else {
        // The token just read is already the first step and must not be skipped; without "apply"
        // the parent stays null.
        have_step = true;
    }
    if (have_step && !parse_step(p, sequence, token)) return false;
    while (true) {
        found = next_token(c, &token);
        if (!token_present(found, token)) break;
        if (!parse_step(p, sequence, token)) return false;
    }
    // A merge may stand without steps, since it has its sources; an apply without a step would
    // have nothing to do.
    if (sequence->kind == FLEXPROC_SEQUENCE_APPLY && sequence->step_count == 0)
        return fail(p, "missing function list");
    return true;
}

bool assign_to_engine(flexproc_state *state, uint64_t id, flexproc_sequence *sequence) {
    // Slots are indexed by engine number, so number 40 needs 41 of them. Growing from 32 adds
    // slots 32 to 40, and the ones between stay not present.
    uint64_t needed = id + 1;
    if (needed > state->engine_slot_count) {
        if (needed > SIZE_MAX / sizeof(flexproc_engine_slot)) return false;
        auto *grown = static_cast<flexproc_engine_slot *>(
            realloc(state->engines, static_cast<size_t>(needed) * sizeof(flexproc_engine_slot)));
        if (!grown) return false;
        // realloc leaves the new slots undefined, while present, count, capacity and items must
        // start at zero for the code below.
        memset(static_cast<void *>(grown + state->engine_slot_count), 0,
               static_cast<size_t>(needed - state->engine_slot_count) * sizeof(flexproc_engine_slot));
        state->engines = grown;
        state->engine_slot_count = needed;
    }
    flexproc_engine_slot *slot = &state->engines[id];
    if (!grow_for_one(&slot->items, slot->count, &slot->capacity, kFirstCapacity)) return false;
    // Sequences stay in the order of their assignment, and naming the same engine twice lists the
    // sequence twice.
    slot->items[slot->count++] = sequence;
    // Counts an engine once, at its first sequence.
    if (!slot->present) {
        slot->present = 1;
        ++state->engines_present;
    }
    return true;
}

bool parse_assign(Parser *p, Cursor *c) {
    vq_string name;
    bool found = next_token(c, &name);
    if (!token_present(found, name)) return fail(p, "missing sequence name");
    flexproc_sequence *sequence = find_sequence(p, name);
    if (!sequence) return fail(p, "undefined sequence name");
    // The list is cut at commas without skipping blanks, so "3,7" is accepted while "3, 7" fails
    // on the field " 7".
    vq_string rest = {c->p, static_cast<size_t>(c->end - c->p)};
    vq_string_trim(&rest);
    if (rest.len == 0) return fail(p, "missing assignment target");
    // Every field is checked before the first one is assigned.
    for (int pass = 0; pass < 2; ++pass) {
        const char *q = rest.data;
        const char *end = rest.data + rest.len;
        while (true) {
            const char *comma = static_cast<const char *>(memchr(q, ',', static_cast<size_t>(end - q)));
            vq_string field = {q, static_cast<size_t>((comma ? comma : end) - q)};
            uint32_t id = 0;
            if (pass == 0) {
                if (field.len == 0) return fail(p, "missing engine number");
                // The digit test comes first so that signs and blanks are refused whatever the
                // conversion accepts. The limit also bounds how far assign_to_engine can grow the
                // slot array.
                if (!all_digits(field) || !vq_string_to_uint(&field, &id) || id > FLEXPROC_ENGINE_ID_LIMIT)
                    return fail(p, "invalid engine number");
            } else {
                // The result needs no test, because the first pass converted the same bytes.
                vq_string_to_uint(&field, &id);
                if (!assign_to_engine(p->state, id, sequence)) return out_of_memory(p);
            }
            if (!comma) break;
            q = comma + 1;
        }
    }
    return true;
}

bool parse_regex(Parser *p, Cursor *c) {
    flexproc_state *state = p->state;
    vq_string name;
    bool found = next_token(c, &name);
    if (!found) return fail(p, "missing regex name");
    if (name.len == 0) return fail(p, "empty regex name");
    if (!is_identifier(name)) return fail(p, "lexically invalid regex name");
    // Definitions cannot be replaced: a second one of the same name ends the parse.
    if (find_named(state, name)) return fail(p, "duplicate regex name");

    vq_string rest = {c->p, static_cast<size_t>(c->end - c->p)};
    vq_string_trim(&rest);
    if (rest.len == 0) return fail(p, "missing regex pattern");
    vq_regex_options options;
    vq_regex_options_init(&options);
    vq_string pattern = rest;
    // A second cursor looks at the first word without consuming it, so a pattern that has no
    // option list is still taken from its first byte.
    Cursor words = {rest.data, rest.data + rest.len};
    vq_string first;
    next_token(&words, &first);
    // "options ci,ml foo bar" compiles "foo bar" as caseless and multiline. The blank inside the
    // pattern survives because the pattern is the raw rest, not a token.
    if (vq_string_equal_cstr(&first, "options")) {
        vq_string list;
        found = next_token(&words, &list);
        if (!token_present(found, list)) return fail(p, "missing option values");
        bool seen_utf8 = false, seen_ci = false, seen_ml = false;
        const char *q = list.data;
        const char *end = list.data + list.len;
        while (true) {
            const char *comma = static_cast<const char *>(memchr(q, ',', static_cast<size_t>(end - q)));
            vq_string option = {q, static_cast<size_t>((comma ? comma : end) - q)};
            bool *seen;
            if (vq_string_equal_cstr(&option, "utf8")) {
                seen = &seen_utf8;
                options.utf8 = true;
            } else if (vq_string_equal_cstr(&option, "ci")) {
                seen = &seen_ci;
                options.caseless = true;
            } else if (vq_string_equal_cstr(&option, "ml")) {
                seen = &seen_ml;
                options.multiline = true;
            } else {
                return fail(p, "unrecognized regex option");
            }
            // Naming an option twice is an error, so "ci,ci" fails.
            if (*seen) return fail(p, "redundant regex option");
            *seen = true;
            if (!comma) break;
            q = comma + 1;
        }
        pattern = {words.p, static_cast<size_t>(words.end - words.p)};
        vq_string_trim(&pattern);
        if (pattern.len == 0) return fail(p, "missing regex pattern");
    }
    vq_regex_error error = {nullptr, nullptr};
    vq_regex *regex = vq_regex_compile_string(&pattern, &options, &error);
    // A compile failure without a message is taken as a memory shortage.
    if (!regex) return error.message ? fail(p, error.message) : out_of_memory(p);
    vq_string stored;
    // The name is copied to the arena because it is a view of the list text. If either call fails
    // the regex has no owner yet and is freed here.
    if (!vq_arena_dup(&state->arena, &name, &stored) || !regex_table_push(&state->named, stored, regex)) {
        vq_regex_free(regex);
        return out_of_memory(p);
    }
    return true;
}

bool parse_config(Parser *p, Cursor *c) {
    vq_string name;
    bool found = next_token(c, &name);
    if (!token_present(found, name)) return fail(p, "missing config setting name");
    // No configuration setting exists in this system.
    return fail(p, "unknown config setting");
}

bool parse_line(Parser *p, const char *start, const char *end) {
    // The "#" must be the very first byte. With a blank before it, it is read as the version token
    // and the line fails.
    if (start == end || *start == '#') return true;
    Cursor c = {start, end};
    vq_string version;
    next_token(&c, &version);
    if (version.len == 0) return true;
    if (!vq_string_equal_cstr(&version, "11")) {
        // Lines with another number are skipped unread, so "12 seq ..." has no effect, while a
        // word in this place is an error.
        if (all_digits(version)) return true;
        return fail(p, "version token not recognized");
    }
    vq_string type;
    bool found = next_token(&c, &type);
    if (!token_present(found, type)) return fail(p, "missing line type specifier");
    if (vq_string_equal_cstr(&type, "seq")) return parse_seq(p, &c);
    if (vq_string_equal_cstr(&type, "assign")) return parse_assign(p, &c);
    if (vq_string_equal_cstr(&type, "regex")) return parse_regex(p, &c);
    if (vq_string_equal_cstr(&type, "config")) return parse_config(p, &c);
    return fail(p, "line type specifier not recognized ");
}

// Fits parse_line to the line walker. A false answer ends up as the failed line that
// flexproc_state_parse reports.
bool line_callback(const char *start, const char *end, size_t, size_t, void *user) {
    return parse_line(static_cast<Parser *>(user), start, end);
}

}  // namespace

flexproc_result flexproc_state_new(flexproc_state **out) {
    if (!out) return FLEXPROC_BAD_ARGUMENT;
    *out = nullptr;
    auto *state = static_cast<flexproc_state *>(calloc(1, sizeof(flexproc_state)));
    if (!state) return FLEXPROC_NO_MEMORY;
    // Must come before state_reset, which starts by freeing the arena.
    vq_arena_init(&state->arena);
    int html = vq_html_tag_trie_acquire();
    if (html != 0) {
        // flexproc_state_free is not used until both references are held; up to that point each
        // failure undoes by hand what was acquired.
        free(state);
        return html == -1 ? FLEXPROC_NO_MEMORY : FLEXPROC_BAD_ARGUMENT;
    }
    state->holds_html = 1;
    int filetype = flexproc_magic_acquire();
    if (filetype != 0) {
        vq_html_tag_trie_release();
        free(state);
        // A database that does not inflate is not a memory shortage.
        return filetype == 4 ? FLEXPROC_NO_MEMORY : FLEXPROC_BAD_ARGUMENT;
    }
    // The two flags tell flexproc_state_free which shared references to give back, so they are set
    // only after the acquire has succeeded.
    state->holds_filetype = 1;
    if (!state_reset(state)) {
        flexproc_state_free(state);
        return FLEXPROC_NO_MEMORY;
    }
    *out = state;
    return FLEXPROC_OK;
}

flexproc_result flexproc_state_parse(flexproc_state *state, const char *text, size_t length,
                                     const char **message, uint64_t *line_number, vq_string *line) {
    if (message) *message = nullptr;
    if (line_number) *line_number = 0;
    if (line) *line = {nullptr, 0};
    if (!state) {
        if (message) *message = "NULL state pointer";
        return FLEXPROC_BAD_ARGUMENT;
    }
    if (!text && length != 0) {
        if (message) *message = "invalid arguments";
        return FLEXPROC_BAD_ARGUMENT;
    }
    // The old content goes before the new text is read, so a failed parse does not bring the
    // former list back, and an empty text leaves an empty state.
    if (!state_reset(state)) return FLEXPROC_NO_MEMORY;
    if (length == 0) return FLEXPROC_OK;
    Parser parser = {state, nullptr, false, {}};
    // Keys are the 64-bit digests of the names and values are sequence pointers. The table lives
    // only for this call.
    if (vq_hashtable_init(&parser.names, sizeof(flexproc_sequence *), sizeof(uint64_t), 0, nullptr) !=
        VQ_HT_OK)
        return FLEXPROC_NO_MEMORY;
    vq_string whole = {text, length};
    size_t failed_number = 0;
    vq_string failed_line = {nullptr, 0};
    bool parsed = vq_string_for_each_line(&whole, line_callback, &parser, &failed_number, &failed_line);
    vq_hashtable_free(&parser.names);
    if (parsed) return FLEXPROC_OK;
    // Memory is checked first, and a failure for which no handler left a message is reported the
    // same way.
    if (parser.no_memory || !parser.message) return FLEXPROC_NO_MEMORY;
    if (message) *message = parser.message;
    if (line_number) *line_number = failed_number;
    if (line) *line = failed_line;
    return FLEXPROC_PARSE_ERROR;
}

flexproc_result flexproc_state_free(flexproc_state *state) {
    if (!state) return FLEXPROC_BAD_ARGUMENT;
    state_clear(state);
    // state_clear ends with a newly initialized arena, which is released here.
    vq_arena_free(&state->arena);
    if (state->holds_filetype) flexproc_magic_release();
    if (state->holds_html) vq_html_tag_trie_release();
    free(state);
    return FLEXPROC_OK;
}

bool flexproc_state_engine_sequences(const flexproc_state *state, uint64_t engine_id,
                                     flexproc_sequence *const **sequences, uint64_t *count) {
    if (!state || engine_id >= state->engine_slot_count) return false;
    const flexproc_engine_slot &slot = state->engines[engine_id];
    // A slot may exist merely because a higher engine number was assigned, so the number being in
    // range is not enough.
    if (!slot.present) return false;
    if (sequences) *sequences = slot.items;
    if (count) *count = slot.count;
    return true;
}

uint64_t flexproc_state_sequence_count(const flexproc_state *state) {
    return state ? state->sequence_count : 0;
}

// Searches linearly, because the name index exists only during a parse. find_sequence also relies
// on it when two names share a digest.
flexproc_sequence *flexproc_state_find_sequence(const flexproc_state *state, const vq_string *name) {
    if (!state || !name) return nullptr;
    for (uint64_t i = 0; i < state->sequence_count; ++i)
        if (vq_string_equal(&state->sequences[i]->name, name)) return state->sequences[i];
    return nullptr;
}

flexproc_sequence *const *flexproc_sequence_sources(const flexproc_state *state,
                                                    const flexproc_sequence *sequence) {
    if (!state || !sequence || sequence->kind != FLEXPROC_SEQUENCE_MERGE) return nullptr;
    // Points at the first of source_count entries in the shared array, so the caller must stop
    // after that many.
    return state->merge_sources + sequence->source_start;
}

// Resolves a regex parameter: "{name}" gives the named regex of that name, anything else is
// compiled and kept in the anonymous table. In both cases the state owns the result, so the caller
// must not free it.
vq_regex *flexproc_regex_ref(flexproc_state *state, const vq_string *pattern, uint32_t options,
                             const char **error) {
    const char *unused;
    if (!error) error = &unused;
    *error = nullptr;
    if (!state || !pattern) {
        *error = "invalid arguments";
        return nullptr;
    }
    if (pattern->len > 0 && pattern->data[0] == '{') {
        const char *end = pattern->data + pattern->len;
        // For "{abc}" the brace is found at offset 4, which gives a name of 4 - 1 = 3 bytes. A
        // pattern that begins with "{" is never compiled as a regex here.
        const char *close = static_cast<const char *>(memchr(pattern->data, '}', pattern->len));
        if (!close) {
            *error = "unmatched brace in named-regex reference";
            return nullptr;
        }
        for (const char *q = close + 1; q < end; ++q) {
            if (!(vq_ctype[static_cast<unsigned char>(*q)] & VQ_CTYPE_SPACE)) {
                *error = "expected end of parameter after named-regex reference";
                return nullptr;
            }
        }
        vq_string name = {pattern->data + 1, static_cast<size_t>(close - pattern->data - 1)};
        if (name.len == 0) {
            *error = "missing name for regex reference";
            return nullptr;
        }
        if (!is_identifier(name)) {
            *error = "invalid named-regex identifier";
            return nullptr;
        }
        const flexproc_named_regex *named = find_named(state, name);
        if (!named) {
            *error = "undefined named-regex reference";
            return nullptr;
        }
        // The check goes one way: a named regex compiled with utf8 is accepted even when the
        // caller did not ask for it.
        if ((options & FLEXPROC_REGEX_UTF8) && !vq_regex_options_get(named->regex)->utf8) {
            *error = "named-regex must have utf8 option specified";
            return nullptr;
        }
        return named->regex;
    }
    vq_regex_options regex_options;
    vq_regex_options_init(&regex_options);
    // Only utf8 can be chosen for an inline pattern; the ci and ml options need a named regex.
    regex_options.utf8 = (options & FLEXPROC_REGEX_UTF8) != 0;
    vq_regex_error compile_error = {nullptr, nullptr};
    vq_regex *regex = vq_regex_compile_string(pattern, &regex_options, &compile_error);
    if (!regex) {
        *error = compile_error.message;
        return nullptr;
    }
    if (!regex_table_push(&state->anonymous, vq_string{nullptr, 0}, regex)) {
        // The table did not take the regex, so it is freed here. *error stays null, which sets
        // this failure apart from those that have a message.
        vq_regex_free(regex);
        return nullptr;
    }
    return regex;
}
