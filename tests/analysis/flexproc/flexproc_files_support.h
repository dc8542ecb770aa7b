/*
 * Builds the inputs of the file-operator tests in memory: archives through libarchive, zlib and
 * gzip streams, and a mail message that carries one attachment. Ready-made archives come from the
 * test data directory, and the *_content functions give the bytes their members must unpack to.
 * Errors while building are reported through EXPECT, so a helper still returns a string after a
 * failure and the test goes on with it.
 */
#pragma once
// Support of the file-operator and built-in-list tests: archives written with libarchive and
// compressed streams written with zlib, the archive fixtures of data/archives, and messages
// carrying one attachment.

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/analysis/flexproc/flexproc_message_fixture.h"

namespace files_support {

inline std::string read_file(const std::string &path) {
    // Binary mode matters for archives. A file that can't be opened records a failure and gives an
    // empty string.
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::string fixture(const std::string &name) {
    return read_file(std::string(TARVIK_TEST_DATA_DIR) + "/analysis/flexproc/data/archives/" + name);
}

// The three members every fixture archive holds (as data/make_archives.sh writes them).
inline std::string alpha_content() {
    return "Alpha member: plain text in an archive.\n";
}
inline std::string beta_content() {
    // 1024 bytes, each of the 256 byte values four times, so NUL, CR and LF are covered and any
    // text conversion on the way would show.
    std::string s;
    for (int r = 0; r < 4; ++r)
        for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
    return s;
}
inline std::string gamma_content() {
    return "Gamma member\nsecond line\n";
}

struct Member {
    std::string name;
    std::string content;
    bool directory = false;
    bool size_unset = false;  // written without a size (a data descriptor in ZIP)
};

// An archive written by libarchive: format ARCHIVE_FORMAT_*, "store" or "deflate" for ZIP.
inline std::string write_archive(int format, const std::vector<Member> &members,
                                 const char *zip_method = "store") {
    archive *w = archive_write_new();
    EXPECT_EQ(archive_write_set_format(w, format), ARCHIVE_OK);
    if (format == ARCHIVE_FORMAT_ZIP) {
        EXPECT_EQ(archive_write_set_format_option(w, "zip", "compression", zip_method), ARCHIVE_OK);
    }
    // The memory writer can't grow its buffer, so room is reserved up front. A member "a.txt" with
    // 3 bytes adds 3 + 15 + 1024 to the 4096; names count more than once because ZIP repeats them
    // in its central directory.
    size_t total = 4096;
    for (const Member &m : members) total += m.content.size() + m.name.size() * 3 + 1024;
    std::string out(total, '\0');
    size_t used = 0;
    EXPECT_EQ(archive_write_open_memory(w, out.data(), out.size(), &used), ARCHIVE_OK);
    for (const Member &m : members) {
        archive_entry *e = archive_entry_new();
        archive_entry_set_pathname(e, m.name.c_str());
        archive_entry_set_filetype(e, m.directory ? AE_IFDIR : AE_IFREG);
        archive_entry_set_perm(e, m.directory ? 0755 : 0644);
        // A constant time keeps the archive bytes the same from run to run.
        archive_entry_set_mtime(e, 1577934245, 0);
        if (!m.size_unset) archive_entry_set_size(e, static_cast<la_int64_t>(m.content.size()));
        EXPECT_EQ(archive_write_header(w, e), ARCHIVE_OK) << archive_error_string(w);
        if (!m.content.empty()) {
            EXPECT_EQ(archive_write_data(w, m.content.data(), m.content.size()),
                      static_cast<la_ssize_t>(m.content.size()));
        }
        archive_entry_free(e);
    }
    // Closing writes what the format puts at the end, such as ZIP's central directory, so used is
    // final only from here on and the cut to size must come after it.
    EXPECT_EQ(archive_write_close(w), ARCHIVE_OK);
    archive_write_free(w);
    out.resize(used);
    return out;
}

inline std::string zip(const std::vector<Member> &members, const char *method = "store") {
    return write_archive(ARCHIVE_FORMAT_ZIP, members, method);
}

// windowBits 15: zlib stream; 31: gzip.
inline std::string deflate_bytes(const std::string &data, int window_bits, int level = 6) {
    z_stream zs;
    // Zeroed allocator fields make zlib use its own malloc and free.
    memset(&zs, 0, sizeof zs);
    EXPECT_EQ(deflateInit2(&zs, level, Z_DEFLATED, window_bits, 9, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound covers the worst case, so a single deflate call with Z_FINISH can reach the
    // stream end without a loop.
    std::string out(deflateBound(&zs, data.size()) + 64, '\0');
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef *>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// A gzip stream of n zero bytes, written in pieces (a small "bomb").
inline std::string gzip_zeros(size_t n) {
    z_stream zs;
    memset(&zs, 0, sizeof zs);
    EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY), Z_OK);
    std::string zeros(1 << 20, '\0');
    std::string out;
    char chunk[65536];
    size_t left = n;
    // The body runs at least once, so n = 0 still gives a complete, empty gzip stream.
    do {
        size_t piece = left < zeros.size() ? left : zeros.size();
        left -= piece;
        zs.next_in = reinterpret_cast<Bytef *>(zeros.data());
        zs.avail_in = static_cast<uInt>(piece);
        // Z_FINISH may come only with the last piece, since it ends the stream.
        int flush = left ? Z_NO_FLUSH : Z_FINISH;
        // A completely filled chunk means zlib may hold more output, so it is called again until
        // it leaves room.
        do {
            zs.next_out = reinterpret_cast<Bytef *>(chunk);
            zs.avail_out = sizeof chunk;
            deflate(&zs, flush);
            out.append(chunk, sizeof chunk - zs.avail_out);
        } while (zs.avail_out == 0);
    } while (left);
    deflateEnd(&zs);
    return out;
}

inline std::string base64(const std::string &in) {
    static const char t[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t line = 0;
    for (size_t i = 0; i < in.size(); i += 3) {
        // Three bytes form one 24-bit group, read out as four 6-bit indexes; missing bytes count
        // as zero and show as '='. A lone "A" gives 0x410000, indexes 16 and 16, hence "QQ==".
        uint32_t v = static_cast<uint8_t>(in[i]) << 16;
        if (i + 1 < in.size()) v |= static_cast<uint8_t>(in[i + 1]) << 8;
        if (i + 2 < in.size()) v |= static_cast<uint8_t>(in[i + 2]);
        out.push_back(t[(v >> 18) & 63]);
        out.push_back(t[(v >> 12) & 63]);
        out.push_back(i + 1 < in.size() ? t[(v >> 6) & 63] : '=');
        out.push_back(i + 2 < in.size() ? t[v & 63] : '=');
        // 19 groups of four characters make lines of 76, the longest MIME allows.
        if (++line == 19) {
            out += "\r\n";
            line = 0;
        }
    }
    if (line) out += "\r\n";
    return out;
}

// A message whose entity 2 is one attachment with that file name and type, its bytes as they
// are (binary) or base64-encoded.
inline std::string attachment_message(const std::string &content, const std::string &file_name,
                                      const std::string &type = "application/octet-stream",
                                      bool encode = false) {
    // The boundary must not occur in the content. For binary content the CRLF added after it
    // belongs to the closing delimiter and not to the attachment; base64 text already ends in one.
    return "From: a@example.com\r\nSubject: files\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\"=_BB_=\"\r\n\r\n"
           "--=_BB_=\r\nContent-Type: text/plain\r\n\r\nsee attachment\r\n"
           "--=_BB_=\r\nContent-Type: " +
           type + "; name=\"" + file_name +
           "\"\r\nContent-Transfer-Encoding: " + (encode ? "base64" : "binary") +
           "\r\nContent-Disposition: attachment; filename=\"" + file_name + "\"\r\n\r\n" +
           (encode ? base64(content) : content + "\r\n") + "--=_BB_=--\r\n";
}

}  // namespace files_support
