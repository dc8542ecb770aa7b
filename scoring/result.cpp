/*
 * Turns a finished scoring record into a result object on the heap and answers the host's
 * questions about it. result_build fills two arrays, attributes and signatures, which grow by one
 * entry at a time through attr_add and sig_add, and then moves the record's output data across.
 * The query functions hand out deep copies of entries, so a caller's array stays usable after the
 * result is freed and must be released with the matching free function. Serializing and describing
 * attributes only read the result or the fixed name table. The same two free functions also tear
 * down the result's own arrays.
 */
#include "scoring/result.h"

#include <cstdlib>
#include <cstring>
#include <iterator>

#include "analysis/pinnix_context.h"
#include "analysis/pinnix_kv_data.h"
#include "analysis/pinnix_registry.h"
#include "config/cfg_pin.h"
#include "foundation/vq_safestr.h"
#include "foundation/vq_strbuf.h"
#include "host/host_adapters.h"
#include "scoring/hotset/hotset_db.h"
#include "scoring/msg_stats.h"

namespace {

// Indexed by attribute id minus one, so the order must follow the RESULT_ATTR numbers in result.h.
// Id 3, for example, reads index 2, "bulk sender". A new attribute needs a new number there and a
// name at the end here.
const char *const kAttributeNames[] = {
    "category:sub-category pair",
    "rescan",
    "bulk sender",
    "content category",
    "whitelist entry",
    "awl entry",
    "precedence order",
    "context attribute",
};
constexpr int kAttributeCount = static_cast<int>(std::size(kAttributeNames));

// Takes ownership of text in every case: it is stored in the new entry or freed on failure, so
// callers must not free it afterwards. A null text marks an attribute that carries only a number.
bool attr_add(VQ_Tarv_Result *r, int32_t id, int32_t number, char *text) {
    void *grown =
        realloc(r->attributes, (static_cast<size_t>(r->attribute_count) + 1) * sizeof(VQ_Tarv_Attribute));
    // When realloc fails the old array is still valid and still held by the result, so the count
    // stays as it was and only this attribute is lost.
    if (!grown) {
        free(text);
        return false;
    }
    r->attributes = static_cast<VQ_Tarv_Attribute *>(grown);
    r->attributes[r->attribute_count++] = VQ_Tarv_Attribute{id, number, text};
    return true;
}

void attr_add_text(VQ_Tarv_Result *r, int32_t id, const char *bytes, size_t n) {
    char *text = vq_strndup(bytes, n);
    if (text) attr_add(r, id, 0, text);
}

// Adds a record with its own copies of name and text, or adds nothing. Names are cut to
// MSGSTATS_NAME_SIZE - 1 bytes and texts to MSGSTATS_TEXT_SIZE - 1.
void sig_add(VQ_Tarv_Result *r, int32_t type, const char *name, size_t name_len, uint8_t scored,
             int32_t category, int32_t subcategory, const char *text) {
    char *n = vq_strndup(name, name_len < MSGSTATS_NAME_SIZE - 1 ? name_len : MSGSTATS_NAME_SIZE - 1);
    char *t = text ? vq_strndup(text, strnlen(text, MSGSTATS_TEXT_SIZE - 1)) : nullptr;
    // The array grows only once the needed copies exist. A null t counts as a failure only when a
    // text was given, since a record without text is valid.
    void *grown = n && (t || !text) ? realloc(r->signatures, (static_cast<size_t>(r->signature_count) + 1) *
                                                                 sizeof(VQ_Tarv_Signature))
                                    : nullptr;
    if (!grown) {
        free(n);
        free(t);
        return;
    }
    r->signatures = static_cast<VQ_Tarv_Signature *>(grown);
    r->signatures[r->signature_count++] = VQ_Tarv_Signature{type, n, scored, category, subcategory, t};
}

// The bounded length keeps the read inside the hit's name field even when no terminator is found
// there.
void sig_add_hit(VQ_Tarv_Result *r, const msgstats_hit &hit, uint8_t scored) {
    sig_add(r, static_cast<int32_t>(hit.type), hit.name, strnlen(hit.name, MSGSTATS_NAME_SIZE), scored,
            static_cast<int32_t>(hit.category), static_cast<int32_t>(hit.subcategory), hit.text);
}

// "category:sub-category" from the table in force; a number the table lacks reads as unknown.
// A text that could not be written whole is left out.
void add_category_pair(VQ_Tarv_Result *r, const VQ_Tarv_MsgStats *record) {
    // The names appended below belong to this table, so it is held until their bytes are in the
    // builder.
    hotset_store *store = hotset_acquire(hotset_db_global());
    vq_strbuilder *b = vq_strbuilder_new(nullptr, 64);
    if (b) {
        int failed = 0;
        const hotset_category_t *c = hotset_category_by_number(store, record->category);
        if (c)
            failed |= vq_strbuilder_append(b, c->desc.name.data, c->desc.name.len);
        else
            failed |= vq_strbuilder_appendf(b, "unknown category %u", record->category);
        failed |= vq_strbuilder_append(b, ":", 1);
        // Subcategory 0 leaves nothing after the colon: category 9 missing from the table with
        // subcategory 0 gives "unknown category 9:".
        if (record->subcategory != 0) {
            const hotset_subcategory_t *s =
                hotset_subcategory_by_number(store, record->category, record->subcategory);
            if (s)
                failed |= vq_strbuilder_append(b, s->name.data, s->name.len);
            else
                failed |= vq_strbuilder_appendf(b, "unknown sub-category %u", record->subcategory);
        }
        char *text = vq_strbuilder_detach(b);
        if (text && !failed)
            attr_add(r, RESULT_ATTR_CATEGORY_PAIR, 0, text);
        else
            free(text);
    }
    hotset_release(store);
}

void add_whitelist(VQ_Tarv_Result *r, const VQ_Tarv_MsgStats *record) {
    // Each table row points at one hit counter and one entry number in the record. A row with hits
    // and entry 12 under kind "body" gives "body:12", filed under the AWL id when the row is
    // marked backend.
    for (const msgstats_whitelist_field &f : MSGSTATS_WHITELIST_FIELDS) {
        if (record->*f.hits == 0) continue;
        char text[32];  // "body:4294967295" in full
        vq_snprintf(text, sizeof text, "%s:%u", f.kind, record->*f.entry);
        attr_add_text(r, f.backend ? RESULT_ATTR_AWL_ENTRY : RESULT_ATTR_WHITELIST_ENTRY, text, strlen(text));
    }
}

// Texts are shown only where the analysis header would show them.
bool text_shown(const VQ_Tarv_Signature &s, const cfg_table_t *t) {
    // The result keeps every text it was given; hiding happens here, at query time, by the
    // configuration then in force. With no configuration, or for another engine, the text is
    // withheld.
    if (!t) return false;
    if (s.type == PINNIX_ENGINE_RELISH) return t->show_relish_names != 0;
    if (s.type == PINNIX_ENGINE_CHIPOTLE) return t->show_chipotle_names != 0;
    return false;
}

// Copies of the records that pass (all when scored < 0).
void query_signatures(const VQ_Tarv_Result *result, int scored, VQ_Tarv_Signature **records,
                      unsigned *count) {
    // The outputs are cleared first, so each early return and a failed allocation leave the caller
    // with null and 0.
    if (records) *records = nullptr;
    if (count) *count = 0;
    if (!result || !records || !count || result->signature_count == 0) return;
    // The pin covers the loop below, because text_shown reads the table for each copied record.
    cfg_pin_enter();
    const cfg_table_t *t = cfg_current();
    // Counts first, then fills an array of exactly that size. The two loops must apply the same
    // test, or k would run past n or leave empty entries at the end.
    size_t n = 0;
    for (uint32_t i = 0; i < result->signature_count; ++i)
        if (scored < 0 || result->signatures[i].scored == scored) ++n;
    VQ_Tarv_Signature *out =
        n ? static_cast<VQ_Tarv_Signature *>(calloc(n, sizeof(VQ_Tarv_Signature))) : nullptr;
    if (out) {
        size_t k = 0;
        for (uint32_t i = 0; i < result->signature_count; ++i) {
            const VQ_Tarv_Signature &s = result->signatures[i];
            if (scored >= 0 && s.scored != scored) continue;
            VQ_Tarv_Signature &c = out[k++];
            // The plain copy brings over the result's own pointers, so both strings must be
            // replaced at once; otherwise the caller's free would release memory the result still
            // uses. If a duplicate fails, that field is null and the record is still returned.
            c = s;
            c.name = s.name ? vq_strdup(s.name) : nullptr;
            c.text = s.text && text_shown(s, t) ? vq_strdup(s.text) : nullptr;
        }
        *records = out;
        *count = static_cast<unsigned>(n);
    }
    cfg_pin_leave();
}

// Works like query_signatures, but needs no configuration since attribute texts are not filtered.
// The id is ignored when all is set.
void query_attributes(const VQ_Tarv_Result *result, int id, bool all, VQ_Tarv_Attribute **values,
                      unsigned *count) {
    if (values) *values = nullptr;
    if (count) *count = 0;
    if (!result || !values || !count) return;
    size_t n = 0;
    for (uint32_t i = 0; i < result->attribute_count; ++i)
        if (all || result->attributes[i].id == id) ++n;
    if (!n) return;
    auto *out = static_cast<VQ_Tarv_Attribute *>(calloc(n, sizeof(VQ_Tarv_Attribute)));
    if (!out) return;
    size_t k = 0;
    for (uint32_t i = 0; i < result->attribute_count; ++i) {
        const VQ_Tarv_Attribute &a = result->attributes[i];
        if (!all && a.id != id) continue;
        out[k] = a;
        out[k].text = a.text ? vq_strdup(a.text) : nullptr;
        ++k;
    }
    *values = out;
    *count = static_cast<unsigned>(n);
}

// Non-zero when an append failed.
int append_escaped(vq_strbuilder *b, const char *text) {
    // Each source character is examined once, so an ampersand written as part of a replacement is
    // not escaped again. The loop runs on after a failure and the caller discards the text.
    int failed = 0;
    for (const char *p = text; *p; ++p) {
        switch (*p) {
            case '&':
                failed |= vq_strbuilder_append_cstr(b, "&amp;");
                break;
            case '<':
                failed |= vq_strbuilder_append_cstr(b, "&lt;");
                break;
            case '>':
                failed |= vq_strbuilder_append_cstr(b, "&gt;");
                break;
            case '"':
                failed |= vq_strbuilder_append_cstr(b, "&quot;");
                break;
            case '\'':
                failed |= vq_strbuilder_append_cstr(b, "&apos;");
                break;
            default:
                failed |= vq_strbuilder_append(b, p, 1);
        }
    }
    return failed;
}

}  // namespace

// Attributes are added in a fixed order that hosts see in queries and in the serialized text. Null
// record or failed allocation gives null; the record is then untouched and keeps its output data.
VQ_Tarv_Result *result_build(VQ_Tarv_MsgStats *record) {
    if (!record) return nullptr;
    // Zeroed memory matters: the arrays start as null with count 0, which is what the first
    // realloc in attr_add and sig_add builds on.
    auto *r = static_cast<VQ_Tarv_Result *>(calloc(1, sizeof(VQ_Tarv_Result)));
    if (!r) return nullptr;
    cfg_pin_enter();
    const cfg_table_t *t = cfg_current();
    if (record->category != 0) add_category_pair(r, record);
    if (record->rescan) attr_add(r, RESULT_ATTR_RESCAN, 1, nullptr);
    if (record->bulk_sender) attr_add(r, RESULT_ATTR_BULK_SENDER, 1, nullptr);
    for (size_t i = 0; i < record->cc_full_names.count; ++i)
        attr_add_text(r, RESULT_ATTR_CONTENT_CATEGORY, record->cc_full_names.items[i].data,
                      record->cc_full_names.items[i].len);
    bool whitelisted = msgstats_any_whitelist_hit(record) != 0;
    if (whitelisted) add_whitelist(r, record);
    // Needs all three: the option is on, a whitelist entry was hit, and the category is 7. The
    // attribute then tells the host that the verdict outranked the whitelist.
    if (t && t->virus_overrides_whitelist && whitelisted && record->category == 7)
        attr_add(r, RESULT_ATTR_PRECEDENCE_ORDER, 1, nullptr);
    if (record->context_set)
        for (uint64_t i = 0; i < record->context_set->count; ++i)
            attr_add_text(r, RESULT_ATTR_CONTEXT_ATTRIBUTE, record->context_set->items[i].data,
                          record->context_set->items[i].len);

    // Signatures go in as unscored hits, then the sender address, then scored hits. The address is
    // filed as unscored with no category and no text.
    for (uint32_t i = 0; i < record->unscored_hit_count; ++i) sig_add_hit(r, record->unscored_hits[i], 0);
    if (record->sender_ip_signature && record->sender_ip_signature->len)
        sig_add(r, static_cast<int32_t>(record->sender_ip_type), record->sender_ip_signature->data,
                record->sender_ip_signature->len, 0, 0, 0, nullptr);
    for (uint32_t i = 0; i < record->scored_hit_count; ++i) sig_add_hit(r, record->scored_hits[i], 1);

    // Ownership moves: clearing the record's field leaves the result as the only one to free the
    // data.
    r->output_data = record->output_data;
    record->output_data = nullptr;
    cfg_pin_leave();
    return r;
}

void VQ_Tarv_Query_Result(const VQ_Tarv_Result *result, int id, VQ_Tarv_Attribute **values, unsigned *count) {
    query_attributes(result, id, false, values, count);
}

void VQ_Tarv_Query_All_Results(const VQ_Tarv_Result *result, VQ_Tarv_Attribute **values, unsigned *count) {
    query_attributes(result, 0, true, values, count);
}

// query_signatures takes a negative flag to mean every record, so a host value such as -1 has to
// be stopped here before it gets that meaning.
void VQ_Tarv_Query_Signatures41(const VQ_Tarv_Result *result, int scored, VQ_Tarv_Signature **records,
                                unsigned *count) {
    // A flag other than 0 and 1 matches no record.
    if (scored != 0 && scored != 1) {
        if (records) *records = nullptr;
        if (count) *count = 0;
        return;
    }
    query_signatures(result, scored, records, count);
}

void VQ_Tarv_Query_All_Signatures41(const VQ_Tarv_Result *result, VQ_Tarv_Signature **records,
                                    unsigned *count) {
    query_signatures(result, -1, records, count);
}

// Returns 2 when there is no output data and 0 once the items have been passed to the host,
// including when the set holds no items.
int VQ_Tarv_Query_Output_Data41(const VQ_Tarv_Result *result, void *kv) {
    if (!result || !result->output_data) return 2;
    const pinnix_kv_data *data = result->output_data;
    for (uint64_t i = 0; i < data->count; ++i) {
        const pinnix_kv_data_item &item = data->items[i];
        host_kv_add(kv, item.name, static_cast<const char *>(item.value), static_cast<uint32_t>(item.length));
    }
    return 0;
}

// A null result still yields a well-formed document with no attributes. The returned text is the
// caller's to free.
char *VQ_Tarv_Serialize_Result(const VQ_Tarv_Result *result) {
    vq_strbuilder *b = vq_strbuilder_new(nullptr, 256);
    if (!b) return nullptr;
    // Any failed append would leave a hole in the text: hand out nothing then.
    int failed = vq_strbuilder_append_cstr(b, "<vqae_results><vqae_result v=\"1\">");
    for (uint32_t i = 0; result && i < result->attribute_count && !failed; ++i) {
        const VQ_Tarv_Attribute &a = result->attributes[i];
        // The presence of text picks the form: with text the number is left empty, without it the
        // string is. A rescan attribute therefore comes out as id 2, an empty string and number 1.
        if (a.text) {
            failed |= vq_strbuilder_appendf(b, "<attr id=\"%d\" str=\"", a.id);
            failed |= append_escaped(b, a.text);
            failed |= vq_strbuilder_append_cstr(b, "\" num=\"\"/>");
        } else {
            failed |= vq_strbuilder_appendf(b, "<attr id=\"%d\" str=\"\" num=\"%d\"/>", a.id, a.number);
        }
    }
    if (!failed) failed = vq_strbuilder_append_cstr(b, "</vqae_result></vqae_results>");
    // Detaching comes before the failure check so that a partial text can be freed as well.
    char *text = vq_strbuilder_detach(b);
    if (failed) {
        free(text);
        return nullptr;
    }
    return text;
}

int VQ_Tarv_Supported_Attribute(int id) {
    return id >= 1 && id <= kAttributeCount ? 1 : 0;
}

// Hands out a malloc'd array holding 1 up to kAttributeCount, here 1 to 8. If it cannot be
// allocated, the outputs stay null and 0.
void VQ_Tarv_All_Supported_Attributes(int **ids, int *count) {
    if (ids) *ids = nullptr;
    if (count) *count = 0;
    if (!ids || !count) return;
    int *out = static_cast<int *>(malloc(kAttributeCount * sizeof(int)));
    if (!out) return;
    for (int i = 0; i < kAttributeCount; ++i) out[i] = i + 1;
    *ids = out;
    *count = kAttributeCount;
}

// Returns 1 and a copy the caller must free. On 0 the name pointer is not written, so callers
// should not read it then.
int VQ_Tarv_Describe_Attribute(int id, char **name) {
    if (!VQ_Tarv_Supported_Attribute(id) || !name) return 0;
    char *copy = vq_strdup(kAttributeNames[id - 1]);
    if (!copy) return 0;
    *name = copy;
    return 1;
}

// The count must be the one returned with the array, as it decides how many texts are freed before
// the array itself.
void VQ_Tarv_Free_Result_Values(VQ_Tarv_Attribute *values, unsigned count) {
    if (!values) return;
    for (unsigned i = 0; i < count; ++i) free(values[i].text);
    free(values);
}

void VQ_Tarv_Free_Result_Signatures41(VQ_Tarv_Signature *records, unsigned count) {
    if (!records) return;
    for (unsigned i = 0; i < count; ++i) {
        free(records[i].name);
        free(records[i].text);
    }
    free(records);
}

// The result's arrays have the same layout as the query copies, so the public free functions serve
// for both. Copies already handed out are separate and stay valid.
void VQ_Tarv_Free_Result(VQ_Tarv_Result *result) {
    if (!result) return;
    VQ_Tarv_Free_Result_Values(result->attributes, result->attribute_count);
    VQ_Tarv_Free_Result_Signatures41(result->signatures, result->signature_count);
    pinnix_kv_data_free(result->output_data);
    free(result);
}
