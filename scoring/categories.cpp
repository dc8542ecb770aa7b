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

// Hands out copies of n names, next() giving each in turn: 0 with the array (none when names is
// null or n is 0) and the count; 1, with nothing handed out, when n is too large or a copy fails.
template <typename Next>
int hand_out_names(uint64_t n, Next next, char ***names, int *count) {
    if (n > INT32_MAX) return 1;
    char **out = nullptr;
    if (n && names) {
        out = static_cast<char **>(calloc(n, sizeof(char *)));
        if (!out) return 1;
        for (uint64_t i = 0; i < n; ++i) {
            out[i] = copy_name(next());
            if (!out[i]) {
                free_names(out, i);
                return 1;
            }
        }
    }
    if (names) *names = out;
    if (count) *count = static_cast<int>(n);
    return 0;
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
    uint64_t i = 0;
    int rc = hand_out_names(
        n, [&]() -> const vq_string & { return categories[i++].desc.name; }, names, count);
    hotset_release(store);
    return rc;
}

int VQ_Tarv_Describe_Sub_Categories(int category, char ***names, int *count) {
    if (category < 0) return 1;
    hotset_store *store = hotset_acquire(hotset_db_global());
    const hotset_category_t *c = hotset_category_by_number(store, static_cast<uint32_t>(category));
    int rc = 1;
    if (c) {
        // The slice lists the sub-categories by ascending number; empty slots are skipped.
        const hotset_category_table_t *t = store->categories;
        auto filled = [&](uint64_t k) {
            uint64_t at = c->subs_by_number + k;
            return at < t->sub_index_size && t->sub_index[at] != HOTSET_NONE;
        };
        uint64_t n = 0;
        for (uint64_t k = 0; k < c->subs_by_number_size; ++k)
            if (filled(k)) ++n;
        uint64_t k = 0;
        auto next = [&]() -> const vq_string & {
            while (!filled(k)) ++k;
            return t->subcategories[t->sub_index[c->subs_by_number + k++]].name;
        };
        rc = hand_out_names(n, next, names, count);
    }
    hotset_release(store);
    return rc;
}

void VQ_Tarv_Free_Category_Descs(char **names, unsigned count) {
    free_names(names, count);
}
