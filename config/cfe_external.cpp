// The configuration exports of include/tarvik.h: ChangeConfig commits the host's pairs as
// "User Cfg" and hands back one code and reason per key; QueryConfig lists the keys the file or
// the host may set with their values in force.
#include <cstdlib>
#include <cstring>

#include "config/cfe_engine.h"
#include "config/cfe_params.h"
#include "config/cfg_parse.h"
#include "config/cfg_pin.h"
#include "foundation/vq_safestr.h"
#include "host/host_log.h"
#include "include/tarvik.h"

namespace {

constexpr const char *kFacility = "CONFIG";
constexpr size_t kRequestBuckets = 32;

// Writes nothing when the host passed no text array, no buffer for this pair or a zero size, so
// callers can hand over error_texts unchecked. Longer text is cut to fit the buffer.
void put_text(char *error_texts[], size_t index, size_t error_size, const char *text) {
    if (error_texts && error_texts[index] && error_size) vq_strlcpy(error_texts[index], error_size, text);
}

// Decides whether QueryConfig shows a row: not deprecated, and settable from the file or by the
// host. With a query flag set, the row shows only while its value in force comes from a source
// whose flag is set. "https port" has no flags and lists both sources, so it is always shown.
bool listed(const cfe_param_t &row) {
    if (row.flags & CFE_FLAG_DEPRECATED) return false;
    if (!cfe_precedence_lists(row.precedence, CFE_SRC_FILE) &&
        !cfe_precedence_lists(row.precedence, CFE_SRC_USER))
        return false;
    if (!(row.flags & (CFE_FLAG_QUERY_USER | CFE_FLAG_QUERY_FILE))) return true;
    return (row.current_source == CFE_SRC_USER && (row.flags & CFE_FLAG_QUERY_USER)) ||
           (row.current_source == CFE_SRC_FILE && (row.flags & CFE_FLAG_QUERY_FILE));
}

void free_strv(char **array, size_t count) {
    for (size_t i = 0; i < count; ++i) free(array[i]);
    free(array);
}

}  // namespace

uint32_t VQ_Tarv_CFE_EXTERNAL_ChangeConfig(const char *keys[], const char *values[], uint32_t results[],
                                           size_t count, char *error_texts[], size_t error_size) {
    // A count of 0 passes even with null arrays and goes on to commit an empty request.
    if (count && (!keys || !values || !results)) return cfe_external_result(CFE_FAILED);
    cfg_pin_enter();
    vq_hashtable request{};
    // The request store owns its items, so freeing it also frees their results and reasons, which
    // must be copied out first.
    if (cfe_store_init(&request, kRequestBuckets, true) != VQ_HT_OK) {
        log_message(HOST_LOG_ERR, kFacility, 2072, "Unable to set user-specified configuration settings");
        cfg_pin_leave();
        return cfe_external_result(CFE_FAILED);
    }

    bool refused_before_commit = false;
    for (size_t i = 0; i < count; ++i) {
        // Zero also marks a pair not refused before the commit; the loop after the commit looks up
        // results only for those.
        results[i] = 0;
        put_text(error_texts, i, error_size, "");
        const char *key = keys[i];
        if (!key || !*key) {
            results[i] = cfe_external_result(CFE_BAD_KEY);
            put_text(error_texts, i, error_size, "A key can not be <null>");
            refused_before_commit = true;
            continue;
        }
        if (vq_strnlen(key, CFE_KEY_MAX + 1) > CFE_KEY_MAX) {
            results[i] = cfe_external_result(CFE_BAD_KEY);
            put_text(error_texts, i, error_size, "Key name too long");
            refused_before_commit = true;
            continue;
        }
        // A null value is allowed and withdraws the host's earlier one. Insertion lower-cases the
        // key, so "IP Resolve" and "ip resolve" count as the same key.
        cfg_item_t *item = cfg_item_new(key, values[i]);
        int rc = item ? cfe_store_insert(&request, item) : VQ_HT_NO_MEMORY;
        if (rc == VQ_HT_OK) continue;
        // A repeated key keeps the first pair's item; the later pair reads its result below.
        cfg_item_free(item);
        if (rc != VQ_HT_EXISTS) {
            results[i] = cfe_external_result(CFE_FAILED);
            put_text(error_texts, i, error_size, cfe_result_name(CFE_FAILED));
            refused_before_commit = true;
        }
    }

    // cfe_commit needs the engine lock held, while cfe_dump_table takes it itself and it is not
    // re-entrant, so it is released before the dump below.
    cfe_engine_lock();
    int committed = cfe_commit(&request, CFE_SRC_USER, true);
    cfe_engine_unlock();
    if (committed != CFE_OK && committed != CFE_OK_WARNING) {
        log_message(HOST_LOG_ERR, kFacility, 2072, "Unable to set user-specified configuration settings");
        vq_hashtable_free(&request);
        cfg_pin_leave();
        return cfe_external_result(committed);
    }
    log_message(HOST_LOG_DEBUG, kFacility, HOST_LOG_CODE_DEBUG, "State of config table after user cfg:");
    cfe_dump_table(HOST_LOG_DEBUG);

    for (size_t i = 0; i < count; ++i) {
        const char *key = keys[i];
        if (results[i] != 0) {
            log_message(HOST_LOG_ERR, kFacility, 2073, "Config error \"%s\" bad key: ", cfg_shown_text(key));
            continue;
        }
        // The store compares keys exactly, so the lookup needs the same lower-casing the insert
        // applied. The buffer is big enough because longer keys were refused above.
        char lowered[CFE_KEY_MAX + 1];
        vq_strlcpy(lowered, sizeof lowered, key);
        cfe_lower_key(lowered);
        cfg_item_t *item = nullptr;
        int found = vq_hashtable_find(&request, lowered, strlen(lowered), &item);
        if (found != VQ_HT_OK || !item) {
            log_message(HOST_LOG_WARNING, kFacility, 2074, "Lost user parameter key=\"%s\" (error %u)", key,
                        static_cast<unsigned>(found));
            continue;
        }
        results[i] = cfe_external_result(item->result);
        put_text(error_texts, i, error_size, item->reason);
    }
    vq_hashtable_free(&request);
    cfg_pin_leave();
    uint32_t result = cfe_external_result(committed);
    // Pairs refused early never reached the commit, which may therefore report full success. With
    // one null key and two good pairs, committed is CFE_OK and the call still returns the warning
    // code.
    if (result == 0 && refused_before_commit) result = cfe_external_result(CFE_OK_WARNING);
    return result;
}

uint32_t VQ_Tarv_CFE_EXTERNAL_QueryConfig(char ***keys, char ***values, uint32_t *count) {
    if (!keys || !values || !count) return cfe_external_result(CFE_FAILED);
    *keys = nullptr;
    *values = nullptr;
    *count = 0;
    cfg_pin_enter();
    // Commits change current_source and current_value under this lock, so it is held until both
    // lists are built.
    cfe_engine_lock();
    char **names = nullptr;
    char **texts = nullptr;
    size_t name_count = 0;
    size_t text_count = 0;
    bool ok = true;
    for (const cfe_param_t &row : cfe_param_table) {
        if (!listed(row)) continue;
        // Credentials are never handed out: the host that set them already has them.
        const char *value = row.secret && row.current_value ? "******" : row.current_value;
        if (!cfg_strv_append(row.name, &name_count, &names) || !cfg_strv_append(value, &text_count, &texts)) {
            ok = false;
            break;
        }
    }
    cfe_engine_unlock();
    cfg_pin_leave();
    if (!ok) {
        // If appending a value fails after its name went in, the names are one longer than the
        // texts, so each array is freed by its own count.
        free_strv(names, name_count);
        free_strv(texts, text_count);
        return cfe_external_result(CFE_FAILED);
    }
    *keys = names;
    *values = texts;
    *count = static_cast<uint32_t>(name_count);
    return 0;
}

// Lets the host release the strings and arrays from QueryConfig with the allocator that made them.
void VQ_Tarv_Free(void *block) {
    free(block);
}
