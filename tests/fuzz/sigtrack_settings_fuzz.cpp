// The tracking service's settings text and the tracking lines the thread reads, both hostile:
// the settings parsed into pairs whose numbers, category list and rule-file serials are read,
// then every line of the input selected and shortened under skip rules taken from the input.
// No crash; a shortened line is never longer than before and ends in a line feed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/vq_kvtok.h"
#include "reporting/tracking/sigfile.h"
#include "reporting/tracking/sigtrack.h"
#include "reporting/tracking/sigtrack_select.h"
#include "reporting/tracking/sigtrack_settings.h"

namespace {

// Builds a rule file from a list of keys that must end in nullptr. Each key goes in by its strlen,
// without the NUL, with the value 1. When sigfile_new gives null the loop is skipped and null is
// returned. The caller owns the result.
sigfile *file_of(uint32_t type, const char *const *keys) {
    sigfile *f = sigfile_new(type, 1, "fuzz");
    uint32_t one = 1;
    for (; f && *keys; ++keys) vq_hashtable_insert(&f->keys, *keys, strlen(*keys), &one);
    return f;
}

void read_settings(const std::string &text, sigtrack_skiprules *rules) {
    vq_kvlist *list = vq_kvlist_new();
    if (!list) return;
    // The parser gets a plain C string with no length, so the caller cuts the text at its first
    // NUL.
    vq_kvlist_parse(list, text.c_str());
    for (const char *name :
         {"enable_sigtrack", "max_post_size_bytes", "rules_id", "exclude_legit", "reset_now"}) {
        const char *value = nullptr;
        uint32_t v = 0;
        if (vq_kvlist_get(list, name, &value) == 0 && value) {
            // Both settings of the last argument run on the same value. The numbers are dropped,
            // as only a crash matters here.
            sigtrack_read_u32(value, &v, false);
            sigtrack_read_u32(value, &v, true);
        }
    }
    const char *value = nullptr;
    if (vq_kvlist_get(list, "include_category", &value) == 0 && value) {
        uint32_t *categories = nullptr, count = 0;
        if (sigtrack_read_categories(value, &categories, &count)) {
            // Neighbours may be equal but must not fall: 3, 3, 7 passes and 7, 3 aborts. Starting
            // at 1 keeps i - 1 in range, and a list of one is not compared.
            for (uint32_t i = 1; i < count; ++i)
                if (categories[i - 1] > categories[i]) abort();
            // The rules take over the new array, which the entry point frees at the end of the
            // run.
            free(rules->categories);
            rules->categories = categories;
            rules->category_count = count;
        }
    }
    for (const char *name : {"exclude_signatures_url", "include_signatures_url", "shrink_signatures_url"}) {
        uint32_t serial = 0;
        if (vq_kvlist_get(list, name, &value) == 0 && value) sigtrack_url_serial(value, &serial);
    }
    vq_kvlist_free(list);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    static const char *const kExclusion[] = {"E:10", "p:1017", nullptr};
    static const char *const kInclusion[] = {"X:10", "a:117", nullptr};
    static const char *const kShrinking[] = {"p=S:10", "a=S:22", "p=X:10", nullptr};
    sigtrack_skiprules rules{};
    const uint8_t flags = data[0];
    rules.exclude_legit = flags & 1;
    rules.exclude_spam = (flags >> 1) & 1;
    rules.include_legit = (flags >> 2) & 1;
    rules.include_spam = (flags >> 3) & 1;
    rules.include_random_headers = (flags >> 4) & 1;
    // The remainder keeps the shift at 55 or less, so no bit of the byte leaves the 64-bit mask. A
    // byte of 200 becomes 200 shifted by 32.
    rules.include_engine_mask = static_cast<uint64_t>(data[1]) << (data[1] % 56);
    rules.shrink_engine_mask = static_cast<uint64_t>(data[2]) << (data[2] % 56);
    if (flags & 0x20) rules.exclusion = file_of(SIGFILE_EXCLUSION, kExclusion);
    if (flags & 0x40) rules.inclusion = file_of(SIGFILE_INCLUSION, kInclusion);
    if (flags & 0x80) rules.shrinking = file_of(SIGFILE_SHRINKING, kShrinking);
    const std::string text(reinterpret_cast<const char *>(data + 3), size - 3);
    // Only the settings stop at the first NUL. The loop below walks the whole text.
    read_settings(text.substr(0, text.find('\0')), &rules);

    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        // Cutting at a NUL makes size and strlen agree, and the added line feed also covers a last
        // line without one. "ab", NUL, "cd" becomes "ab" plus a line feed, so before is 3.
        line = line.substr(0, line.find('\0')) + "\n";
        at = end + 1;
        const size_t before = line.size();
        // The item points into the buffer of line, so line must stay alive and unmoved while the
        // item is used.
        sigtrack_item item{line.data(), static_cast<uint32_t>(before % 16), 0, 0};
        sigtrack_select_line(&rules, &item);
        sigtrack_is_ip_lookup_line(item.text);
        if (sigtrack_shrink_line(&rules, &item) == 0) {
            // The test for zero comes before the index, as after - 1 would wrap round on an empty
            // text.
            const size_t after = strlen(item.text);
            if (after > before || after == 0 || item.text[after - 1] != '\n') abort();
        }
    }
    sigfile_free(rules.exclusion);
    sigfile_free(rules.inclusion);
    sigfile_free(rules.shrinking);
    free(rules.categories);
    return 0;
}
