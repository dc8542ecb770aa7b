// libFuzzer target: any bytes as a csl list. The list is imported, and every source of the
// engine is then matched over the input itself and over a run of its first byte; every hit must
// lie inside the scanned text and equal its pattern there, and the hits must come by end
// position, shortest first.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engines/cunning/cunning.h"

namespace {

void check_scan(const cunning_engine *engine, const char *text, size_t len, const char *name,
                size_t name_len) {
    cunning_scan scan;
    cunning_scan_begin(engine, &scan, CUNNING_HIT_LIMIT);
    vq_string source{name, name_len};
    cunning_scan_content(engine, &scan, text, len, &source);
    char signature[CUNNING_SIGNATURE_LENGTH + 1];
    char *pattern = nullptr;
    uint64_t length = 0, start = 0, last_end = 0, last_length = 0;
    while (cunning_scan_next(engine, &scan, signature, &pattern, &length, &start) == 1) {
        if (length == 0 || start > len || length > len - start) abort();
        if (memcmp(text + start, pattern, length) != 0) abort();
        if (strlen(signature) != CUNNING_SIGNATURE_LENGTH) abort();
        uint64_t end = start + length;
        if (end < last_end || (end == last_end && length < last_length)) abort();
        last_end = end;
        last_length = length;
        free(pattern);
    }
    cunning_scan_end(engine, &scan);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *text = reinterpret_cast<const char *>(data);
    cunning_engine *engine = nullptr;
    if (!cunning_init(&engine)) return 0;
    int n = cunning_import_csl(&engine, text, size);
    if (n > 0) {
        if (cunning_entry_count(engine) != static_cast<uint64_t>(n)) abort();
        std::string run(512, size ? text[0] : 'a');
        // Source names are the third token of a line; try every token-like piece of the input.
        for (size_t i = 0; i < size;) {
            size_t j = i;
            while (j < size && !strchr(" \t\r\n\f", text[j]) && text[j]) ++j;
            if (j > i && j - i < 256) {
                check_scan(engine, text, size, text + i, j - i);
                check_scan(engine, run.data(), run.size(), text + i, j - i);
            }
            i = j + 1;
        }
    }
    cunning_deinit(&engine);
    return 0;
}
