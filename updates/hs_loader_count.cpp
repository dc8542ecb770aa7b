// Stand-ins of the loader's statistics link: the update code counts through them already.
#include "updates/hs_loader.h"

void hs_loader_count(const char *counter, uint32_t amount) {
    (void)counter;
    (void)amount;
}

void hs_loader_stats_set(const char *name, uint32_t value) {
    (void)name;
    (void)value;
}
