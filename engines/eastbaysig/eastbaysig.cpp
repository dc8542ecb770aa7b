/*
 * Hex rule lists become an engine of rules, each holding a chained hash table of token keys, and
 * scanning turns one object's content into a scored text per rule. Import decodes the text, checks
 * the hash prefix, then reads records and their tables with bounds checks, so the later lookups
 * index without checks of their own. Token lines edit those tables in place, or are kept whole
 * until a list with a newer version arrives. A scan begins by filling the caller's record, then
 * repeated next calls move its cursor through the rules. Both import and scan reach tables through
 * the same bucket and key functions, so these must stay in step with the tables stored in the
 * lists.
 */
#include "engines/eastbaysig/eastbaysig.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "analysis/pinnix_analysis.h"
#include "engines/sig_encode.h"
#include "foundation/vq_lenient.h"
#include "foundation/vq_sha1.h"

namespace {

// Word offsets inside a table entry. The text of a token is not stored, only its 32-bit key, so
// two tokens with the same bucket and key share one entry.
constexpr uint32_t k_entry_key = 0, k_entry_next = 1, k_entry_value = 2;
constexpr uint32_t k_grow_entries = 4096;
// 10 bytes of prefix, 1 of rule count and 4 of version.
constexpr size_t k_header_size = 15;  // prefix, rule count, version
constexpr size_t k_prefix_size = 10;
constexpr size_t k_record_fixed = 10;  // length, kind, step, threshold, silent, mode, separator count

// Indexed by h ^ byte, both 8 bits wide, so 256 entries cover every index. Changing an entry
// changes which repeat counter a token uses, and with it the scores of mode 2 rules.
const uint8_t k_pearson[256] = {
    25,  227, 163, 158, 103, 180, 236, 205, 142, 87,  161, 194, 186, 131, 182, 165, 104, 61,  226, 36,
    243, 211, 63,  98,  231, 21,  249, 223, 234, 187, 230, 106, 41,  109, 95,  147, 232, 64,  247, 208,
    191, 53,  6,   162, 20,  177, 198, 16,  22,  167, 150, 102, 28,  75,  11,  195, 245, 233, 173, 46,
    67,  229, 183, 42,  29,  117, 169, 17,  0,   5,   137, 52,  68,  185, 141, 65,  159, 199, 218, 212,
    78,  30,  193, 2,   146, 116, 84,  23,  188, 248, 250, 241, 57,  154, 107, 156, 145, 153, 246, 164,
    192, 171, 221, 255, 238, 166, 160, 3,   214, 140, 12,  112, 60,  115, 83,  14,  235, 86,  9,   202,
    114, 135, 125, 252, 170, 108, 124, 44,  31,  80,  134, 127, 240, 40,  144, 178, 32,  207, 19,  123,
    105, 100, 222, 8,   91,  149, 113, 33,  130, 152, 70,  89,  121, 219, 55,  73,  118, 119, 1,   201,
    27,  132, 110, 69,  39,  74,  210, 79,  90,  168, 215, 244, 13,  216, 76,  24,  196, 15,  155, 239,
    71,  99,  190, 77,  251, 206, 37,  151, 253, 143, 200, 4,   217, 176, 58,  189, 174, 139, 47,  96,
    122, 175, 92,  72,  51,  157, 93,  197, 184, 120, 204, 49,  172, 10,  209, 62,  128, 7,   45,  138,
    66,  38,  225, 35,  254, 34,  126, 85,  26,  237, 133, 148, 43,  213, 54,  101, 59,  228, 220, 203,
    88,  18,  56,  181, 136, 48,  224, 97,  94,  82,  129, 50,  242, 81,  179, 111,
};

// A rule made by default has separators unset; read_rules fills all 256 flags before it stores the
// rule. number is number_text parsed and stays within 0 to 255.
struct rule {
    std::vector<uint32_t> dictionary;  // empty: no dictionary
    uint8_t separators[256];
    std::string source;
    std::string number_text;
    uint32_t number = 0;
    uint32_t mode = 0;
    uint32_t step = 0;
    uint32_t threshold_base = 0;
    uint8_t silent = 0;
};

// ASCII only and independent of locale; bytes from 128 up pass unchanged.
uint8_t fold(uint8_t c) {
    return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c + 32) : c;
}

// A token as the scan sees it: the bytes of one or two pieces of the content, folded, with an
// optional joining byte between them. at(i) gives byte i of the joined text.
struct token_text {
    // The joining byte is an upper-case 'C', which fold never yields, so a pair cannot be mistaken
    // for a single token holding the same letters. "AB" and "cd" read as "abCcd", size 5.
    const uint8_t *first;
    size_t first_len;
    const uint8_t *second;  // null for a single token
    size_t second_len;
    size_t size() const { return second ? first_len + 1 + second_len : first_len; }
    uint8_t at(size_t i) const {
        if (i < first_len) return fold(first[i]);
        if (i == first_len) return 'C';
        return fold(second[i - first_len - 1]);
    }
};

// Raw bytes, as lgl lines give them.
struct raw_text {
    const uint8_t *data;
    size_t len;
    size_t size() const { return len; }
    uint8_t at(size_t i) const { return data[i]; }
};

// Each byte is sign-extended before the xor, so bytes from 128 up also flip the high bits of h; an
// unsigned byte here would send such tokens to other buckets than the stored tables use. For the
// one byte 'a' (97), h is 97 << 6 = 6208 and the bucket is (1 + 6208) % 16381 = 6209.
template <typename Text>
uint32_t bucket_of(const Text &t) {
    uint32_t h = 0;
    size_t n = t.size();
    for (size_t i = 0; i < n; ++i) {
        uint32_t b = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(t.at(i))));
        h = ((h ^ b) << 6) | (h >> 26);
    }
    return (static_cast<uint32_t>(n) + h) % EASTBAYSIG_BUCKETS;
}

// Mixes the bytes from last to first, then replaces the low 8 bits with the first byte itself.
// Tokens under 8 bytes are read cyclically for 7 steps: "abc" starts at index 6 % 3 = 0 and goes
// on with bytes 2, 1, 0, 2, 1, 0. The empty token returns early because the modulo would divide by
// zero.
template <typename Text>
uint32_t key_of(const Text &t) {
    size_t n = t.size();
    if (n == 0) return 0;
    size_t i = n < 8 ? 6 : n - 1;
    uint32_t d = static_cast<uint32_t>(t.at(i % n)) << 7;
    while (i > 0) {
        --i;
        d = ((d ^ t.at(i % n)) << 7) | (d >> 25);
    }
    return t.at(0) | (d & 0xFFFFFF00u);
}

// The entry of the token in a checked dictionary, or 0. Walks at most capacity links.
uint32_t find_entry(const std::vector<uint32_t> &d, uint32_t bucket, uint32_t key) {
    uint32_t capacity = d[EASTBAYSIG_DICT_CAPACITY];
    uint32_t at = d[EASTBAYSIG_DICT_HEADS + bucket];
    // Index 0 ends a chain. Import checks that links stay in range but not that they are free of
    // loops, so the step limit is what ends a circular chain.
    for (uint32_t steps = 0; at != 0 && steps < capacity; ++steps) {
        const uint32_t *e =
            &d[EASTBAYSIG_DICT_ENTRIES + static_cast<size_t>(at) * EASTBAYSIG_DICT_ENTRY_WORDS];
        if (e[k_entry_key] == key) return at;
        at = e[k_entry_next];
    }
    return 0;
}

// The 64-bit result leaves room for -1 beside every 32-bit value. A stored value of 0 is therefore
// a found token, unlike an absent one. The length range turns away most impossible tokens before
// any hashing, which is why add_token has to widen it.
template <typename Text>
int64_t lookup(const std::vector<uint32_t> &d, const Text &t) {
    if (d.empty()) return -1;
    size_t n = t.size();
    if (n < d[EASTBAYSIG_DICT_SHORTEST] || n > d[EASTBAYSIG_DICT_LONGEST]) return -1;
    uint32_t at = find_entry(d, bucket_of(t), key_of(t));
    if (at == 0) return -1;
    return d[EASTBAYSIG_DICT_ENTRIES + static_cast<size_t>(at) * EASTBAYSIG_DICT_ENTRY_WORDS + k_entry_value];
}

// Sets the token's value, chaining a new entry at the end of its bucket when it is not there.
// False when the dictionary cannot grow.
bool add_token(std::vector<uint32_t> &d, const raw_text &t, uint32_t value) {
    // d must be a non-empty table that passed read_dictionary, since the header words are read
    // directly.
    uint32_t bucket = bucket_of(t), key = key_of(t);
    uint32_t found = find_entry(d, bucket, key);
    if (found) {
        // An existing entry changes its value only; chain, free index and length range stay as
        // they are.
        d[EASTBAYSIG_DICT_ENTRIES + static_cast<size_t>(found) * EASTBAYSIG_DICT_ENTRY_WORDS +
          k_entry_value] = value;
        return true;
    }
    // Index 0 means the end of a chain, so a table with no free index yet starts at 1.
    uint32_t index = d[EASTBAYSIG_DICT_NEXT_FREE] ? d[EASTBAYSIG_DICT_NEXT_FREE] : 1;
    uint32_t capacity = d[EASTBAYSIG_DICT_CAPACITY];
    // Grows in steps of 4096 entries: with capacity and free index both 5000, the new capacity is
    // 9096. The sum is 64-bit so that it cannot wrap before the UINT32_MAX test.
    if (index >= capacity) {
        uint64_t grown = static_cast<uint64_t>(capacity) + k_grow_entries;
        while (grown <= index) grown += k_grow_entries;
        if (grown >= UINT32_MAX) return false;
        size_t words = EASTBAYSIG_DICT_ENTRIES + static_cast<size_t>(grown) * EASTBAYSIG_DICT_ENTRY_WORDS;
        try {
            // The vector may already be longer than its capacity word says, as import accepts
            // spare words after the entries; it must not be shortened then.
            if (words > d.size()) d.resize(words, 0);
        } catch (const std::bad_alloc &) {
            return false;
        }
        d[EASTBAYSIG_DICT_CAPACITY] = static_cast<uint32_t>(grown);
        capacity = static_cast<uint32_t>(grown);
    }
    // Taken after the resize, which may move the storage and leave earlier pointers dangling.
    uint32_t *e = &d[EASTBAYSIG_DICT_ENTRIES + static_cast<size_t>(index) * EASTBAYSIG_DICT_ENTRY_WORDS];
    e[k_entry_key] = key;
    e[k_entry_next] = 0;
    e[k_entry_value] = value;
    e[3] = 0;
    e[4] = 0;
    // Link it at the end of the chain (walk bounded like every walk).
    uint32_t *link = &d[EASTBAYSIG_DICT_HEADS + bucket];
    for (uint32_t steps = 0; *link != 0 && steps < capacity; ++steps)
        link = &d[EASTBAYSIG_DICT_ENTRIES + static_cast<size_t>(*link) * EASTBAYSIG_DICT_ENTRY_WORDS +
                  k_entry_next];
    if (*link != 0) return false;  // a cycle: leave the dictionary as it was
    *link = index;
    // The free index moves on only once the entry is linked, so a failed link leaves the slot to
    // be used again.
    d[EASTBAYSIG_DICT_NEXT_FREE] = index + 1;
    uint32_t n = static_cast<uint32_t>(t.len);
    // Without this, lookup would reject the new token by its length before looking for it.
    if (n > d[EASTBAYSIG_DICT_LONGEST]) d[EASTBAYSIG_DICT_LONGEST] = n;
    if (n < d[EASTBAYSIG_DICT_SHORTEST]) d[EASTBAYSIG_DICT_SHORTEST] = n;
    return true;
}

uint32_t swap32(uint32_t v) {
    return __builtin_bswap32(v);
}

uint32_t read_le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// A dictionary blob into native words; false for anything that does not fit or points outside.
bool read_dictionary(const uint8_t *blob, size_t size, std::vector<uint32_t> *out) {
    out->clear();
    // An empty blob is valid and gives a rule without a dictionary, which scans and token lines
    // pass over.
    if (size == 0) return true;
    // The mark, bucket heads and header words take 16386 words, so 65544 bytes is the least a
    // non-empty blob can have.
    if (size % 4 != 0 || size / 4 < EASTBAYSIG_DICT_ENTRIES) return false;
    std::vector<uint32_t> &d = *out;
    d.resize(size / 4);
    memcpy(d.data(), blob, size);
    // The mark tells the byte order: a 1 written in the other order reads as 0x01000000, and then
    // every word is swapped, the mark included.
    if (d[EASTBAYSIG_DICT_MARK] == swap32(1)) {
        for (uint32_t &w : d) w = swap32(w);
    } else if (d[EASTBAYSIG_DICT_MARK] != 1) {
        return false;
    }
    // Held in 64 bits so that the multiplication by the entry size below cannot wrap and slip past
    // the size test.
    uint64_t capacity = d[EASTBAYSIG_DICT_CAPACITY];
    uint32_t next = d[EASTBAYSIG_DICT_NEXT_FREE];
    if (EASTBAYSIG_DICT_ENTRIES + capacity * EASTBAYSIG_DICT_ENTRY_WORDS > d.size()) return false;
    if (next > capacity) return false;
    // With next at most capacity and capacity within the vector, an index below next is always
    // inside the storage. The heads and the links of entries 1 to next - 1 are checked, which
    // covers everything a walk can reach.
    auto valid = [&](uint32_t index) { return index == 0 || index < next; };
    for (uint32_t b = 0; b < EASTBAYSIG_BUCKETS; ++b)
        if (!valid(d[EASTBAYSIG_DICT_HEADS + b])) return false;
    for (uint32_t i = 1; i < next; ++i)
        if (!valid(d[EASTBAYSIG_DICT_ENTRIES + static_cast<size_t>(i) * EASTBAYSIG_DICT_ENTRY_WORDS +
                     k_entry_next]))
            return false;
    return true;
}

// Upper-case digits only. In decode_hex a lower-case letter is thus skipped between pairs but is
// an error inside one.
int hex_value(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Hex pairs into bytes; other bytes where a pair would begin are skipped. False for a pair
// whose second character is no digit (or missing).
bool decode_hex(const char *text, size_t len, std::vector<uint8_t> *out) {
    // "0A-1F" gives the bytes 0x0A and 0x1F, while "0-A1" fails because '-' stands where the
    // second digit belongs. On failure out holds the bytes decoded so far.
    out->clear();
    out->reserve(len / 2);
    for (size_t i = 0; i < len;) {
        int hi = hex_value(static_cast<uint8_t>(text[i]));
        if (hi < 0) {
            ++i;
            continue;
        }
        if (i + 1 >= len) return false;
        int lo = hex_value(static_cast<uint8_t>(text[i + 1]));
        if (lo < 0) return false;
        out->push_back(static_cast<uint8_t>(hi << 4 | lo));
        i += 2;
    }
    return true;
}

// The records of a decoded image (past its 15 header bytes) into rules.
bool read_rules(const std::vector<uint8_t> &data, std::vector<rule> *rules) {
    // The caller has made sure that the 15 header bytes exist. On false, rules may already hold
    // earlier records, so the caller must discard the whole engine.
    size_t at = k_header_size;
    uint32_t count = data[k_prefix_size];
    for (uint32_t r = 0; r < count; ++r) {
        if (data.size() - at < 4) return false;
        const uint8_t *rec = data.data() + at;
        uint32_t length = read_le32(rec);
        // Keeps at within the data, so the subtractions from data.size() cannot wrap, and makes
        // the fixed fields of the record readable.
        if (length < k_record_fixed || length > data.size() - at) return false;
        // Moving on before the fields are parsed lets a record of an unknown kind be skipped; it
        // still counts towards the rule count.
        at += length;
        uint8_t kind = rec[4];
        if (kind > 2) continue;
        rule x;
        x.step = rec[5];
        uint32_t threshold = rec[6];
        x.silent = kind == 2 ? rec[7] : 0;
        x.mode = rec[8];
        if (x.mode < 1 || x.mode > 3) return false;
        size_t p = k_record_fixed;
        size_t separators = rec[9];
        // The extra 1 is for the name's length byte. The next two checks likewise reserve the
        // number's length byte and the 4 bytes of blob size, so each later read is covered by the
        // check before it.
        if (length - p < separators + 1) return false;
        // Bytes outside 32 to 126 separate tokens in every rule; the record can add separators but
        // not remove these.
        for (uint32_t c = 0; c < 256; ++c) x.separators[c] = c < 32 || c > 126;
        for (size_t i = 0; i < separators; ++i) x.separators[rec[p + i]] = 1;
        p += separators;
        size_t name = rec[p++];
        if (length - p < name + 1) return false;
        x.source.assign(reinterpret_cast<const char *>(rec + p), name);
        p += name;
        size_t number = rec[p++];
        if (length - p < number + 4) return false;
        x.number_text.assign(reinterpret_cast<const char *>(rec + p), number);
        p += number;
        for (char c : x.number_text) {
            if (c < '0' || c > '9') return false;
            x.number = x.number * 10 + static_cast<uint32_t>(c - '0');
            // Tested after each digit, so the sum cannot overflow and the number fits the byte
            // that a scan reports.
            if (x.number > 255) return false;
        }
        uint32_t blob = read_le32(rec + p);
        p += 4;
        if (blob > EASTBAYSIG_DICTIONARY_MAX || blob > length - p) return false;
        if (!read_dictionary(rec + p, blob, &x.dictionary)) return false;
        // The fingerprint starts with the number text, so its length is added here to keep it from
        // scoring. Threshold 5 with number "17" gives 7.
        x.threshold_base = threshold + static_cast<uint32_t>(number);
        rules->push_back(std::move(x));
    }
    return true;
}

// Reads at most 12 digits, which cannot overflow 64 bits; a 13th makes it fail rather than split
// the number. p may have moved even on failure.
bool parse_decimal(const char *&p, const char *end, uint64_t *out) {
    const char *start = p;
    uint64_t v = 0;
    while (p < end && *p >= '0' && *p <= '9' && p - start < 12)
        v = v * 10 + static_cast<uint64_t>(*p++ - '0');
    if (p == start || (p < end && *p >= '0' && *p <= '9')) return false;
    *out = v;
    return true;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// text points into the caller's buffer and has no NUL at its end.
struct lgl_line {
    uint64_t version;
    uint64_t rule;
    uint64_t flag;
    const char *text;
    size_t text_len;
};

// "21 2 version rule flag text"; false for any other line.
bool parse_lgl_line(const char *p, const char *end, lgl_line *out) {
    uint64_t engine = 0, kind = 0;
    if (!parse_decimal(p, end, &engine) || engine != 21 || p == end || !is_blank(*p)) return false;
    while (p < end && is_blank(*p)) ++p;
    if (!parse_decimal(p, end, &kind) || kind != 2 || p == end || !is_blank(*p)) return false;
    while (p < end && is_blank(*p)) ++p;
    uint64_t *numbers[3] = {&out->version, &out->rule, &out->flag};
    // Exactly one space follows each of these numbers, so further spaces belong to the token text.
    // "21 2 5 7 1 abcT" gives version 5, rule 7, flag 1 and text "abcT".
    for (uint64_t *n : numbers) {
        if (!parse_decimal(p, end, n) || p == end || *p != ' ') return false;
        ++p;
    }
    out->text = p;
    out->text_len = static_cast<size_t>(end - p);
    return true;
}

}  // namespace

struct eastbaysig_engine {
    std::vector<rule> rules;
    uint32_t version = 0;
    std::string kept_lgl;
    bool has_kept = false;
};

namespace {

// One pass of an lgl text over the engine; false when a dictionary could not grow.
bool apply_lgl(eastbaysig_engine &engine, const char *text, size_t len, bool replay) {
    // A failed token does not end the pass; later lines are still applied and the failure is
    // reported at the end.
    bool ok = true;
    const char *end = text + len;
    for (const char *p = text; p < end;) {
        const char *eol = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
        if (!eol) eol = end;
        const char *line = p;
        p = eol < end ? eol + 1 : end;
        lgl_line l;
        if (line == eol || *line == '#' || !parse_lgl_line(line, eol, &l)) continue;
        if (l.version < engine.version) continue;
        // The first line of a newer version stops the pass and keeps the whole text for the import
        // of that list. Tokens added by earlier lines stay in place. In a replay such lines are
        // skipped, and the text is dropped at the end all the same.
        if (l.version > engine.version) {
            if (replay) continue;
            engine.kept_lgl.assign(text, len);
            engine.has_kept = true;
            return ok;
        }
        if (l.text_len < 2) continue;
        // The last byte is a marker and not part of the token, hence the minimum of 2 bytes. With
        // flag 0 or another marker the value is 0, which leaves the token in the table but makes
        // it score no hit.
        uint8_t marker = static_cast<uint8_t>(l.text[l.text_len - 1]);
        uint32_t value = 0;
        if (l.flag != 0)
            value = marker == 'T'   ? uint32_t{EASTBAYSIG_STRONG}
                    : marker == 'J' ? uint32_t{EASTBAYSIG_WEAK}
                                    : 0u;
        // The bytes are not folded, while scans look up folded text. A token with upper-case
        // letters matches only where 'C' is the joining byte, as in "abCcd" for the pair "ab cd".
        raw_text token{reinterpret_cast<const uint8_t *>(l.text), l.text_len - 1};
        for (rule &r : engine.rules) {
            // Several rules may share a number, and each of them gets the token.
            if (r.number != l.rule || r.dictionary.empty()) continue;
            if (!add_token(r.dictionary, token, value)) {
                ok = false;
                break;
            }
        }
    }
    // A pass that reaches the end also drops text kept by an earlier one.
    engine.kept_lgl.clear();
    engine.kept_lgl.shrink_to_fit();
    engine.has_kept = false;
    return ok;
}

// Cuts the bytes to the space left and reports nothing. len must not exceed budget, or room would
// wrap; starting at 0 and using the returned length keeps that true.
size_t append(char *out, size_t budget, size_t len, const void *bytes, size_t n) {
    size_t room = budget - len;
    if (n > room) n = room;
    memcpy(out + len, bytes, n);
    return len + n;
}

size_t append_folded(char *out, size_t budget, size_t len, const uint8_t *bytes, size_t n) {
    size_t room = budget - len;
    if (n > room) n = room;
    for (size_t i = 0; i < n; ++i) out[len + i] = static_cast<char>(fold(bytes[i]));
    return len + n;
}

// The result picks one of the 256 repeat counters. Different tokens can share a slot and then
// count as repeats of each other.
template <typename Text>
uint8_t pearson(const Text &t, uint8_t seed) {
    uint8_t h = seed;
    for (size_t i = 0, n = t.size(); i < n; ++i) h = k_pearson[h ^ t.at(i)];
    return h;
}

// The fingerprint of one rule over one content; true when the rule fires.
struct fingerprint_run {
    const rule &r;
    eastbaysig_scan &scan;
    char *out;
    size_t budget;
    size_t len = 0;
    uint64_t threshold = 0;
    uint64_t strong = 0;
    uint64_t last_hit = 0;

    // P (prev, plen) is looked at when Q (next, nlen) has ended at position `at`; true when Q
    // became the second half of a pair.
    bool step(const uint8_t *prev, size_t plen, const uint8_t *next, size_t nlen, uint64_t at) {
        // For the last token next is null, and prev stands in to keep the second piece non-null.
        // Its length is 0, so it is not read, and the text looked up is the token plus the joining
        // byte, such as "abcC".
        token_text pair{prev, plen, next ? next : prev, nlen};
        int64_t v = lookup(r.dictionary, pair);
        enum { none, pair_hit, strong_hit, weak_hit } kind = none;
        token_text looked = pair;
        // The pair is tried first and only its strong bit counts; otherwise prev is tried alone,
        // as strong or weak.
        if (v >= 0 && (v & EASTBAYSIG_STRONG)) {
            kind = pair_hit;
            len = append(out, budget, len, " <", 2);
            len = append_folded(out, budget, len, prev, plen);
            len = append(out, budget, len, " ", 1);
            len = append_folded(out, budget, len, next, nlen);
            len = append(out, budget, len, ">", 1);
        } else {
            looked = token_text{prev, plen, nullptr, 0};
            v = lookup(r.dictionary, looked);
            if (v >= 0 && (v & EASTBAYSIG_STRONG)) {
                kind = strong_hit;
                len = append(out, budget, len, " <", 2);
                len = append_folded(out, budget, len, prev, plen);
                len = append(out, budget, len, ">", 1);
            } else if (v >= 0 && (v & EASTBAYSIG_WEAK)) {
                kind = weak_hit;
                len = append(out, budget, len, " ", 1);
                len = append_folded(out, budget, len, prev, plen);
            }
        }
        if (kind == none) return false;
        // Mode 1 writes no gaps and leaves the threshold alone; it counts strong hits, which run
        // compares with step.
        if (r.mode == 1) {
            if (kind != weak_hit) ++strong;
            return kind == pair_hit;
        }
        // The distance is rounded down to a multiple of step, so small shifts in the content can
        // give the same text: 137 with step 10 becomes 130. last_hit keeps the exact position, so
        // rounding does not add up.
        uint64_t gap = at - last_hit;
        if (r.step) gap -= gap % r.step;
        last_hit = at;
        char gap_text[24];
        int gap_len = snprintf(gap_text, sizeof gap_text, " %llu", static_cast<unsigned long long>(gap));
        len = append(out, budget, len, gap_text, static_cast<size_t>(gap_len));
        uint64_t looked_len = looked.size();
        uint8_t slot = pearson(looked, scan.seed);
        // The count before this hit is used, so a first sighting costs nothing. In mode 2 the
        // third "abc" has 2 repeats and costs 2 * 2 * 3 = 12.
        uint64_t repeats = scan.repeats[slot]++;
        uint64_t penalty = r.mode == 2 && repeats ? repeats * repeats * looked_len : 0;
        // The threshold rises by whatever was written besides the token bytes: the gap text, then
        // 4 for " <", " " and ">" around a pair, 3 around a strong token, 1 before a weak one. A
        // weak token's own length is added too, so it changes the text without raising the score.
        // Example: base 7, strong "abcde", gap 12 gives "17 <abcde> 12", 13 characters against 7 +
        // 3 + 3 = 13, which fires.
        threshold += static_cast<uint64_t>(gap_len);
        if (kind == pair_hit)
            threshold += 4 + penalty;
        else if (kind == strong_hit)
            threshold += 3 + penalty;
        else
            threshold += 1 + (penalty ? penalty : plen);
        return kind == pair_hit;
    }

    bool run(const uint8_t *c, size_t n) {
        // out must have room for budget + 1 bytes, because the NUL is written at len, which can
        // equal budget.
        len = append(out, budget, 0, r.number_text.data(), r.number_text.size());
        threshold = r.threshold_base;
        const uint8_t *prev = nullptr;
        size_t plen = 0;
        bool prev_used = false;
        size_t pos = 0;
        while (pos < n && r.separators[c[pos]]) ++pos;
        while (pos < n) {
            const uint8_t *token = c + pos;
            while (pos < n && !r.separators[c[pos]]) ++pos;
            size_t tlen = static_cast<size_t>(c + pos - token);
            while (pos < n && r.separators[c[pos]]) ++pos;
            bool used = false;
            // Called once the separators after the token are passed, so pos is where the following
            // token starts. A token already used as a second half is not tried again: in "a b c d"
            // with "a b" a pair, the next step looks at c with d.
            if (prev && !prev_used) used = step(prev, plen, token, tlen, pos);
            prev = token;
            plen = tlen;
            prev_used = used;
        }
        if (prev && !prev_used) step(prev, plen, nullptr, 0, n);
        out[len] = '\0';
        if (len < threshold) return false;
        // step has two uses: the least number of strong hits in mode 1, the rounding of gaps in
        // the others.
        return r.mode != 1 || strong >= r.step;
    }
};

bool has_sequence(const pinnix_object *object, const std::string &name) {
    for (size_t i = 0; i < object->sequences.count; ++i) {
        const vq_string &s = object->sequences.items[i];
        // Empty strings are compared by length alone, so memcmp is not handed a pointer that may
        // be null.
        if (s.len == name.size() && (s.len == 0 || memcmp(s.data, name.data(), s.len) == 0)) return true;
    }
    return false;
}

}  // namespace

// A null token counts as empty, whatever n says, and gives bucket 0; the key below is 0 as well.
uint32_t eastbaysig_token_bucket(const char *token, size_t n) {
    return bucket_of(raw_text{reinterpret_cast<const uint8_t *>(token), token ? n : 0});
}

uint32_t eastbaysig_token_key(const char *token, size_t n) {
    return key_of(raw_text{reinterpret_cast<const uint8_t *>(token), token ? n : 0});
}

bool eastbaysig_encode_hex(const char *hex, size_t n, char out[EASTBAYSIG_SIGNATURE_LENGTH + 1]) {
    // Every 6 digits give 4 characters on their own, so 16 characters are those of the first 24.
    constexpr size_t k_digits = EASTBAYSIG_SIGNATURE_LENGTH / 4 * 6;
    // Digits after the first 24 do not affect the result, but their count must still be even.
    if (!hex || !out || n < k_digits || (n & 1)) return false;
    size_t len = 0;
    if (!sig_encode_hex(hex, k_digits, out, &len) || len != EASTBAYSIG_SIGNATURE_LENGTH) return false;
    out[EASTBAYSIG_SIGNATURE_LENGTH] = '\0';
    return true;
}

bool eastbaysig_init(eastbaysig_engine **holder) {
    if (!holder) return false;
    *holder = new (std::nothrow) eastbaysig_engine();
    return *holder != nullptr;
}

void eastbaysig_deinit(eastbaysig_engine **holder) {
    if (!holder) return;
    delete *holder;
    *holder = nullptr;
}

int eastbaysig_import_ebl(eastbaysig_engine **holder, const char *text, size_t len) {
    if (!holder || !*holder || (!text && len)) return 1;
    // The new engine is built beside the old one, so a refused list leaves the holder as it was.
    eastbaysig_engine *built = new (std::nothrow) eastbaysig_engine();
    if (!built) return 1;
    try {
        // Fewer than 20 digits, wherever they stand, make an empty rule set.
        size_t digits = 0;
        // Counting stops at 20, enough to decide. A text below that succeeds and replaces the
        // rules with none, at version 0.
        for (size_t i = 0; i < len && digits < 20; ++i)
            digits += hex_value(static_cast<uint8_t>(text[i])) >= 0;
        std::vector<uint8_t> data;
        bool ok = true;
        if (digits >= 20) {
            ok = decode_hex(text, len, &data);
        }
        if (ok && digits >= 20) {
            ok = data.size() >= k_header_size;
            if (ok) {
                char *digest = vq_sha1_hex(data.data() + k_prefix_size, data.size() - k_prefix_size);
                // The prefix is compared as text: the first 10 hex characters of the hash over all
                // bytes after it, rule count and version included.
                ok = digest && memcmp(digest, data.data(), k_prefix_size) == 0;
                free(digest);
            }
            if (ok) {
                built->version = read_le32(data.data() + k_prefix_size + 1);
                ok = read_rules(data, &built->rules);
            }
        }
        if (!ok) {
            delete built;
            return 1;
        }
        // The kept text moves to the new engine only after all checks have passed, so a refusal
        // cannot lose it.
        built->kept_lgl.swap((*holder)->kept_lgl);
        built->has_kept = (*holder)->has_kept;
        (*holder)->has_kept = false;
    } catch (const std::bad_alloc &) {
        delete built;
        return 1;
    }
    delete *holder;
    *holder = built;
    // Lines that were too new for the old list can now match the version. The result of this pass
    // is not reported: the list itself is already in place.
    if (built->has_kept) {
        std::string kept = built->kept_lgl;  // the pass drops the engine's copy
        apply_lgl(*built, kept.data(), kept.size(), true);
    }
    return 0;
}

int eastbaysig_import_lgl(eastbaysig_engine **holder, const char *text, size_t len, bool replay) {
    if (!holder || !*holder || (!text && len)) return 1;
    try {
        // On failure, tokens added before it remain in the dictionaries.
        return apply_lgl(**holder, text, len, replay) ? 0 : 1;
    } catch (const std::bad_alloc &) {
        return 1;
    }
}

uint32_t eastbaysig_rule_count(const eastbaysig_engine *engine) {
    return engine ? static_cast<uint32_t>(engine->rules.size()) : 0;
}

uint32_t eastbaysig_version(const eastbaysig_engine *engine) {
    return engine ? engine->version : 0;
}

bool eastbaysig_has_kept_lgl(const eastbaysig_engine *engine) {
    return engine && engine->has_kept;
}

// rule is the position in the list, not the rule's number. The token is taken unfolded, so it must
// be given as stored, with 'C' between the halves of a pair.
int64_t eastbaysig_lookup(const eastbaysig_engine *engine, uint32_t rule, const char *token, size_t n) {
    if (!engine || rule >= engine->rules.size() || !token) return -1;
    return lookup(engine->rules[rule].dictionary, raw_text{reinterpret_cast<const uint8_t *>(token), n});
}

int eastbaysig_scan_begin(const eastbaysig_engine *, eastbaysig_scan *scan, pinnix_object *const *objects,
                          uint64_t count) {
    if (!scan || (!objects && count)) return 1;
    // The array is borrowed, so it and its objects must outlive the scan.
    scan->objects = objects;
    scan->count = count;
    memset(scan->repeats, 0, sizeof scan->repeats);
    scan->seed = 0;
    scan->cursor = 0;
    return 0;
}

int eastbaysig_scan_next(const eastbaysig_engine *engine, eastbaysig_scan *scan,
                         char signature[EASTBAYSIG_SIGNATURE_LENGTH + 1], char *fingerprint, size_t size,
                         size_t *length, uint8_t *number, uint8_t *silent, pinnix_object **object) {
    if (!engine || !scan || !fingerprint || size == 0) return 0;
    size_t budget = size - 1 < EASTBAYSIG_FINGERPRINT_MAX ? size - 1 : EASTBAYSIG_FINGERPRINT_MAX;
    while (scan->cursor < engine->rules.size()) {
        // The cursor moves before the rule is tried, so the next call resumes after a rule that
        // fired. The list's rule count is a single byte, so at most 255 rules exist and the 8-bit
        // cursor cannot wrap.
        const rule &r = engine->rules[scan->cursor++];
        if (r.dictionary.empty() || r.number_text.empty() || r.source.empty()) continue;
        pinnix_object *found = nullptr;
        // Only the first object carrying the rule's source is read, even when later ones carry it
        // too.
        for (uint64_t i = 0; i < scan->count && !found; ++i)
            if (scan->objects[i] && has_sequence(scan->objects[i], r.source)) found = scan->objects[i];
        if (!found) continue;
        const uint8_t *content = reinterpret_cast<const uint8_t *>(found->content.data);
        // Empty content is still run: the text is then just the rule number, which reaches the
        // threshold only if the record's threshold byte is 0.
        size_t n = content ? found->content.len : 0;
        if (r.mode != 1) {
            // Repeat counts start afresh for each rule of modes 2 and 3. The seed is the low byte
            // of the content length, so 300 bytes give 44.
            memset(scan->repeats, 0, sizeof scan->repeats);
            scan->seed = static_cast<uint8_t>(n & 0xFF);
        }
        fingerprint_run run{r, *scan, fingerprint, budget};
        if (!run.run(content, n)) continue;
        unsigned char raw[20];
        char digest[41];
        // The hash covers run.len bytes without the NUL. If hashing or encoding fails, the scan
        // goes on to the next rule. The other outputs are set only when a rule fires, but the
        // fingerprint buffer is overwritten by each rule that runs.
        if (vq_sha1(fingerprint, run.len, raw) != 1 || !vq_hex_encode(raw, sizeof raw, digest)) continue;
        if (signature && !eastbaysig_encode_hex(digest, 40, signature)) continue;
        if (length) *length = run.len;
        if (number) *number = static_cast<uint8_t>(r.number);
        if (silent) *silent = r.silent;
        if (object) *object = found;
        return 1;
    }
    return 0;
}

// Frees nothing, as the record only borrowed the objects; a later scan has to begin again.
void eastbaysig_scan_end(const eastbaysig_engine *, eastbaysig_scan *scan) {
    if (!scan) return;
    scan->objects = nullptr;
    scan->count = 0;
    scan->cursor = 0;
}
