#pragma once
// Tracking rule files: the reference-counted cache of downloaded files and the reader of their
// decoded lines.
// - sigfile: one file's keys ("signature:digits"), its type (SIGFILE_EXCLUSION, _INCLUSION,
//   _SHRINKING), serial and URL path. A record is freed when its last reference is released or
//   when the whole cache is freed.
// - The cache (sigfile_manager) is found by type and serial alone; it has no lock: only the
//   tracking thread uses it. Results: 0 done, 1 failed / not found.
// - sigfile_reader takes the decoded text of one download in pieces of any size and parses
//   every complete line: a line is "[white space]s=SIG&e=DIGITS[anything]" shorter than 100
//   characters, stored as the key SIG:DIGITS. Unfinished text is carried between pieces in a
//   fixed 99-character buffer: an unfinished line that reaches 100 characters is reported once
//   as too long (2332) and everything up to its line feed is dropped. sigfile_reader_finish
//   parses a last line that has no line feed.
// - Of one download only the first SIGFILE_LOGGED_ERRORS line errors (2332, 2333, 2334) are
//   logged; finish logs one summary line (2340) with the number left out, so a hostile file
//   cannot flood the log.

#include <cstddef>
#include <cstdint>

#include "foundation/vq_clist.h"
#include "foundation/vq_hashtable.h"

struct data_coder;
struct http_transfer;

enum sigfile_type : uint32_t {
    SIGFILE_EXCLUSION = 0,
    SIGFILE_INCLUSION = 1,
    SIGFILE_SHRINKING = 2,
};

constexpr size_t SIGFILE_MAX_LINE = 100;  // a line must be shorter
constexpr size_t SIGFILE_MAX_KEY = 128;
constexpr uint32_t SIGFILE_LOGGED_ERRORS = 10;

struct sigfile {
    uint32_t type;
    uint32_t serial;
    char *url_path;
    uint32_t references;
    vq_hashtable keys;  // 4-byte values (always 1)
};

// The cache head: a vq_clist of sigfile records, null when empty.
struct sigfile_manager {
    vq_clist *files;
};

// 0 with an empty cache in *out; 1 without memory.
int sigfile_manager_init(sigfile_manager **out);
// A cached record of that type and serial with one more reference, or null.
sigfile *sigfile_manager_lookup(sigfile_manager *manager, uint32_t type, uint32_t serial);
// The cached record of that type and serial, or one downloaded with transfer from the path on
// the tracking host and decoded with the "tracking" deployment key: 0 with *out holding one
// reference for the caller, 1 with null (logged). Without a transfer only the cache answers.
// A file damaged after its first blocks keeps the keys read before the damage (2337).
int sigfile_manager_get(sigfile_manager *manager, http_transfer *transfer, uint32_t type, uint32_t serial,
                        const char *url_path, sigfile **out);
// Inserts a new record (after the head) and takes the caller's first reference: 0; 1 (logged,
// record freed) when it cannot be linked in.
int sigfile_manager_insert(sigfile_manager *manager, sigfile *file);
// Drops the caller's reference, destroying the record at 0: 0; 1 when the record is not in the
// cache or the cache is empty.
int sigfile_manager_release(sigfile_manager *manager, sigfile *file);
// Frees every record whatever its references, then the cache. Null is ignored.
void sigfile_manager_free(sigfile_manager *manager);

// A record with no references and an empty key set (sized for 1000 keys); null without memory.
sigfile *sigfile_new(uint32_t type, uint32_t serial, const char *url_path);
void sigfile_free(sigfile *file);
// 1 when the key (name:type, or p=/a= name:type for shrinking files) is in the file.
bool sigfile_has_key(const sigfile *file, const char *key, size_t length);

struct sigfile_reader {
    vq_hashtable *keys;
    char carry[SIGFILE_MAX_LINE];  // the unfinished line, at most 99 characters
    size_t carry_length;
    bool discarding;  // an unfinished line grew too long: drop up to its line feed
    uint32_t errors;  // line errors of this download
};

void sigfile_reader_init(sigfile_reader *reader, vq_hashtable *keys);
// Parses the complete lines of the next decoded bytes and carries the rest.
void sigfile_reader_put(sigfile_reader *reader, const char *data, size_t length);
// Parses a last line without a line feed and logs the summary of line errors left out.
void sigfile_reader_finish(sigfile_reader *reader);

// One download: the decoder, the reader of its decoded lines and the request's error text.
struct sigfile_download {
    data_coder *decoder;
    sigfile_reader reader;
    bool damaged;  // a block failed to decode: the rest is not read
    char error[200];
};

// The download's write callback: size * count when the bytes were decoded and their lines
// parsed, 0 to abort (a decoding error, which marks the download damaged; no memory; a null
// context).
size_t sigfile_download_callback(char *data, size_t size, size_t count, void *context);
