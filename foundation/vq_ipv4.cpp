/*
 * Parses and prints IPv4 addresses, blocks and masks as host-order numbers, and reports which part
 * of a refused text was at fault. An address text passes through scan_text, which gathers up to
 * four numbers, and then top_octets, which places them from the high end. Blocks and masks are
 * both read through vq_ipv4_parse_dotted; vq_ipv4_parse_octets differs in letting the last number
 * fill the remaining bits. Printing goes through put_octets and then finish_text, which must come
 * last because it sets the final terminator and view.
 */
#include "foundation/vq_ipv4.h"

#include <charconv>
#include <cstring>

namespace {

// Ones in the top prefix bits; prefixes above 32 count as 32.
uint32_t prefix_mask(uint32_t prefix) {
    // Handled apart because shifting a 32-bit value by 32 is undefined. A prefix of 20 shifts by
    // 12 and gives 0xFFFFF000.
    if (prefix == 0) return 0;
    if (prefix >= 32) return 0xFFFFFFFFu;
    return ~uint32_t{0} << (32 - prefix);
}

struct scanned_number {
    vq_string span;
    vq_number_info info;
};

// Only the first count elements of numbers are filled in.
struct number_scan {
    scanned_number numbers[4];
    int count;
    const char *pos;    // first byte not consumed
    bool ended_on_dot;  // a dot without a number after it was consumed
};

// Up to four numbers separated by single dots.
void scan_numbers(const char *first, const char *last, number_scan *scan) {
    scan->count = 0;
    scan->ended_on_dot = false;
    const char *p = first;
    while (scan->count < 4) {
        scanned_number &n = scan->numbers[scan->count];
        const char *end;
        if (!vq_scan_number(p, last, &n.span, &n.info, &end)) {
            if (scan->count) scan->ended_on_dot = true;  // p is just past a dot
            break;
        }
        ++scan->count;
        p = end;
        // After a fourth number the loop stops in front of a following dot, whereas after fewer
        // numbers the dot is consumed. vq_ipv4_parse_octets has to allow for this difference.
        if (scan->count == 4 || p == last || *p != '.') break;
        ++p;
    }
    scan->pos = p;
}

bool fail(vq_ipv4_parse_error *error, const char *message, vq_string span) {
    // The span refers to the caller's text, so a stored error is usable only while that text
    // exists. The constant false result lets callers report and return in one statement.
    if (error) {
        error->message = message;
        error->span = span;
    }
    return false;
}

// Scans the numbers of a text that must not be empty and must start with one.
bool scan_text(const vq_string *text, number_scan *scan, vq_ipv4_parse_error *error) {
    if (!text || text->len == 0 || !text->data) {
        return fail(error, "empty source", text ? *text : vq_string{});
    }
    scan_numbers(text->data, text->data + text->len, scan);
    if (scan->count == 0) return fail(error, "no recognizable octets found", {text->data, 0});
    return true;
}

// The first count numbers as octets from the top; message reports one above 255.
bool top_octets(const number_scan &scan, int count, const char *message, uint32_t *v,
                vq_ipv4_parse_error *error) {
    *v = 0;
    // A count of 0 leaves *v at 0, which happens when vq_ipv4_parse_octets gets a single number.
    for (int i = 0; i < count; ++i) {
        const scanned_number &n = scan.numbers[i];
        if (n.info.overflow || n.info.value > 255) return fail(error, message, n.span);
        *v |= n.info.value << (24 - 8 * i);
    }
    return true;
}

// The number's value modulo 2^32, also when it overflowed.
uint32_t wrapped_value(const vq_number_info &info) {
    if (!info.overflow) return info.value;
    uint32_t radix = info.base == 2 ? 16 : info.base == 1 ? 8 : 10;
    uint32_t v = 0;
    // The digits are those of the number's base, so each has a value.
    for (size_t i = 0; i < info.digits.len; ++i) {
        // Unsigned arithmetic wraps by itself, so an overflowed decimal 4294967297 comes out as 1.
        v = v * radix + static_cast<uint32_t>(vq_hex_value(static_cast<unsigned char>(info.digits.data[i])));
    }
    return v;
}

vq_string text_range(const char *first, const char *last) {
    return {first, static_cast<size_t>(last - first)};
}

void finish_text(vq_ip_text *out, char *end) {
    *end = '\0';
    out->view = {out->buf, static_cast<size_t>(end - out->buf)};
}

// The dotted text of v (vq_ipv4_format) cut after its top `octets` octets, "0" for none; returns
// the end of the text, not yet terminated.
char *put_octets(uint32_t v, int octets, vq_ip_text *out) {
    if (octets == 0) {
        out->buf[0] = '0';
        return out->buf + 1;
    }
    // This also sets the view to the full text, so the caller must call finish_text after cutting
    // it.
    vq_ipv4_format(v, out);
    char *p = out->buf;
    for (int dots = 0; *p && !(*p == '.' && ++dots == octets); ++p) {
    }
    return p;
}

int octets_touched(uint32_t prefix) {
    if (prefix == 0) return 0;
    if (prefix >= 32) return 4;
    // Rounds up to whole octets: 16 gives 2 and 20 gives 3.
    return static_cast<int>((prefix + 7) / 8);
}

}  // namespace

bool vq_ipv4_block_set(vq_ipv4_block *block, uint32_t address, uint32_t prefix) {
    if (!block || prefix > 32) return false;
    block->network = address & prefix_mask(prefix);
    block->prefix = prefix;
    return true;
}

uint32_t vq_ipv4_block_address(const vq_ipv4_block *block) {
    return block ? block->network : 0;
}

uint32_t vq_ipv4_block_last(const vq_ipv4_block *block) {
    if (!block) return 0;
    return block->network | ~prefix_mask(block->prefix);
}

uint64_t vq_ipv4_block_size(const vq_ipv4_block *block) {
    if (!block) return 0;
    uint32_t prefix = block->prefix > 32 ? 32 : block->prefix;
    // Needs 64 bits because prefix 0 gives 2^32 addresses; prefix 24 gives 256.
    return uint64_t{1} << (32 - prefix);
}

bool vq_ipv4_block_contains(const vq_ipv4_block *block, uint32_t address) {
    if (!block) return false;
    // Only the address is masked, so a block whose network still has host bits set would match
    // nothing.
    return (address & prefix_mask(block->prefix)) == block->network;
}

bool vq_ipv4_parse_dotted(const vq_string *text, uint32_t *out, vq_ipv4_parse_error *error) {
    number_scan scan;
    if (!scan_text(text, &scan, error)) return false;
    const char *last = text->data + text->len;
    uint32_t v;
    if (!top_octets(scan, scan.count, "octet overflow", &v, error)) return false;
    // Fewer than four numbers are accepted, with zeros below: "10.1" is 10.1.0.0.
    if (scan.pos != last) return fail(error, "unparsable trailing content", text_range(scan.pos, last));
    if (out) *out = v;
    return true;
}

bool vq_ipv4_parse_octets(const vq_string *text, uint32_t *out, vq_ipv4_parse_error *error) {
    number_scan scan;
    if (!scan_text(text, &scan, error)) return false;
    const char *last = text->data + text->len;
    int lastn = scan.count - 1;
    uint32_t v;
    if (!top_octets(scan, lastn, "overflow before terminal octet", &v, error)) return false;
    uint32_t low_bits = 32 - 8 * static_cast<uint32_t>(lastn);
    uint32_t low_mask = low_bits == 32 ? 0xFFFFFFFFu : (uint32_t{1} << low_bits) - 1;
    v |= wrapped_value(scan.numbers[lastn].info) & low_mask;
    const char *p = scan.pos;
    // Allows one dot after a fourth number. When ended_on_dot is set, the trailing dot has already
    // been consumed, and a second one is refused.
    if (!scan.ended_on_dot && p != last && *p == '.') ++p;
    if (p != last) return fail(error, "unparsable trailing content", text_range(p, last));
    if (out) *out = v;
    return true;
}

bool vq_ipv4_block_parse(const vq_string *text, vq_ipv4_block *out, vq_ipv4_parse_error *error) {
    vq_string all = text ? *text : vq_string{};
    if (all.len && !all.data) all = {};
    vq_string address = all;
    vq_string bits;
    uint32_t prefix = 32;
    // Without a slash, address stays the whole text and the prefix stays 32. The bit length is
    // checked before the address, so it is the one reported when both are bad.
    if (vq_string_split_char(&all, '/', &address, &bits)) {
        vq_string_trim(&bits);
        if (!vq_string_to_uint(&bits, &prefix)) return fail(error, "unparsable bit length token", bits);
        if (prefix > 32) return fail(error, "out of bounds bit length", bits);
    }
    if (address.len == 0) return fail(error, "empty address specifier", address);
    uint32_t v;
    if (!vq_ipv4_parse_dotted(&address, &v, error)) return false;
    if (out) {
        out->network = v & prefix_mask(prefix);
        out->prefix = prefix;
    }
    return true;
}

void vq_ipv4_block_format(const vq_ipv4_block *block, bool full, vq_ip_text *out) {
    if (!out) return;
    if (!block) {
        finish_text(out, out->buf);
        return;
    }
    char *p = put_octets(block->network, full ? 4 : octets_touched(block->prefix), out);
    *p++ = '/';
    // The limit keeps one byte for the NUL. At most 15 address characters, the slash and 10 digits
    // are written, so the conversion always fits.
    finish_text(out, std::to_chars(p, out->buf + sizeof out->buf - 1, block->prefix).ptr);
}

bool vq_ipv4_mask_parse(const vq_string *text, uint32_t *prefix, vq_ipv4_parse_error *error) {
    uint32_t v;
    if (!vq_ipv4_parse_dotted(text, &v, error)) return false;
    // __builtin_ctz is undefined for 0, so the zero mask gets 32 directly; ones is then 0 and the
    // prefix comes out as 0.
    uint32_t t = v == 0 ? 32 : static_cast<uint32_t>(__builtin_ctz(v));
    uint64_t ones = (uint64_t{1} << (32 - t)) - 1;
    if ((uint64_t{v} >> t) != ones) return fail(error, "non-contiguous bits in mask", *text);
    if (prefix) *prefix = 32 - t;
    return true;
}

bool vq_ipv4_mask_format(uint32_t prefix, bool full, vq_ip_text *out) {
    if (prefix > 32 || !out) return false;
    // With full false, prefix 20 prints as "255.255.240", which vq_ipv4_mask_parse reads back as
    // 20.
    finish_text(out, put_octets(prefix_mask(prefix), full ? 4 : octets_touched(prefix), out));
    return true;
}
