/*
 * Turns the text of a look-alike list into one catalog record and lets a thread switch to it. A
 * line reader is handed from section to section; the slab section yields a byte pool, the table
 * section a code point map whose entries are offset and length pairs. Both collect in a Builder
 * that frees them unless the import succeeds, when ownership moves to the catalog. The registry
 * hooks at the end wrap import and release, and give workers the engine data itself, so a worker
 * needs no cleanup of its own.
 */
#include "engines/catalog/catalog.h"

#include <cstdlib>
#include <cstring>

#include "analysis/pinnix_registry.h"

namespace {

constexpr uint32_t kHighestCodePoint = 0x10FFFF;
// Most rows an array can ever hold: code points 128..0xFFFF, and those above 0xFFFF. A larger
// announced count can never be filled, so the list is refused before the rows are allocated.
constexpr uint32_t kMaxRowsBmp = 0x10000 - 128;
// Comes to 0x100000 (1,048,576) rows; the limit for the lower array is 65,408.
constexpr uint32_t kMaxRowsSupp = kHighestCodePoint - 0xFFFF;

// Lengths are stored because a replacement can be empty or a single NUL byte, which strlen would
// measure as 0.
struct Token {
    const char *text;
    size_t len;
    const char *replacement;
    size_t replacement_len;
};

// In replacement order.
constexpr Token kTokens[] = {
    {"<ELIDE>", 7, "", 0},     {"<NULL>", 6, "\0", 1}, {"<TAB>", 5, "\t", 1},
    {"<NEWLINE>", 9, "\n", 1}, {"<SPACE>", 7, " ", 1},
};

// Passed by pointer, so each section reader continues where the previous one stopped.
struct LineReader {
    const char *pos;
    const char *end;
};

// The next line, trimmed of space-class bytes; false at the end of the text.
bool next_line(LineReader *reader, vq_string *line) {
    if (reader->pos >= reader->end) return false;
    vq_string_first_line(line, reader->pos, reader->end, &reader->pos);
    vq_string_trim(line);
    return true;
}

// Replaces every token, one token at a time over the whole text, in place (no replacement is
// longer than its token).
size_t replace_tokens(char *buf, size_t len) {
    // Each pass sees the result of the one before: "<<ELIDE>TAB>" becomes "<TAB>" in the first
    // pass and a tab in the third.
    for (const Token &token : kTokens) {
        const vq_string name{token.text, token.len};
        size_t r = 0, w = 0;
        while (r < len) {
            const vq_string rest{buf + r, len - r};
            if (buf[r] == '<' && vq_string_has_prefix_nocase(&rest, &name)) {
                // w never gets ahead of r, so writing here cannot overwrite bytes still to be
                // read. For "a<TAB>b", the match at r = 1 moves w to 2 and r to 6, and the result
                // is 3 bytes long.
                if (token.replacement_len) memcpy(buf + w, token.replacement, token.replacement_len);
                w += token.replacement_len;
                r += token.len;
            } else {
                buf[w++] = buf[r++];
            }
        }
        len = w;
    }
    return len;
}

// Holds the parts while they are being built. Whoever takes them over must null both pointers, or
// the destructor frees them as well.
struct Builder {
    vq_cpmap_pool *slab = nullptr;
    vq_cpmap *map = nullptr;

    ~Builder() {
        free(slab);
        vq_cpmap_free(map);
    }
};

int read_slab(LineReader *reader, const vq_string *header, Builder *b) {
    vq_string rest{};
    if (!vq_string_cut_field(header, ':', nullptr, &rest)) return CATALOG_FORMAT_ERROR;
    uint32_t expected = 0;
    if (!vq_string_to_uint(&rest, &expected)) return CATALOG_FORMAT_ERROR;
    vq_string line{};
    // The line right after the header is the slab, whatever it starts with, so here '#' and '/'
    // are plain data. Trimming comes before token replacement, so blanks at either end of the slab
    // survive only when written as tokens.
    if (!next_line(reader, &line)) return CATALOG_FORMAT_ERROR;
    char *buf = vq_string_to_cstr(&line);
    if (!buf) return CATALOG_NO_MEMORY;
    size_t len = replace_tokens(buf, line.len);
    // The announced length counts bytes after replacement: "a<TAB>b" must be announced as 3, not
    // 7.
    if (len != expected) {
        free(buf);
        return CATALOG_FORMAT_ERROR;
    }
    vq_cpmap_pool *pool = vq_cpmap_pool_new(buf, len);
    free(buf);
    if (!pool) return CATALOG_NO_MEMORY;
    // A repeated slab section replaces the earlier one.
    free(b->slab);
    b->slab = pool;
    return CATALOG_OK;
}

// "U+" and 1 to 8 hex digits, an offset and a length: exactly three words.
bool parse_entry(const vq_string *line, uint32_t *code_point, uint32_t *offset, uint32_t *length) {
    const char *pos = line->data;
    const char *end = line->data + line->len;
    vq_string words[3];
    for (vq_string &word : words) {
        if (!vq_next_word(pos, end, &word, &pos)) return false;
    }
    vq_string extra{};
    if (vq_next_word(pos, end, &extra, &pos)) return false;
    const vq_string &cp = words[0];
    // The length range of 3 to 10 is the two-byte prefix plus 1 to 8 digits; checking it first
    // also makes reading data[1] valid.
    if (cp.len < 3 || cp.len > 10 || (cp.data[0] != 'U' && cp.data[0] != 'u') || cp.data[1] != '+')
        return false;
    vq_string digits = {cp.data + 2, cp.len - 2};
    return vq_string_hex_to_uint(&digits, code_point) && vq_string_to_uint(&words[1], offset) &&
           vq_string_to_uint(&words[2], length);
}

// Reads the header and the entries. *pending receives the line that ended the entries, to be
// read again; *have_pending is false when the text ended.
int read_table(LineReader *reader, const vq_string *header, Builder *b, vq_string *pending,
               bool *have_pending) {
    *have_pending = false;
    vq_string rest{}, f1{}, f2{}, f3{};
    // The header has the form name:lower rows:upper rows:highest code point, and all three colons
    // are required.
    if (!vq_string_cut_field(header, ':', nullptr, &rest) || !vq_string_cut_field(&rest, ':', &f1, &rest) ||
        !vq_string_cut_field(&rest, ':', &f2, &f3))
        return CATALOG_FORMAT_ERROR;
    uint32_t rows_bmp = 0, rows_supp = 0, highest = 0;
    if (!vq_string_to_uint(&f1, &rows_bmp) || !vq_string_to_uint(&f2, &rows_supp) ||
        !vq_string_to_uint(&f3, &highest) || highest > kHighestCodePoint)
        return CATALOG_FORMAT_ERROR;
    if (rows_bmp > kMaxRowsBmp || rows_supp > kMaxRowsSupp) return CATALOG_FORMAT_ERROR;
    vq_cpmap *map = vq_cpmap_new(rows_bmp, rows_supp, highest);
    if (!map) return CATALOG_NO_MEMORY;
    bool added = false;
    uint32_t last = 0;
    vq_string line{};
    while (next_line(reader, &line)) {
        uint32_t cp = 0, offset = 0, length = 0;
        // A line that is no entry, or that the map refuses, ends the table without an error here.
        // The caller judges it: a blank line, comment or section header is accepted there, while a
        // malformed entry fails for not starting with '/'.
        if (!parse_entry(&line, &cp, &offset, &length) || !vq_cpmap_add(map, cp, offset, length)) {
            *pending = line;
            *have_pending = true;
            break;
        }
        added = true;
        last = cp;
    }
    // The last entry added must be the announced highest code point, so a table ending in U+00E9
    // has to announce 233. This catches a list cut short, and an empty table is refused too.
    if (!added || last != highest) {
        vq_cpmap_free(map);
        return CATALOG_FORMAT_ERROR;
    }
    vq_cpmap_free(b->map);
    b->map = map;
    return CATALOG_OK;
}

int import_sections(const vq_string *text, Builder *b) {
    LineReader reader = {text->data, text->data + text->len};
    vq_string line{};
    bool have = next_line(&reader, &line);
    while (have) {
        if (line.len == 0 || line.data[0] == '#') {
            have = next_line(&reader, &line);
            continue;
        }
        // Only section headers are expected at this point. A blank line or comment inside a table
        // therefore ends it, and any entry after that makes the whole import fail.
        if (line.data[0] != '/' || line.len < 2) return CATALOG_FORMAT_ERROR;
        vq_string name{};
        vq_string_cut_field(&line, ':', &name, nullptr);
        int r;
        if (vq_string_equal_cstr_nocase(&name, "/utf8_to_ascii_slab")) {
            r = read_slab(&reader, &line, b);
            if (r != CATALOG_OK) return r;
            have = next_line(&reader, &line);
        } else if (vq_string_equal_cstr_nocase(&name, "/utf8_to_ascii_table")) {
            vq_string header = line;
            // The table reader has already consumed the line that ended it, so line and have are
            // set by the call instead of by another next_line, which would skip a section header.
            r = read_table(&reader, &header, b, &line, &have);
            if (r != CATALOG_OK) return r;
        } else {
            // Unknown sections are passed over up to the next line starting with '/', whatever
            // they contain.
            do {
                have = next_line(&reader, &line);
            } while (have && (line.len == 0 || line.data[0] != '/'));
        }
    }
    return CATALOG_OK;
}

void free_slab(vq_cpmap_pool *slab) {
    free(slab);
}

void catalog_destroy_hook(void *data) {
    catalog_deinit(static_cast<catalog_engine *>(data));
}

int catalog_load_atc(void **data, const vq_string *text, pinnix_rule_state *, pinnix_load_context *) {
    catalog_engine *catalog = nullptr;
    // The new catalog is built completely before the old one is released, so a failed load leaves
    // the current engine data in place.
    int r = catalog_import_atc(text, &catalog);
    if (r != CATALOG_OK) return r;
    catalog_deinit(static_cast<catalog_engine *>(*data));
    *data = catalog;
    return PINNIX_LOADER_OK;
}

// Every worker uses the shared catalog itself.
bool catalog_worker_new(void *engine_data, void **worker) {
    *worker = engine_data;
    return true;
}

// The worker pointer is the shared catalog, which the destroy hook frees; freeing it here would
// take it from the other workers.
void catalog_worker_free(void *) {}

const pinnix_worker_hooks k_catalog_workers = {
    .worker_new = catalog_worker_new,
    .worker_free = catalog_worker_free,
};

const pinnix_runtime_hooks k_catalog_hooks = {
    .destroy = catalog_destroy_hook,
    .loaders = {catalog_load_atc},
    .worker_hooks = &k_catalog_workers,
};

}  // namespace

int catalog_import_atc(const vq_string *text, catalog_engine **out) {
    if (!text || !out || (!text->data && text->len)) return CATALOG_FORMAT_ERROR;
    Builder b;
    int r = import_sections(text, &b);
    if (r != CATALOG_OK) return r;
    // Both sections are required but may come in either order, so the map can be checked against
    // the slab only once everything is read.
    if (!b.slab || !b.map || !vq_cpmap_validate(b.slab, b.map)) return CATALOG_FORMAT_ERROR;
    catalog_engine *catalog = static_cast<catalog_engine *>(calloc(1, sizeof(catalog_engine)));
    if (!catalog) return CATALOG_NO_MEMORY;
    catalog->slab_free = free_slab;
    catalog->slab = b.slab;
    catalog->map_free = vq_cpmap_free;
    catalog->map = b.map;
    // Ownership has passed to the catalog; without these resets, the Builder's destructor would
    // free what the caller receives.
    b.slab = nullptr;
    b.map = nullptr;
    *out = catalog;
    return CATALOG_OK;
}

void catalog_deinit(catalog_engine *catalog) {
    if (!catalog) return;
    if (catalog->map && catalog->map_free) catalog->map_free(catalog->map);
    if (catalog->slab && catalog->slab_free) catalog->slab_free(catalog->slab);
    free(catalog);
}

// Without a map the built-in one is selected explicitly, so a thread does not stay on a map chosen
// earlier.
void catalog_select_map(const catalog_engine *catalog) {
    if (catalog && catalog->map)
        vq_cpmap_use(catalog->slab, catalog->map);
    else
        vq_cpmap_use_builtin();
}

bool engines_register_catalog() {
    return pinnix_runtime_install(PINNIX_RUNTIME_CATALOG, &k_catalog_hooks);
}
