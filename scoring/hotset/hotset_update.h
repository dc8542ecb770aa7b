#pragma once
// Filling the hot-set: the entry-line and category-file formats and the two kinds of
// signature update.
// - Entry lines: "&"-separated key=value fields (s, e, scr, re, c, sc, a); empty lines and
//   lines starting with "#" are skipped; a CR before the LF is dropped. Bad lines never fail
//   an update: they are passed over with a message (kind HOTSET_MSG_WARNING).
// - A complete update fills fresh engine tables, nobody else sees them until
//   hotset_install_tables swaps them in whole. An incremental update collects its entries,
//   checks them all, then edits the tables in force engine by engine, each under its own lock;
//   a refused entry (no such engine, over-long signature) fails it with nothing applied.
// - Category files replace the whole category table; numbers above HOTSET_CATEGORY_MAX or
//   sub-category numbers above HOTSET_SUBCATEGORY_MAX refuse the file (the packed verdict has
//   no room for them), as does any malformed line. The table in force then stays.
// - Builders are owned by the update loader's state slot between begin and end; end frees them
//   in every case. Everything runs on the update loader thread; readers are protected by the
//   hot-set's own locks (scoring/hotset/hotset_db.h).
// - Results of the listener callbacks: 0 success, 1 failure.

#include <cstddef>
#include <cstdint>

#include "analysis/pinnix_registry.h"
#include "foundation/vq_arena.h"
#include "foundation/vq_bytebuf.h"
#include "foundation/vq_string.h"
#include "scoring/hotset/hotset_db.h"

constexpr uint32_t HOTSET_ENGINE_IPV4 = PINNIX_ENGINE_SPLASH;  // 17
constexpr uint32_t HOTSET_CATEGORY_MAX = 255;
constexpr uint32_t HOTSET_SUBCATEGORY_MAX = 65535;

enum : int32_t { HOTSET_UPDATE_COMPLETE = 0, HOTSET_UPDATE_INCREMENTAL = 1 };
enum : int32_t { HOTSET_MSG_WARNING = 1, HOTSET_MSG_ERROR = 2 };
enum : int32_t { HOTSET_ACTION_NONE = 0, HOTSET_ACTION_ADD = 1, HOTSET_ACTION_REM = 2, HOTSET_ACTION_UPD = 3 };

struct hotset_entry_t {
    int32_t engine;
    int32_t ipv4;           // 1 for engine 17: the address is in place of the signature
    vq_string signature;    // not owned
    uint32_t address;       // host order, engine 17 only
    uint32_t verdict;       // packed
    int32_t action;         // HOTSET_ACTION_*
    uint64_t sequence;      // order of arrival within the update
};

struct hotset_message {
    int32_t kind;  // HOTSET_MSG_*
    const char *text;
};

// line: the whole line; token: the offending field's value or key, or null.
typedef void (*hotset_message_fn)(const hotset_message *message, const vq_string *line, const vq_string *token,
                                  void *user);
// Returns false to stop the feed.
typedef bool (*hotset_entry_fn)(const hotset_entry_t *entry, void *user);

struct hotset_line_parser_t {
    hotset_entry_fn handler;
    void *handler_data;
    vq_bytebuf carry;  // the unfinished last line of the previous chunk
    uint64_t chunks;
};

struct hotset_parse_context {
    hotset_line_parser_t *parser;
    hotset_message_fn message;
    void *message_user;
    const char *chunk_end;
};

// An empty parser (carry buffer of 1024 bytes); false when memory runs out.
bool hotset_line_parser_init(hotset_line_parser_t *parser, hotset_entry_fn handler, void *handler_data);
void hotset_line_parser_free(hotset_line_parser_t *parser);
// True unless a line's handler stopped the feed (or the carry buffer could not grow).
bool hotset_feed(hotset_line_parser_t *parser, const char *chunk, size_t length, hotset_message_fn message,
                 void *message_user);
// Takes what the carry buffer holds as the last line; the same result as hotset_feed.
bool hotset_feed_finish(hotset_line_parser_t *parser, hotset_message_fn message, void *message_user);
// One whole line (no LF, CR dropped): the handler's result, true when the line was skipped.
bool hotset_parse_entry(const vq_string *line, const hotset_parse_context *context);

// The hot-set's own message callback: a debug log line "%s in %s hotset: %s"; user points at
// the update kind (an int32_t).
void hotset_update_message_cb(const hotset_message *message, const vq_string *line, const vq_string *token,
                              void *user);

struct hotset_complete_update_t {
    hotset_db *db;
    hotset_engine_tables_t *tables;
    hotset_line_parser_t parser;
    int32_t kind;
};

struct hotset_incremental_update_t {
    hotset_db *db;
    hotset_entry_t *entries;
    uint64_t count;
    uint64_t capacity;  // 4096 at the first entry, then doubling
    vq_arena signatures;
    hotset_line_parser_t parser;
    int32_t kind;
};

// Builders over a database; null when memory runs out.
hotset_complete_update_t *hotset_complete_update_new(hotset_db *db);
void hotset_complete_update_free(hotset_complete_update_t *update);
hotset_incremental_update_t *hotset_incremental_update_new(hotset_db *db);
void hotset_incremental_update_free(hotset_incremental_update_t *update);

// Sorts the IPv4 rows of the builder's tables and swaps them into a new store (the category
// table and the quickstart set are kept). False when the swap failed; the builder then still
// owns its tables.
bool hotset_install_tables(hotset_complete_update_t *update);

// The outbreak-filter notification of each applied entry.
struct hotset_signature_record {
    uint32_t engine;
    const char *signature;  // NUL-terminated; the IP signature for engine 17
    uint32_t max_length;
};
typedef int (*hotset_feed_fn)(const hotset_signature_record *record, const hotset_verdict_t *verdict, void *user);

// Checks every entry, then applies them engine by engine under the update lock (each engine's
// run in file order under its table lock), then notifies each run's entries when feed is given.
// False, with nothing applied, when an entry names no engine or its signature is too long;
// false midway only when memory runs out.
bool hotset_apply_incremental(hotset_db *db, hotset_incremental_update_t *update, hotset_feed_fn feed,
                              void *feed_user, hotset_message_fn message, void *message_user);

// Builds a category table from the whole text and installs it with the current precedence
// ranks. False, leaving the table in force, for a refused file or no memory.
bool hotset_parse_categories(hotset_db *db, const char *text, size_t length);
