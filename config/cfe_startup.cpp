/*
 * Brings the configuration engine up and feeds it settings from several sources: built-in
 * defaults, the configuration file, ACF text, and item arrays supplied by the caller. Each source
 * follows the same path: its settings are gathered as items in a request store, committed under
 * the engine lock with a source kind, and followed by a debug dump of the table. Text sources pass
 * through one shared in-place parser first. cfe_init has to come before the steps that commit,
 * because it starts the engine on the row table, and cfe_shutdown stops it. An epoch counter moves
 * at both ends, so a caller can tell that the engine was started or stopped in between.
 */
#include "config/cfe_startup.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/cfe_params.h"
#include "foundation/vq_safestr.h"
#include "foundation/vq_string.h"
#include "host/host_log.h"

namespace {

constexpr const char *kConfig = "CONFIG";
constexpr const char *kCore = "CORE";
constexpr char kSeparator = '/';
constexpr size_t kRequestBuckets = 10;
constexpr size_t kFileErrorSize = 1024;
constexpr size_t kAcfErrorSize = 256;
constexpr size_t kSystemTextSize = 129;  // at most 128 characters of the system's error text

// Raised on each start and each stop. The release half of the increments pairs with the acquire
// load in cfe_epoch, so a thread that sees a new number also sees what was written before that
// increment.
std::atomic<uint64_t> g_epoch{0};
// Only its address is handed out here; callers read and write it through the pointer, without any
// lock or atomic access.
int g_bootstrap_flag = 0;

bool blank(char c) {
    // The cast keeps bytes above 127 from becoming negative indexes where char is signed.
    return (vq_ctype[static_cast<unsigned char>(c)] & VQ_CTYPE_SPACE) != 0;
}

// Commits change the rows' current source and value, which is allowed only under the engine lock,
// so the steps here commit through this function.
int commit_locked(vq_hashtable *request, uint32_t source, bool log_commits) {
    cfe_engine_lock();
    int rc = cfe_commit(request, source, log_commits);
    cfe_engine_unlock();
    return rc;
}

void dump_state(const char *heading) {
    log_message(HOST_LOG_DEBUG, kConfig, HOST_LOG_CODE_DEBUG, "%s", heading);
    cfe_dump_table(HOST_LOG_DEBUG);
}

// Trims the blanks around [start, end) in place and returns the new start (terminated).
char *trim_in_place(char *start, char *end) {
    while (start < end && blank(*start)) ++start;
    while (end > start && blank(end[-1])) --end;
    *end = '\0';
    // The terminator lands on end itself when nothing is trimmed, so end must be a writable byte:
    // the '=' for a name, the line's terminator for a value. An all-blank range gives an empty
    // string.
    return start;
}

// Reduces every run of blanks inside a trimmed name to the run's last character.
void collapse_blanks(char *name) {
    char *out = name;
    for (const char *p = name; *p; ++p) {
        // Skipping a blank whenever another follows leaves the last of the run: "a", space, tab,
        // "b" becomes "a", tab, "b". Reading p[1] stays in bounds because p[0] is not the
        // terminator.
        if (blank(p[0]) && blank(p[1])) continue;
        *out++ = *p;
    }
    *out = '\0';
}

// The user and override steps: the caller keeps its items.
int apply_items(cfg_item_t *items[], size_t count, uint32_t source, int failure_code,
                const char *failure_text, const char *heading) {
    vq_hashtable request{};
    // The false here goes with items that belong to the caller; the steps that create their own
    // items pass true, and freeing the store then disposes of them.
    if (cfe_store_init(&request, kRequestBuckets, false) != VQ_HT_OK) {
        log_message(HOST_LOG_ERR, kCore, failure_code, "%s", failure_text);
        return CFE_FAILED;
    }
    for (size_t i = 0; items && i < count; ++i) {
        // Null entries are skipped, so an array may have gaps; a null array commits an empty
        // request.
        if (!items[i]) continue;
        // A failed insertion is logged and costs only that item; the others still go into the
        // commit.
        int rc = cfe_store_insert(&request, items[i]);
        if (rc != VQ_HT_OK)
            log_message(HOST_LOG_ERR, kConfig, 2058, "Can't insert key from '%s' into cfg src: %s (error %u)",
                        cfg_source_name(source), items[i]->key ? items[i]->key : "<null>",
                        static_cast<unsigned>(rc));
    }
    int result = commit_locked(&request, source, true);
    // Only results classed as refusals are logged as failures, but the commit's code is returned
    // unchanged in every case, so callers may see other non-zero codes.
    if (cfe_result_is_refusal(result)) log_message(HOST_LOG_ERR, kCore, failure_code, "%s", failure_text);
    dump_state(heading);
    vq_hashtable_free(&request);
    return result;
}

// Reads the whole regular file at path: 0 with a malloc'd, terminated buffer, 11 after logging.
int read_config_file(const char *path, char **out) {
    *out = nullptr;
    char system_text[kSystemTextSize];
    struct stat st {};
    // stat comes before fopen so that directories, pipes and devices are turned away without being
    // opened; opening a pipe could block.
    if (stat(path, &st) != 0) {
        vq_strerror_r(errno, system_text, sizeof system_text);
        log_message(HOST_LOG_ERR, kConfig, 2060, "Could not read configuration file %s (Can't stat: %s)",
                    path, system_text);
        return CFE_FAILED;
    }
    if (!S_ISREG(st.st_mode)) {
        log_message(HOST_LOG_ERR, kConfig, 2061, "Could not read configuration file %s (Not a regular file)",
                    path);
        return CFE_FAILED;
    }
    FILE *file = fopen(path, "rb");
    if (!file) {
        vq_strerror_r(errno, system_text, sizeof system_text);
        log_message(HOST_LOG_ERR, kConfig, 2062, "Could not open configuration file %s for reading (%s)",
                    path, system_text);
        return CFE_FAILED;
    }
    // The size is found by seeking to the end; a failed seek is folded into -1 so that it shares
    // the error path of ftell.
    long size = fseek(file, 0, SEEK_END) == 0 ? ftell(file) : -1L;
    if (size < 0) {
        log_message(HOST_LOG_ERR, kConfig, 2724, "ftell returned negative value for file %s (%ld)", path,
                    size);
        fclose(file);
        return CFE_FAILED;
    }
    // An empty file is only a warning in the log, yet the result is still a failure, so the caller
    // commits nothing.
    if (size == 0) {
        log_message(HOST_LOG_WARNING, kConfig, 2063, "Tarvik config file %s is empty.", path);
        fclose(file);
        return CFE_FAILED;
    }
    const auto expected = static_cast<unsigned long long>(size);
    // The extra byte holds the terminator the parser relies on. A failed rewind or allocation
    // leaves a null buffer and a count of 0, and is then reported as an incomplete read, such as
    // 10 bytes expected but 0 found.
    char *buffer =
        fseek(file, 0, SEEK_SET) == 0 ? static_cast<char *>(malloc(static_cast<size_t>(size) + 1)) : nullptr;
    size_t got = buffer ? fread(buffer, 1, static_cast<size_t>(size), file) : 0;
    fclose(file);
    if (!buffer || got != static_cast<size_t>(size)) {
        log_message(HOST_LOG_ERR, kConfig, 2064,
                    "Unable to read complete config file %s.  Expected %llu bytes, but found %llu", path,
                    expected, static_cast<unsigned long long>(got));
        free(buffer);
        return CFE_FAILED;
    }
    buffer[got] = '\0';
    *out = buffer;
    return CFE_OK;
}

}  // namespace

// Returns 0 when the engine started with a directory, 1 when it started without one, and -1 when
// it did not start. The epoch has moved even in the last case.
int cfe_init(const char *config_dir) {
    g_epoch.fetch_add(1, std::memory_order_acq_rel);
    // Bootstrap pins at once whatever the result, so the engine is built even without a
    // directory; reading the file then fails on its own.
    const bool missing = !config_dir || !*config_dir;
    if (cfe_engine_start(cfe_param_table, CFE_PARAM_COUNT, missing ? "" : config_dir, kSeparator) != 0) {
        log_message(HOST_LOG_CRIT, kConfig, 2042, "Unable to insert configuration into list");
        return -1;
    }
    return missing ? 1 : 0;
}

// Builds one item per table row, passing a null value for rows without a built-in default, and
// commits them as the default source. A row that cannot be inserted is logged and left out while
// the rest go ahead.
int cfe_load_defaults() {
    vq_hashtable request{};
    if (cfe_store_init(&request, kRequestBuckets, true) != VQ_HT_OK) {
        log_message(HOST_LOG_ERR, kConfig, 2059, "Unable to set default configuration settings");
        return CFE_FAILED;
    }
    const char *source = cfg_source_name(CFE_SRC_DEFAULT);
    for (cfe_param_t &row : cfe_param_table) {
        cfg_item_t *item = cfg_item_new(row.name, row.default_value);
        int rc = item ? cfe_store_insert(&request, item) : VQ_HT_NO_MEMORY;
        if (rc != VQ_HT_OK) {
            log_message(HOST_LOG_ERR, kConfig, 2058, "Can't insert key from '%s' into cfg src: %s (error %u)",
                        source, row.name, static_cast<unsigned>(rc));
            // The store takes over an item only when the insertion succeeds, so a rejected one is
            // freed here.
            cfg_item_free(item);
        }
    }
    int result = commit_locked(&request, CFE_SRC_DEFAULT, false);
    if (cfe_result_is_refusal(result))
        log_message(HOST_LOG_ERR, kConfig, 2059, "Unable to set default configuration settings");
    dump_state("State of config table after default cfg:");
    vq_hashtable_free(&request);
    return result;
}

int cfe_apply_user(cfg_item_t *items[], size_t count) {
    return apply_items(items, count, CFE_SRC_USER, 2067,
                       "Unable to update configuration based on user settings",
                       "State of config table after user cfg:");
}

// Differs from the user step in that the caller chooses the source kind under which the items are
// committed.
int cfe_apply_overrides(cfg_item_t *items[], size_t count, uint32_t source) {
    return apply_items(items, count, source, 2916, "Unable to update configuration settings",
                       "State of config table after overrides:");
}

int cfe_load_file(const char *config_dir) {
    char system_text[kSystemTextSize];
    if (!config_dir || !*config_dir) {
        vq_strerror_r(ENOENT, system_text, sizeof system_text);
        log_message(HOST_LOG_ERR, kConfig, 2060, "Could not read configuration file %s (Can't stat: %s)",
                    CFE_CONFIG_FILE_NAME, system_text);
        return CFE_FAILED;
    }
    char small[512];
    // The path is built in the stack buffer when it fits and in malloc'd memory otherwise, hence
    // the pointer comparison before the free at the end. Null means the memory could not be had.
    char *path =
        vq_asnprintf(nullptr, small, sizeof small, "%s%c%s", config_dir, kSeparator, CFE_CONFIG_FILE_NAME);
    if (!path) {
        vq_strerror_r(ENOMEM, system_text, sizeof system_text);
        log_message(HOST_LOG_ERR, kConfig, 2060, "Could not read configuration file %s (Can't stat: %s)",
                    CFE_CONFIG_FILE_NAME, system_text);
        return CFE_FAILED;
    }
    char *text = nullptr;
    int result = read_config_file(path, &text);
    vq_hashtable request{};
    // The store is freed only in the branch where its initialisation succeeded; a failed read
    // skips both branches and goes straight to the common clean-up.
    if (result == CFE_OK && cfe_store_init(&request, kRequestBuckets, true) != VQ_HT_OK) {
        log_message(HOST_LOG_ERR, kConfig, 2066,
                    "Unable to update configuration based on tarvik config file %s settings", path);
        result = CFE_FAILED;
    } else if (result == CFE_OK) {
        char error_text[kFileErrorSize];
        // Insertion errors do not stop the load: the settings that did get in are committed below,
        // and the return value is the commit's, not the error count.
        int errors = cfe_parse_text(text, &request, error_text, sizeof error_text);
        if (errors)
            log_message(HOST_LOG_ERR, kConfig, 2065, "%s while reading from configuration file %s",
                        error_text, path);
        else if (request.entry_count == 0)
            log_message(HOST_LOG_WARNING, kConfig, 2751,
                        "Could not read any configuration parameters from %s", path);
        result = commit_locked(&request, CFE_SRC_FILE, true);
        if (cfe_result_is_refusal(result))
            log_message(HOST_LOG_ERR, kConfig, 2066,
                        "Unable to update configuration based on tarvik config file %s settings", path);
        dump_state("State of config table after tarvik.cfg:");
        vq_hashtable_free(&request);
    }
    free(text);
    if (path != small) free(path);
    return result;
}

// Splits the text into lines and each line at its first '=', writing terminators into the buffer,
// so the text must be writable and is not reusable afterwards. The line "  max   size = a=b "
// gives the name "max size" and the value "a=b". Returns the number of failed insertions; null
// text counts as none.
int cfe_parse_text(char *text, vq_hashtable *store, char *error_text, size_t error_size) {
    if (error_text && error_size) error_text[0] = '\0';
    if (!text) return 0;
    int errors = 0;
    char *p = text;
    while (*p) {
        char *line = p;
        char *end = strchr(line, '\n');
        if (end) {
            *end = '\0';
            // The next line's start is saved before the current one is cut up. Without a newline p
            // lands on the final terminator, which ends the loop.
            p = end + 1;
        } else {
            end = line + strlen(line);
            p = end;
        }
        char *eq = strchr(line, '=');
        // Lines without '=' are passed over silently and do not count as errors.
        if (!eq) continue;
        char *name = trim_in_place(line, eq);
        // The '#' test follows trimming, so indented comments are recognised too, even when they
        // contain '='. A '#' later in the name or in the value is ordinary text.
        if (!*name || *name == '#') continue;
        collapse_blanks(name);
        // An empty value is kept: "name=" produces an item with an empty string.
        char *value = trim_in_place(eq + 1, end);
        cfg_item_t *item = cfg_item_new(name, value);
        int rc = item ? cfe_store_insert(store, item) : VQ_HT_NO_MEMORY;
        if (rc != VQ_HT_OK) {
            log_message(HOST_LOG_WARNING, kCore, 2070, "Could not insert key into cfg src: %s (error %u)",
                        item ? item->key : name, static_cast<unsigned>(rc));
            cfg_item_free(item);
            ++errors;
        }
    }
    if (errors && error_text && error_size)
        vq_snprintf(error_text, error_size, "Encountered %d parameter insertion errors", errors);
    return errors;
}

int cfe_apply_acf(const char *text) {
    if (!text) return CFE_OK;
    // The parser writes into its input, so it works on a private copy and the caller's constant
    // text stays intact. Null text returns success without a commit, whereas an empty string still
    // commits an empty request.
    char *copy = vq_strdup(text);
    vq_hashtable request{};
    if (!copy || cfe_store_init(&request, kRequestBuckets, true) != VQ_HT_OK) {
        log_message(HOST_LOG_ERR, kCore, 2069, "Unable to update configuration based on ACF settings");
        free(copy);
        return CFE_FAILED;
    }
    char error_text[kAcfErrorSize];
    // As with the file, a parse error is only logged, and the items that were inserted are still
    // committed.
    if (cfe_parse_text(copy, &request, error_text, sizeof error_text))
        log_message(HOST_LOG_ERR, kCore, 2068, "%s while parsing ACF file", error_text);
    int result = commit_locked(&request, CFE_SRC_ACF, false);
    if (cfe_result_is_refusal(result))
        log_message(HOST_LOG_ERR, kCore, 2069, "Unable to update configuration based on ACF settings");
    dump_state("State of config table after acf cfg:");
    vq_hashtable_free(&request);
    free(copy);
    return result;
}

void cfe_mark_started() {
    cfe_set_started(true);
}

void cfe_shutdown() {
    cfe_engine_stop();
    // The epoch moves after the engine has stopped, so whoever sees the new number knows the stop
    // call has already returned.
    g_epoch.fetch_add(1, std::memory_order_acq_rel);
}

int *cfe_bootstrap_flag() {
    return &g_bootstrap_flag;
}

uint64_t cfe_epoch() {
    return g_epoch.load(std::memory_order_acquire);
}
