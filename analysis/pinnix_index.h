#pragma once
// The analysis index: every signature of one analysis stored once per engine and hash text,
// counted, at an address that stays fixed until the index is destroyed; and the content
// categories that rule scripts applied to the message.
// - Equal signatures have the same engine and bytewise-equal hash texts. The first one is
//   copied (hash, source and extra into arenas, a capture inside the source re-pointed into
//   the copy, any other capture emptied, the verdict pointer kept); later ones only count.
// - Lookups walk one prefix tree per engine; any byte may appear in a hash.
// - Queries (pinnix_analysis_scope) skip and do not count records whose error byte is set
//   unless include_errors is true; engine filters compare the engine id. Text comparisons are
//   ASCII-caseless except for_each_with_extra (bytewise). A null predicate or callback matches
//   nothing.
// - Category lists hold pointers only (the categories belong to the scripts' registry).
// - Nothing here locks; one analysis is used by one thread at a time.

#include <cstddef>
#include <cstdint>

#include "analysis/pinnix_analysis.h"
#include "analysis/pinnix_registry.h"
#include "foundation/vq_arena.h"
#include "foundation/vq_list.h"
#include "foundation/vq_string.h"

typedef bool (*pinnix_signature_fn)(const pinnix_signature *signature, void *user);

class pinnix_analysis_scope {
  public:
    pinnix_analysis_scope() = default;
    pinnix_analysis_scope(const pinnix_analysis_scope &) = delete;
    pinnix_analysis_scope &operator=(const pinnix_analysis_scope &) = delete;
    virtual ~pinnix_analysis_scope() = default;

    virtual uint64_t count(uint32_t engine, bool include_errors) const = 0;
    virtual uint64_t total(bool include_errors) const = 0;
    virtual uint64_t count_by_extra(uint32_t engine, const vq_string *extra, bool include_errors) const = 0;
    virtual uint64_t count_if(uint32_t engine, pinnix_signature_fn predicate, void *user,
                              bool include_errors) const = 0;
    // The n-th (from 0) in storing order, null past the end.
    virtual pinnix_signature *get(uint32_t engine, uint64_t n, bool include_errors) const = 0;
    virtual pinnix_signature *get_any(uint64_t n, bool include_errors) const = 0;
    virtual pinnix_signature *find_by_source(uint32_t engine, const vq_string *source,
                                             bool include_errors) const = 0;
    virtual pinnix_signature *find_by_extra(uint32_t engine, const vq_string *extra,
                                            bool include_errors) const = 0;
    virtual pinnix_signature *find_if(uint32_t engine, pinnix_signature_fn predicate, void *user,
                                      bool include_errors) const = 0;
    // False as soon as fn answers false, else true.
    virtual bool for_each(uint32_t engine, pinnix_signature_fn fn, void *user, bool include_errors) const = 0;
    virtual bool for_each_with_extra(uint32_t engine, const vq_string *extra, pinnix_signature_fn fn,
                                     void *user, bool include_errors) const = 0;
};

// Records of the store: blocks of 256, found through chained directory pages of 255 blocks.
struct pinnix_signature_page {
    pinnix_signature_page *next;
    uint32_t count;
    pinnix_signature *blocks[255];
};

// A tree node. The label is a view into a stored hash and holds the node's whole key piece,
// including the byte that selected it; children sharing a slot are chained through next.
struct pinnix_index_node {
    vq_string label;
    uint64_t value;         // 1-based position in the stored list, 0 = none
    uint32_t children[64];  // 1-based node indices, 0 = none
    uint32_t next;          // the next child in the same slot of the parent
};

class pinnix_analysis_index final : public pinnix_analysis_scope {
  public:
    // Stored signatures in the order they were first stored; 32 at the first store, doubling.
    pinnix_signature **stored = nullptr;
    uint64_t stored_count = 0;
    uint64_t stored_capacity = 0;

    uint32_t roots[PINNIX_ENGINE_COUNT] = {};  // by engine ordinal
    pinnix_index_node *nodes = nullptr;        // node i is nodes[i - 1]
    uint64_t node_count = 0;
    uint64_t node_capacity = 0;  // 16 at first, doubling, at most 2^32 - 1

    // Per engine ordinal, the engine's stored signatures in storing order.
    List<pinnix_signature *, 64> by_engine[PINNIX_ENGINE_COUNT];

    pinnix_signature_page *pages = nullptr;  // first page; null until the first record
    pinnix_signature_page *last_page = nullptr;
    uint32_t block_used = 0;  // records taken from the newest block
    vq_arena hashes;
    vq_arena sources;
    vq_arena extras;

    List<pinnix_content_category *, 64> categories;
    pinnix_category_view category_view = {nullptr, 0};

    ~pinnix_analysis_index() override;

    uint64_t count(uint32_t engine, bool include_errors) const override;
    uint64_t total(bool include_errors) const override;
    uint64_t count_by_extra(uint32_t engine, const vq_string *extra, bool include_errors) const override;
    uint64_t count_if(uint32_t engine, pinnix_signature_fn predicate, void *user,
                      bool include_errors) const override;
    pinnix_signature *get(uint32_t engine, uint64_t n, bool include_errors) const override;
    pinnix_signature *get_any(uint64_t n, bool include_errors) const override;
    pinnix_signature *find_by_source(uint32_t engine, const vq_string *source,
                                     bool include_errors) const override;
    pinnix_signature *find_by_extra(uint32_t engine, const vq_string *extra,
                                    bool include_errors) const override;
    pinnix_signature *find_if(uint32_t engine, pinnix_signature_fn predicate, void *user,
                              bool include_errors) const override;
    bool for_each(uint32_t engine, pinnix_signature_fn fn, void *user, bool include_errors) const override;
    bool for_each_with_extra(uint32_t engine, const vq_string *extra, pinnix_signature_fn fn, void *user,
                             bool include_errors) const override;

  private:
    pinnix_analysis_index();
    friend pinnix_analysis_index *pinnix_analysis_index_new();
};

// An empty index (its store is allocated with the first record); null when memory runs out.
// Destroy it with delete (or through the scope's virtual destructor).
pinnix_analysis_index *pinnix_analysis_index_new();

// Stores the signature (or counts it again) and hands out the stored record and whether this
// was its first occurrence. False for null arguments, an engine id without a descriptor, or
// no memory (nothing changes then).
bool pinnix_analysis_index_store(pinnix_analysis_index *index, pinnix_entity *entity,
                                 const pinnix_signature *signature, pinnix_signature **stored, bool *first);

// True when added or already present; false for null arguments or no memory.
bool pinnix_analysis_index_add_category(pinnix_analysis_index *index, pinnix_content_category *category);
// Removes one category (false when absent) or, for null, all; the remaining count goes to
// *remaining when asked for (also after a false answer).
bool pinnix_analysis_index_remove_category(pinnix_analysis_index *index, pinnix_content_category *category,
                                           uint64_t *remaining);
