/*
 * Builds a full set of keys from the built-in defaults and the keys file, then hands out copies of
 * single keys. A load fills a set of its own, parse_line overwrites the entries the file gives,
 * and publish copies the whole set into g_keys under the exclusive lock. Every way out of the load
 * publishes, so once it returns, with 0 or 1, deploy_key_get succeeds for each valid id. Readers
 * leave with a copy and never with a pointer into the guarded set.
 */
#include "scoring/deploy_keys.h"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "analysis/pinnix_keys.h"
#include "foundation/vq_file.h"
#include "foundation/vq_mutex.h"
#include "foundation/vq_string.h"
#include "host/host_log.h"

namespace {

constexpr const char *kFacility = "CORE";
constexpr int kCodeUnreadable = 2960;
constexpr int kCodeBadLine = 2961;
constexpr int kCodeUnknownName = 2962;
constexpr int kCodeNoFile = 2963;

// The position in kDefaults is the key's id: key_by_name returns the index and the load copies by
// it. A new key therefore needs its entry at the place its enum value gives.
struct KeyDefault {
    const char *name;
    uint8_t value[DEPLOY_KEY_SIZE];
};

// The built-in keys, in id order: the one place they are written down.
constexpr KeyDefault kDefaults[DEPLOY_KEY_COUNT] = {
    {"kv data",
     {0x74, 0x01, 0xf7, 0x27, 0xb7, 0x2d, 0x45, 0x62, 0xcf, 0x89, 0xfc, 0xb2, 0x94, 0x3b, 0x0a, 0x04,
      0xce, 0xea, 0xd4, 0xa0, 0x4d, 0xd8, 0x92, 0xac, 0x30, 0xd7, 0xa5, 0xf7, 0xc8, 0x76, 0x77, 0x0e}},
    {"envelope",
     {0xfd, 0x20, 0xfb, 0x4e, 0xe1, 0x85, 0x4c, 0xd0, 0xe7, 0x7e, 0x7b, 0x2a, 0xb2, 0x9f, 0xf0, 0xe0,
      0x22, 0x58, 0x95, 0xd6, 0xc8, 0xa6, 0xf3, 0x68, 0x3b, 0x52, 0x23, 0x71, 0xff, 0x34, 0xfc, 0xdd}},
    {"ip signature",
     {0x63, 0x07, 0x4b, 0x17, 0x5e, 0x01, 0x60, 0xb9, 0x16, 0x99, 0x59, 0x19, 0xce, 0xad, 0x76, 0xd3,
      0xb1, 0xe8, 0x1a, 0x2c, 0xdd, 0x61, 0x91, 0x1a, 0xd7, 0x2b, 0x1c, 0xc6, 0xee, 0x98, 0xd3, 0x04}},
    {"version",
     {0x48, 0x7a, 0x9e, 0xc1, 0x01, 0x2a, 0xa3, 0x54, 0x3e, 0x0e, 0xcb, 0x31, 0x2b, 0xf8, 0xbf, 0xa7,
      0x47, 0x98, 0x98, 0xef, 0xb0, 0x0d, 0x9b, 0x45, 0xf2, 0x1b, 0x59, 0xc6, 0x16, 0x7a, 0x72, 0x48}},
    {"upload",
     {0x74, 0x76, 0x04, 0xb5, 0x14, 0x2c, 0x60, 0xa8, 0x39, 0xda, 0x92, 0x83, 0x96, 0xe1, 0x3b, 0x48,
      0x13, 0xea, 0x72, 0x8c, 0xfc, 0x3d, 0x03, 0xc5, 0xde, 0x3e, 0x08, 0x04, 0xb5, 0x92, 0xd2, 0xbd}},
    {"payload",
     {0xdc, 0x17, 0x94, 0x99, 0x92, 0xa5, 0x64, 0x67, 0xe2, 0xda, 0xfd, 0x19, 0x05, 0x20, 0x3c, 0x35,
      0x73, 0xee, 0x32, 0xb1, 0x0e, 0x1b, 0xd5, 0xb8, 0x9d, 0xfa, 0x9f, 0xbf, 0x61, 0xd8, 0xe9, 0x29}},
    {"statistics report",
     {0x23, 0xe2, 0x68, 0xeb, 0x75, 0xba, 0x15, 0x6b, 0x2c, 0x21, 0xbf, 0xdb, 0x0f, 0x48, 0xb2, 0xa9,
      0x8a, 0x5c, 0x24, 0x2f, 0xdc, 0x40, 0xa7, 0x2f, 0xcc, 0xdd, 0x4e, 0xbb, 0x88, 0x74, 0x24, 0xe9}},
    {"tracking",
     {0x10, 0x33, 0x08, 0x8f, 0x09, 0x52, 0x73, 0x9b, 0x6f, 0x20, 0x11, 0x15, 0xf3, 0xaa, 0x69, 0x80,
      0x7e, 0x1d, 0x13, 0xf7, 0x3f, 0xdc, 0x96, 0xb9, 0x01, 0x75, 0xca, 0x67, 0xc7, 0x2b, 0x81, 0xaa}},
    {"rls",
     {0x89, 0xb7, 0xe2, 0x3f, 0xdb, 0xfd, 0xa1, 0xa8, 0xea, 0x3b, 0x7d, 0x62, 0x81, 0xf3, 0x24, 0xaf,
      0x9b, 0x68, 0x86, 0x70, 0x40, 0xf7, 0xc1, 0x1f, 0xc6, 0x3a, 0xfa, 0x1a, 0xc5, 0xed, 0x86, 0x1b}},
    {"complete cache",
     {0x15, 0x1d, 0x32, 0x75, 0xb9, 0xaa, 0x99, 0xfb, 0x2d, 0x85, 0x9c, 0x68, 0x7e, 0x34, 0xf7, 0xaf,
      0x5c, 0x54, 0xdf, 0xbb, 0x1c, 0x41, 0x83, 0xee, 0x17, 0xf0, 0xac, 0xed, 0x21, 0x06, 0x70, 0xba}},
    {"session",
     {0x24, 0x9d, 0x2a, 0xe8, 0x2c, 0x74, 0x7d, 0xd3, 0xc2, 0x1f, 0x3a, 0x58, 0x0c, 0xf9, 0x90, 0x88,
      0xcd, 0xc8, 0xb8, 0xb0, 0x7e, 0xd1, 0x93, 0xb0, 0x8b, 0x25, 0x1d, 0x41, 0xcf, 0x94, 0x36, 0x9a}},
    {"data file",
     {0x89, 0x3d, 0x54, 0x17, 0x02, 0xac, 0x62, 0xac, 0xdc, 0xf5, 0xc8, 0xbc, 0x97, 0x93, 0x34, 0xc8,
      0xe1, 0xc9, 0x41, 0x6a, 0x5e, 0x55, 0xdf, 0x23, 0x34, 0x78, 0x26, 0x85, 0x68, 0x16, 0x43, 0x46}},
};

struct KeySet {
    uint8_t keys[DEPLOY_KEY_COUNT][DEPLOY_KEY_SIZE];
};

vq_srwlock g_lock = VQ_SRWLOCK_INIT;
bool g_loaded = false;
KeySet g_keys;

// Wants exactly 64 digits and turns each pair into a byte: "7f" gives hi 7 and lo 15, so 7 << 4 |
// 15 = 127. A character that is no hex digit yields a negative number and ends the loop with the
// earlier bytes already written, so callers must discard out on false.
bool decode_key(const vq_string &text, uint8_t out[DEPLOY_KEY_SIZE]) {
    if (text.len != 2 * DEPLOY_KEY_SIZE) return false;
    for (size_t i = 0; i < DEPLOY_KEY_SIZE; ++i) {
        int hi = OPENSSL_hexchar2int(static_cast<unsigned char>(text.data[2 * i]));
        int lo = OPENSSL_hexchar2int(static_cast<unsigned char>(text.data[2 * i + 1]));
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

int key_by_name(const vq_string &name) {
    for (uint32_t id = 0; id < DEPLOY_KEY_COUNT; ++id)
        if (vq_string_equal_cstr(&name, kDefaults[id].name)) return static_cast<int>(id);
    return -1;
}

// keys points to the load's working set, not to g_keys, so lines are parsed without the lock.
// given marks the names already seen; result becomes 1 at the first bad line and stays so.
struct ParseState {
    const char *path;
    KeySet *keys;
    bool given[DEPLOY_KEY_COUNT];
    int result;
};

// Returns true for bad lines too, so that one mistake does not keep the lines after it from being
// read; problems are reported through st.result.
bool parse_line(const char *start, const char *end, size_t line_number, size_t, void *user) {
    ParseState &st = *static_cast<ParseState *>(user);
    vq_string line{start, static_cast<size_t>(end - start)};
    vq_string_trim(&line);
    if (line.len == 0 || line.data[0] == '#') return true;
    vq_string name;
    vq_string value;
    if (!vq_string_cut_field(&line, '=', &name, &value)) {
        log_message(HOST_LOG_ERR, kFacility, kCodeBadLine, "Line %zu of keys file %s is malformed: %s",
                    line_number, st.path, "no \"=\" between name and value");
        st.result = 1;
        return true;
    }
    vq_string_trim(&name);
    vq_string_trim(&value);
    int id = key_by_name(name);
    if (id < 0) {
        // The name is a view with a length, so the precision bounds the read; a name of 100 bytes
        // is cut to 64. st.result stays as it was: an unknown name alone does not make the load
        // return 1.
        log_message(HOST_LOG_WARNING, kFacility, kCodeUnknownName,
                    "Line %zu of keys file %s names no key: %.*s", line_number, st.path,
                    static_cast<int>(name.len < 64 ? name.len : 64), name.data);
        return true;
    }
    if (st.given[id]) {
        log_message(HOST_LOG_ERR, kFacility, kCodeBadLine, "Line %zu of keys file %s is malformed: %s \"%s\"",
                    line_number, st.path, "a second value for", kDefaults[id].name);
        st.result = 1;
        return true;
    }
    // Set before the value is decoded: a first line with a bad value still uses up the name, and a
    // good second line is refused as a repeat.
    st.given[id] = true;
    // Decoded aside because decode_key may stop halfway. With a bad digit in the byte at index 20,
    // writing straight into the set would leave 20 new bytes in front of 12 default ones.
    uint8_t key[DEPLOY_KEY_SIZE];
    if (!decode_key(value, key)) {
        log_message(HOST_LOG_ERR, kFacility, kCodeBadLine, "Line %zu of keys file %s is malformed: %s \"%s\"",
                    line_number, st.path, "64 hexadecimal digits are needed for", kDefaults[id].name);
        st.result = 1;
        return true;
    }
    memcpy(st.keys->keys[id], key, DEPLOY_KEY_SIZE);
    OPENSSL_cleanse(key, sizeof key);
    return true;
}

// Takes the caller's set by reference and wipes it, so the caller must not use it afterwards. The
// wipe can follow the release because it touches only that private copy.
void publish(KeySet &keys) {
    vq_srwlock_acquire_exclusive(&g_lock);
    g_keys = keys;
    g_loaded = true;
    vq_srwlock_release_exclusive(&g_lock);
    OPENSSL_cleanse(&keys, sizeof keys);
}

}  // namespace

const char *deploy_key_name(uint32_t id) {
    return id < DEPLOY_KEY_COUNT ? kDefaults[id].name : nullptr;
}

int deploy_keys_load(const char *config_dir) {
    KeySet keys;
    // Each load starts from the defaults and not from the keys in force, so a key removed from the
    // file falls back to its default at the next load.
    for (uint32_t id = 0; id < DEPLOY_KEY_COUNT; ++id)
        memcpy(keys.keys[id], kDefaults[id].value, DEPLOY_KEY_SIZE);

    if (!config_dir || !*config_dir) {
        log_message(
            HOST_LOG_WARNING, kFacility, kCodeNoFile,
            "No keys file without a configuration directory: the built-in deployment keys are in use");
        publish(keys);
        return 0;
    }
    FilePath dir(config_dir);
    FilePath file(DEPLOY_KEYS_FILE_NAME, &dir);
    const char *path = file.c_str();
    struct stat st;
    // Only a file that does not exist counts as normal. Other stat errors, such as a directory
    // that may not be searched, go on to read_file, whose failure is logged and gives 1.
    if (stat(path, &st) != 0 && errno == ENOENT) {
        log_message(HOST_LOG_WARNING, kFacility, kCodeNoFile,
                    "No keys file %s: the built-in deployment keys are in use", path);
        publish(keys);
        return 0;
    }
    StringBuffer text;
    FileError error;
    if (!file.read_file(text, error)) {
        log_message(HOST_LOG_ERR, kFacility, kCodeUnreadable,
                    "Could not read keys file %s (%s: %s): the built-in deployment keys are in use", path,
                    error.operation ? error.operation : "read", error.text.data ? error.text.data : "");
        publish(keys);
        return 1;
    }
    ParseState state{path, &keys, {}, 0};
    vq_string all = text.view();
    vq_string_for_each_line(&all, parse_line, &state, nullptr, nullptr);
    if (text.data) OPENSSL_cleanse(text.data, text.len);
    publish(keys);
    return state.result;
}

bool deploy_key_get(uint32_t id, uint8_t out[DEPLOY_KEY_SIZE]) {
    if (id >= DEPLOY_KEY_COUNT || !out) return false;
    vq_srwlock_acquire_shared(&g_lock);
    bool ok = g_loaded;
    if (ok) memcpy(out, g_keys.keys[id], DEPLOY_KEY_SIZE);
    vq_srwlock_release_shared(&g_lock);
    return ok;
}

bool deploy_keys_install_analysis() {
    // Starts uninitialised: the keys are handed over only when both copies succeeded, and the
    // buffer is wiped in either case.
    pinnix_keys keys;
    bool ok = deploy_key_get(DEPLOY_KEY_KV_DATA, keys.kv_data) &&
              deploy_key_get(DEPLOY_KEY_ENVELOPE, keys.envelope);
    if (ok) pinnix_keys_install(&keys);
    OPENSSL_cleanse(&keys, sizeof keys);
    return ok;
}
