// Tracking rule files and tracking reports against the stand-in tracking service on loopback:
// rule files written by the independent block writer (tests/updates/data/block_codec.py) and
// served as static files or in flushed pieces; report parts kept by the stand-in's report
// script and decoded by the same writer's reader.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "net/http_transfer.h"
#include "reporting/statistics/stats_period.h"
#include "reporting/tracking/sigfile.h"
#include "reporting/tracking/sigtrack.h"
#include "reporting/tracking/sigtrack_report.h"
#include "scoring/deploy_keys.h"
#include "tests/net/stand_in.h"
#include "tests/reporting/tracking/sigtrack_support.h"

namespace {

// Exercises rule file downloads and report uploads end to end over HTTP against one server process
// that the whole suite shares through this pointer. The fixture points the configuration at that
// server's port, then gives each test a new file manager, transfer and set of counters. Download
// tests put an encoded file on the server, fetch it through the manager and check keys and log
// codes. Report tests append lines to the report held in the global tracking state, close it and
// read back the posts the server kept. That state outlives a test, so teardown has to clear the
// report and configuration pointers.
stand_in::Server *g_server = nullptr;
bool g_available = false;

using sigtrack_test::codec;
using sigtrack_test::key_hex;

// The block size counts plain bytes, so a small one splits lines across blocks: 33 bytes at 7 per
// block become five blocks.
std::string encode(const std::string &plain, size_t block_size) {
    return codec("encode " + key_hex() + " " + std::to_string(block_size), plain);
}

size_t count(int code) {
    return cfe_test::lines_with_code(code).size();
}

class TrackingService : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        g_server = new stand_in::Server;
        // The && skips installing the report script when the server did not start. Either failure
        // leaves the flag false, and each test of the fixture then skips instead of failing.
        g_available = g_server->start() && stand_in::tracking_report_script(*g_server);
        if (g_available)
            // Serves files/NAME in pieces of 5 bytes, flushed a little apart.
            stand_in::write_file(g_server->tracking_dir() + "/split.cgi",
                                 "#!/usr/bin/python3\nimport os, sys, time\n"
                                 "data = open('" + g_server->tracking_dir() +
                                     "/files/' + os.environ['QUERY_STRING'], 'rb').read()\n"
                                 "sys.stdout.write('Content-Type: application/octet-stream\\r\\n\\r\\n')\n"
                                 "sys.stdout.flush()\nfor i in range(0, len(data), 5):\n"
                                 "    sys.stdout.buffer.write(data[i:i + 5]); sys.stdout.flush(); time.sleep(0.01)\n",
                                 0755);
    }
    static void TearDownTestSuite() {
        g_server->stop();
        delete g_server;
        g_server = nullptr;
    }
    void SetUp() override {
        // A skip here ends SetUp only; googletest still calls TearDown, which therefore tests the
        // same flag before touching members that were never set.
        if (!g_available) GTEST_SKIP() << stand_in::skip_text();
        ASSERT_EQ(deploy_keys_load(nullptr), 0);
        const std::string port = std::to_string(g_server->plain);
        sigtrack_test::start({{"micro-update port", port.c_str()}, {"enable ssl", "0"}, {"micro-update timeout", "10"}});
        // Not a user key; the pin is taken again to see it.
        ASSERT_EQ(cfe_test::commit_one(CFE_SRC_DEFAULT, "tracking hostname", "127.0.0.1").result, CFE_OK);
        cfg_pin_leave();
        cfg_pin_enter();
        // The const is cast away because the test edits the pinned table in place. This must
        // follow the second pin, since the pointer has to refer to the table that holds the
        // committed hostname.
        config_ = const_cast<cfg_table_t *>(cfg_current());
        ASSERT_NE(config_, nullptr);
        var_ = g_server->dir + "/var";
        mkdir(var_.c_str(), 0755);
        // The original pointer is kept because the next line makes the table point into var_, a
        // string owned by this fixture object. TearDown puts it back before the string is
        // destroyed.
        saved_var_ = config_->var_directory;
        config_->var_directory = var_.data();
        ASSERT_EQ(sigfile_manager_init(&manager_), 0);
        ASSERT_TRUE(http_transfer_new_default(&transfer_));
        clear_posts();
        set_answer("0");
        stats_accounting_start();
    }
    void TearDown() override {
        if (!g_available) return;
        stats_accounting_stop();
        http_transfer_free(transfer_);
        sigfile_manager_free(manager_);
        // The state is global, while current_config may point at dynconfig_ inside this fixture
        // object. Both pointers are cleared so the next test does not meet a freed report or a
        // dead configuration.
        sigtrack_state *s = sigtrack_state_get();
        sigtrack_report_free(s->report);
        s->report = nullptr;
        s->current_config = nullptr;
        config_->var_directory = saved_var_;
        sigtrack_test::stop();
    }

    static void serve(const std::string &name, const std::string &bytes) {
        stand_in::write_file(g_server->tracking_dir() + "/files/" + name, bytes);
    }
    // The requests for the URI in the server's log, waiting up to a second for want of them
    // (the server logs a request once its response is out).
    static size_t gets(const std::string &uri, size_t want) {
        size_t n = 0;
        // At most 20 rounds of 50 ms. The wanted number only ends the wait early and does not cap
        // the result, so a caller that passes one more than it expects waits the full second and
        // would see a surplus request.
        for (int i = 0; i < 20 && (n = g_server->scan("/sigtrack/" + uri).size()) < want; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return n;
    }
    static bool has(const sigfile *f, const std::string &k) { return sigfile_has_key(f, k.data(), k.size()); }
    static uint32_t keys(const sigfile *f) { return f ? static_cast<uint32_t>(f->keys.entry_count) : 0; }

    static int32_t counter(uint32_t number) {
        // Folding comes before the read so that the period read below includes the counts made so
        // far. The value is copied out between begin and end, and -1 for an absent period cannot
        // be mistaken for a count of zero.
        stats_period_fold();
        const stats_period *p = stats_period_read_begin();
        int32_t v = p ? p->api_counters[number] : -1;
        stats_period_read_end();
        return v;
    }

    // The report with a current configuration of headers_per_part lines per part.
    void make_report(uint32_t headers_per_part) {
        // Assigning a whole new struct also zeroes the fields not named here. The configuration is
        // installed in the state before the report is created, and it lives in the fixture because
        // the state keeps only its address.
        dynconfig_ = sigtrack_dynconfig{.rules_id = 77, .headers_per_part = headers_per_part};
        sigtrack_state *s = sigtrack_state_get();
        s->current_config = &dynconfig_;
        ASSERT_EQ(sigtrack_report_new(s, &s->report), 0);
    }
    static int append(const std::string &line) {
        // The item takes a mutable char pointer, so the line is copied first. The copy lives only
        // until this function returns.
        std::string text = line;
        sigtrack_item item{text.data(), 0, 0, 0};
        return report_part_append(sigtrack_state_get()->report, &item);
    }

    struct Post {
        std::string headers;
        std::string payload;
    };
    // The report posts the service kept, in order.
    static std::vector<Post> posts() {
        std::vector<Post> out;
        for (const stand_in::Server::Stored &st : g_server->stored("sigtrack/report"))
            out.push_back(Post{st.headers, st.payload});
        return out;
    }
    // The star stands outside the quotes so the shell expands it while the directory stays quoted;
    // -f makes an empty store no error.
    static void clear_posts() { stand_in::run("rm -f '" + g_server->dir + "/store/sigtrack_report.'*"); }
    // The service's answer to report posts: a text, or "status N" for an HTTP status.
    static void set_answer(const std::string &answer) {
        // The prefix is 7 characters long, so "status 503" leaves "503" for stoi and is answered
        // with an empty body.
        if (answer.rfind("status ", 0) == 0)
            g_server->answer("sigtrack/report", "", std::stoi(answer.substr(7)));
        else
            g_server->answer("sigtrack/report", answer);
    }
    static std::string field(const std::string &headers, const std::string &name) {
        // The added & lets the first field match like the others and stops a name from matching
        // the tail of a longer one. It also shifts positions by one, so the index found is where
        // the name starts in the unprefixed text. For b in "a=1&b=2" that is 4, and adding the
        // name length plus one gives 6, the value. For the last field the find yields npos, and
        // substr stops at the end of the text.
        size_t at = ("&" + headers).find("&" + name + "=");
        if (at == std::string::npos) return "<missing>";
        at += name.size() + 1;
        return headers.substr(at, headers.find('&', at) - at);
    }

    cfg_table_t *config_ = nullptr;
    std::string var_;
    char *saved_var_ = nullptr;
    sigfile_manager *manager_ = nullptr;
    http_transfer *transfer_ = nullptr;
    sigtrack_dynconfig dynconfig_{};
};

// The rule file reader over real downloads: each row is served, fetched once and checked.
TEST_F(TrackingService, RuleFileDownloads) {
    // 150 characters against blocks of 40: the line fills three blocks without a line end and
    // finishes in the fourth. It must be reported once as too long, and the line after it must
    // still be read.
    const std::string long_line = "s=" + std::string(148, 'x');
    std::string duplicates;
    // One line is stored and 50 repeat it. The row expects only ten single error lines (2334) and
    // one summary (2340), so the logging of repeats is bounded.
    for (int i = 0; i < 51; ++i) duplicates += "s=DUP&e=1\n";
    struct Case {
        const char *name;
        std::string plain;
        size_t block_size;
        bool split;  // served in flushed pieces
        // Keys are the s and e values joined by a colon: "s=AAA&e=1" is looked up as "AAA:1".
        std::vector<std::string> want;
        size_t want_keys;
        size_t too_long, parse_errors, insert_errors, summaries;
    } cases[] = {
        {"pieces and blocks", "s=AAA&e=1\n  s=BBB&e=22\ns=CCC&e=3\n", 7, true, {"AAA:1", "BBB:22", "CCC:3"}, 3,
         0, 0, 0, 0},
        {"last line without LF", "s=AAA&e=1\ns=LAST&e=9", 1000, false, {"AAA:1", "LAST:9"}, 2, 0, 0, 0, 0},
        {"unfinished long line", long_line + "\ns=AFTER&e=5\n", 40, false, {"AFTER:5"}, 1, 1, 0, 0, 0},
        {"duplicates", duplicates, 1000, false, {"DUP:1"}, 1, 0, 0, 10, 1},
        {"parse error", "s=XYZ\ns=XYZ&e=22\n", 1000, false, {"XYZ:22"}, 1, 0, 1, 0, 0},
    };
    // Each row gets its own serial and file name, so no row can be answered by a file fetched for
    // an earlier one.
    uint32_t serial = 100;
    for (const Case &c : cases) {
        cfe_test::clear_logs();
        const std::string name = "rules" + std::to_string(serial) + ".hs2.z.aes";
        serve(name, encode(c.plain, c.block_size));
        const std::string path = c.split ? "sigtrack/split.cgi?" + name : "sigtrack/files/" + name;
        sigfile *f = nullptr;
        ASSERT_EQ(sigfile_manager_get(manager_, transfer_, SIGFILE_EXCLUSION, serial, path.c_str(), &f), 0) << c.name;
        ASSERT_NE(f, nullptr);
        for (const std::string &k : c.want) EXPECT_TRUE(has(f, k)) << c.name << " " << k;
        EXPECT_EQ(keys(f), c.want_keys) << c.name;
        EXPECT_EQ(count(2332), c.too_long) << c.name;
        EXPECT_EQ(count(2333), c.parse_errors) << c.name;
        EXPECT_EQ(count(2334), c.insert_errors) << c.name;
        EXPECT_EQ(count(2340), c.summaries) << c.name;
        // Expected in each row, even those with rejected lines: bad lines do not make the load as
        // a whole fail. The damaged file test below expects no such line.
        EXPECT_EQ(count(2338), 1u) << c.name;
        if (c.split) {
            size_t pieces = 0;
            // Code 2001 is shared by other debug messages, so the text is compared too. More than
            // two callback starts show that the body really arrived in fragments; the exact number
            // is left open because the network may join flushed pieces.
            for (const auto &l : cfe_test::lines_with_code(2001))
                pieces += l.text == "sigfile_download_callback: start";
            EXPECT_GT(pieces, 2u) << c.name;
        }
        EXPECT_EQ(sigfile_manager_release(manager_, f), 0);
        ++serial;
    }
}

// Asking twice downloads once; the type is part of the identity, the path is not.
TEST_F(TrackingService, RuleFileCachedByTypeAndSerial) {
    serve("seven.hs2.z.aes", encode("s=ABC&e=10\n", 1000));
    sigfile *a = nullptr, *b = nullptr, *c = nullptr, *d = nullptr;
    ASSERT_EQ(sigfile_manager_get(manager_, transfer_, SIGFILE_EXCLUSION, 7, "sigtrack/files/seven.hs2.z.aes", &a), 0);
    ASSERT_EQ(sigfile_manager_get(manager_, transfer_, SIGFILE_EXCLUSION, 7, "sigtrack/files/seven.hs2.z.aes", &b), 0);
    EXPECT_EQ(a, b);
    // The second get returned the same object and added a reference, so two releases are needed
    // before it is destroyed.
    EXPECT_EQ(a->references, 2u);
    EXPECT_EQ(gets("files/seven", 1), 1u);
    ASSERT_EQ(sigfile_manager_get(manager_, transfer_, SIGFILE_INCLUSION, 7, "sigtrack/files/seven.hs2.z.aes", &c), 0);
    EXPECT_NE(c, a);
    EXPECT_EQ(gets("files/seven", 2), 2u);
    // Without a transfer only the cache answers, whatever the path.
    ASSERT_EQ(sigfile_manager_get(manager_, nullptr, SIGFILE_INCLUSION, 7, "other", &d), 0);
    EXPECT_EQ(d, c);
    // d still holds the inclusion file from the call before, so the null check that follows also
    // shows that a cache miss clears the output.
    EXPECT_EQ(sigfile_manager_get(manager_, nullptr, SIGFILE_SHRINKING, 7, "other", &d), 1);
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(count(2339), 1u);
    EXPECT_TRUE(has(a, "ABC:10"));
    // Asking for a third request uses up the full wait, which shows that the two cache-only calls
    // caused no download.
    EXPECT_EQ(gets("files/seven", 3), 2u);
    EXPECT_EQ(sigfile_manager_release(manager_, a), 0);
    EXPECT_EQ(sigfile_manager_release(manager_, b), 0);
    EXPECT_TRUE(cfe_test::logged(HOST_LOG_DEBUG, 2001, "sigfile_manager_release: destroying sigfile serial = 7, type = 0"));
}

// A damaged second block keeps the first block's keys; a missing file gives no record.
TEST_F(TrackingService, RuleFileDamagedOrMissing) {
    // The first two lines are 10 bytes each and exactly fill the 20-byte first block, so the third
    // line lies wholly in the second block and no line straddles the damage.
    std::string blocks = encode("s=ONE&e=1\ns=TWO&e=2\n" + std::string("s=THREE&e=3\n"), 20);
    // The first block holds 20 plain bytes; damage the payload of the second.
    size_t first_payload = std::stoul(blocks.substr(12, 15));
    // A block is a 56-byte header followed by its payload, whose length is read from the header as
    // text. The second block therefore starts at 56 plus that length, and its own payload 56 bytes
    // further on.
    size_t second = 56 + first_payload;
    ASSERT_LT(second + 60, blocks.size());
    // XOR with a nonzero value changes the byte whatever it was, so the damage does not depend on
    // the encoded data.
    blocks[second + 56 + 3] ^= 0x5a;
    serve("damaged.hs2.z.aes", blocks);
    sigfile *f = nullptr;
    ASSERT_EQ(sigfile_manager_get(manager_, transfer_, SIGFILE_SHRINKING, 3, "sigtrack/files/damaged.hs2.z.aes", &f), 0);
    EXPECT_TRUE(has(f, "ONE:1"));
    EXPECT_TRUE(has(f, "TWO:2"));
    EXPECT_FALSE(has(f, "THREE:3"));
    EXPECT_EQ(count(2337), 1u);
    EXPECT_EQ(count(2338), 0u);
    EXPECT_EQ(count(2336), 0u);
    EXPECT_EQ(sigfile_manager_release(manager_, f), 0);

    // A non-null starting value proves that the failed get itself writes null to the output.
    f = reinterpret_cast<sigfile *>(1);
    EXPECT_EQ(sigfile_manager_get(manager_, transfer_, SIGFILE_SHRINKING, 4, "sigtrack/files/none.hs2.z.aes", &f), 1);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(count(2336), 1u);
    // The failed download must not leave an entry behind that later calls would take for a loaded
    // file.
    EXPECT_EQ(sigfile_manager_lookup(manager_, SIGFILE_SHRINKING, 4), nullptr);
}

// Three lines per part: seven lines make three parts, each uploaded, each payload decoding back
// to exactly its lines, with the identification and report fields.
TEST_F(TrackingService, ReportPartsUploaded) {
    make_report(3);
    std::vector<std::string> lines;
    for (int i = 0; i < 7; ++i) lines.push_back("t=" + std::to_string(1000 + i) + " c=1 rc=2 sm=0 m=0000FFFF\n");
    for (const std::string &l : lines) ASSERT_EQ(append(l), 0);
    sigtrack_state *s = sigtrack_state_get();
    // These give the figures checked below: 40 dropped out of 30 + 10 + 40 = 80 is the skip rate
    // 0.500000, and the log line's selected=40 is 30 + 10.
    s->report->selected = 30;
    s->report->random = 10;
    s->report->dropped = 40;
    set_answer("0");
    ASSERT_EQ(sigtrack_report_close(s, false), 0);
    EXPECT_NE(s->report->end_time, 0);
    // Closing advances the serial for the next report, while the posts of this one still carry 1.
    EXPECT_EQ(s->report_serial, 2u);
    std::vector<Post> p = posts();
    ASSERT_EQ(p.size(), 3u);
    for (size_t i = 0; i < p.size(); ++i) {
        std::string want;
        for (size_t j = i * 3; j < lines.size() && j < i * 3 + 3; ++j) want += lines[j];
        EXPECT_EQ(codec("decode " + key_hex(), p[i].payload), want) << i;
        EXPECT_EQ(field(p[i].headers, "protocol_version"), "3.0");
        EXPECT_EQ(field(p[i].headers, "customer_id"), "none");
        EXPECT_EQ(field(p[i].headers, "installation_id").size(), 16u);
        EXPECT_NE(field(p[i].headers, "host_id"), "<missing>");
        EXPECT_EQ(field(p[i].headers, "rules_id"), "77");
        EXPECT_EQ(field(p[i].headers, "report_serial"), "1");
        EXPECT_EQ(field(p[i].headers, "chunks_num"), "3");
        EXPECT_EQ(field(p[i].headers, "sequence"), std::to_string(i + 1));
        EXPECT_EQ(field(p[i].headers, "skip_rate"), "0.500000");
        // All three parts carry the closing time, including the two that were already full before
        // the close.
        EXPECT_EQ(field(p[i].headers, "end_report_time"), std::to_string(s->report->end_time));
        EXPECT_EQ(field(p[i].headers, "favor_analysis_over_speed"), std::to_string(config_->favor_analysis));
    }
    EXPECT_EQ(counter(SIGTRACK_COUNTER_UPLOADED), 3);
    EXPECT_EQ(counter(SIGTRACK_COUNTER_FAILED), 0);
    EXPECT_TRUE(cfe_test::logged(HOST_LOG_INFO, 2384,
                                 "Fingerprint tracking report sent (srl=1, selected=40, dropped=40)."));
    // More than 100 lines re-estimate the line length; seven do not.
    EXPECT_EQ(s->average_line_length.load(), SIGTRACK_LINE_ROOM);
}

// The last line of a part finalizes it and makes the next part at once; a close with no further
// line sends only the full part, with end_report_time=0.
TEST_F(TrackingService, FullLastPartSentAlone) {
    make_report(2);
    ASSERT_EQ(append("a=1\n"), 0);
    ASSERT_EQ(append("a=2\n"), 0);
    sigtrack_state *s = sigtrack_state_get();
    ASSERT_NE(s->report->parts[1], nullptr);
    EXPECT_EQ(s->report->parts[1]->number, 1u);
    EXPECT_EQ(s->report->current, s->report->parts[1]);
    set_answer("");
    ASSERT_EQ(sigtrack_report_close(s, false), 0);
    std::vector<Post> p = posts();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(field(p[0].headers, "end_report_time"), "0");
    // The second part exists but has no lines, so it is neither sent nor counted.
    EXPECT_EQ(field(p[0].headers, "chunks_num"), "1");
    EXPECT_EQ(codec("decode " + key_hex(), p[0].payload), "a=1\na=2\n");
    EXPECT_EQ(counter(SIGTRACK_COUNTER_UPLOADED), 1);  // an empty body is success
}

// A refusal ("2") is counted once and not retried; a 503 is retried and counted once.
TEST_F(TrackingService, RefusedAndFailedParts) {
    struct Case {
        const char *answer;
        // One part is posted once when refused, but three times on a 503. The failure counter
        // still expects 1 in both rows, so it counts parts and not attempts.
        size_t want_posts;
        int want_refusals;
    } cases[] = {{"2", 1, 1}, {"status 503", 3, 0}};
    for (const Case &c : cases) {
        cfe_test::clear_logs();
        clear_posts();
        make_report(10);
        ASSERT_EQ(append("a=1\n"), 0);
        set_answer(c.answer);
        sigtrack_state *s = sigtrack_state_get();
        // Closing returns 0 although the upload fails; the failure shows only in the counters and
        // the log.
        ASSERT_EQ(sigtrack_report_close(s, false), 0) << c.answer;
        EXPECT_EQ(posts().size(), c.want_posts) << c.answer;
        EXPECT_EQ(counter(SIGTRACK_COUNTER_FAILED), 1) << c.answer;
        EXPECT_EQ(counter(SIGTRACK_COUNTER_UPLOADED), 0) << c.answer;
        EXPECT_EQ(count(2379), static_cast<size_t>(c.want_refusals)) << c.answer;
        EXPECT_EQ(count(2383), 1u) << c.answer;
        // The next row makes its own report, so this one is freed first. Accounting is stopped and
        // started again so that the expected counts of 1 and 0 hold for each row separately.
        sigtrack_report_free(s->report);
        s->report = nullptr;
        stats_accounting_stop();
        stats_accounting_start();
    }
}

// Without an installation id no request text is made.
TEST_F(TrackingService, HeaderNeedsInstallationId) {
    vq_strbuilder *b = vq_strbuilder_new(nullptr, 64);
    ASSERT_EQ(sigtrack_report_header(sigtrack_state_get()->network, b), 0);
    EXPECT_EQ(std::string(b->data).rfind("protocol_version=3.0&customer_id=none&installation_id=", 0), 0u);
    // Two absent levels, so creating a single directory would not be enough to make the path
    // usable.
    std::string missing = var_ + "/missing/deeper";
    config_->var_directory = missing.data();
    vq_strbuilder_reset(b);
    EXPECT_EQ(sigtrack_report_header(sigtrack_state_get()->network, b), 1);
    EXPECT_EQ(count(2385), 1u);
    // The table points into the local string, so it is set back before that string goes out of
    // scope.
    config_->var_directory = var_.data();
    vq_strbuilder_free(b);
}

// Uses no fixture, so it runs even when the server is unavailable. The callback returns the bytes
// it took, size times count, which is why 1 by 5 and 5 by 1 both give 5. Starting at capacity 4,
// the builder has to grow to hold the ten characters.
TEST(TrackingResponse, AppendCallback) {
    vq_strbuilder *b = vq_strbuilder_new(nullptr, 4);
    char text[] = "12345";
    EXPECT_EQ(response_append_cb(text, 1, 5, b), 5u);
    EXPECT_EQ(response_append_cb(text, 5, 1, b), 5u);
    EXPECT_EQ(std::string(b->data), "1234512345");
    EXPECT_EQ(response_append_cb(text, 0, 5, b), 0u);
    // With no builder nothing can be stored, and returning 0 for five offered bytes tells the
    // caller so.
    EXPECT_EQ(response_append_cb(text, 1, 5, nullptr), 0u);
    vq_strbuilder_free(b);
}

}  // namespace
