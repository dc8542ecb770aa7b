/*
 * Builds, recycles and frees the record of one message's analysis, and fills the envelope and
 * signature records used beside it. pinnix_analysis_new takes the record waiting in the thread's
 * slot or allocates another; pinnix_analysis_free offers it back through keep and destroys it when
 * the slot is not free. A record is emptied on its way into the slot, so a waiting one holds spare
 * storage but no results. During an analysis, verdicts are appended to a store of growing blocks,
 * and the entity list is published once it is built. Envelope texts pass through one setter and
 * one getter, selected by member pointer.
 */
#include "analysis/pinnix_analysis.h"

#include <cstdlib>

#include "analysis/flexproc/flexproc_run.h"
#include "analysis/pinnix_frontend.h"
#include "analysis/pinnix_index.h"
#include "analysis/pinnix_instance.h"
#include "analysis/pinnix_mime_tree.h"

namespace {

constexpr uint64_t k_first_verdict_block = 32;

vq_string view_of(const vq_string *s) {
    return s ? *s : vq_string{nullptr, 0};
}

void verdicts_init(pinnix_verdict_store *store) {
    *store = pinnix_verdict_store{};
    // The inline slot counts as room, so an empty store already has capacity 1 without a block.
    store->capacity = 1;
}

// Ends by initialising the store, so a second call finds no blocks. Verdict pointers handed out
// earlier are invalid afterwards.
void verdicts_free(pinnix_verdict_store *store) {
    for (uint32_t i = 0; i < store->block_count; ++i) free(store->blocks[i]);
    verdicts_init(store);
}

// Frees an owned envelope text and clears the field.
void clear_text(vq_string *field) {
    // The cast is allowed because the text is a heap copy made by set_text; never use this on a
    // field that is a view.
    free(const_cast<char *>(field->data));
    *field = {nullptr, 0};
}

// Goes by kept_run_count, not entity_count, because pinnix_analysis_prepare_entities has already
// changed the latter when it calls this. Slots without a run are null.
void free_kept_runs(pinnix_analysis *analysis) {
    if (!analysis->kept_runs) return;
    for (uint64_t i = 0; i < analysis->kept_run_count; ++i) {
        if (analysis->kept_runs[i])
            flexproc_entity_run_free(analysis->kept_runs[i]);
    }
    free(static_cast<void *>(analysis->kept_runs));
    analysis->kept_runs = nullptr;
    analysis->kept_run_count = 0;
}

// ---- The record kept for the next analysis on the thread ----

// Storage above this stays with no kept record: one huge message must not hold it for good.
constexpr size_t k_keep_bytes = 64 * 1024;

// Also takes a record whose initialisation failed, since its owning pointers are then null. The
// envelope is left alone because it belongs to the caller. The record came from malloc, hence free
// at the end rather than delete.
void destroy(pinnix_analysis *analysis) {
    pinnix_header_block_free(&analysis->headers);
    if (analysis->output_data) pinnix_kv_data_free(analysis->output_data);
    delete analysis->index;
    verdicts_free(&analysis->verdicts);
    free(analysis->entity_list.items);
    if (analysis->mime_tree) pinnix_mime_tree_free(analysis->mime_tree);
    pinnix_mime_tree_free(analysis->spare_tree);
    free(analysis->spare_headers);
    free(analysis->owned_header_text);
    free(analysis->owned_trace_header_text);
    free_kept_runs(analysis);
    pinnix_rule_state_release(analysis->rule_state);
    vq_arena_free(&analysis->arena);
    free(analysis);
}

// Nothing stored yet: only then is an index kept (clearing a used one costs what a new one does).
bool index_unused(const pinnix_analysis_index *index) {
    if (index->stored || index->nodes || index->pages || index->categories.items ||
        index->category_view.count || index->hashes.count || index->sources.count || index->extras.count)
        return false;
    for (const auto &list : index->by_engine)
        if (list.items) return false;
    return true;
}

template <typename T>
bool small(uint64_t capacity) {
    // Dividing the bound avoids an overflow in capacity * sizeof(T). For a 16-byte T the limit is
    // 65536 / 16 = 4096 items.
    return capacity <= k_keep_bytes / sizeof(T);
}

// Frees what the record's results hold and empties it, keeping the storage a next message can
// fill again; the record is then as pinnix_analysis_init leaves it, less what was not kept.
void empty_for_reuse(pinnix_analysis *a) {
    pinnix_mime_tree *tree = a->mime_tree ? a->mime_tree : a->spare_tree;
    // The spare is freed only when this message's own tree takes its place; otherwise tree is the
    // spare itself. The two fields must never name the same tree, or the one kept here would
    // already be freed.
    if (a->mime_tree) pinnix_mime_tree_free(a->spare_tree);
    pinnix_mime_tree_clear(tree, k_keep_bytes);

    pinnix_header *headers = a->spare_headers;
    uint64_t header_capacity = a->spare_header_capacity;
    // An array used by this message replaces the spare one. It is taken out of the header block,
    // which is initialised again below, so only spare_headers owns it from then on.
    if (a->headers.headers.items) {
        free(headers);
        headers = a->headers.headers.items;
        header_capacity = a->header_capacity;
    }
    // Capacity 0 means the array's room is unknown, so a later message could not tell how many
    // headers fit; such an array is dropped like an oversized one.
    if (!header_capacity || !small<pinnix_header>(header_capacity)) {
        free(headers);
        headers = nullptr;
        header_capacity = 0;
    }

    pinnix_entity_list entities = a->entity_list;
    if (!small<pinnix_entity>(entities.capacity)) {
        free(entities.items);
        entities = pinnix_entity_list{};
    }
    // Only the count is reset; the items stay as room for the next message's entities.
    entities.count = 0;

    pinnix_analysis_index *index = a->index;
    if (index && !index_unused(index)) {
        delete index;
        index = nullptr;
    }
    pinnix_kv_data *output = a->output_data;
    // A list with items is dropped whole, as is an empty one with too much room. Either way
    // output_data becomes null and pinnix_analysis_new makes a new list.
    if (output && (output->count || !small<pinnix_kv_data_item>(output->capacity))) {
        pinnix_kv_data_free(output);
        output = nullptr;
    }

    verdicts_free(&a->verdicts);
    free(a->owned_header_text);
    free(a->owned_trace_header_text);
    free_kept_runs(a);
    // Released now rather than at the next use, so an idle record does not hold on to the rule
    // state.
    pinnix_rule_state_release(a->rule_state);
    vq_arena_clear(&a->arena, k_keep_bytes);
    vq_arena arena = a->arena;  // its current block pointer points into this record: restored below

    *a = pinnix_analysis{};
    // These steps mirror pinnix_analysis_init, except that kept storage is put back. A field that
    // gets a non-zero start value there needs it here too.
    pinnix_header_block_init(&a->headers);
    vq_ip_clear(&a->client_ip);
    verdicts_init(&a->verdicts);
    // The arena must return to this very record, as its copied pointer is right only at the old
    // address. vq_arena_init here would lose the kept blocks.
    a->arena = arena;
    a->index = index;
    a->output_data = output;
    a->entity_list = entities;
    a->spare_tree = tree;
    a->spare_headers = headers;
    a->spare_header_capacity = header_capacity;
}

// One kept record per thread, freed when the thread ends; after that nothing more is kept.
struct kept_slot {
    pinnix_analysis *analysis = nullptr;
    bool gone = false;
    ~kept_slot() {
        // Set before destroy, so that keep refuses any analysis freed from here on.
        gone = true;
        if (analysis) destroy(analysis);
        analysis = nullptr;
    }
};

thread_local kept_slot t_kept;

// False leaves the record untouched and the caller must destroy it. With two analyses alive, the
// first one freed fills the slot and the second is refused. The slot belongs to the thread that
// frees, which need not be the one that created the record.
bool keep(pinnix_analysis *analysis) {
    kept_slot &slot = t_kept;
    if (slot.gone || slot.analysis) return false;
    empty_for_reuse(analysis);
    slot.analysis = analysis;
    return true;
}

pinnix_analysis *take_kept() {
    kept_slot &slot = t_kept;
    pinnix_analysis *analysis = slot.analysis;
    // Cleared so that a second analysis started before this one is freed does not get the same
    // record.
    slot.analysis = nullptr;
    return analysis;
}

bool set_text(pinnix_envelope *envelope, vq_string pinnix_envelope::*field, const vq_string *text) {
    if (!envelope) return false;
    // The old text is freed before the new one is read, so text must not be a view of the field's
    // current value.
    clear_text(&(envelope->*field));
    if (!text) return true;
    if (!text->data && text->len) return false;
    return vq_string_dup_cstr(text, &(envelope->*field));
}

// Presence is judged by the data pointer, not the length: a stored empty text is returned as a
// view of length 0, a missing one as null.
const vq_string *get_text(const pinnix_envelope *envelope, vq_string pinnix_envelope::*field) {
    if (!envelope || !(envelope->*field).data) return nullptr;
    return &(envelope->*field);
}

}  // namespace

// ---- Signatures ----

void pinnix_signature_init(pinnix_signature *signature, uint32_t engine, const vq_string *hash,
                           const vq_string *source, const vq_string *extra) {
    if (!signature) return;
    *signature = pinnix_signature{};
    signature->engine = engine;
    signature->hash = view_of(hash);
    signature->source = view_of(source);
    signature->extra = view_of(extra);
}

void pinnix_signature_init_texts(pinnix_signature *signature, uint32_t engine, const char *hash,
                                 const char *source, const char *extra) {
    // These views end with the function, but the signature copies their pointer and length. Only
    // the characters must outlive it.
    vq_string h, s, e;
    pinnix_signature_init(signature, engine, vq_string_from_cstr(&h, hash), vq_string_from_cstr(&s, source),
                          vq_string_from_cstr(&e, extra));
}

void pinnix_signature_init_hash_text(pinnix_signature *signature, uint32_t engine, const char *hash,
                                     const vq_string *source, const char *extra) {
    vq_string h, e;
    pinnix_signature_init(signature, engine, vq_string_from_cstr(&h, hash), source,
                          vq_string_from_cstr(&e, extra));
}

// ---- Envelope ----

pinnix_envelope *pinnix_envelope_new() {
    // Zeroed memory gives every text a null data pointer, which get_text reports as missing.
    return static_cast<pinnix_envelope *>(calloc(1, sizeof(pinnix_envelope)));
}

void pinnix_envelope_free(pinnix_envelope *envelope) {
    if (!envelope) return;
    clear_text(&envelope->host);
    clear_text(&envelope->helo);
    clear_text(&envelope->local_host);
    clear_text(&envelope->from);
    vq_string_list_free_owned(&envelope->recipients);
    free(envelope);
}

const vq_ip *pinnix_envelope_ip(const pinnix_envelope *envelope) {
    // An unset address gives null too, so callers need not look at its kind.
    return envelope && envelope->client.kind != VQ_IP_NONE ? &envelope->client : nullptr;
}

const vq_string *pinnix_envelope_host(const pinnix_envelope *envelope) {
    return get_text(envelope, &pinnix_envelope::host);
}

const vq_string *pinnix_envelope_helo(const pinnix_envelope *envelope) {
    return get_text(envelope, &pinnix_envelope::helo);
}

const vq_string *pinnix_envelope_local_host(const pinnix_envelope *envelope) {
    return get_text(envelope, &pinnix_envelope::local_host);
}

const vq_string *pinnix_envelope_from(const pinnix_envelope *envelope) {
    return get_text(envelope, &pinnix_envelope::from);
}

const vq_string_list *pinnix_envelope_recipients(const pinnix_envelope *envelope) {
    // Unlike the other getters, an envelope without recipients gives an empty list here, not null.
    return envelope ? &envelope->recipients : nullptr;
}

bool pinnix_envelope_set_host(pinnix_envelope *envelope, const vq_string *text) {
    return set_text(envelope, &pinnix_envelope::host, text);
}

bool pinnix_envelope_set_helo(pinnix_envelope *envelope, const vq_string *text) {
    return set_text(envelope, &pinnix_envelope::helo, text);
}

bool pinnix_envelope_set_local_host(pinnix_envelope *envelope, const vq_string *text) {
    return set_text(envelope, &pinnix_envelope::local_host, text);
}

bool pinnix_envelope_set_from(pinnix_envelope *envelope, const vq_string *text) {
    return set_text(envelope, &pinnix_envelope::from, text);
}

bool pinnix_envelope_set_ip(pinnix_envelope *envelope, const vq_ip *ip) {
    if (!envelope) return false;
    if (ip) {
        envelope->client = *ip;
    } else {
        vq_ip_clear(&envelope->client);
    }
    return true;
}

bool pinnix_envelope_set_recipients(pinnix_envelope *envelope, const vq_string_list *list) {
    if (!envelope) return false;
    // Freed first, so list must not be the envelope's own. All entries are checked before copying
    // starts, so a bad one leaves the list empty rather than partly filled.
    vq_string_list_free_owned(&envelope->recipients);
    if (!list) return true;
    for (size_t i = 0; i < list->count; ++i) {
        if (!list->items[i].data && list->items[i].len) return false;
    }
    return vq_string_list_copy_owned(&envelope->recipients, list);
}

// ---- Categories ----

int pinnix_category_compare(const pinnix_category_desc *a, const pinnix_category_desc *b) {
    if (!a || !b) return a ? -1 : b ? 1 : 0;
    // Compared rather than subtracted, so no difference can wrap. Rank 5 against 3 gives -1
    // whatever the numbers; with equal ranks, number 7 against 10 gives 1.
    if (a->rank != b->rank) return a->rank > b->rank ? -1 : 1;
    if (a->number != b->number) return a->number > b->number ? -1 : 1;
    return 0;
}

// ---- Analysis ----

bool pinnix_analysis_init(pinnix_analysis *analysis) {
    // Overwrites the record without freeing anything, so calling it on one in use would leak what
    // that owns.
    if (!analysis) return false;
    *analysis = pinnix_analysis{};
    pinnix_header_block_init(&analysis->headers);
    vq_ip_clear(&analysis->client_ip);
    verdicts_init(&analysis->verdicts);
    vq_arena_init(&analysis->arena);
    analysis->index = pinnix_analysis_index_new();
    if (!analysis->index) return false;
    if (pinnix_kv_data_new(&analysis->output_data) != PINNIX_KV_OK) {
        analysis->output_data = nullptr;
        delete analysis->index;
        analysis->index = nullptr;
        return false;
    }
    return true;
}

pinnix_analysis *pinnix_analysis_new() {
    pinnix_analysis *analysis = take_kept();
    if (analysis) {
        // A kept record comes without an index or output list when the last message used or
        // detached them. If either cannot be made, the whole record is destroyed and no fresh
        // allocation is tried.
        if (!analysis->index) analysis->index = pinnix_analysis_index_new();
        if (!analysis->output_data && pinnix_kv_data_new(&analysis->output_data) != PINNIX_KV_OK)
            analysis->output_data = nullptr;
        if (analysis->index && analysis->output_data) return analysis;
        destroy(analysis);
        return nullptr;
    }
    analysis = static_cast<pinnix_analysis *>(malloc(sizeof(pinnix_analysis)));
    if (!analysis) return nullptr;
    if (!pinnix_analysis_init(analysis)) {
        destroy(analysis);
        return nullptr;
    }
    return analysis;
}

void pinnix_analysis_free(pinnix_analysis *analysis) {
    if (!analysis) return;
    // The pointer is dead to the caller even when the record is kept, because the next analysis on
    // this thread will reuse it.
    if (!keep(analysis)) destroy(analysis);
}

pinnix_kv_data *pinnix_analysis_take_output_data(pinnix_analysis *analysis) {
    if (!analysis) return nullptr;
    pinnix_kv_data *data = analysis->output_data;
    analysis->output_data = nullptr;
    return data;
}

pinnix_category_view pinnix_analysis_content_categories(const pinnix_analysis *analysis) {
    if (!analysis || !analysis->index) return {nullptr, 0};
    return analysis->index->category_view;
}

// The first copy goes to the inline slot, later ones to the newest block. Copies 2 to 33 fill the
// block of 32; copy 34 finds tail_used equal to 32 and adds a block of 64, taking capacity from 33
// to 97.
pinnix_signature_disposition *pinnix_analysis_keep_disposition(
    pinnix_analysis *analysis, const pinnix_signature_disposition *disposition) {
    if (!analysis || !disposition) return nullptr;
    pinnix_verdict_store *store = &analysis->verdicts;
    pinnix_signature_disposition *slot;
    if (store->count == 0) {
        slot = &store->first;
    } else {
        // Without blocks the shift count would wrap below zero, so the size is set to 0 instead.
        uint64_t block_size = store->block_count ? k_first_verdict_block << (store->block_count - 1) : 0;
        if (store->block_count == 0 || store->tail_used == block_size) {
            if (store->block_count == PINNIX_VERDICT_BLOCKS) return nullptr;
            uint64_t size = k_first_verdict_block << store->block_count;
            // Matters where size_t has 32 bits; with 64 bits even the largest block, 32 << 39
            // copies, passes.
            if (size > SIZE_MAX / sizeof(pinnix_signature_disposition)) return nullptr;
            void *block = malloc(size * sizeof(pinnix_signature_disposition));
            // The store has not been changed yet, so after a failure it stays usable and a later
            // call can try again.
            if (!block) return nullptr;
            store->blocks[store->block_count++] = static_cast<pinnix_signature_disposition *>(block);
            store->tail_used = 0;
            store->capacity += size;
        }
        slot = &store->blocks[store->block_count - 1][store->tail_used++];
    }
    *slot = *disposition;
    store->count++;
    return slot;
}

void pinnix_analysis_prepare_entities(pinnix_analysis *analysis, bool keep_runs) {
    if (!analysis) return;
    // Shares the list's items instead of copying them, so call this once the list is complete:
    // growth that moves the items would leave entities pointing at the old place.
    analysis->entities = analysis->entity_list.items;
    analysis->entity_count = analysis->entity_list.count;
    free_kept_runs(analysis);
    if (!keep_runs || analysis->entity_count == 0 || analysis->entity_count > SIZE_MAX / sizeof(flexproc_entity_run *))
        return;
    // Zeroed so that free_kept_runs skips slots never filled. A failed allocation is not reported;
    // kept_runs stays null and the slot count 0.
    analysis->kept_runs =
        static_cast<flexproc_entity_run **>(calloc(analysis->entity_count, sizeof(flexproc_entity_run *)));
    if (analysis->kept_runs) analysis->kept_run_count = analysis->entity_count;
}
