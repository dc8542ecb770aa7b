// libFuzzer target: any bytes as a header block for splash_len. The first byte picks whether
// hints are given (gateway list, envelope texts cut from the input) and which outputs are asked
// for. The results must be -1, 0 or 1; a found address must be NUL-terminated in its 16 bytes,
// a signature in its 25, and a rebuilt header must hold no line break.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "analysis/pinnix_frontend.h"
#include "analysis/pinnix_pattern_list.h"
#include "engines/splash/splash.h"

namespace {

void check(bool ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "broken: %s\n", what);
        abort();
    }
}

void encode_v4(uint32_t, sigstore_ip_text_t *out) {
    memcpy(out->buf, "AAAAAAAAAAAAAAAAAAAAAA==", 25);
    out->text.len = 24;
}
void encode_text(const char *, size_t, sigstore_ip_text_t *out) {
    memcpy(out->buf, "BBBBBBBBBBBBBBBBBBBBBB==", 25);
    out->text.len = 24;
}

void ignore(const char *, void *) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static splash_engine *engine = [] {
        static const pinnix_frontend_hooks hooks{.encode_ipv4 = encode_v4, .encode_text = encode_text};
        pinnix_frontend_install(&hooks);
        splash_engine *e = nullptr;
        check(splash_init(&e, ignore, nullptr) == 1, "init");
        return e;
    }();
    static pinnix_pattern_list *gateways = [] {
        pinnix_pattern_list *list = pinnix_pattern_list_new();
        vq_string name{"gw.example.com", 14}, pattern{"^mx[0-9]*\\.", 11};
        pinnix_pattern_list_add_name(list, &name);
        pinnix_pattern_list_add_regex(list, &pattern, nullptr);
        return list;
    }();
    if (size < 1) return 0;
    uint8_t options = data[0];
    std::string input(reinterpret_cast<const char *>(data + 1), size - 1);
    // Envelope texts: the first four lines of the input after a "\n--\n", when there is one.
    std::string texts[4];
    size_t cut = input.find("\n--\n");
    std::string block = input;
    if (cut != std::string::npos) {
        block = input.substr(0, cut);
        size_t at = cut + 4;
        for (std::string &t : texts) {
            size_t lf = input.find('\n', at);
            t = input.substr(at, lf == std::string::npos ? std::string::npos : lf - at);
            t = t.c_str();  // up to a NUL
            at = lf == std::string::npos ? input.size() : lf + 1;
        }
    }
    pinnix_splash_hints hints{(options & 1) ? gateways : nullptr, texts[0].c_str(), texts[1].c_str(),
                              texts[2].c_str(), texts[3].c_str()};
    char signature[25], address[16];
    memset(signature, 'x', sizeof signature);
    memset(address, 'x', sizeof address);
    char *rebuilt = nullptr;
    size_t rebuilt_length = 0;
    uint32_t hop = 0;
    int r = splash_len(&engine, (options & 2) ? &hints : nullptr, block.data(), block.size(),
                       (options & 4) ? signature : nullptr, address, (options & 8) ? &rebuilt : nullptr,
                       (options & 8) ? &rebuilt_length : nullptr, (options & 16) ? &hop : nullptr);
    check(r >= -1 && r <= 1, "result");
    if (r == 1) {
        check(memchr(address, 0, sizeof address) != nullptr, "address");
        if (options & 4) check(memchr(signature, 0, sizeof signature) != nullptr, "signature");
    }
    if (rebuilt) {
        check(strlen(rebuilt) == rebuilt_length, "rebuilt length");
        check(!memchr(rebuilt, '\n', rebuilt_length) && !memchr(rebuilt, '\r', rebuilt_length), "rebuilt line");
        free(rebuilt);
    }
    return 0;
}
