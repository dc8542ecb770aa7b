/*
 * Turns IP addresses and short texts into signature strings by encrypting one 16-byte block with
 * AES and writing it as base64, and keeps a table of IPv4 addresses with a value for each.
 * Encoding and decoding share one process-wide key context that is read without a lock; until a
 * key is set, encoders give empty text and decoding fails. In the table the low half of an address
 * picks the row and the high half is searched inside it. Changes leave a row unsorted until the
 * sort call, and the table functions take no lock, so callers must provide it.
 */
#include "scoring/hotset/sigstore.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "foundation/vq_base64.h"
#include "foundation/vq_ip.h"
#include "foundation/vq_mutex.h"
#include "foundation/vq_strbuf.h"
#include "foundation/vq_textproc.h"
#include "scoring/deploy_keys.h"

namespace {

// Not changed once published, because readers use it without a lock. The retired chain keeps
// replaced contexts reachable, since a thread may still hold a pointer to one.
struct IpContexts {
    vq_aes encrypt;
    vq_aes decrypt;
    uint8_t key[DEPLOY_KEY_SIZE];
    IpContexts *retired;  // contexts this one replaced; kept for threads still using them
};

constinit std::atomic<IpContexts *> g_contexts{nullptr};
vq_srwlock g_init_lock = VQ_SRWLOCK_INIT;

const IpContexts *contexts() {
    // Pairs with the release store in sigstore_init_key, so a thread that sees the pointer also
    // sees the finished key schedules.
    return g_contexts.load(std::memory_order_acquire);
}

void clear_text(sigstore_ip_text_t *out) {
    out->buf[0] = '\0';
    out->text = {out->buf, 0};
}

// Encrypts one block and writes its base64 text into out.
void encode_block(const IpContexts *ctx, const uint8_t block[16], sigstore_ip_text_t *out) {
    uint8_t cipher[16];
    if (vq_aes_encrypt_bits(&ctx->encrypt, block, 128, cipher) != 128) return;
    vq_fixbuf buf;
    vq_fixbuf_init(&buf, out->buf, sizeof out->buf);
    vq_string in{reinterpret_cast<const char *>(cipher), sizeof cipher};
    if (!vq_base64_encode(&in, &buf) || buf.len != SIGSTORE_SIGNATURE_LEN) {
        clear_text(out);
        return;
    }
    out->buf[buf.len] = '\0';
    out->text = {out->buf, buf.len};
}

// Position of high in the row, or -1; binary search only on a sorted row.
int64_t row_find(const sigstore_ip_row &row, uint16_t high) {
    if (row.unsorted) {
        for (uint32_t i = 0; i < row.count; ++i)
            if (row.items[i].high == high) return i;
        return -1;
    }
    uint32_t lo = 0;
    uint32_t hi = row.count;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        uint16_t h = row.items[mid].high;
        if (h == high) return mid;
        if (h < high)
            lo = mid + 1;
        else
            hi = mid;
    }
    return -1;
}

// Digits needed for v, but at least three: 7 takes 3 places and 1000 takes 4. The dump uses it for
// sizing and for writing, so the two agree.
size_t decimal_width(uint32_t v) {
    size_t n = 1;
    while (v >= 10) {
        v /= 10;
        ++n;
    }
    return n < 3 ? 3 : n;
}

}  // namespace

bool sigstore_init_key(const uint8_t key[32]) {
    if (!key) return false;
    vq_srwlock_acquire_exclusive(&g_init_lock);
    IpContexts *old = g_contexts.load(std::memory_order_acquire);
    // Setting the current key again changes nothing and adds no context to the retired chain.
    if (old && memcmp(old->key, key, DEPLOY_KEY_SIZE) == 0) {
        vq_srwlock_release_exclusive(&g_init_lock);
        return true;
    }
    IpContexts *ctx = static_cast<IpContexts *>(calloc(1, sizeof(IpContexts)));
    bool ok = ctx && vq_aes_init(&ctx->encrypt, VQ_AES_CBC, VQ_AES_ENCRYPT, key, VQ_AES_256, nullptr) == 0 &&
              vq_aes_init(&ctx->decrypt, VQ_AES_CBC, VQ_AES_DECRYPT, key, VQ_AES_256, nullptr) == 0;
    if (!ok) {
        if (ctx) {
            vq_aes_clear(&ctx->encrypt);
            vq_aes_clear(&ctx->decrypt);
            free(ctx);
        }
        vq_srwlock_release_exclusive(&g_init_lock);
        return false;
    }
    // The key copy and the link to the old context are filled in before the store, as other
    // threads can use the context from that moment on.
    memcpy(ctx->key, key, DEPLOY_KEY_SIZE);
    ctx->retired = old;
    g_contexts.store(ctx, std::memory_order_release);
    vq_srwlock_release_exclusive(&g_init_lock);
    return true;
}

bool sigstore_init() {
    uint8_t key[DEPLOY_KEY_SIZE];
    if (!deploy_key_get(DEPLOY_KEY_IP_SIGNATURE, key)) return false;
    bool ok = sigstore_init_key(key);
    // A plain memset on a buffer that is not read again may be dropped by the compiler;
    // OPENSSL_cleanse is not.
    OPENSSL_cleanse(key, sizeof key);
    return ok;
}

bool sigstore_contexts(const vq_aes **encrypt, const vq_aes **decrypt) {
    const IpContexts *ctx = contexts();
    if (encrypt) *encrypt = ctx ? &ctx->encrypt : nullptr;
    if (decrypt) *decrypt = ctx ? &ctx->decrypt : nullptr;
    return ctx != nullptr;
}

void sigstore_frontend_install() {
    // Static, so the hook table is still there after this function returns.
    static const pinnix_frontend_hooks hooks{
        .encode_ipv4 = sigstore_ipv4_encoder,
        .encode_text = sigstore_text_encoder,
    };
    pinnix_frontend_install(&hooks);
}

void sigstore_ipv4_encoder(uint32_t address, sigstore_ip_text_t *out) {
    if (!out) return;
    clear_text(out);
    const IpContexts *ctx = contexts();
    if (!ctx) return;
    vq_ip_text dotted;
    vq_ipv4_format(address, &dotted);
    uint8_t block[16] = {};
    // The longest dotted address has 15 characters, so the block always ends in a zero byte. The
    // zero padding lets sigstore_decode_ipv4 find the end of the text.
    memcpy(block, dotted.view.data, std::min<size_t>(dotted.view.len, 15));
    encode_block(ctx, block, out);
}

void sigstore_text_encoder(const char *text, size_t length, sigstore_ip_text_t *out) {
    if (!out) return;
    clear_text(out);
    const IpContexts *ctx = contexts();
    if (!ctx || (!text && length)) return;
    uint8_t block[16] = {};
    // Shorter text is padded with zeros and longer text is cut, so the first 16 bytes alone decide
    // the signature.
    if (length) memcpy(block, text, std::min<size_t>(length, sizeof block));
    encode_block(ctx, block, out);
}

// Encrypts the 16 raw address bytes, not their text form as for IPv4.
void sigstore_encode_ipv6(const uint8_t address[16], sigstore_ip_text_t *out) {
    if (!out) return;
    clear_text(out);
    const IpContexts *ctx = contexts();
    if (!ctx || !address) return;
    encode_block(ctx, address, out);
}

bool sigstore_decode_ipv4(const vq_string *text, uint32_t *out) {
    if (!text || !out || text->len != SIGSTORE_SIGNATURE_LEN || !text->data) return false;
    const IpContexts *ctx = contexts();
    if (!ctx) return false;
    char decoded[18];
    vq_fixbuf buf;
    vq_fixbuf_init(&buf, decoded, sizeof decoded);
    // The text must decode to exactly one AES block; another length is refused before decryption.
    if (!vq_base64_decode(text, &buf) || buf.len != 16) return false;
    uint8_t plain[16];
    if (vq_aes_decrypt_bits(&ctx->decrypt, decoded, 128, plain) != 128) return false;
    // The decrypted block need not contain a NUL, so the length is limited to 16. Text that is no
    // dotted address, as after decryption with another key, is left for the parser to refuse.
    vq_string dotted{reinterpret_cast<const char *>(plain),
                     strnlen(reinterpret_cast<const char *>(plain), 16)};
    return vq_ipv4_parse(&dotted, out);
}

int sigstore_ip_table_new(sigstore_ip_table_t **out) {
    if (!out) return 1;
    *out = static_cast<sigstore_ip_table_t *>(calloc(1, sizeof(sigstore_ip_table_t)));
    return *out ? 0 : 1;
}

// Returns 1 for a duplicate, a full row or no memory. For 0x0A000001 the row is 0x0001 and the
// stored high half 0x0A00.
int sigstore_ip_insert(sigstore_ip_table_t *table, uint32_t address, uint16_t value) {
    if (!table) return 1;
    sigstore_ip_row &row = table->rows[address & 0xFFFF];
    const uint16_t high = static_cast<uint16_t>(address >> 16);
    if (row.count == row.capacity) {
        // Half again plus one, so small rows stay small.
        uint64_t grown = static_cast<uint64_t>(row.capacity) * 3 / 2 + 1;
        if (grown > SIGSTORE_ROW_MAX) grown = SIGSTORE_ROW_MAX;
        if (grown <= row.capacity) return 1;
        void *p = realloc(row.items, grown * sizeof(sigstore_ip_item));
        if (!p) return 1;
        row.items = static_cast<sigstore_ip_item *>(p);
        row.capacity = static_cast<uint32_t>(grown);
    }
    if (row_find(row, high) >= 0) return 1;
    row.items[row.count++] = {high, value};
    table->total++;
    // The item was added at the end, so lookups in this row are linear until sigstore_ip_sort_rows
    // runs.
    row.unsorted = 1;
    return 0;
}

int sigstore_ip_remove(sigstore_ip_table_t *table, uint32_t address) {
    if (!table) return 1;
    sigstore_ip_row &row = table->rows[address & 0xFFFF];
    int64_t at = row_find(row, static_cast<uint16_t>(address >> 16));
    if (at < 0) return 1;
    // The last item fills the gap, which saves moving the rest but breaks the order, so the row is
    // flagged. The capacity is kept for later inserts.
    row.items[at] = row.items[row.count - 1];
    row.count--;
    table->total--;
    row.unsorted = 1;
    return 0;
}

int sigstore_ip_find(const sigstore_ip_table_t *table, uint32_t address, uint16_t *value) {
    if (!table) return 1;
    const sigstore_ip_row &row = table->rows[address & 0xFFFF];
    if (row.count == 0) return 1;
    int64_t at = row_find(row, static_cast<uint16_t>(address >> 16));
    if (at < 0) return 1;
    // Callers that just want to know whether the address is present pass a null value.
    if (value) *value = row.items[at].value;
    return 0;
}

// Reorders items in place, so nobody may be reading the table meanwhile. Rows without the flag are
// skipped, which keeps a call after a few changes cheap.
void sigstore_ip_sort_rows(sigstore_ip_table_t *table) {
    if (!table) return;
    for (sigstore_ip_row &row : table->rows) {
        if (!row.unsorted) continue;
        std::sort(row.items, row.items + row.count,
                  [](const sigstore_ip_item &a, const sigstore_ip_item &b) { return a.high < b.high; });
        row.unsorted = 0;
    }
}

uint32_t sigstore_ip_count(const sigstore_ip_table_t *table) {
    return table ? table->total : 0;
}

bool sigstore_ip_dump(const sigstore_ip_table_t *table, char **out) {
    if (!out) return false;
    *out = nullptr;
    if (!table) return false;
    // Sized from the values themselves: a value of 1000 or more writes more than three digits.
    size_t size = 1;
    // Eight hex digits, the value and an LF per item; the starting 1 is for the closing NUL. The
    // table must not change between this pass and the writing one.
    for (const sigstore_ip_row &row : table->rows)
        for (uint32_t i = 0; i < row.count; ++i) size += 8 + decimal_width(row.items[i].value) + 1;
    char *text = static_cast<char *>(malloc(size));
    if (!text) return false;
    char *p = text;
    for (uint32_t r = 0; r < SIGSTORE_IP_ROWS; ++r) {
        const sigstore_ip_row &row = table->rows[r];
        for (uint32_t i = 0; i < row.count; ++i) {
            // Puts the address together again from the stored high half and the row number.
            uint32_t address = static_cast<uint32_t>(row.items[i].high) << 16 | r;
            for (int shift = 24; shift >= 0; shift -= 8)
                p = vq_hex_byte(p, static_cast<unsigned char>(address >> shift));
            uint32_t v = row.items[i].value;
            size_t width = decimal_width(v);
            // Digits are written from the right, and the loop runs over the full width, so short
            // values get leading zeros.
            for (size_t k = width; k-- > 0;) {
                p[k] = static_cast<char>('0' + v % 10);
                v /= 10;
            }
            p += width;
            *p++ = '\n';
        }
    }
    *p = '\0';
    *out = text;
    return true;
}

void sigstore_ip_table_free(sigstore_ip_table_t *table) {
    if (!table) return;
    for (sigstore_ip_row &row : table->rows) free(row.items);
    free(table);
}
