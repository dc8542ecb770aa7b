#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "analysis/pinnix_mime_header.h"
#include "foundation/vq_arena.h"

namespace {

// A part record as the tree keeps it: parameters in one array, copies in an arena.
class BenchPart : public MimePartSink {
  public:
    BenchPart() {
        vq_arena_init(&arena);
        params.reserve(64);
    }
    ~BenchPart() { vq_arena_free(&arena); }
    void reset() {
        params.clear();
        vq_arena_free(&arena);
        vq_arena_init(&arena);
    }
    bool copy(const vq_string *in, vq_string *out) override { return vq_arena_dup(&arena, in, out); }
    pinnix_mime_param *add_param(const pinnix_mime_param *param) override {
        if (params.size() == params.capacity()) return nullptr;
        params.push_back(*param);
        return &params.back();
    }
    void set_media_type(const pinnix_mime_media_type *type) override { major = type->major; }
    void set_encoding(const vq_string *, uint32_t id) override { encoding = id; }
    void set_charset(const vq_string *c) override { charset = *c; }
    void set_boundary(const vq_string *b) override { boundary = *b; }
    void set_file_name(const vq_string *n) override { file_name = *n; }
    void set_disposition(uint32_t id) override { disposition = id; }

    vq_arena arena;
    std::vector<pinnix_mime_param> params;
    uint32_t major = 0, encoding = 0, disposition = 0;
    vq_string charset{}, boundary{}, file_name{};
};

// Content headers of typical parts; every Content-Type carries a charset to check.
const char *const kLines[] = {
    "Content-Type: text/plain; charset=\"utf-8\"; format=flowed\r\n",
    "Content-Type: text/html; charset=iso-8859-1\r\n",
    "Content-Type: multipart/alternative; boundary=\"----=_Part_1234_5678.9012\"; charset=us-ascii\r\n",
    "Content-Type: application/pdf; name=\"invoice 2024-03.pdf\"; charset=windows-1252\r\n",
    "Content-Type: text/plain; charset=x-unknown-charset\r\n",
    "Content-Disposition: attachment;\r\n filename*0*=utf-8''Rechnung%20M%C3%A4rz;\r\n "
    "filename*1*=%2Epdf\r\n",
    "Content-Transfer-Encoding: quoted-printable\r\n",
};

struct Headers {
    std::vector<std::string> lines;
    std::vector<pinnix_header> headers;
    size_t params = 0;
    Headers() {
        for (const char *l : kLines) lines.emplace_back(l);
        for (auto &l : lines) {
            pinnix_header h;
            vq_string v{l.data(), l.size()};
            pinnix_header_init(&h, &v);
            headers.push_back(h);
        }
    }
};

// Each header is read and applied as the only content header of its own part, so every
// charset parameter is checked.
void run(benchmark::State &state, bool cache) {
    Headers hs;
    mime_parse_params pp{};
    pp.mime_param_value_clean = true;
    pinnix_mime_charset_cache_reset();
    pinnix_mime_charset_cache_set_enabled(cache);
    BenchPart part;
    size_t params = 0;
    for (auto _ : state) {
        for (const pinnix_header &h : hs.headers) {
            pinnix_mime_header content;
            pinnix_mime_header_collect(&h, &pp, &part, &content);
            params += content.param_count;
            pinnix_mime_headers_apply(&content, 1, &part);
            benchmark::DoNotOptimize(part.charset);
            part.reset();
        }
    }
    pinnix_mime_charset_cache_set_enabled(true);
    state.SetItemsProcessed(static_cast<int64_t>(params));
}

void BM_MimeParamsWithCharsetCache(benchmark::State &state) {
    run(state, true);
}
BENCHMARK(BM_MimeParamsWithCharsetCache);

void BM_MimeParamsWithoutCharsetCache(benchmark::State &state) {
    run(state, false);
}
BENCHMARK(BM_MimeParamsWithoutCharsetCache);

void BM_MimeParamsParseOnly(benchmark::State &state) {
    std::string text =
        " charset=\"utf-8\"; format=flowed; delsp=yes; name=\"a (b) c.txt\"; title*=us-ascii'en'a%20b;"
        " x=(comment)y; boundary=\"----=_NextPart_000_0001\"";
    vq_string v{text.data(), text.size()};
    mime_parse_params pp{};
    pp.mime_param_value_clean = true;
    size_t params = 0;
    for (auto _ : state) {
        pinnix_mime_params_parse(
            &v, &pp,
            [](const pinnix_mime_param *p, void *user) {
                benchmark::DoNotOptimize(p->value.len);
                ++*static_cast<size_t *>(user);
                return true;
            },
            &params);
    }
    state.SetItemsProcessed(static_cast<int64_t>(params));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MimeParamsParseOnly);

void BM_Rfc2047SubjectNfkc(benchmark::State &state) {
    std::string text;
    for (int i = 0; i < 20; ++i) text += "=?utf-8?q?Gr=C3=BC=C3=9Fe_aus_M=C3=BCnchen?= ";
    vq_string v{text.data(), text.size()};
    vq_bytebuf scratch{};
    for (auto _ : state) {
        vq_string out;
        pinnix_mime_rfc2047_decode(&v, PINNIX_RFC2047_NFKC, &scratch, &out, nullptr);
        benchmark::DoNotOptimize(out.len);
    }
    vq_buffer_release(&scratch);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Rfc2047SubjectNfkc);

}  // namespace
