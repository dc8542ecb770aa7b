// libFuzzer target: any bytes as one mailbox and as a comma-separated address list, parsed
// under the canonicalisation options of the first byte, and canonicalised on their own. Views
// must lie inside the text (or, for a changed address, its buffer), the list walk must always
// advance, and every changed buffer is freed.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "analysis/email_address.h"
#include "tests/fuzz/fuzz_support.h"

using namespace fuzz_support;

namespace {

void check_record(const email_address &a, const vq_string &text, bool parsed) {
    const bool changed = email_address_changed(&a);
    if (!parsed) {
        CHECK(!changed);
        return;
    }
    for (const vq_string *s : {&a.whole, &a.display_name}) CHECK(inside(*s, text));
    const vq_string &space = changed ? a.address : text;
    if (!changed) CHECK(inside(a.address, text));
    CHECK(inside(a.local_part, space) && inside(a.server_name, space));
    for (const vq_string *s : {&a.whole, &a.display_name, &a.address, &a.local_part, &a.server_name})
        touch(*s);
    if (changed) free(const_cast<char *>(a.address.data));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const uint32_t options = data[0] & 7;
    vq_string text{reinterpret_cast<const char *>(data + 1), size - 1};

    email_address a;
    check_record(a, text, email_address_parse(&text, options, &a));

    vq_string list = text;
    for (size_t steps = 0;; ++steps) {
        CHECK(steps <= text.len);
        vq_string rest;
        bool parsed = email_address_next(&list, options, &a, &rest);
        CHECK(inside(rest, list) && (rest.len < list.len || list.len == 0));
        vq_string element{list.data, list.len - rest.len};
        check_record(a, element, parsed);
        if (rest.len == 0) break;
        list = rest;
    }

    vq_string out;
    email_address record{};
    int at = email_address_canonicalize(&text, &out, data[0] >> 3, &record);
    CHECK(at >= -1 && (at < 0 || static_cast<size_t>(at) < out.len));
    CHECK(out.len <= text.len);
    touch(out);
    if (out.data && out.data != text.data) free(const_cast<char *>(out.data));
    return 0;
}
