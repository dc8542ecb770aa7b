/*
 * Gives tests a tracking module that talks to a local HTTP server, and the means to script the
 * server's answers and read back what it received. The server lives for a whole test suite, while
 * module, settings and session are set up anew by each call of start() and taken down in
 * TearDown(). A test calls start() first, since the other helpers rely on the state pointer and
 * port it fills in. Lines enter through push(), and results are read from the stored requests, the
 * counters and the log.
 */
#pragma once
// The tracking module against the stand-in tracking service on loopback: one server for the
// test program, the module set up over it with the tracking host pointing at it, and helpers
// for the settings answer, the stored requests and the request log.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "reporting/statistics/stats_period.h"
#include "reporting/tracking/ipstats.h"
#include "reporting/tracking/sigtrack.h"
#include "reporting/tracking/sigtrack_report.h"
#include "reporting/tracking/sigtrack_settings.h"
#include "tests/net/stand_in.h"
#include "tests/reporting/tracking/sigtrack_support.h"

namespace sigtrack_test {

// The static of an inline function is one object for the whole program, so every source file that
// includes this header sees the same pointer. It is null before the suite's set-up and after its
// tear-down.
inline stand_in::Server *&server() {
    static stand_in::Server *s = nullptr;
    return s;
}
inline bool &server_available() {
    static bool available = false;
    return available;
}

// The settings the service answers: name=value pairs joined by "&"; a name mapped to "<none>"
// is left out.
using Settings = std::map<std::string, std::string>;

inline Settings default_settings() {
    return {{"enable_sigtrack", "1"},
            {"enable_ipstats", "1"},
            {"interval_between_updates_seconds", "3600"},
            {"max_post_size_bytes", "100000"},
            {"interval_between_reports_seconds", "3600"},
            {"max_header_count_per_report", "50000"},
            {"rules_id", "41"},
            {"interval_between_ipstats_reports_seconds", "600"},
            {"min_ip_frequency", "1"},
            {"reset_now", "0"},
            {"include_legit", "1"},
            {"include_spam", "1"}};
}

inline std::string settings_text(const Settings &settings) {
    std::string out;
    for (const auto &[name, value] : settings) {
        if (value == "<none>") continue;
        // Tests the output and not the position, so a left-out first setting leaves no "&" at the
        // start.
        if (!out.empty()) out += "&";
        out += name + "=" + value;
    }
    return out;
}

// A field of a request text "a=1&b=2".
inline std::string field(const std::string &text, const std::string &name) {
    // The added "&" lets the first field match like the others and keeps "b" from matching inside
    // "ab=". It also shifts offsets by one, so the position found is that of the name in the
    // unprefixed text: for b in "a=1&b=2" it is 4, and the value starts at 4 + 1 + 1 = 6.
    size_t at = ("&" + text).find("&" + name + "=");
    if (at == std::string::npos) return "<missing>";
    at += name.size() + 1;
    // For the last field find() returns npos; the length is then far too large and substr cuts it
    // at the end of the text.
    return text.substr(at, text.find('&', at) - at);
}

class ServiceTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        server() = new stand_in::Server;
        server_available() = server()->start() && stand_in::tracking_report_script(*server());
    }
    static void TearDownTestSuite() {
        server()->stop();
        delete server();
        server() = nullptr;
    }
    // Extra keys are user settings committed before the module is set up.
    void start(const std::vector<std::pair<const char *, const char *>> &extra = {}) {
        // The skip leaves only start(), not the test that called it; started_ stays false, which
        // makes TearDown() return at once.
        if (!server_available()) GTEST_SKIP() << stand_in::skip_text();
        ASSERT_EQ(deploy_keys_load(nullptr), 0);
        ASSERT_TRUE(sigstore_init());
        port_ = std::to_string(server()->plain);
        var_ = server()->dir + "/var";
        mkdir(var_.c_str(), 0755);
        // The list holds bare pointers, so the port and directory texts are members that outlive
        // it.
        std::vector<std::pair<const char *, const char *>> keys = {
            {"micro-update port", port_.c_str()}, {"enable ssl", "0"},
            {"micro-update timeout", "10"},       {"enable fingerprint tracking", "1"},
            {"enable ip statistics", "1"},        {"customer id", "tracking@example.com"},
            {"var directory", var_.c_str()}};
        keys.insert(keys.end(), extra.begin(), extra.end());
        sigtrack_test::start(keys);
        set("tracking hostname", "127.0.0.1");
        config_ = cfg_current();
        ASSERT_NE(config_, nullptr);
        s_ = sigtrack_state_get();
        ASSERT_TRUE(s_->set_up.load());
        // Set only after the assertions above have passed, because TearDown() dereferences s_ when
        // it is true.
        started_ = true;
        // The server keeps requests as files and outlives the single test, so those of an earlier
        // test would be counted in this one.
        for (const char *path :
             {"sigtrack/update", "sigtrack/report", "sigtrack/ipstats", "protected/sigtrack/update",
              "protected/sigtrack/report", "protected/sigtrack/ipstats"})
            clear(path);
        server()->answer("sigtrack/report", "0");
        server()->answer("sigtrack/ipstats", "0");
        answer(default_settings());
        stats_accounting_start();
    }
    void TearDown() override {
        if (!started_) return;
        stats_accounting_stop();
        // Either null or the copies strdup made in protect(). The session is emptied before the
        // module stops, so that nothing there finds the freed pointers.
        free(s_->session.user);
        free(s_->session.password);
        s_->session = update_session{};
        sigtrack_test::stop();
    }
    // A key of any source (override, so user settings cannot hide it); the pin is refreshed.
    void set(const char *key, const char *value) {
        ASSERT_EQ(cfe_test::commit_one(CFE_SRC_OVERRIDE, key, value).result, CFE_OK) << key;
        cfg_pin_refresh();
        // The refresh can make another table the current one, so the pointer is fetched again.
        config_ = cfg_current();
    }
    // Protected targets on the plain port with Digest, and the session's credentials.
    void protect() {
        set("enable protected upload", "1");
        set("protected upload fallback", "0");
        for (const char *k : {"sigtrack hostname protected", "ipstats hostname protected"})
            set(k, "127.0.0.1");
        for (const char *k : {"sigtrack port protected", "ipstats port protected"}) set(k, port_.c_str());
        set("sigtrack update path protected", "protected/sigtrack/update");
        set("sigtrack path protected", "protected/sigtrack/report");
        set("ipstats path protected", "protected/sigtrack/ipstats");
        s_->session.user = strdup("joe");
        s_->session.password = strdup("pw");
    }
    static void answer(const Settings &settings) {
        server()->answer("sigtrack/update", settings_text(settings));
    }
    static void clear(const std::string &path) {
        std::string name;
        // "sigtrack/update" becomes the file prefix "sigtrack_update.". The star stands outside
        // the quotes so that the shell expands it, and the dot keeps longer names with the same
        // beginning out of the match.
        for (char c : path) name += c == '/' ? '_' : c;
        stand_in::run("rm -f '" + server()->dir + "/store/" + name + ".'*");
    }
    static std::vector<stand_in::Server::Stored> stored(const std::string &path) {
        return server()->stored(path);
    }
    // Waits up to ten seconds for count stored requests of the path.
    static std::vector<stand_in::Server::Stored> wait_stored(const std::string &path, size_t count) {
        std::vector<stand_in::Server::Stored> out;
        // 200 rounds of 50 ms make the ten seconds. On a timeout the last, shorter list is
        // returned, so the caller has to check its size.
        for (int i = 0; i < 200 && (out = stored(path)).size() < count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return out;
    }
    static int32_t counter(uint32_t number) {
        // Folds first, so that the period read next includes what has been counted up to now. The
        // result is -1 if there is no period, and the read is ended in that case too.
        stats_period_fold();
        const stats_period *p = stats_period_read_begin();
        int32_t v = p ? p->api_counters[number] : -1;
        stats_period_read_end();
        return v;
    }
    static size_t count(int code) { return cfe_test::lines_with_code(code).size(); }
    // Pushes a line straight into the input queue.
    void push(const std::string &line, uint32_t category = 0, uint8_t positive = 0, uint32_t recipients = 0) {
        // The item takes a writable char pointer, which the const argument cannot give.
        std::string text = line;
        sigtrack_item item{text.data(), category, positive, recipients};
        vq_mutex_lock(&s_->input_lock);
        ASSERT_EQ(
            vq_ringq_push(s_->input_queue, &item, text.size() + SIGTRACK_ITEM_HEADER, sigtrack_item_pack), 0);
        vq_mutex_unlock(&s_->input_lock);
    }
    uint32_t queued() {
        vq_mutex_lock(&s_->input_lock);
        const uint32_t n = s_->input_queue->count;
        vq_mutex_unlock(&s_->input_lock);
        return n;
    }

    const cfg_table_t *config_ = nullptr;
    std::string port_;
    std::string var_;
    sigtrack_state *s_ = nullptr;
    bool started_ = false;
};

}  // namespace sigtrack_test
