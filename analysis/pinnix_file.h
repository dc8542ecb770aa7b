#pragma once
// Files taken out of a message (attachments, archive members, decompressed streams), the
// archive record of an unpacked archive, and the path split that names every file. The entity
// run that owns them while the engines scan one entity is in analysis/flexproc/flexproc_run.h.
// - A file's views point into the message, the run's buffers or the run's arena; only its
//   member number (malloc) and conversion metadata are its own. File records come from
//   new (std::nothrow) and belong to the run once handed over; the run frees the member number
//   and the metadata, then deletes the records.
// - Views tell "missing" (data null) from "empty" (data set, length 0): a name ending in a dot
//   has an empty extension, a name without one has none.
// - Paths are names only: a path taken from a message is never opened or written to.
// - Nothing here locks.

#include <cstddef>
#include <cstdint>

#include "analysis/pinnix_analysis.h"
#include "analysis/pinnix_kv_data.h"
#include "foundation/vq_string.h"

// File origins.
enum : int32_t {
    PINNIX_FILE_FROM_MIME_PART = 0,
    PINNIX_FILE_FROM_ARCHIVE = 1,
    PINNIX_FILE_FROM_OTHER = 2,
};

// File kinds.
enum : uint32_t {
    PINNIX_FILE_BLOB = 0,
    PINNIX_FILE_DIRECTORY = 1,
    PINNIX_FILE_ARCHIVE = 2,
};

// Archive formats.
enum : uint32_t {
    PINNIX_ARCHIVE_OTHER = 0,
    PINNIX_ARCHIVE_7ZIP = 2,
    PINNIX_ARCHIVE_AR = 3,
    PINNIX_ARCHIVE_CAB = 4,
    PINNIX_ARCHIVE_CPIO = 5,
    PINNIX_ARCHIVE_ISO9660 = 6,
    PINNIX_ARCHIVE_RAR = 7,
    PINNIX_ARCHIVE_SHAR = 8,
    PINNIX_ARCHIVE_TAR = 9,
    PINNIX_ARCHIVE_ZIP = 10,
};

struct pinnix_file;
struct pinnix_mime_part;

struct pinnix_file_archive {
    uint32_t format;        // PINNIX_ARCHIVE_*
    pinnix_file **members;  // direct members in archive order
    uint64_t member_count;
    uint64_t nesting_max;  // deepest nesting of archives below this one
    pinnix_file **all;     // every file below: its members, then what lies below each member archive
    uint64_t all_count;
};

union pinnix_file_source {
    const pinnix_mime_part *part;  // origin 0
    const pinnix_file *archive;    // origin 1
};

struct pinnix_file {
    vq_string path;       // the full name as found
    vq_string name;       // after the last '/' or '\'; missing when the path ends in one
    vq_string extension;  // after the last '.' of the name; missing without a dot
    vq_string directory;  // before the name less its trailing separators; missing without one
    vq_string content;    // its length is the file's size
    int32_t origin;       // PINNIX_FILE_FROM_*
    pinnix_file_source source;
    uint64_t position;      // 1-based among its archive's members
    int64_t declared_size;  // as the archive states it
    uint32_t crc32;         // never set here (0)
    uint64_t nesting;       // archives between the member and the entity (0: directly in one)
    uint8_t corrupted;
    uint8_t truncated;
    uint32_t kind;                // PINNIX_FILE_*
    vq_string file_type;          // identification text in the run's arena; empty when none
    uint8_t converted;            // never set here
    pinnix_kv_data *conversion;   // never set here; owned by the file when set
    vq_string member_number;      // malloc'd, owned by the file; missing for directories
    pinnix_file_archive archive;  // kind PINNIX_FILE_ARCHIVE
};

// Sets path, name, extension and directory from path (views into it). A null or empty path
// leaves all four missing. Nothing is normalised: "../x" keeps its dots.
void pinnix_file_split_path(pinnix_file *file, const vq_string *path);

// Frees a file record that no run owns yet: its member number, metadata and the record.
void pinnix_file_delete(pinnix_file *file);
