/*
 * Turns decoded rule text into key sets and keeps those sets in a circular list of
 * reference-counted records. Text enters through sigfile_reader_put, which cuts it at line feeds
 * and hands whole lines to parse_line, and that stores the accepted ones in the table the reader
 * was given. sigfile_reader_init has to run first and sigfile_reader_finish last, because put can
 * leave an unfinished line behind. A record starts with no references, gains one at insertion and
 * one per lookup hit, and is destroyed by the release that brings it to zero.
 */
#include "reporting/tracking/sigfile.h"

#include <cstdlib>
#include <cstring>

#include "foundation/vq_safestr.h"
#include "host/host_log.h"

namespace {

constexpr const char *kFacility = "TRACKING";
constexpr int kCodeDebug = 2001;
constexpr int kCodeLineTooLong = 2332;
constexpr int kCodeParseError = 2333;
constexpr int kCodeInsertFailed = 2334;
constexpr int kCodeErrorsLeftOut = 2340;
constexpr int kCodeListInsert = 2341;
constexpr size_t kKeyHint = 1000;
// The table serves as a set: sigfile_has_key asks only whether a key is present, so one shared
// value does for every entry.
constexpr uint32_t kKeyValue = 1;

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// Whether this download may still log a line error; counts the error either way.
bool may_log(sigfile_reader *reader) {
    // The increment happens even when the answer is no, so the total stays exact: with 13 errors
    // the first 10 are logged and sigfile_reader_finish reports the other 3.
    return reader->errors++ < SIGFILE_LOGGED_ERRORS;
}

void too_long(sigfile_reader *reader, size_t length) {
    if (may_log(reader))
        log_message(HOST_LOG_ERR, kFacility, kCodeLineTooLong,
                    "sigfile_download_callback: line too long: len=%lld max=%d",
                    static_cast<long long>(length), static_cast<int>(SIGFILE_MAX_LINE));
}

// One complete line without its line feed.
void parse_line(sigfile_reader *reader, const char *line, size_t length) {
    // Both local buffers below hold 100 characters, so a line of at most 99 leaves room for the
    // terminating zero.
    if (length >= SIGFILE_MAX_LINE) {
        too_long(reader, length);
        return;
    }
    size_t i = 0;
    while (i < length && is_space(line[i])) ++i;
    const char *sig = nullptr;
    const char *amp = nullptr;
    if (length - i >= 2 && line[i] == 's' && line[i + 1] == '=') {
        sig = line + i + 2;
        // The text has no terminating zero, so the search is bounded by the line's length. An
        // empty signature is accepted: "s=&e=5" becomes ":5".
        amp = static_cast<const char *>(memchr(sig, '&', static_cast<size_t>(line + length - sig)));
    }
    const char *end = line + length;
    // Four characters are the least that can follow: "&e=" and one digit. The null and length
    // tests come first so that amp[1] to amp[3] stay inside the line. A blank line fails here too
    // and counts as an error.
    if (!amp || end - amp < 4 || amp[1] != 'e' || amp[2] != '=' || amp[3] < '0' || amp[3] > '9') {
        if (may_log(reader)) {
            char shown[SIGFILE_MAX_LINE];
            // The line is copied only to get a terminating zero for the %s of the log.
            memcpy(shown, line, length);
            shown[length] = '\0';
            log_message(HOST_LOG_ERR, kFacility, kCodeParseError,
                        "Fingerprint tracking file parse error (%s)", shown);
        }
        return;
    }
    // Digits are kept as text, so leading zeros matter to the key. Whatever follows them is
    // ignored, such as a carriage return: "s=abc&e=17x" gives a signature of 3, a digit count of 2
    // and the 6-character key "abc:17".
    const char *digits = amp + 3;
    const char *digits_end = digits;
    while (digits_end < end && *digits_end >= '0' && *digits_end <= '9') ++digits_end;
    // SIG ":" DIGITS is shorter than the line, so it fits the key room.
    char key[SIGFILE_MAX_LINE];
    size_t sig_length = static_cast<size_t>(amp - sig);
    size_t digit_count = static_cast<size_t>(digits_end - digits);
    memcpy(key, sig, sig_length);
    key[sig_length] = ':';
    memcpy(key + sig_length + 1, digits, digit_count);
    size_t key_length = sig_length + 1 + digit_count;
    key[key_length] = '\0';
    int rc = vq_hashtable_insert(reader->keys, key, key_length, &kKeyValue);
    // The result is tested first, so a successful insert never uses up one of the logged errors.
    if (rc != VQ_HT_OK && may_log(reader))
        log_message(HOST_LOG_ERR, kFacility, kCodeInsertFailed, "can't insert %s into hash (error %u)", key,
                    static_cast<unsigned>(rc));
}

// Adapts sigfile_free to the callback form that vq_clist_free_all takes.
void destroy_file(void *data, void *) {
    sigfile_free(static_cast<sigfile *>(data));
}

}  // namespace

sigfile *sigfile_new(uint32_t type, uint32_t serial, const char *url_path) {
    // Zeroed memory gives the record its starting count of 0 references; sigfile_manager_insert
    // adds the first.
    auto *file = static_cast<sigfile *>(calloc(1, sizeof(sigfile)));
    if (!file) return nullptr;
    file->type = type;
    file->serial = serial;
    file->url_path = vq_strdup(url_path ? url_path : "");
    if (!file->url_path ||
        vq_hashtable_init(&file->keys, sizeof(uint32_t), SIGFILE_MAX_KEY, kKeyHint, nullptr) != 0) {
        // The path may be null here, which free accepts. The table is left alone because its setup
        // did not succeed.
        free(file->url_path);
        free(file);
        return nullptr;
    }
    return file;
}

void sigfile_free(sigfile *file) {
    if (!file) return;
    log_message(HOST_LOG_DEBUG, kFacility, kCodeDebug, "sigfile_free: serial = %d, type = %d",
                static_cast<int>(file->serial), static_cast<int>(file->type));
    vq_hashtable_free(&file->keys);
    free(file->url_path);
    free(file);
}

bool sigfile_has_key(const sigfile *file, const char *key, size_t length) {
    // A key longer than the table's maximum can't have been stored, so it is answered without a
    // search.
    return file && key && length <= SIGFILE_MAX_KEY &&
           vq_hashtable_find(&file->keys, key, length, nullptr) == 0;
}

int sigfile_manager_init(sigfile_manager **out) {
    if (!out) return 1;
    *out = static_cast<sigfile_manager *>(calloc(1, sizeof(sigfile_manager)));
    return *out ? 0 : 1;
}

sigfile *sigfile_manager_lookup(sigfile_manager *manager, uint32_t type, uint32_t serial) {
    log_message(HOST_LOG_DEBUG, kFacility, kCodeDebug, "sigfile_manager_get called with serial %d, type %d",
                static_cast<int>(serial), static_cast<int>(type));
    if (!manager || !manager->files) return nullptr;
    vq_clist *node = manager->files;
    do {
        auto *file = static_cast<sigfile *>(node->data);
        if (file && file->serial == serial && file->type == type) {
            // The hit is counted for the caller, who owes one sigfile_manager_release. The URL
            // path takes no part in the match.
            ++file->references;
            log_message(HOST_LOG_DEBUG, kFacility, kCodeDebug,
                        "sigfile_manager_get: found existing matching sigfile, serial = %d",
                        static_cast<int>(serial));
            return file;
        }
        // The list is circular, so the walk ends on returning to the head, not at a null link.
        node = node->next;
    } while (node && node != manager->files);
    return nullptr;
}

int sigfile_manager_insert(sigfile_manager *manager, sigfile *file) {
    if (!file) return 1;
    if (!manager || vq_clist_insert(&manager->files, VQ_CLIST_AFTER_HEAD, nullptr, file) != 0) {
        log_message(HOST_LOG_ERR, kFacility, kCodeListInsert,
                    "Failed to insert new sigfile into list (srl=%d)", static_cast<int>(file->serial));
        // Ownership passes to this function even on failure: the caller must not use or free the
        // record after a 1.
        sigfile_free(file);
        return 1;
    }
    log_message(HOST_LOG_DEBUG, kFacility, kCodeDebug,
                "sigfile_manager_get: inserted serial %d, type %d into list", static_cast<int>(file->serial),
                static_cast<int>(file->type));
    // Counted only once the record is linked; this reference belongs to the caller, not to the
    // list.
    ++file->references;
    return 0;
}

int sigfile_manager_release(sigfile_manager *manager, sigfile *file) {
    if (file)
        log_message(HOST_LOG_DEBUG, kFacility, kCodeDebug, "sigfile_manager_release: (srl=%d, type=%d)",
                    static_cast<int>(file->serial), static_cast<int>(file->type));
    if (!manager || !manager->files || !file) return 1;
    vq_clist *node = manager->files;
    do {
        auto *candidate = static_cast<sigfile *>(node->data);
        if (candidate)
            log_message(HOST_LOG_DEBUG, kFacility, kCodeDebug,
                        "sigfile_manager_release: candidate (srl=%d, type=%d)",
                        static_cast<int>(candidate->serial), static_cast<int>(candidate->type));
        // Matched by pointer, so another record with the same type and serial is not released by
        // mistake.
        if (candidate == file) {
            // The count is unsigned: decrementing 0 would wrap to a huge number and the record
            // would never be destroyed.
            if (file->references > 0) --file->references;
            if (file->references == 0) {
                log_message(HOST_LOG_DEBUG, kFacility, kCodeDebug,
                            "sigfile_manager_release: destroying sigfile serial = %d, type = %d",
                            static_cast<int>(file->serial), static_cast<int>(file->type));
                // The record leaves the list before it is freed, so no later walk can meet it. The
                // function then returns without reading the freed node's next link.
                free(vq_clist_unlink(&manager->files, node));
                sigfile_free(file);
            } else {
                log_message(HOST_LOG_DEBUG, kFacility, kCodeDebug,
                            "sigfile_manager_release: decreased refcount to %d",
                            static_cast<int>(file->references));
            }
            return 0;
        }
        node = node->next;
    } while (node && node != manager->files);
    return 1;
}

void sigfile_manager_free(sigfile_manager *manager) {
    if (!manager) return;
    log_message(HOST_LOG_DEBUG, kFacility, kCodeDebug, "sigfile_manager_free");
    vq_clist_free_all(manager->files, destroy_file, nullptr, nullptr);
    free(manager);
}

void sigfile_reader_init(sigfile_reader *reader, vq_hashtable *keys) {
    if (!reader) return;
    *reader = sigfile_reader{};
    // The table is borrowed and must outlive the reader.
    reader->keys = keys;
}

// Each pass handles the text up to the next line feed or the end of the piece. A line lying whole
// within one piece is parsed in place; only split lines go through the carry buffer.
void sigfile_reader_put(sigfile_reader *reader, const char *data, size_t length) {
    if (!reader || !data) return;
    const char *p = data;
    const char *end = data + length;
    while (p < end) {
        const char *lf = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
        const char *stop = lf ? lf : end;
        size_t piece = static_cast<size_t>(stop - p);
        if (reader->discarding) {
            // The rest of a line already reported as too long.
        } else if (reader->carry_length + piece >= SIGFILE_MAX_LINE) {
            // Carried and new text are measured together before any copy, which keeps the carry
            // buffer from overflowing: 60 carried plus 39 new fit, 60 plus 40 are reported.
            too_long(reader, reader->carry_length + piece);
            reader->carry_length = 0;
            // Dropping goes on into the next piece only when this one held no line feed.
            reader->discarding = !lf;
        } else if (lf) {
            if (reader->carry_length == 0) {
                parse_line(reader, p, piece);
            } else {
                memcpy(reader->carry + reader->carry_length, p, piece);
                parse_line(reader, reader->carry, reader->carry_length + piece);
                reader->carry_length = 0;
            }
        } else {
            memcpy(reader->carry + reader->carry_length, p, piece);
            reader->carry_length += piece;
        }
        if (!lf) break;
        // A line feed ends the dropping, so the next line is parsed normally.
        reader->discarding = false;
        p = lf + 1;
    }
}

void sigfile_reader_finish(sigfile_reader *reader) {
    if (!reader) return;
    // The rest of an overlong line was already counted and must not be parsed as a line of its
    // own.
    if (!reader->discarding && reader->carry_length > 0)
        parse_line(reader, reader->carry, reader->carry_length);
    reader->carry_length = 0;
    reader->discarding = false;
    if (reader->errors > SIGFILE_LOGGED_ERRORS)
        log_message(HOST_LOG_ERR, kFacility, kCodeErrorsLeftOut,
                    "Fingerprint tracking file: %u more line errors not logged",
                    static_cast<unsigned>(reader->errors - SIGFILE_LOGGED_ERRORS));
}
