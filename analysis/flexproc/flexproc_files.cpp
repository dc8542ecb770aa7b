/*
 * Turns a work item's bytes into file records: it makes a MIME part a file, unpacks archives
 * through libarchive, decodes compressed streams and puts a SHA-256 digest on the item. Options
 * are parsed into a malloc'd record that the operator then gets as its const args. Cheap signature
 * tests decide whether a libarchive reader is set up at all. Unarchive reads a whole archive
 * before it descends into its members, so each archive's direct members lie side by side in one
 * list. File records view item bytes, so the item's buffer must be marked shared and the record
 * handed to the run.
 */
#include "analysis/flexproc/flexproc_files.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "analysis/flexproc/flexproc_eval.h"
#include "analysis/pinnix_file.h"
#include "analysis/pinnix_filetype.h"
#include "analysis/pinnix_mime_tree.h"
#include "foundation/vq_list.h"

namespace {

// Process-wide and settable at run time, hence atomic. Each Decompress call loads it once, so a
// change takes effect from the next call on, even in the middle of a run.
std::atomic<uint64_t> g_decompress_limit{FLEXPROC_DEFAULT_CONTENT_BUDGET};

// Unarchive without options.
constexpr flexproc_unarchive_args kUnarchiveDefaults = {.max_files = 100,
                                                        .truncate = 1048576,
                                                        .recurse = 1,
                                                        .memory = FLEXPROC_DEFAULT_CONTENT_BUDGET,
                                                        .identify = 0,
                                                        .force = 0};

// First buffer of a member whose size the archive does not state.
constexpr size_t kUnknownSizeFirst = 65536;
// Passed in place of a null content pointer, so that memcmp, libarchive and the digest get a real
// address together with length 0.
constexpr char kEmpty[] = "";

uint64_t min_u64(uint64_t a, uint64_t b) {
    return a < b ? a : b;
}

// ---- Arguments ----

bool parse_identify(const vq_string *value, uint8_t *out, const char **message) {
    // Exactly one character is accepted, so "01" or "1 " is refused. The operators below test the
    // stored number only for nonzero: 1 and 2 both switch identification on here.
    if (value && value->len == 1 && value->data[0] >= '0' && value->data[0] <= '2') {
        *out = static_cast<uint8_t>(value->data[0] - '0');
        return true;
    }
    *message = "identify argument must be 0, 1, or 2";
    return false;
}

bool extract_identify(const vq_string *value, void *record, flexproc_state *, const char **message) {
    return parse_identify(value, &static_cast<flexproc_extract_file_args *>(record)->identify, message);
}

// A count or size that must be above zero.
bool positive(const vq_string *value, uint64_t limit, uint64_t *out, const char *not_integer,
              const char *zero, const char **message) {
    // The parser enforces the upper limit too, so a number beyond it gets the same message as text
    // that is no number.
    if (!flexproc_parse_decimal(value, limit, out)) {
        *message = not_integer;
        return false;
    }
    if (*out == 0) {
        *message = zero;
        return false;
    }
    return true;
}

bool unarchive_max(const vq_string *value, void *record, flexproc_state *, const char **message) {
    // Parsed into 64 bits first and bounded by UINT32_MAX, so the narrowing store into the 32-bit
    // field below can't cut digits off.
    uint64_t n = 0;
    if (!positive(value, UINT32_MAX, &n, "maximum file count must be a positive integer",
                  "maximum file count must be greater than zero", message))
        return false;
    static_cast<flexproc_unarchive_args *>(record)->max_files = static_cast<uint32_t>(n);
    return true;
}

bool unarchive_truncate(const vq_string *value, void *record, flexproc_state *, const char **message) {
    return positive(value, UINT64_MAX, &static_cast<flexproc_unarchive_args *>(record)->truncate,
                    "truncation size must be a positive integer", "truncation size must be greater than zero",
                    message);
}

bool unarchive_recurse(const vq_string *value, void *record, flexproc_state *, const char **message) {
    // Zero is accepted here, unlike for the other numeric options: it means that members are
    // listed but none of them is opened as an archive itself.
    uint64_t n = 0;
    if (!flexproc_parse_decimal(value, UINT32_MAX, &n)) {
        *message = "recurse count must be a positive integer";
        return false;
    }
    static_cast<flexproc_unarchive_args *>(record)->recurse = static_cast<uint32_t>(n);
    return true;
}

bool unarchive_memory(const vq_string *value, void *record, flexproc_state *, const char **message) {
    return positive(value, UINT64_MAX, &static_cast<flexproc_unarchive_args *>(record)->memory,
                    "memory limit must be a positive integer", "memory limit must be greater than zero",
                    message);
}

bool unarchive_identify(const vq_string *value, void *record, flexproc_state *, const char **message) {
    return parse_identify(value, &static_cast<flexproc_unarchive_args *>(record)->identify, message);
}

bool unarchive_force(void *record, flexproc_state *, const char **) {
    static_cast<flexproc_unarchive_args *>(record)->force = 1;
    return true;
}

// Row layout: name, name length, handler for a bare flag, handler for an option with a value. The
// length must match the name, and a row fills just one of the two handlers.
const flexproc_option k_extract_options[] = {
    {"identify", 8, nullptr, extract_identify, 0},
};

// Handlers cast the record to flexproc_unarchive_args without a check, so this table may only be
// run over a record of that type.
const flexproc_option k_unarchive_options[] = {
    {"max", 3, nullptr, unarchive_max, 0},           {"truncate", 8, nullptr, unarchive_truncate, 0},
    {"recurse", 7, nullptr, unarchive_recurse, 0},   {"memory", 6, nullptr, unarchive_memory, 0},
    {"identify", 8, nullptr, unarchive_identify, 0}, {"force", 5, unarchive_force, nullptr, 0},
};

// Runs the option parser over a malloc'd record; the parser's answer.
int parse_record(const flexproc_option *rows, size_t row_count, const flexproc_args *args,
                 flexproc_state *state, void *record, void **parsed, const char **message) {
    const char *error = nullptr;
    // The record is owned here until success: a failed parse frees it, a good one passes it out
    // through parsed. A failure that left no message can only be reported as lack of memory.
    if (!flexproc_parse_options(rows, row_count, args, record, state, &error)) {
        free(record);
        if (!error) return FLEXPROC_ARGS_NO_MEMORY;
        *message = error;
        return FLEXPROC_ARGS_MESSAGE;
    }
    *parsed = record;
    return FLEXPROC_ARGS_OK;
}

// ---- File records ----

pinnix_file *new_file() {
    // Value-initialised, so fields that a caller does not set start out empty. Returns null
    // instead of throwing; the operators turn that into a failed evaluation.
    return new (std::nothrow) pinnix_file{};
}

// Path, origin and source of a file taken from the entity itself (not from an archive).
void set_entity_origin(const flexproc_ctx *ctx, pinnix_file *file) {
    // Needs the entity, not the item, so it gives the same answer whatever earlier steps did to
    // the content. Without a usable part name, path and name stay empty.
    const pinnix_mime_part *part = flexproc_ctx_part(ctx);
    if (part) {
        file->origin = PINNIX_FILE_FROM_MIME_PART;
        file->source.part = part;
        vq_string name = {nullptr, 0};
        if (flexproc_ctx_part_filename(ctx, &name)) pinnix_file_split_path(file, &name);
    } else {
        file->origin = PINNIX_FILE_FROM_OTHER;
    }
}

// Stores the identification text of the file's content; false only when memory runs out.
bool identify_file(flexproc_ctx *ctx, pinnix_file *file) {
    const char *type =
        flexproc_magic_identify(file->content.data ? file->content.data : kEmpty, file->content.len);
    // No identification is a normal outcome and leaves file_type empty; unpackable later treats
    // such a file as worth trying.
    if (!type) return true;
    vq_string text = {type, strlen(type)};
    return flexproc_ctx_arena_copy(ctx, &text, &file->file_type);
}

void set_file_kind(flexproc_item *item, pinnix_file *file) {
    // Clears the whole data area first, so nothing of the previous kind, such as a part's header
    // fields, remains beside the file pointer. Callers must have taken what they need from it
    // before this.
    memset(static_cast<void *>(&item->data), 0, sizeof(item->data));
    item->kind = PINNIX_OBJECT_FILE;
    item->data.file = file;
}

// ---- libarchive readers over memory ----

struct ReaderDeleter {
    void operator()(archive *a) const { archive_read_free(a); }
};

// The archive formats in the order readers are set up with them (FLEXPROC_ARCHIVE_* bits).
int (*const k_archive_formats[])(archive *) = {
    archive_read_support_format_7zip,    archive_read_support_format_ar,
    archive_read_support_format_cab,     archive_read_support_format_cpio,
    archive_read_support_format_iso9660, archive_read_support_format_rar,
    archive_read_support_format_rar5,    archive_read_support_format_tar,
    archive_read_support_format_zip,
};
// Bit i of a format mask selects entry i of this table, so the table and the FLEXPROC_ARCHIVE_*
// bits must change together. The assertion catches a missing entry but not a swapped pair.
static_assert(sizeof k_archive_formats / sizeof k_archive_formats[0] == FLEXPROC_ARCHIVE_FORMAT_COUNT);

// A reader with the compression filters and either the archive formats that may bid on the
// bytes (Unarchive) or the raw and empty formats (Decompress), opened over the bytes; null when
// that fails. Setting up a format costs up to 85 KB of zeroed memory, so one whose signature is
// absent is left out: it would bid nothing. A filter that this libarchive could only offer
// through an external program is refused with the reader.
archive *open_reader(const vq_string *content, bool single_stream) {
    // The signature test runs before archive_read_new, so bytes that match nothing cost no
    // allocation.
    uint32_t formats = 0;
    if (single_stream) {
        if (!flexproc_archive_candidate(content->data, content->len, false)) return nullptr;
    } else {
        formats = flexproc_archive_formats(content->data, content->len);
        if (!formats) return nullptr;
    }
    archive *a = archive_read_new();
    if (!a) return nullptr;
    int (*const filters[])(archive *) = {
        archive_read_support_filter_bzip2, archive_read_support_filter_compress,
        archive_read_support_filter_gzip,  archive_read_support_filter_lz4,
        archive_read_support_filter_xz,    archive_read_support_filter_zstd,
    };
    // The raw format presents whatever the filters deliver as a single entry, which is how a bare
    // compressed stream can be read through the archive interface.
    int (*const streams[])(archive *) = {archive_read_support_format_raw, archive_read_support_format_empty};
    bool ok = true;
    // Anything but ARCHIVE_OK counts as failure, including the ARCHIVE_WARN by which libarchive
    // reports that a filter would need an external program. After the first failure the remaining
    // set-up calls are skipped.
    for (auto *f : filters) ok = ok && f(a) == ARCHIVE_OK;
    if (single_stream) {
        for (auto *f : streams) ok = ok && f(a) == ARCHIVE_OK;
    } else {
        for (uint32_t i = 0; i < FLEXPROC_ARCHIVE_FORMAT_COUNT; ++i)
            if (formats & (1u << i)) ok = ok && k_archive_formats[i](a) == ARCHIVE_OK;
    }
    // libarchive reads straight from the given memory and makes no copy, so the content must stay
    // in place and unchanged until the reader is freed.
    if (!ok ||
        archive_read_open_memory(a, content->data ? content->data : kEmpty, content->len) != ARCHIVE_OK) {
        archive_read_free(a);
        return nullptr;
    }
    return a;
}

bool starts(const unsigned char *p, size_t len, const char *magic, size_t n) {
    return len >= n && memcmp(p, magic, n) == 0;
}

// Built byte by byte, so it works at any alignment and on hosts of either byte order. The caller
// must have checked that four bytes exist.
uint32_t le32(const unsigned char *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// The compression filters: gzip, bzip2, compress, xz, lzip, lzma, zstd and LZ4 (frames,
// legacy and skippable frames).
bool filter_candidate(const unsigned char *p, size_t len) {
    if (starts(p, len, "\x1f\x8b", 2) || starts(p, len, "\x1f\x9d", 2) || starts(p, len, "BZh", 3) ||
        starts(p, len, "\xfd" "7zXZ", 5) || starts(p, len, "LZIP", 4))
        return true;
    // The masked comparison covers the sixteen skippable frame numbers 0x184D2A50 to 0x184D2A5F.
    if (len >= 4) {
        uint32_t magic = le32(p);
        if (magic == 0xFD2FB528u || magic == 0x184D2204u || magic == 0x184C2102u ||
            (magic & 0xFFFFFFF0u) == 0x184D2A50u)
            return true;
    }
    // Raw LZMA: the properties byte and a dictionary size the reader accepts (a power of two
    // from 2^12 to 2^27, or whole MiB from 3 to 63 MiB); a superset of its bid.
    if (len >= 14 && p[0] <= (4 * 5 + 4) * 9 + 8) {
        // For the bytes 5D 00 00 80 00 the properties byte is 93, within the limit of 224, and the
        // dictionary is 0x00800000, 8 MiB: a power of two, so the bytes are a candidate. A false
        // hit only costs a reader that then refuses them.
        uint32_t dictionary = le32(p + 1);
        bool power = dictionary >= 0x1000u && dictionary <= 0x08000000u && (dictionary & (dictionary - 1)) == 0;
        bool whole_mib = dictionary >= 0x00300000u && dictionary <= 0x03F00000u && (dictionary & 0xFFFFFu) == 0;
        if (power || whole_mib) return true;
    }
    return false;
}

// The tar header test: an all-zero first block (an empty archive) or a checksum field, read as
// the reader reads it, that equals the unsigned or the signed byte sum.
bool tar_candidate(const unsigned char *p, size_t len) {
    if (len < 512) return false;
    // The checksum field takes up bytes 148 to 155 of the header block.
    const unsigned char *field = p + 148;
    if (field[0] & 0x80) return true;  // a base-256 number: left to the reader
    // Two sums are kept because some old tar programs added the bytes as signed chars. A byte 0xE9
    // adds 233 to one sum and -23 to the other; for plain ASCII headers both are equal.
    long unsigned_sum = 0, signed_sum = 0;
    for (size_t i = 0; i < 512; ++i) {
        // The checksum is defined with its own field read as eight spaces, since its value is not
        // yet known while the sum is made.
        unsigned char c = i >= 148 && i < 156 ? ' ' : p[i];
        unsigned_sum += c;
        signed_sum += static_cast<signed char>(c);
    }
    bool zero = true;
    for (size_t i = 0; i < 512 && zero; ++i) zero = p[i] == 0;
    if (zero) return true;
    // Leading blanks, an optional minus sign, then octal digits up to the first other byte or the
    // end of the field: "001750" followed by NUL gives 1000. The minus sign matters because the
    // signed sum can fall below zero.
    size_t i = 0;
    while (i < 8 && (field[i] == ' ' || field[i] == '\t')) ++i;
    bool negative = i < 8 && field[i] == '-';
    if (negative) ++i;
    long value = 0;
    while (i < 8 && field[i] >= '0' && field[i] <= '7') value = value * 8 + (field[i++] - '0');
    if (negative) value = -value;
    return value == unsigned_sum || value == signed_sum;
}

// A ZIP end-of-central-directory record or ZIP64 end locator anywhere in the bytes: the seekable
// reader finds an archive by it behind any leading bytes.
bool zip_end_candidate(const unsigned char *p, size_t len) {
    const unsigned char *end = p + len;
    for (const unsigned char *q = p; end - q >= 4;) {
        // Searches all but the last three bytes, so that after a hit q[1] to q[3] still lie inside
        // the data. The loop condition guarantees at least four bytes, which keeps the length
        // positive.
        q = static_cast<const unsigned char *>(memchr(q, 'P', static_cast<size_t>(end - q) - 3));
        if (!q) return false;
        // Matches "PK" followed by 5, 6 (end of central directory) or by 6, 7 (ZIP64 locator). Any
        // other "PK" is stepped over by one byte and the search goes on.
        if (q[1] == 'K' && ((q[2] == 5 && q[3] == 6) || (q[2] == 6 && q[3] == 7))) return true;
        ++q;
    }
    return false;
}

// A warning still delivers a usable entry, so it does not end the listing. End of archive and real
// errors both do.
bool header_read(int r) {
    return r == ARCHIVE_OK || r == ARCHIVE_WARN;
}

uint32_t format_id(int code) {
    // The mask drops the variant bits, so ustar, pax and GNU tar all come out as one format; both
    // RAR generations also share one number.
    switch (code & ARCHIVE_FORMAT_BASE_MASK) {
        case ARCHIVE_FORMAT_7ZIP:
            return PINNIX_ARCHIVE_7ZIP;
        case ARCHIVE_FORMAT_AR:
            return PINNIX_ARCHIVE_AR;
        case ARCHIVE_FORMAT_CAB:
            return PINNIX_ARCHIVE_CAB;
        case ARCHIVE_FORMAT_CPIO:
            return PINNIX_ARCHIVE_CPIO;
        case ARCHIVE_FORMAT_ISO9660:
            return PINNIX_ARCHIVE_ISO9660;
        case ARCHIVE_FORMAT_RAR:
        case ARCHIVE_FORMAT_RAR_V5:
            return PINNIX_ARCHIVE_RAR;
        case ARCHIVE_FORMAT_SHAR:
            return PINNIX_ARCHIVE_SHAR;
        case ARCHIVE_FORMAT_TAR:
            return PINNIX_ARCHIVE_TAR;
        case ARCHIVE_FORMAT_ZIP:
            return PINNIX_ARCHIVE_ZIP;
        default:
            return PINNIX_ARCHIVE_OTHER;
    }
}

// Gives back unused room of a buffer; null for no bytes.
char *fit(char *buffer, size_t length, size_t capacity) {
    // Covers the null buffer as well, so realloc below only sees a real block and a nonzero
    // length.
    if (!buffer || length == capacity) return buffer;
    if (length == 0) {
        free(buffer);
        return nullptr;
    }
    char *smaller = static_cast<char *>(realloc(buffer, length));
    // When shrinking fails, realloc leaves the old block valid, so the larger buffer is simply
    // kept.
    return smaller ? smaller : buffer;
}

// Whoever receives this owns bytes. An error may come together with bytes read before it, and
// those are kept.
struct MemberData {
    char *bytes;    // malloc'd, or null for none
    size_t length;  // bytes read
    bool error;     // reading failed
    bool more;      // data went on past the limit (members of unknown size)
};

// Reads at most limit bytes of the current member. False when the buffer cannot be had.
bool read_member(archive *a, uint64_t limit, bool size_known, MemberData *out) {
    *out = MemberData{nullptr, 0, false, false};
    if (limit > SIZE_MAX) limit = SIZE_MAX;
    // cap is the hard end of reading, capacity the current size of the block. With a known size
    // the block is allocated in full at once; otherwise it starts at 64 KiB or less and grows. A
    // cap of 0 allocates nothing and yields an empty member.
    size_t cap = static_cast<size_t>(limit);
    size_t capacity = size_known ? cap : (cap < kUnknownSizeFirst ? cap : kUnknownSizeFirst);
    char *buffer = nullptr;
    if (capacity) {
        buffer = static_cast<char *>(malloc(capacity));
        if (!buffer) return false;
    }
    size_t length = 0;
    while (length < cap) {
        if (length == capacity) {
            // Doubles, but jumps to cap once doubling would pass it, which also rules out
            // overflow. With cap 100000 the block goes from 65536 straight to 100000, because
            // 65536 is more than 50000.
            size_t next = capacity > cap / 2 ? cap : capacity * 2;
            char *grown = static_cast<char *>(realloc(buffer, next));
            if (!grown) {
                free(buffer);
                return false;
            }
            buffer = grown;
            capacity = next;
        }
        la_ssize_t got = archive_read_data(a, buffer + length, capacity - length);
        if (got < 0) {
            out->error = true;
            break;
        }
        if (got == 0) break;
        length += static_cast<size_t>(got);
    }
    // Reading stopped exactly at cap, which alone doesn't tell whether the member ended there. One
    // more byte settles it. For a known size the caller compares the length with the declared size
    // instead.
    if (!out->error && !size_known && length == cap) {
        char probe;
        out->more = archive_read_data(a, &probe, 1) > 0;
    }
    out->bytes = fit(buffer, length, capacity);
    out->length = length;
    return true;
}

// ---- Unarchive ----

struct ArchiveSpan {
    pinnix_file *file;
    size_t start;    // first member in the step's file list
    size_t members;  // direct members
    size_t all;      // members and everything below them
};

// State of one Unarchive call, shared by every level of the recursion. made and used are never
// reset between archives, so the file and memory limits hold for the whole tree and not for each
// archive.
struct Unpack {
    flexproc_ctx *ctx;
    const flexproc_unarchive_args *args;
    uint32_t levels;  // nested levels to unpack
    uint64_t made;    // member files made, every level
    uint64_t used;    // member content read, every level
    bool stop;        // an item could not be emitted: unpacking ends quietly
    pinnix_object_attributes attributes;
    List<pinnix_file *, 64> files;  // archive by archive: members, then what lies below each
    List<ArchiveSpan, 64> archives;
    pinnix_file *chain[FLEXPROC_UNARCHIVE_DEPTH_LIMIT + 2];  // the containers down to the current one
};

const char *const k_unpacked_subtypes[] = {
    "x-7z-compressed", "x-archive",       "vnd.ms-cab-compressed",
    "x-cpio",          "x-iso9660-image", "x-rar-compressed",
    "x-shar",          "x-tar",           "zip",
};

// Whether a member is worth trying as an archive: always when not identified; otherwise when
// the subtype equals or begins one of the archive subtypes.
bool unpackable(const pinnix_file *file) {
    // The comparison runs over the length of the file's subtype, so a shorter form matches:
    // "x-rar" is tried because it begins "x-rar-compressed". A subtype longer than the table's
    // name does not match it.
    const vq_string &type = file->file_type;
    if (!type.data || type.len == 0) return true;
    const char *slash = static_cast<const char *>(memchr(type.data, '/', type.len));
    if (!slash) return false;
    size_t sub_len = type.len - static_cast<size_t>(slash + 1 - type.data);
    for (const char *name : k_unpacked_subtypes)
        if (sub_len <= strlen(name) && memcmp(name, slash + 1, sub_len) == 0) return true;
    return false;
}

// The member number: the container's number, ":" and the index (the index alone at the top).
bool set_member_number(pinnix_file *file, const pinnix_file *container, uint32_t level, uint64_t index) {
    char digits[24];
    int n = snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(index));
    if (n <= 0) return false;
    // Numbers chain downwards: the first file inside top-level member 2 becomes "2:0", and the
    // second file inside that one "2:0:1". At level 0 the container is the entity's own file,
    // which has no number, so no prefix is written.
    size_t prefix = level > 0 && container->member_number.data ? container->member_number.len + 1 : 0;
    size_t total = prefix + static_cast<size_t>(n);
    char *text = static_cast<char *>(malloc(total + 1));
    if (!text) return false;
    if (prefix) {
        memcpy(text, container->member_number.data, prefix - 1);
        text[prefix - 1] = ':';
    }
    // Copies the terminating NUL too, hence n + 1; the stored length leaves it out.
    memcpy(text + prefix, digits, static_cast<size_t>(n) + 1);
    file->member_number = {text, total};
    return true;
}

bool set_member_path(Unpack *u, pinnix_file *file, archive_entry *entry, uint64_t position) {
    // The UTF-8 form is preferred; the plain form serves when the name can't be converted or is
    // empty. A member without either gets a made-up name from its position, such as
    // "archive_entry_#007" for the seventh.
    const char *path = archive_entry_pathname_utf8(entry);
    if (!path || !*path) path = archive_entry_pathname(entry);
    char fallback[40];
    if (!path || !*path) {
        snprintf(fallback, sizeof fallback, "archive_entry_#%03llu",
                 static_cast<unsigned long long>(position));
        path = fallback;
    }
    vq_string text = {path, strlen(path)};
    vq_string copy = {nullptr, 0};
    // The path belongs to the libarchive entry, which the next header overwrites, or to the local
    // fallback buffer. The record therefore has to refer to an arena copy.
    if (!flexproc_ctx_arena_copy(u->ctx, &text, &copy)) return false;
    pinnix_file_split_path(file, &copy);
    return true;
}

void raise_nesting(Unpack *u, uint32_t level, uint64_t nesting) {
    // Updates the containers from the top down to this level. When a member of the top archive
    // (nesting 0) proves to be an archive, the top's maximum rises to at least 1; one level
    // further down, both containers rise to at least 2.
    for (uint32_t i = 0; i <= level; ++i)
        if (u->chain[i]->archive.nesting_max < nesting) u->chain[i]->archive.nesting_max = nesting;
}

bool unpack_archive(Unpack *u, pinnix_file *container, uint32_t level, bool *opened);

// Unpacks the members of the archive just read at level, each in turn, one level deeper.
bool unpack_members(Unpack *u, size_t start, size_t count, uint32_t level) {
    // This ends the recursion: levels is capped at FLEXPROC_UNARCHIVE_DEPTH_LIMIT, so the level
    // never goes past the end of chain.
    if (level >= u->levels) return true;
    for (size_t i = start; i < start + count; ++i) {
        if (u->stop || u->made >= u->args->max_files) break;
        // Fetched by index on each round, because the nested call appends to the same list and its
        // storage may move.
        pinnix_file *member = u->files.items[i];
        if (member->content.len == 0 || member->kind == PINNIX_FILE_DIRECTORY || !unpackable(member))
            continue;
        bool nested = false;
        if (!unpack_archive(u, member, level + 1, &nested)) return false;
        // Only now is the member known to be an archive. One that merely looked like it keeps its
        // blob kind and its bytes, and is no error.
        if (nested) {
            member->kind = PINNIX_FILE_ARCHIVE;
            raise_nesting(u, level, member->nesting + 1);
        }
    }
    return true;
}

// Reads the members of container's content at level into files made by this step; *opened
// tells whether it was an archive at all. False only when memory for records or lists ran out.
bool unpack_archive(Unpack *u, pinnix_file *container, uint32_t level, bool *opened) {
    *opened = false;
    // Overwrites what an earlier sibling left at this level; the entries above still name the
    // containers around this one.
    u->chain[level] = container;
    std::unique_ptr<archive, ReaderDeleter> reader(open_reader(&container->content, false));
    if (!reader) return true;
    archive *a = reader.get();
    archive_entry *entry = nullptr;
    int r = archive_read_next_header(a, &entry);
    // An archive without a single entry ends here too, with opened still false, so it is treated
    // as no archive.
    if (!header_read(r)) return true;
    *opened = true;
    container->archive.format = format_id(archive_format(a));
    const flexproc_unarchive_args &args = *u->args;
    size_t start = u->files.count;
    uint64_t position = 0, blobs = 0;
    while (header_read(r) && u->made < args.max_files) {
        container->archive.format = format_id(archive_format(a));
        ++position;
        // Some formats and streamed entries give no size. Such a member is recorded with a
        // declared size of -1 and read through the growing buffer.
        bool known = archive_entry_size_is_set(entry) && archive_entry_size(entry) >= 0;
        int64_t size = known ? archive_entry_size(entry) : -1;
        uint64_t left = args.memory > u->used ? args.memory - u->used : 0;
        // The smallest of the limits wins. With truncate 400, 100 bytes of memory budget left and
        // a stated size of 250, 100 bytes are read and the file is marked truncated. Once the
        // budget is spent, members are still listed, with empty content.
        uint64_t limit = min_u64(args.truncate, left);
        if (known) limit = min_u64(limit, static_cast<uint64_t>(size));
        pinnix_file *file = new_file();
        if (!file) return false;
        if (!set_member_path(u, file, entry, position)) {
            pinnix_file_delete(file);
            return false;
        }
        file->origin = PINNIX_FILE_FROM_ARCHIVE;
        file->source.archive = container;
        file->position = position;
        file->declared_size = size;
        file->nesting = level;
        // A directory is a path that splits into no file name and has a stated size of zero. An
        // unknown size is -1, so such an entry counts as a blob.
        file->kind =
            file->path.len && !file->name.data && size == 0 ? PINNIX_FILE_DIRECTORY : PINNIX_FILE_BLOB;
        MemberData data;
        if (!read_member(a, limit, known, &data)) {
            // A missing content buffer doesn't fail the evaluation: stop ends the unpacking at
            // every level, and the members made so far are kept.
            pinnix_file_delete(file);
            u->stop = true;
            break;
        }
        u->used += data.length;
        if (data.error) {
            file->corrupted = 1;
            file->truncated = 1;
        } else if (known ? data.length < static_cast<uint64_t>(size) : data.more) {
            file->truncated = 1;
        }
        // The emitted item takes over the bytes, and on failure they are already freed, so only
        // the record is left to delete.
        flexproc_item *item = flexproc_ctx_emit_owned(u->ctx, PINNIX_OBJECT_FILE, data.bytes, data.length);
        if (!item) {
            pinnix_file_delete(file);
            u->stop = true;
            break;
        }
        item->attributes = u->attributes;
        item->data.file = file;
        // With the mark set, a later step that writes to this item gets a copy, and the file keeps
        // the bytes it was made from.
        if (item->buffer) item->shared = 1;  // the file views these bytes
        file->content = item->content;
        // The test order matters: directories skip the numbering and leave blobs alone. For a
        // directory followed by two files, the positions are 1, 2, 3, while the files get the
        // numbers 0 and 1.
        if ((args.identify && !identify_file(u->ctx, file)) ||
            (file->kind != PINNIX_FILE_DIRECTORY && !set_member_number(file, container, level, blobs++)) ||
            !u->files.append(file)) {
            pinnix_file_delete(file);
            item->data.file = nullptr;
            return false;
        }
        ++u->made;
        // After a read error the stream can't be followed to the next header. The damaged member
        // and those before it stay, and nested archives among them are still tried.
        if (data.error) break;
        r = archive_read_next_header(a, &entry);
    }
    // Frees this reader before going deeper, so only one reader exists at a time. The members'
    // bytes live in item buffers and don't depend on it.
    reader.reset();
    size_t count = u->files.count - start;
    if (count == 0) return true;
    // The span is remembered by index because nested archives append to the same list. If members
    // m1, m2, m3 are followed by n1, n2 out of m2, the outer span has start 0, 3 members and 5 in
    // all; the span of m2 has start 3 and 2 of each.
    size_t span = u->archives.count;
    if (!u->archives.append(ArchiveSpan{container, start, count, count})) return false;
    if (!unpack_members(u, start, count, level)) return false;
    u->archives.items[span].all = u->files.count - start;
    return true;
}

// Empties the list as well, so a second call would find nothing to delete.
void delete_files(List<pinnix_file *, 64> *files) {
    for (size_t i = 0; i < files->count; ++i) pinnix_file_delete(files->items[i]);
    files->count = 0;
}

// Points every archive record at its members and everything below it, in a list the run keeps.
bool settle_spans(Unpack *u) {
    size_t n = u->files.count;
    if (n == 0) return true;
    if (n > SIZE_MAX / sizeof(pinnix_file *)) return false;
    // The list in Unpack ends with the operator call, while the records outlive it. They therefore
    // point into this one copy, which must be made after the last append, when starts and counts
    // are final.
    auto **all = static_cast<pinnix_file **>(malloc(n * sizeof(pinnix_file *)));
    if (!all) return false;
    memcpy(static_cast<void *>(all), u->files.items, n * sizeof(pinnix_file *));
    if (!flexproc_ctx_keep(u->ctx, all)) return false;
    for (size_t i = 0; i < u->archives.count; ++i) {
        const ArchiveSpan &s = u->archives.items[i];
        pinnix_file_archive &record = s.file->archive;
        record.members = all + s.start;
        record.member_count = s.members;
        record.all = all + s.start;
        record.all_count = s.all;
    }
    return true;
}

// ---- Decompress ----

// Zlib header: compression method 8, a window of at most 32K and a check that divides by 31.
bool zlib_header(const vq_string &content) {
    if (content.len < 2) return false;
    unsigned b0 = static_cast<unsigned char>(content.data[0]);
    unsigned b1 = static_cast<unsigned char>(content.data[1]);
    // For the bytes 78 9C the low nibble is 8, the top bit is clear and 0x789C is 30876 = 31 *
    // 996, so the content counts as zlib.
    return (b0 & 0x0f) == 8 && (b0 & 0x80) == 0 && ((b0 << 8) | b1) % 31 == 0;
}

// kDone hands over the output, kDrop removes the item from the sequence, and kUnchanged passes it
// on as it was. Only kDone leaves a buffer for the caller.
enum class Decoded { kDone, kDrop, kUnchanged };

struct Output {
    char *bytes;
    size_t length;
    size_t capacity;
};

// Room for one more byte, growing toward twice the size, never past limit. False when the
// buffer cannot grow.
bool grow_output(Output *out, size_t limit, size_t needed) {
    if (out->capacity >= needed) return true;
    // With limit 100 and capacity 60, needed 61 gives 100. An empty output doubles to 0 and is
    // then raised to needed, so a first block can be of any size. Callers keep needed within
    // limit.
    size_t next = out->capacity > limit / 2 ? limit : out->capacity * 2;
    if (next < needed) next = needed;
    if (next > limit) next = limit;
    char *grown = static_cast<char *>(realloc(out->bytes, next));
    if (!grown) return false;
    out->bytes = grown;
    out->capacity = next;
    return true;
}

// Inflates a zlib stream, keeping at most limit bytes.
Decoded inflate_zlib(const vq_string &content, size_t limit, Output *out) {
    *out = Output{nullptr, 0, 0};
    // Guesses that the data doubles in size, capped by the limit. Content of at least two bytes
    // and a nonzero limit, both checked before the call, keep the allocation above zero.
    size_t first = content.len > SIZE_MAX / 2 ? SIZE_MAX : content.len * 2;
    if (first > limit) first = limit;
    out->bytes = static_cast<char *>(malloc(first));
    if (!out->bytes) return Decoded::kDrop;
    out->capacity = first;
    z_stream zs;
    memset(&zs, 0, sizeof zs);
    if (inflateInit(&zs) != Z_OK) {
        free(out->bytes);
        return Decoded::kDrop;
    }
    const auto *in = reinterpret_cast<const Bytef *>(content.data);
    size_t in_left = content.len;
    Decoded result = Decoded::kDrop;
    for (;;) {
        // zlib counts in uInt, so larger input is fed in pieces of at most UINT_MAX bytes; the
        // output room below is clamped in the same way.
        if (zs.avail_in == 0 && in_left) {
            uInt chunk = in_left > UINT_MAX ? UINT_MAX : static_cast<uInt>(in_left);
            zs.next_in = const_cast<Bytef *>(in);
            zs.avail_in = chunk;
            in += chunk;
            in_left -= chunk;
        }
        // This check precedes the next inflate call, so output that has reached the limit counts
        // as done even if the stream goes on or is damaged later.
        if (out->length == out->capacity) {
            if (out->length == limit) {
                result = Decoded::kDone;  // the limit keeps the first bytes
                break;
            }
            if (!grow_output(out, limit, out->length + 1)) break;
        }
        size_t room = out->capacity - out->length;
        uInt avail = room > UINT_MAX ? UINT_MAX : static_cast<uInt>(room);
        zs.next_out = reinterpret_cast<Bytef *>(out->bytes + out->length);
        zs.avail_out = avail;
        int r = inflate(&zs, Z_NO_FLUSH);
        out->length += avail - zs.avail_out;
        if (r == Z_STREAM_END) {
            result = Decoded::kDone;
            break;
        }
        // No progress with room left: the input ended before the stream did.
        if (r == Z_BUF_ERROR && zs.avail_out > 0) break;
        // A buffer error with no room left just means that the output must grow, so the loop
        // continues. Anything else, such as corrupt data or a demand for a preset dictionary,
        // drops the item along with what was decoded so far.
        if (r != Z_OK && r != Z_BUF_ERROR) break;
    }
    inflateEnd(&zs);
    if (result != Decoded::kDone) {
        free(out->bytes);
        *out = Output{nullptr, 0, 0};
    }
    return result;
}

// Decodes one compressed stream through libarchive's filters, keeping at most limit bytes.
Decoded decode_stream(const vq_string &content, size_t limit, Output *out) {
    *out = Output{nullptr, 0, 0};
    std::unique_ptr<archive, ReaderDeleter> reader(open_reader(&content, true));
    if (!reader) return Decoded::kDrop;
    archive *a = reader.get();
    // Without a filter the raw format would hand plain bytes back unchanged, and they would pass
    // as decoded output.
    if (archive_filter_code(a, 0) == ARCHIVE_FILTER_NONE) return Decoded::kDrop;
    archive_entry *entry = nullptr;
    if (!header_read(archive_read_next_header(a, &entry))) return Decoded::kDrop;
    for (;;) {
        const void *block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        int r = archive_read_data_block(a, &block, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        // From here on the content was recognised as compressed, so a damaged stream leaves the
        // item as it is. Unrecognised content was dropped above.
        if (r != ARCHIVE_OK) {
            free(out->bytes);
            *out = Output{nullptr, 0, 0};
            return Decoded::kUnchanged;
        }
        // Takes only the part of the block that still fits. With 90 of 100 bytes filled, a block
        // of 64 contributes 10 and the loop then ends.
        size_t take = size < limit - out->length ? size : limit - out->length;
        if (take) {
            if (!grow_output(out, limit, out->length + take)) {
                free(out->bytes);
                *out = Output{nullptr, 0, 0};
                return Decoded::kUnchanged;
            }
            memcpy(out->bytes + out->length, block, take);
            out->length += take;
        }
        if (out->length == limit) break;
    }
    return Decoded::kDone;
}

}  // namespace

// ---- Settings ----

uint64_t flexproc_decompress_limit() {
    // Relaxed order is enough because the number stands alone: no other data is published through
    // it.
    return g_decompress_limit.load(std::memory_order_relaxed);
}

bool flexproc_set_decompress_limit(uint64_t bytes) {
    // Zero is refused and the old limit stays, since a limit of zero would make Decompress
    // eliminate every item.
    if (bytes == 0) return false;
    g_decompress_limit.store(bytes, std::memory_order_relaxed);
    return true;
}

uint32_t flexproc_archive_formats(const char *data, size_t len) {
    const auto *p = reinterpret_cast<const unsigned char *>(data ? data : kEmpty);
    // Under a filter lies anything; a self-extracting executable may hold 7-Zip, RAR or CAB.
    if (filter_candidate(p, len) || starts(p, len, "MZ", 2) || starts(p, len, "\x7f" "ELF", 4))
        return FLEXPROC_ARCHIVE_ALL;
    uint32_t formats = 0;
    // The tests are independent, and several bits may be set at once; the reader then chooses
    // among the formats given to it. Zero means that no reader is worth opening.
    if (starts(p, len, "7z\xbc\xaf\x27\x1c", 6)) formats |= FLEXPROC_ARCHIVE_7ZIP;
    if (starts(p, len, "!<arch>", 7) || starts(p, len, "!<thin>", 7)) formats |= FLEXPROC_ARCHIVE_AR;
    if (starts(p, len, "MSCF", 4)) formats |= FLEXPROC_ARCHIVE_CAB;
    if (starts(p, len, "0707", 4) || starts(p, len, "\x71\xc7", 2) || starts(p, len, "\xc7\x71", 2))
        formats |= FLEXPROC_ARCHIVE_CPIO;
    // The volume descriptor starts at byte 32768, after sixteen sectors of 2048 bytes, and its
    // identifier follows one type byte. Shorter content can't hold it.
    if (len >= 32774 && memcmp(p + 32769, "CD001", 5) == 0) formats |= FLEXPROC_ARCHIVE_ISO9660;
    if (starts(p, len, "Rar!", 4)) formats |= FLEXPROC_ARCHIVE_RAR | FLEXPROC_ARCHIVE_RAR5;
    if (tar_candidate(p, len)) formats |= FLEXPROC_ARCHIVE_TAR;
    if (starts(p, len, "PK", 2) || zip_end_candidate(p, len)) formats |= FLEXPROC_ARCHIVE_ZIP;
    return formats;
}

bool flexproc_archive_candidate(const char *data, size_t len, bool archive) {
    // Uses the same tests as open_reader, so a false answer here means that no reader would be
    // opened over these bytes.
    if (archive) return flexproc_archive_formats(data, len) != 0;
    return filter_candidate(reinterpret_cast<const unsigned char *>(data ? data : kEmpty), len);
}

// ---- Argument parsers ----

int flexproc_parse_extract_file(const flexproc_operator *, const flexproc_args *args, flexproc_state *state,
                                void **parsed, const char **message) {
    *parsed = nullptr;
    // The operator has a single option, so a second argument is an error of count, found before
    // anything is allocated.
    if (args && args->count > 1) return FLEXPROC_ARGS_COUNT;
    auto *record = static_cast<flexproc_extract_file_args *>(calloc(1, sizeof(flexproc_extract_file_args)));
    if (!record) return FLEXPROC_ARGS_NO_MEMORY;
    return parse_record(k_extract_options, 1, args, state, record, parsed, message);
}

int flexproc_parse_unarchive(const flexproc_operator *, const flexproc_args *args, flexproc_state *state,
                             void **parsed, const char **message) {
    *parsed = nullptr;
    // The defaults are written before the parse, so an option that is not given keeps its default
    // value.
    auto *record = static_cast<flexproc_unarchive_args *>(calloc(1, sizeof(flexproc_unarchive_args)));
    if (!record) return FLEXPROC_ARGS_NO_MEMORY;
    *record = kUnarchiveDefaults;
    return parse_record(k_unarchive_options, sizeof k_unarchive_options / sizeof k_unarchive_options[0], args,
                        state, record, parsed, message);
}

// ---- Operators ----

bool flexproc_op_extract_file(flexproc_item *item, flexproc_ctx *ctx, const void *args) {
    // Only a MIME part can become a file here; items of other kinds leave the sequence, and that
    // is no failure.
    if (item->kind != PINNIX_OBJECT_MIME_PART) {
        flexproc_ctx_eliminate(ctx);
        return true;
    }
    const auto *options = static_cast<const flexproc_extract_file_args *>(args);
    pinnix_file *file = new_file();
    if (!file) return false;
    file->content = item->content;
    file->kind = PINNIX_FILE_BLOB;
    set_entity_origin(ctx, file);
    if (options && options->identify && !identify_file(ctx, file)) {
        pinnix_file_delete(file);
        return false;
    }
    // From this call on the run owns the record, or has freed it on failure, so it must not be
    // deleted here any more.
    if (!flexproc_ctx_add_file(ctx, file)) return false;
    flexproc_ctx_share_buffer(ctx);  // the file views the item's bytes
    set_file_kind(item, file);
    // The kind and data were written directly and not through a context operation, so the change
    // has to be reported by hand.
    flexproc_ctx_touch(ctx);
    return true;
}

bool flexproc_op_unarchive(flexproc_item *item, flexproc_ctx *ctx, const void *args) {
    const auto *options = static_cast<const flexproc_unarchive_args *>(args);
    // A step without arguments has no record and uses the same defaults that the parser starts
    // from.
    if (!options) options = &kUnarchiveDefaults;
    pinnix_file *outer = new_file();
    if (!outer) return false;
    outer->content = item->content;
    outer->kind = PINNIX_FILE_ARCHIVE;
    set_entity_origin(ctx, outer);
    Unpack u;
    u.ctx = ctx;
    u.args = options;
    u.levels =
        options->recurse < FLEXPROC_UNARCHIVE_DEPTH_LIMIT ? options->recurse : FLEXPROC_UNARCHIVE_DEPTH_LIMIT;
    u.made = 0;
    u.used = 0;
    u.stop = false;
    // Copied up front, so that each member's item starts with the attributes of the item it came
    // out of.
    u.attributes = item->attributes;
    memset(static_cast<void *>(u.chain), 0, sizeof u.chain);
    bool opened = false;
    // The spans are settled only when the whole tree has been read. A tree cut short by stop still
    // arrives here as a success and keeps its members.
    bool ok = unpack_archive(&u, outer, 0, &opened) && settle_spans(&u);
    // Nothing belongs to the run yet, so both kinds of record are deleted here. Content that is no
    // archive eliminates the item; only a lack of memory fails the evaluation.
    if (!ok || !opened) {
        delete_files(&u.files);
        pinnix_file_delete(outer);
        if (!ok) return false;
        flexproc_ctx_eliminate(ctx);
        return true;
    }
    // Ownership passes in two steps: a failure here has already freed the outer record, leaving
    // the members to delete. The next call takes those over whether it succeeds or fails.
    if (!flexproc_ctx_add_file(ctx, outer)) {
        delete_files(&u.files);
        return false;
    }
    if (!flexproc_ctx_add_files(ctx, &u.files)) return false;
    flexproc_ctx_share_buffer(ctx);  // the archive's file views the item's bytes
    set_file_kind(item, outer);
    flexproc_ctx_touch(ctx);
    return true;
}

bool flexproc_op_decompress(flexproc_item *item, flexproc_ctx *ctx, const void *) {
    uint64_t limit = flexproc_decompress_limit();
    uint64_t used = ctx->run->decompress_used;
    // The limit can be lowered below what the run has already used, so the difference is guarded
    // against wrapping. With limit 100 and 60 used, this item may yield 40 bytes.
    uint64_t left = limit > used ? limit - used : 0;
    if (left > SIZE_MAX) left = SIZE_MAX;
    if (left == 0) {
        flexproc_ctx_eliminate(ctx);  // the run's budget is spent
        return true;
    }
    Output out;
    // The header test alone picks the decoder: content that looks like zlib but fails to inflate
    // is not offered to libarchive afterwards.
    bool zlib = zlib_header(item->content);
    Decoded result = zlib ? inflate_zlib(item->content, static_cast<size_t>(left), &out)
                          : decode_stream(item->content, static_cast<size_t>(left), &out);
    if (result == Decoded::kDrop) {
        flexproc_ctx_eliminate(ctx);
        return true;
    }
    if (result == Decoded::kUnchanged) return true;
    // Only kept output is charged to the budget; dropped and unchanged items cost nothing.
    ctx->run->decompress_used = used + out.length;
    if (!flexproc_ctx_set_owned(ctx, out.bytes, out.length, out.capacity)) return false;
    // An inflated zlib stream becomes raw data and gets no file record. Output of the other
    // decoder goes on as a file when a part file name can be had, and otherwise keeps its kind.
    if (zlib) {
        memset(static_cast<void *>(&item->data), 0, sizeof(item->data));
        item->kind = PINNIX_OBJECT_RAW;
        return true;
    }
    vq_string name = {nullptr, 0};
    if (!flexproc_ctx_part_filename(ctx, &name)) return true;
    pinnix_file *file = new_file();
    if (!file) return false;
    // Must come after the new buffer has been set, so that the file views the decoded bytes and
    // not the compressed ones.
    file->content = item->content;
    file->kind = PINNIX_FILE_BLOB;
    set_entity_origin(ctx, file);
    if (!flexproc_ctx_add_file(ctx, file)) return false;
    flexproc_ctx_share_buffer(ctx);
    set_file_kind(item, file);
    return true;
}

bool flexproc_op_sha256(flexproc_item *item, flexproc_ctx *ctx, const void *) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const char *bytes = item->content.data ? item->content.data : kEmpty;
    // The length test guarantees that the 64 digits and the terminator written below match the
    // digest exactly.
    if (!EVP_Digest(bytes, item->content.len, digest, &length, EVP_sha256(), nullptr) || length != 32)
        return false;
    static const char hex[] = "0123456789abcdef";
    char *out = item->attributes.sha256;
    for (unsigned int i = 0; i < length; ++i) {
        // The high half of each byte comes first: 0x3F becomes "3f". The attribute needs room for
        // 65 characters.
        out[2 * i] = hex[digest[i] >> 4];
        out[2 * i + 1] = hex[digest[i] & 0x0f];
    }
    out[64] = '\0';
    // Only an attribute was changed; the content and any shared buffer stay as they were.
    flexproc_ctx_touch(ctx);
    return true;
}
