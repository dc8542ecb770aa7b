/*
 * Composes a record into one line from three buffers joined in fixed order: the head with the
 * fixed fields and hits, the tail with content categories, and the part to keep with nc= and the
 * whitelist fields. Each buffer remembers its first failed append, so a single test before joining
 * decides whether a line is returned. Trimming to the length limit drops whole tokens and flips
 * the tr digit in place. The version text every line carries comes from a static buffer that
 * analysis_cv_init must have filled beforehand.
 */
#include "scoring/header_writer.h"

#include <charconv>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "analysis/pinnix_context.h"
#include "analysis/pinnix_registry.h"
#include "config/cfg_encode.h"
#include "config/cfg_pin.h"
#include "foundation/vq_safestr.h"
#include "foundation/vq_strbuf.h"
#include "host/host_log.h"
#include "include/tarvik.h"
#include "scoring/checks/single_gene.h"
#include "scoring/msg_stats.h"

namespace {

constexpr int kCodeWhitelistEntry = 2003;
constexpr size_t kVersionPad = 2;

// Read without a lock by every write, so analysis_cv_init and analysis_cv_clear must not run
// beside writers.
char g_cv[ANALYSIS_CV_MAX + 1] = "";

// Compared as whole texts: "2.40" or " 2.4" is not accepted.
const char *const kAccepted[] = {"2.4", "2.3", "2.2", "2.1", "2.0", "1.1", "1.0"};

// An append target with a sticky failure: after one failed append the later ones do nothing, so
// callers need not test each step. It does not own the builder.
struct Line {
    vq_strbuilder *b;
    bool failed;

    void add(const char *bytes, size_t n) {
        if (!failed && vq_strbuilder_append(b, bytes, n) != 0) failed = true;
    }
    void add(const char *text) { add(text, strlen(text)); }
    void addf(const char *format, ...) VQ_PRINTF(2, 3);
    // A rule's or message's text cannot split or forge a token.
    void add_clean(const char *bytes, size_t n) {
        if (failed) return;
        // Remembered as an offset, not a pointer, since appending may move the data. Only the
        // bytes just added are cleaned, which leaves the separators before them intact.
        size_t start = b->len;
        add(bytes, n);
        if (failed) return;
        msgstats_clean_bytes(b->data + start, b->len - start);
    }
    // Reads at most MSGSTATS_TEXT_SIZE bytes, so a text filling its whole field needs no NUL.
    void add_clean(const char *text) { add_clean(text, strnlen(text, MSGSTATS_TEXT_SIZE)); }
};

void Line::addf(const char *format, ...) {
    if (failed) return;
    char buffer[128];
    va_list args;
    va_start(args, format);
    int n = vq_vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n < 0) {
        failed = true;
        return;
    }
    // The length comes from the buffer rather than from n, because a vsnprintf-style result may
    // exceed the buffer when the text was cut.
    add(buffer, strlen(buffer));
}

struct Settings {
    uint32_t show_relish, show_chipotle, include_metadata, virus_overrides, max_length;
};

// Writes one hit as NAME:TYPE[:TEXT][:c=CATEGORY,SUBCATEGORY]. Name "ab", type 5, category 7 and
// subcategory 2 give "ab:5:rule:c=7,2" with a text and "ab:5::c=7,2" without.
void add_hit(Line &line, const char *prefix, const msgstats_hit &hit, const Settings &s) {
    line.add(" ");
    line.add(prefix);
    line.add_clean(hit.name, strnlen(hit.name, MSGSTATS_NAME_SIZE));
    line.addf(":%u", hit.type);
    bool text = false;
    if (hit.type == PINNIX_ENGINE_RELISH && s.show_relish) text = true;
    // A hit whose source begins with "ERROR:" is written without its text.
    if (hit.type == PINNIX_ENGINE_CHIPOTLE && s.show_chipotle && strncmp(hit.source, "ERROR:", 6) != 0)
        text = true;
    if (text) {
        line.add(":");
        line.add_clean(hit.text);
    }
    if (s.include_metadata && hit.category != 0) {
        // Keeps the text's place empty, so the parser does not take the metadata for the text.
        if (!text) line.add(":");
        line.addf(":c=%d,%d", static_cast<int>(hit.category), static_cast<int>(hit.subcategory));
    }
}

// Cuts the token run text[0..*len) (each token begins with a blank, no blank inside) to at
// most limit bytes by dropping whole tokens from the end.
bool drop_tokens(const char *text, size_t *len, size_t limit) {
    if (*len <= limit) return false;
    // text[limit] is readable because the length exceeds the limit. For " cc=ab cc=cd" and limit 8
    // the search goes back to the blank at 6 and keeps " cc=ab"; limit 6 keeps the same, as a
    // blank right at the limit ends a whole token.
    size_t cut = limit;
    while (cut > 0 && text[cut] != ' ') --cut;
    *len = cut;
    return true;
}

}  // namespace

const char *analysis_api_version() {
    return "2.4";
}

int analysis_version_accepted(const char *text) {
    if (!text) return 0;
    for (const char *v : kAccepted)
        if (strcmp(text, v) == 0) return 1;
    return 0;
}

char *analysis_header_write_with(const VQ_Tarv_MsgStats *r, int with_whitelist, uint32_t show_relish,
                                 uint32_t show_chipotle, uint32_t include_metadata, uint32_t virus_overrides,
                                 uint32_t max_length, uint64_t now) {
    if (!r) return nullptr;
    const Settings s{show_relish, show_chipotle, include_metadata, virus_overrides, max_length};
    Line head{vq_strbuilder_new(nullptr, 512), false};
    Line tail{vq_strbuilder_new(nullptr, 128), false};
    Line keep{vq_strbuilder_new(nullptr, 128), false};
    auto release = [&] {
        vq_strbuilder_free(head.b);
        vq_strbuilder_free(tail.b);
        vq_strbuilder_free(keep.b);
    };
    if (!head.b || !tail.b || !keep.b) {
        release();
        return nullptr;
    }

    head.add("v=");
    head.add(analysis_api_version());
    head.add(" cv=");
    head.add(g_cv);
    head.addf(" c=%u sm=%u ", r->complete, r->mode);
    // Three bytes past the start of "tr=0" lies its digit, which is overwritten once it is known
    // whether tokens were dropped.
    size_t tr_digit = head.b->len + 3;
    head.addf("tr=0 ts=%llx", static_cast<unsigned long long>(now));
    // End of the part that token dropping may not touch; each later token starts with its own
    // blank.
    size_t first = head.b->len;

    // Tells the parser that the whitelist entry may be overruled, so it is written only when the
    // setting is on, a whitelist hit exists and the category is 7.
    if (s.virus_overrides && msgstats_any_whitelist_hit(r) && r->category == 7) head.add(" po=1");
    // A mask of all ones is left out. 0xFFFFFFFF still takes 8 digits, 0x100000000 takes 16.
    if (r->engine_mask != UINT64_MAX) {
        if (r->engine_mask <= UINT32_MAX)
            head.addf(" m=%08llX", static_cast<unsigned long long>(r->engine_mask));
        else
            head.addf(" m=%016llX", static_cast<unsigned long long>(r->engine_mask));
    }
    if (r->bulk_sender) head.add(" b=1");
    if (r->context_set && r->context_set->count) {
        head.add(" cx=");
        for (uint64_t i = 0; i < r->context_set->count; ++i) {
            if (i) head.add(":");
            head.add(r->context_set->items[i].data, r->context_set->items[i].len);
        }
    }
    // Scored hits come first and unscored ones last. As the head is cut from its end, unscored
    // hits are lost before sender addresses and scored hits.
    for (uint32_t i = 0; i < r->scored_hit_count; ++i) add_hit(head, "p=", r->scored_hits[i], s);
    if (r->sender_ip_text && r->sender_ip_text->len) {
        head.add(" ");
        // This text already contains its "a=" prefixes and inner blanks; only the leading blank is
        // added.
        head.add(r->sender_ip_text->data, r->sender_ip_text->len);
    }
    for (uint32_t i = 0; i < r->unscored_hit_count; ++i) add_hit(head, "a=", r->unscored_hits[i], s);

    for (size_t i = 0; i < r->cc_full_abbreviations.count; ++i) {
        tail.add(" cc=");
        tail.add_clean(r->cc_full_abbreviations.items[i].data, r->cc_full_abbreviations.items[i].len);
    }
    if (r->empty_spam) keep.add(" nc=1");
    if (with_whitelist) {
        for (const msgstats_whitelist_field &f : MSGSTATS_WHITELIST_FIELDS) {
            if (r->*f.hits == 0) continue;
            uint32_t entry = r->*f.entry;
            if (entry == 0)
                log_message_ctx(HOST_LOG_ERR, "CORE", kCodeWhitelistEntry, r,
                                "Whitelist entry not recorded for whitelisted message--using entry \"0\" in "
                                "analysis header");
            // A hit without a recorded entry is still written, with 0, so the reader learns of the
            // whitelisting.
            keep.addf(" %s=%s:%u", f.backend ? "awl" : "wl", f.kind, entry);
        }
    }
    if (head.failed || tail.failed || keep.failed) {
        release();
        return nullptr;
    }

    size_t head_len = head.b->len, tail_len = tail.b->len, keep_len = keep.b->len;
    bool dropped = false;
    size_t m = s.max_length;
    if (m && head_len + tail_len + keep_len > m) {
        // The first field always stays; the categories give way before the whitelist fields,
        // which only go when the limit could not even hold them (never at 512 or more).
        size_t room = m > first ? m - first : 0;
        if (keep_len > room) {
            dropped |= drop_tokens(keep.b->data, &keep_len, room);
            // Once even the kept fields have to be cut, no room is left for any category.
            tail_len = 0;
        } else {
            dropped |= drop_tokens(tail.b->data, &tail_len, room - keep_len);
        }
        size_t rest = tail_len + keep_len;
        if (head_len + rest > m) {
            // The head gets what the other two leave. cut lies below head_len here, so the byte
            // read at it exists.
            size_t cut = m > rest ? m - rest : 0;
            while (cut > first && head.b->data[cut] != ' ') --cut;
            if (cut < first) cut = first;
            head_len = cut;
            dropped = true;
        }
        // Takes effect when the limit is smaller than the fixed part itself, which is then cut at
        // the limit in mid-token.
        if (head_len + tail_len + keep_len > m) head_len = first < m ? first : m;
    }
    // Changing the digit keeps the length. The test skips it when the cut came before the digit.
    if (dropped && tr_digit < head_len) head.b->data[tr_digit] = '1';

    size_t total = head_len + tail_len + keep_len;
    char *out = static_cast<char *>(malloc(total + 1));
    if (out) {
        memcpy(out, head.b->data, head_len);
        if (tail_len) memcpy(out + head_len, tail.b->data, tail_len);
        if (keep_len) memcpy(out + head_len + tail_len, keep.b->data, keep_len);
        out[total] = '\0';
    }
    release();
    return out;
}

char *analysis_header_write(const VQ_Tarv_MsgStats *record, int with_whitelist) {
    // The pin keeps the table valid while its fields are read.
    cfg_pin_enter();
    const cfg_table_t *t = cfg_current();
    char *line = analysis_header_write_with(record, with_whitelist, t ? t->show_relish_names : 0,
                                            t ? t->show_chipotle_names : 0, t ? t->include_metadata : 0,
                                            t ? t->virus_overrides_whitelist : 0,
                                            t ? t->analysis_header_max_length : ANALYSIS_HEADER_DEFAULT_MAX,
                                            static_cast<uint64_t>(time(nullptr)));
    cfg_pin_leave();
    return line;
}

uint32_t analysis_cv_number(const char *version) {
    if (!version) return 0;
    uint64_t part[4] = {};
    const char *p = version, *end = version + strlen(version);
    for (int i = 0; i < 4; ++i) {
        // from_chars accepts digits only for an unsigned value, so signs, blanks and empty parts
        // end in 0.
        auto [next, ec] = std::from_chars(p, end, part[i]);
        if (ec != std::errc() || next == p) return 0;
        p = next;
        if (i < 3) {
            if (p == end || *p != '.') return 0;
            ++p;
        }
    }
    if (p != end) return 0;
    if (part[0] < 3000 || part[1] > 99 || part[2] > 99 || part[3] > 99) return 0;
    // "3000.1.2.3" gives (30000102 - 30000000) * 100 + 3 = 10203. "7295.0.0.0" would give
    // 4295000000, beyond 32 bits, and returns 0; "3000.0.0.0" is 0 as well.
    uint64_t v = ((part[0] * 10000 + part[1] * 100 + part[2]) - 30000000) * 100 + part[3];
    return v > UINT32_MAX ? 0 : static_cast<uint32_t>(v);
}

void analysis_cv_init() {
    uint32_t v = analysis_cv_number(TARVIK_VERSION());
    // Low byte first by explicit shifts, so the encoded text does not depend on the machine's byte
    // order.
    const uint8_t bytes[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                              static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
    char *text = nullptr;
    size_t length = 0;
    // The result is copied only if it fits the buffer with its NUL; otherwise the placeholder is
    // used. The temporary text is freed either way.
    if (check_util_encrypt_base64_bin(header_aes_version_context(), bytes, sizeof bytes, kVersionPad, &text,
                                      &length) == 0 &&
        text && strlen(text) <= ANALYSIS_CV_MAX)
        memcpy(g_cv, text, strlen(text) + 1);
    else
        memcpy(g_cv, "N/A", 4);
    free(text);
}

const char *analysis_cv_text() {
    return g_cv;
}

void analysis_cv_clear() {
    g_cv[0] = '\0';
}
