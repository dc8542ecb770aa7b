#include <algorithm>
#include <cstring>

#include "foundation/vq_textproc.h"
#include "host/host_log.h"
#include "scoring/outbreak/as_store.h"

int mkbinsig(const char *text, unsigned char *key, size_t *length, uint32_t engine) {
    if (!text || !key || !length) {
        log_message(HOST_LOG_ERR, "FXM", 2745, "invalid argument to mkbinsig()");
        return -1;
    }
    size_t n = strnlen(text, AS_SIG_TEXT_MAX + 1);
    if (n > AS_SIG_TEXT_MAX) return -1;
    char buffer[AS_SIG_TEXT_MAX + 1] = {};
    std::memcpy(buffer, text, n);
    size_t decoded = n;
    VQ_TEXTPROC_de_base64(buffer, &decoded);
    decoded = std::min(decoded, AS_SIG_TEXT_MAX);
    // The last two bytes of these engines' signatures are not part of their identity; a shorter
    // decoding keys as the empty key, like one of exactly two bytes.
    if (engine == 8 || engine == 20) decoded = decoded >= 2 ? decoded - 2 : 0;
    size_t take = std::min(decoded, *length);
    std::memcpy(key, buffer, take);
    *length = take;
    return 0;
}

int as_sig_key(const AS_sig *sig, unsigned char *key, size_t *length) {
    if (!sig) return mkbinsig(nullptr, key, length, 0);
    char text[AS_SIG_TEXT_SIZE + 1] = {};
    std::memcpy(text, sig->text, strnlen(sig->text, AS_SIG_TEXT_SIZE));
    return mkbinsig(text, key, length, sig->engine);
}
