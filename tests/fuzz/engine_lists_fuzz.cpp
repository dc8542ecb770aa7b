// libFuzzer target: any bytes as a downloaded rule list for the four whiplash and splash
// readers (the first byte picks wpl, xrl, dpl or mfl), each loaded into a long-lived engine
// (a load replaces what it read wholesale) and then used once: a short scan, and a trace walk
// through the loaded lists.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engines/splash/splash.h"
#include "engines/whiplash/whiplash.h"

namespace {

void check(bool ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "broken: %s\n", what);
        abort();
    }
}

void ignore(const char *, void *) {}

const char k_content[] = "see http://www.a.example.com/x/y?z=1 and b.example.co.uk, http://0x7f000001/ 10.1.2.3";
const char k_trace[] =
    "Received: from a.example.com (a.example.com [198.2.3.4]) by mx.example.net; Mon, 1 Jan 2024\n"
    "Received: from b.example.org ([10.1.2.3]) by a.example.com\n\n";

void scan(whiplash_engine *e) {
    whiplash_scan *s = nullptr;
    if (!whiplash_scan_begin(&e, &s, k_content, sizeof k_content - 1, true)) return;
    char sig[17], name[1025];
    uint32_t kind;
    uint8_t flags;
    const char *span;
    size_t n;
    for (int i = 0; i < 64 && whiplash_scan_next(&e, s, sig, sizeof sig, name, sizeof name, &kind, &flags, &span, &n);
         ++i) {
    }
    whiplash_scan_end(&e, s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    const char *list = text.c_str();  // the readers take NUL-terminated texts
    static whiplash_engine *whiplash = [] {
        whiplash_engine *e = nullptr;
        check(whiplash_init(&e), "init");
        return e;
    }();
    static splash_engine *splash = [] {
        splash_engine *e = nullptr;
        check(splash_init(&e, ignore, nullptr) == 1, "init");
        return e;
    }();
    switch (data[0] & 3) {
        case 0: {
            check(whiplash_import_wpl(&whiplash, strdup(list), free) == 1, "wpl");
            scan(whiplash);
            StringBuffer domains;
            check(wpl_extract_domains(text.data(), text.size(), &domains), "extract");
            break;
        }
        case 1: {
            check(whiplash_import_xrl(&whiplash, list) == 1, "xrl");
            for (uint32_t i = 1; i < whiplash->xrl_count; ++i)
                check(strcmp(whiplash->xrl[i - 1]->domain, whiplash->xrl[i]->domain) < 0, "xrl order");
            scan(whiplash);
            break;
        }
        default: {
            int r = (data[0] & 3) == 2 ? splash_import_dpl(&splash, list) : splash_import_mfl(&splash, list);
            check(r == 0 || r == 1, "import");
            char address[16];
            uint32_t hop = 0;
            splash_len(&splash, nullptr, k_trace, sizeof k_trace - 1, nullptr, address, nullptr, nullptr, &hop);
            splash_is_forwarder(splash, list, text.size());
            break;
        }
    }
    return 0;
}
