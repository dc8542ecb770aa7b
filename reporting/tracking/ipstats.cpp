/*
 * Counts the IP addresses carried by signatures in text lines, per signature type and category,
 * and turns the counts into an encoded report sent by HTTP. Lines enter through ipstats_add_line,
 * which decodes each signature it finds into a binary key and adds to one hash table per type.
 * ipstats_build_report sorts the tables into text records and encodes them; ipstats_upload_cb then
 * posts the result and starts a new period. All of them share one ipstats_state and take no lock
 * on it. Build must come before upload, which reads the record count and end time that the build
 * left behind.
 */
#include "reporting/tracking/ipstats.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/cfg_encode.h"
#include "config/cfg_pin.h"
#include "foundation/vq_clock.h"
#include "foundation/vq_ip.h"
#include "foundation/vq_ipset.h"
#include "foundation/vq_safestr.h"
#include "net/http_result.h"
#include "net/http_transfer.h"
#include "reporting/tracking/sigtrack_report.h"
#include "scoring/deploy_keys.h"
#include "scoring/header_parser.h"
#include "scoring/hotset/sigstore.h"
#include "updates/data_coder.h"
#include "updates/download_state.h"

namespace {

// The position in this array is the index used for kRecordKinds and for the state's tables, so the
// arrays must keep the same order. The IPv6 types must stay last, because is_ipv6_index tests only
// for index 3 and up.
constexpr uint16_t kTypes[IPSTATS_TYPE_COUNT] = {17, 117, 1017, 617, 6017};
constexpr uint32_t kRecordKinds[IPSTATS_TYPE_COUNT] = {4, 3, 5, 6, 7};
constexpr size_t kTableHint = 1000;
// An IPv4 key is 4 address bytes in network order, then the category as 4 bytes in host order.
constexpr size_t kIpv4KeySize = 8;
// An IPv6 key is 16 address bytes, then the prefix length and the category, 4 bytes each in host
// order.
constexpr size_t kIpv6KeySize = 24;
constexpr size_t kSignatureLength = 24;
// This length and the ratio below are starting guesses for the record limit; ipstats_upload_cb
// replaces them with measured values once a report holds more than kEstimateMinRecords records.
constexpr uint32_t kInitialRecordLength = 50;
constexpr double kInitialRatio = 0.6;
constexpr uint32_t kEstimateMinRecords = 100;
constexpr size_t kResponseRoom = 100;
constexpr size_t kCategoryPiece = 30;
constexpr uint32_t kMaxPrefix = 128;

// Gives -1 for an unknown type, so callers must test the result before using it as an index.
int type_index(uint32_t type) {
    for (uint32_t i = 0; i < IPSTATS_TYPE_COUNT; ++i)
        if (kTypes[i] == type) return static_cast<int>(i);
    return -1;
}

bool is_ipv6_index(int index) {
    return index >= 3;
}

// Long records carry four totals: count, positive count, recipients and positive recipients. The
// other types, 1017 and 6017, write only the first two.
bool long_form(int index) {
    return kTypes[index] == 17 || kTypes[index] == 117 || kTypes[index] == 617;
}

// All or nothing: when one table fails, those already made are freed, so the caller has no tables
// to clean up after false.
bool init_tables(ipstats_state *s) {
    for (uint32_t i = 0; i < IPSTATS_TYPE_COUNT; ++i) {
        const size_t key = is_ipv6_index(static_cast<int>(i)) ? kIpv6KeySize : kIpv4KeySize;
        if (vq_hashtable_init(&s->tables[i], sizeof(ipstats_value), key, kTableHint, nullptr) != VQ_HT_OK) {
            for (uint32_t j = 0; j < i; ++j) vq_hashtable_free(&s->tables[j]);
            return false;
        }
    }
    return true;
}

// The record limit for a post size; the previous one when the divisor truncates to 0.
void set_max_records(ipstats_state *s, uint32_t max_post_size) {
    // With the initial length 50 and ratio 0.6 the divisor is 30, so a post size of 3000 allows
    // 100 records. A product below 1 truncates to 0, hence the test before dividing.
    const auto divisor =
        static_cast<uint32_t>(static_cast<double>(s->average_record_length) * s->encoding_ratio);
    if (divisor != 0) s->max_records = max_post_size / divisor;
}

// The 24-character signature before the first qualifying tag of the type, or null.
const char *find_signature(const char *line, uint32_t type) {
    char tag[16];
    const int n = snprintf(tag, sizeof tag, ":%u", type);
    if (n <= 0) return nullptr;
    for (const char *at = strstr(line, tag); at; at = strstr(at + 1, tag)) {
        const size_t before = static_cast<size_t>(at - line);
        // The signature must follow directly after an equals sign that is not the first character
        // of the line. The length test comes first because it keeps at[-25] inside the line: the
        // smallest accepted offset is 26, which puts the equals sign at index 1.
        if (before <= kSignatureLength + 1 || at[-static_cast<ptrdiff_t>(kSignatureLength) - 1] != '=')
            continue;
        const char *signature = at - kSignatureLength;
        bool blank = false;
        // A blank inside the 24 characters means they are not one unbroken signature, so the
        // search goes on to the next tag.
        for (size_t i = 0; i < kSignatureLength && !blank; ++i)
            blank = signature[i] == ' ' || signature[i] == '\t' || signature[i] == '\n' ||
                    signature[i] == '\r' || signature[i] == '\f' || signature[i] == '\v';
        if (!blank) return signature;
    }
    return nullptr;
}

// Keeps the first prefix bits, byte by byte: prefix 0 clears everything.
void cut_prefix(uint8_t address[16], uint32_t prefix) {
    for (uint32_t i = 0; i < 16; ++i) {
        const uint32_t bit = i * 8;
        // For prefix 60, bytes 0 to 6 are left whole. Byte 7 keeps 4 bits, as 0xFF00 >> 4 has the
        // low byte 0xF0, and bytes 8 to 15 have keep 0 and are cleared.
        if (prefix >= bit + 8) continue;
        const uint32_t keep = prefix > bit ? prefix - bit : 0;
        address[i] &= static_cast<uint8_t>(0xFF00u >> keep);
    }
}

// Adds one sighting to the entry for key, creating it when absent. False means the insert failed
// and nothing was counted.
bool count(vq_hashtable *table, const uint8_t *key, size_t key_size, uint8_t positive, uint32_t recipients) {
    vq_hashtable_node *node = nullptr;
    if (vq_hashtable_find_node(table, key, key_size, &node) == VQ_HT_OK && node) {
        ipstats_value v;
        // The value sits inside the node at value_offset. Copying it out and back with memcpy
        // makes no demand on its alignment, and updating in place avoids a second lookup.
        auto *stored = reinterpret_cast<unsigned char *>(node) + table->value_offset;
        memcpy(&v, stored, sizeof v);
        ++v.count;
        v.recipients += recipients;
        if (positive) {
            ++v.positive_count;
            v.positive_recipients += recipients;
        }
        memcpy(stored, &v, sizeof v);
        return true;
    }
    // A first positive sighting with 3 recipients stores 1, 1, 3, 3; one that is not positive
    // stores 1, 0, 3, 0.
    const ipstats_value v{1, positive ? 1u : 0u, recipients, positive ? recipients : 0u};
    return vq_hashtable_insert(table, key, key_size, &v) == VQ_HT_OK;
}

uint32_t ipv4_number(const uint8_t *key) {
    uint32_t network = 0;
    memcpy(&network, key, 4);
    return ntohl(network);
}

uint32_t key_u32(const uint8_t *key, size_t offset) {
    uint32_t v = 0;
    memcpy(&v, key + offset, 4);
    return v;
}

int compare_u32(uint32_t a, uint32_t b) {
    return a < b ? -1 : (a > b ? 1 : 0);
}

// Leaves the category out of the comparison, which lets ipstats_write_type gather the categories
// of one address into one record.
bool same_address(int index, const uint8_t *a, const uint8_t *b) {
    return memcmp(a, b, is_ipv6_index(index) ? 16 : 4) == 0;
}

void address_text(int index, const uint8_t *key, char *out, size_t size) {
    if (!is_ipv6_index(index)) {
        snprintf(out, size, "%08x", ipv4_number(key));
        return;
    }
    char text[65];
    if (!vq_inet_ntop(VQ_AF_INET6, key, text, sizeof text)) text[0] = '\0';
    snprintf(out, size, "%s/%d", text, static_cast<int>(key_u32(key, 16)));
}

// Zero bytes count as success, since the encoder may have no output to hand over at a given step.
bool append_output(vq_strbuilder *out, const uint8_t *bytes, size_t n) {
    return n == 0 || vq_strbuilder_append(out, reinterpret_cast<const char *>(bytes), n) == 0;
}

}  // namespace

ipstats_state *ipstats_new(net_module *network, uint32_t max_post_size) {
    auto *s = static_cast<ipstats_state *>(calloc(1, sizeof(ipstats_state)));
    if (!s) return nullptr;
    if (!init_tables(s)) {
        free(s);
        return nullptr;
    }
    s->network = network;
    // Serials start at 1. calloc has already zeroed the counters and next_table, so the first
    // report begins with type 17.
    s->report_serial = 1;
    memcpy(s->types, kTypes, sizeof kTypes);
    s->min_frequency = 1;
    s->period_start = s->last_report_time = vq_clock_now();
    s->average_record_length = kInitialRecordLength;
    s->encoding_ratio = kInitialRatio;
    set_max_records(s, max_post_size);
    return s;
}

void ipstats_free(ipstats_state *state) {
    if (!state) return;
    for (vq_hashtable &t : state->tables) vq_hashtable_free(&t);
    free(state);
}

// Stops at the first type that fails: types already counted stay counted and later ones are not
// looked at. A type with no signature in the line is not a failure.
int ipstats_add_line(ipstats_state *state, const char *line, uint32_t category, uint8_t positive,
                     uint32_t recipients) {
    for (uint16_t type : kTypes)
        if (ipstats_add_type(state, type, line, category, positive, recipients) == 1) return 1;
    return 0;
}

// Returns 1 for a null state, an unknown type, or a signature that cannot be decoded or stored. A
// null line, or one without a matching signature, returns 0 and counts nothing.
int ipstats_add_type(ipstats_state *state, uint32_t type, const char *line, uint32_t category,
                     uint8_t positive, uint32_t recipients) {
    const int index = type_index(type);
    if (index < 0 || !state) return 1;
    if (!line) return 0;
    const char *found = find_signature(line, type);
    if (!found) return 0;
    char signature[kSignatureLength + 1];
    memcpy(signature, found, kSignatureLength);
    signature[kSignatureLength] = '\0';

    if (!is_ipv6_index(index)) {
        uint8_t key[kIpv4KeySize];
        uint32_t address = 0;
        if (VQ_Tarv_sig_to_ipv4(signature, &address, nullptr) != 0) return 1;
        memcpy(key, &address, 4);
        memcpy(key + 4, &category, 4);
        return count(&state->tables[index], key, sizeof key, positive, recipients) ? 0 : 1;
    }
    const vq_aes *decrypt = nullptr;
    uint8_t key[kIpv6KeySize];
    if (!sigstore_contexts(nullptr, &decrypt) || !decrypt ||
        VQ_Tarv_sig_to_ipv6(decrypt, signature, key) != 0)
        return 1;
    char text[65];
    if (!vq_inet_ntop(VQ_AF_INET6, key, text, sizeof text)) return 1;
    const cfg_table_t *config = cfg_current();
    // IPv6 addresses are counted only when a configured aggregation range holds them. Without such
    // a set, or outside its ranges, the address is skipped and the result is still 0.
    vq_ipset_value range{};
    if (!config || !config->ipstats_v6_aggregations ||
        vq_ipset_lookup(config->ipstats_v6_aggregations, VQ_AF_INET6, text, strlen(text), &range) != 1)
        return 0;
    // The range's first value is used as the prefix length, so it must lie between 0 and 128.
    if (range.first < 0 || static_cast<uint32_t>(range.first) > kMaxPrefix) return 1;
    const auto prefix = static_cast<uint32_t>(range.first);
    // Cutting before the key is used makes addresses of one network share an entry. With prefix
    // 64, 2001:db8::1 and 2001:db8::2 both become 2001:db8::.
    cut_prefix(key, prefix);
    memcpy(key + 16, &prefix, 4);
    memcpy(key + 20, &category, 4);
    return count(&state->tables[index], key, sizeof key, positive, recipients) ? 0 : 1;
}

// Orders by numeric address, then by category, so that entries of one address become neighbours.
int ipstats_compare_ipv4(const void *a, const void *b) {
    const auto *x = static_cast<const ipstats_entry *>(a);
    const auto *y = static_cast<const ipstats_entry *>(b);
    const int by_address = compare_u32(ipv4_number(x->key), ipv4_number(y->key));
    return by_address ? by_address : compare_u32(key_u32(x->key, 4), key_u32(y->key, 4));
}

// Comparing the bytes with memcmp gives numeric order because the address is in network order;
// prefix and then category break ties.
int ipstats_compare_ipv6(const void *a, const void *b) {
    const auto *x = static_cast<const ipstats_entry *>(a);
    const auto *y = static_cast<const ipstats_entry *>(b);
    const int by_address = memcmp(x->key, y->key, 16);
    if (by_address) return by_address < 0 ? -1 : 1;
    const int by_prefix = compare_u32(key_u32(x->key, 16), key_u32(y->key, 16));
    return by_prefix ? by_prefix : compare_u32(key_u32(x->key, 20), key_u32(y->key, 20));
}

// Writes one table's records to the encoder. Returns 0 when the table is done, 3 when the record
// limit is reached, and 1 on failure with the error text set. The limit covers the whole report,
// because records_written lives in the state and carries over between types.
int ipstats_write_type(ipstats_state *state, uint32_t type, uint32_t max_records, data_coder *encoder,
                       char *error, size_t error_size) {
    const int index = type_index(type);
    if (!state || index < 0 || !encoder) {
        vq_snprintf(error, error_size, "ipstats encoding write failed: %s", "bad argument");
        return 1;
    }
    vq_hashtable *table = &state->tables[index];
    const size_t n = table->entry_count;
    if (n == 0) return state->records_written >= max_records ? 3 : 0;
    vq_string *keys = nullptr;
    void *values = nullptr;
    auto *entries = static_cast<ipstats_entry *>(calloc(n, sizeof(ipstats_entry)));
    if (!entries || vq_hashtable_export(table, &keys, &values) != VQ_HT_OK) {
        free(entries);
        vq_snprintf(error, error_size, "ipstats encoding write failed: %s", "out of memory");
        return 1;
    }
    for (size_t i = 0; i < n; ++i) {
        // Each entry borrows its key bytes from the export, while the value is copied, so keys may
        // be freed only after the last record is written.
        entries[i].key = reinterpret_cast<const uint8_t *>(keys[i].data);
        memcpy(&entries[i].value, static_cast<const char *>(values) + i * sizeof(ipstats_value),
               sizeof(ipstats_value));
    }
    // The loop below finds the entries of an address by scanning forward until it changes, so
    // without this sort one address could yield several records.
    qsort(entries, n, sizeof(ipstats_entry),
          is_ipv6_index(index) ? ipstats_compare_ipv6 : ipstats_compare_ipv4);

    int rc = 0;
    vq_strbuilder *categories = vq_strbuilder_new(nullptr, 64);
    vq_strbuilder *record = vq_strbuilder_new(nullptr, 160);
    if (!categories || !record) {
        vq_snprintf(error, error_size, "ipstats encoding write failed: %s", "out of memory");
        rc = 1;
    }
    // The limit is checked only between addresses, so a record is never cut in the middle of its
    // categories.
    for (size_t at = 0; rc == 0 && at < n && state->records_written < max_records;) {
        size_t end = at;
        uint64_t total[4] = {0, 0, 0, 0};
        vq_strbuilder_reset(categories);
        bool ok = true;
        for (; end < n && same_address(index, entries[at].key, entries[end].key); ++end) {
            const ipstats_value &v = entries[end].value;
            total[0] += v.count;
            total[1] += v.positive_count;
            total[2] += v.recipients;
            total[3] += v.positive_recipients;
            const uint32_t category = key_u32(entries[end].key, is_ipv6_index(index) ? 20 : 4);
            if (category != 0) {
                char piece[kCategoryPiece];
                snprintf(piece, sizeof piece, "|c%d=%ld", static_cast<int>(category),
                         static_cast<long>(v.count));
                ok = ok && vq_strbuilder_append_cstr(categories, piece) == 0;
            }
        }
        // The minimum applies to the sum over the address's categories, not to each one. An
        // address below it is left out and uses none of the record limit.
        if (ok && total[0] >= state->min_frequency) {
            char address[96];
            address_text(index, entries[at].key, address, sizeof address);
            vq_strbuilder_reset(record);
            const unsigned kind = kRecordKinds[index];
            ok = long_form(index)
                     ? vq_strbuilder_appendf(
                           record, "%u|%s|%lu|%lu|%lu|%lu", kind, address,
                           static_cast<unsigned long>(total[0]), static_cast<unsigned long>(total[1]),
                           static_cast<unsigned long>(total[2]), static_cast<unsigned long>(total[3])) == 0
                     : vq_strbuilder_appendf(record, "%u|%s|%lu|%lu", kind, address,
                                             static_cast<unsigned long>(total[0]),
                                             static_cast<unsigned long>(total[1])) == 0;
            ok = ok && vq_strbuilder_append(record, categories->data, categories->len) == 0 &&
                 vq_strbuilder_append(record, "\n", 1) == 0;
            if (ok) {
                ++state->records_written;
                // Counts bytes before encoding; ipstats_upload_cb later divides the encoded length
                // by this to get the ratio.
                state->bytes_written += static_cast<uint32_t>(record->len);
                ok = data_coder_put(encoder, reinterpret_cast<const uint8_t *>(record->data), record->len) ==
                     1;
            }
        }
        if (!ok) {
            vq_snprintf(error, error_size, "ipstats encoding write failed: %s", "out of memory");
            rc = 1;
        }
        at = end;
    }
    vq_strbuilder_free(categories);
    vq_strbuilder_free(record);
    free(entries);
    free(keys);
    free(values);
    if (rc) return rc;
    // Gives 3 even when the last address is the one that filled the limit, so 3 does not prove
    // that records were left out.
    return state->records_written >= max_records ? 3 : 0;
}

// Appends the encoded report to out. Returns 0 with out untouched when the tables are empty, 3
// when the record limit was reached but the report is still complete and usable, and 1 on failure.
// The tables are only read, so their counts stay until ipstats_reset.
int ipstats_build_report(ipstats_state *state, vq_strbuilder *out, char *error, size_t error_size) {
    if (!state || !out) return 1;
    bool empty = true;
    for (const vq_hashtable &t : state->tables) empty = empty && t.entry_count == 0;
    if (empty) return 0;
    state->period_end = vq_clock_now();
    uint8_t key[DEPLOY_KEY_SIZE];
    data_coder *encoder = nullptr;
    // The key is fetched first, and a failure there stops the expression before an encoder is made
    // from an unfilled buffer.
    const bool made =
        deploy_key_get(DEPLOY_KEY_TRACKING, key) && data_encoder_new(&encoder, key, IPSTATS_BLOCK_SIZE) == 1;
    memset(key, 0, sizeof key);
    if (!made) {
        vq_snprintf(error, error_size, "ipstats encoder initialization failed");
        return 1;
    }
    int rc = 0;
    for (uint32_t i = 0; i < IPSTATS_TYPE_COUNT && rc == 0; ++i) {
        rc = ipstats_write_type(state, kTypes[state->next_table], state->max_records, encoder, error,
                                error_size);
        if (rc == 1) {
            data_coder_free(encoder);
            return 1;
        }
        // Moves on even after the limit was hit, so that the same types do not always lose out. If
        // the limit falls in type 117 at index 1, the next report starts with type 1017 at index
        // 2. After a full round the start is unchanged.
        state->next_table = static_cast<uint8_t>((state->next_table + 1) % IPSTATS_TYPE_COUNT);
    }
    char reason[200] = "";
    // Drains the encoder until it yields no more bytes; the closing bytes come from
    // data_encoder_finish and must be appended after these.
    for (;;) {
        uint8_t *bytes = nullptr;
        size_t n = 0;
        if (data_encoder_next(encoder, &bytes, &n, reason, sizeof reason) != 1 ||
            !append_output(out, bytes, n)) {
            vq_snprintf(error, error_size, "ipstats encoding read failed: %s",
                        reason[0] ? reason : "out of memory");
            data_coder_free(encoder);
            return 1;
        }
        if (n == 0) break;
    }
    uint8_t *bytes = nullptr;
    size_t n = 0;
    if (data_encoder_finish(encoder, &bytes, &n, reason, sizeof reason) != 1 ||
        !append_output(out, bytes, n)) {
        vq_snprintf(error, error_size, "ipstats encoding finalize failed: %s",
                    reason[0] ? reason : "out of memory");
        data_coder_free(encoder);
        return 1;
    }
    data_coder_free(encoder);
    return rc;
}

// Begins a new period with empty tables. The serial, the next table, the minimum frequency, the
// rules id and the measured length and ratio all survive.
void ipstats_reset(ipstats_state *state, uint32_t max_post_size) {
    if (!state) return;
    for (vq_hashtable &t : state->tables) vq_hashtable_free(&t);
    // Zeroed tables have an entry count of 0, so a later build treats them as empty.
    if (!init_tables(state)) memset(state->tables, 0, sizeof state->tables);
    state->period_start = state->last_report_time = vq_clock_now();
    state->records_written = state->bytes_written = 0;
    set_max_records(state, max_post_size);
}

// Drops a built report but keeps the counts and the period start. Without it, a second build would
// start from the old records_written and reach the limit too early.
void ipstats_discard_report(ipstats_state *state) {
    if (!state) return;
    state->records_written = state->bytes_written = 0;
    state->last_report_time = vq_clock_now();
}

int ipstats_upload_cb(void *user, void *, const char *user_name, const char *password,
                      download_step_status *status, uint8_t protect) {
    auto *upload = static_cast<ipstats_upload *>(user);
    ipstats_state *state = upload ? upload->state : nullptr;
    if (!state) {
        sigtrack_set_retry(status, false);
        return HTTP_FAILED;
    }
    char *error = upload->error;
    const size_t error_size = upload->error_size;
    // The thread hands the step status the same error text; copy only into another one.
    auto report_error = [&] {
        if (status && status->error_text != error) sigtrack_step_error(status, error ? error : "");
    };
    // Common exit for failures: it also clears the tables and turns retry off, so the counts of a
    // failed upload are lost. A null text keeps the error already in the buffer.
    auto fail = [&](const char *text, int result) {
        if (text) vq_snprintf(error, error_size, "%s", text);
        report_error();
        ipstats_reset(state, upload->max_post_size);
        sigtrack_set_retry(status, false);
        return result;
    };
    // With no records, for example when every address was below the minimum, nothing is posted.
    // The tables are not reset, so their counts go on growing towards the minimum.
    if (state->records_written == 0) return HTTP_SENT;
    vq_strbuilder *request = vq_strbuilder_new(nullptr, 1024);
    if (!request || sigtrack_report_header(state->network, request) != 0) {
        vq_strbuilder_free(request);
        return fail("failed to build HTTP headers", HTTP_FAILED);
    }
    // The host and path strings used below belong to the configuration, so it stays pinned until
    // the post has returned. Each early return from here on must release the pin.
    cfg_pin_enter();
    const cfg_table_t *config = cfg_current();
    const bool fields =
        config &&
        sigtrack_add_field(request, "&", "rules_id=%lu", static_cast<unsigned long>(state->rules_id)) &&
        sigtrack_add_field(request, "&", "report_serial=%u", state->report_serial) &&
        sigtrack_add_field(request, "&", "start_report_time=%lld",
                           static_cast<long long>(state->period_start)) &&
        sigtrack_add_field(request, "&", "end_report_time=%lld", static_cast<long long>(state->period_end)) &&
        sigtrack_add_field(request, "&", "favor_analysis_over_speed=%u", config->favor_analysis);
    // Raised after the field was written, so the request carries the old value. A number is used
    // up even when the upload then fails.
    ++state->report_serial;
    if (!fields) {
        cfg_pin_leave();
        vq_strbuilder_free(request);
        return fail("failed to build HTTP headers", HTTP_FAILED);
    }
    const size_t report_length = upload->report ? upload->report->len : 0;
    // Small reports would give a poor estimate. With 200 records, 8000 raw bytes and 4000 encoded,
    // the average is 40 and the ratio 0.5, so each record is reckoned at 20 bytes and a post size
    // of 100000 allows 5000.
    if (state->records_written > kEstimateMinRecords && state->bytes_written > 0) {
        state->average_record_length = state->bytes_written / state->records_written;
        state->encoding_ratio =
            static_cast<double>(report_length) / static_cast<double>(state->bytes_written);
        set_max_records(state, upload->max_post_size);
    }
    http_transfer *transfer = nullptr;
    if (!http_transfer_new_default(&transfer)) {
        cfg_pin_leave();
        vq_strbuilder_free(request);
        return fail("failed to initialize HTTP connection for ipstats report", HTTP_FAILED);
    }
    const bool tls = config->enable_ssl != 0;
    const char *host = protect ? config->ipstats_host_protected : config->tracking_hostname;
    const char *path = protect ? config->ipstats_path_protected : IPSTATS_PATH;
    const uint32_t port = protect ? (tls ? config->ipstats_ssl_protected : config->ipstats_port_protected)
                                  : (tls ? config->https_port : config->mu_port);
    vq_strbuilder *response = vq_strbuilder_new(nullptr, kResponseRoom);
    // The parts only point into the request and report buffers, so both must outlive
    // http_post_form.
    const http_form_part form[2] = {
        {.name = "headers",
         .contents = request->data,
         .content_type = "text/plain",
         .length = static_cast<int>(request->len)},
        {.name = "payload",
         .contents = upload->report && upload->report->data ? upload->report->data : "",
         .content_type = "application/x-compress",
         .length = static_cast<int>(report_length)},
    };
    const int rc = response
                       ? http_post_form(transfer, host ? host : "", port, path ? path : "",
                                        protect ? user_name : nullptr, protect ? password : nullptr, 2, form,
                                        response_append_cb, response, error, error_size, nullptr, tls)
                       : HTTP_FAILED;
    cfg_pin_leave();
    vq_strbuilder_free(request);
    if (rc != HTTP_SENT) {
        if (!response) vq_snprintf(error, error_size, "out of memory");
        http_transfer_free(transfer);
        vq_strbuilder_free(response);
        return fail(nullptr, rc);
    }
    // The post went through, so the period closes here whatever the server answers; an error
    // answer below does not bring the counts back.
    ipstats_reset(state, upload->max_post_size);
    http_transfer_free(transfer);
    // strtoul reports overflow only through errno, so it is cleared right before the call and
    // after the transfer is freed.
    errno = 0;
    char *end = nullptr;
    const char *text = response->data ? response->data : "";
    const unsigned long answer = strtoul(text, &end, 10);
    // An answer that does not start with a number leaves end at text and becomes EINVAL. Text
    // after the number is ignored, so "0" followed by a newline is success, while "7" is reported
    // as server error 7.
    const int conversion = errno ? errno : (end == text ? EINVAL : 0);
    vq_strbuilder_free(response);
    if (conversion) {
        char reason[128];
        vq_snprintf(error, error_size, "failed to parse ipstats server response (%s)",
                    strerror_r(conversion, reason, sizeof reason));
    } else if (answer != 0) {
        vq_snprintf(error, error_size, "ipstats server returned error: %ld", static_cast<long>(answer));
    } else {
        return HTTP_SENT;
    }
    report_error();
    sigtrack_set_retry(status, false);
    return HTTP_FAILED;
}

int64_t ipstats_last_report_time(const ipstats_state *state) {
    return state ? state->last_report_time : 0;
}

uint32_t ipstats_report_serial(const ipstats_state *state) {
    return state ? state->report_serial : 0;
}

// The number of records in the report being built or waiting; it falls back to 0 after a reset or
// a discard.
uint32_t ipstats_record_count(const ipstats_state *state) {
    return state ? state->records_written : 0;
}

void ipstats_set_last_report_time(ipstats_state *state, int64_t time) {
    if (state) state->last_report_time = time;
}

// Takes effect when records are written, so it also applies to counts already gathered. Both 0 and
// 1 let every address through, since an entry starts with a count of 1.
void ipstats_set_min_frequency(ipstats_state *state, uint32_t frequency) {
    if (state) state->min_frequency = frequency;
}

void ipstats_set_rules_id(ipstats_state *state, uint32_t rules_id) {
    if (state) state->rules_id = rules_id;
}
