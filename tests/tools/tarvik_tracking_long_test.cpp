// Fingerprint tracking through the program: score --start-checks brings the tracking thread up
// through hotstuff_loader's init, the stand-in tracking service answers its settings, and within
// --hold the thread sends one report part and one IP-statistics upload. Waits about 25 seconds
// by nature (the service's shortest report interval is 20 s): labelled "long".
#include <sys/stat.h>

#include <algorithm>
#include <sstream>

#include "tests/net/stand_in.h"
#include "tests/tools/tarvik_runner.h"

using namespace tarvik_test;

namespace {

// The test's own tracking key, so the test can read what the service received.
const std::string k_tracking_key = "5be3c0a17d2e4f6b8c9d0e1f2a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d";

std::string field(const std::string &text, const std::string &name) {
    size_t at = ("&" + text).find("&" + name + "=");
    if (at == std::string::npos) return "<missing>";
    at += name.size() + 1;
    return text.substr(at, text.find('&', at) - at);
}

// block_codec.py (the independent block reader) over a received part.
std::string decode(const std::string &dir, const std::string &payload) {
    const std::string in = dir + "/part.in", out = dir + "/part.out";
    std::ofstream(in, std::ios::binary) << payload;
    const std::string cmd = "python3 " + quote(std::string(TARVIK_TEST_DATA_DIR) + "/updates/data/block_codec.py") +
                            " decode " + k_tracking_key + " < " + quote(in) + " > " + quote(out);
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return stand_in::slurp(out);
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The a= tokens of a line, sorted.
std::vector<std::string> tokens(const std::string &line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string word; in >> word;)
        if (word.rfind("a=", 0) == 0) out.push_back(word);
    std::sort(out.begin(), out.end());
    return out;
}

class TarvikTracking : public Tarvik {
  protected:
    static void SetUpTestSuite() {
        server_ = new stand_in::Server;
        available_ = server_->start() && stand_in::tracking_report_script(*server_);
    }
    static void TearDownTestSuite() {
        server_->stop();
        delete server_;
        server_ = nullptr;
    }
    static inline stand_in::Server *server_ = nullptr;
    static inline bool available_ = false;
};

TEST_F(TarvikTracking, SettingsReportAndIpStatisticsReachTheService) {
    if (!available_) GTEST_SKIP() << stand_in::skip_text();
    server_->answer("sigtrack/update",
                    "enable_sigtrack=1&enable_ipstats=1&interval_between_updates_seconds=3600&"
                    "max_post_size_bytes=100000&interval_between_reports_seconds=20&"
                    "max_header_count_per_report=1000&rules_id=41&interval_between_ipstats_reports_seconds=20&"
                    "min_ip_frequency=1&reset_now=0&include_legit=1&include_spam=1");
    server_->answer("sigtrack/report", "0");
    server_->answer("sigtrack/ipstats", "0");
    // Read-only mode switches tracking off, so the loader runs with nothing to download (its
    // host is loopback, micro-updates off); tracking and IP statistics go to the stand-in.
    const std::string etc = dir_ + "/etc";
    for (const std::string &d : {etc, etc + "/micro_updates", dir_ + "/var"}) ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
    write("etc/tarvik.cfg", "enable read-only = no\nenable micro-updates = no\nenable ssl = no\n"
                            "enable quickstart = no\nenable complete cache = no\nreport statistics = no\n"
                            "enable ip statistics = yes\nenable fingerprint tracking = yes\n"
                            "micro-update hostname = 127.0.0.1\nmicro-update port = " +
                                std::to_string(server_->plain) +
                                "\nmicro-update timeout = 10\ncustomer id = tracking@example.com\n");
    write("etc/tarvik.keys", "tracking = " + k_tracking_key + "\n");
    const std::string cert = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                             "-subj '/CN=Velquin Root' -keyout /dev/null -out " +
                             quote(etc + "/vq_cert.pem") + " 2>/dev/null";
    ASSERT_EQ(std::system(cert.c_str()), 0);
    // A message scored before the thread has taken the service's settings is not tracked: the
    // samples wait for them, however long that takes, then two seconds more, as the report's
    // quota grows with the time since its period began (at the settings). The report follows the
    // settings by the report interval, within the hold.
    std::vector<std::string> samples;
    for (const char *name : {"01-plain", "02-attachment", "03-html-links", "04-encoded-subject", "05-envelope"})
        samples.push_back(k_samples + "/" + name + ".eml");
    Result r = run_once_logged({"--lib", k_test_library, "--config-dir", etc, "--state-dir", dir_ + "/var",
                                "--log-level", "6", "--hold", "25", "score", "--start-checks", "--wait-before",
                                "2"},
                               samples, "Successful fingerprint tracking update download.",
                               {"TARVIK_TEST_OVERRIDE=tracking hostname=127.0.0.1;report upload jitter=0"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("override "), std::string::npos) << r.err;

    const auto updates = server_->stored("sigtrack/update");
    ASSERT_EQ(updates.size(), 1u) << r.err;
    const std::string &request = updates[0].decoded;
    EXPECT_EQ(field(request, "protocol_version"), "3.0") << request;
    EXPECT_EQ(field(request, "customer_id"), "tracking@example.com") << request;
    EXPECT_EQ(field(request, "installation_id").size(), 16u) << request;
    EXPECT_NE(field(request, "host_id"), "<missing>") << request;

    const auto reports = server_->stored("sigtrack/report");
    ASSERT_EQ(reports.size(), 1u) << r.err;
    EXPECT_EQ(field(reports[0].headers, "rules_id"), "41");
    // The oracle: each sample's analysis header from a plain run, its a= tokens in any order.
    Result plain = run({"--lib", k_test_library, "score", k_samples});
    ASSERT_EQ(plain.status, 0) << plain.err;
    std::vector<std::vector<std::string>> want;
    for (const std::string &l : lines_of(plain.out))
        if (l.rfind("  header ", 0) == 0) want.push_back(tokens(l));
    ASSERT_EQ(want.size(), 5u) << plain.out;
    const std::vector<std::string> lines = lines_of(decode(dir_, reports[0].payload));
    ASSERT_EQ(lines.size(), want.size()) << decode(dir_, reports[0].payload);
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].rfind("t=", 0), 0u) << lines[i];
        EXPECT_NE(lines[i].find(" c=1 sm=1 "), std::string::npos) << lines[i];
        EXPECT_EQ(tokens(lines[i]), want[i]) << lines[i];
    }
    // The envelope sample's client address: its IP-signature token and its IP-statistics record.
    EXPECT_NE(std::find_if(want[4].begin(), want[4].end(),
                           [](const std::string &t) { return t.size() > 4 && t.ends_with(":117"); }),
              want[4].end());

    const auto ipstats = server_->stored("sigtrack/ipstats");
    ASSERT_EQ(ipstats.size(), 1u) << r.err;
    EXPECT_EQ(field(ipstats[0].headers, "rules_id"), "41");
    // 198.51.100.23, seen once.
    EXPECT_NE(("\n" + decode(dir_, ipstats[0].payload)).find("\n3|c6336417|1|"), std::string::npos)
        << decode(dir_, ipstats[0].payload);
    EXPECT_NE(r.err.find("IP Statistics report sent (srl=1)."), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Fingerprint tracking report sent (srl=1, selected=5, dropped=0)."), std::string::npos)
        << r.err;
}

}  // namespace
