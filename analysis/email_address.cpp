/*
 * Splits one mailbox text into display name, address, local part and server name, and can rewrite
 * the address into a canonical form. email_address_next cuts one element off a list and hands it
 * to email_address_parse, which scans backwards for the marks that frame the last '@' and, when
 * options ask for it, passes the framed address through email_address_canonicalize. The results
 * are views into the caller's text until a byte has to change; the change flags in the record then
 * tell that address is a heap buffer, and email_address_changed reads just those bits.
 */
#include "analysis/email_address.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "foundation/vq_ip.h"

namespace {

vq_string trimmed(const char *first, const char *last) {
    vq_string s{first, static_cast<size_t>(last - first)};
    vq_string_trim(&s);
    return s;
}

// Each of these bits is set at a step that also forces the buffer in email_address_canonicalize,
// so a set bit and a heap buffer go together; a new rewriting step needs its own bit here, or its
// buffer would leak.
constexpr uint32_t kChangeFlags = EMAIL_ADDRESS_LOWERED | EMAIL_ADDRESS_DOTS | EMAIL_ADDRESS_TAG;

}  // namespace

int email_address_canonicalize(const vq_string *address, vq_string *out, uint32_t options,
                               email_address *record) {
    // out is cleared before address is read, so the two must be different objects.
    if (!out) return -1;
    *out = {};
    if (!address) return -1;
    const char *s = address->data;
    size_t n = s ? address->len : 0;
    // The result is an int position, so longer texts are refused rather than truncated.
    if (n > static_cast<size_t>(INT32_MAX)) return -1;
    const char *last_at = n ? static_cast<const char *>(memrchr(s, '@', n)) : nullptr;

    char *buffer = nullptr;
    size_t written = 0;
    uint32_t flags = 0;
    bool dropping = false;
    bool in_local = true;
    int at = -1;
    // With all three options "A.b+t@X" runs like this: 'A' is lowered and forces the buffer, the
    // dot is skipped, '+' starts dropping, '@' ends it with at = 2, and 'X' is lowered, giving
    // "ab@x".
    for (size_t i = 0; i < n; ++i) {
        char c = s[i];
        char o = c;
        bool keep = true;
        if (c == '@') {
            dropping = false;
            in_local = false;
            at = static_cast<int>(written);
        } else if (dropping && c == '"') {
            dropping = false;  // the closing quote of a quoted local part ends the tag
        } else if (dropping) {
            keep = false;
        } else if (c == '+' && (options & EMAIL_ADDRESS_NO_TAG) && last_at && s + i < last_at) {
            dropping = true;
            keep = false;
            flags |= EMAIL_ADDRESS_TAG;
        } else if (c == '.' && (options & EMAIL_ADDRESS_NO_DOTS) && in_local) {
            keep = false;
            flags |= EMAIL_ADDRESS_DOTS;
        }
        if (keep && (options & EMAIL_ADDRESS_LOWER) && c >= 'A' && c <= 'Z') {
            o = static_cast<char>(c - 'A' + 'a');
            flags |= EMAIL_ADDRESS_LOWERED;
        }
        if (!buffer) {
            if (keep && o == c) {
                ++written;
                continue;
            }
            // n bytes are enough because no step writes more than one byte for each byte read. On
            // failure the flags have not reached record yet, so email_address_parse does not try
            // to free anything.
            buffer = static_cast<char *>(malloc(n));
            if (!buffer) return -1;
            memcpy(buffer, s, written);  // everything so far was kept unchanged
        }
        if (keep) buffer[written++] = o;
    }
    if (buffer) {
        if (written < n) buffer[written] = '\0';
        *out = {buffer, written};
    } else {
        *out = {s, n};
    }
    if (record) record->flags |= flags;
    return at;
}

bool email_address_parse(const vq_string *text, uint32_t options, email_address *out) {
    if (!out) return false;
    *out = {};
    if (!text || !text->data || text->len == 0) return false;
    vq_string whole = *text;
    vq_string_trim(&whole);
    out->whole = whole;
    if (whole.len == 0) return false;

    const char *begin = whole.data;
    const char *end = begin + whole.len;
    const char *blank = nullptr, *close = nullptr, *open = nullptr;
    const char *lt = nullptr, *gt = nullptr, *at = nullptr;
    // Walking from the end makes each pointer the last mark of its kind. The walk stops at the
    // opening quote of the last quoted string, so marks to the left of that quote are not seen.
    for (const char *p = end; p > begin && !open;) {
        switch (*--p) {
            case ' ':
            case '\t':
                if (!blank) blank = p;
                break;
            case '"':
                if (!close)
                    close = p;
                else
                    open = p;
                break;
            case '<':
                if (!lt) lt = p;
                break;
            case '>':
                if (!gt) gt = p;
                break;
            case '@':
                if (!at) at = p;
                break;
            default:
                break;
        }
    }

    if (!at) return false;
    if (open && at > open && at < close) return false;
    if (!open && close && close > at) return false;
    // A quoted string right before the '@' is the local part of an addr-spec ("a b"@x), not a
    // display name: the address starts at its opening quote, or at a '<' or blank before it.
    const bool quoted_local = open && close + 1 == at;
    const char *start;
    const char *display_end = nullptr;
    if (quoted_local) {
        // The backward scan stopped at this opening quote, so a '<' in front of it is still
        // unknown: in Bob <"a b"@x> it is found here, the address starts after it and "Bob"
        // becomes the display name.
        const char *lt_before =
            static_cast<const char *>(memrchr(begin, '<', static_cast<size_t>(open - begin)));
        const char *blank_before = nullptr;
        for (const char *p = open; p > begin && !lt_before && !blank_before;)
            if (*--p == ' ' || *p == '\t') blank_before = p;
        if (lt_before) lt = lt_before;
        display_end = lt_before ? lt_before : blank_before;
        start = display_end ? display_end + 1 : open;
    } else {
        // In John Smith <a@b> the '<' decides, in John a@b the last blank does. A mark behind the
        // '@' gives a start beyond it, which the next check refuses.
        start = lt ? lt + 1 : blank ? blank + 1 : close ? close + 1 : begin;
    }
    if (start > at || (gt && gt < at)) return false;
    const char *server_end = gt ? gt : end;

    vq_string display{};
    if (quoted_local) {
        if (display_end) {
            display = trimmed(begin, display_end);
            // A quoted display name loses its quotes.
            if (display.len >= 2 && display.data[0] == '"' && display.data[display.len - 1] == '"')
                display = trimmed(display.data + 1, display.data + display.len - 1);
            if (display.len == 0) display = {};
        }
    } else if (start != begin) {
        const char *first = begin;
        const char *last;
        if (open) {
            first = open + 1;
            last = close;
        } else if (blank) {
            last = blank;
        } else if (lt) {
            last = lt;
        } else {
            last = start;
        }
        display = trimmed(first, last);
        if (display.len == 0) display = {};
    }

    // Trimming first keeps a canonical buffer's start at address.data, so it can be freed;
    // canonicalisation never touches the blanks it removes.
    vq_string address = trimmed(start, server_end);
    vq_string local, server;
    if (options & (EMAIL_ADDRESS_LOWER | EMAIL_ADDRESS_NO_DOTS | EMAIL_ADDRESS_NO_TAG)) {
        vq_string canonical;
        int position = email_address_canonicalize(&address, &canonical, options, out);
        if (position < 0) {
            if (email_address_changed(out)) free(const_cast<char *>(canonical.data));
            out->flags = 0;
            return false;
        }
        // Removed dots can leave a blank at the front ("<. a@b>"): trim again, moving a changed
        // buffer's bytes so that it still starts at address.data.
        vq_string kept = canonical;
        vq_string_trim(&kept);
        // With dots removed, "<. a@b>" gives " a@b" and position 2; trimming moves the start by
        // one, so position becomes 1 and the three bytes "a@b" move down to the pointer that the
        // caller must free.
        position -= static_cast<int>(kept.data - canonical.data);
        if (kept.len != canonical.len && email_address_changed(out)) {
            char *buffer = const_cast<char *>(canonical.data);
            memmove(buffer, kept.data, kept.len);
            buffer[kept.len] = '\0';  // kept is shorter than the buffer
            kept.data = buffer;
        }
        address = kept;
        local = trimmed(address.data, address.data + position);
        server = trimmed(address.data + position + 1, address.data + address.len);
    } else {
        local = trimmed(start, at);
        server = trimmed(at + 1, server_end);
    }

    out->display_name = display;
    out->address = address;
    out->local_part = local;
    out->server_name = server;
    // An empty half only withholds this bit: "@b" still returns true, with an empty local part.
    if (local.len && server.len) out->flags |= EMAIL_ADDRESS_VALID;
    if (display.len) out->flags |= EMAIL_ADDRESS_DISPLAY_NAME;

    vq_string ip = server;
    bool left = ip.len && ip.data[0] == '[';
    if (left) {
        ++ip.data;
        --ip.len;
    }
    bool right = ip.len && ip.data[ip.len - 1] == ']';
    if (right) --ip.len;
    uint32_t v4;
    uint8_t v6[16];
    if (vq_ipv4_parse(&ip, &v4))
        out->flags |= EMAIL_ADDRESS_IPV4;
    else if (vq_ipv6_parse(&ip, v6))
        out->flags |= EMAIL_ADDRESS_IPV6;
    if (out->flags & (EMAIL_ADDRESS_IPV4 | EMAIL_ADDRESS_IPV6)) {
        if (left && right) {
            out->server_name = ip;
            out->flags |= EMAIL_ADDRESS_BRACKETS;
        } else if (left || right) {
            out->flags &= ~EMAIL_ADDRESS_VALID;
        }
    }

    if (!open) out->flags |= EMAIL_ADDRESS_NO_QUOTES;
    if (!lt || !gt) out->flags |= EMAIL_ADDRESS_NO_ANGLES;
    return true;
}

bool email_address_next(const vq_string *list, uint32_t options, email_address *out, vq_string *rest) {
    // list and rest must be different objects, since clearing rest first would empty a shared one;
    // a loop copies rest into its list variable between calls.
    if (rest) *rest = {};
    if (!list || !list->data) {
        if (out) *out = {};
        return false;
    }
    const char *begin = list->data;
    const char *end = begin + list->len;
    const char *p = begin;
    bool quoted = false;
    for (; p < end; ++p) {
        char c = *p;
        if (quoted) {
            if (c == '\\') {
                // The escaped byte is stepped over so that \" does not close the quote; a
                // backslash as the last byte has nothing to skip, and p stays within end.
                if (p + 1 < end) ++p;
            } else if (c == '"') {
                quoted = false;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            break;
        }
    }
    vq_string element{begin, static_cast<size_t>(p - begin)};
    // The list "Doe, J" <a@b>,c@d splits after the '>' and leaves c@d. A trailing comma and no
    // comma at all both leave an empty rest.
    if (rest) *rest = p < end ? vq_string{p + 1, static_cast<size_t>(end - p - 1)} : vq_string{end, 0};
    return email_address_parse(&element, options, out);
}

bool email_address_changed(const email_address *record) {
    return record && (record->flags & kChangeFlags);
}
