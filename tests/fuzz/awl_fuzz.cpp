// libFuzzer target: the backend whitelist's file decoder and the rule parser behind it. The
// first byte picks the form: a file as it arrives; a zlib stream sealed here under the payload
// key behind an announced length taken from the next four bytes (so the fuzzer reaches the
// inflater); or rule text compressed and sealed here (so it reaches the parser). Whatever the
// decoder accepts must be no longer than announced and is parsed into the sets of all four
// checks, as their receive callbacks do.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/whitelist/wl_rules.h"
#include "foundation/vq_aes.h"
#include "foundation/vq_strbuf.h"
#include "scoring/checks/whitelist.h"
#include "scoring/deploy_keys.h"

namespace {

const uint8_t kKey[DEPLOY_KEY_SIZE] = {0x7e, 0x1f, 0x0c, 0x9a, 0x22, 0xb4, 0xd6, 0xe8, 0xf0, 0xa1, 0xb3,
                                       0xc5, 0xd7, 0xe9, 0xf1, 0xa3, 0xb5, 0xc7, 0xd9, 0xe1, 0xf3, 0xa5,
                                       0xb7, 0xc9, 0xd1, 0xe3, 0xf5, 0xa7, 0xb9, 0xc1, 0xd3, 0xe5};

[[noreturn]] void failed(const char *what, int line) {
    fprintf(stderr, "check failed at line %d: %s\n", line, what);
    abort();
}
#define CHECK(x) ((x) ? (void)0 : failed(#x, __LINE__))

std::string seal(const std::string &announced, const uint8_t *plain, size_t n) {
    vq_aes ctx;
    CHECK(vq_aes_init(&ctx, VQ_AES_CBC, VQ_AES_ENCRYPT, kKey, VQ_AES_256, nullptr) == 0);
    std::string out(n + 16, '\0');
    // Nothing to seal gives no ciphertext.
    long long len = vq_aes_encrypt(&ctx, plain, n, out.data());
    vq_aes_clear(&ctx);
    CHECK(n == 0 ? len == 0 : len > 0);
    out.resize(static_cast<size_t>(len));
    return announced + ":" + out;
}

void parse_all(const char *text, size_t length) {
    wl_env_set_t helo, mail_from, rcpt_to;
    wl_header_set_t header;
    wl_host_set_t blocks;
    wl_name_list_t names;
    wl_regex_set_t body;
    wl_env_set_init(&helo);
    wl_env_set_init(&mail_from);
    wl_env_set_init(&rcpt_to);
    wl_header_set_init(&header);
    wl_name_list_init(&names);
    wl_regex_set_init(&body);
    CHECK(wl_host_set_init(&blocks));
    CHECK(wl_parse_rules(text, length, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                         &body) == 0);
    CHECK(wl_parse_rules(text, length, nullptr, &helo, &mail_from, &rcpt_to, nullptr, nullptr, nullptr,
                         nullptr) == 0);
    CHECK(wl_parse_rules(text, length, nullptr, nullptr, nullptr, nullptr, &header, nullptr, nullptr,
                         nullptr) == 0);
    CHECK(wl_parse_rules(text, length, nullptr, nullptr, nullptr, nullptr, nullptr, &blocks, &names,
                         nullptr) == 0);
    wl_name_list_sort(&names);
    for (uint32_t i = 0; i < names.count; ++i)
        CHECK(wl_name_list_find(&names, names.entries[i].name, strlen(names.entries[i].name), nullptr));
    wl_env_set_free(&helo);
    wl_env_set_free(&mail_from);
    wl_env_set_free(&rcpt_to);
    wl_header_set_free(&header);
    wl_host_set_free(&blocks);
    wl_name_list_free(&names);
    wl_regex_set_free(&body);
}

}  // namespace

// The engine's log and key store, as the decoder and the parser see them here.
void log_message(int, const char *, int, const char *, ...) {}
bool deploy_key_get(uint32_t id, uint8_t out[DEPLOY_KEY_SIZE]) {
    if (id != DEPLOY_KEY_PAYLOAD || !out) return false;
    memcpy(out, kKey, DEPLOY_KEY_SIZE);
    return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    std::string file;
    uint64_t announced = 0;
    switch (data[0] % 3) {
        case 0:
            file.assign(reinterpret_cast<const char *>(data + 1), size - 1);
            break;
        case 1: {
            if (size < 5) return 0;
            uint32_t n;
            memcpy(&n, data + 1, 4);
            file = seal(std::to_string(n % (AWL_MAX_TEXT_LENGTH / 1024)), data + 5, size - 5);
            break;
        }
        default: {
            uLongf packed_length = compressBound(static_cast<uLong>(size - 1));
            std::string packed(packed_length, '\0');
            CHECK(compress(reinterpret_cast<Bytef *>(packed.data()), &packed_length, data + 1,
                           static_cast<uLong>(size - 1)) == Z_OK);
            file = seal(std::to_string(size - 1), reinterpret_cast<const uint8_t *>(packed.data()),
                        packed_length);
            break;
        }
    }
    for (size_t i = 0; i < file.size() && file[i] >= '0' && file[i] <= '9'; ++i)
        announced =
            announced > UINT32_MAX ? announced : announced * 10 + static_cast<uint64_t>(file[i] - '0');
    vq_strbuilder *out = vq_strbuilder_new(nullptr, 0);
    CHECK(out != nullptr);
    char error[64];
    int rc = awl_decode_cb(nullptr, file.data(), file.size(), out, error, sizeof error);
    if (rc == 0) {
        CHECK(out->len <= announced);
        CHECK(out->data[out->len] == '\0');
        parse_all(out->data, out->len);
    } else {
        CHECK(rc == 1);
        CHECK(strlen(error) < sizeof error);
    }
    if (data[0] % 3 == 2)
        CHECK(rc == 0 && out->len == size - 1 && memcmp(out->data, data + 1, size - 1) == 0);
    vq_strbuilder_free(out);
    return 0;
}
