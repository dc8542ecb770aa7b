// libFuzzer target: any bytes as plain text and as HTML, extracted with the depth, switches and
// consumer answers the first bytes choose; every slice of every URL must lie inside the text or
// its scratch, and matches taken by the consumer must stay readable after the run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "analysis/url_extract.h"
#include "foundation/vq_cpmap.h"
#include "foundation/vq_html.h"
#include "tests/fuzz/fuzz_support.h"

using namespace fuzz_support;

namespace {

struct Consumer {
    uint32_t answers;  // 2 bits per URL for the first 16 URLs: 0 go on, 1 stop, 2 fail, 3 stop
    uint32_t take;     // bit n: take the n-th URL
    uint32_t count;
    std::vector<url_match> kept;
    std::vector<url_scratch_block *> blocks;
};

void touch_all(const url_match &m) {
    const vq_string *parts[] = {&m.text,         &m.base,          &m.joined,       &m.scheme_text,
                                &m.rest,         &m.decoded_text,  &m.scheme.name,  &m.hier,
                                &m.authority,    &m.host_raw,      &m.host,         &m.host_detail.text,
                                &m.userinfo,     &m.user,          &m.password,     &m.port_raw,
                                &m.port_text,    &m.path.raw,      &m.path.leading, &m.path.normalized,
                                &m.path.decoded, &m.path.resolved, &m.query.raw,    &m.query.normalized,
                                &m.fragment};
    for (const vq_string *s : parts) touch(*s);
}

uint32_t on_url(const url_match *m, const url_found_context *ctx, void *user) {
    Consumer *c = static_cast<Consumer *>(user);
    touch_all(*m);
    uint32_t n = c->count++;
    if (n < 32 && ((c->take >> n) & 1)) {
        url_match out;
        url_scratch_block *block;
        url_match_take(ctx, &out, &block);
        c->kept.push_back(out);
        c->blocks.push_back(block);
    }
    return n < 16 ? (c->answers >> (2 * n)) & 3 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Held for the whole run, as the engine does, so extraction does not rebuild the trie per call.
    static const int trie = vq_html_tag_trie_acquire();
    if (trie != 0 || size < 9) return 0;
    vq_cpmap_use_builtin();
    const uint8_t options = data[0];
    Consumer c{};
    memcpy(&c.answers, data + 1, 4);
    memcpy(&c.take, data + 5, 4);
    data += 9;
    size -= 9;
    char *text = static_cast<char *>(malloc(size ? size : 1));
    if (!text) return 0;
    if (size) memcpy(text, data, size);

    const uint32_t depth = options & 0x1F;  // beyond the cap too
    const bool unanchored = (options & 0x20) != 0;
    for (uint32_t mode : {URL_EXTRACT_TEXT, URL_EXTRACT_HTML}) {
        c.count = 0;
        int rc = url_extract(text, size, mode, depth, unanchored, on_url, &c);
        if (rc < 0 || rc > 4 || rc == 2) abort();
    }
    for (const url_match &m : c.kept) touch_all(m);
    for (url_scratch_block *b : c.blocks) url_scratch_block_free(b);
    free(text);
    return 0;
}
