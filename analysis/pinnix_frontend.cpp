/*
 * Forwards address encoding to two installable hooks, each held in an atomic pointer and loaded
 * once per call. The output is cleared before the hook runs and checked after it, so a missing or
 * misbehaving hook leaves an empty text.
 */
#include "analysis/pinnix_frontend.h"

#include <atomic>

namespace {

constinit std::atomic<void (*)(uint32_t, sigstore_ip_text_t *)> g_encode_ipv4{nullptr};
constinit std::atomic<void (*)(const char *, size_t, sigstore_ip_text_t *)> g_encode_text{nullptr};

void clear_text(sigstore_ip_text_t *out) {
    out->buf[0] = '\0';
    out->text = {out->buf, 0};
}

// The text must be the NUL-terminated one in the record's own buffer.
void check_text(sigstore_ip_text_t *out) {
    // The length is compared before it is used as an index, which keeps the NUL test inside buf.
    if (out->text.data != out->buf || out->text.len >= sizeof(out->buf) || out->buf[out->text.len] != '\0') {
        clear_text(out);
    }
}

}  // namespace

void pinnix_frontend_install(const pinnix_frontend_hooks *hooks) {
    // The pointers are copied, so the caller's table need not outlive this call.
    g_encode_ipv4.store(hooks ? hooks->encode_ipv4 : nullptr, std::memory_order_release);
    g_encode_text.store(hooks ? hooks->encode_text : nullptr, std::memory_order_release);
}

void sigstore_encode_ipv4(uint32_t address, sigstore_ip_text_t *out) {
    if (!out) return;
    clear_text(out);
    void (*encode)(uint32_t, sigstore_ip_text_t *) = g_encode_ipv4.load(std::memory_order_acquire);
    if (!encode) return;
    encode(address, out);
    check_text(out);
}

void sigstore_encode_ip_text(const char *text, size_t length, sigstore_ip_text_t *out) {
    if (!out) return;
    clear_text(out);
    void (*encode)(const char *, size_t, sigstore_ip_text_t *) = g_encode_text.load(std::memory_order_acquire);
    if (!encode || (!text && length)) return;
    // A null text gets here only with length 0; the hook still receives a valid pointer.
    encode(text ? text : "", length, out);
    check_text(out);
}
