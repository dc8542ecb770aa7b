/*
 * Keeps a set of domain suffixes and a set of addresses in one store, and swaps in new content one
 * list at a time. Each import builds a separate set from the whole text and touches the store only
 * as its last step. The lookups take a null store as one with nothing in it. A store has to come
 * from chipotle_lists_new, because the imports and the free work on an initialised address set.
 */
#include "engines/chipotle/chipotle_lists.h"

#include <cstdlib>
#include <cstring>

chipotle_lists *chipotle_lists_new() {
    chipotle_lists *lists = static_cast<chipotle_lists *>(calloc(1, sizeof(chipotle_lists)));
    if (!lists) return nullptr;
    // calloc already leaves domains null, the state before a list is loaded; only the address set
    // needs setting up.
    if (vq_ipset_init(&lists->esp) != 0) {
        free(lists);
        return nullptr;
    }
    return lists;
}

void chipotle_lists_free(chipotle_lists *lists) {
    if (!lists) return;
    domain_suffix_set_free(lists->domains);
    vq_ipset_free(&lists->esp);
    free(lists);
}

bool chipotle_import_dpl(chipotle_lists *lists, vq_string text) {
    if (!lists || (!text.data && text.len)) return false;
    // the reader walks NUL-terminated lines; a NUL inside the text ends the list there
    char *copy = static_cast<char *>(malloc(text.len + 1));
    if (!copy) return false;
    if (text.len) memcpy(copy, text.data, text.len);
    copy[text.len] = '\0';
    domain_suffix_set *set = domain_suffix_set_new();
    bool ok = set && domain_suffix_set_add_lines(set, copy);
    free(copy);
    if (!ok) {
        domain_suffix_set_free(set);
        return false;
    }
    domain_suffix_set_freeze(set);
    domain_suffix_set_free(lists->domains);
    lists->domains = set;
    return true;
}

bool chipotle_import_esp(chipotle_lists *lists, vq_string text, chipotle_list_error_cb on_error, void *user) {
    if (!lists || (!text.data && text.len)) return false;
    vq_ipset set;
    if (vq_ipset_init(&set) != 0) return false;
    uint64_t number = 0;
    for (size_t at = 0; at < text.len;) {
        const char *start = text.data + at;
        const char *lf = static_cast<const char *>(memchr(start, '\n', text.len - at));
        size_t length = lf ? static_cast<size_t>(lf - start) : text.len - at;
        at += length + (lf ? 1 : 0);
        // Counted before the skips, so empty and comment lines count too.
        ++number;
        vq_string line{start, length};
        if (line.len && line.data[line.len - 1] == '\r') --line.len;
        if (line.len == 0 || line.data[0] == '#') continue;
        if (vq_ipset_add(&set, line.data, line.len) == VQ_IPSET_REFUSED) {
            if (on_error) on_error("malformed line", &line, number, line, user);
            vq_ipset_free(&set);
            return false;
        }
    }
    // After the swap the local set holds the previous addresses, so the free below releases those.
    vq_ipset_swap(&lists->esp, &set);
    vq_ipset_free(&set);
    return true;
}

pinnix_domain_suffix_set chipotle_lists_domains(const chipotle_lists *lists) {
    return dpl_suffix_set(lists ? lists->domains : nullptr);
}

bool chipotle_lists_esp_contains(const chipotle_lists *lists, const char *text, size_t length) {
    if (!lists || !text) return false;
    return vq_ipset_contains_family(&lists->esp, 0, text, length);
}
