// libFuzzer target: any bytes as the value of a content header. The first byte picks the
// header name and the clean-value switch; the value is split into main value and parameters,
// its parameters are parsed on their own, the header is collected and applied through a sink
// as a MIME part would be, and every RFC 2047 conversion kind decodes it. Views that point into
// the value must stay inside it, every decoded text must be readable, and a value without an
// encoded word must come back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "analysis/pinnix_mime_header.h"
#include "tests/fuzz/fuzz_support.h"

using namespace fuzz_support;

namespace {

// Keeps copies until the input is done and parameter records in one array, as a part's owner
// does: the array may move while headers are collected, so records are pointed at it after.
class Sink final : public MimePartSink {
  public:
    ~Sink() {
        for (char *p : copies_) free(p);
    }
    bool copy(const vq_string *in, vq_string *out) override {
        touch(*in);
        if (!in->len) {
            *out = {};
            return true;
        }
        char *p = static_cast<char *>(malloc(in->len));
        if (!p) return false;
        memcpy(p, in->data, in->len);
        copies_.push_back(p);
        *out = {p, in->len};
        return true;
    }
    pinnix_mime_param *add_param(const pinnix_mime_param *param) override {
        params_.push_back(*param);
        return &params_.back();
    }
    size_t param_count() const { return params_.size(); }
    pinnix_mime_param *param_at(size_t i) { return i < params_.size() ? &params_[i] : nullptr; }
    void set_media_type(const pinnix_mime_media_type *type) override {
        touch(type->media_type);
        touch(type->type);
        touch(type->subtype);
        CHECK(type->major <= PINNIX_MIME_MAJOR_OTHER);
    }
    void set_encoding(const vq_string *value, uint32_t id) override {
        touch(*value);
        CHECK(id >= PINNIX_MIME_ENCODING_7BIT && id <= PINNIX_MIME_ENCODING_OTHER);
    }
    void set_charset(const vq_string *charset) override { touch(*charset); }
    void set_boundary(const vq_string *boundary) override { touch(*boundary); }
    void set_file_name(const vq_string *name) override { touch(*name); }
    void set_disposition(uint32_t id) override {
        CHECK(id == PINNIX_MIME_DISPOSITION_INLINE || id == PINNIX_MIME_DISPOSITION_ATTACHMENT);
    }

  private:
    std::vector<char *> copies_;
    std::vector<pinnix_mime_param> params_;
};

struct ParamCheck {
    const vq_string *text;
    uint64_t count;
};

bool on_param(const pinnix_mime_param *p, void *user) {
    ParamCheck &c = *static_cast<ParamCheck *>(user);
    CHECK(inside(p->whole, *c.text) && inside(p->name_raw, *c.text) && inside(p->value_raw, *c.text));
    touch(p->name);
    touch(p->value);
    CHECK(++c.count <= c.text->len);
    return true;
}

const char *const kNames[8] = {"Content-Type",
                               "Content-Disposition",
                               "content-type",
                               "CONTENT-DISPOSITION",
                               "Content-Transfer-Encoding",
                               "Content-ID",
                               "X-Other",
                               "Content-"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const uint8_t options = data[0];
    mime_parse_params params{};
    params.header_parse_version = 1;
    params.mime_param_value_clean = (options & 8) != 0;
    const char *name = kNames[options & 7];
    vq_string value{reinterpret_cast<const char *>(data + 1), size - 1};

    vq_bytebuf scratch{};
    pinnix_mime_value main;
    vq_string rest;
    if (!pinnix_mime_value_split(&value, &params, &main, &rest, &scratch)) abort();
    CHECK(inside(main.raw, value) && inside(rest, value));
    touch(main.value);
    ParamCheck pc{&value, 0};
    if (rest.data) {
        ParamCheck rc{&rest, 0};
        if (!pinnix_mime_params_parse(&rest, &params, on_param, &rc)) abort();
    }
    if (!pinnix_mime_params_parse(&value, &params, on_param, &pc)) abort();

    pinnix_mime_media_type mt;
    if (pinnix_mime_media_type_parse(&main.value, &mt)) {
        touch(mt.media_type);
        CHECK(inside(mt.type, main.value) && inside(mt.subtype, main.value));
    }
    uint32_t id = pinnix_mime_encoding_id(&main.value);
    CHECK(pinnix_mime_encoding_decoder(id) <= PINNIX_MIME_DECODER_QUOTED_PRINTABLE);
    CHECK(pinnix_mime_disposition_id(&main.value) >= PINNIX_MIME_DISPOSITION_INLINE);

    // The header as a part holds it: two copies, so first-wins rules run as well.
    pinnix_header header{};
    header.name = {name, strlen(name)};
    header.value = value;
    header.whole = value;
    Sink sink;
    pinnix_mime_header records[2];
    size_t starts[2];
    for (int i = 0; i < 2; ++i) {
        starts[i] = sink.param_count();
        if (!pinnix_mime_header_collect(&header, &params, &sink, &records[i])) abort();
        CHECK(records[i].param_count == sink.param_count() - starts[i]);
    }
    for (int i = 0; i < 2; ++i)
        records[i].params = records[i].param_count ? sink.param_at(starts[i]) : nullptr;
    for (const pinnix_mime_header &h : records) {
        CHECK(h.header == &header && inside(h.value_raw, value));
        touch(h.value);
        for (uint64_t k = 0; k < h.param_count; ++k) {
            const pinnix_mime_param &q = h.params[k];
            for (const vq_string *s : {&q.whole, &q.name_raw, &q.name, &q.value_raw, &q.value}) touch(*s);
        }
    }
    if (!pinnix_mime_headers_apply(records, 2, &sink)) abort();

    for (int kind : {PINNIX_RFC2047_BYTES, PINNIX_RFC2047_UTF8, PINNIX_RFC2047_NFC, PINNIX_RFC2047_NFKC}) {
        vq_string out;
        bool changed = true;
        if (!pinnix_mime_rfc2047_decode(&value, kind, &scratch, &out, &changed)) abort();
        if (!changed) CHECK(out.data == value.data && out.len == value.len);
        touch(out);
    }
    vq_string charset{value.data, value.len < 600 ? value.len : 600};
    pinnix_mime_charset_known(&charset);
    vq_buffer_release(&scratch);
    return 0;
}
