// Downloads against the stand-in update service: paths, the checksum file, the two state
// machines with their states and texts, bad downloads and what they leave in the cache,
// resume, loads from disk, Retry-After and kills of a downloading child.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <dirent.h>
#include <sys/wait.h>

#include <random>
#include <thread>

#include "foundation/vq_aes.h"
#include "foundation/vq_textproc.h"
#include "tests/updates/download_support.h"

using namespace download_test;

namespace {

// ---- Without the server -------------------------------------------------------------------

class DownloadPaths : public ::testing::Test {
  protected:
    // The directory given to cfe_init does not exist and the configuration still comes up, on
    // defaults. One option is set, since the local paths are built from it.
    void SetUp() override {
        capture_logs();
        ASSERT_EQ(cfe_init("/nonexistent-tarvik-dir"), 0);
        cfe_load_defaults();
        Outcome o = commit_one(CFE_SRC_USER, "micro-update cache path", "/var/cache/tv", false);
        ASSERT_EQ(o.result, 0) << o.reason;
        cfg_pin_enter();
        // The loader is a member of the fixture and its name a string literal, so nothing may free
        // or change the name.
        loader_.name = const_cast<char *>("hs1");
    }
    void TearDown() override {
        cfg_pin_leave();
        cfe_shutdown();
        stop_capture();
    }
    hs_loader loader_{};
};

// A server path is built from the loader's name, the source's directory, the kind, the serial and
// the extension. Incremental files are spread over subdirectories numbered serial / 1000, and the
// checksum file lives under "cksum" with the same split.
TEST_F(DownloadPaths, TableOfPaths) {
    struct Case {
        const char *dir, *ext;
        uint32_t kind, serial;
        const char *file, *checksum, *local, *local_checksum;
    };
    // The serials sit at the edges of the division: 999 goes to directory 0, 1000 to 1, 2345 to 2,
    // and the largest 32-bit serial to 4294967. The local paths are empty for incremental files,
    // which are not cached. For complete files they hold only the serial and the extension,
    // without the loader or the source directory.
    const Case cases[] = {
        {"sp_sender_rep.4", "hs2.z.aes", 0, 1234, "hs1/sp_sender_rep.4/complete/1234.hs2.z.aes",
         "hs1/sp_sender_rep.4/complete/cksum/1234.txt", "/var/cache/tv/micro_updates/1234.hs2.z.aes", "/var/cache/tv/micro_updates/1234.cksum.txt"},
        {"cats", "cats", 1, 2345, "hs1/cats/incremental/2/2345.cats", "hs1/cats/incremental/cksum/2/2345.txt", "", ""},
        {"cats", "cats", 1, 999, "hs1/cats/incremental/0/999.cats", "hs1/cats/incremental/cksum/0/999.txt", "", ""},
        {"cats", "cats", 1, 1000, "hs1/cats/incremental/1/1000.cats", "hs1/cats/incremental/cksum/1/1000.txt", "", ""},
        {"d", "x", 1, 4294967295u, "hs1/d/incremental/4294967/4294967295.x",
         "hs1/d/incremental/cksum/4294967/4294967295.txt", "", ""},
        {"d", "x", 0, 0, "hs1/d/complete/0.x", "hs1/d/complete/cksum/0.txt", "/var/cache/tv/micro_updates/0.x",
         "/var/cache/tv/micro_updates/0.cksum.txt"},
    };
    for (const Case &c : cases) {
        // A source on the stack is enough, because creating a context does not look it up in the
        // registry. Its strings are literals and are not freed.
        mu_source source{};
        source.name = const_cast<char *>("s");
        source.server_directory = const_cast<char *>(c.dir);
        source.extension = const_cast<char *>(c.ext);
        download_ctx *d = nullptr;
        // No transfer pair is given, as building the paths needs no connection.
        ASSERT_EQ(download_ctx_new(&d, nullptr, DOWNLOAD_START, &loader_, &source, c.kind, c.serial, 1), 0);
        EXPECT_STREQ(d->file_path, c.file);
        EXPECT_STREQ(d->checksum_path, c.checksum);
        EXPECT_STREQ(d->local_file, c.local);
        EXPECT_STREQ(d->local_checksum, c.local_checksum);
        EXPECT_EQ(d->state, DOWNLOAD_START);
        EXPECT_EQ(d->matching, 1);
        // An empty digest and a null file state show that a new context has neither read nor begun
        // anything.
        EXPECT_EQ(d->computed[0], '\0');
        EXPECT_EQ(d->file.state, nullptr);
        download_ctx_free(d);
    }
    // A path that does not fit, an unknown kind and no source make no context.
    std::string long_dir(1100, 'd');
    mu_source source{};
    source.name = const_cast<char *>("s");
    source.server_directory = long_dir.data();
    source.extension = const_cast<char *>("x");
    // The pointer starts out non-null on purpose, so the check below proves that a failed call
    // sets it to null.
    download_ctx *d = reinterpret_cast<download_ctx *>(1);
    EXPECT_EQ(download_ctx_new(&d, nullptr, 0, &loader_, &source, 0, 1, 0), 1);
    EXPECT_EQ(d, nullptr);
    source.server_directory = const_cast<char *>("d");
    // Kinds are 0 for complete and 1 for incremental; 2 is the first value outside.
    EXPECT_EQ(download_ctx_new(&d, nullptr, 0, &loader_, &source, 2, 1, 0), 1);
    EXPECT_EQ(download_ctx_new(&d, nullptr, 0, &loader_, nullptr, 0, 1, 0), 1);
    download_ctx_free(nullptr);
}

// One step is taken from a state in which no transfer starts, so the contexts do without a
// transfer pair. What counts is the next state, the return value and the error line.
TEST_F(DownloadPaths, StatesTheMachinesDoNotKnowStayAndRestartStatesStartOver) {
    mu_source source{};
    source.name = const_cast<char *>("signatures");
    source.server_directory = const_cast<char *>("d");
    source.extension = const_cast<char *>("x");
    struct Case {
        download_machine_fn machine;
        int state;
        int next;
        int code;  // the ERR line's code, 0 none
        int rc;
    };
    // The return value follows the state after the step: -2 for INVALID_SESSION_WAIT, -1 for a
    // fatal state, 0 otherwise, so even the unknown state 99 gives 0. The two machines differ in
    // what they restart from: hs_downloader leaves MU_DISCARD for CHECKSUM_INIT, while
    // mu_downloader stays there and logs an error.
    const Case cases[] = {
        {hs_downloader, DOWNLOAD_NETWORK_TIMEOUT, DOWNLOAD_NETWORK_TIMEOUT, 2150, -1},
        {hs_downloader, DOWNLOAD_TRANSFER, DOWNLOAD_TRANSFER, 2150, 0},
        {hs_downloader, 99, 99, 2150, 0},
        {hs_downloader, DOWNLOAD_MU_DISCARD, DOWNLOAD_CHECKSUM_INIT, 0, 0},
        {hs_downloader, DOWNLOAD_INVALID_SESSION_WAIT, DOWNLOAD_CHECKSUM_INIT, 0, 0},
        {hs_downloader, DOWNLOAD_LOAD_FROM_CACHE_ERROR, DOWNLOAD_CHECKSUM_INIT, 0, 0},
        {mu_downloader, DOWNLOAD_INVALID_SESSION_WAIT, DOWNLOAD_INVALID_SESSION_WAIT, 2156, -2},
        {mu_downloader, DOWNLOAD_MU_DISCARD, DOWNLOAD_MU_DISCARD, 2156, -1},
        {mu_downloader, DOWNLOAD_SUCCESS, DOWNLOAD_MU_GET, 0, 0},
        {mu_downloader, DOWNLOAD_CHECKSUM_FILE_ERROR, DOWNLOAD_MU_GET, 0, 0},
        {mu_downloader, DOWNLOAD_LOAD_FROM_CACHE, DOWNLOAD_START, 0, 0},
    };
    for (const Case &c : cases) {
        download_ctx *d = nullptr;
        ASSERT_EQ(download_ctx_new(&d, nullptr, c.state, &loader_, &source, 0, 1, 0), 0);
        // A count other than 0 is needed for the reset checked below to be visible.
        loader_.failed_attempts = 2;
        char error[64] = "";
        download_step_status status{error, sizeof error, 0, 0, 0};
        int code = 0;
        // The counts of error lines below are for one case, so the lines of the case before have
        // to go.
        clear_logs();
        EXPECT_EQ(c.machine(d, &status, &code), c.rc) << c.state;
        EXPECT_EQ(d->state, c.next) << c.state;
        // The sum over both codes shows that a machine logs one line at most; the next check shows
        // that it is the code of the right machine.
        EXPECT_EQ(lines_with_code(2150).size() + lines_with_code(2156).size(), c.code ? 1u : 0u) << c.state;
        if (c.code) {
            EXPECT_EQ(lines_with_code(c.code).size(), 1u) << c.state;
        }
        if (c.machine == mu_downloader && c.state == DOWNLOAD_MU_DISCARD) {
            // Counted from START as 0, MU_DISCARD is state 17, and the log gives the number rather
            // than the name.
            EXPECT_TRUE(logged(HOST_LOG_ERR, 2156, "Unexpected state in the static micro-update state machine: 17"));
        }
        // This covers the rows that start from SUCCESS and CHECKSUM_FILE_ERROR. The row that ends
        // in START is left out, as it has not begun a download yet.
        if (c.machine == mu_downloader && c.next == DOWNLOAD_MU_GET) {
            EXPECT_EQ(loader_.failed_attempts, 0u) << "a new download starts its count";
        }
        download_ctx_free(d);
    }
}

// A whole-file source gathers its input in one builder and its decoded output in another, and the
// limit holds for both. The test performs the machine's steps by hand and sets the builders'
// lengths, so no 256 MiB are needed.
TEST_F(DownloadPaths, WholeFileBuildersStopAt256MiB) {
    mu_add_source("big", "big", "big", MU_KIND_OTHER, &kCopyOps, mu_downloader, nullptr);
    Recorder rec;
    mu_listener_handle h{};
    ASSERT_EQ(mu_add_listener("big", &kWholeRecorderOps, &rec, &h), 0);
    mu_source *source = mu_source_find("big");
    // The first round hits the limit of the raw builder, the second that of the decoded one.
    for (bool raw : {true, false}) {
        download_ctx *d = nullptr;
        ASSERT_EQ(download_ctx_new(&d, nullptr, DOWNLOAD_START, &loader_, source, 1, 5, 0), 0);
        char error[256] = "";
        ASSERT_EQ(download_decoder_begin(d, error, sizeof error), 0);
        // The flag is set here because the test begins the file itself, and download_finish later
        // has to end what was begun.
        d->file_begun = true;
        ASSERT_EQ(mu_file_begin(&d->file, source, 1, 0, error, sizeof error), 0);
        ASSERT_EQ(download_feed(d, "abc", 3, false, error, sizeof error), 0);
        // The builders' lengths stand in for what came before (no storage is touched past them).
        vq_strbuilder *b = raw ? source->raw : source->decoded;
        // The true length is kept because the second round has to put it back.
        size_t real = b->len;
        b->len = DOWNLOAD_WHOLE_FILE_LIMIT;
        // In the raw round one more byte goes past the limit. In the other round the feed brings
        // no bytes but is the last one, so copy_decode runs and tries to append the 3 bytes "abc"
        // to the full builder.
        int rc = raw ? download_feed(d, "d", 1, false, error, sizeof error)
                     : download_feed(d, nullptr, 0, true, error, sizeof error);
        // The length is restored before anything else uses the builder, since it claims far more
        // bytes than were stored.
        if (!raw) b->len = real;
        EXPECT_EQ(rc, 1);
        EXPECT_STREQ(error, raw ? "Could not append written data" : "Could not append parsed data");
        EXPECT_EQ(source->raw->len, 0u) << "a failed feed clears the raw builder";
        // Finishing with the failed flag set succeeds and ends the set as failed, which adds a 1
        // to rec.ends.
        EXPECT_EQ(download_finish(d, 1, error, sizeof error), 0);
        download_ctx_free(d);
    }
    // The listener is handed decoded data only after the whole file was decoded, so neither round
    // gave it a byte, although both sets were ended.
    EXPECT_TRUE(rec.data.empty());
    EXPECT_EQ(rec.ends, (std::vector<int>{1, 1}));
    // The listener points to rec on this stack, so the registry is emptied before the function
    // returns.
    mu_registry_teardown(hs_loader_get());
}

// The checksum text needs a first line with the digest and a second of exactly 64 hex digits for
// the key.
TEST(DownloadChecksum, TextParse) {
    const std::string key(64, 'a');
    struct Case {
        std::string text;
        int rc;
        std::string expected, key;
    };
    // CR, LF and CRLF all end a line, a run of breaks counts as one, the last break may be missing
    // and text after the key is ignored. The case of the digits is kept as it came. A blank does
    // not separate the two parts, and keys of 63 or 65 digits, or with a "g" at the end, are
    // refused.
    const Case cases[] = {
        {"abc\r\n" + key + "\r\n", 0, "abc", key},
        {"abc\n" + key + "\n", 0, "abc", key},
        {"abc\n" + key, 0, "abc", key},
        {"abc\r" + key + "\r", 0, "abc", key},
        {"abc\r\n\r\n\n" + key + "\r\nrest", 0, "abc", key},
        {"ABC\n0123456789abcdefABCDEF0123456789abcdef0123456789abcdef0123456789\n", 0, "ABC",
         "0123456789abcdefABCDEF0123456789abcdef0123456789abcdef0123456789"},
        {"abc " + key, 1, "", ""},
        {"abc\n" + key.substr(1) + "\n", 1, "", ""},
        {"abc\n" + key + "a\n", 1, "", ""},
        {"abc\n" + key.substr(1) + "g\n", 1, "", ""},
        {"abc\n", 1, "", ""},
        {"", 1, "", ""},
    };
    for (const Case &c : cases) {
        vq_strbuilder *b = vq_strbuilder_new(c.text.data(), c.text.size());
        // The parser replaces a value left from an earlier parse, so it is given an allocated
        // string. A row that fails expects an empty result, which means the old digest does not
        // survive a failed parse.
        char *expected = strdup("old");
        char *key_text = nullptr;
        char error[256] = "";
        EXPECT_EQ(checksum_text_parse(b, &expected, &key_text, error, sizeof error), c.rc) << c.text;
        EXPECT_EQ(expected ? std::string(expected) : "", c.expected) << c.text;
        EXPECT_EQ(key_text ? std::string(key_text) : "", c.key) << c.text;
        // A refusal has to leave a reason in the buffer.
        if (c.rc) {
            EXPECT_NE(error[0], 0);
        }
        free(expected);
        free(key_text);
        vq_strbuilder_free(b);
    }
    // The length 15 is that of the text without its terminating NUL. The message quotes the
    // content, so it shows what the server sent.
    vq_strbuilder *b = vq_strbuilder_new("no break at all", 15);
    char *e = nullptr, *k = nullptr;
    char error[256] = "";
    EXPECT_EQ(checksum_text_parse(b, &e, &k, error, sizeof error), 1);
    EXPECT_STREQ(error, "malformed checksum decoded content [no break at all]");
    vq_strbuilder_free(b);
}

// Both callbacks follow the rule of libcurl that returning fewer bytes than were handed over
// aborts the transfer.
TEST(DownloadChecksum, EncodedHeaderAndBodyLimit) {
    struct Case {
        const char *line;
        int32_t encoded;
    };
    // The header name is matched without regard to case and the blank after the colon may be
    // missing. The value has to be 1, and a 1 in some other header does not count.
    const Case cases[] = {
        {"X-VQ-Content-Encoded: 1\r\n", 1}, {"x-vq-content-encoded: 1\r\n", 1}, {"X-VQ-Content-Encoded: 0\r\n", 0},
        {"X-VQ-Content-Encoded:1", 1},      {"Content-Type: 1\r\n", 0},           {"HTTP/1.1 200 OK\r\n", 0},
    };
    for (const Case &c : cases) {
        // The flag is cleared for each line, as a line that does not match leaves it alone.
        int32_t flag = 0;
        std::string line = c.line;
        // The whole length is returned for headers of no interest too; anything else would end the
        // transfer.
        EXPECT_EQ(content_encoded_header_cb(line.data(), 1, line.size(), &flag), line.size());
        EXPECT_EQ(flag, c.encoded) << c.line;
    }
    vq_strbuilder *body = vq_strbuilder_new(nullptr, 16);
    std::string chunk(16 * 1024, 'x');
    // Four chunks of 16384 bytes make 65536, exactly the limit, and are accepted. The single byte
    // that follows is refused.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(checksum_body_cb(chunk.data(), 1, chunk.size(), body), chunk.size());
    EXPECT_EQ(checksum_body_cb(chunk.data(), 1, 1, body), 0u) << "a checksum body stops at 64 KiB";
    // A missing body builder is answered with 0 as well, so the transfer stops instead of writing
    // through null.
    EXPECT_EQ(checksum_body_cb(chunk.data(), 1, 1, nullptr), 0u);
    vq_strbuilder_free(body);
}

// The stored form is built here step by step, AES-256 in CBC mode and then Base64, and
// checksum_decrypt has to undo both.
TEST(DownloadChecksum, Decrypt) {
    capture_logs();
    std::vector<uint8_t> key = key_bytes(kSessionHex);
    const std::string plain = "0123456789abcdef0123456789abcdef01234567\n" + std::string(kFileKeyHex) + "\n";
    vq_aes aes;
    ASSERT_EQ(vq_aes_init(&aes, VQ_AES_CBC, VQ_AES_ENCRYPT, key.data(), VQ_AES_256, nullptr), 0);
    // Padding to the 16-byte block adds at most 16 bytes. The plaintext has 40 + 1 + 64 + 1 = 106
    // bytes, so it needs padding to reach 112.
    std::vector<char> cipher(plain.size() + 16);
    long long n = vq_aes_encrypt(&aes, plain.data(), plain.size(), cipher.data());
    // The result is signed, and the casts to size_t below are right only for a positive one.
    ASSERT_GT(n, 0);
    std::vector<char> b64(VQ_TEXTPROC_en_base64_size(static_cast<size_t>(n)));
    VQ_TEXTPROC_en_base64(cipher.data(), static_cast<size_t>(n), b64.data());
    // Line breaks inside the Base64 text are skipped.
    std::string encoded = std::string(b64.data()).insert(20, "\r\n");
    vq_strbuilder *out = vq_strbuilder_new(nullptr, 0);
    EXPECT_EQ(checksum_decrypt(key.data(), encoded.data(), encoded.size(), out), 0);
    EXPECT_EQ(std::string(out->data, out->len), plain);
    // The builder is emptied so that the calls that follow do not add to the text just checked.
    vq_strbuilder_reset(out);
    EXPECT_EQ(checksum_decrypt(nullptr, encoded.data(), encoded.size(), out), 1);
    EXPECT_TRUE(logged(HOST_LOG_ERR, 2279, "trying to decode checksum but no session key is available"));
    // Key, plaintext and cipher text are fixed, so decrypting with the wrong key gives the same
    // outcome on each run.
    std::vector<uint8_t> other = key_bytes(kDataFileHex);
    EXPECT_EQ(checksum_decrypt(other.data(), encoded.data(), encoded.size(), out), 1);
    EXPECT_EQ(lines_with_code(2280).size(), 1u);
    // Empty input is an error even with the right key.
    EXPECT_EQ(checksum_decrypt(key.data(), "", 0, out), 1);
    vq_aes_clear(&aes);
    vq_strbuilder_free(out);
    stop_capture();
}

// ---- Against the stand-in -----------------------------------------------------------------

using Downloads = DownloadFixture;

// Both forms of the checksum file have to lead to the same data and the same cached files; only
// the path through the states differs.
TEST_F(Downloads, SuccessfulSignaturesDownloadPlainAndEncoded) {
    for (bool encoded : {false, true}) {
        // Separate serials keep the second round from finding the files the first one cached.
        uint32_t serial = encoded ? 1235 : 1234;
        const std::string plain = signature_text(20000, serial);
        const std::string file = protect(plain, kFileKeyHex);
        place_signatures(serial, file, checksum_text(file), encoded);
        rec_ = Recorder{};
        download_ctx *d = make("signatures", 0, serial);
        Steps r = run(d);
        EXPECT_EQ(d->state, DOWNLOAD_SUCCESS) << r.error;
        EXPECT_EQ(r.rc, 0);
        // The first try of a transfer runs in the INIT state itself, so neither GET state appears
        // when it succeeds. SUCCESS is not listed either, because the run stops there before
        // another entry.
        std::vector<std::string> want = {"START", "CHECKSUM_INIT", "CHECKSUM_PARSE", "MU_INIT", "MU_CHECK_INTEGRITY",
                                         "MU_READY"};
        // Position 2 is that of CHECKSUM_PARSE, so the decoding step goes in right before it.
        if (encoded) want.insert(want.begin() + 2, "CHECKSUM_DECODE");
        EXPECT_EQ(r.entries, want);
        EXPECT_TRUE(logged(HOST_LOG_DEBUG, 2001, "hs_downloader exit state: SUCCESS"));
        EXPECT_TRUE(logged(HOST_LOG_DEBUG, 2001, std::string("is the checksum encoded: ") + (encoded ? "1" : "0")));
        EXPECT_TRUE(logged(HOST_LOG_DEBUG, 2001, "checksum does match"));
        EXPECT_EQ(rec_.begins, 1);
        EXPECT_EQ(rec_.data, plain);
        EXPECT_EQ(rec_.ends, std::vector<int>{0});
        EXPECT_EQ(rec_.indexes, std::vector<int>{0});
        const std::string name = std::to_string(serial);
        // The cache holds the protected bytes as they were served, not the plaintext the listener
        // received.
        EXPECT_EQ(stand_in::slurp(cached(name + ".hs2.z.aes")), file);
        // The checksum file is stored in its decoded form even when it came encoded, so a later
        // load from disk needs no session key for it.
        EXPECT_EQ(stand_in::slurp(cached(name + ".cksum.txt")), checksum_text(file));
        EXPECT_FALSE(exists(cached(name + ".hs2.z.aes.part")));
        EXPECT_EQ(mu_source_find("signatures")->checksum_files, 1);
        EXPECT_GT(loader_->last_download, 0);
        // The checksum request carried the session's credentials (Digest).
        auto lines = g_server->lines_for("/hs1/sp_sender_rep.4/complete/cksum/" + name + ".txt");
        // The check comes before back(), which must not be called on an empty list. The last
        // request is the one to look at, since with Digest an unanswered challenge can come first.
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines.back().find(" 200 "), std::string::npos);
        EXPECT_NE(lines.back().find("\"Digest username=\\\"joe\\\""), std::string::npos) << lines.back();
        // Stepping a context in SUCCESS starts over.
        char error[64] = "";
        download_step_status status{error, sizeof error, 0, 0, 0};
        int code = 0;
        EXPECT_EQ(hs_downloader(d, &status, &code), 0);
        EXPECT_EQ(d->state, DOWNLOAD_CHECKSUM_INIT);
        download_ctx_free(d);
    }
}

// Each case breaks one thing and names the state, return value and text it must end with. Common
// to them is that nothing is left of the data file in the cache and the time of the last download
// does not move.
TEST_F(Downloads, BadDownloads) {
    const std::string plain = signature_text(12000, 5);
    const std::string good = protect(plain, kFileKeyHex);
    struct Case {
        const char *name;
        uint32_t serial;
        std::string file;
        std::string checksum;
        int status;  // a status chosen for the checksum path, 0 none
        bool fail_end;
        int want_state;
        int want_rc;
        std::string want_error;  // the start of the status's text
    };
    std::string upper = checksum_text(good);
    // Only the 40 digits of the digest are changed, not the key below them. The comparison is
    // case-sensitive against a lower-case digest, so the file is discarded although the value is
    // equal.
    for (size_t i = 0; i < 40; ++i) upper[i] = static_cast<char>(toupper(upper[i]));
    // The last block loses 7 bytes, so the parser is still waiting for input when the file ends.
    std::string cut = good.substr(0, good.size() - 7);
    std::string bad_crc = good;
    // The first digit of the first block's CRC field.
    bad_crc[44] = bad_crc[44] == '1' ? '2' : '1';
    const std::string wrong_key = kDataFileHex;
    // The checksum files of the cut file and of the one with the changed CRC are made from the
    // damaged bytes. The digest therefore matches, and only the decoder can find the damage.
    const std::vector<Case> cases = {
        {"401 on the checksum file", 2001, good, checksum_text(good), 401, false, DOWNLOAD_INVALID_SESSION_WAIT, -2,
         "authentication failed"},
        {"upper-case checksum", 2002, good, upper, 0, false, DOWNLOAD_MU_DISCARD, -1,
         "micro-update file hs1/sp_sender_rep.4/complete/2002.hs2.z.aes failed the integrity check"},
        {"key of 63 digits", 2003, good, checksum_text(good, std::string(kFileKeyHex).substr(1)), 0, false,
         DOWNLOAD_CHECKSUM_FILE_ERROR, -1, "invalid checksum file"},
        {"key of 65 digits", 2004, good, checksum_text(good, std::string(kFileKeyHex) + "0"), 0, false,
         DOWNLOAD_CHECKSUM_FILE_ERROR, -1, "invalid checksum file"},
        {"wrong key", 2005, good, checksum_text(good, wrong_key), 0, false, DOWNLOAD_INTERNAL_ERROR_WAIT, -1,
         "micro-update transfer error--("},
        {"block cut short", 2006, cut, checksum_text(cut), 0, false, DOWNLOAD_INTERNAL_ERROR_WAIT, -1,
         "Could not clean up data parser--Input data was truncated"},
        {"changed CRC", 2007, bad_crc, checksum_text(bad_crc), 0, false, DOWNLOAD_INTERNAL_ERROR_WAIT, -1,
         "micro-update transfer error--("},
        {"listener end fails", 2009, good, checksum_text(good), 0, true, DOWNLOAD_INTERNAL_ERROR_WAIT, -1,
         "Could not clean up data parser--listener refused the set"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        place_signatures(c.serial, c.file, c.checksum);
        const std::string cksum_path = "hs1/sp_sender_rep.4/complete/cksum/" + std::to_string(c.serial) + ".txt";
        if (c.status) g_server->choose(cksum_path, c.status);
        rec_ = Recorder{};
        rec_.fail_end = c.fail_end;
        // Both values start at 0, so a time set by a failed download would show.
        int64_t last = loader_->last_download = 0;
        download_ctx *d = make("signatures", 0, c.serial);
        Steps r = run(d);
        EXPECT_EQ(d->state, c.want_state) << download_state_name(d->state) << " " << r.error;
        EXPECT_EQ(r.rc, c.want_rc);
        // Searching backwards from position 0 can only match at the start, so this compares a
        // prefix; the rest of a text can vary.
        EXPECT_EQ(r.error.rfind(c.want_error, 0), 0u) << r.error;
        const std::string name = std::to_string(c.serial);
        EXPECT_FALSE(exists(cached(name + ".hs2.z.aes"))) << "a file that failed is never under its final name";
        EXPECT_FALSE(exists(cached(name + ".hs2.z.aes.part")));
        EXPECT_EQ(loader_->last_download, last);
        // Whatever reached the listeners was dropped (the refusing listener was asked to commit).
        for (size_t i = 0; i < rec_.ends.size(); ++i) EXPECT_EQ(rec_.ends[i], c.fail_end ? 0 : 1);
        // A set that was begun has to be ended exactly once. A case that fails on the checksum
        // file begins none, and 0 equals 0.
        EXPECT_EQ(static_cast<size_t>(rec_.begins), rec_.ends.size());
        if (c.status) g_server->unchoose(cksum_path);
        download_ctx_free(d);
    }
}

// Covers a data file that stops halfway, a checksum answer that is too long and a checksum service
// without a host name.
TEST_F(Downloads, BodyEndedEarlyAndOversizedChecksum) {
    const std::string plain = signature_text(12000, 9);
    const std::string good = protect(plain, kFileKeyHex);
    // The answer claims more bytes than it sends.
    place_signatures(2010, good, checksum_text(good));
    // The header promises the full size while half of the bytes are sent, so the transfer cannot
    // complete.
    g_server->choose("hs1/sp_sender_rep.4/complete/2010.hs2.z.aes", 200, "Content-Length: " + std::to_string(good.size()),
                     good.substr(0, good.size() / 2));
    rec_ = Recorder{};
    download_ctx *d = make("signatures", 0, 2010);
    Steps r = run(d);
    // Either state is accepted, as the failure may come from the transfer or from the integrity
    // check. Both are fatal, hence the single return value below.
    EXPECT_TRUE(d->state == DOWNLOAD_INTERNAL_ERROR_WAIT || d->state == DOWNLOAD_MU_DISCARD)
        << download_state_name(d->state) << " " << r.error;
    EXPECT_EQ(r.rc, -1);
    EXPECT_FALSE(exists(cached("2010.hs2.z.aes")));
    EXPECT_FALSE(exists(cached("2010.hs2.z.aes.part")));
    for (int failed : rec_.ends) EXPECT_EQ(failed, 1);
    download_ctx_free(d);
    g_server->unchoose("hs1/sp_sender_rep.4/complete/2010.hs2.z.aes");

    // A checksum answer above 64 KiB aborts each try.
    place_signatures(2011, good, checksum_text(good) + std::string(70 * 1024, '\n'));
    // The answer has 106 + 71680 = 71786 bytes, more than the 65536 that checksum_body_cb takes.
    d = make("signatures", 0, 2011);
    r = run(d);
    EXPECT_EQ(d->state, DOWNLOAD_INTERNAL_ERROR_WAIT) << r.error;
    // The try in CHECKSUM_INIT and the two in CHECKSUM_GET make three, after which the machine
    // gives up.
    EXPECT_EQ(r.entries, (std::vector<std::string>{"START", "CHECKSUM_INIT", "CHECKSUM_GET", "CHECKSUM_GET"}));
    // Without a checksum file there is no key and no digest, so the data file must not even be
    // asked for.
    EXPECT_TRUE(g_server->lines_for("/hs1/sp_sender_rep.4/complete/2011.hs2.z.aes").empty());
    download_ctx_free(d);

    // Without a checksum host, three failed tries.
    set("service hostname", "");
    // The serial is used again because its files play no part when no request can be made.
    d = make("signatures", 0, 2011);
    r = run(d);
    EXPECT_EQ(d->state, DOWNLOAD_INTERNAL_ERROR_WAIT);
    EXPECT_EQ(r.rc, -1);
    download_ctx_free(d);
}

// An encoded checksum file cannot be read without the session's credentials. The test starts in
// the middle of the machine to reach that step directly.
TEST_F(Downloads, EncodedChecksumWithoutSession) {
    const std::string good = protect(signature_text(5000, 3), kFileKeyHex);
    place_signatures(2012, good, checksum_text(good), true);
    // The configuration refuses an empty user, so the missing session has to be produced by other
    // means below.
    Outcome o = commit_one(CFE_SRC_USER, "update session credentials", ":pw", false);
    EXPECT_NE(o.result, 0) << "the user may not be empty";
    download_ctx *d = make("signatures", 0, 2012);
    // State, flag and body are what a finished transfer would have left, so the run goes straight
    // to decoding without a request.
    d->state = DOWNLOAD_CHECKSUM_DECODE;
    d->checksum_encoded = 1;
    d->checksum_body = vq_strbuilder_new("QUJD", 4);
    // No session: the generation holds no credentials.
    char *user = cfg_current()->update_session_user;
    // The pointer is taken out of the pinned configuration for the length of the run and put back
    // right after it, so that the configuration still owns the string when it is released.
    cfg_current()->update_session_user = nullptr;
    Steps r = run(d);
    cfg_current()->update_session_user = user;
    // The state is fatal, so run stops after one step and does not ask for the checksum file
    // again.
    EXPECT_EQ(d->state, DOWNLOAD_CHECKSUM_FILE_ERROR);
    EXPECT_EQ(r.error, "invalid checksum file");
    EXPECT_EQ(lines_with_code(2279).size(), 1u);
    download_ctx_free(d);
}

// mu_downloader works without checksum files: first with a file that does not exist, then with a
// whole-file source, a source on the built-in decoder and a listener that refuses.
TEST_F(Downloads, MuDownloaderNotFoundAndSuccess) {
    download_ctx *d = make("cats", 0, 77);
    Steps r = run(d, "mu_downloader");
    EXPECT_EQ(d->state, DOWNLOAD_INTERNAL_ERROR_WAIT);
    EXPECT_EQ(r.rc, -1);
    const std::string url = "http://127.0.0.1:" + std::to_string(g_server->plain) + "/hs1/cats/complete/77.cats";
    EXPECT_EQ(r.error, "micro-update transfer error--(file not found: " + url + ") ()");
    // One request per try: a missing file is retried like other failures, up to three times.
    EXPECT_EQ(g_server->lines_for("/hs1/cats/complete/77.cats").size(), 3u);
    // Here START only moves on, and the first try already runs in MU_GET, unlike in hs_downloader.
    EXPECT_EQ(r.entries, (std::vector<std::string>{"START", "MU_GET", "MU_GET", "MU_GET"}));
    // The count of tries is back at 0 after giving up, so the next download has its full number.
    EXPECT_EQ(loader_->failed_attempts, 0u);
    EXPECT_EQ(mu_source_find("cats")->checksum_files, 0);
    EXPECT_FALSE(exists(cached("77.cats.part")));
    download_ctx_free(d);

    // A whole-file source and a source on the built-in decoder with the data-file key.
    g_server->place("hs1/cats/incremental/0/78.cats", "cat one\ncat two\n");
    rec_ = Recorder{};
    // Kind 1 with serial 78 gives directory 78 / 1000 = 0, the place used above.
    d = make("cats", 1, 78);
    r = run(d, "mu_downloader");
    EXPECT_EQ(d->state, DOWNLOAD_SUCCESS) << r.error;
    EXPECT_EQ(r.entries, (std::vector<std::string>{"START", "MU_GET", "MU_READY"}));
    EXPECT_EQ(rec_.data, "cat one\ncat two\n");
    EXPECT_EQ(rec_.ends, std::vector<int>{0});
    download_ctx_free(d);

    const std::string plain = signature_text(9000, 4);
    // Protected with the data-file key, as no checksum file delivers a key of its own here.
    g_server->place("hs1/plainlist/complete/79.lst", protect(plain, kDataFileHex));
    rec_ = Recorder{};
    d = make("plain list", 0, 79);
    r = run(d, "mu_downloader");
    EXPECT_EQ(d->state, DOWNLOAD_SUCCESS) << r.error;
    EXPECT_EQ(rec_.data, plain);
    EXPECT_TRUE(exists(cached("79.lst")));
    EXPECT_FALSE(exists(cached("79.lst.part")));
    download_ctx_free(d);

    // A listener refusing the set: a failed commit, not a success.
    rec_ = Recorder{};
    rec_.fail_end = true;
    // The file cached by the download before is removed, otherwise the check that nothing is
    // cached would see that one.
    unlink(cached("79.lst").c_str());
    d = make("plain list", 0, 79);
    r = run(d, "mu_downloader");
    EXPECT_EQ(d->state, DOWNLOAD_INTERNAL_ERROR_WAIT);
    EXPECT_EQ(r.error.rfind("Could not clean up data parser", 0), 0u) << r.error;
    EXPECT_TRUE(logged(HOST_LOG_ERR, 2148, "Could not clean up data parser"));
    EXPECT_FALSE(exists(cached("79.lst")));
    EXPECT_FALSE(exists(cached("79.lst.part")));
    download_ctx_free(d);
}

// A try that times out keeps what it received in the .part file. The next try feeds that part to
// the decoder first and then asks the server only for the bytes after it.
TEST_F(Downloads, ResumeAfterTimeOut) {
    const std::string plain = signature_text(400000, 11);
    const std::string file = protect(plain, kFileKeyHex, 16384);
    // The file has to be long enough for the slow server to be cut off in the middle.
    ASSERT_GT(file.size(), 30000u);
    place_signatures(1234, file, checksum_text(file));
    const std::string path = "hs1/sp_sender_rep.4/complete/1234.hs2.z.aes";
    g_server->slow(path, true);
    // The short time-out on the second transfer ends the slow answer while bytes are still
    // arriving.
    http_set_timeouts(pair_->second, 5, 2);
    download_ctx *d = make("signatures", 0, 1234);
    // The four steps are START, CHECKSUM_INIT, CHECKSUM_PARSE and MU_INIT, where the first try is
    // made. The context is then in MU_GET and is used again below.
    Steps r = run(d, "hs_downloader", 4);  // through the first try
    EXPECT_EQ(d->state, DOWNLOAD_MU_GET) << r.error;
    EXPECT_TRUE(logged(HOST_LOG_DEBUG, 2146, "Keeping newly created .part file."));
    EXPECT_TRUE(any_log_contains("Download timed out - retrying immediately"));
    struct stat st;
    ASSERT_EQ(stat(cached("1234.hs2.z.aes.part").c_str(), &st), 0);
    off_t kept = st.st_size;
    EXPECT_GT(kept, 0);
    EXPECT_LT(static_cast<size_t>(kept), file.size());
    // Resuming is only right if the part is an exact prefix; otherwise the joined file would fail
    // its digest.
    EXPECT_EQ(stand_in::slurp(cached("1234.hs2.z.aes.part")), file.substr(0, static_cast<size_t>(kept)));
    EXPECT_FALSE(exists(cached("1234.hs2.z.aes")));

    // The next try replays the part and asks for the rest.
    g_server->slow(path, false);
    http_set_timeouts(pair_->second, 5, 20);
    // The interrupted try may have passed entries on already. The listener starts from nothing, so
    // equal data below proves that the part was replayed from its beginning.
    rec_ = Recorder{};
    r = run(d);
    EXPECT_EQ(d->state, DOWNLOAD_SUCCESS) << r.error;
    EXPECT_EQ(rec_.data, plain);
    EXPECT_TRUE(logged(HOST_LOG_DEBUG, 2141, "Preexisting .part file exists for signatures complete"));
    EXPECT_TRUE(logged(HOST_LOG_DEBUG, 2143,
                       "Preexisting .part file read and processed, setting offset: " + std::to_string(kept) +
                           " for network download"));
    EXPECT_TRUE(logged(HOST_LOG_INFO, 2661, "Resuming interrupted download for " + cached("1234.hs2.z.aes")));
    EXPECT_EQ(stand_in::slurp(cached("1234.hs2.z.aes")), file);
    EXPECT_FALSE(exists(cached("1234.hs2.z.aes.part")));
    auto lines = g_server->lines_for("/" + path);
    ASSERT_FALSE(lines.empty());
    // With a part of N bytes the request is "bytes=N-", because offsets count from 0 and N is the
    // first byte not yet held.
    EXPECT_NE(lines.back().find("\"bytes=" + std::to_string(kept) + "-\""), std::string::npos) << lines.back();
    EXPECT_NE(lines.back().find(" 206 "), std::string::npos) << lines.back();
    // The offset counts bytes of the plain file. With a compressed answer it would mean a position
    // in another stream.
    EXPECT_EQ(lines.back().substr(lines.back().size() - 3), "\"-\"") << "no Accept-Encoding on a resumed request";
    download_ctx_free(d);

    // A part of size 0 is not replayed and the offset stays 0.
    stand_in::write_file(cached("1234.hs2.z.aes.part"), "");
    // The finished file is removed so that the comparison at the end sees the one from this
    // download.
    unlink(cached("1234.hs2.z.aes").c_str());
    rec_ = Recorder{};
    d = make("signatures", 0, 1234);
    r = run(d);
    EXPECT_EQ(d->state, DOWNLOAD_SUCCESS) << r.error;
    EXPECT_TRUE(lines_with_code(2143).empty());
    lines = g_server->lines_for("/" + path);
    // Status 200 instead of 206 shows that the whole file was asked for.
    EXPECT_NE(lines.back().find(" 200 "), std::string::npos) << lines.back();
    EXPECT_EQ(stand_in::slurp(cached("1234.hs2.z.aes")), file);
    download_ctx_free(d);
}

// The .part file is only an aid for resuming and caching. When it cannot be written, the data
// still reaches the listener and the download succeeds, but nothing is cached.
TEST_F(Downloads, WriteFailureOnThePartGoesOn) {
    const std::string plain = signature_text(60000, 12);
    const std::string file = protect(plain, kFileKeyHex);
    place_signatures(1300, file, checksum_text(file));
    download_ctx *d = make("signatures", 0, 1300);
    // Three steps end after CHECKSUM_PARSE, so the limit set below hits only the data file.
    ASSERT_EQ(run(d, "hs_downloader", 3).entries.back(), "CHECKSUM_PARSE");  // the checksum file is written
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // Writing past the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets
    // the write fail with an error the code can handle.
    sighandler_t previous = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // 8192 bytes are less than the protected file of over 60000, so the write fails partway. Only
    // the soft limit is lowered, which lets the process raise it again.
    small.rlim_cur = 8192;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    rec_ = Recorder{};
    Steps r = run(d);
    // The limit applies to the whole process, so it is lifted before the checks.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, previous);
    EXPECT_EQ(d->state, DOWNLOAD_SUCCESS) << r.error;
    EXPECT_EQ(rec_.data, plain);
    // One line for the whole download: after the first failure no further write is reported.
    EXPECT_EQ(lines_with_code(2140).size(), 1u);
    EXPECT_FALSE(exists(cached("1300.hs2.z.aes")));
    EXPECT_FALSE(exists(cached("1300.hs2.z.aes.part")));
    download_ctx_free(d);
}

// A cached file is read through the same decoder and digest as a download, with the checksum and
// key taken from the stored checksum file.
TEST_F(Downloads, LoadFromDisk) {
    const std::string plain = signature_text(15000, 13);
    const std::string file = protect(plain, kFileKeyHex);
    stand_in::write_file(cached("1400.hs2.z.aes"), file);
    stand_in::write_file(cached("1400.cksum.txt"), sha1_hex(file) + "\r\n" + kFileKeyHex + "\r\n");
    for (bool damaged : {false, true}) {
        SCOPED_TRACE(damaged ? "one byte changed" : "intact");
        std::string bytes = file;
        // Flips the lowest bit of the byte in the middle, which leaves the length as it was.
        if (damaged) bytes[bytes.size() / 2] ^= 0x01;
        stand_in::write_file(cached("1400.hs2.z.aes"), bytes);
        rec_ = Recorder{};
        download_ctx *d = make("signatures", 0, 1400, DOWNLOAD_LOAD_FROM_CACHE);
        char error[512] = "";
        download_step_status status{error, sizeof error, 0, 0, 0};
        int code = 0;
        // This one step reads the stored checksum file into the context and returns to START
        // without a transfer. The digest and key have to be there before the stream is read.
        EXPECT_EQ(hs_downloader(d, &status, &code), 0);
        EXPECT_EQ(d->state, DOWNLOAD_START);
        EXPECT_STREQ(d->expected_checksum, sha1_hex(file).c_str());
        EXPECT_STREQ(d->key_text, kFileKeyHex);
        // The descriptor is opened here but handed over: download_read_stream closes it, whether
        // or not the file is accepted, so the test must not.
        int fd = open(cached("1400.hs2.z.aes").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        int rc = download_read_stream(d, fd, false, false, error, sizeof error);
        EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the descriptor is closed";
        if (!damaged) {
            EXPECT_EQ(rc, 0) << error;
            EXPECT_EQ(rec_.data, plain);
            EXPECT_EQ(rec_.ends, std::vector<int>{0});
        } else {
            // A changed byte may break the block itself or only the digest: refused either way.
            EXPECT_EQ(rc, -1);
            // The listener had been given a begin, so it is told once that the set failed and can
            // drop what it received.
            EXPECT_EQ(rec_.ends, std::vector<int>{1});
        }
        download_ctx_free(d);
    }
    // A changed byte that the decoder cannot see (the digest alone catches it): a trailing
    // line end outside the blocks would be left over, so change the checksum file instead.
    stand_in::write_file(cached("1400.hs2.z.aes"), file);
    // The data file is intact and decodes without an error; only the expected digest is wrong, by
    // its first digit.
    std::string wrong = sha1_hex(file);
    wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
    stand_in::write_file(cached("1400.cksum.txt"), wrong + "\n" + kFileKeyHex + "\n");
    rec_ = Recorder{};
    download_ctx *d = make("signatures", 0, 1400, DOWNLOAD_LOAD_FROM_CACHE);
    char error[512] = "";
    download_step_status status{error, sizeof error, 0, 0, 0};
    int code = 0;
    hs_downloader(d, &status, &code);
    int fd = open(cached("1400.hs2.z.aes").c_str(), O_RDONLY);
    // The digest is known only after the last byte, so the listener's set stays open until then
    // and is ended as failed here.
    EXPECT_EQ(download_read_stream(d, fd, false, false, error, sizeof error), -1);
    EXPECT_EQ(std::string(error), "micro-update file " + cached("1400.hs2.z.aes") + " failed the integrity check");
    EXPECT_TRUE(logged(HOST_LOG_DEBUG, 2001,
                       "micro-update file " + cached("1400.hs2.z.aes") + " failed the integrity check"));
    EXPECT_EQ(rec_.ends, std::vector<int>{1});
    download_ctx_free(d);

    // No stored checksum file.
    d = make("signatures", 0, 1401, DOWNLOAD_LOAD_FROM_CACHE);
    // Serial 1401 was never stored. The step fails before a data file is opened, and its state is
    // fatal, hence -1.
    EXPECT_EQ(hs_downloader(d, &status, &code), -1);
    EXPECT_EQ(d->state, DOWNLOAD_LOAD_FROM_CACHE_ERROR);
    // Only the start is compared, since the reason after the dashes comes from the system.
    EXPECT_EQ(std::string(error).rfind("Could not open file " + cached("1401.cksum.txt") + "--", 0), 0u) << error;
    download_ctx_free(d);
}

// The wait the server asks for in a 503 answer is kept in the loader, which the contexts share.
TEST_F(Downloads, RetryAfterOfA503) {
    struct Case {
        const char *header;
        uint32_t want;
    };
    // 120 is taken as it is, while 0 and 4000 both become 300. The first header is written in
    // lower case to show that case does not matter.
    const Case cases[] = {{"retry-after: 120", 120}, {"Retry-After: 0", 300}, {"Retry-After: 4000", 300}};
    uint32_t serial = 80;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.header);
        const std::string path = "hs1/cats/complete/" + std::to_string(serial) + ".cats";
        g_server->choose(path, 503, c.header);
        // The loader keeps its values from one round to the next, so a stale wait could pass for a
        // new one.
        loader_->retry_after = 0;
        loader_->retry_after_seen = 0;
        // The path above was built from the same serial; the increment afterwards gives the next
        // round a path of its own, 81 and then 82.
        download_ctx *d = make("cats", 0, serial++);
        Steps r = run(d, "mu_downloader");
        EXPECT_EQ(d->state, DOWNLOAD_INTERNAL_ERROR_WAIT);
        // The HTTP status of the last try is handed to the caller beside the state.
        EXPECT_EQ(r.code, 503);
        EXPECT_EQ(loader_->retry_after, c.want);
        EXPECT_EQ(loader_->retry_after_seen, 1);
        g_server->unchoose(path);
        download_ctx_free(d);
    }
}

// A process killed at an arbitrary point must not leave a partial or unverified file under a final
// name. The cache is inspected after each kill.
TEST_F(Downloads, KilledAtRandomMoments) {
    const std::string plain = signature_text(40000, 21);
    const std::string file = protect(plain, kFileKeyHex, 4096);
    place_signatures(1600, file, checksum_text(file));
    const std::string path = "hs1/sp_sender_rep.4/complete/1600.hs2.z.aes";
    // Slow answers spread the download over time, so that kills also land in the middle of a
    // transfer.
    g_server->slow(path, true);
    // The fixed seed gives the same delays on each run, though the point a child has reached by
    // then still depends on the machine.
    std::mt19937 random(52);
    std::uniform_int_distribution<int> moment(0, 900);
    int finished = 0;
    // The cache is not emptied between rounds, so a later child can find the part of an earlier
    // one and resume it.
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE(round);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child makes its own transfer pair, so it does not share connection state with
            // the parent's.
            http_transfer_pair *pair = nullptr;
            http_transfer_pair_new(&pair, nullptr, nullptr, 0, 0, nullptr, version_manifest(), "none", 5, 60, 4);
            download_ctx *d = nullptr;
            download_ctx_new(&d, pair, DOWNLOAD_START, loader_, mu_source_find("signatures"), 0, 1600, 0);
            char error[512] = "";
            download_step_status status{error, sizeof error, 0, 0, 0};
            int code = 0;
            // Bounded like run, at 40 steps, and it does not step a context that could not be
            // made.
            for (int i = 0; d && i < 40 && !state_is_final(d->state); ++i) hs_downloader(d, &status, &code);
            // _exit leaves without exit handlers or test teardown, which would otherwise run a
            // second time in the child on what the parent still uses.
            _exit(d && d->state == DOWNLOAD_SUCCESS ? 0 : 3);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(moment(random)));
        // A child that has already ended stays a zombie until waitpid, so its process number
        // cannot have passed to another process.
        kill(child, SIGKILL);
        int wstatus = 0;
        ASSERT_EQ(waitpid(child, &wstatus, 0), child);
        // Adds 1 for a child that reached SUCCESS before the signal. One that was killed has no
        // exit status and adds 0.
        finished += WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0;
        // Under the final name only the verified file; otherwise parts that are prefixes.
        DIR *dir = opendir(cache_.c_str());
        ASSERT_NE(dir, nullptr);
        while (dirent *e = readdir(dir)) {
            std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            std::string bytes = stand_in::slurp(cached(name));
            if (name == "1600.hs2.z.aes") {
                EXPECT_EQ(bytes, file);
                // The data file may appear only when its checksum file is already complete, or a
                // later load from disk could not verify it.
                EXPECT_EQ(stand_in::slurp(cached("1600.cksum.txt")), checksum_text(file));
            } else if (name == "1600.cksum.txt") {
                EXPECT_EQ(bytes, checksum_text(file));
            } else if (name == "1600.hs2.z.aes.part") {
                // Bytes of a part that did not match the file would spoil each later resume. An
                // empty part passes too.
                EXPECT_EQ(bytes, file.substr(0, bytes.size())) << "a part is a prefix of the file";
            } else {
                // No other name may turn up; a checksum file that was cut off is allowed under its
                // .part name only.
                EXPECT_EQ(name, "1600.cksum.txt.part");
            }
        }
        closedir(dir);
    }
    g_server->slow(path, false);
    // A child that finished left the verified file (the checks above saw it).
    if (finished > 0) {
        // Files from an earlier round stay in place, so one finished child is enough for the file
        // to be there at the end.
        EXPECT_TRUE(exists(cached("1600.hs2.z.aes")));
    }
}

}  // namespace
