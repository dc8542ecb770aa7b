/*
 * Turns a walk over signatures into an encoded file and its checksum file, with one
 * complete_cache_writer carrying all state between calls. Entry text gathers in w->entries,
 * complete_cache_flush feeds it to the encoder in pieces, and write_block hashes and writes each
 * encoded block. The finish step completes the digest, writes it with the key, and renames both
 * files. The first failure clears w->good, which stops further entries and makes the finish step
 * skip to its cleanup. Open streams and non-empty temporary names left in the record tell
 * complete_cache_discard what remains to be closed and removed.
 */
#include "updates/complete_cache.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "config/cfg_pin.h"
#include "foundation/vq_lenient.h"
#include "foundation/vq_safestr.h"
#include "host/host_log.h"
#include "scoring/deploy_keys.h"
#include "updates/data_coder.h"
#include "updates/mu_source.h"

namespace {

constexpr const char *kFacility = "MICROUPDATE";
constexpr int kCodeCloseFailed = 2945;
constexpr int kCompressionLevel = 2;
// A flush follows the append that reaches the threshold, so the text can run past it by part of
// one entry; the extra 256 bytes are room for that.
constexpr size_t kEntryRoom = COMPLETE_CACHE_FLUSH_AT + 256;

void fail(complete_cache_writer *w, const char *format, ...) VQ_PRINTF(2, 3);
// Clearing good is what stops the later steps. Callers pass finished text through "%s" so that a
// percent sign in it is not read as a format.
void fail(complete_cache_writer *w, const char *format, ...) {
    va_list args;
    va_start(args, format);
    vq_vsnprintf(w->error, sizeof w->error, format, args);
    va_end(args);
    w->good = 0;
}

const char *ssl_text(char *buffer, size_t size) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (!code) return "unknown error";
    ERR_error_string_n(code, buffer, size);
    return buffer;
}

const char *system_text(int errnum, char *buffer, size_t size) {
    vq_strerror_r(errnum, buffer, size);
    return buffer;
}

// "%s%c%u.%s" and the temporary beside it; false when either does not fit.
bool make_names(const char *dir, char separator, uint32_t serial, const char *extension, char *path,
                char *temp) {
    // The path must leave room for its terminator, so it has at most 2047 characters. The
    // temporary's array is 4 bytes larger, exactly the length of ".tmp", so it fits whenever the
    // path did.
    if (vq_snprintf(path, COMPLETE_CACHE_PATH_MAX, "%s%c%u.%s", dir, separator, serial, extension) != 0)
        return false;
    vq_snprintf(temp, COMPLETE_CACHE_PATH_MAX + 4, "%s.tmp", path);
    return true;
}

FILE *open_temp(const char *path) {
    // Created for the engine alone: the checksum file carries the key in the clear.
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    FILE *f = fdopen(fd, "wb");
    if (!f) {
        // close may change errno, and the caller turns the value left by fdopen into its message.
        int e = errno;
        close(fd);
        errno = e;
    }
    return f;
}

// Flushes, syncs and closes; false (errno set) when any of them failed. The stream is gone
// either way.
bool sync_close(FILE *f) {
    // fflush hands the stdio buffer to the kernel first, since fsync covers only what the kernel
    // already has. The errno of the first failing step is the one reported.
    bool ok = fflush(f) == 0 && fsync(fileno(f)) == 0;
    int e = errno;
    // fclose stands first in the condition so that it runs even when the flush or sync failed; its
    // error counts only if they succeeded.
    if (fclose(f) != 0 && ok) {
        ok = false;
        e = errno;
    }
    errno = e;
    return ok;
}

// The digest covers the encoded bytes in file order, the same bytes a reader of the finished file
// would hash. If the write fails after the hash was updated, the digest is ahead of the file, but
// good is then 0 and the digest is not used.
bool write_block(complete_cache_writer *w, const uint8_t *bytes, size_t length) {
    char text[256];
    if (EVP_DigestUpdate(w->sha1, bytes, length) != 1) {
        fail(w, "error updating SHA1: %s", ssl_text(text, sizeof text));
        return false;
    }
    if (length && fwrite(bytes, 1, length, w->cache_file) != length) {
        fail(w, "error writing encoded output: %s\n", system_text(errno, text, sizeof text));
        return false;
    }
    return true;
}

// Pointers are nulled because this runs again when complete_cache_discard follows a failed init or
// finish step. The error text, names and streams are left alone for the caller and for the
// discard.
void release(complete_cache_writer *w) {
    vq_buffer_release(&w->entries);
    EVP_MD_CTX_free(w->sha1);
    w->sha1 = nullptr;
    data_coder_free(w->encoder);
    w->encoder = nullptr;
    OPENSSL_cleanse(w->key, sizeof w->key);
}

}  // namespace

// The record is reset without closing anything it held, so a used one must be finished or
// discarded first. Failures after the source and configuration check release the key, encoder,
// digest and buffer before returning.
bool complete_cache_handler_init(complete_cache_writer *w, const mu_source *source) {
    *w = complete_cache_writer{};
    w->good = 1;
    w->key_length = sizeof w->key;
    const cfg_table_t *config = cfg_current();
    if (!source || !config || !config->mu_cache_path) {
        fail(w, "%s", "no signatures source or configuration");
        return false;
    }
    w->serial = source->minor_serial;
    w->extension = source->extension;
    char text[256];
    // The key is fetched first because the encoder takes its own copy. The one in the record is
    // still needed for the second line of the checksum file.
    if (!deploy_key_get(DEPLOY_KEY_COMPLETE_CACHE, w->key) ||
        data_encoder_new(&w->encoder, w->key, COMPLETE_CACHE_BLOCK_SIZE) != 1) {
        fail(w, "%s", "failed to init splencoder");
        release(w);
        return false;
    }
    data_coder_set_level(w->encoder, kCompressionLevel);
    w->sha1 = EVP_MD_CTX_new();
    if (!w->sha1) {
        fail(w, "failed to create SHA1 ctx: %s", ssl_text(text, sizeof text));
        release(w);
        return false;
    }
    if (EVP_DigestInit_ex(w->sha1, EVP_sha1(), nullptr) != 1) {
        fail(w, "failed to init SHA1 ctx: %s", ssl_text(text, sizeof text));
        release(w);
        return false;
    }
    if (!vq_bytebuf_init(&w->entries, kEntryRoom)) {
        fail(w, "%s", "failed to init dynamic buffer");
        release(w);
        return false;
    }
    const char *dir = config->mu_cache_path;
    if (!make_names(dir, config->separator, w->serial, w->extension, w->cache_path, w->cache_temp) ||
        !make_names(dir, config->separator, w->serial, "cksum.txt", w->checksum_path, w->checksum_temp)) {
        // Blank names keep complete_cache_discard from unlinking a path that was cut short or
        // never opened.
        w->cache_path[0] = w->cache_temp[0] = w->checksum_path[0] = w->checksum_temp[0] = '\0';
        fail(w, "failed to open complete_cache file: %s", system_text(ENAMETOOLONG, text, sizeof text));
        release(w);
        return false;
    }
    w->cache_file = open_temp(w->cache_temp);
    if (!w->cache_file) {
        fail(w, "failed to open complete_cache file: %s", system_text(errno, text, sizeof text));
        // The temporary was not opened by this writer, so its name is cleared and the discard
        // leaves it alone.
        w->cache_path[0] = w->cache_temp[0] = '\0';
        release(w);
        return false;
    }
    return true;
}

// Key "abc" with engine 3, score 50, category 2 and subcategory 7 gives
// "s=abc&e=3&scr=50&c=2&sc=7". Category 0 drops the subcategory too. The key bytes are copied as
// they are, without escaping.
bool complete_cache_handler(const char *key, size_t length, uint32_t engine, uint32_t score, uint32_t category,
                            uint32_t subcategory, void *user) {
    auto *w = static_cast<complete_cache_writer *>(user);
    if (!w->good) return false;
    bool ok = vq_bytebuf_append(&w->entries, "s=", 2) && vq_bytebuf_append(&w->entries, key, length) &&
              vq_bytebuf_printf(&w->entries, "&e=%u&scr=%u", engine, score) &&
              (category == 0 || vq_bytebuf_printf(&w->entries, "&c=%u&sc=%u", category, subcategory)) &&
              vq_bytebuf_putc(&w->entries, '\n');
    // Part of a line may already be in the buffer, but good is now 0, so the finish step does not
    // flush it.
    if (!ok) {
        fail(w, "%s", "failed to grow dynamic buffer");
        return false;
    }
    if (w->entries.len >= COMPLETE_CACHE_FLUSH_AT) return complete_cache_flush(w);
    return true;
}

bool complete_cache_flush(complete_cache_writer *w) {
    char text[256];
    // A block at a time, so the encoder never holds more than about one block of input.
    const auto *p = reinterpret_cast<const uint8_t *>(w->entries.data);
    size_t left = w->entries.len;
    // With 4194400 bytes gathered, four pieces of 1048576 each come out as a block, and the last
    // 96 bytes stay in the encoder until the next flush or the finish step.
    while (left) {
        size_t n = left < COMPLETE_CACHE_BLOCK_SIZE ? left : COMPLETE_CACHE_BLOCK_SIZE;
        if (data_coder_put(w->encoder, p, n) != 1) {
            fail(w, "%s", "failed to grow encoder input");
            return false;
        }
        p += n;
        left -= n;
        for (;;) {
            uint8_t *out = nullptr;
            size_t length = 0;
            if (data_encoder_next(w->encoder, &out, &length, text, sizeof text) != 1) {
                fail(w, "%s", text);
                return false;
            }
            // Success without output means that the encoder wants more input before it makes
            // another block.
            if (!out || !length) break;
            if (!write_block(w, out, length)) return false;
        }
    }
    // Cleared only after the encoder has taken every byte; its leftover input is its own copy.
    vq_bytebuf_clear(&w->entries);
    return true;
}

bool complete_cache_handler_done(complete_cache_writer *w) {
    char text[256];
    // When an earlier step failed, nothing is flushed and every later stage is skipped, down to
    // the release at the end.
    bool ok = w->good && complete_cache_flush(w);
    if (ok) {
        uint8_t *out = nullptr;
        size_t length = 0;
        if (data_encoder_finish(w->encoder, &out, &length, text, sizeof text) != 1) {
            fail(w, "%s", text);
            ok = false;
        } else if (out && length) {
            ok = write_block(w, out, length);
        }
    }
    if (ok) {
        FILE *f = w->cache_file;
        // sync_close closes the stream even when it fails, so the record gives it up first;
        // otherwise complete_cache_discard would close it a second time.
        w->cache_file = nullptr;
        if (!sync_close(f)) {
            system_text(errno, text, sizeof text);
            log_message(HOST_LOG_WARNING, kFacility, kCodeCloseFailed, "Closing complete cache file: %s", text);
            fail(w, "Closing complete cache file: %s", text);
            ok = false;
        }
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_length = 0;
    // No block can follow now that the data file is closed, so the digest is final.
    if (ok && EVP_DigestFinal_ex(w->sha1, digest, &digest_length) != 1) {
        fail(w, "error finalizing SHA1 checksum: %s", ssl_text(text, sizeof text));
        ok = false;
    }
    if (ok) {
        w->checksum_file = open_temp(w->checksum_temp);
        if (!w->checksum_file) {
            char reason[200];
            system_text(errno, reason, sizeof reason);
            vq_snprintf(w->error, sizeof w->error, "creating key/checksum file %s (%s)\n", w->checksum_temp, reason);
            w->good = 0;
            // The file could not be opened, so its name is cleared to keep the discard from
            // unlinking it.
            w->checksum_path[0] = w->checksum_temp[0] = '\0';
            ok = false;
        }
    }
    if (ok) {
        // Sized for the largest digest. SHA-1 uses 40 digits, a line feed, the key's 64 digits and
        // a line feed, 106 bytes in all.
        char line[2 * EVP_MAX_MD_SIZE + 2 * sizeof w->key + 4];
        vq_hex_encode(digest, digest_length, line);
        size_t n = 2 * digest_length;
        line[n++] = '\n';
        vq_hex_encode(w->key, w->key_length, line + n);
        n += 2 * w->key_length;
        line[n++] = '\n';
        bool written = fwrite(line, 1, n, w->checksum_file) == n;
        // errno is saved before the wipe so that the message describes the write. The line holds
        // the key in hex, so it is wiped whether or not the write succeeded.
        int e = errno;
        OPENSSL_cleanse(line, sizeof line);
        if (!written) {
            fail(w, "error writing key/checksum file: %s\n", system_text(e, text, sizeof text));
            ok = false;
        } else {
            FILE *f = w->checksum_file;
            w->checksum_file = nullptr;
            if (!sync_close(f)) {
                char reason[200];
                system_text(errno, reason, sizeof reason);
                vq_snprintf(w->error, sizeof w->error, "closing key/checksum file %s (%s)\n", w->checksum_temp,
                            reason);
                w->good = 0;
                ok = false;
            }
        }
    }
    // Data file first: a stop between the two renames leaves a pair whose SHA-1 check fails.
    if (ok && rename(w->cache_temp, w->cache_path) != 0) {
        fail(w, "error renaming complete cache file: %s", system_text(errno, text, sizeof text));
        ok = false;
    }
    if (ok) {
        // The temporary no longer exists under this name. If the second rename fails,
        // checksum_temp is still set, so the discard removes only that file.
        w->cache_temp[0] = '\0';
        if (rename(w->checksum_temp, w->checksum_path) != 0) {
            fail(w, "error renaming key/checksum file: %s", system_text(errno, text, sizeof text));
            ok = false;
        } else {
            w->checksum_temp[0] = '\0';
        }
    }
    // Runs on success as well, so the key does not stay in the record after the write.
    release(w);
    return ok;
}

// After a successful finish both streams are null and both names empty, so only the release is
// repeated. Streams are closed before their files are unlinked.
void complete_cache_discard(complete_cache_writer *w) {
    if (w->cache_file) fclose(w->cache_file);
    if (w->checksum_file) fclose(w->checksum_file);
    w->cache_file = w->checksum_file = nullptr;
    if (w->cache_temp[0]) unlink(w->cache_temp);
    if (w->checksum_temp[0]) unlink(w->checksum_temp);
    w->cache_temp[0] = w->checksum_temp[0] = '\0';
    release(w);
}
