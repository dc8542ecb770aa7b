#pragma once
// One download of one update file: its URL and local paths, the transfer into a ".part" file
// (with resume for complete "signatures" files), the feed of every raw byte through the
// source's decoder to its listeners, the SHA-1 of the raw bytes, and the checksum file.
// - The creator owns the context (download_ctx_new / download_ctx_free) and uses it on one
//   thread: the update loader's, or the start-up thread before it runs.
// - A downloaded file never reaches its final name before it passed its check: the transfer
//   leaves it as "<local file>.part" (part_ready set) and download_commit_file renames it once
//   the listeners committed; download_discard_file removes it. A part kept after a time-out is
//   resumed by the next try.
// - Results: hs_download_mufile 0 done, 1 stopped on request, -1 failed; download_read_stream
//   0 or -1; the others 0 ok and 1 failed. Error texts go into the caller's buffer (always
//   terminated, cut to its size).
// - Listener calls follow the source's file order (mu_file_begin ... mu_file_end), each under
//   the source lock; download_finish ends a file that was begun, and nothing otherwise.
// - Whole-file builders (raw, decoded) stop at DOWNLOAD_WHOLE_FILE_LIMIT; a checksum body stops
//   at DOWNLOAD_CHECKSUM_LIMIT.

#include <cstddef>
#include <cstdint>

#include "foundation/vq_sha1.h"
#include "updates/mu_source.h"

struct hs_loader;
struct http_transfer_pair;
struct data_coder;
struct net_module;
struct vq_strbuilder;

constexpr size_t DOWNLOAD_PATH_SIZE = 1024;
constexpr size_t DOWNLOAD_ERROR_SIZE = 512;
// The room of the one output builder of a context, and the replay chunk of a ".part" file.
constexpr size_t DOWNLOAD_OUTPUT_ROOM = 2u << 20;
constexpr size_t DOWNLOAD_READ_CHUNK = 4096;
constexpr size_t DOWNLOAD_WHOLE_FILE_LIMIT = 256u << 20;
constexpr size_t DOWNLOAD_CHECKSUM_LIMIT = 64u << 10;
constexpr size_t DOWNLOAD_CHECKSUM_ROOM = 2048;
constexpr size_t DOWNLOAD_KEY_TEXT_DIGITS = 64;
constexpr size_t DOWNLOAD_CHECKSUM_DIGITS = 40;

enum download_kind : uint32_t {
    DOWNLOAD_COMPLETE = 0,
    DOWNLOAD_INCREMENTAL = 1,
};

struct download_ctx {
    hs_loader *loader;
    mu_source *source;
    uint32_t kind;
    uint32_t serial;
    http_transfer_pair *pair;
    int32_t state;  // download_state (updates/download_state.h)
    char file_path[DOWNLOAD_PATH_SIZE];
    char checksum_path[DOWNLOAD_PATH_SIZE];
    char local_file[DOWNLOAD_PATH_SIZE];      // empty for incremental files
    char local_checksum[DOWNLOAD_PATH_SIZE];  // empty for incremental files
    int32_t checksum_encoded;
    vq_strbuilder *checksum_body;
    vq_strbuilder *checksum_text;
    char *expected_checksum;
    char *key_text;
    vq_sha1_ctx digest;  // running while md is set
    char computed[DOWNLOAD_CHECKSUM_DIGITS + 1];
    int32_t matching;
    // The listeners' file in progress; its state slot is the listener state.
    mu_file file;
    bool file_begun;
    bool decoder_begun;
    // The one output builder of every feed.
    vq_strbuilder *output;
    // A transferred file waiting under "<local file>.part" for its check and commit.
    bool part_ready;
};

// 0 with *out a new context, 1 when memory runs out (or a path does not fit).
int download_ctx_new(download_ctx **out, http_transfer_pair *pair, int initial_state, hs_loader *loader,
                     mu_source *source, uint32_t kind, uint32_t serial, int matching);
// Ends a begun file with failed 1, removes a part still waiting, finishes the digest and frees
// everything; null is ignored.
void download_ctx_free(download_ctx *download);

int hs_download_mufile(download_ctx *download, const char *host, char *error, size_t error_size, int *http_code);
// Feeds a local descriptor or a socket to the end; the descriptor is closed in every case.
// When the context holds an expected checksum, the SHA-1 of the bytes read must match it.
int download_read_stream(download_ctx *download, int fd, bool is_socket, bool keep_copy, char *error,
                         size_t error_size);
int download_feed(download_ctx *download, const char *bytes, uint32_t length, bool final, char *error,
                  size_t error_size);
// Ends the decoder and tells every listener the outcome (each is called whatever the others
// return); restarts the digest and clears the computed checksum. 1 when the decoder end or a
// listener's end failed: a decoder that was left input makes it a discard (end with failed 1).
int download_finish(download_ctx *download, int failed, char *error, size_t error_size);
int download_decoder_begin(download_ctx *download, char *error, size_t error_size);
int download_decoder_end(download_ctx *download, int failed, char *error, size_t error_size);
// The waiting part becomes the local file (replacing one), or is removed; both 0 ok, 1 failed
// (logged). Nothing to do gives 0.
int download_commit_file(download_ctx *download);
int download_discard_file(download_ctx *download);

// The write state of write_sigs_curlcb.
struct download_write_state {
    download_ctx *download;
    int fd;  // the part file, -1 when none
    char *error;
    size_t error_size;
    net_module *net;
    int32_t stopped;
    int32_t write_failed;
};

size_t write_sigs_curlcb(char *data, size_t size, size_t count, void *state);
// user: a vq_strbuilder; stops (0) past DOWNLOAD_CHECKSUM_LIMIT.
size_t checksum_body_cb(char *data, size_t size, size_t count, void *user);
// user: an int32_t set to 1 by "X-VQ-Content-Encoded:" (any case) with a "1" after it.
size_t content_encoded_header_cb(char *data, size_t size, size_t count, void *user);

int checksum_file_load(download_ctx *download, char *error, size_t error_size);
// Two lines: the expected checksum, then exactly 64 hexadecimal digits of key text.
int checksum_text_parse(vq_strbuilder *text, char **expected, char **key_text, char *error, size_t error_size);
// With key text: 64 hexadecimal digits; without: the deployment's data-file key.
int data_decoder_open(data_coder **slot, const char *key_text, char *error, size_t error_size);
