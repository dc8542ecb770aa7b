/*
 * Turns update text into hot-set changes: chunks are cut into lines, lines are parsed into
 * entries, and the builder's handler either writes them into private engine tables or collects
 * them for later. A complete update then swaps its tables in whole, while an incremental one is
 * checked, sorted by engine and applied to the tables in force under their locks. Category text
 * takes its own path and ends in a swap too. A builder goes through new, feed, finish, then
 * install or apply, and free last; without finish, a last line that has no LF stays in the carry
 * buffer.
 */
#include "scoring/hotset/hotset_update.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "host/host_log.h"

namespace {

constexpr int kCodeDebug = 2001;
constexpr size_t kCarryStart = 1024;
constexpr uint64_t kEntriesStart = 4096;

void send(const hotset_parse_context *ctx, int32_t kind, const char *text, const vq_string *line,
          const vq_string *token) {
    if (!ctx->message) return;
    hotset_message m{kind, text};
    ctx->message(&m, line, token, ctx->message_user);
}

// Used while applying, when just the entry is at hand and not its source line, so the token is
// passed in place of the line as well.
void warn(hotset_message_fn fn, void *user, const char *text, const vq_string *token) {
    if (!fn) return;
    hotset_message m{HOTSET_MSG_WARNING, text};
    fn(&m, token, token, user);
}

// The whole text must be digits: from_chars stops at the first other character, so "12x" fails on
// the end check, and a value above 32 bits fails on ec.
bool parse_u32(const char *p, size_t n, uint32_t *out) {
    if (n == 0) return false;
    auto [end, ec] = std::from_chars(p, p + n, *out, 10);
    return ec == std::errc() && end == p + n;
}

bool parse_hex_address(const vq_string &s, uint32_t *out) {
    if (s.len < 1 || s.len > 8) return false;
    auto [end, ec] = std::from_chars(s.data, s.data + s.len, *out, 16);
    return ec == std::errc() && end == s.data + s.len;
}

// Judges one whole line of a chunk: CR dropped, empty and comment lines skipped.
bool take_line(const char *p, size_t n, const hotset_parse_context *ctx) {
    // The CR goes first so that a bare CRLF line counts as empty. A "#" marks a comment in the
    // first column alone; behind a blank it is parsed as an entry.
    if (n && p[n - 1] == '\r') n--;
    if (n == 0 || p[0] == '#') return true;
    vq_string line{p, n};
    return hotset_parse_entry(&line, ctx);
}

// An entry without signature bytes yields an empty string, so the table calls and listeners get a
// real pointer.
const char *signature_bytes(const hotset_entry_t *e) {
    return e->signature.data ? e->signature.data : "";
}

// Whether the tables can take the entry at all: an IPv4 entry always, others when their engine
// has a table and the signature fits it.
bool entry_fits(const hotset_entry_t *e) {
    if (e->ipv4) return true;
    // The sign is tested before the cast: an engine number above INT32_MAX in the file has become
    // negative by now and is refused here.
    if (e->engine < 0 || hotset_engine_slot_index(static_cast<uint32_t>(e->engine)) < 0) return false;
    return e->signature.len <= hotset_engine_signature_length(static_cast<uint32_t>(e->engine));
}

// Applies one entry to the tables (the caller holds the table's lock when others can see it).
// Warnings go to fn when given. False when the tables refuse the entry.
bool apply_entry(hotset_engine_tables_t *t, const hotset_entry_t *e, hotset_message_fn fn, void *user) {
    // An update is a removal followed by an insert, so the insert does not meet the old value. An
    // entry with no action field counts as an add.
    const bool remove = e->action == HOTSET_ACTION_REM || e->action == HOTSET_ACTION_UPD;
    const bool insert = e->action != HOTSET_ACTION_REM;
    if (e->ipv4) {
        char hex[9];
        vq_string token{hex, 8};
        // Eight digits and the NUL fill the nine bytes. Without fn the buffer stays unwritten,
        // which is fine because warn returns before anything reads the token.
        if (fn) snprintf(hex, sizeof hex, "%08X", e->address);
        if (remove && sigstore_ip_remove(t->ipv4, e->address) != 0)
            warn(fn, user,
                 e->action == HOTSET_ACTION_UPD ? "attempting to update ip address that is not present"
                                                : "attempting to remove ip address that is not present",
                 &token);
        if (insert) {
            // The score sits in bits 1 to 7 of the packed verdict: 0xC9 shifted right by one is
            // 0x64, a score of 100.
            uint16_t score = static_cast<uint16_t>((e->verdict >> 1) & 0x7F);
            // Insert reports failure for a duplicate and for a row that cannot grow, so the find
            // confirms the address is there before the warning says so. The stored score of a
            // duplicate is left as it was.
            if (sigstore_ip_insert(t->ipv4, e->address, score) != 0 && sigstore_ip_find(t->ipv4, e->address, nullptr) == 0)
                warn(fn, user, "attempting to insert ip address that is already present", &token);
        }
        return true;
    }
    if (!entry_fits(e)) return false;
    hotset_engine_slot &slot = t->slots[hotset_engine_slot_index(static_cast<uint32_t>(e->engine))];
    const char *key = signature_bytes(e);
    if (remove) {
        // A missing key is worth a warning and an update goes on to insert it; another error from
        // the table refuses the entry.
        int rc = vq_hashtable_remove(&slot.table, key, e->signature.len);
        if (rc == VQ_HT_NOT_FOUND)
            warn(fn, user,
                 e->action == HOTSET_ACTION_UPD ? "attempting to update fingerprint that is not present"
                                                : "attempting to remove fingerprint that is not present",
                 &e->signature);
        else if (rc != VQ_HT_OK)
            return false;
    }
    if (!insert) return true;
    int rc = vq_hashtable_insert(&slot.table, key, e->signature.len, &e->verdict);
    if (rc == VQ_HT_EXISTS) {
        warn(fn, user, "attempting to insert fingerprint that is already present", &e->signature);
        return true;
    }
    return rc == VQ_HT_OK;
}

// Fills tables that belong to the builder alone, hence no lock and no warnings. A refused entry
// returns false, which ends the feed.
bool complete_entry(const hotset_entry_t *entry, void *user) {
    auto *u = static_cast<hotset_complete_update_t *>(user);
    return apply_entry(u->tables, entry, nullptr, nullptr);
}

// Stores a copy of the entry for hotset_apply_incremental. The count moves last, so a failure on
// the way leaves the earlier entries intact.
bool incremental_entry(const hotset_entry_t *entry, void *user) {
    auto *u = static_cast<hotset_incremental_update_t *>(user);
    if (u->count == u->capacity) {
        uint64_t cap = u->capacity ? u->capacity * 2 : kEntriesStart;
        // Keeps the byte count passed to realloc from wrapping around.
        if (cap > SIZE_MAX / sizeof(hotset_entry_t)) return false;
        // The result goes to a separate pointer because a failed realloc leaves the old array
        // alive, and the builder must still free it.
        void *p = realloc(u->entries, cap * sizeof(hotset_entry_t));
        if (!p) return false;
        u->entries = static_cast<hotset_entry_t *>(p);
        u->capacity = cap;
    }
    hotset_entry_t e = *entry;
    e.sequence = u->count;
    // The parsed signature points into the chunk or the carry buffer, both of which are gone or
    // reused by the time entries are applied. The copy is NUL-terminated because listeners get no
    // length. IPv4 entries carry an address and need no copy.
    if (!e.ipv4 && !vq_arena_dup_cstr(&u->signatures, &entry->signature, &e.signature)) return false;
    u->entries[u->count++] = e;
    return true;
}

// Reports a run that has been applied, removals included. The text of an IPv4 record lives in a
// local buffer that ends with the loop pass, so a listener that keeps it must copy it. The
// listener's result is not used.
void notify_run(const hotset_entry_t *run, uint64_t n, hotset_feed_fn feed, void *feed_user) {
    for (uint64_t i = 0; i < n; ++i) {
        const hotset_entry_t &e = run[i];
        sigstore_ip_text_t ip{};
        const char *text = signature_bytes(&e);
        if (e.ipv4) {
            sigstore_ipv4_encoder(e.address, &ip);
            text = ip.buf;
        }
        hotset_signature_record record{static_cast<uint32_t>(e.engine), text,
                                       hotset_engine_signature_length(static_cast<uint32_t>(e.engine))};
        hotset_verdict_t verdict;
        hotset_verdict_unpack(e.verdict, &verdict);
        feed(&record, &verdict, feed_user);
    }
}

// Carries the new table through the swap. A null table afterwards means the store has taken it.
struct CategoryInstall {
    hotset_category_table_t *table;
};

// Gives the new table the database's precedence ranks before it goes into a store.
bool categories_prestep(hotset_db *db, void *user) {
    auto *c = static_cast<CategoryInstall *>(user);
    hotset_category_table_set_ranks(c->table, db->precedence.items, db->precedence.count);
    return true;
}

bool categories_mutator(hotset_store *store, void *user) {
    auto *c = static_cast<CategoryInstall *>(user);
    if (!hotset_store_set_categories(store, c->table)) return false;
    // Clearing the pointer records the change of owner; otherwise hotset_parse_categories would
    // release a table the store is using.
    c->table = nullptr;
    return true;
}

bool tables_mutator(hotset_store *store, void *user) {
    auto *u = static_cast<hotset_complete_update_t *>(user);
    if (!hotset_store_set_engine_tables(store, u->tables)) return false;
    // From here the store owns the tables. The null keeps hotset_complete_update_free from
    // releasing them and makes a second install return false.
    u->tables = nullptr;
    return true;
}

// CR counts as blank, so category files with CRLF line ends need no special step. LF is absent
// because lines are already split at it.
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// The next blank-separated word of [*p, end), *p moved behind it; empty at the end.
vq_string next_word(const char **p, const char *end) {
    const char *s = *p;
    while (s < end && is_blank(*s)) s++;
    const char *w = s;
    while (s < end && !is_blank(*s)) s++;
    *p = s;
    return vq_string{w, static_cast<size_t>(s - w)};
}

vq_string trimmed(const char *p, const char *end) {
    while (p < end && is_blank(*p)) p++;
    while (end > p && is_blank(end[-1])) end--;
    return vq_string{p, static_cast<size_t>(end - p)};
}

bool word_is(const vq_string &w, const char *text) {
    size_t n = strlen(text);
    return w.len == n && memcmp(w.data, text, n) == 0;
}

// On false the number may already hold a parsed value above the limit, so callers must not use it.
bool word_number(const vq_string &w, uint32_t limit, uint32_t *out) {
    return parse_u32(w.data, w.len, out) && *out <= limit;
}

// One category-file line into the table; false refuses the file.
bool category_line(hotset_category_table_t *t, const char *p, const char *end) {
    vq_string first = trimmed(p, end);
    // Blankness is judged on the trimmed line but the "#" on the raw one, so an indented "#" is
    // taken as a keyword and refuses the file.
    if (first.len == 0 || p[0] == '#') return true;
    vq_string keyword = next_word(&p, end);
    uint32_t number = 0;
    if (word_is(keyword, "cat")) {
        if (!word_number(next_word(&p, end), HOTSET_CATEGORY_MAX, &number)) return false;
        // The rest of the line is the name, inner blanks included: "cat 5 Web mail" gives number 5
        // and name "Web mail". An empty name refuses the file.
        vq_string name = trimmed(p, end);
        return name.len && hotset_category_table_add(t, number, &name);
    }
    if (word_is(keyword, "subcat")) {
        uint32_t parent = 0;
        // The || fixes the order of evaluation, so the parent is read before the sub-category:
        // "subcat 5 12 News" gives parent 5 and number 12.
        if (!word_number(next_word(&p, end), HOTSET_CATEGORY_MAX, &parent) ||
            !word_number(next_word(&p, end), HOTSET_SUBCATEGORY_MAX, &number))
            return false;
        vq_string name = trimmed(p, end);
        return name.len && hotset_category_table_add_sub(t, parent, number, &name);
    }
    return false;
}

}  // namespace

// ---- Lines ----

bool hotset_line_parser_init(hotset_line_parser_t *parser, hotset_entry_fn handler, void *handler_data) {
    if (!parser) return false;
    *parser = hotset_line_parser_t{};
    parser->handler = handler;
    parser->handler_data = handler_data;
    return vq_bytebuf_init(&parser->carry, kCarryStart);
}

void hotset_line_parser_free(hotset_line_parser_t *parser) {
    if (parser) vq_buffer_release(&parser->carry);
}

// Lines that lie whole inside the chunk are judged in place; a line cut by the chunk's end is
// copied to the carry buffer and completed by later calls. After "s=ab" and then "c&e=5" plus LF,
// the handler sees one line, "s=abc&e=5".
bool hotset_feed(hotset_line_parser_t *parser, const char *chunk, size_t length, hotset_message_fn message,
                 void *message_user) {
    if (!parser) return false;
    parser->chunks++;
    if (!chunk || length == 0) return true;
    const char *p = chunk;
    const char *end = chunk + length;
    hotset_parse_context ctx{parser, message, message_user, end};
    if (parser->carry.len) {
        const char *lf = static_cast<const char *>(memchr(p, '\n', length));
        // Without an LF the whole chunk belongs to the unfinished line, so it is added and the
        // call ends there.
        if (!vq_bytebuf_append(&parser->carry, p, static_cast<size_t>((lf ? lf : end) - p))) return false;
        if (!lf) return true;
        p = lf + 1;
        // The line still points into the carry buffer, so the buffer is cleared after the handler
        // has run, and also when the handler refused.
        bool ok = take_line(parser->carry.data, parser->carry.len, &ctx);
        vq_bytebuf_clear(&parser->carry);
        if (!ok) return false;
    }
    while (p < end) {
        const char *lf = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
        if (!lf) return vq_bytebuf_append(&parser->carry, p, static_cast<size_t>(end - p));
        if (!take_line(p, static_cast<size_t>(lf - p), &ctx)) return false;
        p = lf + 1;
    }
    return true;
}

// To be called once after the last chunk, since a final line without LF is still waiting in the
// carry buffer.
bool hotset_feed_finish(hotset_line_parser_t *parser, hotset_message_fn message, void *message_user) {
    if (!parser) return false;
    if (parser->carry.len == 0) return true;
    hotset_parse_context ctx{parser, message, message_user, nullptr};
    bool ok = take_line(parser->carry.data, parser->carry.len, &ctx);
    vq_bytebuf_clear(&parser->carry);
    return ok;
}

// Walks the fields from "&" to "&" and goes on after a bad one, so a line with two faulty fields
// gives a message for both before it is dropped. A repeated key overwrites the earlier value.
bool hotset_parse_entry(const vq_string *line, const hotset_parse_context *ctx) {
    if (!line || !ctx || !ctx->parser) return false;
    hotset_entry_t e{};
    hotset_verdict_t v{};
    bool bad = false;
    bool have_signature = false;
    const char *p = line->data;
    const char *end = line->data + line->len;
    // The test includes p == end, so a line ending in "&" has one more, empty field, which counts
    // as a key without value and drops the line.
    while (p <= end) {
        const char *amp = static_cast<const char *>(memchr(p, '&', static_cast<size_t>(end - p)));
        const char *field_end = amp ? amp : end;
        // The key ends at the first "=", so later ones, such as base64 padding in a signature,
        // stay in the value.
        const char *eq = static_cast<const char *>(memchr(p, '=', static_cast<size_t>(field_end - p)));
        vq_string key{p, static_cast<size_t>((eq ? eq : field_end) - p)};
        if (!eq) {
            send(ctx, HOTSET_MSG_WARNING, "key without associated value", line, &key);
            bad = true;
        } else {
            vq_string value{eq + 1, static_cast<size_t>(field_end - eq - 1)};
            uint32_t n = 0;
            const char *problem = nullptr;
            const vq_string *token = &value;
            if (word_is(key, "s")) {
                e.signature = value;
                have_signature = true;
            } else if (word_is(key, "e")) {
                if (parse_u32(value.data, value.len, &n))
                    e.engine = static_cast<int32_t>(n);
                else
                    problem = "unparsable engine number";
            } else if (word_is(key, "scr")) {
                if (parse_u32(value.data, value.len, &n))
                    v.score = n & 0x7F;
                else
                    problem = "unparsable score value";
            } else if (word_is(key, "re")) {
                if (parse_u32(value.data, value.len, &n))
                    v.rescan = n != 0;
                else
                    problem = "unparsable rescan value";
            } else if (word_is(key, "c")) {
                if (parse_u32(value.data, value.len, &n))
                    v.category = n & 0xFF;
                else
                    problem = "unparsable category identifier";
            } else if (word_is(key, "sc")) {
                if (parse_u32(value.data, value.len, &n))
                    v.subcategory = n & 0xFFFF;
                else
                    problem = "unparsable subcategory identifier";
            } else if (word_is(key, "a")) {
                if (word_is(value, "add"))
                    e.action = HOTSET_ACTION_ADD;
                else if (word_is(value, "rem"))
                    e.action = HOTSET_ACTION_REM;
                else if (word_is(value, "upd"))
                    e.action = HOTSET_ACTION_UPD;
                else
                    problem = "unrecognized action";
            } else {
                problem = "unrecognized key token";
                token = &key;
            }
            if (problem) {
                send(ctx, HOTSET_MSG_WARNING, problem, line, token);
                bad = true;
            }
        }
        if (!amp) break;
        p = amp + 1;
    }
    if (bad) {
        send(ctx, HOTSET_MSG_WARNING, "ignoring entry due to unparsable elements", line, nullptr);
        return true;
    }
    // Zero is the starting value of engine, so "e=0" is treated like a missing engine. An empty
    // "s=" does count as present.
    if (!have_signature || e.engine == 0) {
        send(ctx, HOTSET_MSG_WARNING, "ignoring entry due to missing required fields", line, nullptr);
        return true;
    }
    // For this engine the signature text is the address in hex. It is cleared once parsed, so
    // later steps must look at ipv4 before they use the signature.
    if (static_cast<uint32_t>(e.engine) == HOTSET_ENGINE_IPV4) {
        if (!parse_hex_address(e.signature, &e.address)) {
            send(ctx, HOTSET_MSG_WARNING, "ignoring entry due to invalid ip address", line, &e.signature);
            return true;
        }
        e.ipv4 = 1;
        e.signature = vq_string{};
    }
    e.verdict = hotset_verdict_pack(&v);
    return !ctx->parser->handler || ctx->parser->handler(&e, ctx->parser->handler_data);
}

void hotset_update_message_cb(const hotset_message *message, const vq_string *, const vq_string *, void *user) {
    if (!message) return;
    // A null user is logged as a complete update, and any kind other than warning as an error.
    const int32_t *kind = static_cast<const int32_t *>(user);
    log_message(HOST_LOG_DEBUG, "HOTSTUFF", kCodeDebug, "%s in %s hotset: %s",
                message->kind == HOTSET_MSG_WARNING ? "warning" : "error",
                kind && *kind == HOTSET_UPDATE_INCREMENTAL ? "incremental" : "complete",
                message->text ? message->text : "");
}

// ---- Builders ----

hotset_complete_update_t *hotset_complete_update_new(hotset_db *db) {
    if (!db) return nullptr;
    auto *u = static_cast<hotset_complete_update_t *>(calloc(1, sizeof(hotset_complete_update_t)));
    if (!u) return nullptr;
    u->db = db;
    u->kind = HOTSET_UPDATE_COMPLETE;
    u->tables = hotset_engine_tables_new();
    // The builder is its own handler data, so it must not be moved. On failure the common free
    // function takes down the half-built object, whose unreached fields calloc has zeroed.
    if (!u->tables || !hotset_line_parser_init(&u->parser, complete_entry, u)) {
        hotset_complete_update_free(u);
        return nullptr;
    }
    return u;
}

void hotset_complete_update_free(hotset_complete_update_t *u) {
    if (!u) return;
    hotset_engine_tables_release(u->tables);
    hotset_line_parser_free(&u->parser);
    free(u);
}

hotset_incremental_update_t *hotset_incremental_update_new(hotset_db *db) {
    if (!db) return nullptr;
    auto *u = static_cast<hotset_incremental_update_t *>(calloc(1, sizeof(hotset_incremental_update_t)));
    if (!u) return nullptr;
    u->db = db;
    u->kind = HOTSET_UPDATE_INCREMENTAL;
    // The arena is set up before the parser, because the failure path below frees it.
    vq_arena_init(&u->signatures);
    if (!hotset_line_parser_init(&u->parser, incremental_entry, u)) {
        hotset_incremental_update_free(u);
        return nullptr;
    }
    return u;
}

// The signatures of the entries live in the arena, so entries and texts handed to listeners are
// invalid after this call.
void hotset_incremental_update_free(hotset_incremental_update_t *u) {
    if (!u) return;
    free(u->entries);
    vq_arena_free(&u->signatures);
    hotset_line_parser_free(&u->parser);
    free(u);
}

// ---- Applying ----

bool hotset_install_tables(hotset_complete_update_t *u) {
    if (!u || !u->tables) return false;
    // Done before the swap, while no reader can see the tables and the rows may be reordered
    // without a lock.
    sigstore_ip_sort_rows(u->tables->ipv4);
    return hotset_swap(u->db, nullptr, tables_mutator, u);
}

// Works in three stages: check, sort into runs of one engine, then lock, apply and notify run by
// run. The check comes before the sort and the locks, so a refusal changes nothing.
bool hotset_apply_incremental(hotset_db *db, hotset_incremental_update_t *u, hotset_feed_fn feed, void *feed_user,
                              hotset_message_fn message, void *message_user) {
    if (!db || !u) return false;
    // All or nothing: a refused entry must not leave the runs before it applied.
    for (uint64_t i = 0; i < u->count; ++i)
        if (!entry_fits(&u->entries[i])) {
            if (message) {
                hotset_message m{HOTSET_MSG_ERROR, "refusing update with an entry no table can take"};
                message(&m, &u->entries[i].signature, &u->entries[i].signature, message_user);
            }
            return false;
        }
    vq_mutex_lock(&db->update_lock);
    hotset_store *current = db->current.load(std::memory_order_relaxed);
    hotset_engine_tables_t *t = current ? current->engines : nullptr;
    // Without a store or engine tables the result is false, even for an update with no entries.
    bool ok = t != nullptr;
    if (ok && u->count) {
        // std::sort does not keep equal elements in order, so the sequence number does: engines 5,
        // 17, 5 with sequences 0, 1, 2 become 5/0, 5/2, 17/1. File order matters when one
        // signature is removed and then added again.
        std::sort(u->entries, u->entries + u->count, [](const hotset_entry_t &a, const hotset_entry_t &b) {
            if (a.engine != b.engine) return a.engine < b.engine;
            return a.sequence < b.sequence;
        });
    }
    for (uint64_t start = 0; ok && start < u->count;) {
        uint64_t stop = start;
        while (stop < u->count && u->entries[stop].engine == u->entries[start].engine) stop++;
        const bool ipv4 = static_cast<uint32_t>(u->entries[start].engine) == HOTSET_ENGINE_IPV4;
        vq_srwlock *lock =
            ipv4 ? &t->ipv4_lock
                 : &t->slots[hotset_engine_slot_index(static_cast<uint32_t>(u->entries[start].engine))].lock;
        vq_srwlock_acquire_exclusive(lock);
        for (uint64_t i = start; ok && i < stop; ++i) ok = apply_entry(t, &u->entries[i], message, message_user);
        // Runs even after a failed entry, and before the lock is released: sorting moves items
        // that readers may be searching, and it brings back the binary search.
        if (ipv4) sigstore_ip_sort_rows(t->ipv4);
        vq_srwlock_release_exclusive(lock);
        // The table lock is already released, so a slow listener does not hold up readers of that
        // table; update_lock is still held.
        if (ok && feed) notify_run(u->entries + start, stop - start, feed, feed_user);
        start = stop;
    }
    vq_mutex_unlock(&db->update_lock);
    return ok;
}

bool hotset_parse_categories(hotset_db *db, const char *text, size_t length) {
    if (!db || (!text && length)) return false;
    hotset_category_table_t *t = hotset_category_table_new();
    if (!t) return false;
    bool ok = true;
    const char *p = text;
    // Null text with zero length is allowed and leaves the loop without a pass.
    const char *end = text ? text + length : nullptr;
    while (ok && p < end) {
        const char *lf = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
        const char *line_end = lf ? lf : end;
        ok = category_line(t, p, line_end);
        p = lf ? lf + 1 : end;
    }
    if (ok) ok = hotset_category_table_finish(t);
    CategoryInstall install{t};
    if (ok) ok = hotset_swap(db, categories_prestep, categories_mutator, &install);
    // Still set when a line was refused or when the swap failed before the store took the table.
    if (install.table) hotset_category_table_release(install.table);
    return ok;
}
