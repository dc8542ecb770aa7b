/*
 * Turns one line of name=value tokens back into a message record, and offers two exported calls
 * that hand out the score or a result built from it. analysis_header_parse cuts the line twice in
 * a private copy: the first pass gathers what decides acceptance, the second applies whitelist and
 * nc= tokens. Only an accepted line reaches the third walk, which reads the untouched header and
 * looks each hit up in the hot-set. That order carries data: the m= mask and po= flag may stand
 * anywhere in the line, yet must be known before hits and whitelist entries are judged. The
 * configuration stays pinned throughout.
 */
#include "scoring/header_parser.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "analysis/pinnix_context.h"
#include "analysis/pinnix_registry.h"
#include "analysis/pinnix_run.h"
#include "config/cfg_pin.h"
#include "foundation/vq_kvtok.h"
#include "foundation/vq_strbuf.h"
#include "foundation/vq_string.h"
#include "host/host_log.h"
#include "include/tarvik.h"
#include "scoring/header_writer.h"
#include "scoring/hotset/hotset_db.h"
#include "scoring/hotset/sigstore.h"
#include "scoring/msg_stats.h"
#include "scoring/result.h"
#include "scoring/road.h"
#include "scoring/scoring_services.h"
#include "scoring/thread_state.h"

namespace {

// The API counter of analysis header parses.
constexpr uint32_t k_counter_analysis_parse = 28;

// Separators of the signature walk, which cuts the line itself, so a tab, CR or LF ends a token
// there just as a blank does.
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The score method goes into a 32-bit field: a value beyond it does not parse.
bool parse_signed(const char *text, int32_t *out) {
    const char *end = text + std::strlen(text);
    // from_chars takes a minus sign but neither a plus nor leading blanks: "-1" parses and is
    // refused later for a "2.4" line, while "+1", "1x" and "2147483648" fail here.
    auto r = std::from_chars(text, end, *out);
    return r.ec == std::errc() && r.ptr == end && text != end;
}

bool parse_decimal_u32(const char *first, const char *last, uint32_t *out) {
    // An empty range or more than 19 digits is refused before any conversion; 19 digits always fit
    // the 64-bit value.
    if (first == last || last - first > 19) return false;
    uint64_t v = 0;
    auto r = std::from_chars(first, last, v);
    // The wide value makes the range test plain: 4294967295 passes, 4294967296 does not. *out is
    // written only on success.
    if (r.ec != std::errc() || r.ptr != last || v > UINT32_MAX) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// What the first pass learns before the line is accepted. version is a malloc'd copy owned by this
// struct's user, who must free it or pass it on.
struct FirstPass {
    char *version = nullptr;
    bool complete = false;
    bool truncated = false;
    bool have_mode = false;
    int32_t mode = -1;
    bool overridable = false;
};

// Gathers the fields that decide acceptance. A repeated name overwrites the earlier one, but an
// unaccepted v= or unreadable sm= leaves the earlier value standing. engine_mask goes straight
// into the record, so it changes even when the line is refused afterwards.
void first_pass(char *text, VQ_Tarv_MsgStats *record, FirstPass *out) {
    char *cursor = text;
    char *name = nullptr, *value = nullptr;
    while (vq_next_assignment(&cursor, &name, &value, '=', ' ', nullptr)) {
        // An empty piece (two blanks in a row) is a pair without name as well.
        if (!name || !*name || !value || !*value) {
            log_message_ctx(HOST_LOG_WARNING, "CORE", 2011, record,
                            "Malformed token in analysis header, skipping");
            continue;
        }
        if (std::strcmp(name, "v") == 0) {
            // An unaccepted version is not stored, so the parse later ends in the version mismatch
            // branch.
            if (analysis_version_accepted(value)) {
                char *copy = strdup(value);
                if (copy) {
                    // Frees the copy of an earlier v= token. It happens only after strdup
                    // succeeded, so a failed copy keeps the former version.
                    std::free(out->version);
                    out->version = copy;
                }
            }
        } else if (std::strcmp(name, "c") == 0) {
            // Only the exact text "1" counts; a later "c=0" clears the flag again.
            out->complete = std::strcmp(value, "1") == 0;
        } else if (std::strcmp(name, "tr") == 0) {
            out->truncated = std::strcmp(value, "1") == 0;
        } else if (std::strcmp(name, "sm") == 0) {
            int32_t mode = 0;
            if (parse_signed(value, &mode)) {
                out->have_mode = true;
                out->mode = mode;
            } else {
                log_message_ctx(HOST_LOG_WARNING, "CORE", 2012, record,
                                "Cannot parse score method out of analysis string");
            }
        } else if (std::strcmp(name, "m") == 0) {
            uint64_t mask = 0;
            const char *end = value + std::strlen(value);
            auto r = std::from_chars(value, end, mask, 16);
            // Hex without a prefix: "m=0000001F" gives 31. Text that does not start with a hex
            // digit gives 0, which is passed on to the mask test of every hit.
            record->engine_mask = r.ec == std::errc() ? mask : 0;
        } else if (std::strcmp(name, "po") == 0) {
            out->overridable = std::strcmp(value, "1") == 0;
        }
    }
}

// KIND:N of "wl" (local) or "awl" (backend).
void whitelist_field(const char *value, bool backend, VQ_Tarv_MsgStats *r) {
    // The first colon splits the value: "KIND:7" has kind "KIND" and number 7. An empty kind or a
    // number that does not fit 32 bits is logged and changes no counter.
    const char *colon = std::strchr(value, ':');
    uint32_t number = 0;
    if (!colon || colon == value || !parse_decimal_u32(colon + 1, colon + std::strlen(colon), &number)) {
        log_message_ctx(HOST_LOG_WARNING, "CORE", 2016, r,
                        "Malformed whitelist specification '%s' in analysis header, skipping", value);
        return;
    }
    // A view by length, because the colon is still in the text and no NUL ends the kind.
    const vq_string kind{value, static_cast<size_t>(colon - value)};
    for (const msgstats_whitelist_field &f : MSGSTATS_WHITELIST_FIELDS) {
        // The same kind text may be listed for both sides, so the backend flag has to match too.
        if (f.backend != backend || !vq_string_equal_cstr(&kind, f.kind)) continue;
        // Each token raises the hit count, while the entry keeps only the latest number: "wl=K:3
        // wl=K:9" leaves two hits and entry 9.
        ++(r->*f.hits);
        r->*f.entry = number;
        return;
    }
    log_message_ctx(HOST_LOG_WARNING, "CORE", 2017, r,
                    "Malformed whitelist specification '%s' in analysis header, skipping", value);
}

// Applies the tokens that set a verdict by themselves. It takes overridable as an argument because
// po=1 may follow the whitelist token it concerns.
void second_pass(char *text, bool overridable, VQ_Tarv_MsgStats *record) {
    char *cursor = text;
    char *name = nullptr, *value = nullptr;
    while (vq_next_assignment(&cursor, &name, &value, '=', ' ', nullptr)) {
        if (!name || !*name || !value || !*value) continue;  // logged by the first pass
        bool local = std::strcmp(name, "wl") == 0;
        if (local || std::strcmp(name, "awl") == 0) {
            // The score and flag are set before the specification is parsed, so they do not depend
            // on whether its kind is known.
            record->score = 0;
            // An overridable entry lets a virus hit of the line score, as the whitelist check does.
            if (overridable)
                record->overridable_whitelist = 1;
            else
                record->final = 1;
            whitelist_field(value, !local, record);
        } else if (std::strcmp(name, "nc") == 0 && std::strcmp(value, "1") == 0 && !record->final) {
            // With a final whitelist entry the score ends at 0 in either order: nc=1 after wl= is
            // skipped by the final test, and wl= after nc=1 turns the 100 back into 0.
            record->score = 100;
            record->final = 1;
            record->empty_spam = 1;
        }
    }
}

void replace_context(const char *value, size_t length, VQ_Tarv_MsgStats *record) {
    // The new set is built first, so without memory the record keeps its old one. A later cx=
    // token replaces the set rather than adding to it.
    pinnix_context_set *set = pinnix_context_set_new();
    if (!set) return;
    const char *p = value, *end = value + length;
    for (;;) {
        const char *colon = static_cast<const char *>(std::memchr(p, ':', static_cast<size_t>(end - p)));
        if (!colon) colon = end;
        vq_string item{p, static_cast<size_t>(colon - p)};
        // Empty pieces are passed over: "a::b" yields a and b. After a trailing colon the
        // remaining length is 0, memchr finds nothing and the loop ends.
        if (item.len) pinnix_context_set_add(set, &item);
        if (colon == end) break;
        p = colon + 1;
    }
    pinnix_context_set_free(record->context_set);
    record->context_set = set;
}

void content_category(const char *value, size_t length, pinnix_analyzer *analyzer, VQ_Tarv_MsgStats *record) {
    vq_string text{value, length}, copy;
    // The list owns the copied bytes once the push succeeds; otherwise they are freed here.
    if (vq_string_dup_cstr(&text, &copy) && !vq_string_list_push(&record->cc_full_abbreviations, &copy))
        std::free(const_cast<char *>(copy.data));
    char *full = nullptr;
    // Without a thread state the name is not resolved; the line still parses.
    if (!analyzer || !pinnix_analyzer_resolve_content_category(analyzer, &text, &full) || !full) return;
    vq_string full_name{full, std::strlen(full)};
    // Ownership of the resolved name moves to the list in the same way. Unresolved abbreviations
    // add no name, so the two lists can differ in length and must not be paired by index.
    if (!vq_string_list_push(&record->cc_full_names, &full_name)) std::free(full);
}

// Reads HASH:TYPE with an optional :TEXT and further fields. p= and a= tokens are treated alike:
// the lookup here, not the letter, decides whether the hit is scored.
void hit_token(const char *value, size_t length, analysis_context *c) {
    VQ_Tarv_MsgStats *r = c->record;
    const char *end = value + length;
    const char *colon = static_cast<const char *>(std::memchr(value, ':', length));
    const char *type_end =
        colon ? static_cast<const char *>(std::memchr(colon + 1, ':', static_cast<size_t>(end - colon - 1)))
              : nullptr;
    // Without a second colon the type runs to the end of the token.
    if (!type_end) type_end = end;
    uint32_t type = 0;
    if (!colon || !parse_decimal_u32(colon + 1, type_end, &type)) {
        log_message_ctx(HOST_LOG_WARNING, "CORE", 2486, r,
                        "Malformed signature specification in analysis header, skipping");
        return;
    }
    // Sender address tokens are no engine hits. Their text is gathered unparsed, each with "a=" in
    // front and a blank between them, the form the header writer emits as it stands.
    if (type == MSGSTATS_SENDER_IPV4 || type == MSGSTATS_SENDER_IPV6) {
        if (r->sender_ip_text) {
            if (r->sender_ip_text->len) vq_strbuilder_append(r->sender_ip_text, " ", 1);
            vq_strbuilder_append(r->sender_ip_text, "a=", 2);
            vq_strbuilder_append(r->sender_ip_text, value, length);
        }
        return;
    }
    // A hit counts only if its engine is registered, in the line's own mask and in the configured
    // mask; without a configuration none counts.
    if (!pinnix_engine_by_id(type) || !msgstats_engine_in_mask(r->engine_mask, type) || !c->config ||
        !msgstats_engine_in_mask(c->config->supported_engines_mask, type))
        return;
    vq_string hash{value, static_cast<size_t>(colon - value)};
    vq_string extra{};
    if (type_end < end) {
        const char *text = type_end + 1;
        const char *text_end =
            static_cast<const char *>(std::memchr(text, ':', static_cast<size_t>(end - text)));
        // The text stops at the next colon, so "H:5:rule:c=7,2" gives "rule" and "H:5::c=7,2"
        // gives an empty text.
        extra = {text, static_cast<size_t>((text_end ? text_end : end) - text)};
    }
    pinnix_signature signature;
    pinnix_signature_init(&signature, type, &hash, nullptr, &extra);
    hotset_verdict_t verdict{};
    pinnix_signature_disposition d{};
    if (c->store && hotset_lookup(c->store, type, hash.data, hash.len, &verdict)) {
        d = road_disposition(verdict);
        // The pointer refers to a local, so the signature must not be used beyond this call. A
        // null verdict marks the hit as unscored.
        signature.verdict = &d;
    }
    // Looks for duplicates only in the list the hit would join, so a token repeated in the line is
    // recorded once.
    bool seen = signature.verdict ? msgstats_has_hit(r->scored_hits, r->scored_hit_count, type, &hash)
                                  : msgstats_has_hit(r->unscored_hits, r->unscored_hit_count, type, &hash);
    if (!seen) msgstats_record_hit(&signature, c, nullptr);
}

// Walks the original text by pointer and length without writing to it. One store serves the whole
// line, so hits are judged against the same store even if a swap happens meanwhile.
void analysis_header_read_signatures(const char *text, VQ_Tarv_MsgStats *record) {
    hotset_store *store = hotset_acquire(hotset_db_global());
    ThreadStatePool *pool = thread_state_pool_global();
    thread_state_ref ref = thread_state_pool_acquire(pool);
    analysis_context c{};
    c.store = store;
    // The pointer is used without a pin of its own; the caller's pin covers it.
    c.config = cfg_current();
    c.record = record;
    c.analyzer = ref.state ? ref.state->analyzer : nullptr;

    const char *p = text;
    while (*p) {
        while (*p && is_blank(*p)) ++p;
        const char *word = p;
        while (*p && !is_blank(*p)) ++p;
        if (p == word) break;
        // The first '=' splits the token; later ones, as in "p=H:5::c=7,2", stay in the value.
        const char *eq = static_cast<const char *>(std::memchr(word, '=', static_cast<size_t>(p - word)));
        const char *name_end = eq;
        const char *value = eq ? eq + 1 : nullptr;
        while (name_end && name_end > word && is_blank(name_end[-1])) --name_end;
        while (value && value < p && is_blank(*value)) ++value;
        if (!eq || name_end == word || value == p) {
            log_message_ctx(HOST_LOG_WARNING, "CORE", 2485, record,
                            "Malformed token in analysis header, skipping");
            continue;
        }
        size_t name_len = static_cast<size_t>(name_end - word);
        size_t value_len = static_cast<size_t>(p - value);
        // Compares the whole name, so "c" does not match "cx". Names read by the other passes
        // match nothing here and are ignored without a log line.
        auto is = [&](const char *n) {
            return std::strlen(n) == name_len && std::memcmp(word, n, name_len) == 0;
        };
        if (is("cx"))
            replace_context(value, value_len, record);
        else if (is("cc"))
            content_category(value, value_len, c.analyzer, record);
        else if (is("b"))
            record->bulk_sender = value_len == 1 && *value == '1' ? 1 : 0;
        else if (is("p") || is("a"))
            hit_token(value, value_len, &c);
    }
    thread_state_pool_release(ref.pool, ref.state);
    hotset_release(store);
}

}  // namespace

int analysis_header_parse(const char *header, VQ_Tarv_MsgStats *record, char **version) {
    if (version) *version = nullptr;
    if (!header || !record) return 1;
    // From here on each way out has to leave the pin, including the one without memory.
    cfg_pin_enter();
    scoring_stats_counter_add(k_counter_analysis_parse, 1);
    // One copy serves both cutting passes, so the second cannot fail for memory after the
    // first succeeded.
    size_t size = std::strlen(header) + 1;
    char *text = static_cast<char *>(std::malloc(size));
    if (!text) {
        cfg_pin_leave();
        return 1;
    }
    std::memcpy(text, header, size);
    FirstPass first;
    first_pass(text, record, &first);
    int rc = 1;
    if (!first.complete || first.truncated) {
        log_message_ctx(HOST_LOG_WARNING, "CORE", 2013, record, "Incomplete analysis string");
    } else if (!first.version) {
        log_message_ctx(HOST_LOG_WARNING, "CORE", 2014, record,
                        "Analysis string version mismatch: expecting v=%s", "2.4");
    } else if (std::strcmp(first.version, "2.4") == 0 && (!first.have_mode || first.mode < 0)) {
        log_message_ctx(HOST_LOG_WARNING, "CORE", 2015, record,
                        "Score method (sm) not found in analysis string.");
    } else {
        // Only "2.4" lines carry their score method over; for older accepted versions the mode is
        // 0 even if sm= is present.
        record->mode = std::strcmp(first.version, "2.4") == 0 ? static_cast<uint32_t>(first.mode) : 0;
        record->complete = 1;
        // The first pass has cut up the copy, so the text is restored before the second one. The
        // signature walk then takes the header itself.
        std::memcpy(text, header, size);
        second_pass(text, first.overridable, record);
        analysis_header_read_signatures(header, record);
        rc = 0;
    }
    std::free(text);
    // The version copy goes to the caller only for an accepted line that asked for it; in the
    // other cases it is freed here.
    if (rc == 0 && version)
        *version = first.version;
    else
        std::free(first.version);
    cfg_pin_leave();
    return rc;
}

int VQ_Tarv_sig_to_ipv4(const char *signature, uint32_t *address, VQ_Tarv_MsgStats *record) {
    uint32_t host = 0;
    vq_string text{};
    if (signature) vq_string_from_cstr(&text, signature);
    // A null signature skips the decoder and is refused like an unreadable one.
    if (!signature || !sigstore_decode_ipv4(&text, &host)) {
        if (record)
            log_message_ctx(HOST_LOG_WARNING, "SIGNATURES", 2482, record,
                            "Could not convert signature %s, skipping", signature ? signature : "(null)");
        return 1;
    }
    // The decoder delivers host order: 0x01020304 is stored as the bytes 1, 2, 3, 4.
    if (address) *address = htonl(host);
    return 0;
}

TARVIK_API int VQ_Tarv_Score_Analysis(const char *header, int *score, int *category, int *subcategory,
                                      int *rescan) {
    cfg_pin_enter();
    VQ_Tarv_MsgStats record;
    msgstats_init(&record, nullptr, 0, nullptr);
    int rc = analysis_header_parse(header, &record, nullptr);
    // On refusal the outputs keep their former values, so callers must look at the return code
    // first.
    if (rc == 0) {
        if (score) *score = static_cast<int>(record.score);
        if (category) *category = static_cast<int>(record.category);
        if (subcategory) *subcategory = static_cast<int>(record.subcategory);
        if (rescan) *rescan = static_cast<int>(record.rescan);
    }
    msgstats_free(&record);
    cfg_pin_leave();
    return rc;
}

TARVIK_API int VQ_Tarv_ScoreAnalysisResult(const char *header, int *score, char **header_out,
                                           VQ_Tarv_Result **result) {
    // Held until the record is freed, so it spans the parse, the rewritten line and the result.
    // The nested calls enter and leave their own pins within it.
    cfg_pin_enter();
    VQ_Tarv_MsgStats record;
    msgstats_init(&record, nullptr, 0, nullptr);
    int rc = analysis_header_parse(header, &record, nullptr);
    if (rc == 0) {
        if (score) *score = static_cast<int>(record.score);
        // Writes the line anew from the record, with a fresh time and the current display
        // settings. It can be null when memory runs out although the return code is 0.
        if (header_out) *header_out = analysis_header_write(&record, 1);
        if (result) *result = result_build(&record);
    }
    msgstats_free(&record);
    cfg_pin_leave();
    return rc;
}
