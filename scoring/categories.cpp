// The category description exports: names from the category table of the store in force,
// one acquired store per call.
#include <cstdlib>
#include <cstring>

#include "foundation/vq_safestr.h"
#include "include/tarvik.h"
#include "scoring/hotset/hotset_db.h"

namespace {

char *copy_name(const vq_string &name) {
    return vq_strndup(name.data ? name.data : "", name.len);
}

void free_names(char **names, uint64_t count) {
    if (!names) return;
    for (uint64_t i = 0; i < count; ++i) free(names[i]);
    free(names);
}

}  // namespace

int VQ_Tarv_DescribeCategory(int category, unsigned subcategory, char **category_name,
                             char **subcategory_name) {
    if (category < 0) return 1;
    hotset_store *store = hotset_acquire(hotset_db_global());
    const hotset_category_t *c = hotset_category_by_number(store, static_cast<uint32_t>(category));
    const hotset_subcategory_t *s =
        c ? hotset_subcategory_by_number(store, static_cast<uint32_t>(category), subcategory) : nullptr;
    int rc = 1;
    if (c && s) {
        char *cn = copy_name(c->desc.name);
        char *sn = copy_name(s->name);
        if (cn && sn) {
            if (category_name) {
                *category_name = cn;
                cn = nullptr;
            }
            if (subcategory_name) {
                *subcategory_name = sn;
                sn = nullptr;
            }
            rc = 0;
        }
        free(cn);
        free(sn);
    }
    hotset_release(store);
    return rc;
}

int VQ_Tarv_Describe_Categories(char ***names, int *count) {
    hotset_store *store = hotset_acquire(hotset_db_global());
    const hotset_category_t *categories = nullptr;
    uint64_t n = 0;
    hotset_categories(store, &categories, &n, nullptr, nullptr);
    int rc = 0;
    char **out = nullptr;
    if (n > INT32_MAX) {
        rc = 1;
    } else if (n && names) {
        out = static_cast<char **>(calloc(n, sizeof(char *)));
        for (uint64_t i = 0; out && i < n; ++i) {
            out[i] = copy_name(categories[i].desc.name);
            if (!out[i]) {
                free_names(out, i);
                out = nullptr;
            }
        }
        if (!out) rc = 1;
    }
    if (rc == 0) {
        if (names) *names = out;
        if (count) *count = static_cast<int>(n);
    }
    hotset_release(store);
    return rc;
}

int VQ_Tarv_Describe_Sub_Categories(int category, char ***names, int *count) {
    if (category < 0) return 1;
    hotset_store *store = hotset_acquire(hotset_db_global());
    const hotset_category_t *c = hotset_category_by_number(store, static_cast<uint32_t>(category));
    int rc = c ? 0 : 1;
    char **out = nullptr;
    uint64_t n = 0;
    if (c) {
        // The slice lists the sub-categories by ascending number; empty slots are skipped.
        const hotset_category_table_t *t = store->categories;
        for (uint64_t k = 0; k < c->subs_by_number_size; ++k)
            if (c->subs_by_number + k < t->sub_index_size &&
                t->sub_index[c->subs_by_number + k] != HOTSET_NONE)
                ++n;
        if (n > INT32_MAX) {
            rc = 1;
        } else if (n && names) {
            out = static_cast<char **>(calloc(n, sizeof(char *)));
            uint64_t i = 0;
            for (uint64_t k = 0; out && k < c->subs_by_number_size && i < n; ++k) {
                uint64_t at = c->subs_by_number + k;
                if (at >= t->sub_index_size || t->sub_index[at] == HOTSET_NONE) continue;
                out[i] = copy_name(t->subcategories[t->sub_index[at]].name);
                if (!out[i]) {
                    free_names(out, i);
                    out = nullptr;
                    break;
                }
                ++i;
            }
            if (!out) rc = 1;
        }
    }
    if (rc == 0) {
        if (names) *names = out;
        if (count) *count = static_cast<int>(n);
    }
    hotset_release(store);
    return rc;
}

void VQ_Tarv_Free_Category_Descs(char **names, unsigned count) {
    free_names(names, count);
}
