/*
 * Builds a category table, finishes it and swaps it into the global hot-set, where it stays until
 * another swap replaces it. Each caller therefore installs the table it needs first.
 */
#pragma once
// Installs a category table in the process's hot-set for the scoring tests: categories 3
// "Spam" (sub-categories 1 "Bulk", 4 "Phish"), 7 "Virus" (sub-category 0 "Generic"), 9 "Empty".

#include <cstring>

#include "scoring/hotset/hotset_db.h"

namespace category_table {

inline bool install_categories(hotset_store *store, void *user) {
    return hotset_store_set_categories(store, static_cast<hotset_category_table_t *>(user));
}

inline vq_string sv(const char *s) {
    return vq_string{s, strlen(s)};
}

inline bool install(bool empty = false) {
    hotset_category_table_t *t = hotset_category_table_new();
    if (!t) return false;
    vq_string n;
    bool ok = true;
    if (!empty) {
        // Assigning to n gives the add call an address, which the temporary from sv() lacks. The
        // chain stops at the first refused add.
        ok = hotset_category_table_add(t, 3, &(n = sv("Spam"))) &&
             hotset_category_table_add(t, 7, &(n = sv("Virus"))) &&
             hotset_category_table_add(t, 9, &(n = sv("Empty"))) &&
             hotset_category_table_add_sub(t, 3, 4, &(n = sv("Phish"))) &&
             hotset_category_table_add_sub(t, 3, 1, &(n = sv("Bulk"))) &&
             hotset_category_table_add_sub(t, 7, 0, &(n = sv("Generic")));
    }
    ok = ok && hotset_category_table_finish(t);
    if (!ok) {
        // A table that failed never reaches the swap, so it is released here.
        hotset_category_table_release(t);
        return false;
    }
    return hotset_swap(hotset_db_global(), nullptr, install_categories, t);
}

}  // namespace category_table
