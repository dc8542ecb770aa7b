/*
 * Tests the ExtractFile, Unarchive, Decompress and SHA256 steps from the parsing of their
 * arguments to the objects and files they produce. A typical test loads a small list, gives the
 * fixture an artifact or a message entity, and evaluates a sequence by name; for Unarchive the
 * first object is the archive and its members follow. Two groups of tests hold the signature
 * checks, which tell from the bytes which readers to try, against libarchive itself. Random and
 * damaged inputs come from fixed seeds, so a failing case can be repeated.
 */
#include "analysis/flexproc/flexproc_files.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "analysis/flexproc/flexproc_ops.h"
#include "tests/analysis/flexproc/flexproc_files_support.h"

namespace {

using namespace files_support;

// The initializer registers the environment before main runs, so gtest sets it up ahead of the
// first test. gtest owns the object and deletes it.
const auto *const k_env = ::testing::AddGlobalTestEnvironment(new FlexprocFiletypeEnvironment);

// Restores the Decompress limit when the test ends.
struct LimitGuard {
    // The limit is read when the guard is constructed, so the guard has to stand before the first
    // change of the limit in a test.
    uint64_t saved = flexproc_decompress_limit();
    ~LimitGuard() { flexproc_set_decompress_limit(saved); }
};

class FilesTest : public FlexprocMessageTest {
  protected:
    // Gives null and records a failure when the object is of another kind, so data.file is not
    // read from an object that isn't a file.
    const pinnix_file *file_of(const pinnix_object *o) {
        EXPECT_EQ(o->kind, PINNIX_OBJECT_FILE);
        return o->kind == PINNIX_OBJECT_FILE ? o->data.file : nullptr;
    }

    // Unpacks bytes as an artifact with the step; the objects (archive first).
    std::vector<pinnix_object *> unpack(const std::string &bytes, const std::string &step = "Unarchive") {
        // The step text may carry options: unpack(bytes, "Unarchive,max=4") loads a sequence z
        // with just that step. Content that the step drops gives an empty vector.
        load("11 seq z " + step + "\n");
        on_text(bytes);
        return objects("z");
    }

    // Gives the parsed arguments of the first step as an untyped pointer, which the caller must
    // cast to the struct of that very operator. It is null for an unknown or empty sequence.
    const void *parsed_args(const char *name) {
        flexproc_sequence *s = seq(name);
        return s && s->step_count ? s->steps[0].args : nullptr;
    }
};

// ---- Arguments ----

TEST_F(FilesTest, ArgumentErrors) {
    struct Case {
        const char *step;
        const char *message;  // "" accepted
    };
    // The counts are plain digits within 32 bits: 4294967295 is accepted, while 4294967296 and
    // even "+5" are refused. Zero has a message of its own for max, truncate and memory, but is a
    // valid recurse count that turns nesting off.
    const Case cases[] = {
        {"ExtractFile", ""},
        {"ExtractFile,identify=0", ""},
        {"ExtractFile,identify=2", ""},
        {"ExtractFile,identify=3", "identify argument must be 0, 1, or 2"},
        {"ExtractFile,identify=", "identify argument must be 0, 1, or 2"},
        {"ExtractFile,identify=11", "identify argument must be 0, 1, or 2"},
        {"ExtractFile,identify", "option requires an argument"},
        {"ExtractFile,size=1", "unrecognized option"},
        {"ExtractFile,identify=1,identify=1", "invalid number of arguments"},
        {"Unarchive", ""},
        {"Unarchive,max=30,truncate=2097152", ""},
        {"Unarchive,max=4294967295,recurse=0,memory=1,identify=1,force", ""},
        {"Unarchive,max=abc", "maximum file count must be a positive integer"},
        {"Unarchive,max=-1", "maximum file count must be a positive integer"},
        {"Unarchive,max=+5", "maximum file count must be a positive integer"},
        {"Unarchive,max=4294967296", "maximum file count must be a positive integer"},
        {"Unarchive,max=", "maximum file count must be a positive integer"},
        {"Unarchive,max=0", "maximum file count must be greater than zero"},
        {"Unarchive,truncate=1k", "truncation size must be a positive integer"},
        {"Unarchive,truncate=0", "truncation size must be greater than zero"},
        {"Unarchive,recurse=x", "recurse count must be a positive integer"},
        {"Unarchive,memory=1.5", "memory limit must be a positive integer"},
        {"Unarchive,memory=0", "memory limit must be greater than zero"},
        {"Unarchive,identify=3", "identify argument must be 0, 1, or 2"},
        {"Unarchive,force=1", "option does not allow an argument"},
        {"Unarchive,max", "option requires an argument"},
        {"Unarchive,max=1,max=2", "option cannot be specified more than once"},
        {"Unarchive,level=2", "unrecognized option"},
        {"Decompress", ""},
        {"Decompress,gzip", "unexpected argument list"},
        {"SHA256", ""},
        {"SHA256,any,thing,at,all", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(refusal(std::string("11 seq a ") + c.step + "\n"), c.message) << c.step;
}

TEST_F(FilesTest, UnarchiveDefaultsAndParsedValues) {
    load(
        "11 seq a Unarchive\n11 seq b "
        "Unarchive,max=\"30\",truncate=2097152,recurse=0,memory=77,identify=2,force\n"
        "11 seq c ExtractFile,identify=1\n11 seq d ExtractFile\n");
    auto *a = static_cast<const flexproc_unarchive_args *>(parsed_args("a"));
    ASSERT_NE(a, nullptr);
    // The defaults are 100 files, 1 MiB per member, one level of nested archives and 100 MiB for
    // all members together. Tests further down that call unpack without options depend on these
    // values.
    EXPECT_EQ(a->max_files, 100u);
    EXPECT_EQ(a->truncate, 1048576u);
    EXPECT_EQ(a->recurse, 1u);
    EXPECT_EQ(a->memory, 104857600u);
    EXPECT_EQ(a->identify, 0);
    EXPECT_EQ(a->force, 0);
    auto *b = static_cast<const flexproc_unarchive_args *>(parsed_args("b"));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->max_files, 30u);  // the option parser drops the quotes
    EXPECT_EQ(b->truncate, 2097152u);
    EXPECT_EQ(b->recurse, 0u);
    EXPECT_EQ(b->memory, 77u);
    EXPECT_EQ(b->identify, 2);
    EXPECT_EQ(b->force, 1);
    EXPECT_EQ(static_cast<const flexproc_extract_file_args *>(parsed_args("c"))->identify, 1);
    EXPECT_EQ(static_cast<const flexproc_extract_file_args *>(parsed_args("d"))->identify, 0);
}

// ---- SHA256 ----

TEST_F(FilesTest, Sha256OfAbcIsKeptOnDerivedObjects) {
    load("11 seq d SHA256,ignored\n11 seq e apply d ToUpper\n11 seq f apply e DeChars,B\n");
    on_text("abc");
    std::vector<pinnix_object *> d = objects("d");
    ASSERT_EQ(d.size(), 1u);
    EXPECT_NE(d[0], &run->root);  // marked modified: a new object
    EXPECT_EQ(fx_str(d[0]->content), "abc");
    EXPECT_STREQ(d[0]->attributes.sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(d[0]->content.data, run->root.content.data);  // content untouched
    // The sequences chain d to e to f, so "abc" becomes "ABC" and then "AC" once B is removed. The
    // digest travels along with the derived objects and still describes "abc", not the content
    // beside it.
    std::vector<pinnix_object *> f = objects("f");
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(fx_str(f[0]->content), "AC");
    EXPECT_STREQ(f[0]->attributes.sha256, d[0]->attributes.sha256);
    // The digest was set on the new object of d, so the run's root, which other sequences start
    // from, stays unmarked.
    EXPECT_STREQ(run->root.attributes.sha256, "");
}

TEST_F(FilesTest, Sha256OfEmptyContent) {
    // Empty content is hashed like any other and not dropped; the expected value is the SHA-256 of
    // zero bytes.
    load("11 seq d SHA256\n");
    on_text("");
    std::vector<pinnix_object *> d = objects("d");
    ASSERT_EQ(d.size(), 1u);
    EXPECT_STREQ(d[0]->attributes.sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// ---- ExtractFile ----

TEST_F(FilesTest, ExtractFileFromAnAttachment) {
    load("11 seq f ExtractFile,identify=1\n11 seq g ExtractFile\n");
    message(attachment_message("plain words in a file\n", "notes.final.txt", "text/plain"));
    // The header block is entity 0, the text part 1 and the attachment 2. The assertion guards the
    // indexing of entities.items below.
    ASSERT_EQ(entities.count, 3u);
    on(2);
    std::vector<pinnix_object *> f = objects("f");
    ASSERT_EQ(f.size(), 1u);
    const pinnix_file *file = file_of(f[0]);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->origin, PINNIX_FILE_FROM_MIME_PART);
    EXPECT_EQ(file->source.part, entities.items[2].data.part.part);
    EXPECT_EQ(fx_str(file->path), "notes.final.txt");
    EXPECT_EQ(fx_str(file->name), "notes.final.txt");
    // The extension starts after the last dot, so "notes.final.txt" gives "txt" and not
    // "final.txt".
    EXPECT_EQ(fx_str(file->extension), "txt");
    // A name without a slash leaves the directory null instead of pointing to an empty string.
    EXPECT_EQ(file->directory.data, nullptr);
    EXPECT_EQ(fx_str(file->content), "plain words in a file\n");
    // The file and its object share the same bytes here; no copy is made for a plain extraction.
    EXPECT_EQ(file->content.data, f[0]->content.data);
    EXPECT_EQ(file->kind, PINNIX_FILE_BLOB);
    EXPECT_EQ(fx_str(file->file_type), "text/plain");
    EXPECT_EQ(file->member_number.data, nullptr);
    std::vector<pinnix_object *> g = objects("g");
    ASSERT_EQ(g.size(), 1u);
    EXPECT_EQ(g[0]->data.file->file_type.len, 0u);  // not identified
    // Both sequences ran in this run and each made a file of its own, so the run holds two.
    EXPECT_EQ(run->files.count, 2u);
}

TEST_F(FilesTest, ExtractFileOutsideMimeParts) {
    load("11 seq f ExtractFile\n");
    message(attachment_message("x", "x.bin"));
    on(0);  // the header block: a headers item, dropped
    EXPECT_TRUE(objects("f").empty());
    EXPECT_EQ(run->files.count, 0u);
    on_text("artifact bytes");  // an artifact: a mimepart item without a MIME part
    std::vector<pinnix_object *> f = objects("f");
    ASSERT_EQ(f.size(), 1u);
    const pinnix_file *file = file_of(f[0]);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->origin, PINNIX_FILE_FROM_OTHER);
    // An artifact has no part to refer to and no name to take, so the source, path and name are
    // null while the content is still filled in.
    EXPECT_EQ(file->source.part, nullptr);
    EXPECT_EQ(file->path.data, nullptr);
    EXPECT_EQ(file->name.data, nullptr);
    EXPECT_EQ(fx_str(file->content), "artifact bytes");
}

TEST_F(FilesTest, ExtractedFileKeepsItsBytesWhenALaterStepWrites) {
    // DeChars turns "quiet text" into "uiet text", which ExtractFile records. ToUpper then changes
    // the object's content, and the file must not see that write although both began with the same
    // bytes.
    load("11 seq f DeChars,q ExtractFile ToUpper\n");
    on_text("quiet text");
    std::vector<pinnix_object *> f = objects("f");
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(fx_str(f[0]->content), "UIET TEXT");
    EXPECT_EQ(fx_str(f[0]->data.file->content), "uiet text");
}

// ---- Unarchive: formats ----

TEST_F(FilesTest, EveryFormatGivesTheSameThreeMembers) {
    struct Case {
        const char *fixture;
        uint32_t format;
    };
    // The format names the container and not the compression around it, so a tar file reports
    // PINNIX_ARCHIVE_TAR under each of the six filters.
    const Case cases[] = {
        {"flat.7z", PINNIX_ARCHIVE_7ZIP},     {"flat.a", PINNIX_ARCHIVE_AR},
        {"flat.cab", PINNIX_ARCHIVE_CAB},     {"flat.cpio", PINNIX_ARCHIVE_CPIO},
        {"flat.iso", PINNIX_ARCHIVE_ISO9660}, {"flat.tar", PINNIX_ARCHIVE_TAR},
        {"flat.tar.gz", PINNIX_ARCHIVE_TAR},  {"flat.tar.bz2", PINNIX_ARCHIVE_TAR},
        {"flat.tar.xz", PINNIX_ARCHIVE_TAR},  {"flat.tar.lz4", PINNIX_ARCHIVE_TAR},
        {"flat.tar.zst", PINNIX_ARCHIVE_TAR}, {"flat.tar.Z", PINNIX_ARCHIVE_TAR},
        {"flat.zip", PINNIX_ARCHIVE_ZIP},
    };
    const std::map<std::string, std::string> expected = {
        {"alpha.txt", alpha_content()}, {"beta.bin", beta_content()}, {"gamma.txt", gamma_content()}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fixture);
        std::string bytes = fixture(c.fixture);
        ASSERT_FALSE(bytes.empty());
        std::vector<pinnix_object *> out = unpack(bytes);
        // Checked ahead of the exact count because out[0] is read before the number of extra
        // members is known.
        ASSERT_GE(out.size(), 4u);
        const pinnix_file *outer = file_of(out[0]);
        ASSERT_NE(outer, nullptr);
        EXPECT_EQ(outer->kind, PINNIX_FILE_ARCHIVE);
        EXPECT_EQ(outer->archive.format, c.format);
        EXPECT_EQ(outer->origin, PINNIX_FILE_FROM_OTHER);
        EXPECT_EQ(fx_str(out[0]->content), bytes);
        // ISO 9660 lists its root directory "." first: a member of its own.
        size_t extra = c.format == PINNIX_ARCHIVE_ISO9660 ? 1 : 0;
        ASSERT_EQ(out.size(), 4u + extra);
        ASSERT_EQ(outer->archive.member_count, 3u + extra);
        ASSERT_EQ(outer->archive.all_count, 3u + extra);
        if (extra) {
            EXPECT_EQ(fx_str(file_of(out[1])->path), ".");
        }
        // Keyed by path, so the comparison doesn't depend on the order in which a format stores
        // its members.
        std::map<std::string, std::string> got;
        // out[0] is the archive, so out[i] is members[i - 1], with positions counted from 1 and
        // member numbers from 0. In flat.iso the root directory fills index 1, so the first real
        // file has i = 2, position 2 and member number "1".
        for (size_t i = 1 + extra; i < out.size(); ++i) {
            const pinnix_file *m = file_of(out[i]);
            ASSERT_NE(m, nullptr);
            EXPECT_EQ(outer->archive.members[i - 1], m);
            EXPECT_EQ(m->origin, PINNIX_FILE_FROM_ARCHIVE);
            EXPECT_EQ(m->source.archive, outer);
            EXPECT_EQ(m->position, i);
            EXPECT_EQ(m->nesting, 0u);
            EXPECT_EQ(m->kind, PINNIX_FILE_BLOB);
            EXPECT_EQ(m->declared_size, static_cast<int64_t>(m->content.len));
            EXPECT_FALSE(m->truncated);
            EXPECT_FALSE(m->corrupted);
            EXPECT_EQ(fx_str(m->member_number), std::to_string(i - 1));
            EXPECT_EQ(fx_str(out[i]->content), fx_str(m->content));
            got[fx_str(m->path)] = fx_str(m->content);
        }
        EXPECT_EQ(got, expected);
    }
}

// A RAR5 archive of stored members, written out by hand (no free archiver writes RAR).
std::string rar5(const std::vector<Member> &members) {
    // Writes seven bits per byte, lowest first, with the high bit set while more follow: 300
    // becomes 0xac 0x02. The do loop makes sure that zero still takes one byte.
    auto vint = [](std::string &out, uint64_t v) {
        do {
            uint8_t b = v & 0x7f;
            v >>= 7;
            if (v) b |= 0x80;
            out.push_back(static_cast<char>(b));
        } while (v);
    };
    // RAR5 stores its fixed-width numbers lowest byte first, whatever the byte order of the host.
    auto u32 = [](std::string &out, uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
    };
    auto crc = [](const std::string &s) {
        return static_cast<uint32_t>(
            crc32(0, reinterpret_cast<const Bytef *>(s.data()), static_cast<uInt>(s.size())));
    };
    // A header block: CRC32 of the size field and the body, the size, the body.
    auto block = [&](const std::string &body) {
        std::string sized;
        vint(sized, body.size());
        sized += body;
        std::string out;
        u32(out, crc(sized));
        return out + sized;
    };
    // The signature ends in a NUL byte, so its length is given; a string built from the bare
    // literal would stop one byte short.
    std::string out("Rar!\x1a\x07\x01\x00", 8);
    std::string main_header;
    vint(main_header, 1);  // main archive header, no flags
    vint(main_header, 0);
    vint(main_header, 0);
    out += block(main_header);
    for (const Member &m : members) {
        std::string f;
        vint(f, 2);       // file header
        vint(f, 0x0002);  // with a data area
        // A stored member takes as many bytes in the archive as it has unpacked, so the same size
        // is written here for the data area and again below for the file.
        vint(f, m.content.size());
        vint(f, 0x0004);  // the data's CRC32 follows
        vint(f, m.content.size());
        vint(f, 0x20);
        u32(f, crc(m.content));
        vint(f, 0);  // stored
        vint(f, 1);  // Unix
        vint(f, m.name.size());
        f += m.name;
        // The data follows its header block and lies outside that block's size and CRC, which is
        // why the header carries a separate CRC of the content.
        out += block(f) + m.content;
    }
    std::string end;
    vint(end, 5);
    vint(end, 0);
    vint(end, 0);
    return out + block(end);
}

TEST_F(FilesTest, Rar5MembersGetTheRarFormat) {
    std::vector<pinnix_object *> out =
        unpack(rar5({{"one.txt", "first rar member\n"}, {"dir/two.txt", "second\n"}}));
    // The archive and its two members. The second path shows that a directory prefix stays part of
    // the path.
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(file_of(out[0])->archive.format, PINNIX_ARCHIVE_RAR);
    EXPECT_EQ(fx_str(out[1]->content), "first rar member\n");
    EXPECT_EQ(fx_str(file_of(out[2])->path), "dir/two.txt");
    EXPECT_EQ(fx_str(out[2]->content), "second\n");
}

// Whether libarchive, set up as Unarchive (archive) or Decompress sets it up, reads a first
// header of the bytes: what the signature test must never rule out.
bool libarchive_reads(const std::string &bytes, bool archive_formats) {
    archive *a = archive_read_new();
    archive_read_support_filter_bzip2(a);
    archive_read_support_filter_compress(a);
    archive_read_support_filter_gzip(a);
    archive_read_support_filter_lz4(a);
    archive_read_support_filter_xz(a);
    archive_read_support_filter_zstd(a);
    if (archive_formats) {
        for (auto *f : {archive_read_support_format_7zip, archive_read_support_format_ar,
                        archive_read_support_format_cab, archive_read_support_format_cpio,
                        archive_read_support_format_iso9660, archive_read_support_format_rar,
                        archive_read_support_format_rar5, archive_read_support_format_tar,
                        archive_read_support_format_zip})
            f(a);
    } else {
        archive_read_support_format_raw(a);
        archive_read_support_format_empty(a);
    }
    bool read = false;
    if (archive_read_open_memory(a, bytes.data(), bytes.size()) == ARCHIVE_OK) {
        archive_entry *entry = nullptr;
        int r = archive_read_next_header(a, &entry);
        // The raw format accepts nearly any bytes, so without archive formats a header alone
        // proves nothing. The input counts as a stream only if libarchive found at least one
        // compression filter around it. A warning still counts as read, because the entry is
        // usable.
        read = (r == ARCHIVE_OK || r == ARCHIVE_WARN) &&
               (archive_formats || archive_filter_code(a, 0) != ARCHIVE_FILTER_NONE);
    }
    archive_read_free(a);
    return read;
}

bool candidate(const std::string &bytes, bool archive_formats = true) {
    // With archive_formats false the question is whether the bytes are a compressed stream, as
    // Decompress needs it, and not whether they are an archive.
    return flexproc_archive_candidate(bytes.data(), bytes.size(), archive_formats);
}

// The fixtures, their cuts and altered leading bytes, archives behind other bytes, written
// archives and random bytes: inputs on which the signature tests are held against libarchive.
std::vector<std::string> signature_inputs() {
    std::vector<std::string> inputs;
    std::string zip_fixture = fixture("flat.zip");
    for (const char *name : {"flat.7z", "flat.a", "flat.cab", "flat.cpio", "flat.iso", "flat.tar", "flat.tar.Z",
                             "flat.tar.bz2", "flat.tar.gz", "flat.tar.lz4", "flat.tar.xz", "flat.tar.zst",
                             "flat.zip", "nameless.7z"}) {
        std::string bytes = fixture(name);
        inputs.push_back(bytes);
        // The cuts fall inside the short signatures and around the 512-byte header block of tar:
        // 511 is one byte short of it, 512 is exactly one block. Cuts that would not shorten the
        // fixture are left out.
        for (size_t cut : {1, 2, 4, 8, 16, 64, 511, 512, 600})
            if (cut < bytes.size()) inputs.push_back(bytes.substr(0, cut));
        // Every leading byte changed in turn: the test must follow the readers' bids.
        for (size_t i = 0; i < 16 && i < bytes.size(); ++i) {
            std::string changed = bytes;
            // XOR with a nonzero value guarantees that the byte really changes, whatever it was.
            changed[i] = static_cast<char>(changed[i] ^ 0x5a);
            inputs.push_back(changed);
        }
    }
    inputs.push_back(rar5({{"one.txt", "first rar member\n"}}));
    inputs.push_back(std::string(700, 'x') + zip_fixture);                  // ZIP behind other bytes
    inputs.push_back(std::string("MZ") + std::string(126, '\0') + zip_fixture);  // self-extracting form
    inputs.push_back(std::string(512, '\0'));                              // an empty tar archive
    inputs.push_back(std::string(1024, '\0'));
    inputs.push_back(write_archive(ARCHIVE_FORMAT_TAR_USTAR, {{"u.txt", "ustar member\n"}}));
    inputs.push_back(write_archive(ARCHIVE_FORMAT_TAR_GNUTAR, {{"g.txt", "gnu member\n"}}));
    inputs.push_back(write_archive(ARCHIVE_FORMAT_CPIO_SVR4_NOCRC, {{"n.txt", "newc member\n"}}));
    inputs.push_back(write_archive(ARCHIVE_FORMAT_CPIO_BIN_LE, {{"b.txt", "binary cpio\n"}}));
    // The seed is fixed and the standard defines the output of mt19937, so the same 400 strings of
    // 0 to 1499 bytes are made in each run.
    std::mt19937 rng(47);
    for (int n = 0; n < 400; ++n) {
        std::string bytes(static_cast<size_t>(rng() % 1500), '\0');
        for (char &c : bytes) c = static_cast<char>(rng());
        inputs.push_back(bytes);
    }
    return inputs;
}

TEST_F(FilesTest, SignatureTestNeverRulesOutWhatLibarchiveReads) {
    std::vector<std::string> inputs = signature_inputs();
    size_t read = 0;
    for (size_t i = 0; i < inputs.size(); ++i) {
        SCOPED_TRACE(i);
        // The check goes one way. A candidate that libarchive then refuses costs just a wasted
        // attempt, but bytes that libarchive can read and the signature test turns away would be
        // an archive lost unnoticed.
        if (libarchive_reads(inputs[i], true)) {
            ++read;
            EXPECT_TRUE(candidate(inputs[i], true));
        }
        if (libarchive_reads(inputs[i], false)) {
            EXPECT_TRUE(candidate(inputs[i], false));
        }
    }
    EXPECT_GE(read, 20u);  // the fixtures and the written archives at least
}

// What a reader with every filter and the given formats makes of the bytes: the formats and
// filter, each header's result, path, size and the member's bytes, and how reading ended.
std::string reader_transcript(const std::string &bytes, uint32_t formats) {
    archive *a = archive_read_new();
    for (auto *f : {archive_read_support_filter_bzip2, archive_read_support_filter_compress,
                    archive_read_support_filter_gzip, archive_read_support_filter_lz4,
                    archive_read_support_filter_xz, archive_read_support_filter_zstd})
        f(a);
    // Bit i of the mask switches on all[i], so bit 0 is 7zip and bit 8 is ZIP. The order must
    // match the FLEXPROC_ARCHIVE_* bits, and a new format needs its entry here as well, or the
    // loop below runs past the table.
    int (*const all[])(archive *) = {archive_read_support_format_7zip,    archive_read_support_format_ar,
                                     archive_read_support_format_cab,     archive_read_support_format_cpio,
                                     archive_read_support_format_iso9660, archive_read_support_format_rar,
                                     archive_read_support_format_rar5,    archive_read_support_format_tar,
                                     archive_read_support_format_zip};
    for (uint32_t i = 0; i < FLEXPROC_ARCHIVE_FORMAT_COUNT; ++i)
        if (formats & (1u << i)) all[i](a);
    std::string out = "open " + std::to_string(archive_read_open_memory(a, bytes.data(), bytes.size()));
    archive_entry *entry = nullptr;
    // The cap keeps the transcript short for damaged input that goes on yielding headers.
    for (int n = 0; n < 40; ++n) {
        int r = archive_read_next_header(a, &entry);
        out += "\nheader " + std::to_string(r);
        // The result code is already in the transcript, so the end of the archive and an error
        // remain distinguishable although both stop the loop.
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) break;
        const char *path = archive_entry_pathname(entry);
        out += " " + std::to_string(archive_format(a)) + " " + std::to_string(archive_filter_code(a, 0)) + " " +
               (path ? path : "-") + " " + std::to_string(archive_entry_size(entry)) + " ";
        char buffer[4096];
        la_ssize_t got;
        while ((got = archive_read_data(a, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(got));
        // got is 0 at the end of a member and negative after an error. Recording it makes two
        // readers differ even when they fail after the same bytes.
        out += " data " + std::to_string(got);
    }
    archive_read_free(a);
    return out;
}

TEST_F(FilesTest, ReaderWithTheSignedFormatsReadsAsOneWithThemAll) {
    std::vector<std::string> inputs = signature_inputs();
    // Hostile forms: each signature before random bytes, and a ZIP end record inside them.
    std::mt19937 rng(4747);
    auto noise = [&rng](size_t n) {
        std::string bytes(n, '\0');
        for (char &c : bytes) c = static_cast<char>(rng());
        return bytes;
    };
    // Signatures that contain NUL bytes carry an explicit length. The ELF one is split into two
    // literals because E is a hex digit and would otherwise be read as part of the \x7f escape.
    const std::string magics[] = {std::string("7z\xbc\xaf\x27\x1c", 6), "!<arch>\n", "!<thin>\n",
                                  std::string("MSCF\0\0\0\0", 8), "070707", "070701", "\x71\xc7", "\xc7\x71",
                                  std::string("Rar!\x1a\x07\x00", 7), std::string("Rar!\x1a\x07\x01\x00", 8),
                                  "PK\x03\x04", "PK\x05\x06", "PK00PK\x03\x04", "MZ", "\x7f" "ELF"};
    // Length 0 tests the bare signature; the longer ones give the readers random fields to work
    // on, at 600 and 3000 bytes beyond a full tar header.
    for (const std::string &magic : magics)
        for (size_t n : {0, 10, 100, 600, 3000}) inputs.push_back(magic + noise(n));
    for (int n = 0; n < 40; ++n)
        inputs.push_back(noise(rng() % 800) + std::string("PK\x05\x06", 4) + noise(rng() % 40));
    std::string zip = fixture("flat.zip");
    // Each signature now stands before a real ZIP, so a reader chosen by the leading bytes
    // competes with one that finds the archive from its end.
    for (const std::string &magic : magics) inputs.push_back(magic + zip);
    size_t subsets = 0;
    for (size_t i = 0; i < inputs.size(); ++i) {
        SCOPED_TRACE(i);
        uint32_t formats = flexproc_archive_formats(inputs[i].data(), inputs[i].size());
        // An empty mask leaves no reader to compare, and the full mask would be compared with
        // itself. What remains are the real subsets, where leaving out a format could change the
        // outcome.
        if (formats == 0 || formats == FLEXPROC_ARCHIVE_ALL) continue;
        ++subsets;
        EXPECT_EQ(reader_transcript(inputs[i], formats), reader_transcript(inputs[i], FLEXPROC_ARCHIVE_ALL));
    }
    // Guards against a loop that skips nearly everything and passes without having compared much.
    EXPECT_GE(subsets, 100u);
}

// The ZIP end records are looked for anywhere in the bytes: the scan for 'P' finds what a
// search for either record finds, dense or sparse in its bytes, at either end.
TEST_F(FilesTest, ZipEndRecordFoundWhereverItLies) {
    std::mt19937 rng(4748);
    // With seven symbols a 'P' is frequent and often followed by the wrong byte, so the scan meets
    // many false starts as well as whole records.
    const char alphabet[] = {'P', 'K', '\005', '\006', '\007', 'x', '\0'};
    size_t found = 0;
    for (int n = 0; n < 6000; ++n) {
        std::string bytes(rng() % 60, '\0');
        for (char &c : bytes) c = alphabet[rng() % sizeof alphabet];
        bytes.insert(0, "xx");  // no signature, filter or executable at the start
        uint32_t formats = flexproc_archive_formats(bytes.data(), bytes.size());
        // When all formats are tried the ZIP bit is set regardless of any end record, so such an
        // input says nothing about the scan.
        if (formats == FLEXPROC_ARCHIVE_ALL) continue;
        // A plain search for the two records serves as the reference. Lengths are passed because
        // the bytes may contain NUL.
        bool expected = memmem(bytes.data(), bytes.size(), "PK\005\006", 4) ||
                        memmem(bytes.data(), bytes.size(), "PK\006\007", 4);
        // The bool adds 0 or 1, counting the inputs that hold a record, so that the test can't
        // pass on negatives alone.
        found += expected;
        EXPECT_EQ((formats & FLEXPROC_ARCHIVE_ZIP) != 0, expected) << n;
    }
    EXPECT_GT(found, 100u);
}

TEST_F(FilesTest, ArchivesBehindOtherBytesStillOpen) {
    std::string zip_fixture = fixture("flat.zip");
    // The prefixes are 700 bytes of text and a 128-byte stub that begins with "MZ". ZIP is read
    // from its end records, so neither hides the three members.
    for (const std::string &bytes : {std::string(700, 'x') + zip_fixture,
                                     std::string("MZ") + std::string(126, '\0') + zip_fixture}) {
        ASSERT_TRUE(candidate(bytes));
        std::vector<pinnix_object *> out = unpack(bytes);
        ASSERT_EQ(out.size(), 4u);
        EXPECT_EQ(file_of(out[0])->archive.format, PINNIX_ARCHIVE_ZIP);
    }
}

TEST_F(FilesTest, PlainBytesAreNoArchiveCandidates) {
    // The lengths are given because both image headers contain NUL bytes, at which a string built
    // from the bare literal would end.
    std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    std::string jpeg("\xff\xd8\xff\xe0\0\x10JFIF", 10);
    std::string text;
    for (int i = 0; i < 200; ++i) text += "plain words on a line " + std::to_string(i) + "\n";
    std::string pdf = "%PDF-1.4\n" + text + "%%EOF\n";
    // The 600 blanks are longer than a 512-byte tar header, so a tar reader has a whole block to
    // judge and must still decline it.
    for (const std::string &bytes : {std::string(), std::string("a"), text, pdf, png + text, jpeg + text,
                                     std::string("<html><body>hello</body></html>"), std::string(600, ' ')}) {
        EXPECT_FALSE(candidate(bytes, true)) << bytes.substr(0, 20);
        EXPECT_FALSE(candidate(bytes, false)) << bytes.substr(0, 20);
        EXPECT_TRUE(unpack(bytes).size() <= 1u);
    }
    // Streams are sniffed by their filters only: an archive format alone is no stream.
    EXPECT_FALSE(candidate(fixture("flat.zip"), false));
    EXPECT_TRUE(candidate(fixture("flat.tar.gz"), false));
}

TEST_F(FilesTest, UnarchiveOnAnAttachmentNamesTheArchive) {
    load("11 seq z Unarchive\n");
    message(attachment_message(fixture("flat.zip"), "bundle.zip", "application/zip"));
    on(2);
    std::vector<pinnix_object *> out = objects("z");
    ASSERT_EQ(out.size(), 4u);
    const pinnix_file *outer = file_of(out[0]);
    EXPECT_EQ(outer->origin, PINNIX_FILE_FROM_MIME_PART);
    EXPECT_EQ(outer->source.part, entities.items[2].data.part.part);
    EXPECT_EQ(fx_str(outer->path), "bundle.zip");
    EXPECT_EQ(fx_str(outer->extension), "zip");
    // One file for the archive and one for each of its three members.
    EXPECT_EQ(run->files.count, 4u);
    // The headers entity is no archive: dropped.
    on(0);
    EXPECT_TRUE(objects("z").empty());
    EXPECT_EQ(run->files.count, 0u);
}

TEST_F(FilesTest, ContentThatIsNoArchiveIsDropped) {
    EXPECT_TRUE(unpack("just some words, no archive here\n").empty());
    EXPECT_EQ(run->files.count, 0u);
    EXPECT_TRUE(unpack("").empty());
    std::string zip_bytes = fixture("flat.zip");
    // A ZIP local header has 30 fixed bytes, so 20 bytes show the signature but no complete
    // member. The item is dropped, not returned as an archive without members.
    EXPECT_TRUE(unpack(zip_bytes.substr(0, 20)).empty());
}

// ---- Unarchive: budgets ----

TEST_F(FilesTest, ZipOfFortyMembersUnderTheZipFileStep) {
    std::vector<Member> members;
    for (int i = 0; i < 40; ++i)
        members.push_back({"m" + std::to_string(i) + ".txt", std::string(100, 'a' + i % 26)});
    std::vector<pinnix_object *> out = unpack(zip(members, "deflate"), "Unarchive,max=30,truncate=2097152");
    // The limit of 30 counts members and not the archive, hence 31 objects. The last one is
    // m29.txt, filled with 'd' because 29 % 26 is 3.
    ASSERT_EQ(out.size(), 31u);
    const pinnix_file *outer = file_of(out[0]);
    EXPECT_EQ(outer->archive.member_count, 30u);
    EXPECT_EQ(fx_str(file_of(out[30])->path), "m29.txt");
    EXPECT_EQ(fx_str(out[30]->content), std::string(100, 'a' + 29 % 26));
    EXPECT_EQ(run->files.count, 31u);
}

TEST_F(FilesTest, TenMiBMemberIsCutToTheDefaultTruncation) {
    std::string big(10 * 1048576, 'x');
    std::vector<pinnix_object *> out = unpack(zip({{"big.txt", big}, {"small.txt", "tail"}}, "deflate"));
    ASSERT_EQ(out.size(), 3u);
    const pinnix_file *m = file_of(out[1]);
    // The content stops at the default 1 MiB while declared_size keeps the 10 MiB the archive
    // states, so a reader can tell how much is absent. Being cut to a limit is no corruption.
    EXPECT_EQ(m->content.len, 1048576u);
    EXPECT_EQ(m->declared_size, 10 * 1048576);
    EXPECT_TRUE(m->truncated);
    EXPECT_FALSE(m->corrupted);
    // The unread rest of the large member is skipped, and the next member still comes out whole.
    EXPECT_EQ(fx_str(out[2]->content), "tail");
    EXPECT_FALSE(file_of(out[2])->truncated);
}

TEST_F(FilesTest, MemoryBudgetIsSharedByEveryMember) {
    std::vector<Member> members = {
        {"a", std::string(1000, 'a')}, {"b", std::string(1000, 'b')}, {"c", std::string(1000, 'c')}};
    std::vector<pinnix_object *> out = unpack(zip(members), "Unarchive,memory=1500");
    ASSERT_EQ(out.size(), 4u);
    // The 1500 bytes are spent in archive order: 1000 for a, the remaining 500 for b and nothing
    // for c. The last member is still listed, with its declared size and the truncated mark,
    // although it has no content.
    EXPECT_EQ(out[1]->content.len, 1000u);
    EXPECT_FALSE(file_of(out[1])->truncated);
    EXPECT_EQ(fx_str(out[2]->content), std::string(500, 'b'));
    EXPECT_TRUE(file_of(out[2])->truncated);
    EXPECT_EQ(out[3]->content.len, 0u);
    EXPECT_TRUE(file_of(out[3])->truncated);
    EXPECT_EQ(file_of(out[3])->declared_size, 1000);
}

TEST_F(FilesTest, MemberOfUnknownSizeIsReadUpToTheLimits) {
    // Without its central directory a ZIP written as a stream states no sizes.
    std::string payload;
    for (int i = 0; i < 700; ++i) payload += "line " + std::to_string(i) + "\n";
    std::string bytes = zip({{"stream.txt", payload, false, true}}, "deflate");
    // This signature opens the central directory. Cutting the file there leaves the local header,
    // the data and what follows them, and size_unset kept the size out of that header.
    size_t central = bytes.find(std::string("PK\x01\x02", 4));
    ASSERT_NE(central, std::string::npos);
    bytes.resize(central);
    std::vector<pinnix_object *> out = unpack(bytes);
    ASSERT_EQ(out.size(), 2u);
    const pinnix_file *m = file_of(out[1]);
    // -1 stands for a size the archive doesn't state; 0 would mean an empty member.
    EXPECT_EQ(m->declared_size, -1);
    EXPECT_EQ(fx_str(m->content), payload);
    EXPECT_FALSE(m->truncated);
    // The payload has 6190 bytes, so 1000 really cuts it, and the mark must be set even though no
    // declared size is there to compare with.
    out = unpack(bytes, "Unarchive,truncate=1000");
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(fx_str(out[1]->content), payload.substr(0, 1000));
    EXPECT_TRUE(file_of(out[1])->truncated);
    // The budget equals the payload exactly. With no size known, the step has to notice that the
    // member ended right there and must not take a spent budget for a cut.
    out = unpack(bytes, "Unarchive,memory=" + std::to_string(payload.size()));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(fx_str(out[1]->content), payload);
    EXPECT_FALSE(file_of(out[1])->truncated);
}

TEST_F(FilesTest, UnreadableMemberIsMarkedAndEndsTheArchive) {
    std::string text;
    for (int i = 0; i < 2000; ++i) text += "word" + std::to_string(i * 7919 % 1000) + " ";
    std::string bytes = zip({{"first.txt", text}, {"second.txt", "never read"}}, "deflate");
    // Spoil the first member's compressed data.
    size_t data = bytes.find("first.txt") + 9;
    for (size_t i = data + 40; i < data + 200; ++i) bytes[i] = static_cast<char>(0xff);
    std::vector<pinnix_object *> out = unpack(bytes);
    // The archive and the damaged member. The second member is not listed, because reading stops
    // at the first one that fails.
    ASSERT_EQ(out.size(), 2u);
    const pinnix_file *m = file_of(out[1]);
    EXPECT_EQ(fx_str(m->path), "first.txt");
    EXPECT_TRUE(m->corrupted);
    EXPECT_TRUE(m->truncated);
    EXPECT_EQ(file_of(out[0])->archive.member_count, 1u);
}

// ---- Unarchive: names, kinds and nesting ----

TEST_F(FilesTest, MemberWithoutANameGetsARunningName) {
    std::vector<pinnix_object *> out = unpack(fixture("nameless.7z"));
    ASSERT_EQ(out.size(), 2u);
    const pinnix_file *m = file_of(out[1]);
    // The running number starts at 1 and is padded to three digits, and the made-up name serves as
    // both path and name.
    EXPECT_EQ(fx_str(m->path), "archive_entry_#001");
    EXPECT_EQ(fx_str(m->name), "archive_entry_#001");
    EXPECT_EQ(fx_str(m->content), alpha_content());
}

TEST_F(FilesTest, DirectoriesHaveKindOneAndNoMemberNumber) {
    std::vector<pinnix_object *> out =
        unpack(zip({{"dir/", "", true}, {"dir/sub/a.txt", "A"}, {"b.txt", "B"}, {"dir/c.", "C"}}));
    ASSERT_EQ(out.size(), 5u);
    const pinnix_file *dir = file_of(out[1]);
    EXPECT_EQ(fx_str(dir->path), "dir/");
    EXPECT_EQ(dir->kind, PINNIX_FILE_DIRECTORY);
    EXPECT_EQ(dir->name.data, nullptr);
    EXPECT_EQ(fx_str(dir->directory), "dir");
    // A directory takes a position but no member number, so a.txt behind it has position 2 and
    // number "0". The two counts differ as soon as a directory comes first.
    EXPECT_EQ(dir->member_number.data, nullptr);
    EXPECT_EQ(dir->position, 1u);
    const pinnix_file *a = file_of(out[2]);
    EXPECT_EQ(a->kind, PINNIX_FILE_BLOB);
    EXPECT_EQ(fx_str(a->name), "a.txt");
    EXPECT_EQ(fx_str(a->directory), "dir/sub");
    EXPECT_EQ(fx_str(a->member_number), "0");
    EXPECT_EQ(a->position, 2u);
    EXPECT_EQ(fx_str(file_of(out[3])->member_number), "1");
    const pinnix_file *c = file_of(out[4]);
    EXPECT_EQ(fx_str(c->member_number), "2");
    // The pointer is checked too, since an empty extension differs from an absent one, which would
    // be null.
    ASSERT_NE(c->extension.data, nullptr);  // a name ending in a dot: empty extension
    EXPECT_EQ(c->extension.len, 0u);
}

TEST_F(FilesTest, ZipInZipIsUnpackedOneLevelByDefault) {
    std::string deep = zip({{"deep.txt", "deepest"}});
    std::string inner = zip({{"x.txt", "inner x"}, {"deep.zip", deep}});
    std::string outer_bytes = zip({{"a.txt", "outer a"}, {"inner.zip", inner}, {"c.txt", "outer c"}});
    std::vector<pinnix_object *> out = unpack(outer_bytes);
    ASSERT_EQ(out.size(), 6u);
    const pinnix_file *outer = file_of(out[0]);
    const pinnix_file *inner_file = file_of(out[2]);
    EXPECT_EQ(fx_str(inner_file->path), "inner.zip");
    EXPECT_EQ(inner_file->kind, PINNIX_FILE_ARCHIVE);
    EXPECT_EQ(inner_file->archive.format, PINNIX_ARCHIVE_ZIP);
    EXPECT_EQ(fx_str(inner_file->member_number), "1");
    EXPECT_EQ(outer->archive.nesting_max, 1u);
    EXPECT_EQ(inner_file->archive.nesting_max, 0u);
    EXPECT_EQ(outer->archive.member_count, 3u);
    // member_count covers the direct members, all_count those of nested archives too: 3 in the
    // outer archive plus 2 in inner.zip make 5.
    EXPECT_EQ(outer->archive.all_count, 5u);
    EXPECT_EQ(inner_file->archive.member_count, 2u);
    EXPECT_EQ(inner_file->archive.all_count, 2u);
    // A member number lists the index at each level, so "1:0" is the first member of the member
    // numbered 1. All members of the outer archive come before those of inner.zip, although
    // inner.zip stands in the middle.
    const char *numbers[] = {"0", "1", "2", "1:0", "1:1"};
    const char *paths[] = {"a.txt", "inner.zip", "c.txt", "x.txt", "deep.zip"};
    for (size_t i = 1; i < out.size(); ++i) {
        const pinnix_file *m = file_of(out[i]);
        EXPECT_EQ(fx_str(m->member_number), numbers[i - 1]) << i;
        EXPECT_EQ(fx_str(m->path), paths[i - 1]) << i;
        EXPECT_EQ(outer->archive.all[i - 1], m);
        EXPECT_EQ(m->nesting, i >= 4 ? 1u : 0u) << i;
    }
    EXPECT_EQ(inner_file->archive.members[0], file_of(out[4]));
    EXPECT_EQ(file_of(out[4])->source.archive, inner_file);
    // The position counts within the member's own archive and starts again at 1 there, unlike the
    // index in out.
    EXPECT_EQ(file_of(out[4])->position, 1u);
    EXPECT_EQ(file_of(out[5])->kind, PINNIX_FILE_BLOB);  // a third level is not unpacked
    EXPECT_EQ(run->files.count, 6u);

    out = unpack(outer_bytes, "Unarchive,recurse=2");
    ASSERT_EQ(out.size(), 7u);
    EXPECT_EQ(file_of(out[5])->kind, PINNIX_FILE_ARCHIVE);
    EXPECT_EQ(fx_str(file_of(out[6])->member_number), "1:1:0");
    EXPECT_EQ(file_of(out[6])->nesting, 2u);
    EXPECT_EQ(fx_str(out[6]->content), "deepest");
    // Nesting levels count from the entity: both archives have an archive at level 1 below.
    EXPECT_EQ(file_of(out[0])->archive.nesting_max, 2u);
    EXPECT_EQ(file_of(out[2])->archive.nesting_max, 2u);
    // With deep.zip opened as well, the outer archive counts 3 + 2 + 1 members and inner.zip 2 +
    // 1.
    EXPECT_EQ(file_of(out[0])->archive.all_count, 6u);
    EXPECT_EQ(file_of(out[2])->archive.all_count, 3u);

    out = unpack(outer_bytes, "Unarchive,recurse=0");
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(file_of(out[2])->kind, PINNIX_FILE_BLOB);
}

TEST_F(FilesTest, MaxFilesCountsEveryLevel) {
    std::string inner = zip({{"x", "1"}, {"y", "2"}, {"z", "3"}});
    std::vector<pinnix_object *> out = unpack(zip({{"in.zip", inner}, {"b", "b"}}), "Unarchive,max=4");
    ASSERT_EQ(out.size(), 5u);  // the archive, 2 members, 2 of the inner three
    // in.zip, b, x and y use up the four places, so z is left out. The outer level is finished
    // before in.zip is opened; going into it at once would have spent the places on x, y and z and
    // lost b.
    EXPECT_EQ(fx_str(file_of(out[4])->member_number), "0:1");
    EXPECT_EQ(file_of(out[1])->archive.member_count, 2u);
}

TEST_F(FilesTest, IdentifiedTextIsNotUnpackedEvenWhenNamedZip) {
    std::string real = zip({{"r.txt", "real member"}});
    std::string bytes = zip({{"notes.zip", "only some plain text, nothing packed\n"}, {"real.zip", real}});
    // With identification on, the detected type decides whether a member is tried as an archive.
    // The name notes.zip doesn't count, and real.zip is opened because its bytes are a ZIP.
    std::vector<pinnix_object *> out = unpack(bytes, "Unarchive,identify=1");
    ASSERT_EQ(out.size(), 4u);
    const pinnix_file *notes = file_of(out[1]);
    EXPECT_EQ(fx_str(notes->file_type), "text/plain");
    EXPECT_EQ(notes->kind, PINNIX_FILE_BLOB);
    const pinnix_file *real_file = file_of(out[2]);
    EXPECT_EQ(fx_str(real_file->file_type), "application/zip");
    EXPECT_EQ(real_file->kind, PINNIX_FILE_ARCHIVE);
    EXPECT_EQ(fx_str(out[3]->content), "real member");
    EXPECT_EQ(fx_str(file_of(out[3])->file_type), "text/plain");
    // Without identification every member is tried; text simply is no archive.
    out = unpack(bytes);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(file_of(out[1])->kind, PINNIX_FILE_BLOB);
    EXPECT_EQ(file_of(out[1])->file_type.len, 0u);
}

TEST_F(FilesTest, NestingStopsAtTheHardLimitWhateverRecurseSays) {
    std::string bytes = zip({{"leaf.txt", "leaf"}});
    // This wraps the leaf 39 more times, giving 40 archives inside each other with z1.zip directly
    // in the outermost. Each archive holds a single member, so each nesting level adds one object.
    for (int level = 39; level >= 1; --level) bytes = zip({{"z" + std::to_string(level) + ".zip", bytes}});
    std::vector<pinnix_object *> out = unpack(bytes, "Unarchive,recurse=4294967295");
    // The outermost archive plus one member at each nesting from 0 to the limit. The chain ends at
    // nesting 39, so a limit raised to that or beyond needs a longer chain for the last member to
    // be a still packed archive.
    ASSERT_EQ(out.size(), 1u + FLEXPROC_UNARCHIVE_DEPTH_LIMIT + 1);
    uint64_t deepest = 0;
    for (size_t i = 1; i < out.size(); ++i) deepest = std::max(deepest, file_of(out[i])->nesting);
    EXPECT_EQ(deepest, FLEXPROC_UNARCHIVE_DEPTH_LIMIT);
    EXPECT_EQ(file_of(out.back())->kind, PINNIX_FILE_BLOB);
    EXPECT_EQ(file_of(out[0])->archive.nesting_max, FLEXPROC_UNARCHIVE_DEPTH_LIMIT);
    EXPECT_EQ(file_of(out[0])->archive.all_count, FLEXPROC_UNARCHIVE_DEPTH_LIMIT + 1);
}

TEST_F(FilesTest, MembersRunTheStepsAfterUnarchive) {
    load("11 seq z Unarchive ToUpper\n11 seq t apply z MatchType,file SHA256\n");
    on_text(zip({{"a.txt", "abc"}, {"b.txt", "bee"}}));
    std::vector<std::string> c = contents("z");
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[1], "ABC");
    EXPECT_EQ(c[2], "BEE");
    std::vector<pinnix_object *> t = objects("t");
    ASSERT_EQ(t.size(), 3u);
    // This is the digest of "ABC": SHA256 in t works on the item that z had already upper-cased,
    // not on the bytes read from the archive.
    EXPECT_STREQ(t[1]->attributes.sha256, "b5d4045c3f466fa91fe2cc6abe79232a1a57cdf104f7a26e716e0a1e2789df78");
    // The members' files keep what was read; the items were copied before ToUpper wrote.
    EXPECT_EQ(fx_str(t[1]->data.file->content), "abc");
}

TEST_F(FilesTest, DamagedArchivesNeverFailTheEvaluation) {
    const char *names[] = {"flat.7z",      "flat.a",      "flat.cab",     "flat.cpio",   "flat.iso",
                           "flat.tar",     "flat.tar.gz", "flat.tar.bz2", "flat.tar.xz", "flat.tar.lz4",
                           "flat.tar.zst", "flat.tar.Z",  "flat.zip",     "nameless.7z"};
    // The small limits bound the work on damaged input and give the checks below their numbers: at
    // most five members beside the archive, none longer than 4096 bytes.
    load("11 seq z Unarchive,max=5,truncate=4096,recurse=3,identify=1\n11 seq d Decompress\n");
    uint32_t x = 2024;
    // A linear congruential generator with a fixed start value, so each run damages the same
    // bytes. The low eight bits are dropped because they repeat after short periods.
    auto next = [&x]() {
        x = x * 1664525u + 1013904223u;
        return x >> 8;
    };
    for (const char *name : names) {
        std::string original = fixture(name);
        size_t span = std::min<size_t>(original.size(), 4096);  // headers and the first members
        for (int round = 0; round < 40; ++round) {
            std::string bytes = original;
            // Rounds 3, 7 and so on up to 39 cut the archive at a random length, possibly to
            // nothing. The other thirty overwrite one to eight bytes.
            if (round % 4 == 3) {
                bytes.resize(next() % bytes.size());
            } else {
                for (int flips = 1 + static_cast<int>(next() % 8); flips > 0; --flips)
                    bytes[next() % span] = static_cast<char>(next());
            }
            on_text(bytes);
            pinnix_object *const *items = nullptr;
            uint64_t count = 0;
            // Damage may lead to fewer members or to none, but the evaluation itself must report
            // success.
            ASSERT_TRUE(flexproc_sequence_evaluate(run, seq("z"), &items, &count)) << name << " " << round;
            ASSERT_LE(count, 6u);
            // Index 0 is the archive, whose content is the whole input and not subject to the
            // truncation limit.
            for (uint64_t i = 1; i < count; ++i) {
                const pinnix_file *m = items[i]->data.file;
                ASSERT_NE(m, nullptr);
                EXPECT_LE(m->content.len, 4096u);
                EXPECT_EQ(m->origin, PINNIX_FILE_FROM_ARCHIVE);
            }
            ASSERT_TRUE(flexproc_sequence_evaluate(run, seq("d"), &items, &count)) << name << " " << round;
        }
    }
}

// ---- Decompress ----

TEST_F(FilesTest, DecompressGzipZlibAndPlainText) {
    load("11 seq d Decompress\n");
    std::string text = "a line of text to squeeze\n";
    on_text(deflate_bytes(text, 31));
    std::vector<pinnix_object *> d = objects("d");
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(fx_str(d[0]->content), text);
    EXPECT_EQ(d[0]->kind, PINNIX_OBJECT_MIME_PART);  // the stream path leaves the kind
    // A bare zlib stream has no signature that a libarchive filter would pick up, and here the
    // result becomes a raw object. The stream marks its own end, so bytes after it don't count as
    // an error.
    on_text(deflate_bytes(text, 15) + "trailing bytes are ignored");
    d = objects("d");
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(fx_str(d[0]->content), text);
    EXPECT_EQ(d[0]->kind, PINNIX_OBJECT_RAW);
    on_text(text);
    EXPECT_TRUE(objects("d").empty());
    on_text("");
    EXPECT_TRUE(objects("d").empty());
    // Dropped input spends nothing of the run's decompression limit.
    EXPECT_EQ(run->decompress_used, 0u);
}

TEST_F(FilesTest, DecompressBadStreams) {
    load("11 seq d Decompress\n");
    std::string text(5000, 'k');
    for (size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>('a' + i % 26);
    std::string z = deflate_bytes(text, 15);
    // The last four bytes of a zlib stream are its checksum, so taking off six also cuts into the
    // compressed data. The part that could be unpacked is not returned.
    on_text(z.substr(0, z.size() - 6));  // no stream end
    EXPECT_TRUE(objects("d").empty());
    std::string bad = z;
    // The two-byte zlib header stays valid, so the stream is recognised and fails while its data
    // is read.
    for (size_t i = 4; i < 40 && i < bad.size(); ++i) bad[i] = static_cast<char>(0xff);
    on_text(bad);  // a data error
    EXPECT_TRUE(objects("d").empty());
    // The header alone, with no data behind it.
    on_text(z.substr(0, 2));
    EXPECT_TRUE(objects("d").empty());
    // A gzip stream whose data cannot be read to its end leaves the item as it was.
    std::string noise;
    uint32_t x = 12345;
    // Random bytes hardly compress, so half of the gzip stream is still some 200000 bytes and the
    // error comes well after reading has begun.
    for (int i = 0; i < 400000; ++i) {
        x = x * 1103515245 + 12345;
        noise.push_back(static_cast<char>(x >> 24));
    }
    std::string g = deflate_bytes(noise, 31);
    on_text(g.substr(0, g.size() / 2));
    std::vector<pinnix_object *> d = objects("d");
    ASSERT_EQ(d.size(), 1u);
    // The result is the root itself, not a copy. A zlib stream without its end drops the item,
    // whereas a broken gzip stream passes it on still compressed.
    EXPECT_EQ(d[0], &run->root);
}

TEST_F(FilesTest, DecompressEveryFilter) {
    load("11 seq d Decompress\n");
    std::string tar = fixture("flat.tar");
    for (const char *name :
         {"flat.tar.gz", "flat.tar.bz2", "flat.tar.xz", "flat.tar.lz4", "flat.tar.zst", "flat.tar.Z"}) {
        on_text(fixture(name));
        std::vector<pinnix_object *> d = objects("d");
        ASSERT_EQ(d.size(), 1u) << name;
        // One layer of compression is removed and no more: the result is the tar archive byte for
        // byte, not its members.
        EXPECT_EQ(fx_str(d[0]->content), tar) << name;
    }
    on_text(tar);  // not compressed: dropped
    EXPECT_TRUE(objects("d").empty());
}

TEST_F(FilesTest, DecompressAttachmentBecomesAFile) {
    load("11 seq d Decompress\n");
    message(
        attachment_message(deflate_bytes("unpacked attachment\n", 31), "report.txt.gz", "application/gzip"));
    on(2);
    std::vector<pinnix_object *> d = objects("d");
    ASSERT_EQ(d.size(), 1u);
    const pinnix_file *file = file_of(d[0]);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->origin, PINNIX_FILE_FROM_MIME_PART);
    EXPECT_EQ(file->source.part, entities.items[2].data.part.part);
    // The path keeps the attachment's name with its .gz ending, although the content is the
    // unpacked text.
    EXPECT_EQ(fx_str(file->path), "report.txt.gz");
    EXPECT_EQ(fx_str(file->content), "unpacked attachment\n");
    EXPECT_EQ(fx_str(d[0]->content), "unpacked attachment\n");
    EXPECT_EQ(run->files.count, 1u);
}

TEST_F(FilesTest, DecompressLimitKeepsTheFirstBytesAndIsSharedInARun) {
    LimitGuard guard;
    // Zero is refused as a limit, so it can't be used to switch decompression off or to lift the
    // bound.
    EXPECT_FALSE(flexproc_set_decompress_limit(0));
    ASSERT_TRUE(flexproc_set_decompress_limit(1048576));
    EXPECT_EQ(flexproc_decompress_limit(), 1048576u);
    load("11 seq d Decompress\n11 seq e Decompress\n");
    // 64 MiB of zeros against a limit of 1 MiB. What fits is kept and returned as a normal result,
    // so exceeding the limit doesn't drop the item.
    on_text(gzip_zeros(64 * 1048576));
    std::vector<pinnix_object *> d = objects("d");
    ASSERT_EQ(d.size(), 1u);
    ASSERT_EQ(d[0]->content.len, 1048576u);
    EXPECT_EQ(d[0]->content.data[0], '\0');
    EXPECT_EQ(d[0]->content.data[1048575], '\0');
    // Exactly the limit is charged to the run. Sequence e reads the same content in the same run,
    // finds nothing left and yields no object.
    EXPECT_EQ(run->decompress_used, 1048576u);
    EXPECT_TRUE(objects("e").empty());  // the run's limit is spent
    // A zlib bomb under a part of the limit, in a new run.
    ASSERT_TRUE(flexproc_set_decompress_limit(1000));
    on_text(deflate_bytes(std::string(1 << 20, 'z'), 15, 9));
    d = objects("d");
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(fx_str(d[0]->content), std::string(1000, 'z'));
    EXPECT_EQ(d[0]->kind, PINNIX_OBJECT_RAW);
}

TEST_F(FilesTest, DecompressDefaultLimitStopsAGzipBomb) {
    // The limit is global to the process, so this holds because the test above puts it back
    // through its LimitGuard.
    EXPECT_EQ(flexproc_decompress_limit(), FLEXPROC_DEFAULT_CONTENT_BUDGET);
    load("11 seq d Decompress\n");
    // The unpacked size must stay above FLEXPROC_DEFAULT_CONTENT_BUDGET, or the stream would end
    // before the limit and the length below would not match.
    on_text(gzip_zeros(150 * 1048576));
    std::vector<pinnix_object *> d = objects("d");
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0]->content.len, FLEXPROC_DEFAULT_CONTENT_BUDGET);
}

}  // namespace
