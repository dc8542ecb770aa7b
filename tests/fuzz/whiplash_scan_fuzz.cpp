// libFuzzer target: any bytes as content for the whiplash scanner. The first byte picks the
// engine's lists (built-in suffixes, or a wpl list with smash case, unanchored ip and
// multimatch, with or without switchback rules). Every hit's span must lie inside the content,
// its name must be NUL-terminated within the buffer and its digits hexadecimal.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engines/whiplash/whiplash.h"

namespace {

void check(bool ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "broken: %s\n", what);
        abort();
    }
}

whiplash_engine *make(uint8_t options) {
    whiplash_engine *e = nullptr;
    check(whiplash_init(&e), "init");
    if (options & 1) {
        char *wpl = strdup(
            "dpl multimatch=3\nrdpl multimatch=2\nunanchored ip=1\nsmash case=1\n"
            "dom=.com\ndom=.co.uk\ndom=.uk\ndom=.example.com\ndom=.b.c\ndom=.c\n"
            "rtld=.com&add=1\nrtld=.uk&add=3\n");
        whiplash_import_wpl(&e, wpl, free);
    }
    if (options & 2)
        whiplash_import_xrl(&e, "2, .example.com, 1, /([a-z]+)\n2, a.b.c, 2, (.)(.*)\n2, x.com, 5, ()()()()(.*)\n");
    return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    static whiplash_engine *engines[4] = {make(0), make(1), make(2), make(3)};
    uint8_t options = data[0];
    whiplash_engine *e = engines[options & 3];
    const char *text = reinterpret_cast<const char *>(data + 1);
    size_t n = size - 1;
    whiplash_scan *scan = nullptr;
    if (!whiplash_scan_begin(&e, &scan, text, n, (options & 4) != 0)) return 0;
    char sig[17], name[1025];
    uint32_t kind = 0;
    uint8_t flags = 0;
    const char *span = nullptr;
    size_t span_length = 0;
    for (int hits = 0; hits < 100000; ++hits) {
        if (whiplash_scan_next(&e, scan, sig, sizeof sig, name, sizeof name, &kind, &flags, &span, &span_length) != 1)
            break;
        check(kind == WHIPLASH_HIT_DOMAIN || kind == WHIPLASH_HIT_SWITCHBACK, "kind");
        check(span >= text && span_length <= n && static_cast<size_t>(span - text) <= n - span_length, "span");
        check(memchr(name, 0, sizeof name) != nullptr, "name");
        check(strlen(sig) == 16 && strspn(sig, "0123456789abcdef") == 16, "digits");
    }
    whiplash_scan_end(&e, scan);
    return 0;
}
