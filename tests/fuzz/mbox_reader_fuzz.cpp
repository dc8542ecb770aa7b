// libFuzzer target: any bytes as a file that tarvik or msgdump reads. The messages must lie in
// the text in order without overlapping, an mbox must give at least one message, each one
// right after a "From " line, and any other text must be one message, the whole text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "tools/common/mbox_reader.h"

namespace {

[[noreturn]] void failed(const char *what, int line) {
    fprintf(stderr, "check failed at line %d: %s\n", line, what);
    abort();
}
#define CHECK(x) ((x) ? (void)0 : failed(#x, __LINE__))

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view text(reinterpret_cast<const char *>(data), size);
    std::vector<std::string_view> messages;
    MboxKind kind = mbox_split(text, &messages);
    CHECK(!messages.empty());
    if (kind == MboxKind::kSingleMessage) {
        CHECK(text.substr(0, 5) != "From ");
        CHECK(messages.size() == 1 && messages[0].data() == text.data() && messages[0].size() == size);
        return 0;
    }
    CHECK(kind == MboxKind::kMbox);
    const char *at = text.data();
    for (std::string_view m : messages) {
        size_t offset = static_cast<size_t>(m.data() - text.data());
        CHECK(m.data() >= at && offset <= size && m.size() <= size - offset);
        // Between the previous message and this one lies exactly one "From " line.
        std::string_view gap(at, static_cast<size_t>(m.data() - at));
        CHECK(gap.substr(0, 5) == "From ");
        // It ends with its line end, found nowhere before it, unless it runs to the end of the
        // text (then the message after it is empty).
        if (offset < size || !m.empty()) {
            char eol = gap.back();
            CHECK(eol == '\n' || eol == '\r');
            CHECK(gap.substr(0, gap.size() - 1).find(eol) == std::string_view::npos);
        }
        at = m.data() + m.size();
    }
    CHECK(at == text.data() + size);
    return 0;
}
