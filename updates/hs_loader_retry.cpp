// Retry-After: the header callback of update transfers and the pass's one recorded delay.
#include <strings.h>

#include <cstdint>
#include <cstring>

#include "updates/hs_loader.h"

namespace {

constexpr uint32_t kRetryAfterMax = 3600;
constexpr uint32_t kRetryAfterDefault = 300;
constexpr char kName[] = "retry-after:";

}  // namespace

size_t hs_loader_header_cb(char *data, size_t size, size_t count, void *seconds) {
    size_t n = size * count;
    if (!data || !seconds) return n;
    // libcurl hands over one header line, not terminated; the name may be in any case.
    const size_t name_length = sizeof kName - 1;
    if (n <= name_length || strncasecmp(data, kName, name_length) != 0) return n;
    size_t at = name_length;
    while (at < n && (data[at] == ' ' || data[at] == '\t')) ++at;
    if (at >= n || data[at] < '0' || data[at] > '9') return n;
    uint64_t value = 0;
    for (; at < n && data[at] >= '0' && data[at] <= '9'; ++at) {
        value = value * 10 + static_cast<uint64_t>(data[at] - '0');
        if (value > UINT32_MAX) return n;
    }
    *static_cast<uint32_t *>(seconds) = static_cast<uint32_t>(value);
    return n;
}

void hs_loader_set_retry_after(hs_loader *loader, uint32_t seconds) {
    if (!loader || loader->retry_after_seen) return;
    loader->retry_after = seconds >= 1 && seconds <= kRetryAfterMax ? seconds : kRetryAfterDefault;
    loader->retry_after_seen = 1;
}
