// libFuzzer target: the no-content rule over hostile mail. The first two bytes place the body
// inside the message (as a host would hand it out); the answer must not depend on bytes past
// the message, and a body with two visible bytes is never empty.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "scoring/checks/no_content.h"

namespace {

[[noreturn]] void failed(const char *what, int line) {
    fprintf(stderr, "check failed at line %d: %s\n", line, what);
    abort();
}
#define CHECK(x) ((x) ? (void)0 : failed(#x, __LINE__))

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    size_t n = size - 2;
    size_t offset = n ? (static_cast<size_t>(data[0]) << 8 | data[1]) % (n + 1) : 0;
    // An exact-size copy, so reading past the message is caught.
    std::vector<char> message(data + 2, data + size);
    const char *text = n ? message.data() : nullptr;
    bool empty = no_content_empty(text, n, text ? text + offset : nullptr, n - offset);
    size_t visible = 0;
    for (size_t i = offset; i < n; ++i)
        if (!strchr(" \t\n\v\f\r", message[i]) || message[i] == '\0') ++visible;
    if (visible >= 2) CHECK(!empty);
    CHECK(no_content_empty(nullptr, 0, nullptr, 0));
    return 0;
}
