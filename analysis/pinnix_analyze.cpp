/*
 * Drives the analysis of one message from set-up to tear-down. pinnix_analyze builds a pinnix_run
 * on its stack, publishes it through t_run, calls run_main and then destroys the run. run_main
 * fills the analysis step by step, and pinnix_run_entity and pinnix_run_end pass it to the hooks
 * of the enabled engines in run order. The steps report through shared fields of the run: fail
 * records the first error in disposition, while halted and halt_reason carry requests to stop.
 * Set-up has to succeed before anything else runs, and both a failed set-up and the normal end go
 * through release_setup.
 */
#include "analysis/pinnix_analyze.h"

#include <cstdlib>
#include <cstring>

#include "analysis/flexproc/flexproc_eval.h"
#include "analysis/flexproc/flexproc_run.h"
#include "analysis/flexproc/flexproc_state.h"
#include "analysis/pinnix_envelope_data.h"
#include "analysis/pinnix_kv_data.h"
#include "analysis/pinnix_mime_tree.h"
#include "analysis/pinnix_run.h"
#include "foundation/vq_cpmap.h"

namespace {

// Points into the stack frame of pinnix_analyze, so it must not be kept past that call. It is set
// only after pinnix_run_init has succeeded, so the begin hooks called during set-up do not find
// the new run here.
constinit thread_local pinnix_run *t_run = nullptr;

// Objects an engine sees in one entity before its list moves to the heap.
constexpr uint64_t k_inline_objects = 64;

// Indexed by the disposition value, so the order must match the enum: 0 is ok_complete and 6 is
// error_internal.
const char *const k_disposition_names[] = {
    "pinnix_analyze_disposition_ok_complete",    "pinnix_analyze_disposition_ok_halted",
    "pinnix_analyze_disposition_error_handler",  "pinnix_analyze_disposition_error_state",
    "pinnix_analyze_disposition_error_argument", "pinnix_analyze_disposition_error_memory",
    "pinnix_analyze_disposition_error_internal",
};

// The run's copy as a values record, the strings left out: handlers of other settings never
// read or write them, so no shared text can be freed through the copy.
pinnix_setting_values scratch_values(const pinnix_run_settings *s) {
    pinnix_setting_values v = *s;
    v.envelope_header = vq_string{};
    v.kv_data_header = vq_string{};
    return v;
}

// Applies the entries in order, so a later entry for the same setting wins. A refused entry leaves
// the earlier ones applied; that does no harm because pinnix_run_init then gives up the whole run.
bool apply_overrides(pinnix_run *run, const pinnix_settings *shared,
                     const pinnix_setting_overrides *overrides) {
    if (!overrides) return true;
    // entries is a fixed array, so a larger count would make the loop read past its end.
    if (overrides->count > PINNIX_SETTING_OVERRIDE_MAX) return false;
    for (uint64_t i = 0; i < overrides->count; ++i) {
        const pinnix_setting_override &o = overrides->entries[i];
        if (!o.setting || !pinnix_setting_is_known(o.setting)) return false;
        if (o.setting->type == PINNIX_SETTING_STRING) {
            // A string setting other than envelope_header is stored in kv_data_header, so a third
            // string setting would need its own branch here.
            bool envelope = o.setting == pinnix_setting_find("envelope_header");
            vq_string *field = envelope ? &run->settings.envelope_header : &run->settings.kv_data_header;
            if (o.use_default) {
                vq_string_from_cstr(
                    field, envelope ? PINNIX_DEFAULT_ENVELOPE_HEADER : PINNIX_DEFAULT_KV_DATA_HEADER);
            } else {
                vq_string text;
                // value is a plain byte buffer; copying the bytes out avoids reading it through a
                // pointer of another type.
                memcpy(&text, o.value, sizeof(text));
                // A null pointer with a nonzero length is refused. Null with length 0 is an empty
                // string and goes on to the setting's own validation.
                if (!text.data && text.len) return false;
                if (!pinnix_setting_validate(o.setting, &text)) return false;
                *field = text;
            }
            continue;
        }
        // The setter works on a scratch copy, so a refused value leaves run->settings as it was.
        pinnix_setting_values v = scratch_values(&run->settings);
        pinnix_setting_change change{};
        // A setting without the needed function counts as a refusal, just like a function that
        // returns false.
        bool ok = o.use_default
                      ? (o.setting->set_default && o.setting->set_default(shared, &v, &change, false))
                      : (o.setting->set && o.setting->set(shared, &v, o.value, &change));
        if (!ok) return false;
        // The scratch copy has empty strings, so the run's current ones, perhaps already
        // overridden, are put back before the copy replaces the settings.
        v.envelope_header = run->settings.envelope_header;
        v.kv_data_header = run->settings.kv_data_header;
        run->settings = v;
    }
    return true;
}

// Copes with a run that is only partly set up: each resource is checked before its release and its
// field is cleared afterwards. The analysis and the rule state are handled so that one reference
// is released once.
void release_setup(pinnix_run *run) {
    const pinnix_run_engine_hooks *hooks = pinnix_run_engines();
    if (run->chipotle_context && hooks && hooks->chipotle_end) hooks->chipotle_end(run->chipotle_context);
    run->chipotle_context = nullptr;
    if (run->analysis) {
        // output_data points to a field inside the analysis and would dangle once that is freed.
        if (run->options) run->options->output_data = nullptr;
        pinnix_analysis_free(run->analysis);  // releases the rule-state reference
        run->analysis = nullptr;
        run->rule_state = nullptr;
    }
    if (run->flexparse_context && hooks && hooks->flexparse_end) hooks->flexparse_end(run->flexparse_context);
    run->flexparse_context = nullptr;
    run->params = nullptr;
    // Reached with a non-null state only when set-up failed before the analysis existed; otherwise
    // the reference went with the analysis, or pinnix_run_destroy cleared the pointer.
    if (run->rule_state) pinnix_rule_state_release(run->rule_state);
    run->rule_state = nullptr;
    // Undoes the choice select_map may have made during set-up.
    vq_cpmap_use_builtin();
}

// On false everything acquired so far has already been released, so the caller must not call
// pinnix_run_destroy as well.
bool pinnix_run_init(pinnix_run *run, pinnix_analyzer *analyzer, pinnix_analyze_options *options,
                     const pinnix_setting_overrides *overrides, const pinnix_handler_table *handlers,
                     void *user) {
    *run = pinnix_run{};
    run->analyzer = analyzer;
    run->options = options;
    pinnix_rule_state *state = pinnix_instance_acquire_state(analyzer->instance);
    if (!state || !state->settings) {
        pinnix_rule_state_release(state);
        return false;
    }
    // A generation mismatch means the analyzer was bound to a different rule state. The rebind has
    // to come before the workers are fetched below, so that they match the state this run uses.
    if (state->generation != analyzer->generation && !pinnix_analyzer_rebind(analyzer, state)) {
        pinnix_rule_state_release(state);
        return false;
    }
    run->rule_state = state;

    // The copied strings are still views of the shared text; they stay valid because the run holds
    // a reference to the state.
    run->settings = state->settings->values;
    if (!apply_overrides(run, state->settings, overrides)) {
        release_setup(run);
        return false;
    }
    // Done after the overrides, so an override can switch engines off but cannot switch on one the
    // instance lacks. With an instance mask of binary 0101 and an override of 0110, the run gets
    // 0100.
    run->settings.engine_mask &= analyzer->instance->engine_mask;

    run->handlers = handlers;
    run->user = user;
    run->received_done = 0;

    run->analysis = pinnix_analysis_new();
    if (!run->analysis) {
        release_setup(run);
        return false;
    }
    // run->rule_state stays set as a plain pointer for lookups. From here on release_setup lets go
    // of the reference by freeing the analysis, not by releasing the state itself.
    run->analysis->rule_state = state;  // the reference passes to the analysis
    if (options) options->output_data = &run->analysis->output_data;

    bool messages = handlers && handlers->script_message;
    const pinnix_run_engine_hooks *hooks = pinnix_run_engines();
    void *chipotle_worker = pinnix_analyzer_worker(analyzer, PINNIX_RUNTIME_CHIPOTLE);
    // A disabled engine, a missing worker or a missing hook just leaves the context null. Only a
    // begin hook that returns null fails the set-up.
    if (pinnix_run_engine_on(run, PINNIX_ENGINE_CHIPOTLE) && chipotle_worker && hooks &&
        hooks->chipotle_begin) {
        run->chipotle_context = hooks->chipotle_begin(chipotle_worker, run, messages);
        if (!run->chipotle_context) {
            release_setup(run);
            return false;
        }
    }
    // Unlike the block above, this does not look at the engine mask: the context is made whenever
    // the hook exists.
    if (hooks && hooks->flexparse_begin) {
        run->flexparse_context =
            hooks->flexparse_begin(pinnix_analyzer_worker(analyzer, PINNIX_RUNTIME_FLEXPARSE), run, messages);
        if (!run->flexparse_context) {
            release_setup(run);
            return false;
        }
    }
    if (hooks && hooks->select_map)
        hooks->select_map(pinnix_analyzer_worker(analyzer, PINNIX_RUNTIME_CATALOG));

    // The pointer refers to storage inside the run itself, so a pinnix_run must not be copied or
    // moved after set-up.
    run->params = &run->params_storage;
    mime_parse_params_builtin(run->params);
    // hooks needs no null check here, because a non-null flexparse_context can only have come from
    // one of its hooks.
    if (run->flexparse_context && hooks->flexparse_params &&
        !hooks->flexparse_params(run->flexparse_context, run->params)) {
        release_setup(run);
        return false;
    }
    // A version the header split refuses would turn into a memory error later on.
    if (run->params->header_parse_version != 1 && run->params->header_parse_version != 2) {
        release_setup(run);
        return false;
    }
    return true;
}

void fail(pinnix_run *run, pinnix_analyze_disposition disposition) {
    // The first error wins. Callers can therefore report a general internal error on the way out
    // without hiding a more exact one set deeper down.
    if (run->disposition == PINNIX_ANALYZE_OK_COMPLETE) run->disposition = disposition;
}

// One handler call in its run state with its current item; a refusal sets
// PINNIX_ANALYZE_ERROR_HANDLER.
template <typename Call>
bool in_state(pinnix_run *run, pinnix_run_state state, void *item, Call call) {
    // State and item are set only around the call, because the run services use them to decide
    // whether they may act and on what.
    run->state = state;
    run->current_item = item;
    bool ok = call();
    run->state = PINNIX_RUN_STATE_NONE;
    run->current_item = nullptr;
    if (!ok) fail(run, PINNIX_ANALYZE_ERROR_HANDLER);
    return ok;
}

// Serves both the caller's envelope and one decoded from a header. Without a handler the bulk-list
// lookup is skipped and the step counts as passed.
bool call_envelope(pinnix_run *run, vq_ip *client) {
    if (!run->handlers || !run->handlers->envelope) return true;
    bool in_list = pinnix_rule_state_ip_in_bulk_list(run->rule_state, client);
    bool ok = in_state(run, PINNIX_RUN_STATE_ENVELOPE, nullptr,
                       [&] { return run->handlers->envelope(client, in_list, run->user, run); });
    // A stop-engine request from the envelope signature's report ends with this step.
    if (run->halted && run->halt_reason == PINNIX_HALT_STOP_ENGINE) run->halted = 0;
    return ok;
}

// Only narrows the view; the text itself is not touched. Both loops test the length before reading
// a character, so empty and all-blank input end with length 0. A space followed by "a\r\n" goes
// from length 4 to 3 in the first loop and to 1 in the second.
vq_string trimmed(vq_string s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (s.len && space(s.data[0])) {
        ++s.data;
        --s.len;
    }
    while (s.len && space(s.data[s.len - 1])) --s.len;
    return s;
}

// The value of the first header of that name; an empty name finds nothing.
bool header_value(const pinnix_analysis *analysis, const vq_string &name, vq_string *value) {
    // Setting the header name to an empty string thus turns the lookup off.
    if (name.len == 0 || !name.data) return false;
    uint64_t index = 0;
    if (!pinnix_header_array_find(&analysis->headers.headers, &name, 0, &index)) return false;
    *value = trimmed(analysis->headers.headers.items[index].value);
    // A header holding nothing but white space is treated as if it were absent.
    return value->len != 0;
}

bool text_into(pinnix_envelope *envelope, bool (*set)(pinnix_envelope *, const vq_string *),
               const char *text) {
    // An absent text is no error; the field stays as pinnix_envelope_new left it.
    if (!text) return true;
    vq_string view;
    vq_string_from_cstr(&view, text);
    return set(envelope, &view);
}

// The envelope of the envelope header; null when absent, undecodable or out of memory.
pinnix_envelope *envelope_from_header(const pinnix_run *run) {
    vq_string value;
    if (!header_value(run->analysis, run->settings.envelope_header, &value)) return nullptr;
    pinnix_envelope_data *data = nullptr;
    if (pinnix_envelope_data_decode(value, &data, false, nullptr) != PINNIX_ENVELOPE_OK || !data)
        return nullptr;
    vq_ip client;
    vq_ip_clear(&client);
    bool ok = false;
    // The family decides how the address bytes are read. Another family, or a missing address,
    // leaves ok false, and no envelope is made even if the other fields were decoded.
    if (data->family == VQ_AF_INET && data->address) {
        vq_ip_from_v4_bytes(static_cast<const pinnix_sockaddr_v4 *>(data->address)->address, &client);
        ok = true;
    } else if (data->family == VQ_AF_INET6 && data->address) {
        vq_ip_from_v6_bytes(static_cast<const pinnix_sockaddr_v6 *>(data->address)->address, &client);
        ok = true;
    }
    pinnix_envelope *envelope = ok ? pinnix_envelope_new() : nullptr;
    if (envelope) {
        ok = text_into(envelope, pinnix_envelope_set_host, data->host) &&
             text_into(envelope, pinnix_envelope_set_helo, data->helo) &&
             text_into(envelope, pinnix_envelope_set_from, data->mail_from) &&
             pinnix_envelope_set_ip(envelope, &client);
        if (ok && data->recipient_count) {
            // This array and the decoded strings it views are both freed before the function
            // returns, so the envelope must not keep pointers into either.
            vq_string *items = static_cast<vq_string *>(calloc(data->recipient_count, sizeof(vq_string)));
            ok = items != nullptr;
            if (ok) {
                for (uint32_t i = 0; i < data->recipient_count; ++i)
                    vq_string_from_cstr(&items[i], data->recipients[i] ? data->recipients[i] : "");
                vq_string_list list{items, data->recipient_count};
                ok = pinnix_envelope_set_recipients(envelope, &list);
                free(items);
            }
        }
        if (!ok) {
            pinnix_envelope_free(envelope);
            envelope = nullptr;
        }
    }
    // Reached on success and on failure once decoding has worked, so no path above may return
    // early without freeing data.
    pinnix_envelope_data_free(&data);
    return envelope;
}

// Whether an engine on in this run has a hook that reads entity runs.
bool entity_run_read(const pinnix_run *run) {
    // End hooks are left out of the test because they take no entity run; an engine with nothing
    // else does not cause one to be made.
    pinnix_run_record_array order = pinnix_run_order();
    for (uint64_t i = 0; i < order.count; ++i) {
        const pinnix_run_record *record = order.items[i];
        if (!(run->settings.engine_mask & record->engine->mask)) continue;
        pinnix_run_hooks hooks = pinnix_run_record_hooks(record);
        if (hooks.per_object || hooks.object_set || hooks.entity) return true;
    }
    return false;
}

// Engine inputs of one entity; false when a hook failed (the disposition is set).
bool pinnix_run_entity(pinnix_run *run, pinnix_entity *entity) {
    run->current_entity = entity;
    // counters[1] restarts for each entity and counters[2] for each engine. counters[0] belongs to
    // the whole run and is left alone.
    run->counters[1] = 0;
    run->counters[2] = 0;
    pinnix_engine_data *fdata = pinnix_rule_state_engine_data(run->rule_state, PINNIX_RUNTIME_FLEXPROC);
    const flexproc_state *fstate = fdata ? static_cast<const flexproc_state *>(fdata->data) : nullptr;
    // A run nothing reads is not made; experimental mode keeps every run for the dump.
    if (fstate && !run->settings.experimental_mode && !entity_run_read(run)) return true;
    pinnix_analyze_options *o = run->options;
    flexproc_entity_run *er = nullptr;
    // Without options the run flag is 1, the same value pinnix_analyze_options_init sets.
    flexproc_result rc =
        flexproc_entity_run_create(fstate, entity, o ? o->context : nullptr, o ? o->cvt_data : nullptr,
                                   o ? o->run_flag : 1, run->params, &er);
    if (rc != FLEXPROC_OK || !er) {
        fail(run, rc == FLEXPROC_NO_MEMORY ? PINNIX_ANALYZE_ERROR_MEMORY : PINNIX_ANALYZE_ERROR_INTERNAL);
        return false;
    }
    if (entity->kind == PINNIX_ENTITY_HEADERS && run->analysis->trace_header.data)
        flexproc_entity_run_set_trace_header(er, &run->analysis->trace_header);

    bool ok = true;
    pinnix_run_record_array order = pinnix_run_order();
    // A halt that is still set here is one for the whole analysis, because a stop-engine halt is
    // cleared at the end of the engine's turn.
    for (uint64_t i = 0; i < order.count && ok && !run->halted; ++i) {
        const pinnix_run_record *record = order.items[i];
        if (!(run->settings.engine_mask & record->engine->mask)) continue;
        run->counters[2] = 0;
        run->current_engine = record->engine;
        pinnix_run_hooks hooks = pinnix_run_record_hooks(record);
        // The object list is built only for engines that read it. The hooks then run in a fixed
        // order: object_set, per_object for each object, entity.
        if (hooks.per_object || hooks.object_set) {
            pinnix_object *inline_items[k_inline_objects];
            flexproc_object_list list{inline_items, 0, k_inline_objects};
            flexproc_result r = flexproc_engine_objects(er, record->engine->id, &list);
            if (r != FLEXPROC_OK) {
                fail(run,
                     r == FLEXPROC_NO_MEMORY ? PINNIX_ANALYZE_ERROR_MEMORY : PINNIX_ANALYZE_ERROR_INTERNAL);
                flexproc_engine_objects_free(&list, inline_items);
                ok = false;
                break;
            }
            if (hooks.object_set) ok = hooks.object_set(run, pinnix_object_list{list.items, list.count});
            if (hooks.per_object) {
                for (uint64_t k = 0; k < list.count && ok && !run->halted; ++k)
                    ok = hooks.per_object(run, list.items[k]);
            }
            flexproc_engine_objects_free(&list, inline_items);
        }
        if (ok && !run->halted && hooks.entity) ok = hooks.entity(run, er);
        if (!ok) break;
        // A stop-engine request has done its work once this engine's remaining hooks were skipped.
        // Clearing it lets the next engine run; a halt of the analysis stays set and ends the
        // loop.
        if (run->halted && run->halt_reason == PINNIX_HALT_STOP_ENGINE) run->halted = 0;
    }
    run->current_engine = nullptr;

    pinnix_analysis *a = run->analysis;
    // The entity run has one owner afterwards: the analysis, if experimental mode has an empty
    // slot for this index, and otherwise it is freed here. The hooks are finished with it by then.
    if (run->settings.experimental_mode && a->kept_runs && entity->index < a->kept_run_count &&
        !a->kept_runs[entity->index]) {
        a->kept_runs[entity->index] = er;
    } else {
        flexproc_entity_run_free(er);
    }
    // Only a fallback: if the object list ran out of memory, the memory error set above stays.
    if (!ok) fail(run, PINNIX_ANALYZE_ERROR_INTERNAL);
    return ok;
}

bool pinnix_run_end(pinnix_run *run) {
    run->current_entity = nullptr;
    run->counters[1] = 0;
    // Halting is not a failure, so this returns true; pinnix_analyze sees the flag and reports the
    // halt.
    if (run->halted) return true;
    bool ok = true;
    pinnix_run_record_array order = pinnix_run_order();
    for (uint64_t i = 0; i < order.count && ok; ++i) {
        const pinnix_run_record *record = order.items[i];
        if (!(run->settings.engine_mask & record->engine->mask)) continue;
        pinnix_run_hooks hooks = pinnix_run_record_hooks(record);
        if (!hooks.end) continue;
        run->counters[2] = 0;
        run->current_engine = record->engine;
        ok = hooks.end(run);
        run->current_engine = nullptr;
        if (run->halted) {
            // A stop-engine halt ends only this engine's end hook, while a halt of the analysis
            // skips the end hooks of the engines that follow.
            if (run->halt_reason != PINNIX_HALT_STOP_ENGINE) break;
            run->halted = 0;
        }
    }
    if (!ok) fail(run, PINNIX_ANALYZE_ERROR_INTERNAL);
    return ok;
}

// The steps after set-up; false means stop with the disposition set so far.
bool run_main(pinnix_run *run, const vq_string *message, pinnix_envelope *envelope) {
    pinnix_analysis *a = run->analysis;
    const pinnix_handler_table *h = run->handlers;

    // The analysis only borrows the caller's envelope; pinnix_run_destroy frees nothing but one
    // the run decoded itself.
    a->envelope = envelope;
    if (envelope && envelope->client.kind != VQ_IP_NONE && !call_envelope(run, &envelope->client))
        return false;

    a->content = *message;
    pinnix_header_list list;
    pinnix_header_list_init(&list);
    // The header storage an earlier message left is filled again.
    list.items = a->spare_headers;
    list.capacity = a->spare_header_capacity;
    // The storage now belongs to the local list. If the analysis still pointed to it, the free on
    // a failed parse would leave a dangling pointer there.
    a->spare_headers = nullptr;
    a->spare_header_capacity = 0;
    vq_string raw{message->data, 0};
    const char *body_start = message->data;
    if (!pinnix_header_block_parse(message, run->params, &list, &raw, &body_start)) {
        free(list.items);
        fail(run, PINNIX_ANALYZE_ERROR_MEMORY);
        return false;
    }

    // The record reaches the run services as the current item during the headers handler. Its
    // changed flag decides below whether the original header text can still be used.
    pinnix_header_record record{raw, body_start, &list, 0};
    if (h && h->headers && !in_state(run, PINNIX_RUN_STATE_HEADERS, &record, [&] {
            return h->headers(&list, run->user, run);
        })) {
        free(list.items);
        return false;
    }
    // A changed list no longer matches the message bytes, so the block gets newly built text,
    // owned by the analysis. The list has then served its purpose and its storage is freed whether
    // or not the rebuild worked.
    if (record.changed) {
        bool ok = pinnix_header_block_rebuild(&a->headers, &list, &a->owned_header_text);
        free(list.items);
        if (!ok) {
            fail(run, PINNIX_ANALYZE_ERROR_MEMORY);
            return false;
        }
        a->header_capacity = a->headers.headers.items ? a->headers.headers.count : 0;
    } else {
        a->header_capacity = list.capacity;
        if (list.count == 0) {
            // No header: the storage stays spare and the block holds none, as after a new split.
            a->spare_headers = list.items;
            a->spare_header_capacity = list.capacity;
            a->header_capacity = 0;
            list.items = nullptr;
            list.capacity = 0;
        }
        pinnix_header_block_take(&a->headers, &raw, &list);
    }

    const char *end = message->data + message->len;
    // The body is a view to the end of the message: with 100 bytes and a body starting at offset
    // 40 it is 60 long. A changed header list does not affect it.
    a->body = vq_string{body_start, static_cast<size_t>(end - body_start)};
    if (h && h->body) {
        // The pieces together give the whole message in its current form. The array is on the
        // stack, so the handler may use it only during the call.
        vq_string pieces_items[2];
        vq_string_list pieces{pieces_items, 1};
        if (record.changed) {
            // The blank line after the headers stays with the second piece.
            const char *rest = raw.data + raw.len;
            pieces_items[0] = a->headers.raw;
            // Starts at the end of the original header text, not at the body. For "A: 1\r\n\r\nhi"
            // with 6 bytes of header text, this piece is the 4 bytes "\r\nhi", while the body is
            // "hi".
            pieces_items[1] = vq_string{rest, static_cast<size_t>(end - rest)};
            pieces.count = 2;
        } else {
            pieces_items[0] = *message;
        }
        if (!in_state(run, PINNIX_RUN_STATE_BODY, nullptr,
                      [&] { return h->body(&a->headers, &a->body, &pieces, run->user, run); }))
            return false;
    }

    // Can only happen now, because the lookup reads the finished header block, including changes
    // by the headers handler. The envelope handler therefore runs after the body handler here, but
    // before the header split when the caller supplied an envelope.
    if (!envelope) {
        run->decoded_envelope = envelope_from_header(run);
        if (run->decoded_envelope) {
            a->envelope = run->decoded_envelope;
            if (run->decoded_envelope->client.kind != VQ_IP_NONE &&
                !call_envelope(run, &run->decoded_envelope->client))
                return false;
        }
    }

    // Input data given by the caller takes precedence. Otherwise options gets a pointer to a field
    // of this run, which pinnix_run_destroy has to clear again.
    if (run->options && !run->options->input_data) {
        vq_string value;
        if (header_value(a, run->settings.kv_data_header, &value)) {
            run->decoded_input = pinnix_kv_data_decode(value.data, value.len);
            if (run->decoded_input) run->options->input_data = &run->decoded_input;
        }
    }

    // The flag is set before the call, so the step is not started a second time in this run. It
    // needs header text and the splash engine switched on.
    if (!run->received_done && pinnix_run_engine_on(run, PINNIX_ENGINE_SPLASH) && a->headers.raw.len) {
        run->received_done = 1;
        bool ok = pinnix_run_received_step(run, &a->headers.raw);
        if (run->halted && run->halt_reason == PINNIX_HALT_STOP_ENGINE) run->halted = 0;
        if (!ok) {
            fail(run, PINNIX_ANALYZE_ERROR_INTERNAL);
            return false;
        }
    }
    // Without a known client address the handler is still called, with null as the address.
    vq_ip *client = a->client_ip.kind != VQ_IP_NONE ? &a->client_ip : nullptr;
    if (h && h->client && !in_state(run, PINNIX_RUN_STATE_CLIENT, nullptr, [&] {
            return h->client(client, a->client_signature, run->user, run);
        }))
        return false;
    // The first check for a halt of the whole analysis. One requested in the envelope, headers or
    // body handler still lets the steps up to this point be called, but no MIME tree is built.
    if (run->halted) return false;

    pinnix_mime_tree *tree = nullptr;
    pinnix_mime_tree *spare = a->spare_tree;
    // The spare tree is handed to the parser for reuse, so the analysis must not go on naming it
    // as spare.
    a->spare_tree = nullptr;
    if (!pinnix_mime_parse(&a->headers, &a->body, run->params, &tree, spare)) {
        fail(run, PINNIX_ANALYZE_ERROR_INTERNAL);
        return false;
    }
    a->mime_tree = tree;
    a->mime_root = pinnix_mime_tree_root(tree);
    // Needs both the header block and the MIME root, so it has to follow the parse.
    if (!pinnix_entities_rebuild(&a->entity_list, &a->arena, &a->headers, a->mime_root)) {
        fail(run, PINNIX_ANALYZE_ERROR_MEMORY);
        return false;
    }
    pinnix_analysis_prepare_entities(a, run->settings.experimental_mode != 0);

    // The handler sees each entity before the engines do, and a halt it asks for keeps them from
    // running on that entity. Returning false on a halt sets no error.
    for (uint64_t i = 0; i < a->entity_count; ++i) {
        pinnix_entity *entity = &a->entities[i];
        if (h && h->entity && !in_state(run, PINNIX_RUN_STATE_ENTITY, nullptr, [&] {
                return h->entity(entity, run->user, run);
            }))
            return false;
        if (run->halted) return false;
        if (!pinnix_run_entity(run, entity)) return false;
        if (run->halted) return false;
    }
    run->current_entity = nullptr;
    // A last call with a null entity tells the handler that the entities are done, before the end
    // hooks run.
    if (h && h->entity &&
        !in_state(run, PINNIX_RUN_STATE_ENTITY, nullptr, [&] { return h->entity(nullptr, run->user, run); }))
        return false;
    if (run->halted) return false;
    return pinnix_run_end(run);
}

void pinnix_run_destroy(pinnix_run *run, pinnix_analysis **out) {
    pinnix_analysis *a = run->analysis;
    // Clearing the field hands ownership to the caller; without an out pointer release_setup frees
    // the analysis.
    if (out) {
        *out = a;
        run->analysis = nullptr;
    }
    if (run->decoded_envelope) {
        // The decoded envelope is freed with the run, so an analysis that outlives it must not
        // point to it. An envelope supplied by the caller stays linked.
        if (a && a->envelope == run->decoded_envelope) a->envelope = nullptr;
        pinnix_envelope_free(run->decoded_envelope);
        run->decoded_envelope = nullptr;
    }
    if (run->decoded_input) {
        pinnix_kv_data_free(run->decoded_input);
        run->decoded_input = nullptr;
        // The pointer led into the run, which is about to go out of scope. Input data supplied by
        // the caller never gets here, since nothing is decoded in that case.
        if (run->options) run->options->input_data = nullptr;
    }
    // The rule-state reference belongs to the analysis now; only the analysis releases it.
    run->rule_state = nullptr;
    release_setup(run);
}

}  // namespace

void pinnix_analyze_options_init(pinnix_analyze_options *options) {
    if (!options) return;
    *options = pinnix_analyze_options{};
    options->run_flag = 1;
}

pinnix_analyze_disposition pinnix_analyze(pinnix_analyzer *analyzer, const vq_string *message,
                                          pinnix_envelope *envelope, pinnix_analyze_options *options,
                                          const pinnix_setting_overrides *overrides,
                                          const pinnix_handler_table *handlers, void *user,
                                          pinnix_analysis **analysis_out) {
    // Cleared first, so that the early returns below leave the caller with null.
    if (analysis_out) *analysis_out = nullptr;
    if (!analyzer || !analyzer->instance || !message || (!message->data && message->len))
        return PINNIX_ANALYZE_ERROR_ARGUMENT;
    vq_string text = *message;
    // An empty message may come with a null pointer. The literal gives the later steps a real
    // address to compute from, and it outlives the analysis that keeps views of it.
    if (!text.data) text.data = "";
    pinnix_run run;
    // Every set-up failure gives the same disposition, whether an override was refused or memory
    // ran out.
    if (!pinnix_run_init(&run, analyzer, options, overrides, handlers, user))
        return PINNIX_ANALYZE_ERROR_INTERNAL;
    // Put back at the end instead of null, so an analysis already active on this thread would get
    // its pointer back.
    pinnix_run *previous = t_run;
    t_run = &run;
    // The return value is not needed: halted and disposition already hold the outcome.
    run_main(&run, &text, envelope);
    if (run.halted) {
        // An error recorded before or after the halt request takes precedence over the halted
        // result.
        if (run.disposition == PINNIX_ANALYZE_OK_COMPLETE) run.disposition = PINNIX_ANALYZE_OK_HALTED;
        run.halted = 0;
    }
    pinnix_analyze_disposition disposition = run.disposition;
    pinnix_run_destroy(&run, analysis_out);
    t_run = previous;
    return disposition;
}

const char *pinnix_analyze_disposition_name(uint32_t disposition) {
    // Values 0 to 6 have a name; 7 and above give null instead of reading past the table.
    if (disposition >= sizeof(k_disposition_names) / sizeof(k_disposition_names[0])) return nullptr;
    return k_disposition_names[disposition];
}

pinnix_run *pinnix_run_current() {
    return t_run;
}

void pinnix_run_stop_engine(pinnix_run *run) {
    // Requests outside the report handler are ignored without notice.
    if (!run || run->state != PINNIX_RUN_STATE_REPORT) return;
    if (run->halted && run->halt_reason == PINNIX_HALT_ANALYSIS) return;  // never weakens a halt
    run->halted = 1;
    run->halt_reason = PINNIX_HALT_STOP_ENGINE;
}

void pinnix_run_halt(pinnix_run *run) {
    if (!run) return;
    // Replaces a pending stop-engine request, so the loops that clear that kind of halt leave this
    // one set.
    run->halted = 1;
    run->halt_reason = PINNIX_HALT_ANALYSIS;
}
