// The loader's statistics link: counters named by their report text, added or set through the
// reporting services while the loader is initialised and the statistics have not stopped.
#include <cstring>

#include "scoring/scoring_services.h"
#include "updates/hs_loader.h"
#include "updates/hs_loader_services.h"

namespace {

// Ties a report text to its counter number. The text is the key and is compared byte for byte, so
// rewording a row without rewording the strings callers pass makes those counts vanish silently.
struct counter_row {
    uint32_t number;
    const char *name;
};

// The numbered counters the loader counts or sets.
constexpr counter_row kCounters[] = {
    {2, "successful complete signature micro-update downloads from network"},
    {3, "failed complete signature micro-update downloads from network"},
    {4, "successful incremental signature micro-update downloads from network"},
    {5, "failed incremental signature micro-update downloads from network"},
    {6, "successful complete signature micro-update downloads from disk"},
    {7, "failed complete signature micro-update downloads from disk"},
    {8, "successful incremental signature micro-update downloads from disk"},
    {9, "failed incremental signature micro-update downloads from disk"},
    {10, "failed micro-update serial number downloads from network"},
    {11, "successful sig-gen micro-update file downloads from network"},
    {12, "failed sig-gen micro-update file downloads from network"},
    {13, "successful sig-gen micro-update file downloads from disk"},
    {14, "failed sig-gen micro-update file downloads from disk"},
    {15, "successful other micro-update file downloads from network"},
    {16, "failed other micro-update file downloads from network"},
    {17, "successful other micro-update file downloads from disk"},
    {18, "failed other micro-update file downloads from disk"},
    {31, "duration of last complete signatures micro-update download"},
    {32, "average duration of last incremental signatures micro-update download over last hour"},
    {33, "maximum duration of last incremental signatures micro-update download over last hour"},
    {34, "duration of last incremental signatures micro-update download"},
    {35, "failed decoding or parsing checksum file"},
};

// Runs fn with the counter's number while counting is on; an unknown name counts nothing.
template <typename Fn>
void while_counting(const char *name, Fn fn) {
    // The flag is tested before the record and its lock are touched, so calls outside the loader's
    // initialised period return at once.
    if (!name || !hs_loader_state()->loader_initialised.load(std::memory_order_acquire)) return;
    for (const counter_row &row : kCounters) {
        if (strcmp(row.name, name) != 0) continue;
        hs_loader *l = hs_loader_get();
        // The lock is held across fn, not just the test. hs_loader_stop_counting needs it for
        // writing, so it waits for a count in progress, and later calls see the statistics
        // stopped.
        vq_rwmutex_rdlock(&l->stats_stopped_lock);
        if (!l->stats_stopped) fn(row.number);
        vq_rwmutex_unlock(&l->stats_stopped_lock);
        // The first match ends the search, so fn runs at most once per call, even if a text were
        // listed twice.
        return;
    }
}

}  // namespace

// Looks only at the table, so it answers whether or not counting is on. 0 can stand for an unknown
// or null text because no row uses that number; a new row must not use it either.
uint32_t hs_loader_counter_number(const char *name) {
    if (name)
        for (const counter_row &row : kCounters)
            if (strcmp(row.name, name) == 0) return row.number;
    return 0;
}

// For example, "failed decoding or parsing checksum file" with an amount of 1 adds 1 to counter
// 35.
void hs_loader_count(const char *counter, uint32_t amount) {
    while_counting(counter, [amount](uint32_t number) { scoring_stats_counter_add(number, amount); });
}

// Shares the lookup and the conditions of hs_loader_count; only the final call differs, giving a
// value instead of an amount to add.
void hs_loader_stats_set(const char *name, uint32_t value) {
    while_counting(name, [value](uint32_t number) { hs_loader_stats_counter_set(number, value); });
}
