/*
 * Turns an envelope record into one string of length-prefixed fields and parses such a string
 * back. Encoding collects every field in one byte buffer, then either copies that payload out or
 * seals it. Decoding checks the version, allocates a zeroed record and walks the fields through a
 * Reader, whose single scratch buffer is overwritten by each read. The field order is fixed by
 * code on both sides, so build_payload and parse_fields must change together. A record that fails
 * halfway is released as it stands, because unset pointers are still null.
 */
#include "analysis/pinnix_envelope_data.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "analysis/pinnix_keys.h"
#include "analysis/pinnix_kv_data.h"
#include "foundation/vq_bytebuf.h"
#include "foundation/vq_ip.h"
#include "foundation/vq_time.h"

namespace {

// Counts the bar: "1.1|" is 4 bytes, and the digit at index 2 tells the versions apart.
constexpr size_t kVersionLen = 4;
constexpr size_t kFillerLen = 16;
// Bounds the search for the bar after a length; the number itself must still fit in 31 bits.
constexpr size_t kMaxDigits = 18;

// ---- Encoding ----

bool put_field(vq_bytebuf *bb, const char *bytes, size_t n, bool first = false) {
    // read_field refuses a longer length, so such a field could be written but never read back.
    if (n > 0x7FFFFFFF) return false;
    // The separator goes in front of a field, so the last one has none: "abc" becomes "|3|abc".
    // The first field leaves it out because the version text already ends in a bar, giving
    // "3|abc".
    return (first || vq_bytebuf_putc(bb, '|')) && vq_bytebuf_printf(bb, "%zu|", n) &&
           (n == 0 || vq_bytebuf_append(bb, bytes, n));
}

bool put_text(vq_bytebuf *bb, const char *text) {
    // A null text is written as length 0, so it comes back from decoding as an empty string, not
    // as null.
    return put_field(bb, text, text ? strlen(text) : 0);
}

bool build_payload(const pinnix_envelope_data *env, vq_bytebuf *bb) {
    char address[2 + 64];
    // The record type is chosen by family alone, so family and address must agree before this is
    // called.
    const uint8_t *raw = env->family == VQ_AF_INET
                             ? static_cast<const pinnix_sockaddr_v4 *>(env->address)->address
                             : static_cast<const pinnix_sockaddr_v6 *>(env->address)->address;
    // Only the two prefix characters are copied; the address text written behind them brings the
    // NUL that strlen needs below. The prefix is the IP version, 4 or 6, not the engine's family
    // number.
    memcpy(address, env->family == VQ_AF_INET ? "4;" : "6;", 2);
    if (!vq_inet_ntop(env->family, raw, address + 2, sizeof address - 2)) return false;

    char filler[kFillerLen];
    pinnix_random_filler(filler, sizeof filler);
    // Holds the largest 32-bit count, 4294967295, which is ten digits and a NUL.
    char count[16];
    int count_len = snprintf(count, sizeof count, "%u", env->recipient_count);
    vq_timeval now{0, 0};
    vq_gettimeofday(&now);
    char time[16];
    int time_len = snprintf(time, sizeof time, "%d", now.tv_sec);

    // The chain stops at the first failed append, and the buffer is then incomplete; the false
    // result keeps the caller from using it.
    bool ok = vq_bytebuf_append(bb, "1.1|", kVersionLen) && put_field(bb, filler, sizeof filler, true) &&
              put_text(bb, env->helo) && put_field(bb, address, strlen(address)) && put_text(bb, env->host) &&
              put_text(bb, env->mail_from) && put_field(bb, count, static_cast<size_t>(count_len));
    for (uint32_t i = 0; ok && i < env->recipient_count; ++i) ok = put_text(bb, env->recipients[i]);
    return ok && put_field(bb, time, static_cast<size_t>(time_len));
}

// The sealed text with a blank after every width characters.
char *seal(const vq_bytebuf *plain, uint64_t width) {
    char *b64 = pinnix_keys_seal(PINNIX_KEY_ENVELOPE, plain->data, plain->len);
    if (!b64) return nullptr;
    size_t len = strlen(b64);
    // A width of 0 would divide by zero below, and one that reaches the text's length needs no
    // blank, so both return the sealed text itself.
    if (width == 0 || width >= len) return b64;
    // Subtracting 1 avoids a trailing blank: 10 characters at width 4 get 9 / 4 = 2 blanks (4, 4
    // and 2 characters), while 8 characters get 7 / 4 = 1.
    size_t blanks = (len - 1) / width;
    char *text = static_cast<char *>(malloc(len + blanks + 1));
    if (text) {
        char *w = text;
        for (size_t i = 0; i < len; i += width) {
            size_t chunk = len - i < width ? len - i : static_cast<size_t>(width);
            if (i) *w++ = ' ';
            memcpy(w, b64 + i, chunk);
            w += chunk;
        }
        *w = '\0';
    }
    // Also reached when the allocation failed; text is then null and the caller reports the
    // failure.
    free(b64);
    return text;
}

// ---- Decoding ----

// One field; *value_len gets the byte count.
int read_field(const char *text, const char *end, uint64_t *consumed, char *buffer, uint64_t buffer_size,
               size_t *value_len) {
    if (!text || !end || !consumed || !buffer || buffer_size == 0 || text >= end) return 1;
    const char *bar = nullptr;
    for (size_t i = 0; i <= kMaxDigits && text + i < end; ++i) {
        if (text[i] == '|') {
            bar = text + i;
            break;
        }
    }
    // A bar in first place means an empty length (3); no bar in reach is a different error (2).
    if (!bar || bar == text) return bar ? 3 : 2;
    vq_string digits{text, static_cast<size_t>(bar - text)};
    uint32_t n;
    if (!vq_string_to_uint(&digits, &n) || n > 0x7FFFFFFF) return 3;
    size_t rest = static_cast<size_t>(end - bar - 1);
    // Equality with buffer_size is refused too, since the NUL needs one byte more than the field.
    if (n > rest || n >= buffer_size) return 4;
    memcpy(buffer, bar + 1, n);
    buffer[n] = '\0';
    *consumed = digits.len + 1 + n + 1;
    *value_len = n;
    // For "3|abc|" *consumed is 1 + 1 + 3 + 1 = 6, where the next field starts. After the last
    // field it is one past end, which Reader::next has to clamp.
    return 0;
}

// A cursor over the payload. Each next() overwrites buffer and len, so a value must be parsed or
// copied before the following call.
struct Reader {
    const char *p;
    const char *end;
    char *buffer;
    size_t size;
    size_t len;  // of the last field read

    bool next() {
        uint64_t consumed;
        if (read_field(p, end, &consumed, buffer, size, &len) != 0) return false;
        // Without the clamp the last field would leave p beyond end. At end the next read fails
        // cleanly as an empty input.
        p = consumed >= static_cast<uint64_t>(end - p) ? end : p + consumed;
        return true;
    }
    // A heap copy of the field just read.
    char *copy() const {
        char *c = static_cast<char *>(malloc(len + 1));
        // The extra byte is the NUL that read_field placed after the value; a NUL inside the value
        // is copied as well.
        if (c) memcpy(c, buffer, len + 1);
        return c;
    }
};

// Fills in address and family only on success. On failure *no_memory tells an exhausted heap from
// a malformed field.
bool parse_address(const char *field, size_t len, bool v11, pinnix_envelope_data *env, bool *no_memory) {
    // The number before the semicolon may have at most two digits, as in "23;", so only three
    // bytes are searched.
    const char *semi = static_cast<const char *>(memchr(field, ';', len < 3 ? len : 3));
    if (!semi || semi == field) return false;
    vq_string number{field, static_cast<size_t>(semi - field)};
    uint32_t kind;
    if (!vq_string_to_uint(&number, &kind)) return false;
    int32_t family;
    if (v11) {
        if (kind != 4 && kind != 6) return false;
        family = kind == 4 ? VQ_AF_INET : VQ_AF_INET6;
    } else {
        family = kind == 2 ? VQ_AF_INET : VQ_AF_INET6;
    }
    const char *text = semi + 1;
    if (strlen(text) != len - static_cast<size_t>(text - field)) return false;  // a NUL inside
    uint8_t bytes[16];
    // Converted into a local first, so a malformed address allocates nothing.
    if (vq_inet_pton(family, text, bytes) != 0) return false;
    if (family == VQ_AF_INET) {
        auto *sa = static_cast<pinnix_sockaddr_v4 *>(calloc(1, sizeof(pinnix_sockaddr_v4)));
        // Sets the flag and returns false in one expression.
        if (!sa) return !(*no_memory = true);
        sa->family = VQ_AF_INET;
        memcpy(sa->address, bytes, 4);
        env->address = sa;
    } else {
        auto *sa = static_cast<pinnix_sockaddr_v6 *>(calloc(1, sizeof(pinnix_sockaddr_v6)));
        if (!sa) return !(*no_memory = true);
        sa->family = VQ_AF_INET6;
        memcpy(sa->address, bytes, 16);
        env->address = sa;
    }
    env->family = family;
    return true;
}

// The time field: an optional "-" and a value from -2147483648 to 4294967295, as its 32 bits.
bool parse_time(const char *field, size_t len, uint32_t *out) {
    bool negative = len > 0 && field[0] == '-';
    // The bool counts as 0 or 1, which steps over the sign.
    vq_string digits{field + negative, len - negative};
    uint32_t v;
    if (!vq_string_to_uint(&digits, &v)) return false;
    // The magnitude may reach 2147483648 only with a sign. Subtraction from 0 then gives the two's
    // complement bits: "-1" becomes 4294967295.
    if (negative && v > 0x80000000u) return false;
    *out = negative ? 0u - v : v;
    return true;
}

// Whatever was stored before a failure stays in env for the caller to release.
int parse_fields(Reader &r, bool v11, pinnix_envelope_data *env, uint32_t *time) {
    constexpr int bad = PINNIX_ENVELOPE_BAD;
    constexpr int no_memory = PINNIX_ENVELOPE_NO_MEMORY;
    if (!r.next()) return bad;  // the filler
    if (!r.next()) return bad;
    if (!(env->helo = r.copy())) return no_memory;
    if (!r.next()) return bad;
    // An empty address field is accepted and leaves address null and family 0; the encoder refuses
    // such a record.
    if (r.len > 0) {
        bool out_of_memory = false;
        if (!parse_address(r.buffer, r.len, v11, env, &out_of_memory)) return out_of_memory ? no_memory : bad;
    }
    if (!r.next()) return bad;
    if (!(env->host = r.copy())) return no_memory;
    if (!r.next()) return bad;
    if (!(env->mail_from = r.copy())) return no_memory;
    if (!r.next()) return bad;
    vq_string count_text{r.buffer, r.len};
    uint32_t count;
    if (!vq_string_to_uint(&count_text, &count)) return bad;
    // The array grows as recipients arrive: the count alone reserves nothing.
    size_t capacity = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (!r.next()) return bad;
        // Grows while there is still room for entry i and the null after it. With count 20 the
        // capacity goes 8, 16, then 21 instead of 32, because count + 1 is all that can be needed.
        if (static_cast<size_t>(i) + 1 >= capacity) {
            size_t cap = capacity ? capacity * 2 : 8;
            if (cap > static_cast<size_t>(count) + 1) cap = static_cast<size_t>(count) + 1;
            void *grown = realloc(env->recipients, cap * sizeof(char *));
            // A failed realloc leaves the old block in env->recipients, where the caller's cleanup
            // finds it.
            if (!grown) return no_memory;
            env->recipients = static_cast<char **>(grown);
            capacity = cap;
        }
        env->recipients[i] = r.copy();
        env->recipients[i + 1] = nullptr;
        if (!env->recipients[i]) return no_memory;
        // Raised only after the copy succeeded, so cleanup visits just the filled entries.
        env->recipient_count = i + 1;
    }
    // With no recipients the array still exists and holds only its closing null.
    if (!env->recipients && !(env->recipients = static_cast<char **>(calloc(1, sizeof(char *)))))
        return no_memory;
    // Without a time pointer the time field is not even read, so its content cannot make the
    // decoding fail.
    if (time) {
        uint32_t t = 0;
        if (v11 && (!r.next() || !parse_time(r.buffer, r.len, &t))) return bad;
        *time = t;
    }
    return PINNIX_ENVELOPE_OK;
}

// Fields may be as long as the rest of the payload, so the field buffer is that large.
int parse_payload(const char *payload, size_t len, bool v11, pinnix_envelope_data *env, uint32_t *time) {
    // The addition below would wrap to an allocation of 0 bytes.
    if (len == SIZE_MAX) return PINNIX_ENVELOPE_NO_MEMORY;
    char *buffer = static_cast<char *>(malloc(len + 1));
    if (!buffer) return PINNIX_ENVELOPE_NO_MEMORY;
    Reader r{payload, payload + len, buffer, len + 1, 0};
    int rc = parse_fields(r, v11, env, time);
    // The record holds its own copies, so nothing points into the buffer any more.
    free(buffer);
    return rc;
}

}  // namespace

int pinnix_envelope_encode(const pinnix_envelope_data *envelope, char **out, bool plain, uint64_t width) {
    // *out is written only on success; a caller must not rely on it after any other result.
    if (!envelope || !out || !envelope->address) return PINNIX_ENVELOPE_BAD;
    if (envelope->family != VQ_AF_INET && envelope->family != VQ_AF_INET6) return PINNIX_ENVELOPE_BAD;
    if (envelope->recipient_count && !envelope->recipients) return PINNIX_ENVELOPE_BAD;
    vq_bytebuf bb;
    if (!vq_bytebuf_init(&bb, 0)) return PINNIX_ENVELOPE_FAILED;
    char *text = nullptr;
    if (build_payload(envelope, &bb)) {
        if (plain) {
            char *c = vq_bytebuf_cstr(&bb);
            // Copied because the byte buffer is erased and released below.
            text = c ? static_cast<char *>(malloc(bb.len + 1)) : nullptr;
            if (text) memcpy(text, c, bb.len + 1);
        } else {
            text = seal(&bb, width);
        }
    }
    // The payload holds the addresses in clear, so it is wiped before its memory goes back;
    // OPENSSL_cleanse is not optimised away as a memset could be.
    if (bb.data) OPENSSL_cleanse(bb.data, bb.len);
    vq_buffer_release(&bb);
    if (!text) return PINNIX_ENVELOPE_FAILED;
    *out = text;
    return PINNIX_ENVELOPE_OK;
}

int pinnix_envelope_data_decode(vq_string text, pinnix_envelope_data **out, bool plain, uint32_t *time) {
    if (!out || !text.data || text.len == 0) return PINNIX_ENVELOPE_BAD;
    // The payload after the version.
    const char *payload = nullptr;
    size_t len = 0;
    char version[kVersionLen];
    char *decrypted = nullptr;
    if (plain) {
        if (text.len <= kVersionLen ||
            (memcmp(text.data, "1.0|", 4) != 0 && memcmp(text.data, "1.1|", 4) != 0))
            return PINNIX_ENVELOPE_BAD;
        memcpy(version, text.data, kVersionLen);
        // In the plain form payload points into the caller's text; in the sealed form it is the
        // decrypted block owned here.
        payload = text.data + kVersionLen;
        len = text.len - kVersionLen;
    } else {
        int unsealed = pinnix_keys_unseal(PINNIX_KEY_ENVELOPE, text.data, text.len, "1.0|1.1|", version,
                                          &decrypted, &len);
        if (unsealed != 0) return unsealed == 3 ? PINNIX_ENVELOPE_NO_MEMORY : PINNIX_ENVELOPE_BAD;
        payload = decrypted;
    }
    const bool v11 = version[2] == '1';
    int rc = PINNIX_ENVELOPE_BAD;
    // With the 4 version bytes counted, a payload under 34 bytes is refused before anything is
    // allocated.
    if (kVersionLen + len > 37) {
        auto *env = static_cast<pinnix_envelope_data *>(calloc(1, sizeof(pinnix_envelope_data)));
        if (!env) {
            rc = PINNIX_ENVELOPE_NO_MEMORY;
        } else {
            rc = parse_payload(payload, len, v11, env, time);
            if (rc == PINNIX_ENVELOPE_OK)
                *out = env;
            else
                pinnix_envelope_data_free(&env);
        }
    }
    // Null in the plain form, where free does nothing.
    free(decrypted);
    return rc;
}

int pinnix_envelope_decode(const char *text, pinnix_envelope_data **out, bool plain) {
    if (!text) return PINNIX_ENVELOPE_BAD;
    return pinnix_envelope_data_decode(vq_string{text, strlen(text)}, out, plain, nullptr);
}

void pinnix_envelope_data_free(pinnix_envelope_data **holder) {
    if (!holder || !*holder) return;
    pinnix_envelope_data *env = *holder;
    free(env->address);
    free(env->helo);
    free(env->mail_from);
    free(env->host);
    if (env->recipients) {
        for (uint32_t i = 0; i < env->recipient_count; ++i) free(env->recipients[i]);
        free(env->recipients);
    }
    free(env);
    *holder = nullptr;
}

// The byte count is not returned, so a caller whose field may contain a NUL must work it out from
// *consumed.
int pinnix_envelope_read_field(const char *text, const char *end, uint64_t *consumed, char *buffer,
                               uint64_t buffer_size) {
    size_t len;
    return read_field(text, end, consumed, buffer, buffer_size, &len);
}
