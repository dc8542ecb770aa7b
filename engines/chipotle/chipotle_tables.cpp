// The cdfv1 reader and the table set: headers, entries, quoting, versions and the commit rules.
// The Lua side of the tables (lookups, keys, the cdf library) is in chipotle_cdf_lua.cpp.

#include "engines/chipotle/chipotle_tables.h"

#include <cstdlib>
#include <cstring>
#include <new>

// State of one load, made by chipotle_import_cdf and handed to each step. A non-null current takes
// the entry lines; with current null, skipping decides whether an entry line is passed over or is
// a fault.
struct chipotle_cdf_parse {
    chipotle_tables *tables;
    ChipotleDataTable *current;  // not yet owned by the set
    chipotle_cdf_error_cb on_error;
    void *user;
    bool skipping;  // entries of an unsupported version are passed over
    vq_string line;
    uint64_t line_number;
    char *scratch;  // unescaping buffer, reused for every quoted text
    size_t scratch_size;
};

namespace {

// The cast keeps bytes from 0x80 up from turning into negative indexes where char is signed.
bool is_space(char c) {
    return (vq_ctype[static_cast<unsigned char>(c)] & VQ_CTYPE_SPACE) != 0;
}

// Returns false in each case, so a caller can report and fail in one return statement.
bool report_line(chipotle_cdf_parse *st, const char *message, const vq_string *item, uint64_t line_number,
                 vq_string line) {
    if (st->on_error != nullptr) st->on_error(message, item, line_number, line, st->user);
    return false;
}

// For faults in the line being read; commit calls report_line instead, because its fault belongs
// to an earlier header.
bool report(chipotle_cdf_parse *st, const char *message, const vq_string *item) {
    return report_line(st, message, item, st->line_number, st->line);
}

// The quoted text opened at quote, up to end: a view when it holds no escape, else an arena copy
// with the escapes decoded. *after = the byte after the closing quote.
bool unquote(chipotle_cdf_parse *st, const char *quote, const char *end, vq_string *out, const char **after) {
    const char *p = quote + 1;
    bool escaped = false;
    while (p < end) {
        // Stepping over two bytes keeps an escaped quote from closing the text. A backslash that
        // is the last byte before end has nothing to escape and is passed as a plain byte, so the
        // text ends as unmatched.
        if (*p == '\\' && end - p > 1) {
            escaped = true;
            p += 2;
            continue;
        }
        if (*p == '"') break;
        ++p;
    }
    if (p >= end) {
        vq_string item{quote, 1};
        return report(st, "unmatched quote", &item);
    }
    *after = p + 1;
    const char *first = quote + 1;
    size_t n = static_cast<size_t>(p - first);
    if (!escaped) {
        *out = {first, n};
        return true;
    }
    // Decoding can only shorten the text, so n bytes are enough: the four bytes a\"b become the
    // three bytes a"b.
    if (st->scratch_size < n) {
        char *grown = static_cast<char *>(realloc(st->scratch, n));
        // realloc leaves the old buffer alone when it fails; it stays in st->scratch and is freed
        // at the end of the load.
        if (grown == nullptr) return false;
        st->scratch = grown;
        st->scratch_size = n;
    }
    size_t len = 0;
    for (const char *q = first; q < p; ++q) {
        char c = *q;
        if (c == '\\' && q + 1 < p) {
            c = *++q;
            if (c == '0') c = '\0';
            else if (c == 'n') c = '\n';
            else if (c == 'r') c = '\r';
            else if (c == 't') c = '\t';
        }
        st->scratch[len++] = c;
    }
    vq_string decoded{st->scratch, len};
    // The scratch buffer is overwritten by the next escaped text, so the result has to move to the
    // arena, which lives as long as the set.
    return vq_arena_dup(&st->tables->arena, &decoded, out);
}

// head = before the first c (the whole of s without one), tail = after it; both keep their place in
// the line even when empty, so an empty item still points into it.
bool split_first(vq_string s, char c, vq_string *head, vq_string *tail) {
    const char *hit = s.len != 0 ? static_cast<const char *>(memchr(s.data, c, s.len)) : nullptr;
    if (hit == nullptr) {
        *head = s;
        *tail = {s.data + s.len, 0};
        return false;
    }
    *head = {s.data, static_cast<size_t>(hit - s.data)};
    *tail = {hit + 1, s.len - head->len - 1};
    return true;
}

// Where name belongs in the sorted name list; true when a table of that name is there.
bool name_position(const chipotle_tables *tables, vq_string name, size_t *pos) {
    // Halves the range [lo, hi) until it is empty; lo is then the first name greater than the
    // wanted one. With a, c, e and the name d: mid 1 gives lo 2, mid 2 gives hi 2, so pos is 2.
    size_t lo = 0, hi = tables->by_name.count;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        int c = vq_string_compare(&tables->by_name.items[mid]->name, &name);
        if (c == 0) {
            *pos = mid;
            return true;
        }
        if (c < 0) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    *pos = lo;
    return false;
}

// The append only makes room at the end. Inserting d at 2 into a, c, e gives count 4, one item (e)
// moves to slot 3, and d goes into slot 2. A pointer is held here without ownership.
bool insert_name(chipotle_tables *tables, size_t pos, const ChipotleDataTable *table) {
    auto &list = tables->by_name;
    if (!list.append(table)) return false;
    memmove(static_cast<void *>(list.items + pos + 1), list.items + pos, (list.count - 1 - pos) * sizeof *list.items);
    list.items[pos] = table;
    return true;
}

// Hands the current table to the set, replacing an older version of the same name.
bool commit(chipotle_cdf_parse *st) {
    // Clearing current first means the table is freed once: from here on this function or the
    // owned list disposes of it, and the delete at the end of chipotle_import_cdf finds null.
    ChipotleDataTable *table = st->current;
    st->current = nullptr;
    chipotle_tables *tables = st->tables;
    size_t pos = 0;
    if (!name_position(tables, table->name, &pos)) {
        // append_owned deletes the table when it fails; once owned, the set frees it
        return tables->owned.append_owned(table) && insert_name(tables, pos, table);
    }
    const ChipotleDataTable *old = tables->by_name.items[pos];
    // The current line is by now the next header or the last line of the text, so the report uses
    // the header kept in the table.
    if (old->version == table->version) {
        report_line(st, "duplicate table name", &table->name, table->header_line_number, table->header_line);
        delete table;
        return false;
    }
    // An older version is dropped without a report, whichever order the two come in. Its entries
    // were parsed by then, so a fault in them has already failed the load.
    if (old->version > table->version) {
        delete table;
        return true;
    }
    // Taking ownership of the new table comes first: if that fails, the old one is still in both
    // lists.
    if (!tables->owned.append_owned(table)) return false;
    // The owned list is in order of acceptance, so the old table is found by its pointer and not
    // by the name position.
    for (size_t i = 0; i < tables->owned.count; ++i) {
        if (tables->owned.items[i] == old) {
            tables->owned.remove(i);
            break;
        }
    }
    // Both tables have the same name, so reusing the slot keeps the list sorted. The slot must not
    // keep the pointer just taken out of the owned list.
    tables->by_name.set(pos, table);
    return true;
}

// A header line: commits the current table, then starts the new one (or skips an unsupported one).
bool begin_table(chipotle_cdf_parse *st) {
    // A table joins the set only when the next header or the end of the text shows it is complete.
    // Afterwards current is null, which the skipping case below depends on.
    if (st->current != nullptr && !commit(st)) return false;
    st->skipping = false;
    vq_string rest{st->line.data + 1, st->line.len - 1};
    uint32_t version = 0;
    vq_string name = rest, key_type{}, value_type{};
    vq_string indicator{}, after{};
    // With "/1:x,cidr=raw" the indicator is "1", the name "x", the key type "cidr" and the value
    // type "raw". Without a colon the version stays 0 and everything after the slash, untrimmed,
    // is the name.
    if (split_first(rest, ':', &indicator, &after)) {
        if (!vq_string_to_uint(&indicator, &version))
            return report(st, "version indicator not a parsable number", &indicator);
        if (version == 0) return report(st, "earliest recognized version is 1", &indicator);
        // The rest of such a header is not checked, so a later format may put other things there.
        if (version > 1) {
            st->skipping = true;
            return true;
        }
        vq_string option{};
        if (split_first(after, ',', &name, &option)) split_first(option, '=', &key_type, &value_type);
        vq_string_trim(&name);
        vq_string_trim(&key_type);
        vq_string_trim(&value_type);
    }
    if (!vq_string_is_word(&name)) return report(st, "lexically invalid table name", &name);
    // an empty type counts as none given
    if (value_type.len != 0 && !vq_string_equal_cstr_nocase(&value_type, "raw"))
        return report(st, "unrecognized value type", &name);
    ChipotleDataTable *table = nullptr;
    bool ready = false;
    if (key_type.len == 0 || vq_string_equal_cstr_nocase(&key_type, "hash")) {
        auto *hash = new (std::nothrow) ChipotleHashTable();
        ready = hash != nullptr && hash->init();
        table = hash;
    } else if (vq_string_equal_cstr_nocase(&key_type, "cidr")) {
        auto *cidr = new (std::nothrow) ChipotleCIDRTable();
        ready = cidr != nullptr && cidr->init();
        table = cidr;
    } else {
        return report(st, "unrecognized key type", &key_type);
    }
    // A failed allocation and a failed init both end here; deleting null does nothing.
    if (!ready) {
        delete table;
        return false;
    }
    // The name and header line are views into the set's text copy, so they need no freeing of
    // their own.
    table->name = name;
    table->version = version;
    table->header_line = st->line;
    table->header_line_number = st->line_number;
    st->current = table;
    return true;
}

// The markers count only as the first byte: " /x" with a leading space is an entry line. A version
// 1 key that starts with # or / can be written in quotes.
bool read_line(chipotle_cdf_parse *st) {
    vq_string line = st->line;
    if (vq_string_is_blank(&line) || line.data[0] == '#') return true;
    if (line.data[0] == '/') return begin_table(st);
    if (st->current == nullptr) {
        if (st->skipping) return true;
        return report(st, "entry line outside table context", &line);
    }
    size_t index = 0;
    vq_string key{}, value{};
    // parse_entry runs first because add stores the index of the appended entry. If add fails, the
    // entry remains without a registered key, but the whole set is then thrown away.
    return st->current->parse_entry(line, &index, &key, &value, st) && st->current->add(index, key, st);
}

}  // namespace

// ---- Tables ----

bool ChipotleDataTable::parse_entry(vq_string line, size_t *index, vq_string *key, vq_string *value,
                                    chipotle_cdf_parse *st) {
    // Quotes have a meaning in version 1 only: "a"=b has the key a there, but in version 0 the
    // quotes are part of the key. An unquoted key is not trimmed in either version, so a = b has
    // the key "a" plus a space.
    const char *p = line.data;
    const char *end = line.data + line.len;
    vq_string k{}, v{};
    if (version == 1 && line.len > 0 && *p == '"') {
        const char *after = nullptr;
        if (!unquote(st, p, end, &k, &after)) return false;
        while (after < end && is_space(*after)) ++after;
        if (after < end) {
            if (*after != '=') {
                // The empty item marks the place of the fault in the line.
                vq_string item{after, 0};
                return report(st, "expected '=' key-value delimiter", &item);
            }
            // A value pointer is set even if nothing follows the equals sign; this tells an empty
            // value from a missing one.
            v = {after + 1, static_cast<size_t>(end - after - 1)};
        }
    } else {
        // The first equals sign splits the line, so a=b=c gives the key a and the value b=c.
        const char *eq = static_cast<const char *>(memchr(p, '=', line.len));
        if (eq != nullptr) {
            k = {p, static_cast<size_t>(eq - p)};
            v = {eq + 1, static_cast<size_t>(end - eq - 1)};
        } else {
            k = line;
        }
    }
    // Version 0 values keep their outer blanks and quotes as written. The test on data passes over
    // entries without a value.
    if (version == 1 && v.data != nullptr) {
        vq_string_trim(&v);
        if (v.len > 0 && v.data[0] == '"') {
            const char *vend = v.data + v.len;
            const char *after = nullptr;
            vq_string unquoted{};
            if (!unquote(st, v.data, vend, &unquoted, &after)) return false;
            while (after < vend && is_space(*after)) ++after;
            if (after < vend) {
                vq_string item{after, 0};
                return report(st, "data not allowed after end of quoted value", &item);
            }
            v = unquoted;
        }
    }
    if (!entries.append(Entry{line, k, v, st->line_number})) return false;
    *index = entries.count - 1;
    *key = k;
    *value = v;
    return true;
}

ChipotleHashTable::~ChipotleHashTable() {
    vq_hashtable_free(&table);
}

bool ChipotleHashTable::init() {
    // The table stores a 32-bit entry index for each key, which is why add refuses an index above
    // UINT32_MAX.
    return vq_hashtable_init(&table, sizeof(uint32_t), CHIPOTLE_HASH_KEY_MAX, 0, nullptr) == VQ_HT_OK;
}

bool ChipotleHashTable::add(size_t index, vq_string key, chipotle_cdf_parse *st) {
    uint32_t value = static_cast<uint32_t>(index);
    // The index test comes before the insert, so a value cut short by the cast is not stored.
    if (index > UINT32_MAX || key.data == nullptr ||
        vq_hashtable_insert(&table, key.data, key.len, &value) != VQ_HT_OK)
        return report(st, "could not add entry to hash table", nullptr);
    return true;
}

ChipotleCIDRTable::~ChipotleCIDRTable() {
    vq_ipset_free(&set);
}

bool ChipotleCIDRTable::init() {
    return vq_ipset_init(&set) == VQ_HT_OK;
}

// Entry 0 is stored as 1, so a stored 0 does not name an entry. The bound on index keeps index + 1
// within int32_t. A result other than VQ_IPSET_ADDED fails the load, whereas chipotle_import_esp
// fails only on VQ_IPSET_REFUSED.
bool ChipotleCIDRTable::add(size_t index, vq_string key, chipotle_cdf_parse *st) {
    // the value {first: index + 1, second: 0}; the set takes `second` before `first`
    if (index >= static_cast<size_t>(INT32_MAX) || key.data == nullptr ||
        vq_ipset_add_values(&set, key.data, key.len, 0, static_cast<int32_t>(index + 1)) != VQ_IPSET_ADDED)
        return report(st, "malformed cidr", &key);
    return true;
}

// The index is left as it was, so a caller must test the result before using it.
bool ChipotleNullTable::lookup(lua_State *, int, bool, size_t *) const {
    return false;
}

bool ChipotleNullTable::add(size_t, vq_string, chipotle_cdf_parse *) {
    return false;
}

namespace {
const ChipotleNullTable null_table;
}

const ChipotleDataTable *chipotle_null_table() {
    return &null_table;
}

// ---- The set ----

chipotle_tables *chipotle_import_cdf(vq_string text, chipotle_cdf_error_cb on_error, void *user) {
    auto *tables = new (std::nothrow) chipotle_tables();
    if (tables == nullptr) return nullptr;
    // Done before the first step that can fail, because chipotle_tables_free releases the arena on
    // each failure path.
    vq_arena_init(&tables->arena);
    // Asking for at least one byte makes a null result mean failure, even for an empty text.
    char *copy = static_cast<char *>(malloc(text.len != 0 ? text.len : 1));
    if (copy == nullptr) {
        chipotle_tables_free(tables);
        return nullptr;
    }
    if (text.len != 0) memcpy(copy, text.data, text.len);
    tables->text = {copy, text.len};

    chipotle_cdf_parse st{tables, nullptr, on_error, user, false, {}, 0, nullptr, 0};
    const char *p = copy;
    const char *last = copy + text.len;
    bool ok = true;
    while (ok && p < last) {
        const char *line_end = nullptr;
        const char *next = vq_line_next(p, last, &line_end);
        st.line = {p, static_cast<size_t>(line_end - p)};
        ++st.line_number;
        ok = read_line(&st);
        p = next;
    }
    // The last table has no header after it to trigger its commit.
    if (ok && st.current != nullptr) ok = commit(&st);
    delete st.current;  // a table that failed before its commit
    free(st.scratch);
    if (!ok) {
        chipotle_tables_free(tables);
        return nullptr;
    }
    return tables;
}

void chipotle_tables_free(chipotle_tables *tables) {
    if (tables == nullptr) return;
    // The view is const, but its bytes were allocated by chipotle_import_cdf and belong to the
    // set; free accepts the null left by a failed copy.
    free(const_cast<char *>(tables->text.data));
    vq_arena_free(&tables->arena);
    // Deletes the tables through the owned list; by_name only borrows them.
    delete tables;
}

// The result belongs to the set and is valid until chipotle_tables_free.
const ChipotleDataTable *chipotle_tables_find(const chipotle_tables *tables, vq_string name) {
    if (tables == nullptr) return nullptr;
    size_t pos = 0;
    return name_position(tables, name, &pos) ? tables->by_name.items[pos] : nullptr;
}
