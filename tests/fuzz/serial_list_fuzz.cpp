// libFuzzer target: the readers of the update service's serial lists. The first byte picks the
// directory looked up; the rest is the list body. A found serial must come from digits of the
// body; nothing may read outside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "updates/hs_serial_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const char *const kDirectories[] = {"fsl", "sp_sender_rep.4", "signature meta-data", "a"};
    if (size == 0) return 0;
    const char *directory = kDirectories[data[0] % 4];
    // A copy of exactly the body's size, so a read past it is caught.
    std::vector<char> body(data + 1, data + size);
    const char *p = body.empty() ? "" : body.data();
    uint32_t serial = 0;
    for (int index = 0; index < 2; ++index) {
        if (hs_serial_list_find(p, body.size(), directory, index, &serial) &&
            !memchr(p, static_cast<int>('0' + serial % 10), body.size()))
            abort();
    }
    if (hs_serial_text_parse(p, body.size(), &serial) && !memchr(p, static_cast<int>('0' + serial % 10), body.size()))
        abort();
    (void)hs_serial_text_missing(p, body.size());
    return 0;
}
