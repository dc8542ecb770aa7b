/*
 * Keeps a fixed table of counters behind one read-write lock. Each row has a kind that decides
 * which field is live: a 32-bit value, a 64-bit sum or an array indexed by engine number. Writers
 * go through write_row, which finds the row, takes the lock exclusively and runs a small change on
 * it; readers take the lock shared. An operation that does not fit the row's kind changes nothing,
 * and a read that does not fit gives 0. AS_counters_init must succeed before use, and
 * AS_counters_free must not overlap other calls.
 */
#include <cstdlib>
#include <cstring>

#include "scoring/outbreak/as_store.h"

namespace {

// By row number: 0 to 9 are single values, 10 and 11 are sums, 12 to 14 are per-engine arrays.
constexpr int32_t kKinds[AS_ROW_COUNT] = {
    AS_COUNTER_U32, AS_COUNTER_U32, AS_COUNTER_U32,     AS_COUNTER_U32,     AS_COUNTER_U32,
    AS_COUNTER_U32, AS_COUNTER_U32, AS_COUNTER_U32,     AS_COUNTER_U32,     AS_COUNTER_U32,
    AS_COUNTER_SUM, AS_COUNTER_SUM, AS_COUNTER_ENGINES, AS_COUNTER_ENGINES, AS_COUNTER_ENGINES,
};

// Runs before the lock is taken, which works because rows and row_count stay fixed between init
// and free.
AS_counter_row *row_of(AS_counters *table, int32_t row) {
    if (!table || !table->rows || row < 0 || row >= table->row_count) return nullptr;
    return &table->rows[row];
}

// Slot of the engine, the array grown to exactly that engine first; null when it cannot grow.
uint32_t *engine_slot(AS_counter_row *r, uint32_t engine) {
    // Word 0 of the array holds the highest engine number, so engine 0 has no slot.
    if (engine == 0 || !r->engines) return nullptr;
    if (engine > r->engines[0]) {
        auto *grown =
            static_cast<uint32_t *>(std::realloc(r->engines, (static_cast<size_t>(engine) + 1) * 4));
        if (!grown) return nullptr;
        // Clears only the new words. Growing from 3 to 5 gives six words, and words 4 and 5 are
        // zeroed. grown[0] still holds the old size here, so it must be updated afterwards.
        std::memset(grown + grown[0] + 1, 0, (static_cast<size_t>(engine) - grown[0]) * 4);
        grown[0] = engine;
        r->engines = grown;
    }
    return &r->engines[engine];
}

// The change runs with the lock held, so it must not call the table's public functions, which take
// the same lock.
template <typename F>
void write_row(AS_counters *table, int32_t row, F &&change) {
    AS_counter_row *r = row_of(table, row);
    if (!r) return;
    vq_rwmutex_wrlock(&table->lock);
    change(*r);
    vq_rwmutex_unlock(&table->lock);
}

void step(AS_counters *table, uint32_t engine, int32_t row, int delta) {
    write_row(table, row, [&](AS_counter_row &r) {
        switch (r.kind) {
            case AS_COUNTER_U32:
                // A delta of -1 becomes 4294967295 and takes one off by wrap-around; a decrement
                // at 0 therefore gives 4294967295.
                r.value += static_cast<uint32_t>(delta);
                break;
            case AS_COUNTER_SUM:
                // Widened with its sign first, so -1 takes one off the 64-bit sum; going through
                // uint32_t would add 4294967295 instead.
                r.sum += static_cast<uint64_t>(static_cast<int64_t>(delta));
                break;
            default:
                // The change is dropped when the engine is 0 or the array cannot grow.
                if (uint32_t *slot = engine_slot(&r, engine)) *slot += static_cast<uint32_t>(delta);
        }
    });
}

}  // namespace

bool AS_counters_init(AS_counters *table, uint32_t engine_size) {
    if (!table) return false;
    // Null rows mark a table without a live lock, so AS_counters_free does nothing after a failure
    // here.
    table->rows = nullptr;
    table->row_count = 0;
    if (!vq_rwmutex_init(&table->lock)) return false;
    table->rows = static_cast<AS_counter_row *>(std::calloc(AS_ROW_COUNT, sizeof(AS_counter_row)));
    if (!table->rows) {
        vq_rwmutex_destroy(&table->lock);
        return false;
    }
    // Set before the loop so that AS_counters_free can clean up a half-built table; calloc left
    // the engine pointers not yet reached null.
    table->row_count = AS_ROW_COUNT;
    for (int32_t i = 0; i < AS_ROW_COUNT; ++i) {
        table->rows[i].id = i;
        table->rows[i].kind = kKinds[i];
        if (kKinds[i] != AS_COUNTER_ENGINES) continue;
        // One word more than the engines, for the size in word 0.
        table->rows[i].engines = static_cast<uint32_t *>(std::calloc(engine_size + 1, 4));
        if (!table->rows[i].engines) {
            AS_counters_free(table);
            return false;
        }
        table->rows[i].engines[0] = engine_size;
    }
    return true;
}

// Nulling rows makes a second call do nothing, so the lock is destroyed only once.
void AS_counters_free(AS_counters *table) {
    if (!table || !table->rows) return;
    for (int32_t i = 0; i < table->row_count; ++i) std::free(table->rows[i].engines);
    std::free(table->rows);
    table->rows = nullptr;
    table->row_count = 0;
    vq_rwmutex_destroy(&table->lock);
}

void AS_counter_inc(AS_counters *table, uint32_t engine, int32_t row) {
    step(table, engine, row, 1);
}

void AS_counter_dec(AS_counters *table, uint32_t engine, int32_t row) {
    step(table, engine, row, -1);
}

void AS_counter_set(AS_counters *table, uint32_t engine, int32_t row, uint32_t value) {
    write_row(table, row, [&](AS_counter_row &r) {
        if (r.kind == AS_COUNTER_U32)
            r.value = value;
        else if (r.kind == AS_COUNTER_ENGINES)
            if (uint32_t *slot = engine_slot(&r, engine)) *slot = value;
    });
}

void AS_counter_add(AS_counters *table, int32_t row, uint64_t amount) {
    write_row(table, row, [&](AS_counter_row &r) {
        if (r.kind == AS_COUNTER_SUM) r.sum += amount;
    });
}

void AS_counter_max(AS_counters *table, int32_t row, uint32_t value) {
    write_row(table, row, [&](AS_counter_row &r) {
        if (r.kind == AS_COUNTER_U32 && value > r.value) r.value = value;
    });
}

// Raises one row to the value of another. Both values are read under the same exclusive lock, so
// the other row cannot change between the comparison and the copy.
void AS_counter_max_of(AS_counters *table, int32_t row, int32_t other) {
    AS_counter_row *o = row_of(table, other);
    if (!o) return;
    write_row(table, row, [&](AS_counter_row &r) {
        if (r.kind == AS_COUNTER_U32 && o->kind == AS_COUNTER_U32 && o->value > r.value) r.value = o->value;
    });
}

// An engine beyond the array reads as 0 and does not grow it, which is why the shared lock is
// enough.
uint32_t AS_counter_get(AS_counters *table, uint32_t engine, int32_t row) {
    AS_counter_row *r = row_of(table, row);
    if (!r) return 0;
    vq_rwmutex_rdlock(&table->lock);
    uint32_t v = 0;
    if (r->kind == AS_COUNTER_U32)
        v = r->value;
    else if (r->kind == AS_COUNTER_ENGINES && engine != 0 && r->engines && engine <= r->engines[0])
        v = r->engines[engine];
    vq_rwmutex_unlock(&table->lock);
    return v;
}

uint64_t AS_counter_get_sum(AS_counters *table, int32_t row) {
    AS_counter_row *r = row_of(table, row);
    if (!r) return 0;
    vq_rwmutex_rdlock(&table->lock);
    uint64_t v = r->kind == AS_COUNTER_SUM ? r->sum : 0;
    vq_rwmutex_unlock(&table->lock);
    return v;
}

uint32_t AS_counter_size(AS_counters *table, int32_t row) {
    AS_counter_row *r = row_of(table, row);
    if (!r) return 0;
    vq_rwmutex_rdlock(&table->lock);
    uint32_t v = r->kind == AS_COUNTER_ENGINES && r->engines ? r->engines[0] : 0;
    vq_rwmutex_unlock(&table->lock);
    return v;
}

void AS_counters_reset_period(AS_counters *table) {
    if (!table || !table->rows) return;
    // Rows 0 to 5 and row 12 are left out and keep their counts across periods.
    static constexpr int32_t kPeriod[] = {6, 7, 8, 9, 10, 11, 13, 14};
    // Held over the whole loop, so a reader never finds a single row half cleared.
    vq_rwmutex_wrlock(&table->lock);
    for (int32_t row : kPeriod) {
        if (row >= table->row_count) continue;
        AS_counter_row &r = table->rows[row];
        r.value = 0;
        r.sum = 0;
        // Starts at word 1 so the size survives: the array stays as large as it had grown and only
        // its counts return to 0.
        if (r.engines) std::memset(r.engines + 1, 0, static_cast<size_t>(r.engines[0]) * 4);
    }
    vq_rwmutex_unlock(&table->lock);
}
