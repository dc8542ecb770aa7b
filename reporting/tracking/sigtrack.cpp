/*
 * Turns scored records into text lines and passes them through a bounded ring to whoever takes
 * them out. sigtrack_append_message_at checks the switches, has build_line format the text and
 * pushes it; sigtrack_take_line pops it again, with sigtrack_item_pack and sigtrack_item_unpack
 * translating between the struct and the ring's flat bytes. All of them work on the one g_state.
 * Its set_up flag gates appending, taking and switch changes: sigtrack_init raises it last and
 * sigtrack_shutdown lowers it before releasing anything. Formatting runs outside the input lock,
 * which is held just for the push or the pop.
 */
#include "reporting/tracking/sigtrack.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "analysis/pinnix_context.h"
#include "config/cfg_pin.h"
#include "foundation/vq_safestr.h"
#include "foundation/vq_strbuf.h"
#include "host/host_adapters.h"
#include "host/host_log.h"
#include "net/net_module.h"
#include "reporting/tracking/ipstats.h"
#include "reporting/tracking/sigtrack_report.h"
#include "reporting/tracking/sigtrack_settings.h"
#include "scoring/msg_stats.h"

namespace {

constexpr const char *kFacility = "TRACKING";
constexpr int kCodeInputQueue = 2368;
constexpr int kCodeRandomQueue = 2369;
constexpr int kCodeNetwork = 2370;
constexpr int kCodeRuleFiles = 2371;
constexpr int kCodeIpstats = 2372;
constexpr int kCodeSizeMismatch = 2373;
constexpr uint32_t kSettingsInterval = 3600;
constexpr double kEncodingRatio = 0.6;
constexpr uint32_t kVirusCategory = 7;
constexpr uint32_t kHitRelish = 10;
constexpr uint32_t kHitType21 = 21;
constexpr uint32_t kHitChipotle = 22;

sigtrack_state g_state;

// The line under construction; any failed append fails the whole line.
struct Line {
    // Not owned here: build_line either detaches the finished text or frees the builder after a
    // failure.
    vq_strbuilder *b;
    bool failed = false;

    void add(const char *bytes, size_t n) {
        if (!failed && vq_strbuilder_append(b, bytes, n) != 0) failed = true;
    }
    void add(const char *text) { add(text, strlen(text)); }
    // A formatted field; the format's own characters are never cleaned.
    void add_field(const char *field, size_t n, size_t clean_from) {
        if (failed) return;
        // Kept as an offset, since the append may move b->data when the builder grows. clean_from
        // counts from the start of this field: with 3, the first three bytes stay as written.
        size_t start = b->len;
        add(field, n);
        if (!failed && start + clean_from < b->len)
            msgstats_clean_bytes(b->data + start + clean_from, b->len - start - clean_from);
    }
};

// One field of at most size - 1 characters, cut there; no formatting calls on the hot path.
template <size_t size>
struct Field {
    // Not NUL-terminated: readers go by len.
    char text[size];
    size_t len = 0;

    void put(const char *bytes, size_t n) {
        // len never passes size - 1, so the subtraction cannot wrap. In a 32-byte field that holds
        // 30 characters, a put of 5 bytes keeps 1.
        if (n > size - 1 - len) n = size - 1 - len;
        memcpy(text + len, bytes, n);
        len += n;
    }
    void put(const char *s) { put(s, strlen(s)); }
    void put_uint(uint64_t v) {
        // Twenty digits hold the largest 64-bit value, 18446744073709551615. They are written from
        // the end backwards, and the do-while makes 0 come out as "0" instead of nothing.
        char digits[20];
        size_t n = 0;
        do {
            digits[sizeof digits - 1 - n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v);
        put(digits + sizeof digits - n, n);
    }
    // As "%d" shows the value read as a signed 32-bit number.
    void put_int(uint32_t v) {
        const int32_t s = static_cast<int32_t>(v);
        if (s < 0) put("-", 1);
        // Widened to 64 bits before the sign is turned, because -2147483648 has no positive
        // counterpart in 32 bits.
        put_uint(s < 0 ? static_cast<uint64_t>(-static_cast<int64_t>(s)) : static_cast<uint64_t>(s));
    }
    void put_hex(uint64_t v, int digits) {
        static const char hex[] = "0123456789ABCDEF";
        char out[16];
        // Fills from the right, four bits per digit, so short values get leading zeros and bits
        // beyond the given count are lost: 0x1F with 8 digits gives "0000001F". digits must not
        // exceed the 16 bytes of out.
        for (int i = digits - 1; i >= 0; --i, v >>= 4) out[i] = hex[v & 0xF];
        put(out, static_cast<size_t>(digits));
    }
};

bool is_ip_hit(uint32_t type) {
    return type == MSGSTATS_HIT_IPV4_KNOWN || type == MSGSTATS_HIT_IPV4_UNKNOWN || type == MSGSTATS_HIT_IPV6;
}

bool long_form(const msgstats_hit &hit) {
    // Decides whether add_hits writes the hit's text after its type. An empty text gives the short
    // form whatever the type, and kHitChipotle falls back to it when its source begins with
    // "ERROR:".
    if (!hit.text[0]) return false;
    if (hit.type == kHitRelish || hit.type == kHitType21) return true;
    return hit.type == kHitChipotle && strncmp(hit.source, "ERROR:", 6) != 0;
}

// " p=" or " a=" tokens of one hit list; the names and texts inside are cleaned.
void add_hits(Line &line, const char *tag, const msgstats_hit *hits, uint32_t count, bool only_ip,
              bool &ip_token) {
    // A null list counts as empty. ip_token is set here but not cleared, so build_line can pass
    // one flag through both lists. With only_ip false a token of another type sets it too; the
    // caller looks at the flag just when tracking is off.
    for (uint32_t i = 0; hits && i < count; ++i) {
        const msgstats_hit &hit = hits[i];
        if (only_ip && !is_ip_hit(hit.type)) continue;
        Field<SIGTRACK_SUFFIX_SIZE> suffix;
        if (hit.category != 0) {
            // Two colons mark the place of the missing text in the short form: type 4 with
            // category 7 and subcategory 2 gives " p=NAME:4::c=7,2". With a text, type 10 gives "
            // p=NAME:10:TEXT:c=7,2".
            suffix.put("::c=");
            suffix.put_int(hit.category);
            suffix.put(",", 1);
            suffix.put_int(hit.subcategory);
        }
        // Filled in the order of the line, so when name and text use up the room it is the suffix
        // that is cut or missing.
        Field<SIGTRACK_TOKEN_SIZE> token;
        token.put(" ", 1);
        token.put(tag, 1);
        token.put("=", 1);
        token.put(hit.name, strnlen(hit.name, sizeof hit.name));
        token.put(":", 1);
        token.put_uint(hit.type);
        if (long_form(hit)) {
            token.put(":", 1);
            token.put(hit.text, strnlen(hit.text, sizeof hit.text));
            if (suffix.len) token.put(suffix.text + 1, suffix.len - 1);  // one colon less
        } else {
            token.put(suffix.text, suffix.len);
        }
        // Past " p=": name, type, text and suffix are all cleaned (the rest holds no blank).
        line.add_field(token.text, token.len, 3);
        ip_token = true;
    }
}

// The client-address token of the sender-IP text: from the start of its word to the end of
// the ":117" tag, else of the ":617" tag.
bool find_client_token(const vq_strbuilder *text, const char **start, size_t *length) {
    // Searches the whole text for ":117" before trying ":617", so the first tag wins even when it
    // stands later: "a:617 b:117" gives "b:117". The outputs are written just on success, and
    // *start points into the searched text, so it must be used before that text changes.
    if (!text || !text->data || text->len == 0) return false;
    for (const char *tag : {":117", ":617"}) {
        const char *hit = static_cast<const char *>(memmem(text->data, text->len, tag, 4));
        if (!hit) continue;
        const char *begin = hit;
        while (begin > text->data && begin[-1] != ' ' && begin[-1] != '\t' && begin[-1] != '\n' &&
               begin[-1] != '\r')
            --begin;
        *start = begin;
        *length = static_cast<size_t>(hit + 4 - begin);
        return true;
    }
    return false;
}

// The line for the record; null for no memory (or a context join that failed).
char *build_line(const VQ_Tarv_MsgStats *record, void *message, const cfg_table_t *config, bool tracking,
                 uint64_t now, uint32_t *recipients, bool *ip_token) {
    // The average is only a starting size, so a relaxed load is enough: an old value changes the
    // room reserved, not the line.
    Line line{vq_strbuilder_new(nullptr, g_state.average_line_length.load(std::memory_order_relaxed))};
    if (!line.b) return nullptr;
    Field<SIGTRACK_TOKEN_SIZE> head;
    head.put("t=", 2);
    head.put_uint(static_cast<uint32_t>(now));
    head.put(" c=", 3);
    head.put_uint(record->complete);
    *recipients = 0;
    // Recipients are counted for messages and not for address records. When host_env_rcpts gives a
    // list, even an empty one, " rc=" is written; without a list the token is missing and the
    // count stays 0.
    if (record->mode != MSGSTATS_MODE_IP && message) {
        const char **list = host_env_rcpts(message);
        if (list) {
            while (list[*recipients]) ++*recipients;
            host_env_rcpts_release(list);
            head.put(" rc=", 4);
            head.put_uint(*recipients);
        }
    }
    head.put(" sm=", 4);
    head.put_uint(record->mode);
    line.add(head.text, head.len);

    const pinnix_context_set *context = record->context_set;
    if (context && context->count > 0) {
        line.add(" cx=");
        for (uint64_t i = 0; i < context->count; ++i) {
            if (i) line.add(":");
            line.add(context->items[i].data, context->items[i].len);
        }
    }
    // One marker for each whitelist field with hits. A field of kind "x" with entry 12 gives "
    // wl=x:12", or " awl=x:12" when it belongs to the backend.
    for (const msgstats_whitelist_field &wl : MSGSTATS_WHITELIST_FIELDS) {
        if (record->*wl.hits == 0) continue;
        Field<SIGTRACK_TOKEN_SIZE> marker;
        marker.put(wl.backend ? " awl=" : " wl=");
        marker.put(wl.kind);
        marker.put(":", 1);
        marker.put_uint(record->*wl.entry);
        line.add(marker.text, marker.len);
    }
    if (config && config->virus_overrides_whitelist && msgstats_any_whitelist_hit(record) &&
        record->category == kVirusCategory)
        line.add(" po=1");
    // A mask with all 64 bits set is left out. Others take 8 digits when they fit in 32 bits and
    // 16 otherwise: 0x100000000 gives " m=0000000100000000".
    if (record->engine_mask != UINT64_MAX) {
        Field<SIGTRACK_SUFFIX_SIZE> mask;
        mask.put(" m=", 3);
        mask.put_hex(record->engine_mask, record->engine_mask <= 0xFFFFFFFFull ? 8 : 16);
        line.add(mask.text, mask.len);
    }
    if (record->bulk_sender) line.add(" b=1");
    for (size_t i = 0; i < record->cc_full_abbreviations.count; ++i) {
        const vq_string &cc = record->cc_full_abbreviations.items[i];
        line.add(" cc=");
        line.add_field(cc.data, cc.len, 0);
    }

    *ip_token = false;
    // With tracking off just the address hits are written, in both lists, because !tracking is
    // passed as only_ip.
    add_hits(line, "p", record->scored_hits, record->scored_hit_count, !tracking, *ip_token);
    add_hits(line, "a", record->unscored_hits, record->unscored_hit_count, !tracking, *ip_token);
    const char *client = nullptr;
    size_t client_length = 0;
    // The client token counts as an address token as well, so with tracking off it is enough by
    // itself to get the line queued.
    if (find_client_token(record->sender_ip_text, &client, &client_length)) {
        line.add(" ");
        line.add(client, client_length);
        *ip_token = true;
    }
    line.add("\n");
    // One check covers all the appends above, because Line stops at the first failure and
    // remembers it. A partial line is never returned.
    if (line.failed) {
        vq_strbuilder_free(line.b);
        return nullptr;
    }
    // The caller owns the text and releases it with free.
    return vq_strbuilder_detach(line.b);
}

}  // namespace

sigtrack_state *sigtrack_state_get() {
    return &g_state;
}

void sigtrack_init(const char *argument) {
    // Pointers, switches and times are reset before the first step that can fail, so an early
    // return leaves no stale pointer behind and set_up false.
    sigtrack_state &s = g_state;
    s.thread = nullptr;
    s.input_queue = nullptr;
    s.random_queue = nullptr;
    s.stop = 0;
    s.tracking_switch.store(0);
    s.ipstats_switch.store(0);
    s.ipstats_interval = 0;
    s.last_settings_time = s.last_settings_attempt = s.report_start = s.last_warning_time = 0;
    s.thread_started = false;
    s.rule_files = nullptr;
    s.current_config = s.pending_config = nullptr;
    s.report = nullptr;
    s.ipstats = nullptr;
    s.settings = nullptr;
    s.network = nullptr;
    s.session = update_session{};
    s.set_up.store(false);

    cfg_pin_enter();
    const cfg_table_t *config = cfg_current();
    // Copied out because the configuration is used only while pinned. A setting of 1000 elements
    // gives two rings of 280000 bytes each.
    const size_t elements = config ? config->tracking_input_queue_size : 0;
    cfg_pin_leave();
    const size_t bytes = elements * SIGTRACK_LINE_ROOM;
    // A configured size of 0 means no queue: tracking is off, not broken.
    if (bytes > 0 && !(s.input_queue = vq_ringq_create(bytes))) {
        log_message(HOST_LOG_CRIT, kFacility, kCodeInputQueue,
                    "Failed to allocate memory for tracking input queue (size requested = %d)",
                    static_cast<int>(bytes));
        // Neither lock exists yet, so there is nothing to undo; later calls see set_up false and
        // turn back.
        return;
    }
    vq_mutex_init_spin(&s.input_lock);
    vq_mutex_init(&s.state_lock);
    if (bytes > 0 && !(s.random_queue = vq_ringq_create(bytes))) {
        log_message(HOST_LOG_CRIT, kFacility, kCodeRandomQueue,
                    "Failed to allocate memory for tracking random queue (size requested = %d)",
                    static_cast<int>(bytes));
        // Undone here because sigtrack_shutdown does nothing while set_up is false.
        vq_ringq_free(s.input_queue);
        s.input_queue = nullptr;
        vq_mutex_destroy(&s.input_lock);
        vq_mutex_destroy(&s.state_lock);
        return;
    }
    s.average_line_length.store(SIGTRACK_LINE_ROOM);
    s.encoding_ratio = kEncodingRatio;
    s.settings_interval = kSettingsInterval;
    s.report_serial = 1;
    cfg_pin_enter();
    s.network = net_subsystem_start(argument);
    cfg_pin_leave();
    // From here on a failure is logged but does not stop the set-up: network, rule_files and
    // ipstats may each stay null, and appending lines still works.
    if (!s.network)
        log_message(HOST_LOG_ERR, kFacility, kCodeNetwork, "Could not initialize micro-update module");
    if (sigfile_manager_init(&s.rule_files) != 0) {
        log_message(HOST_LOG_ERR, kFacility, kCodeRuleFiles, "Failed to initialize the sigfile manager");
        s.rule_files = nullptr;
    }
    cfg_pin_enter();
    const cfg_table_t *current = cfg_current();
    s.ipstats = ipstats_new(s.network, current ? current->max_ipstats_post_size : 0);
    cfg_pin_leave();
    if (!s.ipstats)
        log_message(HOST_LOG_CRIT, kFacility, kCodeIpstats, "Failed to allocate memory for IP statistics");
    // Published last. The release store pairs with the acquire loads elsewhere, so a thread that
    // sees true also sees the rings and locks made above.
    s.set_up.store(true, std::memory_order_release);
}

void sigtrack_shutdown() {
    sigtrack_state &s = g_state;
    // Returns at once after a failed sigtrack_init or on a second call. Lowering the flag makes
    // new calls turn back, but it does not wait for calls already running.
    if (!s.set_up.load(std::memory_order_acquire)) return;
    s.set_up.store(false, std::memory_order_release);
    // Freed before the network module stops, because sigtrack_init handed that module to it.
    ipstats_free(s.ipstats);
    s.ipstats = nullptr;
    vq_ringq_free(s.input_queue);
    vq_ringq_free(s.random_queue);
    s.input_queue = s.random_queue = nullptr;
    vq_mutex_destroy(&s.input_lock);
    vq_mutex_destroy(&s.state_lock);
    if (s.network) net_subsystem_stop();
    s.network = nullptr;
    // The configurations release their rule files into the manager, so they go first.
    sigtrack_dynconfig_free(s.current_config);
    sigtrack_dynconfig_free(s.pending_config);
    s.current_config = s.pending_config = nullptr;
    sigtrack_report_free(s.report);
    s.report = nullptr;
    vq_kvlist_free(s.settings);
    s.settings = nullptr;
    sigfile_manager_free(s.rule_files);
    s.rule_files = nullptr;
    free(s.session.user);
    free(s.session.password);
    s.session = update_session{};
    s.tracking_switch.store(0);
    s.ipstats_switch.store(0);
}

int sigtrack_append_message(VQ_Tarv_MsgStats *record, void *message) {
    return sigtrack_append_message_at(record, message, static_cast<uint64_t>(time(nullptr)));
}

int sigtrack_append_message_at(VQ_Tarv_MsgStats *record, void *message, uint64_t now) {
    sigtrack_state &s = g_state;
    if (!s.set_up.load(std::memory_order_acquire) || !record) return 1;
    const cfg_table_t *config = cfg_current();
    // Switched off by configuration, or a record with options set: nothing to queue, which counts
    // as success.
    if (!config || (!config->enable_fingerprint_tracking && !config->enable_ip_statistics) ||
        record->options != 0)
        return 0;
    const bool tracking = s.tracking_switch.load(std::memory_order_acquire) != 0;
    if ((!tracking && s.ipstats_switch.load(std::memory_order_acquire) == 0) || !s.input_queue) return 0;

    uint32_t recipients = 0;
    bool ip_token = false;
    char *text = build_line(record, message, config, tracking, now, &recipients, &ip_token);
    if (!text) return 1;
    // With tracking off a line is wanted for its addresses alone, so one without an address token
    // is dropped before the lock is taken.
    if (!tracking && !ip_token) {
        free(text);
        return 0;
    }
    sigtrack_item item{text, record->category, static_cast<uint8_t>(record->score > 0 ? 1 : 0), recipients};
    // Measured with strlen, as sigtrack_item_pack does, so both arrive at the same length: a line
    // of 100 characters takes 109 bytes. The item only borrows text, which is freed below whether
    // or not the push worked.
    const size_t length = strlen(text) + SIGTRACK_ITEM_HEADER;
    vq_mutex_lock(&s.input_lock);
    int rc = vq_ringq_push(s.input_queue, &item, length, sigtrack_item_pack);
    vq_mutex_unlock(&s.input_lock);
    free(text);
    return rc == 0 ? 0 : 1;
}

void sigtrack_set_switches(uint32_t tracking, uint32_t ipstats) {
    sigtrack_state &s = g_state;
    if (!s.set_up.load(std::memory_order_acquire)) return;
    // The lock keeps two callers from mixing their pairs. sigtrack_append_message_at reads the
    // switches without it and may briefly see one new and one old value.
    vq_mutex_lock(&s.input_lock);
    s.tracking_switch.store(tracking, std::memory_order_release);
    s.ipstats_switch.store(ipstats, std::memory_order_release);
    vq_mutex_unlock(&s.input_lock);
}

int sigtrack_take_line(sigtrack_item **out) {
    if (!out) return 1;
    *out = nullptr;
    sigtrack_state &s = g_state;
    if (!s.set_up.load(std::memory_order_acquire) || !s.input_queue) return 0;
    // Must start as null, since the unpack callback leaves it alone when it cannot build an item.
    // A line handed out belongs to the caller, who releases it with sigtrack_item_free.
    void *item = nullptr;
    vq_mutex_lock(&s.input_lock);
    int rc = vq_ringq_pop(s.input_queue, &item, nullptr, sigtrack_item_unpack);
    vq_mutex_unlock(&s.input_lock);
    *out = static_cast<sigtrack_item *>(item);
    return rc == 0 ? 0 : 1;
}

void sigtrack_item_pack(void *destination, const void *item, size_t length) {
    const auto *it = static_cast<const sigtrack_item *>(item);
    auto *d = static_cast<unsigned char *>(destination);
    const size_t text_length = strlen(it->text);
    // A mismatch is logged but the record is still written: the text is cut or padded with zeros
    // to fill exactly the length given.
    if (text_length + SIGTRACK_ITEM_HEADER != length)
        log_message(HOST_LOG_ERR, kFacility, kCodeSizeMismatch, "size mismatch for queue element (%u != %zu)",
                    static_cast<unsigned>(text_length + SIGTRACK_ITEM_HEADER), length);
    if (length < SIGTRACK_ITEM_HEADER) return;
    memcpy(d, &it->category, 4);
    memcpy(d + 4, &it->recipients, 4);
    d[8] = it->positive;
    // Never more than the ring gave room for.
    const size_t room = length - SIGTRACK_ITEM_HEADER;
    memcpy(d + SIGTRACK_ITEM_HEADER, it->text, text_length < room ? text_length : room);
    if (text_length < room) memset(d + SIGTRACK_ITEM_HEADER + text_length, 0, room - text_length);
}

void sigtrack_item_unpack(void **out, const void *payload, size_t length) {
    // Missing arguments, a record shorter than its header and a failed allocation all return
    // without touching *out.
    if (!out || !payload || length == 0) return;
    if (length < SIGTRACK_ITEM_HEADER) return;
    const auto *p = static_cast<const unsigned char *>(payload);
    auto *item = static_cast<sigtrack_item *>(calloc(1, sizeof(sigtrack_item)));
    if (!item) return;
    // The ring stores no NUL, so a payload of 109 bytes gives 100 characters and needs 101 bytes
    // here.
    const size_t text_length = length - SIGTRACK_ITEM_HEADER;
    item->text = static_cast<char *>(malloc(text_length + 1));
    if (!item->text) {
        free(item);
        return;
    }
    memcpy(&item->category, p, 4);
    memcpy(&item->recipients, p + 4, 4);
    item->positive = p[8];
    memcpy(item->text, p + SIGTRACK_ITEM_HEADER, text_length);
    item->text[text_length] = '\0';
    *out = item;
}

void sigtrack_item_free(sigtrack_item *item) {
    if (!item) return;
    free(item->text);
    free(item);
}
