/*
 * Holds the built-in tables of engines, list kinds, runtimes, run records and settings, with the
 * lookups over them. The tables refer to each other by address: a runtime names the list kinds it
 * reads, and a run record names its engine and, where it has one, its runtime. What changes at run
 * time is the installed hook pointer of a runtime or run record, published with release and read
 * with acquire; while it is null the built-in hooks apply. Setting callbacks keep no state here
 * and work on the values passed to them.
 */
#include "analysis/pinnix_registry.h"

#include <cstdlib>
#include <cstring>

#include "analysis/pinnix_instance.h"
#include "foundation/vq_ipset.h"

namespace {

// Being constexpr, this lets the tables carry their name lengths as compile-time constants, which
// strlen is not required to allow.
constexpr size_t cstr_len(const char *s) {
    size_t n = 0;
    while (s[n]) ++n;
    return n;
}

// ---- Engines ----

#define ENGINE(id, ordinal, name, tag, siglen) \
    { id, 1u << ((id)-1), ordinal, name, cstr_len(name), tag, cstr_len(tag), siglen }

// The mask bit comes from the id, not from the ordinal: an id of 8 gives 1u << 7, which is 0x80.
// The ordinal equals the row's index, and the run records below pick engines by that index, so
// rows must not be reordered.
constexpr pinnix_engine k_engines[PINNIX_ENGINE_COUNT] = {
    ENGINE(PINNIX_ENGINE_WHIPLASH, 0, "whiplash", "wh", 12),
    ENGINE(PINNIX_ENGINE_MISHMASH, 1, "mishmash", "mm", 20),
    ENGINE(PINNIX_ENGINE_RELISH, 2, "relish", "re", 12),
    ENGINE(PINNIX_ENGINE_ULTRA, 3, "ultra", "ul", 20),
    ENGINE(PINNIX_ENGINE_SPLASH, 4, "splash", "sp", 24),
    ENGINE(PINNIX_ENGINE_IMSIG, 5, "imsig", "im", 16),
    ENGINE(PINNIX_ENGINE_CUNNING, 6, "cunning", "cu", 28),
    ENGINE(PINNIX_ENGINE_SWITCHBACK, 7, "switchback", "sw", 12),
    ENGINE(PINNIX_ENGINE_EASTBAYSIG, 8, "eastbaysig", "eb", 16),
    ENGINE(PINNIX_ENGINE_CHIPOTLE, 9, "chipotle", "ch", 20),
};
#undef ENGINE

// Callers get an array of pointers, so this list exists beside the table and must name each row
// once.
constexpr const pinnix_engine *k_engine_list[PINNIX_ENGINE_COUNT] = {
    &k_engines[0], &k_engines[1], &k_engines[2], &k_engines[3], &k_engines[4],
    &k_engines[5], &k_engines[6], &k_engines[7], &k_engines[8], &k_engines[9],
};

// Indexed directly by engine id. Slots without an engine are null, for example 11 to 13 between
// k_engines[2] and k_engines[3]. A new engine needs its slot filled here by hand.
constexpr const pinnix_engine *k_engine_by_id[PINNIX_ENGINE_ID_MAX + 1] = {
    nullptr,       nullptr,       nullptr,       nullptr,       nullptr,       nullptr,
    nullptr,       nullptr,       &k_engines[0], &k_engines[1], &k_engines[2], nullptr,
    nullptr,       nullptr,       &k_engines[3], nullptr,       nullptr,       &k_engines[4],
    &k_engines[5], &k_engines[6], &k_engines[7], &k_engines[8], &k_engines[9],
};

// ---- List kinds ----

#define LIST(id, name, display) \
    { name, cstr_len(name), display, cstr_len(display), id }

// The read lists below index this table with the PINNIX_LIST_ values, so row order must follow
// those values. Lookups use the first name; the display name can differ by more than case, as
// "implv1" and "IMPL" do.
constexpr pinnix_list_type k_list_types[PINNIX_LIST_TYPE_COUNT] = {
    LIST(PINNIX_LIST_FSL, "fsl", "FSL"),       LIST(PINNIX_LIST_FMAV2, "fmav2", "FMAv2"),
    LIST(PINNIX_LIST_WPL, "wpl", "WPL"),       LIST(PINNIX_LIST_XRL, "xrl", "XRL"),
    LIST(PINNIX_LIST_RPLV2, "rplv2", "RPLv2"), LIST(PINNIX_LIST_DPL, "dpl", "DPL"),
    LIST(PINNIX_LIST_MFL, "mfl", "MFL"),       LIST(PINNIX_LIST_IMPLV1, "implv1", "IMPL"),
    LIST(PINNIX_LIST_CSL, "csl", "CSL"),       LIST(PINNIX_LIST_EBL, "ebl", "EBL"),
    LIST(PINNIX_LIST_LGL, "lgl", "LGL"),       LIST(PINNIX_LIST_ESP, "esp", "ESP"),
    LIST(PINNIX_LIST_CDFV1, "cdfv1", "CDFv1"), LIST(PINNIX_LIST_CLFV2, "clfv2", "CLFv2"),
    LIST(PINNIX_LIST_ATC, "atc", "ATC"),
};
#undef LIST

constexpr const pinnix_list_type *k_list_type_list[PINNIX_LIST_TYPE_COUNT] = {
    &k_list_types[0],  &k_list_types[1],  &k_list_types[2],  &k_list_types[3],  &k_list_types[4],
    &k_list_types[5],  &k_list_types[6],  &k_list_types[7],  &k_list_types[8],  &k_list_types[9],
    &k_list_types[10], &k_list_types[11], &k_list_types[12], &k_list_types[13], &k_list_types[14],
};

// In each k_reads_ array the position of a list kind is its handler number, which selects the
// loader in the runtime's hooks. Reordering an array sends lists to the wrong loader.
const pinnix_list_type *const k_reads_flexproc[] = {&k_list_types[PINNIX_LIST_FSL]};
const pinnix_list_type *const k_reads_whiplash[] = {&k_list_types[PINNIX_LIST_WPL],
                                                    &k_list_types[PINNIX_LIST_XRL]};
const pinnix_list_type *const k_reads_relish[] = {&k_list_types[PINNIX_LIST_RPLV2]};
const pinnix_list_type *const k_reads_splash[] = {&k_list_types[PINNIX_LIST_WPL],
                                                  &k_list_types[PINNIX_LIST_MFL]};
const pinnix_list_type *const k_reads_imsig[] = {&k_list_types[PINNIX_LIST_IMPLV1]};
const pinnix_list_type *const k_reads_cunning[] = {&k_list_types[PINNIX_LIST_CSL]};
const pinnix_list_type *const k_reads_eastbasysig[] = {&k_list_types[PINNIX_LIST_EBL],
                                                       &k_list_types[PINNIX_LIST_LGL]};
// The same list kind can have another number in another runtime: WPL is handler 1 here but 0 for
// whiplash and splash, and ESP is 2 here but 0 for bulksender.
const pinnix_list_type *const k_reads_chipotle[] = {
    &k_list_types[PINNIX_LIST_CDFV1], &k_list_types[PINNIX_LIST_WPL], &k_list_types[PINNIX_LIST_ESP],
    &k_list_types[PINNIX_LIST_CLFV2]};
const pinnix_list_type *const k_reads_bulksender[] = {&k_list_types[PINNIX_LIST_ESP]};
const pinnix_list_type *const k_reads_flexparse[] = {&k_list_types[PINNIX_LIST_FMAV2]};
const pinnix_list_type *const k_reads_catalog[] = {&k_list_types[PINNIX_LIST_ATC]};

// ---- The bulksender runtime: the esp address list ----

bool bulksender_init(void **data) {
    // The set is handed over once it is fully initialised. On failure data is not written, so it
    // keeps the null that pinnix_hooks_init put there.
    vq_ipset *set = static_cast<vq_ipset *>(calloc(1, sizeof(vq_ipset)));
    if (!set) return false;
    if (vq_ipset_init(set) != 0) {
        free(set);
        return false;
    }
    *data = set;
    return true;
}

void bulksender_destroy(void *data) {
    vq_ipset *set = static_cast<vq_ipset *>(data);
    if (!set) return;
    // Releases what the set holds before the set structure itself.
    vq_ipset_free(set);
    free(set);
}

// Adds one address entry per line to the set made by bulksender_init. It stops at the first line
// the set refuses, and entries from earlier lines remain in the set.
int bulksender_load_esp(void **data, const vq_string *text, pinnix_rule_state *,
                        pinnix_load_context *context) {
    vq_ipset *set = static_cast<vq_ipset *>(*data);
    if (!set || !text) return PINNIX_LOADER_OTHER;
    const char *p = text->data;
    // A text with null data skips the loop and loads as an empty list.
    const char *end = p ? p + text->len : p;
    uint64_t number = 0;
    while (p && p < end) {
        const char *lf = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
        const char *line_end = lf ? lf : end;
        const char *next = lf ? lf + 1 : end;
        // The CR is dropped as part of a CR LF pair, hence the test for a LF.
        if (lf && line_end > p && line_end[-1] == '\r') --line_end;
        // Blank and comment lines count too, so a reported number matches the line in the list
        // text.
        ++number;
        size_t len = static_cast<size_t>(line_end - p);
        // A comment needs its '#' in the first column. Results other than VQ_IPSET_REFUSED let the
        // load go on.
        if (len != 0 && p[0] != '#' && vq_ipset_add(set, p, len) == VQ_IPSET_REFUSED) {
            vq_string line{p, len};
            // Position and report live on the stack and the line points into the list text, so the
            // report describes them for the length of the call.
            pinnix_load_position position{line, number, line};
            pinnix_load_report report{PINNIX_REPORT_ERROR, {"malformed line", 14}, &position};
            pinnix_load_context_report(context, &report);
            return PINNIX_LOADER_ERROR;
        }
        p = next;
    }
    return PINNIX_LOADER_OK;
}

// The single loader is slot 0, matching ESP at position 0 of k_reads_bulksender. The other slots
// are null, which pinnix_hooks_load treats as nothing to do.
constexpr pinnix_runtime_hooks k_bulksender_hooks = {
    .init = bulksender_init,
    .destroy = bulksender_destroy,
    .loaders = {bulksender_load_esp},
};

// ---- Runtimes ----

#define RUNTIME(index, name, reads, builtin)                                                            \
    {                                                                                                   \
        name, cstr_len(name), index, 1u << (index), reads, sizeof(reads) / sizeof(reads[0]), builtin, { \
            nullptr                                                                                     \
        }                                                                                               \
    }

// Filled at compile time, so the table is ready before any dynamic initialiser runs. It is not
// const because installed changes. Each row must stand at the position given by its index, since
// pinnix_runtime_at and the run records index straight into it. The read count comes from sizeof,
// so reads must be a true array and not a pointer.
constinit pinnix_runtime g_runtimes[PINNIX_RUNTIME_COUNT] = {
    RUNTIME(PINNIX_RUNTIME_FLEXPROC, "flexproc", k_reads_flexproc, nullptr),
    RUNTIME(PINNIX_RUNTIME_WHIPLASH, "whiplash", k_reads_whiplash, nullptr),
    RUNTIME(PINNIX_RUNTIME_RELISH, "relish", k_reads_relish, nullptr),
    RUNTIME(PINNIX_RUNTIME_SPLASH, "splash", k_reads_splash, nullptr),
    RUNTIME(PINNIX_RUNTIME_IMSIG, "imsig", k_reads_imsig, nullptr),
    RUNTIME(PINNIX_RUNTIME_CUNNING, "cunning", k_reads_cunning, nullptr),
    RUNTIME(PINNIX_RUNTIME_EASTBASYSIG, "eastbasysig", k_reads_eastbasysig, nullptr),
    RUNTIME(PINNIX_RUNTIME_CHIPOTLE, "chipotle", k_reads_chipotle, nullptr),
    RUNTIME(PINNIX_RUNTIME_BULKSENDER, "bulksender", k_reads_bulksender, &k_bulksender_hooks),
    RUNTIME(PINNIX_RUNTIME_FLEXPARSE, "flexparse", k_reads_flexparse, nullptr),
    RUNTIME(PINNIX_RUNTIME_CATALOG, "catalog", k_reads_catalog, nullptr),
};
#undef RUNTIME

// ---- Run records ----

bool imsig_per_object(pinnix_run *, pinnix_object *) {
    return true;
}

// Gives imsig a per-object hook that reports success without touching the object, used until other
// hooks are installed.
constexpr pinnix_run_hooks k_imsig_run_hooks = {.per_object = imsig_per_object};

#define RECORD(engine, runtime, kinds, builtin)        \
    {                                                  \
        &k_engines[engine], runtime, kinds, builtin, { \
            nullptr                                    \
        }                                              \
    }

// The first argument is a row of k_engines, not an engine id. Row 7, switchback, has no record, so
// from there on the two indexes differ: eastbaysig is engine row 8 but record 7. The kinds are a
// filter on which hooks can be given out; splash has 0 and so gives out none.
constinit pinnix_run_record g_run_records[9] = {
    RECORD(0, &g_runtimes[PINNIX_RUNTIME_WHIPLASH], PINNIX_HOOK_PER_OBJECT, nullptr),
    RECORD(1, nullptr, PINNIX_HOOK_PER_OBJECT, nullptr),
    RECORD(2, &g_runtimes[PINNIX_RUNTIME_RELISH], PINNIX_HOOK_ENTITY, nullptr),
    RECORD(3, nullptr, PINNIX_HOOK_PER_OBJECT, nullptr),
    RECORD(4, &g_runtimes[PINNIX_RUNTIME_SPLASH], 0, nullptr),
    RECORD(5, &g_runtimes[PINNIX_RUNTIME_IMSIG], PINNIX_HOOK_PER_OBJECT, &k_imsig_run_hooks),
    RECORD(6, &g_runtimes[PINNIX_RUNTIME_CUNNING], PINNIX_HOOK_PER_OBJECT, nullptr),
    RECORD(8, &g_runtimes[PINNIX_RUNTIME_EASTBASYSIG], PINNIX_HOOK_OBJECT_SET, nullptr),
    RECORD(9, &g_runtimes[PINNIX_RUNTIME_CHIPOTLE], PINNIX_HOOK_ENTITY | PINNIX_HOOK_END, nullptr),
};
#undef RECORD

// Lists the records in table order, while k_run_order below arranges them for running.
const pinnix_run_record *const k_run_record_list[9] = {
    &g_run_records[0], &g_run_records[1], &g_run_records[2], &g_run_records[3], &g_run_records[4],
    &g_run_records[5], &g_run_records[6], &g_run_records[7], &g_run_records[8],
};

// whiplash, mishmash, cunning, eastbaysig, ultra, imsig, relish, chipotle
const pinnix_run_record *const k_run_order[8] = {
    &g_run_records[0], &g_run_records[1], &g_run_records[6], &g_run_records[7],
    &g_run_records[3], &g_run_records[5], &g_run_records[2], &g_run_records[8],
};

// ---- Settings ----

constexpr pinnix_setting_enum_entry k_imsig_levels[] = {
    {"none", 4},
    {"low", 3},
    {"medium", 6},
    {"high", 4},
};
// The position of a name is the number stored in imsig_cost, so these rows must keep their order.
constexpr pinnix_setting_enum k_imsig_enum = {k_imsig_levels, 4};

// Turns a name into its position: "medium" gives 2. The match is exact in length and case, and
// level is written on success alone.
bool imsig_level(const void *value, uint32_t *level) {
    const vq_string *name = static_cast<const vq_string *>(value);
    if (!name || (!name->data && name->len)) return false;
    for (uint32_t i = 0; i < 4; ++i) {
        // The length is compared first, but "none" and "high" both have 4 bytes, so the bytes
        // decide between them.
        if (name->len == k_imsig_levels[i].name_len &&
            (name->len == 0 || memcmp(name->data, k_imsig_levels[i].name, name->len) == 0)) {
            *level = i;
            return true;
        }
    }
    return false;
}

void imsig_get(const pinnix_settings *, const pinnix_setting_values *values, void *out) {
    vq_string *text = static_cast<vq_string *>(out);
    // A stored number outside the table reads back as an empty text instead of indexing past the
    // last row. The text handed out is static and must not be freed.
    if (values->imsig_cost < 4) {
        *text = {k_imsig_levels[values->imsig_cost].name, k_imsig_levels[values->imsig_cost].name_len};
    } else {
        *text = {"", 0};
    }
}

bool imsig_set(const pinnix_settings *, pinnix_setting_values *values, const void *value,
               pinnix_setting_change *) {
    uint32_t level;
    // An unknown name leaves the current level in place.
    if (!imsig_level(value, &level)) return false;
    values->imsig_cost = level;
    return true;
}

bool imsig_default(const pinnix_settings *, pinnix_setting_values *values, pinnix_setting_change *, bool) {
    // Position 3 in k_imsig_levels is "high".
    values->imsig_cost = 3;
    return true;
}

// Uses the same lookup as imsig_set, so a name accepted here is also accepted there.
bool imsig_validate(const void *value) {
    uint32_t level;
    return imsig_level(value, &level);
}

// The field is a template argument, so each instance is a plain function that the settings table
// can point to without extra state.
template <uint8_t pinnix_setting_values::*Field>
void byte_get(const pinnix_settings *, const pinnix_setting_values *values, void *out) {
    *static_cast<uint8_t *>(out) = values->*Field;
}

template <uint8_t pinnix_setting_values::*Field>
bool byte_set(const pinnix_settings *, pinnix_setting_values *values, const void *value,
              pinnix_setting_change *) {
    if (!value) return false;
    // The byte is stored as given and is not reduced to 0 or 1.
    values->*Field = *static_cast<const uint8_t *>(value);
    return true;
}

// Setting a default overwrites the field whether or not this is the initial fill, and notes no
// change.
template <uint8_t pinnix_setting_values::*Field, uint8_t Default>
bool byte_default(const pinnix_settings *, pinnix_setting_values *values, pinnix_setting_change *, bool) {
    values->*Field = Default;
    return true;
}

void mask_get(const pinnix_settings *, const pinnix_setting_values *values, void *out) {
    *static_cast<uint32_t *>(out) = values->engine_mask;
}

bool mask_set(const pinnix_settings *, pinnix_setting_values *values, const void *value,
              pinnix_setting_change *) {
    if (!value) return false;
    // The mask is stored as given, including bits that belong to no engine.
    values->engine_mask = *static_cast<const uint32_t *>(value);
    return true;
}

bool mask_default(const pinnix_settings *settings, pinnix_setting_values *values, pinnix_setting_change *,
                  bool) {
    // This default depends on the instance: it is the instance's own engine mask, or 0 when no
    // settings are given.
    values->engine_mask = settings ? settings->instance_engine_mask : 0;
    return true;
}

bool mask_validate(const void *) {
    return true;
}

// Marks the chipotle runtime in the change record. The bit is ORed in, so marks made earlier stay,
// and a caller not interested in changes may pass null.
void note_chipotle(pinnix_setting_change *change) {
    if (change) change->runtimes |= 1u << PINNIX_RUNTIME_CHIPOTLE;
}

bool profiling_set(const pinnix_settings *, pinnix_setting_values *values, const void *value,
                   pinnix_setting_change *change) {
    if (!value) return false;
    uint8_t v = *static_cast<const uint8_t *>(value);
    // Compared before the store, so setting the value already held marks no runtime.
    if (v != values->chipotle_profiling) note_chipotle(change);
    values->chipotle_profiling = v;
    return true;
}

bool profiling_default(const pinnix_settings *, pinnix_setting_values *values, pinnix_setting_change *change,
                       bool initial) {
    // On the initial fill the old value is not read and nothing is noted. Later the runtime is
    // marked if the reset really changes the value: from 1 to 0 it is, from 0 to 0 it is not.
    if (initial) {
        values->chipotle_profiling = 0;
    } else if (values->chipotle_profiling != 0) {
        values->chipotle_profiling = 0;
        note_chipotle(change);
    }
    return true;
}

// Replaces an owned text by a NUL-terminated heap copy of in; the old text stays on failure.
bool replace_text(vq_string *field, const char *data, size_t len) {
    // Null data is accepted with length 0, which stores an empty text.
    if (!data && len) return false;
    vq_string in{data, len}, copy;
    // Copying before freeing is what keeps the old text on failure. It also lets the input be the
    // field's own text, as text_get hands it out.
    if (!vq_string_dup_cstr(&in, &copy)) return false;
    free(const_cast<char *>(field->data));
    *field = copy;
    return true;
}

// Hands out the stored text itself, not a copy, so the result is valid until the next set or
// default of the same field.
template <vq_string pinnix_setting_values::*Field>
void text_get(const pinnix_settings *, const pinnix_setting_values *values, void *out) {
    *static_cast<vq_string *>(out) = values->*Field;
}

template <vq_string pinnix_setting_values::*Field>
bool text_set(const pinnix_settings *, pinnix_setting_values *values, const void *value,
              pinnix_setting_change *) {
    const vq_string *text = static_cast<const vq_string *>(value);
    if (!text) return false;
    return replace_text(&(values->*Field), text->data, text->len);
}

// Allocates like text_set does, so unlike the other defaults it can fail, and the previous text
// then stays.
template <vq_string pinnix_setting_values::*Field, const char *Default>
bool text_default(const pinnix_settings *, pinnix_setting_values *values, pinnix_setting_change *, bool) {
    return replace_text(&(values->*Field), Default, strlen(Default));
}

#define SETTING(name, description, type, enumeration, flag, get, set, set_default, validate)         \
    {                                                                                                \
        name, cstr_len(name), description, cstr_len(description), type, enumeration, flag, get, set, \
            set_default, validate                                                                    \
    }

using V = pinnix_setting_values;

// The byte_default and text_default entries stand in parentheses because the comma between their
// template arguments would otherwise split the macro argument. A null validate means that
// pinnix_setting_validate accepts whatever value is offered.
constexpr pinnix_setting k_settings[7] = {
    SETTING("imsig_cost", "image processing depth", PINNIX_SETTING_ENUM, &k_imsig_enum, 1, imsig_get,
            imsig_set, imsig_default, imsig_validate),
    SETTING("splash_reconstruct", "reconstruct missing trace headers", PINNIX_SETTING_BOOL, nullptr, 1,
            byte_get<&V::splash_reconstruct>, byte_set<&V::splash_reconstruct>,
            (byte_default<&V::splash_reconstruct, 1>), nullptr),
    SETTING("engine_mask", "active engine mask", PINNIX_SETTING_INTEGER, nullptr, 1, mask_get, mask_set,
            mask_default, mask_validate),
    SETTING("chipotle_profiling", "chipotle execution mode for profiling", PINNIX_SETTING_BOOL, nullptr, 0,
            byte_get<&V::chipotle_profiling>, profiling_set, profiling_default, nullptr),
    SETTING("experimental_mode", "enable experimental mode", PINNIX_SETTING_BOOL, nullptr, 1,
            byte_get<&V::experimental_mode>, byte_set<&V::experimental_mode>,
            (byte_default<&V::experimental_mode, 0>), nullptr),
    SETTING("envelope_header", "header to extract encoded envelope data from", PINNIX_SETTING_STRING, nullptr,
            1, text_get<&V::envelope_header>, text_set<&V::envelope_header>,
            (text_default<&V::envelope_header, PINNIX_DEFAULT_ENVELOPE_HEADER>), nullptr),
    SETTING("kv_data_header", "header to extract encoded kv data from", PINNIX_SETTING_STRING, nullptr, 1,
            text_get<&V::kv_data_header>, text_set<&V::kv_data_header>,
            (text_default<&V::kv_data_header, PINNIX_DEFAULT_KV_DATA_HEADER>), nullptr),
};
#undef SETTING

// A new setting needs a row above, an entry here, and the count 7 raised in both arrays and in
// pinnix_setting_list.
constexpr const pinnix_setting *k_setting_list[7] = {
    &k_settings[0], &k_settings[1], &k_settings[2], &k_settings[3],
    &k_settings[4], &k_settings[5], &k_settings[6],
};

}  // namespace

// ---- Engines ----

pinnix_engine_array pinnix_engine_list() {
    return {k_engine_list, PINNIX_ENGINE_COUNT};
}

uint32_t pinnix_engine_mask_all() {
    return PINNIX_ENGINE_MASK_ALL;
}

// Visits the engines named in mask in table order. With 0x180, the bits of ids 8 and 9, a callback
// that stops at the first leaves 0x100 in rest. The result is true even after a stop, so rest is
// what tells the caller how far it got.
bool pinnix_engine_foreach(uint32_t mask, pinnix_engine_fn fn, void *user, uint32_t *rest) {
    for (const pinnix_engine &engine : k_engines) {
        if (!(mask & engine.mask)) continue;
        // Cleared before the call, so an engine whose callback says stop counts as handled. After
        // a full walk rest holds the bits that match no engine, and a null fn can be used to find
        // just those.
        mask &= ~engine.mask;
        if (fn && !fn(&engine, user)) break;
    }
    if (rest) *rest = mask;
    return true;
}

const pinnix_engine *pinnix_engine_by_id(uint32_t id) {
    // Null both for an id past the table and for a gap inside it.
    return id <= PINNIX_ENGINE_ID_MAX ? k_engine_by_id[id] : nullptr;
}

// ---- List kinds ----

pinnix_list_type_array pinnix_list_types() {
    return {k_list_type_list, PINNIX_LIST_TYPE_COUNT};
}

const pinnix_list_type *pinnix_list_type_find(const char *name) {
    if (!name) return nullptr;
    for (const pinnix_list_type &type : k_list_types) {
        // Case matters and the display name is not tried, so "fsl" is found and "FSL" is not.
        if (strcmp(type.name, name) == 0) return &type;
    }
    return nullptr;
}

// Compares addresses and does not read through type, so null gives false, and so does a copy of an
// entry.
bool pinnix_list_type_is_known(const pinnix_list_type *type) {
    for (const pinnix_list_type &known : k_list_types) {
        if (type == &known) return true;
    }
    return false;
}

// ---- Runtimes ----

const pinnix_runtime *pinnix_runtime_at(uint32_t index) {
    return index < PINNIX_RUNTIME_COUNT ? &g_runtimes[index] : nullptr;
}

bool pinnix_runtime_install(uint32_t index, const pinnix_runtime_hooks *hooks) {
    if (index >= PINNIX_RUNTIME_COUNT) return false;
    // Stores the pointer, not a copy, so the hooks must stay alive and unchanged while they can be
    // in use. Passing null brings the built-in hooks back. Release order makes a thread that sees
    // the pointer also see what was written to the hooks before this call.
    g_runtimes[index].installed.store(hooks, std::memory_order_release);
    return true;
}

// Each call loads the pointer anew, so an install in between can give two different answers. The
// pinnix_hooks_ functions take the hooks as an argument, so a caller can stay with one set from
// init to destroy.
const pinnix_runtime_hooks *pinnix_runtime_current_hooks(const pinnix_runtime *runtime) {
    if (!runtime) return nullptr;
    const pinnix_runtime_hooks *hooks = runtime->installed.load(std::memory_order_acquire);
    return hooks ? hooks : runtime->builtin;
}

// Compares by address, so type must come from this registry's table. For chipotle, WPL gives 1; a
// kind the runtime does not read gives -1.
int pinnix_runtime_handler_of(const pinnix_runtime *runtime, const pinnix_list_type *type) {
    if (!runtime || !type) return -1;
    for (uint64_t i = 0; i < runtime->read_count; ++i) {
        if (runtime->reads[i] == type) return static_cast<int>(i);
    }
    return -1;
}

bool pinnix_hooks_init(const pinnix_runtime_hooks *hooks, void **data) {
    *data = nullptr;
    // A runtime without hooks or without an init counts as started, with null data.
    if (!hooks || !hooks->init) return true;
    return hooks->init(data);
}

void pinnix_hooks_destroy(const pinnix_runtime_hooks *hooks, void *data) {
    if (hooks && hooks->destroy) hooks->destroy(data);
}

int pinnix_hooks_load(const pinnix_runtime_hooks *hooks, uint64_t handler, void **data, const vq_string *text,
                      pinnix_rule_state *state, pinnix_load_context *context) {
    // A missing loader counts as a successful load. A handler of -1 from
    // pinnix_runtime_handler_of, converted to unsigned, is far above the limit and ends here as
    // well.
    if (!hooks || handler >= PINNIX_RUNTIME_MAX_HANDLERS || !hooks->loaders[handler]) return PINNIX_LOADER_OK;
    return hooks->loaders[handler](data, text, state, context);
}

const pinnix_worker_hooks *pinnix_hooks_workers(const pinnix_runtime_hooks *hooks) {
    if (!hooks || !hooks->worker_hooks) return nullptr;
    const pinnix_worker_hooks *w = hooks->worker_hooks;
    // Worker hooks are given out when both functions are present, so a caller with a non-null
    // result can create and free workers without testing either.
    return w->worker_new && w->worker_free ? w : nullptr;
}

// ---- Run records ----

pinnix_run_record_array pinnix_run_records() {
    return {k_run_record_list, 9};
}

pinnix_run_record_array pinnix_run_order() {
    // One fewer than the records: splash, record 4, has no place in the run order.
    return {k_run_order, 8};
}

const pinnix_run_record *pinnix_run_record_find(uint32_t engine_id) {
    for (const pinnix_run_record &record : g_run_records) {
        if (record.engine->id == engine_id) return &record;
    }
    return nullptr;
}

// Finds the record by engine id and publishes the hooks as pinnix_runtime_install does, with the
// same demand on their lifetime. An engine without a record, such as switchback, gives false.
bool pinnix_run_record_install(uint32_t engine_id, const pinnix_run_hooks *hooks) {
    for (pinnix_run_record &record : g_run_records) {
        if (record.engine->id != engine_id) continue;
        record.installed.store(hooks, std::memory_order_release);
        return true;
    }
    return false;
}

// Returns a copy made from a single load of the pointer, so the hooks in it belong to one set even
// if another is installed meanwhile.
pinnix_run_hooks pinnix_run_record_hooks(const pinnix_run_record *record) {
    pinnix_run_hooks out{};
    if (!record) return out;
    const pinnix_run_hooks *hooks = record->installed.load(std::memory_order_acquire);
    // The fallback is for the whole set: a null hook inside an installed set is not filled from
    // the built-in one.
    if (!hooks) hooks = record->builtin;
    if (!hooks) return out;
    // Only kinds declared by the record pass through. For relish just the entity hook is copied,
    // even if the installed set has others.
    if (record->hook_kinds & PINNIX_HOOK_PER_OBJECT) out.per_object = hooks->per_object;
    if (record->hook_kinds & PINNIX_HOOK_OBJECT_SET) out.object_set = hooks->object_set;
    if (record->hook_kinds & PINNIX_HOOK_ENTITY) out.entity = hooks->entity;
    if (record->hook_kinds & PINNIX_HOOK_END) out.end = hooks->end;
    return out;
}

// ---- Settings ----

pinnix_setting_array pinnix_setting_list() {
    return {k_setting_list, 7};
}

const pinnix_setting *pinnix_setting_find(const char *name) {
    if (!name) return nullptr;
    for (const pinnix_setting &setting : k_settings) {
        if (strcmp(setting.name, name) == 0) return &setting;
    }
    return nullptr;
}

// Tests by address without reading through the pointer, so pinnix_setting_validate can call it
// before it uses the setting's fields.
bool pinnix_setting_is_known(const pinnix_setting *setting) {
    for (const pinnix_setting &known : k_settings) {
        if (setting == &known) return true;
    }
    return false;
}

bool pinnix_setting_validate(const pinnix_setting *setting, const void *value) {
    if (!pinnix_setting_is_known(setting)) return false;
    // Without a validate callback the value passes unseen, and that includes a null one.
    return !setting->validate || setting->validate(value);
}
