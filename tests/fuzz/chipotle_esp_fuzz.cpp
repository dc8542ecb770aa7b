// libFuzzer target: any bytes as an esp address list and as a domain-suffix list of the chipotle
// list store, loaded twice so a failed load must leave the first store whole. Every reported
// line and item must lie inside the text, and the loaded store must answer lookups.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engines/chipotle/chipotle_lists.h"
#include "tests/fuzz/fuzz_support.h"

using namespace fuzz_support;

namespace {

struct Seen {
    const char *begin;
    const char *end;
    int reports;
};

bool inside(const Seen &s, const vq_string &v) {
    return v.len == 0 || (v.data >= s.begin && v.data + v.len <= s.end);
}

void on_error(const char *message, const vq_string *item, uint64_t line_number, vq_string line, void *user) {
    Seen *s = static_cast<Seen *>(user);
    ++s->reports;
    touch_cstr(message);
    if (!inside(*s, line) || (item && !inside(*s, *item)) || line_number == 0) __builtin_trap();
    touch(line);
    if (item) touch(*item);
}

void probe(const chipotle_lists *lists) {
    static const char *const addresses[] = {"10.1.2.3", "192.0.2.1", "::1", "2001:db8::1", "not an address"};
    for (const char *a : addresses) g_sink += chipotle_lists_esp_contains(lists, a, strlen(a));
    pinnix_domain_suffix_set domains = chipotle_lists_domains(lists);
    const char host[] = "www.example.co.uk";
    const char *start = nullptr;
    size_t length = 0;
    if (pinnix_domain_suffix_registered(&domains, host, sizeof host - 1, &start, &length) == 1) touch(start, length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    chipotle_lists *lists = chipotle_lists_new();
    if (!lists) return 0;
    vq_string text{reinterpret_cast<const char *>(data), size};
    Seen seen{text.data, text.data + size, 0};
    for (int round = 0; round < 2; ++round) {
        int before = seen.reports;
        bool ok = chipotle_import_esp(lists, text, on_error, &seen);
        // a failed load reports exactly one line, a good one none
        if (ok != (seen.reports == before) || seen.reports > before + 1) __builtin_trap();
        chipotle_import_dpl(lists, text);
        probe(lists);
    }
    chipotle_lists_free(lists);
    return 0;
}
