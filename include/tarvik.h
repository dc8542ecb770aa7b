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
