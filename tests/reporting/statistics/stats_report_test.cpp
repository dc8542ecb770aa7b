// The statistics report: the inner report line by line for an empty and a busy period, the
// sanitised values, the outer report read back by an independent decoder, and the summary.
#include "reporting/statistics/stats_report.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "config/cfe_engine.h"
#include "config/cfe_startup.h"
#include "config/cfg_pin.h"
#include "foundation/vq_aes.h"
#include "foundation/vq_safestr.h"
#include "foundation/vq_strbuf.h"
#include "include/tarvik.h"
#include "reporting/statistics/stats_log_ring.h"
#include "scoring/bootstrap.h"
#include "scoring/msg_stats.h"
#include "scoring/outbreak/as_store.h"
#include "tests/config/cfe_support.h"

using namespace cfe_test;

namespace {

// Every test boots the library with its own keys and values and checks the text built from a
// folded period: the inner report, the outer one or the log summary. boot() brings up the
// bootstrap, the pin, the accounting, the log ring and the cipher, and TearDown takes them down in
// reverse. inputs() lends pointers to the fixture's sources and cipher, so a test fills sources_
// first. The cipher is made from this hex key, and the decoder script gets the same text on its
// command line.
constexpr char kKeyHex[] = "3f1e5a7c9b2d4f6e8a0c1e3f5a7b9c1d3e5f7a9b1c3d5e7f9a1b3c5d7e9f1a2b";

// Takes over the builder: copies the text by its length, then frees it. A null builder gives a
// visible marker, so a failed build shows up in the caller's comparison.
std::string take(vq_strbuilder *b) {
    std::string s = b ? std::string(b->data, b->len) : "<null>";
    vq_strbuilder_free(b);
    return s;
}

// A newline at the very end adds no empty last line, and a last line without one is still
// returned: "a\nb" and "a\nb\n" both give a and b.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// Compares whole lines, so scored 40=1 is not found in scored 40=12, and text that merely sits
// inside another line does not count.
bool has_line(const std::string &text, const std::string &line) {
    for (const std::string &l : lines_of(text))
        if (l == line) return true;
    return false;
}

bool has_line_starting(const std::string &text, const std::string &start) {
    for (const std::string &l : lines_of(text))
        if (l.rfind(start, 0) == 0) return true;
    return false;
}

class StatsReport : public ::testing::Test {
  protected:
    void boot(std::vector<const char *> keys, std::vector<const char *> values) {
        capture_logs();
        ASSERT_EQ(VQ_Tarv_bootstrap_initialization("/nonexistent-tarvik", keys.data(), values.data(),
                                                   static_cast<int>(keys.size())),
                  0);
        cfg_pin_enter();
        stats_accounting_start();
        stats_log_ring_init();
        uint8_t key[32];
        // Byte i comes from characters 2i and 2i+1; the last, i = 31, reads 62 and 63 of the 64.
        for (int i = 0; i < 32; ++i)
            key[i] = static_cast<uint8_t>(std::stoi(std::string(kKeyHex + 2 * i, 2), nullptr, 16));
        ASSERT_EQ(vq_aes_init(&cipher_, VQ_AES_CBC, VQ_AES_ENCRYPT, key, VQ_AES_256, nullptr), 0);
        booted_ = true;
    }
    void TearDown() override {
        // gtest runs TearDown even after a boot that stopped at an assertion, when the cipher may
        // not be set up.
        if (!booted_) return;
        vq_aes_clear(&cipher_);
        stats_log_ring_free();
        stats_accounting_stop();
        cfg_pin_leave();
        scoring_shutdown();
        *cfe_bootstrap_flag() = 0;
        cfe_shutdown();
        stop_capture();
    }
    stats_report_inputs inputs() {
        return stats_report_inputs{"host-42", 1, "install-7", sources_.data(), sources_.size(), &cipher_};
    }
    std::string inner() {
        stats_period_fold();
        const stats_period *p = stats_period_read_begin();
        stats_report_inputs in = inputs();
        std::string s = take(stats_build_inner_report(p, &in));
        stats_period_read_end();
        return s;
    }
    vq_aes cipher_{};
    std::vector<stats_source_serial> sources_;
    bool booted_ = false;
};

TEST_F(StatsReport, EmptyPeriod) {
    boot({"vqae version", "application name", "os info"}, {"9.1.0", "mailhost", "TestOS 1.0"});
    std::string text = inner();
    std::vector<std::string> lines = lines_of(text);
    ASSERT_GE(lines.size(), 8u);
    EXPECT_EQ(lines[0], "vqae version=9.1.0");
    EXPECT_EQ(lines[1], "application name=mailhost");
    EXPECT_EQ(lines[2], "os info=TestOS 1.0");
    EXPECT_EQ(lines[3], "host id=host-42");
    EXPECT_EQ(lines[4], "report serial=1");
    EXPECT_EQ(lines[5].rfind("molverra version=", 0), 0u) << lines[5];
    EXPECT_EQ(lines[6], "clean shutdown=1");
    EXPECT_EQ(lines[7], "installation id=install-7");
    // Totals are printed even at zero, and the average must cope with no messages to divide by.
    // The two per-size rows keep their name with nothing after the equals sign.
    for (const char *zero :
         {"identified e8=0", "identified as empty=0", "with envelope recipients=0",
          "successful complete signature micro-update downloads from network=0",
          "messages with X-VQ-MF headers=0", "avg scoring time (micro-sec)=0",
          "max scoring time (micro-sec)=0", "avg scoring times micro-secs=", "max scoring times micro-secs="})
        EXPECT_TRUE(has_line(text, zero)) << zero;
    EXPECT_FALSE(has_line_starting(text, "message sizes="));
    EXPECT_FALSE(has_line_starting(text, "log messages="));
    EXPECT_FALSE(has_line_starting(text, "scored 0="));
    // Without an outbreak filter the configuration report ends it.
    vq_strbuilder *config = vq_strbuilder_new(nullptr, 0);
    ASSERT_EQ(cfe_report_sources(config, 63), 0);
    std::string tail = take(config);
    // Guards the unsigned subtraction below, which would wrap if the tail were longer than the
    // report.
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    EXPECT_TRUE(has_line(text.substr(0, text.size() - tail.size()), "max scoring times micro-secs="));
}

TEST_F(StatsReport, OutbreakFilterCountersEndTheReport) {
    boot({}, {});
    // Once the filter exists, its counters close the report in place of the configuration.
    AS_mediator *m = AS_create();
    ASSERT_NE(m, nullptr);
    // A single count must show in two rows, the one for e10 and the recent total.
    AS_counter_inc(m->counters, 10, AS_ROW_CB_FN);
    std::string text = inner();
    const std::string counters = "fx num msgs=0\n";
    size_t at = text.find(counters);
    ASSERT_NE(at, std::string::npos) << text;
    const std::string fx = text.substr(at);
    EXPECT_NE(fx.find("fx num msg CB FN e10=1\nrecent num msg CB FN=1\n"), std::string::npos) << fx;
    const std::string last = "fx avg sigs per msg=0\n";
    ASSERT_GE(fx.size(), last.size());
    EXPECT_EQ(fx.substr(fx.size() - last.size()), last) << fx;
    // The period rows start again with each report.
    EXPECT_EQ(AS_counter_get(m->counters, 10, AS_ROW_CB_FN), 0u);
    AS_destroy(m);
}

TEST_F(StatsReport, SanitisedValues) {
    std::string long_name(200, 'a');
    boot({"application name", "os info", "additional os info 1", "additional os info 3"},
         {long_name.c_str(), "Linux\nfake line=1", "first\textra", "third"});
    sources_ = {{"signatures\nforged=1", 3, 7}};
    std::string text = inner();
    // Long values are cut to 125 characters plus three dots, 128 in all.
    EXPECT_TRUE(has_line(text, "application name=" + std::string(125, 'a') + "...")) << text.substr(0, 400);
    // A newline or tab becomes one dot, so a value cannot start a line that looks like a field of
    // its own.
    EXPECT_TRUE(has_line(text, "os info=Linux.fake line=1"));
    EXPECT_FALSE(has_line(text, "fake line=1"));
    EXPECT_TRUE(has_line(text, "additional os info 1=first.extra"));
    // The additional lines stop at the first missing number: 2 is not given, so 3 is left out.
    EXPECT_EQ(text.find("additional os info 3"), std::string::npos);
    EXPECT_TRUE(has_line(text, "mu signatures.forged=1 serial=3.7"));
    EXPECT_FALSE(has_line(text, "forged=1 serial=3.7"));
}

TEST_F(StatsReport, BusyPeriod) {
    boot({}, {});
    sources_ = {{"signatures", 12, 3}, {"AWL", 1, 0}};
    VQ_Tarv_MsgStats r;
    msgstats_init(&r, nullptr, 0, nullptr);
    r.size_kib = 2;
    r.score = 127;
    r.processing_time_us = 400;
    r.hits_relish = 2;
    r.wl_body_entry = 4;
    r.category = 5;
    r.subcategory = 2;
    stats_add_message(&r);
    // The record is used again, so hits, entry and category carry over and count twice: e10 gets 2
    // + 2 = 4. The times give an average of (400 + 200) / 2 = 300.
    r.score = 40;
    r.size_kib = 0;
    r.processing_time_us = 200;
    stats_add_message(&r);
    msgstats_free(&r);
    stats_counter_add(24, 2);
    stats_log_ring_add(vq_strdup("1 4 TEST ring line"));
    std::string text = inner();
    // In the size rows the first slot is the 0 KiB message and the second the 2 KiB one, hence
    // averages of 200 and 400. Score 127 is reported as 100.
    for (const char *line :
         {"identified e10=4", "scored message=2", "scored 40=1", "scored 100=1",
          "avg scoring time (micro-sec)=300", "max scoring time (micro-sec)=400", "local body entry 4=2",
          "category 5=2", "subcategory 5.2=2", "message sizes=0 1 3 10 30 100 500 1000",
          "identified e10 sizes=2 2 0 0 0 0 0 0", "scored 40 sizes=1 0 0 0 0 0 0 0",
          "scored 100 sizes=0 1 0 0 0 0 0 0", "avg scoring times micro-secs=200 400 0 0 0 0 0 0",
          "max scoring times micro-secs=200 400 0 0 0 0 0 0", "local body entry 4 sizes=1 1 0 0 0 0 0 0",
          "mu signatures serial=12.3", "mu AWL serial=1.0"})
        EXPECT_TRUE(has_line(text, line)) << line;
    // A size row with nothing but zeros is left out, unlike the total.
    EXPECT_FALSE(has_line(text, "identified as empty sizes=0 0 0 0 0 0 0 0"));
    // "1 4 TEST ring line\n" in base64.
    EXPECT_TRUE(has_line(text, "log messages=MSA0IFRFU1QgcmluZyBsaW5lCg=="));
}

TEST_F(StatsReport, OuterReportReadsBackWithAnIndependentDecoder) {
    boot({"vqae version"}, {"9.1.0"});
    stats_period_fold();
    const stats_period *p = stats_period_read_begin();
    stats_report_inputs in = inputs();
    // Both texts are built within one read of one fold; inner() would fold again and could compare
    // a different period.
    std::string outer = take(stats_build_report(p, &in));
    std::string expected = take(stats_build_inner_report(p, &in));
    stats_period_read_end();
    std::vector<std::string> lines = lines_of(outer);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "report=molverra stats");
    EXPECT_EQ(lines[1], "version=4");
    EXPECT_EQ(lines[2], "encoding=c,e");
    EXPECT_EQ(lines[3].rfind("stats=", 0), 0u);
    char path[] = "/tmp/stats_report_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the script reads it.
    std::ofstream(path, std::ios::binary) << outer;
    std::string cmd = std::string("python3 '") + TARVIK_TEST_DATA_DIR +
                      "/reporting/statistics/data/stats_decode.py' " + kKeyHex + " < '" + path + "'";
    FILE *pipe = popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string decoded;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) decoded.append(buf, n);
    // The loop has read to the end by now, so the script cannot be stuck on a full pipe; its exit
    // status must be zero.
    EXPECT_EQ(pclose(pipe), 0);
    std::remove(path);
    EXPECT_EQ(decoded.rfind("vqae version=", 0), 0u);
    EXPECT_EQ(decoded, expected);
}

TEST_F(StatsReport, EncryptionFailureGivesNoReport) {
    boot({}, {});
    // A cleared cipher makes the encryption fail; the builder must then return null and log the
    // error once.
    vq_aes_clear(&cipher_);
    stats_period_fold();
    const stats_period *p = stats_period_read_begin();
    stats_report_inputs in = inputs();
    EXPECT_EQ(stats_build_report(p, &in), nullptr);
    stats_period_read_end();
    std::vector<Line> lines = lines_with_code(2081);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "Could not encrypt statistics report (error -5), will not send report");
}

TEST_F(StatsReport, SummaryIsLoggedAsText) {
    // The name holds format directives on purpose: they must reach the log unchanged instead of
    // being expanded.
    boot({"application name", "customer id"}, {"host %n %s", "cust-1"});
    sources_ = {{"signatures", 12, 3}};
    VQ_Tarv_MsgStats r;
    msgstats_init(&r, nullptr, 0, nullptr);
    r.score = 7;
    r.wl_host_entry = 2;
    stats_add_message(&r);
    msgstats_free(&r);
    stats_period_fold();
    const stats_period *p = stats_period_read_begin();
    stats_report_inputs in = inputs();
    cfg_pin_leave();
    clear_logs();
    stats_log_summary(p, &in);
    cfg_pin_enter();
    stats_period_read_end();
    // The summary is spread over four codes: 2638 for the totals, 2639 for the size classes and
    // score sizes, 2640 for the whitelist entries by size and 2641 for the micro-update sources.
    std::vector<Line> first = lines_with_code(2638);
    ASSERT_EQ(first.size(), 1u);
    const std::string &t = first[0].text;
    EXPECT_EQ(t.rfind("Current statistics for period 1:\n\tvqae version = ", 0), 0u) << t;
    EXPECT_NE(t.find("\tapplication name = host %n %s\n"), std::string::npos);
    EXPECT_NE(t.find("\tcustomer id = cust-1\n"), std::string::npos);
    EXPECT_NE(t.find("\thost id = host-42\n"), std::string::npos);
    EXPECT_NE(t.find("\t\tscore 7 = 1\n"), std::string::npos);
    EXPECT_NE(t.find("\twhitelist entries used > 0 times:\n\t\tlocal host entry 2=1\n"), std::string::npos);
    EXPECT_NE(t.find("\t\tcategory 0=1\n\t\tsubcategory 0.0=1"), std::string::npos);
    EXPECT_NE(t.back(), '\n');
    std::vector<Line> second = lines_with_code(2639);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(second[0].text.find("\t\t[0:1) kbytes\n"), std::string::npos);
    EXPECT_NE(second[0].text.find("\t\t > 1000 kbytes\n"), std::string::npos);
    EXPECT_NE(second[0].text.find("\t\tscore 7 sizes=1 0 0 0 0 0 0 0\n"), std::string::npos);
    ASSERT_EQ(lines_with_code(2640).size(), 1u);
    EXPECT_EQ(lines_with_code(2640)[0].text, "local host entry 2 sizes=1 0 0 0 0 0 0 0");
    ASSERT_EQ(lines_with_code(2641).size(), 1u);
    EXPECT_EQ(lines_with_code(2641)[0].text,
              "\tcurrent micro-update files and serial numbers:\n\t\tsource signatures = 12.3");
}

}  // namespace
