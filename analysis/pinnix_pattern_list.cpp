/*
 * Keeps a growable list of patterns, each either a plain name or a caseless regex, and tells
 * whether a given name matches one of them. An entry holds its own copy of the text, and a null
 * regex pointer is what marks it as a plain name; copying, visiting and matching all branch on
 * that. Adding appends at the end, so visiting and matching run in the order of addition. Freeing
 * the list releases the texts, the regexes, the array and the list itself.
 */
#include "analysis/pinnix_pattern_list.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr uint64_t kFirstCapacity = 32;

vq_regex *compile_caseless(const vq_string *pattern, vq_regex_error *error) {
    vq_regex_options options;
    vq_regex_options_init(&options);
    options.caseless = true;
    return vq_regex_compile_string(pattern, &options, error);
}

// Grows only when full: 0 to 32, then 64, 128 and so on. A failed realloc leaves items and
// capacity as they were, so the list stays usable.
bool ensure_room(pinnix_pattern_list *list) {
    if (list->count < list->capacity) return true;
    uint64_t cap = list->capacity ? list->capacity * 2 : kFirstCapacity;
    // The first test catches a doubling that wrapped around, the second a byte size that would not
    // fit size_t.
    if (cap < list->capacity || cap > SIZE_MAX / sizeof(pinnix_pattern_entry)) return false;
    void *grown = realloc(list->items, static_cast<size_t>(cap) * sizeof(pinnix_pattern_entry));
    if (!grown) return false;
    list->items = static_cast<pinnix_pattern_entry *>(grown);
    list->capacity = cap;
    return true;
}

// Takes over text and regex on success.
bool append(pinnix_pattern_list *list, vq_string text, vq_regex *regex) {
    if (!ensure_room(list)) return false;
    list->items[list->count++] = pinnix_pattern_entry{text, regex};
    return true;
}

}  // namespace

pinnix_pattern_list *pinnix_pattern_list_new() {
    return static_cast<pinnix_pattern_list *>(calloc(1, sizeof(pinnix_pattern_list)));
}

bool pinnix_pattern_list_add_name(pinnix_pattern_list *list, const vq_string *name) {
    if (!list || !name) return false;
    vq_string copy;
    if (!vq_string_dup_cstr(name, &copy)) return false;
    if (!append(list, copy, nullptr)) {
        free(const_cast<char *>(copy.data));
        return false;
    }
    return true;
}

bool pinnix_pattern_list_add_regex(pinnix_pattern_list *list, const vq_string *pattern,
                                   vq_regex_error *error) {
    // Cleared before the argument checks, so the caller never reads a stale error after an early
    // false.
    if (error) *error = vq_regex_error{nullptr, nullptr};
    if (!list || !pattern) return false;
    vq_string copy;
    if (!vq_string_dup_cstr(pattern, &copy)) return false;
    vq_regex *regex = compile_caseless(pattern, error);
    if (!regex || !append(list, copy, regex)) {
        // Reached with a null regex when compiling failed, or with a compiled one that the list
        // did not take over.
        vq_regex_free(regex);
        free(const_cast<char *>(copy.data));
        return false;
    }
    return true;
}

pinnix_pattern_list *pinnix_pattern_list_copy(const pinnix_pattern_list *list) {
    if (!list) return nullptr;
    pinnix_pattern_list *copy = pinnix_pattern_list_new();
    if (!copy || list->count == 0) return copy;
    if (list->count > SIZE_MAX / sizeof(pinnix_pattern_entry)) {
        free(copy);
        return nullptr;
    }
    copy->items = static_cast<pinnix_pattern_entry *>(
        malloc(static_cast<size_t>(list->count) * sizeof(pinnix_pattern_entry)));
    if (!copy->items) {
        free(copy);
        return nullptr;
    }
    // The copy has no spare room: with 5 entries, the next add grows it to 10.
    copy->capacity = list->count;
    for (uint64_t i = 0; i < list->count; ++i) {
        const pinnix_pattern_entry &from = list->items[i];
        pinnix_pattern_entry to{{nullptr, 0}, nullptr};
        bool ok = vq_string_dup_cstr(&from.text, &to.text);
        // Compiled anew from the text, because each list frees its own regexes; sharing the
        // pointer would free it twice.
        if (ok && from.regex) ok = (to.regex = compile_caseless(&from.text, nullptr)) != nullptr;
        if (!ok) {
            free(const_cast<char *>(to.text.data));
            // count covers only finished entries, so the uninitialised slots behind it are not
            // touched; the unfinished entry's text is therefore freed separately.
            pinnix_pattern_list_free(copy);
            return nullptr;
        }
        copy->items[copy->count++] = to;
    }
    return copy;
}

void pinnix_pattern_list_free(pinnix_pattern_list *list) {
    if (!list) return;
    for (uint64_t i = 0; i < list->count; ++i) {
        free(const_cast<char *>(list->items[i].text.data));
        vq_regex_free(list->items[i].regex);
    }
    free(list->items);
    free(list);
}

// An empty list gives true; false means a null argument or a visitor that stopped the loop.
bool pinnix_pattern_list_foreach(const pinnix_pattern_list *list, pinnix_pattern_fn fn, void *user) {
    if (!list || !fn) return false;
    for (uint64_t i = 0; i < list->count; ++i)
        if (!fn(&list->items[i], list->items[i].regex != nullptr, user)) return false;
    return true;
}

bool pinnix_pattern_list_match(const pinnix_pattern_list *list, const vq_string *name) {
    if (!list || !name) return false;
    for (uint64_t i = 0; i < list->count; ++i) {
        const pinnix_pattern_entry &e = list->items[i];
        if (e.regex ? vq_regex_match(e.regex, name, 0, 0, nullptr, nullptr, nullptr)
                    : vq_string_equal_nocase(&e.text, name))
            return true;
    }
    return false;
}
