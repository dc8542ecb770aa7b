// The tracking service's settings and the IP-statistics upload against the stand-in service:
// the request (escaped whole, decoded once by the stand-in), the checks that accept or refuse
// an answer whole, what an accepted answer changes, the dynamic configuration and its limits,
// rule files named by the settings, and the protected twins with Digest.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/transfer_machine.h"
#include "reporting/tracking/sigfile.h"
#include "tests/reporting/tracking/service_fixture.h"

namespace {

using sigtrack_test::default_settings;
using sigtrack_test::field;
using sigtrack_test::server;
using sigtrack_test::Settings;

// Lines an interval admits: the service's maximum bounded by the bandwidth, in 64 bits.
TEST(SigtrackBandwidth, Bound) {
    struct Case {
        uint32_t max;
        double megabits;
        uint32_t interval, bytes;
        uint32_t lines;
    } cases[] = {
        {50000, 1.0, 3600, 168, 50000},  // 131,072 * 3600 / 168 = 2,808,685 is above
        {3000000, 1.0, 3600, 168, 2808685},
        {30000000, 10.0, 3600, 168, 28086857},  // 32 bits would wrap here
        {4000000000u, 1000.0, 86400, 1, 4000000000u},
        {7, 0.0, 3600, 168, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(sigtrack_bandwidth_bound(c.max, c.megabits, c.interval, c.bytes), c.lines)
            << c.max << " " << c.megabits;
}

TEST(SigtrackCompare, U32) {
    uint32_t a = 1, b = 4000000000u;
    EXPECT_LT(sigtrack_compare_u32(&a, &b), 0);
    EXPECT_GT(sigtrack_compare_u32(&b, &a), 0);
    EXPECT_EQ(sigtrack_compare_u32(&a, &a), 0);
}

class TrackingSettings : public sigtrack_test::ServiceTest {};

// An accepted answer: the switches, intervals and IP-statistics settings, a dynamic
// configuration in force with its limits, a new report; the request carries the
// identification fields, escaped as one text.
TEST_F(TrackingSettings, Accepted) {
    start();
    ASSERT_EQ(sigtrack_settings_download(s_), 0);
    EXPECT_EQ(s_->tracking_switch.load(), 1u);
    EXPECT_EQ(s_->ipstats_switch.load(), 1u);
    EXPECT_EQ(s_->settings_interval, 3600u);
    EXPECT_EQ(s_->ipstats_interval, 600u);
    EXPECT_NE(s_->last_settings_time, 0);
    EXPECT_EQ(s_->ipstats->rules_id, 41u);
    ASSERT_NE(s_->current_config, nullptr);
    ASSERT_NE(s_->pending_config, nullptr);
    EXPECT_EQ(s_->current_config->rules_id, 41u);
    EXPECT_EQ(s_->current_config->report_interval, 3600u);
    EXPECT_EQ(s_->current_config->headers_per_part, 595u);  // 100,000 / 168
    EXPECT_EQ(s_->current_config->max_headers_per_report, 50000u);
    EXPECT_EQ(s_->current_config->max_ipstats_post_size, config_->max_ipstats_post_size);
    EXPECT_EQ(s_->current_config->skip_rules->include_legit, 1u);
    ASSERT_NE(s_->report, nullptr);
    EXPECT_EQ(s_->report->headers_per_part, 595u);
    EXPECT_EQ(count(2392), 1u);
    EXPECT_EQ(count(2394), 1u);
    EXPECT_EQ(count(2400), 1u);

    auto requests = stored("sigtrack/update");
    ASSERT_EQ(requests.size(), 1u);
    const std::string &d = requests[0].decoded;
    EXPECT_EQ(field(d, "protocol_version"), "3.0");
    EXPECT_EQ(field(d, "customer_id"), "tracking@example.com");
    EXPECT_EQ(field(d, "installation_id").size(), 16u);
    EXPECT_NE(field(d, "host_id"), "<missing>");
    EXPECT_EQ(field(d, "avg_throughput"), "0");
    // Escaped whole: the separators and the "@" are escaped in the body itself.
    EXPECT_EQ(requests[0].body.find('&'), std::string::npos);
    EXPECT_NE(requests[0].body.find("%26customer_id%3Dtracking%40example.com"), std::string::npos);
}

// An answer with a missing or out-of-range required value is refused whole: nothing it holds
// takes effect, the previous list stays, and the warnings say why.
TEST_F(TrackingSettings, RefusedWhole) {
    start();
    ASSERT_EQ(sigtrack_settings_download(s_), 0);
    const vq_kvlist *accepted = s_->settings;
    struct Case {
        const char *name;
        const char *value;  // "<none>": left out
        int code;
        const char *text;
    } cases[] = {
        {"interval_between_reports_seconds", "10", 2389,
         "interval_between_reports_seconds must be >=20 (bad value=10)"},
        {"reset_now", "<none>", 2388, "Missing reset_now parameter in tracking update server response."},
        {"rules_id", "<none>", 2388, "Missing rules_id parameter in tracking update server response."},
        {"max_post_size_bytes", "4999", 2389, "max_post_size_bytes must be >=5000 (bad value=4999)"},
        {"min_ip_frequency", "0", 2389, "min_ip_frequency must be >=1 (bad value=0)"},
        {"interval_between_updates_seconds", "19", 2389,
         "interval_between_updates_seconds must be >=20 (bad value=19)"},
        {"interval_between_ipstats_reports_seconds", "5", 2389,
         "interval_between_ipstats_reports_seconds must be >=20 (bad value=5)"},
        {"max_header_count_per_report", "0", 2389, "max_header_count_per_report must be >=1 (bad value=0)"},
        {"enable_sigtrack", "-1", 2389, "enable_sigtrack must be >=0 (bad value=-1)"},
        {"enable_ipstats", "99999999999", 2389, "enable_ipstats must be >=0 (bad value=99999999999)"},
    };
    for (const Case &c : cases) {
        Settings settings = default_settings();
        settings[c.name] = c.value;
        settings["enable_sigtrack"] = std::string(c.name) == "enable_sigtrack" ? c.value : "0";
        settings["rules_id"] = std::string(c.name) == "rules_id" ? c.value : "99";
        answer(settings);
        cfe_test::clear_logs();
        s_->last_warning_time = 0;
        EXPECT_EQ(sigtrack_settings_download(s_), 1) << c.name;
        EXPECT_EQ(s_->settings, accepted) << c.name;
        EXPECT_EQ(s_->tracking_switch.load(), 1u) << c.name;
        EXPECT_EQ(s_->current_config->rules_id, 41u) << c.name;
        EXPECT_TRUE(cfe_test::logged(HOST_LOG_ERR, c.code, c.text)) << c.name;
        EXPECT_EQ(count(2391), 1u) << c.name;
        EXPECT_EQ(count(2392), 0u) << c.name;
    }
    // The warnings wait 300 s after the last one.
    cfe_test::clear_logs();
    EXPECT_EQ(sigtrack_settings_download(s_), 1);
    EXPECT_EQ(count(2389) + count(2391), 0u);
}

// Zero intervals where they are allowed; a response without "reset_now" keeps everything.
TEST_F(TrackingSettings, ZeroIntervalsAccepted) {
    start();
    Settings settings = default_settings();
    settings["interval_between_updates_seconds"] = "0";
    settings["interval_between_ipstats_reports_seconds"] = "0";
    answer(settings);
    ASSERT_EQ(sigtrack_settings_download(s_), 0);
    EXPECT_EQ(s_->settings_interval, 0u);
    EXPECT_EQ(s_->ipstats_interval, 0u);
}

// What an accepted answer changes, in turn.
TEST_F(TrackingSettings, SwitchChanges) {
    start();
    ASSERT_EQ(sigtrack_settings_download(s_), 0);
    push("t=1 a=x:10\n");
    // Tracking off, IP statistics on: the report goes, the queued lines stay.
    Settings settings = default_settings();
    settings["enable_sigtrack"] = "0";
    answer(settings);
    ASSERT_EQ(sigtrack_settings_download(s_), 0);
    EXPECT_EQ(s_->tracking_switch.load(), 0u);
    EXPECT_EQ(s_->report, nullptr);
    EXPECT_EQ(queued(), 1u);
    EXPECT_EQ(count(2393), 0u);
    // Both off at once: the queue is cleared; IP statistics reset and say so.
    answer(default_settings());
    ASSERT_EQ(sigtrack_settings_download(s_), 0);
    settings["enable_sigtrack"] = "0";
    ipstats_add_line(s_->ipstats, ("x a=" + sigtrack_test::ipv4_signature(1) + ":117\n").c_str(), 0, 0, 0);
    settings["enable_ipstats"] = "0";
    answer(settings);
    ASSERT_EQ(sigtrack_settings_download(s_), 0);
    EXPECT_EQ(queued(), 0u);
    EXPECT_EQ(count(2393), 1u);
    EXPECT_EQ(count(2399), 1u);
    EXPECT_EQ(s_->ipstats->tables[1].entry_count, 0u);
    // On again, with a reset: a new report, an empty queue.
    settings = default_settings();
    settings["reset_now"] = "1";
    answer(settings);
    push("t=1 a=x:10\n");
    ASSERT_EQ(sigtrack_settings_download(s_), 0);
    EXPECT_NE(s_->report, nullptr);
    EXPECT_EQ(queued(), 0u);
    EXPECT_EQ(s_->tracking_switch.load(), 1u);
}

// The service's switch counts only while the key allows it.
TEST_F(TrackingSettings, KeyOffKeepsSwitchOff) {
    start({{"enable fingerprint tracking", "0"}});
    ASSERT_EQ(sigtrack_settings_download(s_), 0);
    EXPECT_EQ(s_->tracking_switch.load(), 0u);
    EXPECT_EQ(s_->ipstats_switch.load(), 1u);
    EXPECT_EQ(s_->report, nullptr);
}

// While a report exists a new answer waits as the pending configuration.
TEST_F(TrackingSettings, PendingUntilThePeriodEnds) {
    start();
    ASSERT_EQ(sigtrack_settings_download(s_), 0);
    Settings settings = default_settings();
    settings["rules_id"] = "42";
    answer(settings);
    ASSERT_EQ(sigtrack_settings_download(s_), 0);
    EXPECT_EQ(s_->pending_config->rules_id, 42u);
    EXPECT_EQ(s_->current_config->rules_id, 41u);
    EXPECT_EQ(s_->ipstats->rules_id, 42u);
}

// The optional skip-rule settings, as read into the configuration in force.
TEST_F(TrackingSettings, SkipRules) {
    start();
    struct Case {
        const char *name;
        const char *value;
        void (*check)(const sigtrack_skiprules *);
        int code;  // a logged refusal, or 0
    } cases[] = {
        {"include_category", "5, 7",
         [](const sigtrack_skiprules *r) {
             ASSERT_EQ(r->category_count, 2u);
             EXPECT_EQ(r->categories[0], 5u);
             EXPECT_EQ(r->categories[1], 7u);
         },
         0},
        {"include_category", "9",
         [](const sigtrack_skiprules *r) {
             ASSERT_EQ(r->category_count, 1u);
             EXPECT_EQ(r->categories[0], 9u);
         },
         0},
        {"include_category", "12,3,x,4",
         [](const sigtrack_skiprules *r) {
             ASSERT_EQ(r->category_count, 2u);
             EXPECT_EQ(r->categories[0], 3u);
             EXPECT_EQ(r->categories[1], 12u);
         },
         0},
        {"include_engine_mask", "0x200",
         [](const sigtrack_skiprules *r) { EXPECT_EQ(r->include_engine_mask, 512u); }, 0},
        {"shrink_engine_mask", "FFFFFFFFFFFFFFFF",
         [](const sigtrack_skiprules *r) { EXPECT_EQ(r->shrink_engine_mask, UINT64_MAX); }, 0},
        {"include_engine_mask", "zz",
         [](const sigtrack_skiprules *r) { EXPECT_EQ(r->include_engine_mask, 0u); }, 2363},
        {"shrink_engine_mask", "1x",
         [](const sigtrack_skiprules *r) { EXPECT_EQ(r->shrink_engine_mask, 0u); }, 2364},
        {"exclude_legit", "abc", [](const sigtrack_skiprules *r) { EXPECT_EQ(r->exclude_legit, 0u); }, 2362},
        {"include_random_headers", "1",
         [](const sigtrack_skiprules *r) { EXPECT_EQ(r->include_random_headers, 1u); }, 0},
        {"exclude_signatures_url", "sigtrack/files/excl.txt",
         [](const sigtrack_skiprules *r) { EXPECT_EQ(r->exclusion, nullptr); }, 2365},
        {"include_signatures_url", "sigtrack/files/.hs2.z.aes",
         [](const sigtrack_skiprules *r) { EXPECT_EQ(r->inclusion, nullptr); }, 2366},
        {"shrink_signatures_url", "sigtrack/files/shrink_9.hs2.z.aes",
         [](const sigtrack_skiprules *r) { EXPECT_EQ(r->shrinking, nullptr); }, 2336},  // not served
    };
    for (const Case &c : cases) {
        Settings settings = default_settings();
        settings[c.name] = c.value;
        settings["enable_sigtrack"] = "0";  // no report, so the new configuration is in force at once
        answer(settings);
        cfe_test::clear_logs();
        ASSERT_EQ(sigtrack_settings_download(s_), 0) << c.name << "=" << c.value;
        c.check(s_->current_config->skip_rules);
        if (c.code) {
            EXPECT_EQ(count(c.code), 1u) << c.name << "=" << c.value;
        }
        EXPECT_EQ(count(2362) + count(2363) + count(2364) + count(2365) + count(2366),
                  c.code && c.code != 2336 ? 1u : 0u)
            << c.name << "=" << c.value;
    }
}

// A rule file named by the settings is downloaded once, held by the pending and the current
// configuration, and found again by serial.
TEST_F(TrackingSettings, RuleFileDownloadedOnce) {
    start();
    stand_in::write_file(
        server()->tracking_dir() + "/files/incl_12.hs2.z.aes",
        sigtrack_test::codec("encode " + sigtrack_test::key_hex() + " 1000", "s=ABC&e=10\n"));
    Settings settings = default_settings();
    settings["include_signatures_url"] = "sigtrack/files/incl_12.hs2.z.aes";
    answer(settings);
    ASSERT_EQ(sigtrack_settings_download(s_), 0);
    const sigfile *f = s_->current_config->skip_rules->inclusion;
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->serial, 12u);
    EXPECT_TRUE(sigfile_has_key(f, "ABC:10", 6));
    EXPECT_EQ(f->references, 2u);
    ASSERT_EQ(sigtrack_settings_download(s_), 0);
    EXPECT_EQ(server()->scan("/sigtrack/files/incl_12").size(), 1u);
    EXPECT_EQ(s_->pending_config->skip_rules->inclusion, f);
}

// The bandwidth bound through the configuration: 10 megabits over an hour, 168-byte lines.
TEST_F(TrackingSettings, BandwidthBoundApplied) {
    start({{"max tracking bandwidth megabits", "10"}});
    Settings settings = default_settings();
    settings["max_header_count_per_report"] = "30000000";
    answer(settings);
    ASSERT_EQ(sigtrack_settings_download(s_), 0);
    EXPECT_EQ(s_->current_config->max_headers_per_report, 28086857u);
}

// A failed download keeps everything; its warning waits 300 s.
TEST_F(TrackingSettings, FailedDownload) {
    start();
    server()->answer("sigtrack/update", "", 404);
    EXPECT_EQ(sigtrack_settings_download(s_), 1);
    EXPECT_EQ(s_->settings, nullptr);
    EXPECT_EQ(s_->last_settings_time, 0);
    EXPECT_NE(s_->last_settings_attempt, 0);
    EXPECT_EQ(count(2387), 1u);
    EXPECT_EQ(sigtrack_settings_download(s_), 1);
    EXPECT_EQ(count(2387), 1u);
}

// The throughput of the current report goes with the request.
TEST_F(TrackingSettings, Throughput) {
    start();
    ASSERT_EQ(sigtrack_settings_download(s_), 0);
    s_->report->selected = 30;
    s_->report->dropped = 30;
    s_->report_start -= 20;
    clear("sigtrack/update");
    ASSERT_EQ(sigtrack_settings_download(s_), 0);
    auto requests = stored("sigtrack/update");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(field(requests[0].decoded, "avg_throughput"), "3");
}

// IP statistics upload through the transfer machine.
class Upload : public sigtrack_test::ServiceTest {
  protected:
    int run(bool protect_it, std::string *error_out = nullptr) {
        vq_strbuilder *text = vq_strbuilder_new(nullptr, 64);
        char error[200] = "";
        EXPECT_NE(ipstats_build_report(s_->ipstats, text, error, sizeof error), 1) << error;
        report_ = std::string(text->data ? text->data : "", text->len);
        ipstats_upload upload{.state = s_->ipstats,
                              .max_post_size = 1000000,
                              .report = text,
                              .error = error,
                              .error_size = sizeof error};
        download_step_status status{.error_text = error, .error_size = sizeof error};
        int flag = 1;
        transfer_machine machine{.transfer = ipstats_upload_cb,
                                 .user = &upload,
                                 .request = &flag,
                                 .session = &s_->session,
                                 .status = &status,
                                 .protect = static_cast<uint8_t>(protect_it ? 1 : 0)};
        const int rc = transfer_run(&machine);
        if (error_out) *error_out = error;
        vq_strbuilder_free(text);
        return rc;
    }
    void add(uint32_t address) {
        const std::string line = "t=1 c=1 rc=2 sm=0 a=" + sigtrack_test::ipv4_signature(address) + ":117\n";
        ASSERT_EQ(ipstats_add_line(s_->ipstats, line.c_str(), 0, 1, 2), 0);
    }
    std::string report_;
};

// Success: one post of the identification and report fields and the encoded records; the
// period starts anew and the serial moves on.
TEST_F(Upload, Sent) {
    start();
    ipstats_set_rules_id(s_->ipstats, 41);
    add(0xC0A80102);
    const int64_t start_time = s_->ipstats->period_start;
    ASSERT_EQ(run(false), 0);
    auto posts = stored("sigtrack/ipstats");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(sigtrack_test::codec("decode " + sigtrack_test::key_hex(), posts[0].payload),
              "3|c0a80102|1|1|2|2\n");
    EXPECT_EQ(posts[0].payload, report_);
    const std::string &h = posts[0].headers;
    EXPECT_EQ(field(h, "protocol_version"), "3.0");
    EXPECT_EQ(field(h, "installation_id").size(), 16u);
    EXPECT_EQ(field(h, "rules_id"), "41");
    EXPECT_EQ(field(h, "report_serial"), "1");
    EXPECT_EQ(field(h, "start_report_time"), std::to_string(start_time));
    EXPECT_NE(field(h, "end_report_time"), "0");
    EXPECT_EQ(field(h, "favor_analysis_over_speed"), std::to_string(config_->favor_analysis));
    EXPECT_EQ(ipstats_report_serial(s_->ipstats), 2u);
    EXPECT_EQ(ipstats_record_count(s_->ipstats), 0u);
    EXPECT_EQ(s_->ipstats->tables[1].entry_count, 0u);
}

// An error answer, a text that is no number, or an HTTP failure: the counts are gone all the
// same and nothing is retried.
TEST_F(Upload, FailuresLoseThePeriod) {
    start();
    struct Case {
        const char *answer;
        int status;
        const char *error;  // a prefix
        size_t posts;
    } cases[] = {
        {"1", 0, "ipstats server returned error: 1", 1},
        {"no", 0, "failed to parse ipstats server response (", 1},
        {"", 500, "", 1},
    };
    for (const Case &c : cases) {
        clear("sigtrack/ipstats");
        server()->answer("sigtrack/ipstats", c.answer, c.status);
        add(0x0A000001);
        std::string error;
        EXPECT_NE(run(false, &error), 0) << c.answer;
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        EXPECT_EQ(stored("sigtrack/ipstats").size(), c.posts) << c.answer;
        EXPECT_EQ(s_->ipstats->tables[1].entry_count, 0u) << c.answer;
    }
}

TEST_F(Upload, NothingWrittenNothingSent) {
    start();
    EXPECT_EQ(run(false), 0);
    EXPECT_TRUE(stored("sigtrack/ipstats").empty());
    EXPECT_EQ(ipstats_report_serial(s_->ipstats), 1u);
}

// More than 100 records re-estimate the record length and the encoding ratio.
TEST_F(Upload, EstimatesFollowTheLastReport) {
    start();
    for (uint32_t a = 1; a <= 150; ++a) add(0x0A000000 + a);
    ASSERT_EQ(run(false), 0);
    EXPECT_EQ(s_->ipstats->average_record_length,
              static_cast<uint32_t>(std::string("3|0a000001|1|1|2|2\n").size()));
    EXPECT_GT(s_->ipstats->encoding_ratio, 0.0);
    EXPECT_NE(s_->ipstats->encoding_ratio, 0.6);
}

// The protected report, IP-statistics upload and settings request go with Digest to their
// protected paths.
TEST_F(Upload, ProtectedTwins) {
    start();
    protect();
    ASSERT_EQ(sigtrack_settings_download(s_), 0);
    EXPECT_EQ(stored("protected/sigtrack/update").size(), 1u);
    EXPECT_TRUE(stored("sigtrack/update").empty());

    add(0x0A000001);
    ASSERT_EQ(run(true), 0);
    EXPECT_EQ(stored("protected/sigtrack/ipstats").size(), 1u);

    sigtrack_item item{const_cast<char *>("t=1 a=x:10\n"), 0, 0, 0};
    ASSERT_EQ(report_part_append(s_->report, &item), 0);
    ++s_->report->selected;
    ASSERT_EQ(sigtrack_report_close(s_, true), 0);
    EXPECT_EQ(stored("protected/sigtrack/report").size(), 1u);
    EXPECT_TRUE(stored("sigtrack/report").empty());
    for (const char *path :
         {"/protected/sigtrack/update", "/protected/sigtrack/ipstats", "/protected/sigtrack/report"}) {
        std::vector<std::string> lines = server()->lines_for(path);
        ASSERT_FALSE(lines.empty()) << path;
        EXPECT_NE(lines.back().find(" 200 "), std::string::npos) << lines.back();
        EXPECT_NE(lines.back().find("\"Digest username=\\\"joe\\\""), std::string::npos) << lines.back();
    }
}

}  // namespace
