// libFuzzer target: the hot-set's readers of downloaded content. The first byte picks the
// reader: entry lines fed in chunks cut at positions the next bytes choose (as a complete and an
// incremental update), a category file, or a payload. Every entry handed on is read
// whole; the database must stay usable and its category numbers within bounds.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "analysis/pinnix_registry.h"
#include "host/host_log.h"
#include "config/cfg_pin.h"
#include "scoring/deploy_keys.h"
#include "scoring/hotset/hotset_payload.h"
#include "scoring/hotset/hotset_update.h"
#include "tests/fuzz/fuzz_support.h"

// Stand-ins for what the readers link against.
void log_message(int, const char *, int, const char *, ...) {}
cfg_table_t *cfg_current() {
    return nullptr;
}
bool deploy_key_get(uint32_t, uint8_t out[DEPLOY_KEY_SIZE]) {
    memset(out, 0x5A, DEPLOY_KEY_SIZE);
    return true;
}
const pinnix_engine *pinnix_engine_by_id(uint32_t id) {
    static pinnix_engine engines[32];
    static const uint8_t lengths[32] = {0, 0, 0, 0, 0, 0, 0, 0, 12, 20, 12, 0, 0, 0, 20, 0,
                                        0, 24, 16, 28, 12, 16, 20};
    if (id >= 32 || !lengths[id]) return nullptr;
    engines[id].id = id;
    engines[id].signature_length = lengths[id];
    return &engines[id];
}
namespace {

bool check_entry(const hotset_entry_t *e, void *) {
    if (!e->ipv4) fuzz_support::touch(e->signature);
    if (e->engine == 0) abort();
    return true;
}

int feed_record(const hotset_signature_record *r, const hotset_verdict_t *, void *) {
    fuzz_support::touch(r->signature, strlen(r->signature));
    return 0;
}

void feed_chunks(hotset_line_parser_t *parser, const uint8_t *data, size_t size, uint8_t cut) {
    size_t step = cut ? cut : 1;
    for (size_t at = 0; at < size; at += step)
        hotset_feed(parser, reinterpret_cast<const char *>(data) + at, at + step > size ? size - at : step, nullptr,
                    nullptr);
    hotset_feed_finish(parser, nullptr, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    static hotset_db *db = hotset_db_create();
    if (!db) abort();
    const uint8_t mode = data[0] % 4;
    const uint8_t cut = data[1];
    data += 2;
    size -= 2;
    switch (mode) {
        case 0: {
            hotset_line_parser_t parser;
            if (!hotset_line_parser_init(&parser, check_entry, nullptr)) abort();
            feed_chunks(&parser, data, size, cut);
            hotset_line_parser_free(&parser);
            hotset_complete_update_t *u = hotset_complete_update_new(db);
            if (!u) abort();
            feed_chunks(&u->parser, data, size, cut);
            hotset_install_tables(u);
            hotset_complete_update_free(u);
            break;
        }
        case 1: {
            hotset_incremental_update_t *u = hotset_incremental_update_new(db);
            if (!u) abort();
            feed_chunks(&u->parser, data, size, cut);
            hotset_apply_incremental(db, u, feed_record, nullptr, nullptr, nullptr);
            hotset_incremental_update_free(u);
            // Back to empty tables, so that runs do not pile up entries.
            hotset_complete_update_t *reset = hotset_complete_update_new(db);
            if (!reset || !hotset_install_tables(reset)) abort();
            hotset_complete_update_free(reset);
            break;
        }
        case 2:
            hotset_parse_categories(db, reinterpret_cast<const char *>(data), size);
            break;
        default: {
            vq_bytebuf out{};
            if (hotset_payload_decode(reinterpret_cast<const char *>(data), size, &out)) {
                if (out.len == 0 || out.len > HOTSET_PAYLOAD_MAX) abort();
                fuzz_support::touch(out.data, out.len);
            }
            vq_buffer_release(&out);
            if (hotset_load_quickstart(db, data, size)) hotset_drop_quickstart(db);
            break;
        }
    }
    // The store in force must stay consistent whatever was refused.
    hotset_store *s = hotset_acquire(db);
    const hotset_category_t *cats = nullptr;
    uint64_t count = 0;
    const uint32_t *by_number = nullptr;
    uint64_t by_size = 0;
    hotset_categories(s, &cats, &count, &by_number, &by_size);
    if (by_size > HOTSET_CATEGORY_MAX + 1) abort();
    for (uint64_t i = 0; i < count; ++i) {
        fuzz_support::touch(cats[i].desc.name);
        for (uint32_t n = 0; n < 4; ++n) hotset_subcategory_by_number(s, cats[i].desc.number, n);
    }
    hotset_release(s);
    return 0;
}
