// libFuzzer target: the KV-data and envelope decoders with test keys installed. The first byte
// picks the form: an encoded text as it arrives, or a payload that is sealed here with the
// installed key (so the fuzzer reaches the field parsers behind the cipher), or a plain
// envelope text, or a KV list built from the bytes and encoded by the library. Whatever a
// decoder accepts is walked, encoded again and must decode again; the field readers also get
// the bytes with small buffers.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "analysis/pinnix_envelope_data.h"
#include "analysis/pinnix_keys.h"
#include "analysis/pinnix_kv_data.h"
#include "foundation/vq_aes.h"
#include "foundation/vq_lenient.h"
#include "tests/fuzz/fuzz_support.h"

using namespace fuzz_support;

namespace {

pinnix_keys fuzz_keys() {
    pinnix_keys k;
    for (size_t i = 0; i < PINNIX_KEY_SIZE; ++i) {
        k.kv_data[i] = static_cast<uint8_t>(0x10 + i);
        k.envelope[i] = static_cast<uint8_t>(0xA0 ^ i);
    }
    return k;
}

// version + AES-256-CBC (zero IV) of payload, in base64; blanks every width characters when
// width is not 0. Empty when the payload does not encrypt.
std::string seal(const char *version, const uint8_t *payload, size_t n, const uint8_t *key, size_t width) {
    vq_aes ctx;
    if (vq_aes_init(&ctx, VQ_AES_CBC, VQ_AES_ENCRYPT, key, VQ_AES_256, nullptr) != 0) return {};
    std::string raw(4 + n + 16, '\0');
    memcpy(raw.data(), version, 4);
    long long got = vq_aes_encrypt(&ctx, payload, n, raw.data() + 4);
    vq_aes_clear(&ctx);
    if (got <= 0) return {};
    raw.resize(4 + static_cast<size_t>(got));
    std::string b64(vq_base64_encoded_size(raw.size()), '\0');
    if (!vq_base64_encode_buf(raw.data(), raw.size(), b64.data())) return {};
    b64.resize(b64.size() - 1);
    if (width == 0) return b64;
    std::string spaced;
    for (size_t i = 0; i < b64.size(); ++i) {
        if (i && i % width == 0) spaced += ' ';
        spaced += b64[i];
    }
    return spaced;
}

void walk_kv(const pinnix_kv_data *list) {
    pinnix_kv_data_iterator *it = nullptr;
    CHECK(pinnix_kv_data_iterator_new(list, &it) == PINNIX_KV_OK);
    uint64_t n = 0;
    while (pinnix_kv_data_iterator_done(it) == 0) {
        const char *name;
        const void *value;
        int32_t length;
        CHECK(pinnix_kv_data_iterator_next(it, &name, &value, &length) == PINNIX_KV_OK);
        touch_cstr(name);
        if (value) {
            CHECK(length >= 0);
            touch(value, static_cast<size_t>(length));
        }
        const void *found;
        int32_t found_length;
        CHECK(pinnix_kv_data_find(list, name, &found, &found_length) == PINNIX_KV_OK);
        ++n;
    }
    CHECK(n == list->count);
    pinnix_kv_data_iterator_free(it);
}

// A decoded list encodes again, and that text decodes to a list of the same size.
void kv_accepted(pinnix_kv_data *list) {
    walk_kv(list);
    char *text = pinnix_kv_data_encode(list);
    CHECK(text != nullptr);
    pinnix_kv_data *again = pinnix_kv_data_decode(text, strlen(text));
    CHECK(again != nullptr && again->count == list->count);
    pinnix_kv_data_free(again);
    free(text);
    pinnix_kv_data_free(list);
}

void walk_envelope(const pinnix_envelope_data *env) {
    touch_cstr(env->helo);
    touch_cstr(env->host);
    touch_cstr(env->mail_from);
    CHECK(env->recipients != nullptr && env->recipients[env->recipient_count] == nullptr);
    for (uint32_t i = 0; i < env->recipient_count; ++i) touch_cstr(env->recipients[i]);
    if (env->address) {
        CHECK(env->family == 2 || env->family == 23);
        touch(env->address, env->family == 2 ? sizeof(pinnix_sockaddr_v4) : sizeof(pinnix_sockaddr_v6));
    }
}

void envelope_accepted(pinnix_envelope_data *env, size_t width) {
    walk_envelope(env);
    if (env->address) {
        for (bool plain : {true, false}) {
            char *text = nullptr;
            CHECK(pinnix_envelope_encode(env, &text, plain, width) == PINNIX_ENVELOPE_OK);
            pinnix_envelope_data *again = nullptr;
            uint32_t time = 0;
            CHECK(pinnix_envelope_data_decode(vq_string{text, strlen(text)}, &again, plain, &time) ==
                  PINNIX_ENVELOPE_OK);
            CHECK(again->recipient_count == env->recipient_count && again->family == env->family);
            pinnix_envelope_data_free(&again);
            free(text);
        }
    }
    pinnix_envelope_data_free(&env);
}

void decode_envelope(const char *text, size_t n, bool plain, size_t width) {
    pinnix_envelope_data *env = nullptr;
    uint32_t time = 0;
    int rc = pinnix_envelope_data_decode(vq_string{text, n}, &env, plain, (n & 1) ? &time : nullptr);
    CHECK(rc == PINNIX_ENVELOPE_OK || rc == PINNIX_ENVELOPE_BAD);
    if (rc == PINNIX_ENVELOPE_OK)
        envelope_accepted(env, width);
    else
        CHECK(env == nullptr);
}

void decode_kv(const char *text, size_t n) {
    if (pinnix_kv_data *list = pinnix_kv_data_decode(text, n)) kv_accepted(list);
}

// A list from the bytes: a length byte, a name (NUL-free) of that many bytes, a length byte and
// a value, where the top bit of the second length makes an integer item instead.
void build_and_encode(const uint8_t *p, size_t n) {
    pinnix_kv_data *list = nullptr;
    CHECK(pinnix_kv_data_new(&list) == PINNIX_KV_OK);
    while (n >= 2) {
        size_t name_len = p[0] % 32;
        if (name_len + 2 > n) break;
        std::string name(reinterpret_cast<const char *>(p + 1), name_len);
        for (char &c : name)
            if (c == '\0') c = '0';
        uint8_t v = p[1 + name_len];
        p += 2 + name_len;
        n -= 2 + name_len;
        if (v & 0x80) {
            CHECK(pinnix_kv_data_set(list, name.c_str(), nullptr,
                                     static_cast<int32_t>(v * 0x1010101u - 1000u)) == 0);
            continue;
        }
        size_t value_len = v < n ? v : n;
        CHECK(pinnix_kv_data_set(list, name.c_str(), p, static_cast<int32_t>(value_len)) == 0);
        p += value_len;
        n -= value_len;
    }
    kv_accepted(list);
}

void read_fields(const char *text, size_t n) {
    uint64_t consumed = 0;
    int32_t value = 0;
    int rc = pinnix_kv_data_read_length(text, text + n, &consumed, &value);
    CHECK(rc >= 0 && rc <= 3 && (rc != 0 || consumed <= n));
    for (uint64_t size : {uint64_t{1}, uint64_t{8}, uint64_t{n + 1}}) {
        char *buffer = static_cast<char *>(malloc(size));
        if (!buffer) return;
        rc = pinnix_envelope_read_field(text, text + n, &consumed, buffer, size);
        CHECK(rc >= 0 && rc <= 4);
        if (rc == 0) touch_cstr(buffer);
        free(buffer);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    pinnix_keys k = fuzz_keys();
    pinnix_keys_install(&k);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    const uint8_t *body = data + 1;
    const size_t n = size - 1;
    const char *text = reinterpret_cast<const char *>(body);
    const pinnix_keys keys = fuzz_keys();
    const size_t width = (mode >> 4) & 7;
    switch (mode & 7) {
        case 0:
            decode_kv(text, n);
            break;
        case 1: {
            std::string sealed = seal("1.0|", body, n, keys.kv_data, width);
            decode_kv(sealed.data(), sealed.size());
            break;
        }
        case 2:
            decode_envelope(text, n, true, width);
            break;
        case 3:
        case 4: {
            std::string sealed = seal((mode & 7) == 3 ? "1.1|" : "1.0|", body, n, keys.envelope, width);
            decode_envelope(sealed.data(), sealed.size(), false, width);
            break;
        }
        case 5:
            decode_envelope(text, n, false, width);
            break;
        case 6:
            build_and_encode(body, n);
            break;
        default:
            read_fields(text, n);
            break;
    }
    return 0;
}
