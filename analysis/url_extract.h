#pragma once
// Finding URLs in plain text and in HTML, each handed parsed to a consumer callback, and the
// nested URLs inside them (path segments, query items, fragment) up to a chosen depth.
// - Plain text anchors on a known scheme before ':' and, unanchored, also picks up bare host
//   names. HTML reads the URL attributes of a fixed set of elements (joined to the document's
//   <base href>, character references decoded, invisible characters dropped) and finds
//   scheme-anchored URLs in the text between tags.
// - url_extract results: 0 finished (also for empty text), 1 stopped by the consumer (code 1),
//   2 bad arguments (text null with a length, no callback, mode above 1), 3 failure (consumer
//   code 2 or an unknown code, memory exhausted, a failed parse), 4 consumer code 3.
// - A url_match handed to the consumer borrows from the text and from the run's scratch chain,
//   which the next URL reuses. A consumer that keeps a match takes it with url_match_take and
//   later frees the chain with url_scratch_block_free.
// - Nested URLs are searched while depth < maximum depth, and never deeper than
//   URL_EXTRACT_DEPTH_CAP whatever the caller asks.
// - Settings read: url_unanchored_get (plain text, with the call's switch), the invisible set and
//   the calling thread's current look-alike map (HTML decoding). HTML mode holds a reference to
//   the element trie for the length of the call. Any number of runs may go on at once.

#include <cstddef>
#include <cstdint>

#include "analysis/url_match.h"

enum : uint32_t {
    URL_EXTRACT_TEXT = 0,
    URL_EXTRACT_HTML = 1,
};

// Consumer codes.
enum : uint32_t {
    URL_FOUND_CONTINUE = 0,
    URL_FOUND_STOP = 1,
    URL_FOUND_FAIL = 2,
    URL_FOUND_STOP_OTHER = 3,
};

// url_extract results.
enum : int {
    URL_EXTRACT_DONE = 0,
    URL_EXTRACT_STOPPED = 1,
    URL_EXTRACT_BAD_ARGUMENTS = 2,
    URL_EXTRACT_FAILED = 3,
    URL_EXTRACT_STOPPED_OTHER = 4,
};

constexpr uint32_t URL_EXTRACT_DEPTH_CAP = 16;

struct url_extract_state;

struct url_found_context {
    url_extract_state *state;
    const url_match *match;
};

typedef uint32_t (*url_found_callback)(const url_match *match, const url_found_context *context, void *user);

// One run (and one per nested URL, as a child), on the caller's stack.
struct url_extract_state {
    url_found_callback callback;
    void *user;
    uint32_t max_depth;
    uint32_t depth;
    const url_match *current;
    uint32_t result;  // the consumer code that stopped the run, 2 for a failure; 0 while running
    url_scratch scratch;
    vq_string scanned;  // the text of the run: a nested URL found elsewhere (in scratch) is copied
};

int url_extract(const char *text, size_t length, uint32_t mode, uint32_t max_depth, bool unanchored,
                url_found_callback callback, void *user);

// From inside the callback: copies the match to *out and hands its scratch chain to *block (null
// when the URL allocated nothing); the run goes on with a new chain.
void url_match_take(const url_found_context *context, url_match *out, url_scratch_block **block);
