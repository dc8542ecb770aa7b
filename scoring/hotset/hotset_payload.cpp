/*
 * Turns downloaded payload text into plain bytes, and keeps a sorted record table of one engine's
 * signatures on disk as an encrypted file. Both jobs meet in cipher(), which builds a context
 * under the same key for each call. Saving goes from the store's hash table to a record table, a
 * flat image, ciphertext and a temporary file that is then renamed. Loading goes the opposite way
 * and touches the database only in its last step, when a new quickstart set is swapped in.
 */
#include "scoring/hotset/hotset_payload.h"

#include <openssl/crypto.h>
#include <sys/stat.h>
#include <zlib.h>

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "config/cfg_pin.h"
#include "config/cfe_params.h"
#include "analysis/pinnix_registry.h"
#include "foundation/vq_aes.h"
#include "foundation/vq_base64.h"
#include "foundation/vq_file.h"
#include "foundation/vq_safestr.h"
#include "foundation/vq_zng.h"
#include "scoring/deploy_keys.h"

namespace {

// The six C-locale white-space characters, tested directly so that the result depends neither on
// the locale nor on the sign of char.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// A fresh CBC context under the payload key with a zero IV; false without the key.
bool payload_cipher(vq_aes *ctx, int direction) {
    uint8_t key[DEPLOY_KEY_SIZE];
    bool ok = deploy_key_get(DEPLOY_KEY_PAYLOAD, key) &&
              vq_aes_init(ctx, VQ_AES_CBC, direction, key, VQ_AES_256, nullptr) == 0;
    // Wiped on both outcomes, or the key would linger on the stack. A plain memset of a buffer
    // about to go out of scope may be optimised away.
    OPENSSL_cleanse(key, sizeof key);
    return ok;
}

// out is emptied before the input is checked, so a false return leaves no stale bytes in it. Empty
// input counts as a failure, not as an empty result.
bool cipher(int direction, const void *bytes, size_t length, vq_bytebuf *out) {
    if (!out) return false;
    vq_bytebuf_clear(out);
    if (!bytes || length == 0 || length > SIZE_MAX - 16) return false;
    vq_aes ctx;
    if (!payload_cipher(&ctx, direction)) return false;
    // PKCS#7 adds 1 to 16 bytes when encrypting: 20 bytes become 32, and 32 become 48. Decryption
    // reserves the same room. The SIZE_MAX check above keeps this sum from wrapping.
    bool ok = vq_bytebuf_reserve(out, length + 16);
    // Stays negative when the reservation fails, so that path still clears the context before
    // returning false.
    long long n = -1;
    if (ok)
        n = direction == VQ_AES_ENCRYPT ? vq_aes_encrypt(&ctx, bytes, length, out->data)
                                        : vq_aes_decrypt(&ctx, bytes, length, out->data);
    vq_aes_clear(&ctx);
    if (n < 0) return false;
    return vq_bytebuf_commit(out, static_cast<size_t>(n));
}

// Compares whole keys as unsigned bytes. Building and importing a table must use this same order,
// because the image holds records that are already sorted.
int quickstart_compare(const void *a, const void *b) {
    return memcmp(a, b, HOTSET_QUICKSTART_KEY);
}

struct SerializeContext {
    vq_rectable *table;
    bool ok;
};

// Runs for the hash table's entries while the slot lock is held. A key longer than the key size is
// cut to it. The outcome is kept in ctx->ok as well as returned, so the caller can check it after
// the walk.
bool append_signature(const vq_string *key, void *value, void *user) {
    auto *ctx = static_cast<SerializeContext *>(user);
    // Shorter signatures (none the engine makes) are zero-filled to the key size.
    unsigned char k[HOTSET_QUICKSTART_KEY] = {};
    memcpy(k, key->data, key->len < sizeof k ? key->len : sizeof k);
    ctx->ok = vq_rectable_append(ctx->table, k, value) == VQ_RECTABLE_OK;
    return ctx->ok;
}

// Called through hotset_swap with the store to change. On success the store has the set, and
// nulling the caller's pointer keeps its later release from dropping it; on failure the caller
// still owns it.
bool quickstart_mutator(hotset_store *store, void *user) {
    auto **q = static_cast<hotset_quickstart_t **>(user);
    if (!hotset_store_set_quickstart(store, *q)) return false;
    *q = nullptr;
    return true;
}

// An unset path and an empty one both give null, which the save and load functions treat as
// failure, so no file is opened under an empty directory name.
const char *cache_directory() {
    const cfg_table_t *config = cfg_current();
    return config && config->mu_cache_path && *config->mu_cache_path ? config->mu_cache_path : nullptr;
}

void set_error(char *error, size_t size, const char *text) {
    if (error && size) vq_strlcpy(error, size, text);
}

// The text may be null, which a %s argument must not be.
const char *error_text(const FileError &e) {
    return e.text.data ? e.text.data : "";
}

}  // namespace

bool hotset_payload_decode(const char *bytes, size_t length, vq_bytebuf *out) {
    if (!out) return false;
    vq_bytebuf_clear(out);
    if (!bytes || length <= 1) return false;
    const char *end = bytes + length;
    const char *lf = static_cast<const char *>(memchr(bytes, '\n', length));
    // At least one byte must follow the line feed, so a bare version line is refused.
    if (!lf || lf + 1 >= end) return false;
    // Accepts CRLF: in "3\r\n" the number ends before the carriage return. The lf > bytes test
    // keeps lf[-1] inside the buffer when the very first byte is the line feed.
    const char *version_end = lf > bytes && lf[-1] == '\r' ? lf - 1 : lf;
    uint32_t version = 0;
    auto [stop, ec] = std::from_chars(bytes, version_end, version, 10);
    // The number must use up the whole line: "003" passes, while "3 ", "3x" and an empty line
    // fail.
    if (ec != std::errc() || stop != version_end || version != HOTSET_PAYLOAD_VERSION) return false;

    const char *rest = lf + 1;
    size_t rest_len = static_cast<size_t>(end - rest);
    // Dropping white space can only shorten the text, so rest_len is enough. The later steps work
    // in this copy and leave the caller's bytes untouched.
    char *joined = static_cast<char *>(malloc(rest_len));
    if (!joined) return false;
    size_t n = 0;
    for (const char *p = rest; p < end; ++p)
        if (!is_space(*p)) joined[n++] = *p;
    bool ok = n > 0;
    vq_fixbuf decoded;
    // The text is decoded over itself: four base64 characters give at most three bytes, so 64
    // unpadded characters become 48 bytes at the front of joined, which then serve as the
    // ciphertext.
    vq_fixbuf_init(&decoded, joined, rest_len);
    if (ok) {
        vq_string text{joined, n};
        ok = vq_base64_decode(&text, &decoded) && decoded.len > 0;
    }
    vq_bytebuf plain{};
    if (ok) ok = cipher(VQ_AES_DECRYPT, joined, decoded.len, &plain) && plain.len >= 4;
    free(joined);
    uint32_t announced = 0;
    if (ok) {
        const auto *b = reinterpret_cast<const unsigned char *>(plain.data);
        // Most significant byte first: 00 00 01 2C gives 300. Widening to uint32_t before the
        // shift by 24 keeps the top byte out of an int's sign bit.
        announced = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
        // A downloaded length sizes the output: bound it before allocating.
        ok = announced != 0 && announced <= HOTSET_PAYLOAD_MAX;
    }
    if (ok) ok = vq_bytebuf_reserve(out, announced);
    if (ok) {
        // Goes in as the room available and comes back as the bytes produced, which is the length
        // committed. A stream that needs more room than announced fails instead of writing past
        // it.
        size_t out_len = announced;
        ok = zng_uncompress(reinterpret_cast<uint8_t *>(out->data), &out_len,
                            reinterpret_cast<const uint8_t *>(plain.data) + 4, plain.len - 4) == Z_OK &&
             vq_bytebuf_commit(out, out_len);
    }
    vq_buffer_release(&plain);
    if (!ok) vq_bytebuf_clear(out);
    return ok;
}

bool hotset_cache_encrypt(const void *bytes, size_t length, vq_bytebuf *out) {
    return cipher(VQ_AES_ENCRYPT, bytes, length, out);
}

bool hotset_cache_decrypt(const void *bytes, size_t length, vq_bytebuf *out) {
    return cipher(VQ_AES_DECRYPT, bytes, length, out);
}

bool hotset_serialize_quickstart(const hotset_store *store, vq_bytebuf *out) {
    if (!out) return false;
    vq_bytebuf_clear(out);
    if (!store || !store->engines) return false;
    int index = hotset_engine_slot_index(PINNIX_ENGINE_WHIPLASH);
    if (index < 0) return false;
    hotset_engine_slot &slot = store->engines->slots[index];
    // The count and the walk must fall under one hold of the lock, since the record table is sized
    // from that count. Commit and export work on the copy, so the lock is dropped before them.
    vq_srwlock_acquire_shared(&slot.lock);
    uint64_t count = slot.table.entry_count;
    // An empty table yields no image, and the upper bound protects the narrowing cast of count
    // below.
    bool ok = count > 0 && count <= UINT32_MAX;
    vq_rectable table{};
    bool made = ok && vq_rectable_init(&table, HOTSET_QUICKSTART_KEY, quickstart_compare, sizeof(uint32_t),
                                       static_cast<uint32_t>(count), nullptr) == VQ_RECTABLE_OK;
    // made stays separate from ok so that the table is freed after any later failure, but not when
    // its init did not succeed.
    ok = made;
    SerializeContext ctx{&table, true};
    if (ok) ok = vq_hashtable_foreach(&slot.table, append_signature, &ctx) && ctx.ok;
    vq_srwlock_release_shared(&slot.lock);
    vq_rectable header;
    size_t header_size = 0;
    const void *data = nullptr;
    size_t data_size = 0;
    // The exported header must have exactly the fixed size, because the loader splits the image at
    // that offset.
    if (ok)
        ok = vq_rectable_commit(&table) == VQ_RECTABLE_OK &&
             vq_rectable_export(&table, &header, &header_size, &data, &data_size) == VQ_RECTABLE_OK &&
             header_size == HOTSET_QUICKSTART_HEADER && vq_bytebuf_reserve(out, header_size + data_size);
    if (ok) {
        memcpy(out->data, &header, header_size);
        memcpy(out->data + header_size, data, data_size);
        // The block's unused tail may be uninitialised heap: it must not reach the file.
        size_t used = table.sorted_bytes;
        if (used < data_size) memset(out->data + header_size + used, 0, data_size - used);
        ok = vq_bytebuf_commit(out, header_size + data_size);
    }
    if (made) vq_rectable_free(&table);
    if (!ok) vq_bytebuf_clear(out);
    return ok;
}

bool hotset_load_quickstart(hotset_db *db, const void *image, size_t length) {
    if (!db || !image || length < HOTSET_QUICKSTART_HEADER) return false;
    vq_rectable header;
    memcpy(&header, image, HOTSET_QUICKSTART_HEADER);
    size_t data_size = length - HOTSET_QUICKSTART_HEADER;
    // Catches cut or extended images before the import: an image of 1104 bytes has 1024 after its
    // 80-byte header, so the header must state a capacity of 1024.
    if (header.capacity != data_size || data_size == 0) return false;
    // The table gets a heap block of its own, because the cache loader frees the image right after
    // this call.
    void *data = malloc(data_size);
    if (!data) return false;
    memcpy(data, static_cast<const char *>(image) + HOTSET_QUICKSTART_HEADER, data_size);
    hotset_quickstart_t *q = hotset_quickstart_new();
    if (!q) {
        free(data);
        return false;
    }
    // Drops the table that came with the new set, since the import fills the same structure.
    vq_rectable_free(&q->table);
    if (vq_rectable_import(&q->table, image, HOTSET_QUICKSTART_HEADER, data, data_size, quickstart_compare,
                           HOTSET_QUICKSTART_KEY, sizeof(uint32_t)) != VQ_RECTABLE_OK) {
        // After a failed import the block still belongs to this function; after a successful one
        // it goes with the table in q.
        free(data);
        hotset_quickstart_release(q);
        return false;
    }
    bool ok = hotset_swap(db, nullptr, quickstart_mutator, &q);
    // q is null once the mutator has handed the set over, so this releases it only when it was not
    // installed.
    hotset_quickstart_release(q);
    return ok;
}

bool quickstart_cache_save_to(hotset_db *db, const char *directory, char *error, size_t error_size) {
    if (error && error_size) error[0] = '\0';
    hotset_store *store = hotset_acquire(db);
    vq_bytebuf image{};
    vq_bytebuf sealed{};
    bool ok = hotset_serialize_quickstart(store, &image);
    if (!ok) set_error(error, error_size, "quickstart serialization failed");
    if (ok && !(ok = hotset_cache_encrypt(image.data, image.len, &sealed)))
        set_error(error, error_size, "encryption failed");
    if (ok) {
        FilePath dir(directory ? directory : "");
        FilePath temp(HOTSET_QUICKSTART_TEMP, &dir);
        FilePath final_path(HOTSET_QUICKSTART_FILE, &dir);
        FileError fe;
        // Written whole and synced before the rename replaces the old file atomically.
        if (!(ok = directory && temp.write_file(vq_string{sealed.data, sealed.len}, fe))) {
            if (error && error_size)
                vq_snprintf(error, error_size, "write failed for file: %s: [%s]", temp.c_str(), error_text(fe));
        } else if (!(ok = temp.rename_to(final_path, fe))) {
            if (error && error_size)
                vq_snprintf(error, error_size, "rename %s to %s failed: [%s]", temp.c_str(), final_path.c_str(),
                            error_text(fe));
            // The rename error is already in the caller's buffer, so the outcome of removing the
            // temporary file goes to a throwaway object.
            FileError ignored;
            temp.unlink(ignored);
        }
    }
    // The image is plaintext and is wiped before its memory goes back; sealed holds only
    // ciphertext.
    if (image.data) OPENSSL_cleanse(image.data, image.len);
    vq_buffer_release(&image);
    vq_buffer_release(&sealed);
    hotset_release(store);
    return ok;
}

bool quickstart_cache_load_from(hotset_db *db, const char *directory, char *error, size_t error_size) {
    if (error && error_size) error[0] = '\0';
    FilePath dir(directory ? directory : "");
    FilePath file(HOTSET_QUICKSTART_FILE, &dir);
    FileError fe;
    StringBuffer content;
    struct stat st;
    bool ok = directory != nullptr;
    // A failed stat falls through to read_file, whose error text then describes the problem. The
    // limit is 80 + 2^31 + 16 bytes: the header, the data block and the cipher padding.
    if (ok && stat(file.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) > HOTSET_QUICKSTART_FILE_MAX) {
        fe.text.clear();
        fe.text.append_cstr("File too large");
        ok = false;
    } else if (ok) {
        ok = file.read_file(content, fe);
    }
    if (!ok) {
        if (error && error_size)
            vq_snprintf(error, error_size, "read failed for file: %s: [%s]", file.c_str(), error_text(fe));
        return false;
    }
    vq_bytebuf image{};
    // An empty file also ends here, since cipher() refuses zero-length input.
    if (!hotset_cache_decrypt(content.data, content.len, &image)) {
        vq_buffer_release(&image);
        set_error(error, error_size, "decryption failed");
        return false;
    }
    ok = hotset_load_quickstart(db, image.data, image.len);
    OPENSSL_cleanse(image.data, image.len);
    vq_buffer_release(&image);
    if (!ok) set_error(error, error_size, "quickstart cache corrupted");
    return ok;
}

bool quickstart_cache_save(char *error, size_t error_size) {
    return quickstart_cache_save_to(hotset_db_global(), cache_directory(), error, error_size);
}

bool quickstart_cache_load(char *error, size_t error_size) {
    return quickstart_cache_load_from(hotset_db_global(), cache_directory(), error, error_size);
}
