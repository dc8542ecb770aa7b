#pragma once
// The deployment keys: every 32-byte key the engine shares with its peers and its own files,
// read once at bootstrap from the keys file of the configuration directory.
// - File DEPLOY_KEYS_FILE_NAME: one "name = value" per line, the value 64 hexadecimal digits
//   (either case), blanks around name and value ignored; empty lines and lines whose first
//   non-blank is '#' are skipped. The names are those of deploy_key_name; "session" is the
//   update session key (encoded checksum files), "data file" the key of update files that
//   carry no checksum file.
// - A key the file does not give keeps its built-in default, and without a file (or without a
//   configuration directory) every key does. The defaults are the same in every build and are
//   defined in deploy_keys.cpp only: they keep an undeployed engine working, they protect
//   nothing. A deployment supplies its own file, readable by the engine alone.
// - A line naming no key is logged and skipped. A malformed line, a key given twice (the
//   first line counts) or an unreadable file is logged and makes the load return 1; the keys
//   concerned keep their defaults. Key values never appear in a log line.
// - Until the first load deploy_key_get fails. A load replaces every key at once; loads and
//   reads take a process-wide lock, so any thread may call them.
// - Bootstrap order: deploy_keys_load, deploy_keys_install_analysis, then the IP-signature
//   contexts (sigstore_init, scoring/hotset/sigstore.h).

#include <cstddef>
#include <cstdint>

constexpr size_t DEPLOY_KEY_SIZE = 32;
constexpr char DEPLOY_KEYS_FILE_NAME[] = "tarvik.keys";

enum : uint32_t {
    DEPLOY_KEY_KV_DATA = 0,         // "kv data": encoded KV-data strings (analysis library)
    DEPLOY_KEY_ENVELOPE = 1,        // "envelope": encoded envelopes (analysis library)
    DEPLOY_KEY_IP_SIGNATURE = 2,    // "ip signature": IPv4 and IPv6 signatures
    DEPLOY_KEY_VERSION = 3,         // "version": the version value of the analysis header
    DEPLOY_KEY_UPLOAD = 4,          // "upload": the upload and signature-text encoders
    DEPLOY_KEY_PAYLOAD = 5,         // "payload": hot-set payloads, quickstart cache, body whitelist
    DEPLOY_KEY_STATS_REPORT = 6,    // "statistics report": the outer statistics report
    DEPLOY_KEY_TRACKING = 7,        // "tracking": tracking rule files, reports and IP statistics
    DEPLOY_KEY_RLS = 8,             // "rls": the rls files handed to the host (shared with it)
    DEPLOY_KEY_COMPLETE_CACHE = 9,  // "complete cache": the local complete-cache file
    DEPLOY_KEY_SESSION = 10,        // "session": the update session key that encoded checksum files use
    DEPLOY_KEY_DATA_FILE = 11,      // "data file": update files of sources without checksum files
    DEPLOY_KEY_COUNT = 12,
};

// The key's name in the keys file; null for an id without a key.
const char *deploy_key_name(uint32_t id);
// Reads "<config_dir>/tarvik.keys" (see above). 0 when every line was good or there is no
// file; 1 after logging an unreadable file or bad lines.
int deploy_keys_load(const char *config_dir);
// Copies the key to out; false (out untouched) before the first load, for an unknown id or a
// null out.
bool deploy_key_get(uint32_t id, uint8_t out[DEPLOY_KEY_SIZE]);
// Hands the KV-data and envelope keys to the analysis library (pinnix_keys_install); false
// before the first load.
bool deploy_keys_install_analysis();
