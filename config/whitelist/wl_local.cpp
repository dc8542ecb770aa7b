/*
 * Keeps the process-wide local whitelist and replaces it when the configuration value changes.
 * cfg_whitelist_handler sends a value either to inline_rules, which parses into a private group of
 * sets and swaps it in, or to load_from_file, which empties the shared group and refills it in
 * place. The raw rule text is kept beside the sets, and a copy goes back through the request.
 * lock_ready has to succeed before g_local is touched, because the lock and the address set are
 * made there.
 */
#include "config/whitelist/wl_local.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "config/cfe_engine.h"
#include "config/cfg_parse.h"
#include "foundation/platform/vq_sys_sync.h"
#include "foundation/vq_file.h"
#include "foundation/vq_rwmutex.h"
#include "foundation/vq_safestr.h"
#include "foundation/vq_string.h"
#include "host/host_log.h"

namespace {

struct LocalState {
    wl_local_sets_t sets;
    // Null when no rule text is held. The length leaves out the terminating zero that is stored
    // after the text.
    char *rule_text;
    size_t rule_text_length;
    vq_rwmutex lock;
};

LocalState g_local;
vq_once g_lock_once = VQ_ONCE_INIT;

// The address set is the one member that needs more than the zeroed static storage, so it is
// initialised together with the lock, before a reader can reach it.
bool make_lock(void *) {
    if (!vq_rwmutex_init(&g_local.lock)) return false;
    wl_host_set_init(&g_local.sets.host_blocks);
    return true;
}

// False means there is no lock to take, and callers then leave g_local alone.
bool lock_ready() {
    return vq_once_run(&g_lock_once, make_lock, nullptr);
}

// Leaves out host_blocks, whose initialiser can fail: inline_rules calls that one itself and
// checks the answer.
void sets_init(wl_local_sets_t *s) {
    wl_env_set_init(&s->helo);
    wl_env_set_init(&s->mail_from);
    wl_env_set_init(&s->rcpt_to);
    wl_header_set_init(&s->header);
    wl_name_list_init(&s->host_names);
    wl_regex_set_init(&s->body);
}

// The pattern sets and the name list come back empty and reusable, but the address set needs
// wl_host_set_init before it is filled again.
void sets_free(wl_local_sets_t *s) {
    wl_env_set_free(&s->helo);
    wl_env_set_free(&s->mail_from);
    wl_env_set_free(&s->rcpt_to);
    wl_header_set_free(&s->header);
    wl_host_set_free(&s->host_blocks);
    wl_name_list_free(&s->host_names);
    wl_regex_set_free(&s->body);
}

int parse_into(const char *text, size_t length, char **first_malformed, wl_local_sets_t *s) {
    return wl_parse_rules(text, length, first_malformed, &s->helo, &s->mail_from, &s->rcpt_to, &s->header,
                          &s->host_blocks, &s->host_names, &s->body);
}

void drop_rule_text() {
    std::free(g_local.rule_text);
    g_local.rule_text = nullptr;
    g_local.rule_text_length = 0;
}

// A heap copy of the rule text in force, for the request's normalised value; the caller holds
// the lock.
char *copy_rule_text() {
    if (!g_local.rule_text) return nullptr;
    char *copy = static_cast<char *>(std::malloc(g_local.rule_text_length + 1));
    if (copy) {
        std::memcpy(copy, g_local.rule_text, g_local.rule_text_length);
        copy[g_local.rule_text_length] = '\0';
    }
    return copy;
}

// Takes ownership of text: it replaces and frees the request's earlier value, or is freed here
// when there is no request to hold it.
void set_normalised(cfe_parse_req_t *request, char *text) {
    if (!request) {
        std::free(text);
        return;
    }
    std::free(request->normalised);
    request->normalised = text;
}

void set_error(char *error_text, size_t error_size, const char *text) {
    if (error_text && error_size) vq_strlcpy(error_text, error_size, text);
}

cfe_result dump(const cfe_param_t *row, const cfg_table_t *table, const cfe_parse_req_t *request) {
    if (!row || !request) return CFE_OK;
    log_message(request->level, request->facility, 2539, "(cfgid=%lu) Parameter: %s=%s",
                static_cast<unsigned long>(table ? table->cfgid : 0), row->name,
                cfg_shown_text(row->current_value));
    return CFE_OK;
}

cfe_result load_from_file(cfg_table_t *table, cfe_parse_req_t *request, char *error_text, size_t error_size) {
    if (!lock_ready()) {
        set_error(error_text, error_size, "Unable to parse whitelist");
        return CFE_FAILED;
    }
    // The lock is held across the whole read, because wl_load_file writes the shared rule text and
    // the shared sets directly. Whitelist checks wait until the file is parsed.
    vq_rwmutex_wrlock(&g_local.lock);
    sets_free(&g_local.sets);
    wl_host_set_init(&g_local.sets.host_blocks);
    // Host names are looked up by binary search, so they are sorted before the lock is released.
    if (wl_load_file(table ? table->config_dir : nullptr, &g_local.sets) == 0)
        wl_name_list_sort(&g_local.sets.host_names);
    set_normalised(request, copy_rule_text());
    vq_rwmutex_unlock(&g_local.lock);
    return CFE_OK;
}

cfe_result inline_rules(int kind, cfe_parse_req_t *request, char *error_text, size_t error_size) {
    const char *value = request ? request->value : nullptr;
    wl_local_sets_t fresh;
    sets_init(&fresh);
    char *first_malformed = nullptr;
    // A null request or null value is refused by the parser, so the code below this block can use
    // request and value without checking them again.
    if (!wl_host_set_init(&fresh.host_blocks) ||
        parse_into(value, value ? std::strlen(value) : 0, &first_malformed, &fresh) != 0) {
        sets_free(&fresh);
        set_error(error_text, error_size, "Unable to parse whitelist");
        return CFE_FAILED;
    }
    wl_name_list_sort(&fresh.host_names);
    if (first_malformed) {
        // first_malformed is a heap copy owned here, so its text goes into the caller's buffer
        // before it is freed.
        set_error(error_text, error_size, first_malformed);
        std::free(first_malformed);
        sets_free(&fresh);
        return CFE_SYNTAX_ERROR;
    }
    // Only the generation being published changes the local whitelist.
    if (kind == CFE_VALIDATE || !request->live) {
        sets_free(&fresh);
        return CFE_OK;
    }
    size_t length = std::strlen(value);
    // The copy and the lock are obtained before anything shared changes, so a failure here leaves
    // the rules in force as they were.
    char *text = static_cast<char *>(std::malloc(length + 1));
    if (!text || !lock_ready()) {
        std::free(text);
        sets_free(&fresh);
        set_error(error_text, error_size, "Unable to parse whitelist");
        return CFE_FAILED;
    }
    std::memcpy(text, value, length + 1);
    vq_rwmutex_wrlock(&g_local.lock);
    // After the swap fresh holds the previous sets. They are freed once the lock is released,
    // which keeps the time readers wait short.
    std::swap(g_local.sets, fresh);
    drop_rule_text();
    g_local.rule_text = text;
    g_local.rule_text_length = length;
    set_normalised(request, copy_rule_text());
    vq_rwmutex_unlock(&g_local.lock);
    sets_free(&fresh);
    return CFE_OK;
}

}  // namespace

cfe_result cfg_whitelist_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                 cfe_parse_req_t *request, char *error_text, size_t error_size) {
    switch (kind) {
        case CFE_DUMP:
            return dump(row, table, request);
        case CFE_PARSE:
        case CFE_VALIDATE: {
            const char *value = request ? request->value : nullptr;
            vq_string v;
            vq_string_from_cstr(&v, value);
            if (value && vq_string_equal_cstr_nocase(&v, WL_LOAD_FROM_FILE)) {
                // Validation, or a commit that is not live, accepts the keyword without opening
                // the file.
                if (kind == CFE_VALIDATE || !request->live) return CFE_OK;
                return load_from_file(table, request, error_text, error_size);
            }
            return inline_rules(kind, request, error_text, error_size);
        }
        default:
            return CFE_OK;
    }
}

int wl_load_file(const char *config_dir, wl_local_sets_t *sets) {
    if (!config_dir) {
        log_message(HOST_LOG_WARNING, "WL", 2520, "Invalid configuration directory");
        return 1;
    }
    drop_rule_text();
    char path[4096];
    if (vq_snprintf(path, sizeof path, "%s/%s", *config_dir ? config_dir : "./etc", WL_FILE_NAME) != 0) {
        log_message(HOST_LOG_WARNING, "WL", 2521,
                    "Could not find config file %s, local whitelist will be disabled", path);
        return 1;
    }
    FilePath file(path);
    StringBuffer content;
    FileError error;
    if (!file.read_file(content, error)) {
        const char *why = error.text.data ? error.text.data : "";
        // Only a read that fails after the file was found stands for an unknown size.
        bool opened = error.operation && std::strcmp(error.operation, "read") == 0;
        log_message(opened ? HOST_LOG_WARNING : HOST_LOG_INFO, "WL", opened ? 2523 : 2522,
                    "Could not open config file %s (%.128s), local whitelist will be disabled", path, why);
        return 1;
    }
    // Read as text: CR LF becomes LF.
    size_t out = 0;
    // Compacts in place: out never passes i, so no unread byte is overwritten. The four bytes "a",
    // CR, LF, "b" become three, and a CR without a following LF stays.
    for (size_t i = 0; i < content.len; ++i) {
        if (content.data[i] == '\r' && i + 1 < content.len && content.data[i + 1] == '\n') continue;
        content.data[out++] = content.data[i];
    }
    char *text = static_cast<char *>(std::malloc(out + 1));
    if (text) {
        if (out) std::memcpy(text, content.data, out);
        text[out] = '\0';
        g_local.rule_text = text;
        g_local.rule_text_length = out;
    }
    // No place for a first malformed line is passed, so bad lines in the file do not refuse the
    // key as they do for inline rules.
    if (sets) parse_into(content.data ? content.data : "", out, nullptr, sets);
    return 0;
}

const wl_local_sets_t *wl_local_read_begin() {
    if (!lock_ready()) return nullptr;
    // The lock stays held on return, and the pointer is good only until wl_local_read_end, because
    // a commit may free the arrays behind it afterwards.
    vq_rwmutex_rdlock(&g_local.lock);
    return &g_local.sets;
}

void wl_local_read_end() {
    vq_rwmutex_unlock(&g_local.lock);
}

char *wl_local_rule_text() {
    if (!lock_ready()) return nullptr;
    vq_rwmutex_rdlock(&g_local.lock);
    char *copy = copy_rule_text();
    vq_rwmutex_unlock(&g_local.lock);
    return copy;
}

void wl_local_shutdown() {
    if (!lock_ready()) return;
    // Waits for running readers to finish before the arrays they walk are freed.
    vq_rwmutex_wrlock(&g_local.lock);
    sets_free(&g_local.sets);
    drop_rule_text();
    vq_rwmutex_unlock(&g_local.lock);
}
