// libFuzzer target: the serial-set state file reader. The bytes are parsed as a file; every
// entry read must have a NUL-terminated name shorter than the limit and a line number inside
// the file. The loader and configuration it would consult are absent here.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "config/cfg_pin.h"
#include "host/host_log.h"
#include "updates/hs_loader.h"
#include "updates/mu_source.h"
#include "updates/srl_set.h"

// Stand-ins for what the reader's module links against.
void log_message(int, const char *, int, const char *, ...) {}
cfg_table_t *cfg_current() {
    return nullptr;
}
hs_loader *hs_loader_get() {
    static hs_loader loader;
    return &loader;
}
mu_source *mu_source_find(const char *) {
    return nullptr;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    srl_set *set = nullptr;
    if (srl_set_new(&set) != 0) abort();
    int rc = srl_set_parse(reinterpret_cast<const char *>(data), size, "fuzz", set);
    if (rc == 0) {
        if (strnlen(set->signature_type, sizeof set->signature_type) >= SRL_NAME_MAX) abort();
        uint32_t lines = 1;
        for (size_t i = 0; i < size; ++i) lines += data[i] == '\n';
        for (uint32_t i = 0; i <= set->capacity; ++i) {
            const srl_entry *e = set->slots[i];
            if (!e) continue;
            if (i == set->capacity) abort();
            size_t n = strnlen(e->name, sizeof e->name);
            if (n == 0 || n >= SRL_NAME_MAX || e->line < 2 || e->line > lines) abort();
        }
    }
    srl_set_free(set);
    return 0;
}
