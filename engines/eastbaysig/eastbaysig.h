#pragma once
// Eastbaysig: token fingerprints of one object per rule. Each rule names a source (a flexproc
// sequence), separator bytes and a token dictionary; its hits on token pairs and single tokens
// form a fingerprint text, and a rule whose fingerprint scores high enough fires with the
// fingerprint's SHA-1 as a 16-character signature text.
// - Rules and dictionaries come from ebl lists (hex text of a binary image with a SHA-1
//   prefix); lgl lists add tokens to the dictionaries of the loaded list version. Every index
//   and length of an ebl image is checked at import; anything out of bounds refuses the list.
// - eastbaysig_import_ebl replaces the rules wholesale only on success; eastbaysig_import_lgl
//   changes the holder's dictionaries in place, so it is only called on data being built.
// - Scans only read the engine and keep their counters in the caller's scan record: one
//   engine serves any number of threads at once.
// - Results: import_ebl 0 replaced, 1 refused or no engine; import_lgl 0 done, 1 no engine or
//   memory short; scan_begin 0 or 1 (missing arguments); scan_next 1 fired, 0 no rule left.

#include <cstddef>
#include <cstdint>

struct pinnix_object;
struct eastbaysig_engine;

constexpr size_t EASTBAYSIG_SIGNATURE_LENGTH = 16;
constexpr size_t EASTBAYSIG_FINGERPRINT_MAX = 32767;  // bytes of fingerprint text, NUL not counted
constexpr uint32_t EASTBAYSIG_BUCKETS = 16381;
constexpr uint64_t EASTBAYSIG_DICTIONARY_MAX = 10000000;  // bytes of one dictionary blob

// Dictionary words: byte-order mark, bucket heads, then the header words and 5-word entries.
enum : uint32_t {
    EASTBAYSIG_DICT_MARK = 0,
    EASTBAYSIG_DICT_HEADS = 1,
    EASTBAYSIG_DICT_CAPACITY = 16382,
    EASTBAYSIG_DICT_NEXT_FREE = 16383,
    EASTBAYSIG_DICT_LONGEST = 16384,
    EASTBAYSIG_DICT_SHORTEST = 16385,
    EASTBAYSIG_DICT_ENTRIES = 16386,
    EASTBAYSIG_DICT_ENTRY_WORDS = 5,
};

// Value bits of a token (word "value a" of its entry).
enum : uint32_t {
    EASTBAYSIG_STRONG = 0x1,
    EASTBAYSIG_WEAK = 0x2,
};

struct eastbaysig_scan {
    pinnix_object *const *objects;
    uint64_t count;
    uint8_t repeats[256];
    uint8_t seed;
    uint8_t cursor;  // next rule
};

// The bucket (0 to 16380) and key of a token.
uint32_t eastbaysig_token_bucket(const char *token, size_t n);
uint32_t eastbaysig_token_key(const char *token, size_t n);
// The 16-character signature text of a SHA-1 digest given as n hex digits, and a NUL: the first
// 16 characters of sig_encode_hex. False for a text sig_encode_hex refuses or one too short.
bool eastbaysig_encode_hex(const char *hex, size_t n, char out[EASTBAYSIG_SIGNATURE_LENGTH + 1]);

// An empty engine into *holder; false without a holder or memory.
bool eastbaysig_init(eastbaysig_engine **holder);
// Frees *holder (rules, dictionaries, texts, the kept lgl text) and nulls it.
void eastbaysig_deinit(eastbaysig_engine **holder);
int eastbaysig_import_ebl(eastbaysig_engine **holder, const char *text, size_t len);
// replay: text is the kept text of an earlier pass (lines of a newer version are skipped).
int eastbaysig_import_lgl(eastbaysig_engine **holder, const char *text, size_t len, bool replay);

// Introspection for callers and tests; 0 or false for a null engine.
uint32_t eastbaysig_rule_count(const eastbaysig_engine *engine);
uint32_t eastbaysig_version(const eastbaysig_engine *engine);
bool eastbaysig_has_kept_lgl(const eastbaysig_engine *engine);
// Value a of the token in rule i's dictionary, or -1 when absent.
int64_t eastbaysig_lookup(const eastbaysig_engine *engine, uint32_t rule, const char *token, size_t n);

int eastbaysig_scan_begin(const eastbaysig_engine *engine, eastbaysig_scan *scan,
                          pinnix_object *const *objects, uint64_t count);
// Runs the rules from the cursor on until one fires: then its signature text, the fingerprint
// (NUL-terminated, at most size - 1 and at most 32767 bytes) and its length, the rule's number,
// its silent byte and the object it read.
int eastbaysig_scan_next(const eastbaysig_engine *engine, eastbaysig_scan *scan,
                         char signature[EASTBAYSIG_SIGNATURE_LENGTH + 1], char *fingerprint, size_t size,
                         size_t *length, uint8_t *number, uint8_t *silent, pinnix_object **object);
void eastbaysig_scan_end(const eastbaysig_engine *engine, eastbaysig_scan *scan);
