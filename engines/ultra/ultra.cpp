/*
 * Builds a text of x86 instructions from the entry point of an MZ image and hashes it. read_image
 * checks the headers and gives the plain DOS starting place; for a PE image place_in_section
 * replaces that with the section holding the entry address. walk then collects the text of one
 * region, or, when the very first instruction is a near jump out of it, hands back the target
 * address so that entry_text can place it and start again with an empty text. The only buffer
 * shared along this path is the one ultra_entry_text allocates.
 */
#include "engines/ultra/ultra.h"

#include <capstone/capstone.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/vq_sha1.h"

namespace {

// Capstone prints relative branch targets as absolute addresses counted from this base, for
// example in the 0F 8x conditional jumps. Each walk starts at the same value, so the text does not
// depend on where the code lies; changing it would change hashes.
constexpr uint64_t k_decoder_address = 0x1000;

uint16_t read16(const unsigned char *p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t read32(const unsigned char *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// Where one walk starts: file offsets into the content and the region's address.
struct Place {
    uint64_t start;
    uint64_t region_start;
    uint64_t region_end;  // cut at the end of the content
    uint32_t region_address;
};

// The PE headers that place an address; valid is false for an image without them.
struct Image {
    bool pe = false;
    uint32_t entry = 0;
    uint64_t sections = 0;  // file offset of the section table
    uint32_t section_count = 0;
};

enum class Check : uint8_t { ok, failed };

// The DOS header, then the PE headers when there are some. failed: no result at all.
Check read_image(const unsigned char *c, uint64_t length, Image *image, Place *dos) {
    if (length <= 27 || c[0] != 'M' || c[1] != 'Z') return Check::failed;
    uint64_t ip = read16(c + 20);
    // An ip equal to length passes: the region is then empty, the walk writes nothing, and the
    // result is an empty text rather than a failure.
    if (ip > length) return Check::failed;
    *dos = Place{ip, ip, length, 0};
    if (length < 64) return Check::ok;
    uint64_t pe = read32(c + 60);
    if (pe == 0) return Check::ok;
    // A nonzero PE offset commits the image to being PE: from here a bad header means no result,
    // not a return to the DOS place.
    if (pe + 24 > length || memcmp(c + pe, "PE\0\0", 4) != 0) return Check::failed;
    uint32_t count = read16(c + pe + 6);
    uint64_t optional_size = read16(c + pe + 20);
    uint64_t optional = pe + 24;
    if (optional_size <= 71 || optional + 72 > length) return Check::failed;
    // The table follows the optional header at its declared size: PE offset 0x80 puts the optional
    // header at 0x98, and a size of 0xE0 puts the sections at 0x178.
    uint64_t sections = optional + optional_size;
    if (count == 0 || sections + 40ull * count > length) return Check::failed;
    image->pe = true;
    image->entry = read32(c + optional + 16);
    image->sections = sections;
    image->section_count = count;
    return Check::ok;
}

// The first section that holds target; false when none does (or its bytes are not in the file).
bool place_in_section(const unsigned char *c, uint64_t length, const Image &image, uint32_t target, Place *out) {
    for (uint32_t i = 0; i < image.section_count; ++i) {
        const unsigned char *s = c + image.sections + 40ull * i;
        uint64_t address = read32(s + 12), raw_size = read32(s + 16), raw = read32(s + 20);
        // Membership goes by raw size, and the 64-bit sums cannot wrap. With address 0x1000, raw
        // size 0x200 and raw offset 0x400, target 0x1010 gives file offset 0x410, while 0x1200 is
        // already outside.
        if (target < address || target >= address + raw_size) continue;
        uint64_t start = raw + (target - address);
        if (start >= length) return false;
        uint64_t end = raw + raw_size < length ? raw + raw_size : length;
        *out = Place{start, raw, end, static_cast<uint32_t>(address)};
        return true;
    }
    return false;
}

struct Text {
    char *data = nullptr;
    size_t len = 0;
    bool append(const char *s, size_t n) {
        // One byte stays reserved for the NUL that ultra_entry_text adds, so len never exceeds
        // ULTRA_TEXT_SIZE - 1 and the subtraction cannot wrap.
        if (n > ULTRA_TEXT_SIZE - 1 - len) return false;
        memcpy(data + len, s, n);
        len += n;
        return true;
    }
};

enum class Walk : uint8_t { done, gave_up, failed };

// One walk from place; on gave_up *pending holds the jump's target address.
Walk walk(const unsigned char *c, uint64_t length, const Place &p, Text *text, uint32_t *pending) {
    uint64_t region_len = p.region_end - p.region_start;
    unsigned char *visited = static_cast<unsigned char *>(calloc(region_len ? region_len : 1, 1));
    if (!visited) return Walk::failed;
    csh handle = 0;
    cs_insn *insn = nullptr;
    Walk result = Walk::failed;
    if (cs_open(CS_ARCH_X86, CS_MODE_32, &handle) == CS_ERR_OK) {
        cs_option(handle, CS_OPT_SYNTAX, CS_OPT_SYNTAX_INTEL);
        cs_option(handle, CS_OPT_DETAIL, CS_OPT_ON);
        insn = cs_malloc(handle);
    }
    if (insn) {
        result = Walk::done;
        const uint8_t *code = c + p.start;
        size_t left = region_len < length - p.start ? region_len : length - p.start;
        uint64_t address = k_decoder_address;
        uint64_t t = p.start;
        uint32_t written = 0;
        while (written < ULTRA_MAX_INSTRUCTIONS) {
            // The visited map ends loops that write no lines and so never reach the instruction
            // limit, such as a leading EB FE that jumps to itself. Leaving the region also ends
            // the walk normally and keeps the text so far.
            if (t < p.region_start || t >= p.region_end || visited[t - p.region_start]) break;
            visited[t - p.region_start] = 1;
            if (!cs_disasm_iter(handle, &code, &left, &address, insn)) break;
            uint64_t n = static_cast<uint64_t>(code - c);
            unsigned char b = c[t];
            if (b == 0xEB) {
                if (t + 1 >= p.region_end) break;
                t = n + static_cast<int8_t>(c[t + 1]);
            } else if (b == 0xE9) {
                if (t + 5 >= p.region_end) break;
                int32_t offset = static_cast<int32_t>(read32(c + t + 1));
                uint64_t target = n + static_cast<uint64_t>(static_cast<int64_t>(offset));
                // Only a jump at the walk's start gives up; a later one out of the region just
                // ends the walk. The target is turned from file offset to address: with region
                // 0x400 at address 0x1000, a jump at 0x410 ends at 0x415, and offset 0x2000 gives
                // 0x3015.
                if (t == p.start && (target < p.region_start || target >= p.region_end)) {
                    *pending = static_cast<uint32_t>(p.region_address + (n - p.region_start) +
                                                     static_cast<uint32_t>(offset));
                    result = Walk::gave_up;
                    break;
                }
                t = target;
            } else if ((b >> 4) == 0x7 || (b >> 4) == 0xE) {
                // Opcodes 70 to 7F and the rest of E0 to EF, which include short conditional jumps
                // and the E8 call, are passed over without a line and do not count towards the
                // limit.
                t = n;
            } else {
                if (b != 0x90) {
                    size_t m = strnlen(insn->mnemonic, sizeof insn->mnemonic);
                    size_t o = strnlen(insn->op_str, sizeof insn->op_str);
                    bool fits = text->append(insn->mnemonic, m) && (o == 0 || (text->append(" ", 1) &&
                                                                                text->append(insn->op_str, o))) &&
                                text->append("\n", 1);
                    if (!fits) break;
                    ++written;
                }
                t = n;
            }
        }
    }
    if (insn) cs_free(insn, 1);
    if (handle) cs_close(&handle);
    free(visited);
    return result;
}

// The text of the walks, in text (ULTRA_TEXT_SIZE bytes); false when there is no result.
bool entry_text(const unsigned char *c, uint64_t length, Text *text) {
    Image image;
    Place place{};
    if (read_image(c, length, &image, &place) != Check::ok) return false;
    if (image.pe && !place_in_section(c, length, image, image.entry, &place)) return false;
    for (uint32_t walks = 0; walks < ULTRA_MAX_WALKS; ++walks) {
        text->len = 0;
        uint32_t target = 0;
        Walk w = walk(c, length, place, text, &target);
        if (w == Walk::failed) return false;
        if (w == Walk::done) return true;
        if (walks + 1 == ULTRA_MAX_WALKS) break;
        Place next{};
        // A jump that cannot be placed, or that returns to the entry address, becomes the whole
        // text as one line, such as "00001010: jmp 00003015". Other cycles between sections are
        // stopped by the walk limit, which gives no result.
        if (!image.pe || target == image.entry || !place_in_section(c, length, image, target, &next)) {
            char line[32];
            uint32_t from = static_cast<uint32_t>(place.start - place.region_start) + place.region_address;
            int n = snprintf(line, sizeof line, "%08X: jmp %08X\n", from, target);
            text->len = 0;
            return n > 0 && text->append(line, static_cast<size_t>(n));
        }
        place = next;
    }
    return false;
}

}  // namespace

char *ultra_entry_text(const char *content, size_t length, size_t *text_len) {
    if (!content) return nullptr;
    Text text;
    text.data = static_cast<char *>(malloc(ULTRA_TEXT_SIZE));
    if (!text.data) return nullptr;
    if (!entry_text(reinterpret_cast<const unsigned char *>(content), length, &text)) {
        free(text.data);
        return nullptr;
    }
    text.data[text.len] = '\0';
    if (text_len) *text_len = text.len;
    return text.data;
}

char *ultra_entry_hash(const char *content, size_t length) {
    size_t len = 0;
    char *text = ultra_entry_text(content, length, &len);
    if (!text) return nullptr;
    char *digits = vq_sha1_hex(text, len);
    free(text);
    // Cuts the 40 digits of the SHA-1 to the fingerprint's length in place.
    if (digits) digits[ULTRA_HASH_DIGITS] = '\0';
    return digits;
}
