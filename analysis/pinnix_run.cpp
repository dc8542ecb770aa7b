/*
 * Carries signatures, header edits, script messages and load reports between the engines and the
 * handlers of an analysis run. A found signature goes through pinnix_run_add_signature, which
 * stores it in the analysis index, raises the run's counters and then calls the new-signature and
 * report handlers. The run's state and current_item say which handler is active, and the header
 * and verdict setters refuse to work under another state. Engine code is reached through a hook
 * table that must be installed first; without it the received-header step and the category lookup
 * find nothing. Texts from scripts and engines end in one of two outlets: the script_message
 * handler during a run, or the load context while a list is being loaded.
 */
#include "analysis/pinnix_run.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "analysis/pinnix_frontend.h"
#include "analysis/pinnix_index.h"
#include "foundation/vq_ipset.h"
#include "foundation/vq_safestr.h"

namespace {

// Written at bootstrap only; readers see either no table or a complete one.
pinnix_run_engine_hooks g_engine_table{};
std::atomic<bool> g_engine_installed{false};

// Line value meaning that the script line is not known; both budget reporters then print <N/A> in
// place of a number.
constexpr uint32_t k_unknown_line = 0xFFFFFFFFu;

// Guards the header list against a text that would hold two headers. "A: b\n c\n" passes, because
// the inner break is followed by a blank and the final one is not looked at; "A: b\nC: d" fails at
// its break. Stopping at i + 1 < len also keeps the look at the next character inside the text,
// which need not be NUL-terminated.
bool valid_line(const vq_string &line) {
    if (!line.data || line.len == 0) return false;
    // Every line break but the final one must start a continuation line.
    for (size_t i = 0; i + 1 < line.len; ++i) {
        if (line.data[i] == '\n' && line.data[i + 1] != ' ' && line.data[i + 1] != '\t') return false;
    }
    return true;
}

// The type behind current_item depends on the state: a header record here, a stored signature
// under PINNIX_RUN_STATE_NEW_SIGNATURE. The cast is valid only after the state check, so both
// header editors get their record through this function.
pinnix_header_record *header_record(pinnix_run *run) {
    if (!run || run->state != PINNIX_RUN_STATE_HEADERS || !run->current_item) return nullptr;
    return static_cast<pinnix_header_record *>(run->current_item);
}

// The items joined with one blank, for count > 1: a heap text the caller frees, or null.
char *join(const vq_string *items, size_t count, size_t *length) {
    // Starts with the count - 1 separating blanks. Items of 3 and 2 characters give 1 + 3 + 2 = 6,
    // and 7 bytes are allocated for the NUL.
    size_t total = count - 1;
    for (size_t i = 0; i < count; ++i) {
        // Refuses an item with a length but no data, and keeps total at or below SIZE_MAX - 1, so
        // that total + 1 in the allocation cannot wrap to a small size.
        if ((!items[i].data && items[i].len) || items[i].len > SIZE_MAX - 1 - total) return nullptr;
        total += items[i].len;
    }
    char *text = static_cast<char *>(malloc(total + 1));
    if (!text) return nullptr;
    size_t at = 0;
    for (size_t i = 0; i < count; ++i) {
        if (i) text[at++] = ' ';
        if (items[i].len) memcpy(text + at, items[i].data, items[i].len);
        at += items[i].len;
    }
    text[at] = '\0';
    *length = at;
    return text;
}

void send(pinnix_run *run, const vq_string &text, uint32_t source, uint32_t level,
          const pinnix_engine *engine, const void *extra) {
    if (!run || !run->handlers || !run->handlers->script_message) return;
    run->handlers->script_message(&text, source, level, run->current_entity, engine, extra, run->user);
}

// Numbers and engine of a script source: (1, 0, none) flexparse, (2, 3, chipotle) otherwise.
void send_script(pinnix_run *run, uint32_t source, const vq_string &text, const void *extra) {
    if (source == PINNIX_SCRIPT_FLEXPARSE)
        send(run, text, 1, 0, nullptr, extra);
    else
        send(run, text, 2, 3, pinnix_engine_by_id(PINNIX_ENGINE_CHIPOTLE), extra);
}

vq_string view(const char *text) {
    // A null text becomes an empty view with non-null data, so reporters can pass optional texts
    // straight through.
    vq_string s{"", 0};
    if (text) vq_string_from_cstr(&s, text);
    return s;
}

// "%u.%03u" of microseconds as milliseconds: what "%.3f" gives, without the locale.
void milliseconds(char *out, size_t size, uint32_t microseconds) {
    // The remainder is padded to three digits: 12345 gives "12.345" and 7 gives "0.007", where an
    // unpadded remainder would read as 0.7.
    vq_snprintf(out, size, "%u.%03u", microseconds / 1000u, microseconds % 1000u);
}

void report_load(pinnix_load_context *context, uint32_t kind, const vq_string &message,
                 const pinnix_load_position *position) {
    if (!context) return;
    pinnix_load_report report{kind, message, position};
    pinnix_load_context_report(context, &report);
}

}  // namespace

// Copies the table, so the caller's copy need not outlive the call. The flag goes down before the
// table is overwritten and up again only after the copy; the release store pairs with the acquire
// load in pinnix_run_engines, so a reader that sees the flag set also sees the members written
// before it. Null leaves no table in force.
void pinnix_run_engines_install(const pinnix_run_engine_hooks *hooks) {
    g_engine_installed.store(false, std::memory_order_release);
    if (!hooks) return;
    g_engine_table = *hooks;
    g_engine_installed.store(true, std::memory_order_release);
}

const pinnix_run_engine_hooks *pinnix_run_engines() {
    return g_engine_installed.load(std::memory_order_acquire) ? &g_engine_table : nullptr;
}

// ---- Signatures and verdicts ----

bool pinnix_run_add_signature(pinnix_run *run, const pinnix_engine *engine, pinnix_object *object,
                              pinnix_signature *signature, const void *value, const void *extra1,
                              const void *extra2) {
    if (!run || !run->analysis || !signature) return false;
    pinnix_signature *stored = nullptr;
    bool first = false;
    // Files the signature under the current entity. From here on the stored object is the one to
    // use, because callers may pass a local that ends with their call.
    if (!pinnix_analysis_index_store(run->analysis->index, run->current_entity, signature, &stored, &first) ||
        !stored) {
        // Only the first error of a run is kept; a later failure does not replace a disposition
        // already set.
        if (run->disposition == 0) run->disposition = PINNIX_ANALYZE_ERROR_MEMORY;
        return false;
    }
    if (stored->engine == PINNIX_ENGINE_SPLASH) run->analysis->client_signature = stored;
    // Raised before the handlers run, so the report handler sees counters that already include
    // this signature. They also rise when the run has no handlers.
    for (uint64_t &counter : run->counters) ++counter;

    const pinnix_handler_table *h = run->handlers;
    if (!h) return true;
    pinnix_run_state state = run->state;
    void *item = run->current_item;
    bool ok = true;
    // The new-signature handler is asked only for a signature that is new to the index and came
    // without a verdict. It can set one through pinnix_run_set_signature_disposition, which finds
    // the stored signature in current_item.
    if (first && !signature->verdict && h->new_signature) {
        run->state = PINNIX_RUN_STATE_NEW_SIGNATURE;
        run->current_item = stored;
        ok = h->new_signature(stored, extra1, run->user, run);
    }
    // Skipped when the new-signature handler answered false. The report points to the same stored
    // signature, so a verdict set a moment ago is visible here. Clearing current_item and changing
    // the state make the header and verdict setters refuse calls from this handler.
    if (ok && h->report) {
        run->state = PINNIX_RUN_STATE_REPORT;
        run->current_item = nullptr;
        pinnix_signature_report report{stored, run->current_entity, object, value};
        ok = h->report(&report, engine, extra1, extra2, first, run->counters, run->user, run);
    }
    // Puts back the caller's state and item, since a signature can be added in the middle of
    // another step that still relies on them.
    run->state = state;
    run->current_item = item;
    if (!ok && run->disposition == 0) run->disposition = PINNIX_ANALYZE_ERROR_HANDLER;
    return ok;
}

bool pinnix_run_add_envelope_ip_signature(pinnix_run *run, const vq_ip *address,
                                          const pinnix_signature_disposition *verdict) {
    if (!run || run->state != PINNIX_RUN_STATE_ENVELOPE || !run->analysis) return false;
    run->received_done = 1;
    uint32_t v4 = 0;
    if (!address || !pinnix_run_engine_on(run, PINNIX_ENGINE_SPLASH) || !vq_ip_get_v4(address, &v4) ||
        v4 == 0)
        return true;

    pinnix_analysis *a = run->analysis;
    vq_ip_set_v4(&a->client_ip, v4);
    // Looked up before the signature is added, so handlers called from there find the client
    // address and its list flag already matching.
    a->client_in_bulk_list = pinnix_rule_state_ip_in_bulk_list(run->rule_state, &a->client_ip) ? 1 : 0;

    sigstore_ip_text_t hash;
    hash.buf[0] = '\0';
    hash.text = {hash.buf, 0};
    sigstore_encode_ipv4(v4, &hash);
    if (hash.text.len == 0) return true;  // no encoder: no signature to store
    vq_ip_text dotted;
    vq_ipv4_format(v4, &dotted);

    pinnix_signature signature;
    pinnix_signature_init(&signature, PINNIX_ENGINE_SPLASH, &hash.text, &dotted.view, nullptr);
    signature.capture = signature.source;
    if (verdict) {
        // The signature carries the disposition kept by the analysis, not the caller's pointer.
        // With a verdict present, pinnix_run_add_signature goes straight to the report handler.
        signature.verdict = pinnix_analysis_keep_disposition(a, verdict);
        if (!signature.verdict) {
            if (run->disposition == 0) run->disposition = PINNIX_ANALYZE_ERROR_MEMORY;
            return false;
        }
    }
    // No engine descriptor is passed here, unlike in the received-header step, so the report
    // handler gets a null engine for this signature and the caller's address as its first extra.
    return pinnix_run_add_signature(run, nullptr, nullptr, &signature, nullptr, address, nullptr);
}

// Usable only from inside the new-signature handler, the one time pinnix_run_add_signature sets
// this state with a current item. It writes to the stored signature itself; a null verdict clears
// the one it has.
bool pinnix_run_set_signature_disposition(pinnix_run *run, const pinnix_signature_disposition *verdict) {
    if (!run || run->state != PINNIX_RUN_STATE_NEW_SIGNATURE || !run->current_item) return false;
    pinnix_signature *stored = static_cast<pinnix_signature *>(run->current_item);
    stored->verdict = verdict ? pinnix_analysis_keep_disposition(run->analysis, verdict) : nullptr;
    return true;
}

// ---- Headers ----

bool pinnix_run_insert_header(pinnix_run *run, uint64_t index, vq_string line) {
    pinnix_header_record *record = header_record(run);
    // An index equal to count is allowed and appends: with three headers, 0 to 3 are valid.
    // Replacing needs an existing header, so there the limit is 2. In both, changed is set only
    // after the list accepted the edit.
    if (!record || !record->list || index > record->list->count || !valid_line(line)) return false;
    pinnix_header header;
    if (!pinnix_header_init(&header, &line)) return false;
    if (!pinnix_header_list_insert(record->list, index, &header)) return false;
    record->changed = 1;
    return true;
}

bool pinnix_run_replace_header(pinnix_run *run, uint64_t index, vq_string line) {
    pinnix_header_record *record = header_record(run);
    if (!record || !record->list || index >= record->list->count || !valid_line(line)) return false;
    pinnix_header header;
    if (!pinnix_header_init(&header, &line)) return false;
    if (!pinnix_header_list_replace(record->list, index, &header)) return false;
    record->changed = 1;
    return true;
}

bool pinnix_run_engine_on(const pinnix_run *run, uint32_t engine_id) {
    const pinnix_engine *engine = pinnix_engine_by_id(engine_id);
    // A null run or an id without an engine counts as off.
    return run && engine && (run->settings.engine_mask & engine->mask);
}

// ---- Received-header step ----

bool pinnix_run_received_step(pinnix_run *run, const vq_string *raw_block) {
    if (!run || !run->analysis || !raw_block) return false;
    const pinnix_run_engine_hooks *hooks = pinnix_run_engines();
    if (!hooks || !hooks->splash_len) return true;
    pinnix_analysis *a = run->analysis;
    pinnix_engine_data *data = pinnix_rule_state_engine_data(run->rule_state, PINNIX_RUNTIME_SPLASH);

    const pinnix_envelope *envelope = a->envelope;
    const pinnix_pattern_list *hosts = run->options ? run->options->received_hosts : nullptr;
    // The host patterns are handed over whatever the settings are; the four envelope texts stay
    // null unless splash_reconstruct is on and there is an envelope.
    pinnix_splash_hints hints{hosts, nullptr, nullptr, nullptr, nullptr};
    vq_ip_text client_text;
    client_text.buf[0] = '\0';
    if (run->settings.splash_reconstruct && envelope) {
        if (envelope->client.kind != VQ_IP_NONE) {
            vq_ip_format(&envelope->client, &client_text);
            // Points into the local client_text, so the hint is valid only during the hook call
            // below.
            if (client_text.view.len) hints.client_ip = client_text.buf;
        }
        const vq_string *text = pinnix_envelope_host(envelope);
        hints.client_host = text ? text->data : nullptr;
        text = pinnix_envelope_helo(envelope);
        hints.helo = text ? text->data : nullptr;
        text = pinnix_envelope_local_host(envelope);
        hints.local_host = text ? text->data : nullptr;
    }
    char signature_text[25] = {0};
    char address_text[16] = {0};
    char *rebuilt = nullptr;
    size_t rebuilt_length = 0;
    pinnix_splash_value value{0};
    int found = hooks->splash_len(data ? data->data : nullptr, (envelope || hosts) ? &hints : nullptr,
                                  raw_block->data, raw_block->len, signature_text, address_text, &rebuilt,
                                  &rebuilt_length, &value.hop);
    // The hook hands over a heap text, and the analysis becomes its owner; the previous one is
    // freed first and trace_header is moved to the new text. This comes before the check of found
    // because a header may be rebuilt even when no signature results.
    if (rebuilt) {
        free(a->owned_trace_header_text);
        a->owned_trace_header_text = rebuilt;
        a->trace_header = vq_string{rebuilt, rebuilt_length};
    }
    if (found != 1) return true;

    // Forces an end on both buffers before they are read as C strings. The address buffer holds 15
    // characters and a NUL, exactly the longest dotted IPv4 text.
    signature_text[sizeof(signature_text) - 1] = '\0';
    address_text[sizeof(address_text) - 1] = '\0';
    vq_string hash = view(signature_text);
    vq_string dotted = view(address_text);
    pinnix_signature signature;
    pinnix_signature_init(&signature, PINNIX_ENGINE_SPLASH, &hash, &dotted, nullptr);
    signature.capture = signature.source;
    uint32_t v4 = 0;
    if (vq_ipv4_parse(&dotted, &v4))
        vq_ip_set_v4(&a->client_ip, v4);
    else
        vq_ip_clear(&a->client_ip);
    a->client_in_bulk_list = pinnix_rule_state_ip_in_bulk_list(run->rule_state, &a->client_ip) ? 1 : 0;
    // The client address and the hop value travel as the two extras; value is a local, so handlers
    // can use it only during the call.
    return pinnix_run_add_signature(run, pinnix_engine_by_id(PINNIX_ENGINE_SPLASH), nullptr, &signature,
                                    nullptr, &a->client_ip, &value);
}

// ---- Outside a run ----

bool pinnix_rule_state_ip_in_bulk_list(const pinnix_rule_state *state, const vq_ip *address) {
    if (!state || !address || address->kind == VQ_IP_NONE) return false;
    pinnix_engine_data *data = pinnix_rule_state_engine_data(state, PINNIX_RUNTIME_BULKSENDER);
    const vq_ipset *set = data ? static_cast<const vq_ipset *>(data->data) : nullptr;
    // Without loaded list data no address is listed.
    if (!set) return false;
    vq_ip normal;
    vq_ip_normalize(&normal, address);
    vq_ip_text text;
    // The set is searched by text, so the address is normalized and formatted first; an address
    // that formats to nothing is not listed.
    vq_ip_format(&normal, &text);
    if (text.view.len == 0) return false;
    return vq_ipset_contains(set, text.view.data, text.view.len);
}

bool pinnix_analyzer_resolve_content_category(pinnix_analyzer *analyzer, const vq_string *path,
                                              char **full_name) {
    // Cleared before the checks, so the caller finds null rather than an old pointer after an
    // early refusal.
    if (full_name) *full_name = nullptr;
    if (!analyzer || !analyzer->instance || !path || (!path->data && path->len)) return false;
    pinnix_rule_state *state = pinnix_instance_acquire_state(analyzer->instance);
    if (!state) return false;
    bool found = false;
    // The worker is taken only when the analyzer matches the state's generation or could be
    // rebound to it. If the rebind fails, the answer stays false and control still reaches the
    // release below.
    if (state->generation == analyzer->generation || pinnix_analyzer_rebind(analyzer, state)) {
        const pinnix_run_engine_hooks *hooks = pinnix_run_engines();
        void *worker = pinnix_analyzer_worker(analyzer, PINNIX_RUNTIME_CHIPOTLE);
        if (hooks && hooks->chipotle_find_category && worker)
            found = hooks->chipotle_find_category(worker, path, full_name);
    }
    pinnix_rule_state_release(state);
    return found;
}

bool pinnix_analyzer_ip_in_bulk_list(pinnix_analyzer *analyzer, const vq_ip *address) {
    if (!analyzer || !analyzer->instance || !address || address->kind == VQ_IP_NONE) return false;
    pinnix_rule_state *state = pinnix_instance_acquire_state(analyzer->instance);
    // Reads the list from the acquired state directly, not through an analyzer worker, so no
    // generation check or rebind is needed.
    bool in_list = pinnix_rule_state_ip_in_bulk_list(state, address);
    pinnix_rule_state_release(state);
    return in_list;
}

// ---- Script hooks of the per-message contexts ----

void pinnix_run_script_error(pinnix_run *run, uint32_t source, const char *text, const void *line) {
    send_script(run, source, view(text), line);
}

void pinnix_run_script_budget(pinnix_run *run, uint32_t source, uint32_t line, uint32_t limit,
                              const void *line_record) {
    if (!run) return;
    char text[96];
    if (line == k_unknown_line)
        vq_snprintf(text, sizeof(text), "instruction limit (%u) reached at line <N/A>", limit);
    else
        vq_snprintf(text, sizeof(text), "instruction limit (%u) reached at line %u", limit, line);
    send_script(run, source, view(text), line_record);
}

void pinnix_run_script_messages(pinnix_run *run, uint32_t source, const vq_string *items, size_t count) {
    if (!run || !items || count == 0) return;
    // A single message is passed on without a copy. Several are joined into one text that is freed
    // right after the handler returns, so a handler that keeps the text must copy it. When the
    // join fails, nothing is sent.
    if (count == 1) {
        send_script(run, source, items[0], nullptr);
        return;
    }
    size_t length = 0;
    char *text = join(items, count, &length);
    if (!text) return;
    send_script(run, source, vq_string{text, length}, nullptr);
    free(text);
}

void pinnix_run_script_timing(pinnix_run *run, uint32_t instructions, uint32_t microseconds) {
    if (!run) return;
    char ms[32];
    milliseconds(ms, sizeof(ms), microseconds);
    char text[96];
    // 1500 instructions in 12345 microseconds read "instruction count: 1500  (12.345 ms)".
    vq_snprintf(text, sizeof(text), "instruction count: %u  (%s ms)", instructions, ms);
    send_script(run, PINNIX_SCRIPT_CHIPOTLE, view(text), nullptr);
}

void chipotle_reply_stop(chipotle_reply *reply) {
    if (reply) reply->stop = 1;
}

// The halted flag is checked besides the result because adding can succeed in a run that has been
// halted, and the script has to stop then too.
bool pinnix_run_chipotle_signature(pinnix_run *run, pinnix_signature *signature, chipotle_reply *reply) {
    bool ok = pinnix_run_add_signature(run, pinnix_engine_by_id(PINNIX_ENGINE_CHIPOTLE), nullptr, signature,
                                       nullptr, nullptr, nullptr);
    // A refused or unstored signature ends the analysis: the script must not go on signing.
    if (run && (run->halted || !ok)) chipotle_reply_stop(reply);
    return ok;
}

bool pinnix_run_chipotle_category(pinnix_run *run, pinnix_content_category *category, uint64_t *count) {
    if (!run || !run->analysis) return false;
    // One entry point serves two operations: a null count adds the category and refuses a null
    // one, while a non-null count removes and passes category on as it is, null included.
    if (!count) return category && pinnix_analysis_index_add_category(run->analysis->index, category);
    return pinnix_analysis_index_remove_category(run->analysis->index, category, count);
}

// ---- Reporters at list-load time ----

void pinnix_load_script_error(pinnix_load_context *context, const char *text, bool has_line, uint32_t line) {
    pinnix_load_position position{{nullptr, 0}, line, {nullptr, 0}};
    // Without a known line the whole position is left out, so the value in line is not reported as
    // a real one.
    report_load(context, PINNIX_REPORT_ERROR, view(text), has_line ? &position : nullptr);
}

void pinnix_load_script_budget(pinnix_load_context *context, const char *script, uint32_t line,
                               uint32_t limit) {
    if (!context) return;
    // With two ten-digit numbers the fixed wording takes 80 characters, which leaves 47 for the
    // script name before the NUL.
    char text[128];
    pinnix_load_position position{{nullptr, 0}, line, {nullptr, 0}};
    const char *name = script ? script : "";
    if (line == k_unknown_line) {
        vq_snprintf(text, sizeof(text),
                    "instruction limit (%u) reached during %s initialization at line <N/A>", limit, name);
        report_load(context, PINNIX_REPORT_ERROR, view(text), nullptr);
    } else {
        vq_snprintf(text, sizeof(text), "instruction limit (%u) reached during %s initialization at line %u",
                    limit, name, line);
        report_load(context, PINNIX_REPORT_ERROR, view(text), &position);
    }
}

void pinnix_load_script_messages(pinnix_load_context *context, const vq_string *items, size_t count) {
    if (!context || !items || count == 0) return;
    if (count == 1) {
        report_load(context, PINNIX_REPORT_NOTICE, items[0], nullptr);
        return;
    }
    size_t length = 0;
    char *text = join(items, count, &length);
    if (!text) return;
    // The joined text lives only for this call, and so does the report built around it.
    report_load(context, PINNIX_REPORT_NOTICE, vq_string{text, length}, nullptr);
    free(text);
}

void pinnix_load_script_timing(pinnix_load_context *context, uint32_t instructions, uint32_t microseconds) {
    if (!context) return;
    char ms[32];
    milliseconds(ms, sizeof(ms), microseconds);
    char text[96];
    vq_snprintf(text, sizeof(text), "initialization instruction count: %u  (%s ms)", instructions, ms);
    report_load(context, PINNIX_REPORT_NOTICE, view(text), nullptr);
}

// ---- Engine reporters ----

void pinnix_report_chipotle_list(const char *message, const char *item, uint64_t line_number,
                                 const char *line, pinnix_load_context *context) {
    if (!context) return;
    // A null item or line becomes an empty view; the line number is passed on in every case.
    pinnix_load_position position{view(item), line_number, view(line)};
    report_load(context, PINNIX_REPORT_ERROR, view(message), &position);
}

void pinnix_report_relish_warning(const char *message, uint64_t line_number, const char *first,
                                  const char *second) {
    // The same warning can arise while a list loads or while a message is analysed. A current load
    // context takes precedence, and there the two extra texts are dropped; with neither a context
    // nor a run, the warning goes nowhere.
    if (pinnix_load_context *context = pinnix_load_context_current()) {
        pinnix_load_position position{{nullptr, 0}, line_number, {nullptr, 0}};
        report_load(context, PINNIX_REPORT_NOTICE, view(message), &position);
        return;
    }
    pinnix_run *run = pinnix_run_current();
    if (!run) return;
    pinnix_relish_texts texts{first, second};
    send(run, view(message), 2, 3, pinnix_engine_by_id(PINNIX_ENGINE_RELISH),
         (first && second) ? &texts : nullptr);
}

void pinnix_report_splash_debug(const char *text) {
    // Goes to the current run only; outside a run the text is dropped, even during a list load.
    pinnix_run *run = pinnix_run_current();
    if (!run) return;
    send(run, view(text), 2, 3, pinnix_engine_by_id(PINNIX_ENGINE_SPLASH), nullptr);
}
