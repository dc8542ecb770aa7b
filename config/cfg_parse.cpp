// The word parsers and the text setters declared in config/cfg_parse.h.
#include "config/cfg_parse.h"

#include <cstdlib>
#include <cstring>

#include "foundation/vq_safestr.h"
#include "foundation/vq_string.h"

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool word_is(const vq_string &w, const char *word) {
    return vq_string_equal_cstr_nocase(&w, word);
}

// Matches whole words, but looks only at the first character of a number: "10" gives 1 and "0x1"
// gives 0. A text of blanks only is not empty here: it trims to length 0, matches nothing and
// yields dflt with 1, whereas "" returns -1 and leaves *out alone.
int parse_word(const char *text, int *out, int dflt, bool tristate) {
    if (!text || !*text) return -1;
    const char *start = text;
    const char *end = text + std::strlen(text);
    while (start < end && is_blank(*start)) ++start;
    while (end > start && is_blank(end[-1])) --end;
    vq_string w{start, static_cast<size_t>(end - start)};
    int value;
    if (word_is(w, "y") || word_is(w, "yes") || word_is(w, "true") || (w.len && w.data[0] == '1')) {
        value = 1;
    } else if (word_is(w, "n") || word_is(w, "no") || word_is(w, "false") || (w.len && w.data[0] == '0')) {
        value = 0;
    } else if (tristate && word_is(w, "relaxed")) {
        value = 2;
    } else {
        if (out) *out = dflt;
        return 1;
    }
    if (out) *out = value;
    return 0;
}

// The index is the level that cfg_parse_level_name returns, so the order must stay: "error" is 3.
constexpr const char *kLevelNames[] = {"emergency", "alert",  "critical", "error",
                                       "warning",   "notice", "info",     "debug"};

}  // namespace

int cfg_parse_bool(const char *text, int *out, int dflt) {
    return parse_word(text, out, dflt, false);
}

int cfg_parse_tristate(const char *text, int *out, int dflt) {
    return parse_word(text, out, dflt, true);
}

bool cfg_parse_level_name(const char *text, int *out) {
    vq_string w;
    vq_string_from_cstr(&w, text);
    // A null text skips the loop and ends at the default 6, the index of "info".
    for (int level = 0; text && level < 8; ++level) {
        if (word_is(w, kLevelNames[level])) {
            if (out) *out = level;
            return true;
        }
    }
    if (out) *out = 6;
    return false;
}

const char *cfg_shown_text(const char *text) {
    if (!text) return "<null>";
    return *text ? text : "<empty>";
}

void cfg_set_str(char **field, const char *text) {
    if (!field) return;
    // The old value is freed before the copy is made, so text must not point into *field.
    std::free(*field);
    *field = text ? vq_strdup(text) : nullptr;
}

void cfg_take_str(char **field, char *text) {
    if (!field) {
        std::free(text);
        return;
    }
    // text must not be the pointer already held in *field, or the field would keep freed memory.
    std::free(*field);
    *field = text;
}

void cfg_free_str(char **field) {
    if (!field) return;
    std::free(*field);
    *field = nullptr;
}
