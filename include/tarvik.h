#pragma once
// The exported interface of libtarvik.so, for hosts that load the engine.
// - Every function here has C linkage and an unmangled name. No export throws; every export may
//   be called from any host thread unless its group says otherwise.
// - Texts the engine returns are constants or say who frees them; texts and tables the host
//   passes in are read during the call only, unless the group says the engine copies them.
// - Groups: host service tables (the host's functions the engine calls), boot exports,
//   configuration exports.

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define TARVIK_API extern "C" __attribute__((visibility("default")))
#else
#define TARVIK_API __attribute__((visibility("default")))
#endif

struct sockaddr;

/* ---------------------------------------------------------------------------------------------
 * Host service tables.
 * The host hands the engine a table of function pointers at boot; the engine copies it, so the
 * host may free its table once the boot call has returned. Slot order is the layout: each table
 * is an array of pointers, slot N at N * sizeof(void *). Reserved slots are part of the layout
 * but the engine never calls them; the host may leave them null. The engine checks every slot
 * for null before calling it and then acts as if the service answered nothing (null, 0, no
 * pair left). The host's services must accept calls from several threads at once.
 * Message and KV handles are the host's own pointers; the engine only passes them back.
 * ------------------------------------------------------------------------------------------- */

/* Address families of client_address and client_family. These are the interface's own numbers,
 * not the platform's AF_ values: 23 means IPv6 on every platform. */
#define HOST_AF_INET 2
#define HOST_AF_INET6 23

/* op of a host_header_edit_t. */
#define HOST_HEADER_EDIT_INSERT_TOP 0 /* at the top, after the insertions already made */
#define HOST_HEADER_EDIT_APPEND 1     /* after the last header */
#define HOST_HEADER_EDIT_REPLACE 2    /* the header of the same name, or added when absent */

/* One header edit that the host wants applied to the message before analysis. */
typedef struct host_header_edit_t {
    const char *text; /* one complete header line */
    uint64_t length;
    uint32_t op;
} host_header_edit_t;

/* The raw message that interface versions 13 and 14 hand over. */
typedef struct host_message_t {
    const char *data; /* the whole raw message */
    uint64_t size;
    const host_header_edit_t *header_edits;
    uint32_t header_edit_count;
} host_message_t;

typedef void (*host_reserved_fn)(void);

/* One formatted log line: level 0 (EMERG) to 7 (DEBUG), a facility such as "CONFIG" or null. */
typedef void (*host_log_fn)(int level, const char *facility, const char *text);

/* Interface versions 10 to 12: 29 slots. */
typedef struct host_sdi_v11_t {
    host_reserved_fn reserved0;
    host_log_fn log_line;
    host_reserved_fn reserved2;
    host_reserved_fn reserved3;
    int (*envelope_present)(void *msg); /* nonzero when the message carries an SMTP envelope */
    const char *(*client_host_name)(void *msg);
    const struct sockaddr *(*client_address)(void *msg); /* always IPv4 in these versions */
    host_reserved_fn reserved7;
    const char *(*helo)(void *msg);
    const char *(*mail_from)(void *msg);
    host_reserved_fn reserved10;
    const char **(*recipients)(void *msg); /* null-terminated */
    host_reserved_fn reserved12;
    const char *(*body)(void *msg); /* after the header block */
    uint32_t (*body_length)(void *msg);
    const char *(*message_data)(void *msg); /* the whole raw message */
    uint32_t (*message_size)(void *msg);
    host_reserved_fn reserved17[12]; /* slots 17 to 28 */
} host_sdi_v11_t;

/* Interface version 13: 17 slots. */
typedef struct host_sdi_v13_t {
    host_reserved_fn reserved0;
    host_log_fn log_line;
    host_reserved_fn reserved2;
    host_reserved_fn reserved3;
    int (*envelope_present)(void *msg);
    const char *(*client_host_name)(void *msg);
    const struct sockaddr *(*client_address)(void *msg); /* sockaddr_in, or sockaddr_in6 for 23 */
    int (*client_family)(void *msg);                     /* HOST_AF_INET or HOST_AF_INET6 */
    host_reserved_fn reserved8;
    const char *(*helo)(void *msg);
    const char *(*mail_from)(void *msg);
    host_reserved_fn reserved11;
    const char **(*recipients)(void *msg); /* null-terminated */
    int (*recipient_count)(void *msg);
    const host_message_t *(*message_record)(void *msg);
    void (*set_user_data)(void *msg, void *cell); /* one pointer per message kept for the engine */
    void *(*get_user_data)(void *msg);            /* the pointer last set, null when none */
} host_sdi_v13_t;

/* Interface version 14: 24 slots. */
typedef struct host_sdi_v14_t {
    host_reserved_fn reserved0;
    host_log_fn log_line;
    host_reserved_fn reserved2;
    host_reserved_fn reserved3;
    int (*envelope_present)(void *msg);
    int (*set_envelope)(void *msg, void *envelope); /* an envelope decoded from its encoded text */
    const char *(*client_host_name)(void *msg);
    const struct sockaddr *(*client_address)(void *msg);
    int (*client_family)(void *msg);
    host_reserved_fn reserved9;
    const char *(*helo)(void *msg);
    const char *(*mail_from)(void *msg);
    host_reserved_fn reserved12;
    const char **(*recipients)(void *msg);
    int (*recipient_count)(void *msg);
    const host_message_t *(*message_record)(void *msg);
    void (*set_user_data)(void *msg, void *cell);
    void *(*get_user_data)(void *msg);
    void (*kv_add)(void *kv, const char *key, const char *value, uint32_t value_length);
    host_reserved_fn reserved19;
    void *(*kv_iter_begin)(void *kv);
    void (*kv_iter_free)(void *iterator);
    void (*kv_iter_next)(void *iterator, const char **key, const char **value, uint32_t *value_length);
    int (*kv_iter_done)(void *iterator); /* nonzero when no pair is left */
} host_sdi_v14_t;

/* ---------------------------------------------------------------------------------------------
 * Boot exports.
 * The host boots once, before any other export and before the engine starts threads of its
 * own; booting again while other threads are inside the engine is not supported. Until a boot
 * the interface version is 10 and log lines go nowhere.
 * ------------------------------------------------------------------------------------------- */

/* Log callback with the numeric message code: level 0 to 7, facility or null, code, text. When
 * set, every log line goes here instead of the table's log slot. */
typedef void (*log_cb_wcode_t)(int level, const char *facility, int code, const char *text);

/* The base interface version: 11. */
TARVIK_API uint32_t TARVIK_SDI(void);
/* The further versions that TARVIK_BOOT_SDI accepts, ending with 0: 12, 13, 14, 0. */
TARVIK_API const uint32_t *TARVIK_SDIS(void);
/* Boots with a version-11 table (copied; null counts as a table of empty slots) and clears the
 * log callback. */
TARVIK_API void TARVIK_BOOT(const host_sdi_v11_t *table);
/* Boots with the table of the given version: 11 or 12 a host_sdi_v11_t, 13 a host_sdi_v13_t,
 * 14 a host_sdi_v14_t (copied; null counts as a table of empty slots) and returns the version;
 * the log callback stays. Any other version returns -1, clears the log callback and leaves the
 * interface version in force. */
TARVIK_API int TARVIK_BOOT_SDI(int version, const void *table);
/* Sets the log callback; null clears it. May be called before or after a boot, and again after
 * TARVIK_BOOT, which clears it. */
TARVIK_API void TARVIK_BOOT_LOGCB_WCODE(log_cb_wcode_t callback);
/* The engine version text "3058.2.1.29", a constant. */
TARVIK_API const char *TARVIK_VERSION(void);

/* ---------------------------------------------------------------------------------------------
 * Configuration exports.
 * ChangeConfig commits key/value pairs as the host's own settings ("User Cfg"); QueryConfig
 * lists the keys that the configuration file or the host may set, with the values in force.
 * Both may be called from any thread at any time; they are serialised with every other
 * configuration change, and scoring calls already running keep the settings they started with.
 * Codes, per key and for a call: 0 success, 1 accepted with a warning, 2 unknown error,
 * 3 operation failed, 4 bad key, 5 syntax error, 6 bad value, 7 null value, 8 refused source or
 * immutable key, 9 deprecated key, 10 accepted but not in force (a higher source holds a value).
 * ------------------------------------------------------------------------------------------- */

/* Sets keys[i] to values[i] for i below count (key names are not case-sensitive; a null value
 * withdraws the host's value, and the key falls back to the next source). results[i] receives
 * each key's code. error_texts is null or count buffers of error_size bytes each, which
 * receive each key's reason, cut and terminated (error_size 0 writes nothing). When a key
 * comes twice, the first value counts and both get its code. Returns 0 when every key was
 * committed, 1 when any was refused or not put in force, 3 when the change failed as a whole
 * (the per-key codes then tell nothing), also for null arrays with a count. */
TARVIK_API uint32_t VQ_Tarv_CFE_EXTERNAL_ChangeConfig(const char *keys[], const char *values[], uint32_t results[],
                                                      size_t count, char *error_texts[], size_t error_size);
/* Hands out two parallel arrays of *count texts: key names and their values in force (a value
 * may be null; the value of a credential key reads "******"). The caller frees every text and both arrays with VQ_Tarv_Free. Returns 0; 3,
 * with null arrays and a count of 0, when memory runs out or an argument is null. */
TARVIK_API uint32_t VQ_Tarv_CFE_EXTERNAL_QueryConfig(char ***keys, char ***values, uint32_t *count);
/* Frees a block the engine handed to the host; null is allowed. */
TARVIK_API void VQ_Tarv_Free(void *block);

/* ---------------------------------------------------------------------------------------------
 * Bootstrap.
 * Brings the engine up once per process, on one thread, before any scoring: the analysis
 * instance, the configuration from built-in defaults, the state directory and the configuration
 * file of config_dir, and the host's engine information (keys[i] = values[i] for i below count;
 * keys of at most 50 bytes, each once). Returns 0 when the engine is up (also when it already
 * was), 1 when the analysis instance cannot be created (a later call tries again).
 * ------------------------------------------------------------------------------------------- */

/* state_dir null or empty keeps the configured "var directory". */
TARVIK_API int VQ_Tarv_bootstrap_initialization_ext(const char *config_dir, const char *state_dir,
                                                    const char **keys, const char **values, uint32_t count);
/* The same with the state directory "var". */
TARVIK_API int VQ_Tarv_bootstrap_initialization(const char *config_dir, const char **keys, const char **values,
                                                uint32_t count);

/* ---------------------------------------------------------------------------------------------
 * Analysis header.
 * A kept analysis header line read back: the verdict recomputed from the line's hits against
 * the current signature data, its whitelist fields and its no-content flag.
 * ------------------------------------------------------------------------------------------- */

/* 0 parsed, and each given pointer receives the score, category, sub-category and rescan flag;
 * 1 refused (a truncated line, a missing or unaccepted version, a "2.4" line without score
 * method), and nothing is written. */
TARVIK_API int VQ_Tarv_Score_Analysis(const char *header, int *score, int *category, int *subcategory, int *rescan);

typedef struct VQ_Tarv_Result VQ_Tarv_Result;
/* The same line read back into a score, a new analysis header with the whitelist fields (freed
 * with VQ_Tarv_Free) and a new result object (freed with VQ_Tarv_Free_Result), each only when
 * its pointer is given; 0 parsed, 1 refused and nothing is written. */
TARVIK_API int VQ_Tarv_ScoreAnalysisResult(const char *header, int *score, char **header_out,
                                           VQ_Tarv_Result **result);

/* ---------------------------------------------------------------------------------------------
 * Scoring exports.
 * Score a whole message (mode 1), its content (mode 2) or its sender (mode 3) once the engine
 * is bootstrapped; any number of host threads at once. Every output pointer may be null, and
 * that output is then neither computed nor written. The score is the verdict level; the header
 * is the analysis header line (freed with VQ_Tarv_Free); the result is a VQ_Tarv_Result (freed
 * with VQ_Tarv_Free_Result). engine_mask: bit (engine - 1) lets that engine's hits raise the
 * score; null means every engine. context: attribute names joined by ','; a refused name
 * scores the message without attributes (logged); null uses the configured "context
 * attributes". kv: the host's KV-data handle or null. raw, raw_length and threshold are only
 * for the outbreak filter. Each returns 0.
 * ------------------------------------------------------------------------------------------- */

typedef struct VQ_Tarv_Result VQ_Tarv_Result;

TARVIK_API int VQ_Tarv_ScoreMessage(void *message, const char *raw, uint32_t raw_length, int32_t threshold,
                                    int *score, char **header, VQ_Tarv_Result **result);
TARVIK_API int VQ_Tarv_ScoreMessage40(void *message, const uint64_t *engine_mask, const char *raw,
                                      uint32_t raw_length, int32_t threshold, int *score, char **header,
                                      VQ_Tarv_Result **result);
TARVIK_API int VQ_Tarv_ScoreMessage41(void *message, void *kv, const uint64_t *engine_mask, const char *raw,
                                      uint32_t raw_length, int32_t threshold, int *score, char **header,
                                      VQ_Tarv_Result **result);
TARVIK_API int VQ_Tarv_ScoreMessage42(void *message, const char *context, void *kv,
                                      const uint64_t *engine_mask, const char *raw, uint32_t raw_length,
                                      int32_t threshold, int *score, char **header, VQ_Tarv_Result **result);
TARVIK_API int VQ_Tarv_ScoreContent(void *message, const char *raw, uint32_t raw_length, int32_t threshold,
                                    int *score, char **header, VQ_Tarv_Result **result);
TARVIK_API int VQ_Tarv_ScoreContent40(void *message, const uint64_t *engine_mask, const char *raw,
                                      uint32_t raw_length, int32_t threshold, int *score, char **header,
                                      VQ_Tarv_Result **result);
TARVIK_API int VQ_Tarv_ScoreContent41(void *message, void *kv, const uint64_t *engine_mask, const char *raw,
                                      uint32_t raw_length, int32_t threshold, int *score, char **header,
                                      VQ_Tarv_Result **result);
TARVIK_API int VQ_Tarv_ScoreContent42(void *message, const char *context, void *kv,
                                      const uint64_t *engine_mask, const char *raw, uint32_t raw_length,
                                      int32_t threshold, int *score, char **header, VQ_Tarv_Result **result);
/* The sender forms score with every engine. */
TARVIK_API int VQ_Tarv_ScoreSender(void *message, const char *raw, uint32_t raw_length, int32_t threshold,
                                   int *score, char **header, VQ_Tarv_Result **result);
TARVIK_API int VQ_Tarv_ScoreSender40(void *message, const char *raw, uint32_t raw_length, int32_t threshold,
                                     int *score, char **header, VQ_Tarv_Result **result);
TARVIK_API int VQ_Tarv_ScoreSender41(void *message, void *kv, const char *raw, uint32_t raw_length,
                                     int32_t threshold, int *score, char **header, VQ_Tarv_Result **result);
TARVIK_API int VQ_Tarv_ScoreSender42(void *message, const char *context, void *kv, const char *raw,
                                     uint32_t raw_length, int32_t threshold, int *score, char **header,
                                     VQ_Tarv_Result **result);

/* One feature of a message: the source text of a whiplash or splash hit (is_ip 1 for splash). */
typedef struct VQ_Tarv_Feature {
    int32_t is_ip;
    char *text;
} VQ_Tarv_Feature;

/* The whiplash and splash hits of the message, not counted in the statistics and never
 * tracked: *features a new array of *count items (null and 0 without any); the caller frees
 * each text and the array with VQ_Tarv_Free. Without a count pointer nothing is listed. */
TARVIK_API int VQ_Tarv_FeaturesMessage(void *message, VQ_Tarv_Feature **features, unsigned *count);

/* Scores the whole message with every engine and hands out the score, category, sub-category,
 * rescan flag and header line (each pointer may be null). Never reaches the outbreak filter. */
TARVIK_API void VQ_Tarv_Score(void *message, int *score, int *category, int *subcategory, int *rescan,
                              char **header);

/* Outbreak filter: the re-verdict callback (new score, header, result, raw message, raw length,
 * user data) and the release callback (user data, raw message, raw length). Both run on engine
 * threads: the filter's worker, and scoring threads for messages handed straight back. The
 * header, the result and the bytes are the engine's and valid only during the call. 0 when the
 * filter took both callbacks, 1 otherwise (a null callback, no memory, a filter already
 * running). Call once before the engine starts; every raw message then given to a scoring call
 * with a score pointer comes back once through one of the callbacks, except one dropped from a
 * full input queue. */
typedef int (*FXM_reverdict_cb)(uint32_t score, const char *header, VQ_Tarv_Result *result, const void *raw,
                                size_t raw_length, void *user);
typedef int (*FXM_release_cb)(void *user, const void *raw, size_t raw_length);
TARVIK_API int VQ_Tarv_FXM_Init(FXM_reverdict_cb reverdict, FXM_release_cb release, void *user);

/* ---------------------------------------------------------------------------------------------
 * IP scoring.
 * Score a bare client address (as when a connection is accepted) against the signature data's
 * IPv4 verdicts and the bulk-sender list; no message is analysed. Families: 2 IPv4 (4 bytes in
 * network order), 23 IPv6 (16 bytes; an IPv4-mapped address is scored as its IPv4 address).
 * The score and result pointers may be null; the result is freed with VQ_Tarv_Free_Result. The
 * context text and KV data of the 41 and 42 forms are accepted and ignored. Each returns 0,
 * except 1 (score 0) for a native IPv6 address; any other family, or a null address, is logged,
 * leaves the score unwritten and gives an empty result. Any number of host threads at once.
 * ------------------------------------------------------------------------------------------- */

/* address: the IPv4 address as a network-order value (its bytes in memory are a, b, c, d). */
TARVIK_API int VQ_Tarv_ScoreIP(uint32_t address, int *score, VQ_Tarv_Result **result);
TARVIK_API int VQ_Tarv_ScoreIP40(int family, const void *address, int *score, VQ_Tarv_Result **result);
TARVIK_API int VQ_Tarv_ScoreIP41(void *kv, int family, const void *address, int *score,
                                 VQ_Tarv_Result **result);
TARVIK_API int VQ_Tarv_ScoreIP42(const char *context, void *kv, int family, const void *address, int *score,
                                 VQ_Tarv_Result **result);

/* ---------------------------------------------------------------------------------------------
 * Result object and queries.
 * A result belongs to the host; the queries hand out new arrays of copies, freed with the
 * matching free call. Attribute ids: 1 "category:sub-category pair" (text), 2 "rescan" (1),
 * 3 "bulk sender" (1), 4 "content category" (text), 5 "whitelist entry" ("kind:entry"),
 * 6 "awl entry" ("kind:entry"), 7 "precedence order" (1), 8 "context attribute" (text).
 * ------------------------------------------------------------------------------------------- */

typedef struct VQ_Tarv_Attribute {
    int32_t id;
    int32_t number;
    char *text; /* or null, then number counts */
} VQ_Tarv_Attribute;

typedef struct VQ_Tarv_Signature {
    int32_t type;
    char *name;
    uint8_t scored; /* 1 for a hit that carried a verdict */
    int32_t category;
    int32_t subcategory;
    char *text; /* or null */
} VQ_Tarv_Signature;

struct pinnix_kv_data;

struct VQ_Tarv_Result {
    uint32_t attribute_count;
    VQ_Tarv_Attribute *attributes;
    uint32_t signature_count;
    VQ_Tarv_Signature *signatures;
    struct pinnix_kv_data *output_data; /* what rule scripts wrote, or null */
};

/* Copies of the attributes of that id (or of all), in order; null and 0 when there are none. */
TARVIK_API void VQ_Tarv_Query_Result(const VQ_Tarv_Result *result, int id, VQ_Tarv_Attribute **values,
                                     unsigned *count);
TARVIK_API void VQ_Tarv_Query_All_Results(const VQ_Tarv_Result *result, VQ_Tarv_Attribute **values,
                                          unsigned *count);
/* Copies of the signature records with that scored flag (or of all); null and 0 when none
 * matches. A copy's text is given only for relish and chipotle records whose names the
 * configuration shows in the analysis header. */
TARVIK_API void VQ_Tarv_Query_Signatures41(const VQ_Tarv_Result *result, int scored,
                                           VQ_Tarv_Signature **records, unsigned *count);
TARVIK_API void VQ_Tarv_Query_All_Signatures41(const VQ_Tarv_Result *result, VQ_Tarv_Signature **records,
                                               unsigned *count);
/* Adds every output-data item to the host's KV-data object (interface 14); 0, or 2 without
 * output data. */
TARVIK_API int VQ_Tarv_Query_Output_Data41(const VQ_Tarv_Result *result, void *kv);
/* The result as "<vqae_results><vqae_result v=\"1\">...</vqae_result></vqae_results>", one
 * "attr" element per attribute, texts XML-escaped; freed with VQ_Tarv_Free; null without memory. */
TARVIK_API char *VQ_Tarv_Serialize_Result(const VQ_Tarv_Result *result);
/* 1 for the ids 1 to 8, else 0. */
TARVIK_API int VQ_Tarv_Supported_Attribute(int id);
/* A new array {1, ..., 8} (freed with VQ_Tarv_Free) and 8. */
TARVIK_API void VQ_Tarv_All_Supported_Attributes(int **ids, int *count);
/* 1 and a new copy of the id's name (freed with VQ_Tarv_Free); 0, name untouched, for others. */
TARVIK_API int VQ_Tarv_Describe_Attribute(int id, char **name);
/* Frees the result and all it holds; null does nothing. */
TARVIK_API void VQ_Tarv_Free_Result(VQ_Tarv_Result *result);
TARVIK_API void VQ_Tarv_Free_Result_Values(VQ_Tarv_Attribute *values, unsigned count);
TARVIK_API void VQ_Tarv_Free_Result_Signatures41(VQ_Tarv_Signature *records, unsigned count);

/* ---------------------------------------------------------------------------------------------
 * Category descriptions, from the category table of the signature data in force.
 * Names are new copies; arrays are freed with VQ_Tarv_Free_Category_Descs. 0 done, 1 unknown
 * category or sub-category, or no memory (then nothing is written or left allocated).
 * ------------------------------------------------------------------------------------------- */

/* Both names of a (category, sub-category) pair the table holds; either pointer may be null. */
TARVIK_API int VQ_Tarv_DescribeCategory(int category, unsigned subcategory, char **category_name,
                                        char **subcategory_name);
/* Every category name in the table's order (null and 0 for an empty table). */
TARVIK_API int VQ_Tarv_Describe_Categories(char ***names, int *count);
/* The category's sub-category names in ascending number (null and 0 without any). */
TARVIK_API int VQ_Tarv_Describe_Sub_Categories(int category, char ***names, int *count);
/* Frees each non-null name and the array; null is allowed. */
TARVIK_API void VQ_Tarv_Free_Category_Descs(char **names, unsigned count);

/* ---------------------------------------------------------------------------------------------
 * Envelope and KV-data strings, to carry a message's envelope and KV data to another process.
 * protect non-zero: the encrypted form (the KV-data calls take only that form). Texts are new
 * and freed with VQ_Tarv_Free. Each returns 0 done, 1 refused or failed.
 * ------------------------------------------------------------------------------------------- */

/* The message's envelope; 1 for a null out, an address family other than 2 and 23, no memory. */
TARVIK_API int VQ_Tarv_EnvelopeGetEncodedString40(void *message, char **encoded, int protect);
/* Gives the message the decoded envelope (interface 14); 1 for a null, empty or bad text. */
TARVIK_API int VQ_Tarv_InitEnvelopeFromEncodedString41(void *message, const char *encoded, int protect);
/* Adds the decoded items to the host's KV-data object (interface 14). */
TARVIK_API int VQ_Tarv_InitKVDataFromEncodedString41(const char *encoded, int protect, void *kv);
/* The host's KV items (names without regard to case, the last value of a name counts);
 * protect 0 returns 1 and leaves *encoded untouched. */
TARVIK_API int VQ_Tarv_KVDataGetEncodedString41(void *kv, char **encoded, int protect);

/* ---------------------------------------------------------------------------------------------
 * Micro-update exports: the host's view of the update loader. Both may be called on any thread
 * at any time, also before hotstuff_loader's init and during or after its shutdown.
 * ------------------------------------------------------------------------------------------- */

/* The rls hand-off: each complete rls file the loader receives, encrypted with AES-256-CBC
 * (PKCS#7 padding, zero IV) under the rls key the host shares; data is the ciphertext alone and
 * lives only for the call. */
typedef void (*VQ_Tarv_MUCB)(uint64_t user, const void *data, uint64_t length);
/* Registers (or replaces) the callback for the source "rls" (name_length 3): 0 registered,
 * 1 any other name. When a file is already held the callback is called at once, on this
 * thread; later files reach it on the loader thread, once each. The callback runs under the
 * hand-off lock and must not call VQ_Tarv_RegisterMUCB. A registration made before
 * hotstuff_loader's init stays; shutdown clears it. */
TARVIK_API int VQ_Tarv_RegisterMUCB(const char *source_name, uint64_t name_length, VQ_Tarv_MUCB callback,
                                    void *user);
/* The "signatures" source: a new copy of "micro-update signature type" (freed with
 * VQ_Tarv_Free; left untouched when the key is empty), the major and minor serials, the later
 * of its last complete and last incremental download (seconds since the epoch, 0 without) and
 * its state (1 its last update succeeded, 0 it failed), read together. 1 when any pointer is
 * null; otherwise 0, and while the loader is not initialised (before hotstuff_loader's init,
 * after its shutdown) every output is left untouched. */
TARVIK_API int VQ_Microupdate_Info(char **signature_type, int *major, int *minor, int64_t *time, int *state);
