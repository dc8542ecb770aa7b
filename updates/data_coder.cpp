/*
 * Converts between plain bytes and a stream of self-contained blocks, each a text header followed
 * by compressed, AES-256-CBC encrypted data with its zero bytes doubled. Callers add input of any
 * size with data_coder_put, then call the matching next function until it returns 1 with a null
 * output, which means more input is needed; a finish call ends the stream. The input buffer holds
 * pending bytes, scratch the compressed form and output the finished result. Output is reused, so
 * a returned pointer lasts until the next block is processed or the coder is freed. The next
 * functions consume input only after its block succeeded.
 */
#include "updates/data_coder.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "foundation/vq_safestr.h"
#include "foundation/vq_zng.h"

namespace {

constexpr size_t kMinBlockSize = 1000;
// How far a block may fall short of or exceed the block size, so that a small remainder joins a
// block instead of forming its own.
constexpr size_t kBlockSlack = 1000;
constexpr size_t kDecoderInput = 2056;
constexpr size_t kEncoderInputExtra = 1056;
constexpr size_t kAesBlock = 16;
// This width leaves out the field's line feed, while the length and checksum widths below include
// theirs.
constexpr size_t kVersionWidth = 11;
constexpr size_t kLengthWidth = 16;
constexpr size_t kCrcWidth = 12;
// Offsets in the header: the version fills bytes 0 to 10 with a line feed at 11, so the payload
// length starts at 12, the plaintext length at 12 + 16 = 28 and the checksum at 28 + 16 = 44.
constexpr size_t kPayloadField = 12;
constexpr size_t kPlainField = 28;
constexpr size_t kCrcField = 44;

// OpenSSL's text for the oldest queued error; the queue is emptied.
const char *ssl_text(char *buffer, size_t size) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (!code) return "unknown error";
    ERR_error_string_n(code, buffer, size);
    return buffer;
}

// Room for at least need bytes; existing bytes kept. Growth is geometric so that many small
// appends copy linearly.
bool reserve(data_coder_buffer *b, size_t need) {
    if (need <= b->capacity) return true;
    // Doubling starts at 256, so a first request for 300 bytes gets 512. When doubling would
    // overflow, the exact need is taken instead.
    size_t capacity = b->capacity ? b->capacity : 256;
    while (capacity < need) {
        if (capacity > SIZE_MAX / 2) {
            capacity = need;
            break;
        }
        capacity *= 2;
    }
    // The result goes to a local first: if realloc fails, the old block is still owned by the
    // buffer and its contents stay usable.
    auto *data = static_cast<uint8_t *>(realloc(b->data, capacity));
    if (!data) return false;
    b->data = data;
    b->capacity = capacity;
    return true;
}

// Exactly need bytes at least, without keeping the contents (scratch and output).
bool reserve_fresh(data_coder_buffer *b, size_t need) {
    b->start = 0;
    b->length = 0;
    if (need <= b->capacity) return true;
    // The new block is obtained before the old one is freed, so a failure leaves the buffer with
    // storage that matches its capacity.
    auto *data = static_cast<uint8_t *>(malloc(need));
    if (!data) return false;
    free(b->data);
    b->data = data;
    b->capacity = need;
    return true;
}

void release(data_coder_buffer *b) {
    free(b->data);
    *b = data_coder_buffer{};
}

void consume(data_coder_buffer *b, size_t n) {
    b->start += n;
    b->length -= n;
    // Going back to the front once empty lets the next append use the whole capacity without
    // moving bytes.
    if (b->length == 0) b->start = 0;
}

// A failed fetch is kept as null as well, so both cipher functions test the result on each call.
const EVP_CIPHER *aes_256_cbc() {
    // Fetched once per process; the provider keeps it for the program's life.
    static EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    return cipher;
}

// A block size of 0 marks a decoder, which data_encoder_next refuses. The record starts zeroed, so
// data_coder_free works even when the first buffer could not be allocated.
data_coder *coder_new(const uint8_t *key, size_t block_size, size_t input_capacity) {
    auto *coder = static_cast<data_coder *>(calloc(1, sizeof(data_coder)));
    if (!coder) return nullptr;
    memcpy(coder->key, key, DATA_CODER_KEY_SIZE);
    // In zlib, level -1 selects the default compression.
    coder->level = -1;
    coder->block_size = block_size;
    vq_snprintf(coder->version, sizeof coder->version, "%d.%d", 1, 0);
    if (!reserve(&coder->input, input_capacity)) {
        data_coder_free(coder);
        return nullptr;
    }
    return coder;
}

// Takes the same characters as isspace in the C locale, whatever locale the process has set.
bool is_blank(uint8_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(uint8_t c) {
    return c >= '0' && c <= '9';
}

// A header number: blanks skipped, at least one digit, at most UINT32_MAX.
bool parse_field(const uint8_t *field, size_t width, uint32_t *out) {
    // Reading stops at the first byte after the digits, so a field padded with blanks on either
    // side gives its number: "4096" followed by eleven blanks is 4096.
    size_t i = 0;
    while (i < width && is_blank(field[i])) ++i;
    if (i == width || !is_digit(field[i])) return false;
    uint64_t value = 0;
    for (; i < width && is_digit(field[i]); ++i) {
        value = value * 10 + static_cast<uint64_t>(field[i] - '0');
        // Tested at each digit, so the 64-bit value stays far from overflow however long the field
        // is.
        if (value > UINT32_MAX) return false;
    }
    *out = static_cast<uint32_t>(value);
    return true;
}

// Checks only the line feeds and the permitted characters at fixed positions. It still lets
// through a field of blanks, which parse_field refuses later.
bool header_bytes_valid(const uint8_t *h) {
    if (h[11] != '\n' || h[27] != '\n' || h[43] != '\n' || h[55] != '\n') return false;
    for (size_t i = 0; i < kVersionWidth; ++i)
        if (!is_digit(h[i]) && !is_blank(h[i]) && h[i] != '.') return false;
    for (size_t field : {kPayloadField, kPlainField, kCrcField}) {
        size_t width = field == kCrcField ? kCrcWidth - 1 : kLengthWidth - 1;
        for (size_t i = field; i < field + width; ++i)
            if (!is_digit(h[i]) && !is_blank(h[i])) return false;
    }
    return true;
}

// The digits of a version part as a number; false when the part is empty or not a number.
bool version_part(const char *begin, const char *end, unsigned *out) {
    if (begin == end || !is_digit(static_cast<uint8_t>(*begin))) return false;
    unsigned value = 0;
    for (const char *p = begin; p < end && is_digit(static_cast<uint8_t>(*p)); ++p) {
        value = value * 10 + static_cast<unsigned>(*p - '0');
        // The limit is tested at each digit, so the value cannot overflow even for a part as long
        // as the field.
        if (value > 1000) return false;
    }
    *out = value;
    return true;
}

// Copies the first word of the version field and compares it as numbers, so "1.0" and "01.00" both
// match. The word is terminated in every case because the caller prints it in its error message.
bool version_known(const uint8_t *h, char *word, size_t word_size) {
    size_t i = 0;
    while (i < kVersionWidth + 1 && is_blank(h[i])) ++i;
    size_t n = 0;
    while (i < kVersionWidth + 1 && !is_blank(h[i]) && n + 1 < word_size) word[n++] = static_cast<char>(h[i++]);
    word[n] = '\0';
    const char *dot = strchr(word, '.');
    if (!dot) return false;
    unsigned major = 0, minor = 0;
    if (!version_part(word, dot, &major) || !version_part(dot + 1, word + n, &minor)) return false;
    return major == 1 && minor == 0;
}

// Unescapes the first length - 1 payload bytes in place; the ciphertext length, or 0 when a
// zero byte lacks its twin.
size_t unescape(uint8_t *payload, size_t length) {
    // The last byte is the end mark and is left out. For 05 00 00 07 00 the end is 4: 05 stays,
    // the pair becomes one zero, 07 moves down to index 2, and the result is 3.
    size_t end = length - 1;
    size_t out = 0;
    for (size_t i = 0; i < end;) {
        const uint8_t *zero = static_cast<const uint8_t *>(memchr(payload + i, 0, end - i));
        size_t stop = zero ? static_cast<size_t>(zero - payload) : end;
        if (stop > i) {
            // The ranges can overlap because the output trails the input in the same buffer, so
            // memmove is needed.
            if (out != i) memmove(payload + out, payload + i, stop - i);
            out += stop - i;
        }
        if (!zero) break;
        // A zero at the very end of the data has no twin either, hence the bounds test before the
        // next byte is read.
        if (stop + 1 >= end || payload[stop + 1] != 0) return 0;
        payload[out++] = 0;
        i = stop + 2;
    }
    return out;
}

// Each block starts from the same fixed initial vector in a new context, as in encrypt, so blocks
// can be decrypted independently. The final call checks and removes the padding, which is where a
// wrong key usually shows. The length is 0 on failure, even if some bytes were written to out.
bool decrypt(const uint8_t *key, const uint8_t *in, size_t n, uint8_t *out, size_t *out_length, char *error,
             size_t error_size) {
    char text[256];
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (!ctx) {
        vq_snprintf(error, error_size, "failed to allocate cipher context");
        return false;
    }
    bool ok = false;
    int part = 0, last = 0;
    static const uint8_t kZeroIv[kAesBlock] = {};
    const EVP_CIPHER *cipher = aes_256_cbc();
    if (!cipher)
        vq_snprintf(error, error_size, "failed to fetch cipher");
    else if (EVP_DecryptInit_ex2(ctx, cipher, key, kZeroIv, nullptr) != 1)
        vq_snprintf(error, error_size, "failed to init decryption");
    else if (EVP_CIPHER_CTX_set_padding(ctx, 1) != 1)
        vq_snprintf(error, error_size, "failed to set padding");
    else if (EVP_DecryptUpdate(ctx, out, &part, in, static_cast<int>(n)) != 1)
        vq_snprintf(error, error_size, "error decrypting input: %s", ssl_text(text, sizeof text));
    else if (EVP_DecryptFinal_ex(ctx, out + part, &last) != 1)
        vq_snprintf(error, error_size, "error finalizing decryption: %s", ssl_text(text, sizeof text));
    else
        ok = true;
    EVP_CIPHER_CTX_free(ctx);
    *out_length = ok ? static_cast<size_t>(part) + static_cast<size_t>(last) : 0;
    return ok;
}

// Padding adds 1 to 16 bytes, so out needs room for n + 16: an input of 32 bytes gives 48. The
// context is freed on every path, and freeing a null one does nothing.
bool encrypt(const uint8_t *key, const uint8_t *in, size_t n, uint8_t *out, size_t *out_length, char *error,
             size_t error_size) {
    char text[256];
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    const EVP_CIPHER *cipher = aes_256_cbc();
    static const uint8_t kZeroIv[kAesBlock] = {};
    bool ok = false;
    int part = 0, last = 0;
    if (!ctx || !cipher || EVP_EncryptInit_ex2(ctx, cipher, key, kZeroIv, nullptr) != 1)
        vq_snprintf(error, error_size, "failed to init decrption: %s", ssl_text(text, sizeof text));
    else if (EVP_CIPHER_CTX_set_padding(ctx, 1) != 1)
        vq_snprintf(error, error_size, "failed to set padding: %s", ssl_text(text, sizeof text));
    else if (EVP_EncryptUpdate(ctx, out, &part, in, static_cast<int>(n)) != 1)
        vq_snprintf(error, error_size, "Error encrypting input: %s", ssl_text(text, sizeof text));
    else if (EVP_EncryptFinal_ex(ctx, out + part, &last) != 1)
        vq_snprintf(error, error_size, "Error finalizing encryption: %s", ssl_text(text, sizeof text));
    else
        ok = true;
    EVP_CIPHER_CTX_free(ctx);
    *out_length = ok ? static_cast<size_t>(part) + static_cast<size_t>(last) : 0;
    return ok;
}

void set_out(const uint8_t **out, size_t *length, const uint8_t *data, size_t n) {
    if (out) *out = data;
    if (length) *length = n;
}

}  // namespace

// The key is copied into the coder, so the caller may wipe its own afterwards. On a failed
// allocation *out is null.
int data_decoder_new(data_coder **out, const uint8_t key[DATA_CODER_KEY_SIZE]) {
    if (!out || !key) return 0;
    *out = coder_new(key, 0, kDecoderInput);
    return *out ? 1 : 0;
}

int data_encoder_new(data_coder **out, const uint8_t key[DATA_CODER_KEY_SIZE], size_t block_size) {
    if (!out) return 0;
    *out = nullptr;
    // Sizes outside the limits are refused with *out already null, so a caller may pass it to
    // data_coder_free either way.
    if (!key || block_size < kMinBlockSize || block_size > DATA_CODER_MAX_LENGTH) return 0;
    *out = coder_new(key, block_size, block_size + kEncoderInputExtra);
    return *out ? 1 : 0;
}

// Takes effect from the next encoded block, since the level is read for each one; decoding does
// not use it.
void data_coder_set_level(data_coder *coder, int level) {
    if (coder) coder->level = level;
}

int data_coder_free(data_coder *coder) {
    if (!coder) return 1;
    // The key is wiped before its memory goes back to the allocator.
    OPENSSL_cleanse(coder->key, sizeof coder->key);
    release(&coder->input);
    release(&coder->output);
    release(&coder->scratch);
    free(coder);
    return 1;
}

int data_coder_put(data_coder *coder, const uint8_t *bytes, size_t n) {
    if (!coder || (!bytes && n)) return 0;
    if (n == 0) return 1;
    data_coder_buffer *in = &coder->input;
    // Consumed bytes at the front make room before the buffer grows.
    if (in->start && in->start + in->length + n > in->capacity) {
        // Room is reclaimed by sliding the unread bytes to the front. This moves data inside the
        // buffer, so pointers into the input do not survive a put.
        memmove(in->data, in->data + in->start, in->length);
        in->start = 0;
    }
    if (in->length > SIZE_MAX - n || !reserve(in, in->start + in->length + n)) return 0;
    memcpy(in->data + in->start + in->length, bytes, n);
    in->length += n;
    return 1;
}

// Returns 0 on an error, 1 with a null output when the block is incomplete, and 1 with data for a
// decoded block. An empty block gives a length of 0 with a pointer that is not null, which tells
// it from waiting.
int data_decoder_next(data_coder *coder, const uint8_t **out, size_t *length, char *error, size_t error_size) {
    set_out(out, length, nullptr, 0);
    if (!coder) return 0;
    data_coder_buffer *in = &coder->input;
    if (in->length < DATA_CODER_HEADER_SIZE) return 1;
    uint8_t *h = in->data + in->start;
    if (!header_bytes_valid(h)) {
        vq_snprintf(error, error_size, "Invalid block headers");
        return 0;
    }
    uint32_t payload_length = 0, plain_length = 0, crc = 0;
    if (!parse_field(h + kPayloadField, kLengthWidth - 1, &payload_length) ||
        !parse_field(h + kPlainField, kLengthWidth - 1, &plain_length) ||
        !parse_field(h + kCrcField, kCrcWidth - 1, &crc) || payload_length < DATA_CODER_MIN_PAYLOAD ||
        payload_length > DATA_CODER_MAX_LENGTH || plain_length > DATA_CODER_MAX_LENGTH) {
        vq_snprintf(error, error_size, "Failed to parse block headers");
        return 0;
    }
    char word[kVersionWidth + 2];
    if (!version_known(h, word, sizeof word)) {
        vq_snprintf(error, error_size, "Unknown file version %s", word);
        return 0;
    }
    // Nothing in the input has been changed up to here, so the caller can add bytes and call
    // again. The payload is unescaped in place below, which must wait until all of it has arrived.
    if (in->length - DATA_CODER_HEADER_SIZE < payload_length) return 1;
    uint8_t *payload = h + DATA_CODER_HEADER_SIZE;
    // The payload ends with a single zero after the escaped data. A 0 from unescape means an
    // unpaired zero or no data, and CBC ciphertext must be a whole number of 16-byte blocks.
    size_t cipher_length = payload[payload_length - 1] == 0 ? unescape(payload, payload_length) : 0;
    if (cipher_length == 0 || cipher_length % kAesBlock != 0) {
        vq_snprintf(error, error_size, "Invalid block payload");
        return 0;
    }
    // Decryption may write one block beyond the plaintext it keeps.
    if (!reserve_fresh(&coder->scratch, cipher_length + kAesBlock)) {
        vq_snprintf(error, error_size, "Failed to allocate %lu bytes for decrypting input",
             static_cast<unsigned long>(cipher_length));
        return 0;
    }
    size_t compressed = 0;
    if (!decrypt(coder->key, payload, cipher_length, coder->scratch.data, &compressed, error, error_size))
        return 0;
    // The extra byte keeps the request above zero when the block holds no plaintext.
    if (!reserve_fresh(&coder->output, static_cast<size_t>(plain_length) + 1)) {
        vq_snprintf(error, error_size, "Failed to allocate %lu bytes for decrypting input",
             static_cast<unsigned long>(plain_length) + 1);
        return 0;
    }
    size_t produced = plain_length;
    // produced goes in as the room available and comes back as the bytes written. Data that
    // expands beyond the header's length therefore fails here, and data that falls short fails the
    // comparison below.
    int rc = zng_uncompress(coder->output.data, &produced, coder->scratch.data, compressed);
    if (rc != 0) {
        vq_snprintf(error, error_size, "error uncompressing input: %d", rc);
        return 0;
    }
    if (produced != plain_length) {
        vq_snprintf(error, error_size, "Plaintext length doesn't match");
        return 0;
    }
    // The checksum covers the plaintext, so it tests the result of decryption and decompression
    // together.
    if (zng_crc32(0, coder->output.data, static_cast<uint32_t>(produced)) != crc) {
        vq_snprintf(error, error_size, "Checksum doesn't match");
        return 0;
    }
    coder->output.length = produced;
    consume(in, DATA_CODER_HEADER_SIZE + payload_length);
    set_out(out, length, coder->output.data, produced);
    return 1;
}

// Every complete block should have been taken with data_decoder_next before this call, since any
// remaining input counts as truncated. That remainder is dropped, so a second call returns 1.
int data_decoder_finish(data_coder *coder, char *error, size_t error_size) {
    if (!coder) return 0;
    if (coder->input.length == 0) return 1;
    vq_snprintf(error, error_size, "Input data was truncated");
    coder->input.start = 0;
    coder->input.length = 0;
    return 0;
}

void data_header_number(char *field, uint32_t value, size_t width) {
    if (!field || width == 0) return;
    char digits[16];
    int n = snprintf(digits, sizeof digits, "%lu", static_cast<unsigned long>(value));
    size_t len = n > 0 ? static_cast<size_t>(n) : 0;
    size_t room = width - 1;
    // A number too long for its field is cut at the right. The widths used here leave 15 and 11
    // characters, enough for the 10 digits of the largest 32-bit value.
    if (len > room) len = room;
    memcpy(field, digits, len);
    memset(field + len, ' ', room - len);
    field[room] = '\n';
}

// Reads the plaintext and writes only to scratch and output, so the plaintext may lie in the
// coder's own input buffer, as it does for both encoder functions.
int data_block_encode(data_coder *coder, const uint8_t *plaintext, size_t n, uint8_t **out, size_t *length,
                      char *error, size_t error_size) {
    if (out) *out = nullptr;
    if (length) *length = 0;
    if (!coder || (!plaintext && n)) return 0;
    if (n > DATA_CODER_MAX_LENGTH) {
        vq_snprintf(error, error_size, "Block too large to encode");
        return 0;
    }
    uint32_t crc = zng_crc32(0, plaintext, static_cast<uint32_t>(n));
    // The bound is the most that compression can produce; the call below replaces it with the
    // actual size.
    size_t compressed = zng_compressBound(n);
    if (!reserve_fresh(&coder->scratch, compressed) ||
        zng_compress2(coder->scratch.data, &compressed, plaintext, n, coder->level) != 0) {
        vq_snprintf(error, error_size, "Error compressing input");
        return 0;
    }
    // The ciphertext goes behind the worst-case escaped form, so that escaping forwards into
    // the same buffer never overtakes it.
    size_t cipher_room = compressed + kAesBlock;
    // Allows for every ciphertext byte being zero and therefore doubled, plus the end mark.
    size_t escaped_room = DATA_CODER_HEADER_SIZE + 2 * cipher_room + 1;
    if (!reserve_fresh(&coder->output, escaped_room + cipher_room)) {
        vq_snprintf(error, error_size, "Error compressing input");
        return 0;
    }
    uint8_t *cipher = coder->output.data + escaped_room;
    size_t cipher_length = 0;
    if (!encrypt(coder->key, coder->scratch.data, compressed, cipher, &cipher_length, error, error_size)) return 0;
    uint8_t *o = coder->output.data + DATA_CODER_HEADER_SIZE;
    for (size_t i = 0; i < cipher_length;) {
        const uint8_t *zero = static_cast<const uint8_t *>(memchr(cipher + i, 0, cipher_length - i));
        // Each run is copied up to and including its zero, and the twin is added after it.
        // Ciphertext 05 00 07 becomes 05 00 00 07, and the end mark below makes it 05 00 00 07 00.
        size_t stop = zero ? static_cast<size_t>(zero - cipher) + 1 : cipher_length;
        memcpy(o, cipher + i, stop - i);
        o += stop - i;
        if (zero) *o++ = 0;
        i = stop;
    }
    *o++ = 0;
    size_t payload_length = static_cast<size_t>(o - coder->output.data) - DATA_CODER_HEADER_SIZE;
    // Escaping can lengthen the data beyond the limit that data_decoder_next enforces, so the
    // payload is measured again after it.
    if (payload_length > DATA_CODER_MAX_LENGTH) {
        vq_snprintf(error, error_size, "Block too large to encode");
        return 0;
    }
    auto *h = reinterpret_cast<char *>(coder->output.data);
    size_t version = strnlen(coder->version, kVersionWidth);
    memcpy(h, coder->version, version);
    memset(h + version, ' ', kVersionWidth - version);
    h[kVersionWidth] = '\n';
    // The header is written last because the payload length is known only after escaping; its
    // space was left free at the front of the buffer.
    data_header_number(h + kPayloadField, static_cast<uint32_t>(payload_length), kLengthWidth);
    data_header_number(h + kPlainField, static_cast<uint32_t>(n), kLengthWidth);
    data_header_number(h + kCrcField, crc, kCrcWidth);
    coder->output.length = DATA_CODER_HEADER_SIZE + payload_length;
    if (out) *out = coder->output.data;
    if (length) *length = coder->output.length;
    return 1;
}

int data_encoder_next(data_coder *coder, uint8_t **out, size_t *length, char *error, size_t error_size) {
    if (out) *out = nullptr;
    if (length) *length = 0;
    if (!coder) return 0;
    size_t b = coder->block_size;
    if (b == 0) {
        vq_snprintf(error, error_size, "The encoder is not initialized for encoding");
        return 0;
    }
    data_coder_buffer *in = &coder->input;
    size_t c = in->length;
    // With a block size of 1048576, fewer than 1047576 pending bytes wait for more input.
    if (c + kBlockSlack < b) return 1;
    // Up to 1049576 pending bytes go out as one block. Above that, exactly 1048576 are taken and
    // the rest stays, so 1050000 bytes leave 1424 behind.
    size_t n = c > b + kBlockSlack ? b : c;
    if (!data_block_encode(coder, in->data + in->start, n, out, length, error, error_size)) return 0;
    consume(in, n);
    return 1;
}

// Puts everything still pending into one block, so data_encoder_next should first be called until
// it gives no output; otherwise this block can exceed the block size. With no pending input it
// succeeds without a block.
int data_encoder_finish(data_coder *coder, uint8_t **out, size_t *length, char *error, size_t error_size) {
    if (out) *out = nullptr;
    if (length) *length = 0;
    if (!coder) return 0;
    data_coder_buffer *in = &coder->input;
    if (in->length == 0) return 1;
    if (!data_block_encode(coder, in->data + in->start, in->length, out, length, error, error_size)) return 0;
    consume(in, in->length);
    return 1;
}
