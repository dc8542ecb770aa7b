// libFuzzer target: any bytes as a header block, split by both header parsers (with the
// tolerant parser's settings from the first byte), rebuilt, walked by the line cursor and the
// header iterator, and every header value given to the Received parser and the address finders.
// Every view must lie inside the block, the split's ends must be ordered, and a walk must
// always advance.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "analysis/pinnix_header.h"
#include "analysis/pinnix_received.h"
#include "tests/fuzz/fuzz_support.h"

using namespace fuzz_support;

namespace {

// The registered domain is taken as the last two labels, which always lie in the host text.
int last_two_labels(const void *, const char *host, size_t length, const char **start, size_t *out_length) {
    size_t dots = 0, i = length;
    // Scans from the right and stops with i just past the second dot. For "mx.a.example.com" that
    // is i = 5, giving "example.com" with length 11. With a single dot the scan runs down to 0 and
    // the whole host is returned.
    while (i > 0) {
        if (host[i - 1] == '.' && ++dots == 2) break;
        --i;
    }
    // A host without a dot, the empty one included, has no registered domain, and the outputs stay
    // unwritten.
    if (dots == 0) return 0;
    *start = host + i;
    *out_length = length - i;
    return 1;
}

const pinnix_domain_suffix_set kSuffixes{last_two_labels, nullptr};

// Parses one value and checks both outcomes. On success each view must lie in the value, while the
// text fields are read as C strings that may be null. The caller owns recipient and releases it
// apart from r.
void received(const char *value, size_t len, const pinnix_domain_suffix_set *suffixes, bool ipv6,
              bool want_recipient) {
    pinnix_received r;
    char *recipient = nullptr;
    int rc = pinnix_received_parse(suffixes, value, len, &r, want_recipient ? &recipient : nullptr, ipv6);
    CHECK(rc == 0 || rc == 1);
    if (rc == 1) {
        for (const char *t : {r.from_text, r.from_host, r.from_ip_text, r.by_text, r.by_host,
                              r.recipient_text, r.via_text, r.with_text, r.id_text, r.date_text})
            touch_cstr(t);
        for (const vq_string *v : {&r.from, &r.from_domain, &r.from_ip_source, &r.by, &r.by_domain,
                                   &r.recipient, &r.via, &r.with, &r.id, &r.date}) {
            CHECK(inside(*v, value, len));
            touch_set(*v);
        }
        touch_cstr(recipient);
    } else {
        // A refused value must leave nothing allocated behind.
        CHECK(recipient == nullptr && r.copy == nullptr);
    }
    free(recipient);
    pinnix_received_free(&r);
}

void header_value(const vq_string &value, uint8_t options) {
    // An exact-size copy, so a read past the value is caught.
    size_t len = value.len;
    // At least one byte is requested because malloc(0) may return null, which would look like a
    // failed allocation.
    char *copy = static_cast<char *>(malloc(len ? len : 1));
    if (!copy) return;
    if (len) memcpy(copy, value.data, len);
    // The top three option bits choose the arguments: 0xA0 passes the suffix set and sets ipv6 but
    // asks for no recipient.
    received(copy, len, (options & 0x20) ? &kSuffixes : nullptr, (options & 0x40) != 0,
             (options & 0x80) != 0);
    const char *start = nullptr;
    size_t found = 0;
    if (pinnix_received_find_ipv4(copy, len, &start, &found))
        CHECK(inside(vq_string{start, found}, copy, len));
    if (pinnix_received_find_ipv6(copy, len, &start, &found))
        CHECK(inside(vq_string{start, found}, copy, len));
    free(copy);

    // The zero stripper edits a C string in place, so it gets its own writable, terminated copy.
    char *text = static_cast<char *>(malloc(len + 1));
    if (!text) return;
    if (len) memcpy(text, value.data, len);
    text[len] = '\0';
    // Measured with strlen because a value may hold a NUL: for the three bytes 'a', NUL, 'b' the
    // length to compare with is 1, not 3.
    size_t before = strlen(text);
    pinnix_received_ip_strip_zeros(text);
    CHECK(strlen(text) <= before);
    free(text);
}

// Runs one set of parameters through the list parser, the rebuild and the array splitter. The list
// is the reference for the other two, so it is freed last.
void split(const char *block, size_t size, const mime_parse_params &params, uint8_t options) {
    pinnix_header_list list;
    pinnix_header_list_init(&list);
    vq_string in{block, size}, raw{};
    const char *end = nullptr;
    CHECK(pinnix_header_block_parse(&in, &params, &list, &raw, &end));
    CHECK(raw.data == block && raw.len <= size);
    CHECK(end >= block && end <= block + size && end >= raw.data + raw.len);
    for (uint64_t i = 0; i < list.count; ++i) {
        const pinnix_header &h = list.items[i];
        // The bounds nest: the whole header lies in the block, and its name and value lie in that
        // header.
        CHECK(inside(h.whole, block, size) && inside(h.name, h.whole.data, h.whole.len) &&
              inside(h.value, h.whole.data, h.whole.len));
        CHECK(h.whole.data + h.whole.len <= end);
        touch_set(h.name);
        touch_set(h.value);
    }
    // Only a few values go to the Received parser, so long blocks stay quick.
    for (uint64_t i = 0; i < list.count && i < 8; ++i) header_value(list.items[i].value, options);

    pinnix_header_block rebuilt;
    pinnix_header_block_init(&rebuilt);
    char *buffer = nullptr;
    if (pinnix_header_block_rebuild(&rebuilt, &list, &buffer)) {
        // A successful rebuild may return no buffer, and the counts are compared only when there
        // is one.
        if (buffer) CHECK(rebuilt.headers.count == list.count);
        for (uint64_t i = 0; i < rebuilt.headers.count; ++i) {
            const pinnix_header &h = rebuilt.headers.items[i];
            // Rebuilt headers are measured against the rebuilt text, so the buffer is freed only
            // after they are read.
            CHECK(inside(h.whole, rebuilt.raw.data, rebuilt.raw.len));
            touch_set(h.name);
            touch_set(h.value);
        }
        free(buffer);
        pinnix_header_block_free(&rebuilt);
    }

    pinnix_header_array array{};
    const char *end2 = nullptr;
    CHECK(pinnix_header_block_split(&params, &array, &in, &end2));
    // Both parsers must agree on the header count and on where the header block ends.
    CHECK(array.count == list.count && end2 == end);
    uint64_t index = 0;
    if (array.count) {
        // The name comes from the array itself, so a match must exist. A duplicate may match
        // earlier, so only the range of the index is checked.
        pinnix_header_array_find(&array, &array.items[array.count - 1].name, 0, &index);
        CHECK(index < array.count);
    }
    free(array.items);
    free(list.items);
}

void iterate(const char *block, size_t size) {
    const char *end = block + size;
    pinnix_header_line_cursor cursor{};
    size_t steps = 0;
    while (pinnix_header_line_next(block, end, &cursor) == 0) {
        CHECK(cursor.line >= block && cursor.line + cursor.length <= end);
        // Each line must take at least one byte, which bounds the walk by size; the step count
        // turns an endless loop into a failure.
        CHECK(cursor.next > cursor.line && cursor.next <= end);
        CHECK(++steps <= size);
    }

    pinnix_header_iterator it{};
    steps = 0;
    while (pinnix_header_block_next(block, end, &it) == 0) {
        CHECK(++steps <= size);
        CHECK(it.name == it.text && it.name_length <= it.text_length);
        if (it.owns_copy) {
            // A header's text is either a terminated copy owned by the iterator or a view into the
            // block, and only the view can be checked against the block.
            CHECK(it.text[it.text_length] == '\0');
        } else {
            CHECK(inside(vq_string{it.text, static_cast<size_t>(it.text_length)}, block, size));
        }
        touch(it.text, static_cast<size_t>(it.text_length));
        // A header may come without a value.
        if (it.value) {
            CHECK(it.value >= it.text && it.value + it.value_length <= it.text + it.text_length);
            touch(it.value, static_cast<size_t>(it.value_length));
        }
        if (steps == 3 && (size & 1)) break;  // stopped early: the copy is freed below
    }
    pinnix_header_iterator_free(&it);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const uint8_t options = data[0];
    const char *block = reinterpret_cast<const char *>(data + 1);
    // From here size counts the block alone, and it may be 0.
    size -= 1;

    mime_parse_params params{};
    params.header_parse_version = 1;
    split(block, size, params, options);
    params.header_parse_version = 2;
    // The low four bits give the limit less one: 0 becomes -1, 1 becomes 0, 14 becomes 13, and 15
    // selects the largest int64 instead.
    params.header_max_invalid =
        (options & 0x0F) == 0x0F ? INT64_MAX : static_cast<int64_t>(options & 0x0F) - 1;
    params.header_name_trim = (options & 0x10) != 0;
    split(block, size, params, options);
    iterate(block, size);
    return 0;
}
