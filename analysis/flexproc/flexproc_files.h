#pragma once
// File, archive and digest operators: ExtractFile (a MIME part as a file object), Unarchive
// (one file object per archive member, nested archives included), Decompress (a zlib stream or
// one compressed stream) and SHA256 (the content's digest as an attribute).
// - Archives and streams are read from memory with libarchive (formats 7-Zip, ar, CAB, cpio,
//   ISO 9660, RAR and RAR5, tar, ZIP; filters bzip2, compress, gzip, LZ4, xz, zstd) and zlib.
//   No reader that would run an external program is used. Member paths and attachment names
//   are names only: nothing is ever opened or written on disk.
// - Budgets bound hostile input: Unarchive's max files, truncation, total memory and nesting
//   (recurse, never deeper than FLEXPROC_UNARCHIVE_DEPTH_LIMIT levels); Decompress's output
//   limit, shared by every Decompress item of one entity run (the first bytes up to it are
//   kept). libarchive's own decoder memory (xz, 7-Zip dictionaries) lies outside them.
// - File records are handed to the entity run, which owns them; content that cannot be read or
//   decoded drops the item, truncates the file or leaves the item unchanged. Only exhausted
//   memory for records and list entries fails an operator.
// - The Decompress limit is process-wide (atomic); everything else here is per call.

#include <cstddef>
#include <cstdint>

#include "analysis/flexproc/flexproc_ops.h"

// Nesting levels Unarchive never goes beyond, whatever "recurse" says.
constexpr uint32_t FLEXPROC_UNARCHIVE_DEPTH_LIMIT = 32;
// The default of Unarchive's memory budget and of the Decompress output limit.
constexpr uint64_t FLEXPROC_DEFAULT_CONTENT_BUDGET = 104857600;

struct flexproc_extract_file_args {
    uint8_t identify;  // 0, 1 or 2 (1 and 2 alike)
};

struct flexproc_unarchive_args {
    uint32_t max_files;  // > 0
    uint64_t truncate;   // > 0: largest content per member
    uint32_t recurse;    // nested archive levels
    uint64_t memory;     // > 0: total member content of one step
    uint8_t identify;    // 0, 1 or 2
    uint8_t force;       // accepted, no effect
};

bool flexproc_op_extract_file(flexproc_item *item, flexproc_ctx *ctx, const void *args);
bool flexproc_op_unarchive(flexproc_item *item, flexproc_ctx *ctx, const void *args);
bool flexproc_op_decompress(flexproc_item *item, flexproc_ctx *ctx, const void *args);
bool flexproc_op_sha256(flexproc_item *item, flexproc_ctx *ctx, const void *args);

// ExtractFile: at most one argument, the option "identify=0|1|2".
int flexproc_parse_extract_file(const flexproc_operator *row, const flexproc_args *args,
                                flexproc_state *state, void **parsed, const char **message);
// Unarchive: the options "max", "truncate", "recurse", "memory", "identify" and "force".
int flexproc_parse_unarchive(const flexproc_operator *row, const flexproc_args *args, flexproc_state *state,
                             void **parsed, const char **message);

// Whether the bytes may hold what a reader of Unarchive (archive) or Decompress (!archive: the
// filters only) could read, judged on the signatures those readers bid on: leading magic, the
// tar header checksum, ISO 9660 at 32769, a ZIP end record anywhere (the seekable reader), and
// self-extracting executables ("MZ", ELF) as possible 7-Zip, RAR and CAB. False means no
// reader can open them, so none is built; true leaves the answer to libarchive.
bool flexproc_archive_candidate(const char *data, size_t len, bool archive);

// The archive formats of Unarchive's readers, one bit each, in the order a reader is set up.
enum flexproc_archive_format : uint32_t {
    FLEXPROC_ARCHIVE_7ZIP = 1u << 0,
    FLEXPROC_ARCHIVE_AR = 1u << 1,
    FLEXPROC_ARCHIVE_CAB = 1u << 2,
    FLEXPROC_ARCHIVE_CPIO = 1u << 3,
    FLEXPROC_ARCHIVE_ISO9660 = 1u << 4,
    FLEXPROC_ARCHIVE_RAR = 1u << 5,
    FLEXPROC_ARCHIVE_RAR5 = 1u << 6,
    FLEXPROC_ARCHIVE_TAR = 1u << 7,
    FLEXPROC_ARCHIVE_ZIP = 1u << 8,
    FLEXPROC_ARCHIVE_ALL = (1u << 9) - 1,
};
constexpr uint32_t FLEXPROC_ARCHIVE_FORMAT_COUNT = 9;
// The formats an Unarchive reader is set up with for these bytes (0: none can open them): all
// of them when a compression filter may bid (what lies under it is unknown) or for a
// self-extracting executable, else each format whose own signature test (as above) passes. A
// format left out would bid nothing, so the reader picks what a reader with all of them picks.
uint32_t flexproc_archive_formats(const char *data, size_t len);

// The output limit of Decompress per entity run. Setting 0 is refused (false).
uint64_t flexproc_decompress_limit();
bool flexproc_set_decompress_limit(uint64_t bytes);
