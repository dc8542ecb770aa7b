// The HTTP transfer layer against the stand-in server on loopback: the result table plain and
// over TLS, time-outs, aborted writes, redirects and their limits, the proxy's refusals, and
// the request headers as the server's log shows them.
#include "net/http_transfer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/cfe_startup.h"
#include "config/cfg_pin.h"
#include "host/host_boot.h"
#include "tests/config/cfe_support.h"
#include "tests/net/stand_in.h"

using namespace cfe_test;

namespace {

// Created once per suite in SetUpTestSuite and deleted in TearDownTestSuite, so every test talks
// to the same running server and its log keeps growing from test to test.
stand_in::Server *g_server = nullptr;
// Holds the result of start(). When it is false, SetUp skips before it initialises the
// configuration, and TearDown has to return early for the same reason.
bool g_available = false;

// Reports the full byte count so that the transfer goes on. The explicit length in append keeps
// zero bytes in the body.
size_t collect(char *data, size_t size, size_t count, void *user) {
    static_cast<std::string *>(user)->append(data, size * count);
    return size * count;
}

// Returns fewer bytes than it was offered, which is how a libcurl-style write callback aborts a
// transfer.
size_t refuse(char *, size_t, size_t, void *) {
    return 0;
}

class HttpTransfer : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        g_server = new stand_in::Server;
        g_available = g_server->start();
    }
    static void TearDownTestSuite() {
        g_server->stop();
        delete g_server;
        g_server = nullptr;
    }
    void SetUp() override {
        // GTEST_SKIP leaves SetUp at once and the test body does not run, but GoogleTest still
        // calls TearDown.
        if (!g_available) GTEST_SKIP() << stand_in::skip_text();
        // The configuration directory holds the stand-in's root as the CA file.
        config_dir_ = g_server->dir + "/etc";
        // The directory is shared by the whole suite, so from the second test on this call finds
        // it already there and the files in it are written again.
        mkdir(config_dir_.c_str(), 0755);
        stand_in::write_file(config_dir_ + "/vq_cert.pem", stand_in::slurp(g_server->ca_file()));
        // Capture starts before cfe_init, so messages logged during initialisation are caught as
        // well.
        capture_logs();
        ASSERT_EQ(cfe_init(config_dir_.c_str()), 0);
        cfe_load_defaults();
        // The pin is taken before cfg_current, and config_ is used only while the pin is held.
        // Tests that call cfg_pin_refresh do not touch config_ afterwards, as it was fetched
        // before the refresh.
        cfg_pin_enter();
        config_ = cfg_current();
        ASSERT_NE(config_, nullptr);
    }
    void TearDown() override {
        if (!g_available) return;
        // Undoes SetUp in reverse order: pin, configuration, log capture.
        cfg_pin_leave();
        cfe_shutdown();
        stop_capture();
    }
    // Builds a transfer with customer id "none", which is why the agent strings expected below end
    // in "-none". The credentials flag is 1 only when credentials are given. The check is an
    // EXPECT because an ASSERT cannot be used in a function that returns a value.
    static http_transfer *make(uint32_t redirects = 4, uint32_t total = 20, const char *proxy = nullptr,
                               uint16_t proxy_port = 0, const char *proxy_credentials = nullptr) {
        http_transfer *t = nullptr;
        EXPECT_EQ(http_transfer_new(&t, nullptr, proxy, proxy_port, proxy_credentials ? 1 : 0, proxy_credentials,
                                    version_manifest(), "none", 5, total, redirects),
                  0);
        return t;
    }
    // Outcome of one request. In these tests rc is 0 for success, 2 for a 401, 403 or 407, 1 for
    // other failures and 28 for a time-out; code is the HTTP status, or 9999 after a time-out.
    struct Got {
        int rc;
        int code;
        std::string error;
        std::string body;
    };
    static Got get(http_transfer *t, uint16_t port, const std::string &path, bool tls = false, bool cache = false,
                   const char *user = nullptr, const char *password = nullptr) {
        Got g{};
        char error[512] = "";
        g.rc = http_request(t, tls ? "localhost" : "127.0.0.1", port, path.c_str(), user, password, nullptr, 0, false,
                            nullptr, nullptr, collect, &g.body, error, sizeof error, &g.code, tls, cache, false);
        g.error = error;
        return g;
    }
    std::string config_dir_;
    // Borrowed from cfg_current, not owned. Tests write to it directly to change settings between
    // two requests.
    cfg_table_t *config_ = nullptr;
};

TEST_F(HttpTransfer, ResultTablePlainAndOverTls) {
    http_transfer *t = make();
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "tls" : "plain");
        uint16_t port = tls ? g_server->tls : g_server->plain;
        // Needed only for the 404 row, whose error text carries the whole URL.
        std::string base = std::string(tls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port) + "/";
        Got ok = get(t, port, "files/hello.txt", tls);
        EXPECT_EQ(ok.rc, 0) << ok.error;
        EXPECT_EQ(ok.code, 200);
        EXPECT_EQ(ok.body, "hello from the stand-in\n");
        // Set straight on the curl handle, where it stays for later requests until it is cleared
        // below. Both ends of the range count, so 0-4 asks for five bytes: "hello".
        curl_easy_setopt(t->curl, CURLOPT_RANGE, "0-4");
        Got part = get(t, port, "files/hello.txt", tls);
        curl_easy_setopt(t->curl, CURLOPT_RANGE, nullptr);
        EXPECT_EQ(part.rc, 0);
        EXPECT_EQ(part.code, 206);
        EXPECT_EQ(part.body, "hello");
        struct Row {
            const char *path;
            int rc, code;
            std::string error;
        };
        // 401 and 403 give rc 2, the others rc 1. 410 stands for a status without a text of its
        // own and falls through to the generic message with the number in it.
        const Row rows[] = {
            {"status/401", 2, 401, "authentication failed"},
            {"status/403", 2, 403, "authorization denied"},
            {"status/404", 1, 404, "file not found: " + base + "status/404"},
            {"status/503", 1, 503, "service unavailable"},
            {"status/410", 1, 410, "unexpected download failure - http code:410"},
        };
        for (const Row &r : rows) {
            Got g = get(t, port, r.path, tls);
            EXPECT_EQ(g.rc, r.rc) << r.path;
            EXPECT_EQ(g.code, r.code) << r.path;
            EXPECT_EQ(g.error, r.error) << r.path;
        }
    }
    http_transfer_free(t);
}

TEST_F(HttpTransfer, SilentPeerTimesOutAndAnAbortedWriteFails) {
    stand_in::Silent silent;
    // A total time-out of 2 instead of the default 20 keeps both time-out cases short.
    http_transfer *t = make(4, 2);
    Got g = get(t, silent.port, "x");
    // 28 is libcurl's CURLE_OPERATION_TIMEDOUT, handed through as the result.
    EXPECT_EQ(g.rc, 28);
    EXPECT_EQ(g.code, 9999);
    // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
    // message is left open.
    EXPECT_EQ(g.error.rfind("download failure for [http://127.0.0.1:" + std::to_string(silent.port) + "/x", 0), 0u)
        << g.error;
    // Data that trickles in past the total time-out: the peer is named in the text.
    Got slow = get(t, g_server->plain, "slow/large.bin");
    EXPECT_EQ(slow.rc, 28);
    EXPECT_EQ(slow.code, 9999);
    EXPECT_EQ(slow.error.rfind("download failure for [http://127.0.0.1:" + std::to_string(g_server->plain) +
                                   "/slow/large.bin - 127.0.0.1]--(",
                               0),
              0u)
        << slow.error;
    // Some bytes did arrive, so the time-out struck in the middle of the body, and yet the code
    // above is 9999 and not the server's status.
    EXPECT_FALSE(slow.body.empty());
    // Raises the limit on the same handle, so that the next request can fail only through its
    // callback and not through the short time-out.
    ASSERT_EQ(http_set_timeouts(t, 5, 20), 0);
    EXPECT_EQ(http_set_timeouts(nullptr, 5, 20), 1);
    char error[512] = "";
    int code = 0;
    // Calls http_request directly because get() always passes collect.
    int rc = http_request(t, "127.0.0.1", g_server->plain, "files/hello.txt", nullptr, nullptr, nullptr, 0, false,
                          nullptr, nullptr, refuse, nullptr, error, sizeof error, &code, false, false, false);
    EXPECT_EQ(rc, 1);
    // The status line came in before the callback refused the body, so the real code is kept here,
    // unlike after a time-out.
    EXPECT_EQ(code, 200);
    EXPECT_EQ(std::string(error).rfind("download failure for [", 0), 0u) << error;
    http_transfer_free(t);
}

TEST_F(HttpTransfer, RedirectLimitsAndNoWayBackFromTls) {
    // With a limit of 0 the 302 is itself the final answer and is reported like any other
    // unexpected status.
    http_transfer *none = make(0);
    Got stopped = get(none, g_server->plain, "redirect");
    EXPECT_EQ(stopped.rc, 1);
    EXPECT_EQ(stopped.code, 302);
    EXPECT_EQ(stopped.error, "unexpected download failure - http code:302");
    http_transfer_free(none);
    http_transfer *four = make(4);
    Got followed = get(four, g_server->plain, "redirect");
    EXPECT_EQ(followed.rc, 0) << followed.error;
    EXPECT_EQ(followed.body, "hello from the stand-in\n");
    // The TLS host redirects to plain http: refused.
    Got downgraded = get(four, g_server->tls, "redirect", true);
    EXPECT_EQ(downgraded.rc, 1);
    // An empty body shows that nothing from the plain http target reached the callback.
    EXPECT_TRUE(downgraded.body.empty());
    http_transfer_free(four);
}

TEST_F(HttpTransfer, ProxyRefusalsPlainAndOnConnect) {
    http_transfer *anonymous = make(4, 20, "127.0.0.1", g_server->proxy);
    Got plain = get(anonymous, g_server->plain, "files/hello.txt");
    EXPECT_EQ(plain.rc, 2);
    EXPECT_EQ(plain.code, 407);
    EXPECT_EQ(plain.error, "proxy authentication failed");
    // For TLS the proxy answers 407 to the CONNECT, before any tunnel to the server exists. The
    // caller must still see the same rc, code and text as for the plain request.
    Got tunnel = get(anonymous, g_server->tls, "files/hello.txt", true);
    EXPECT_EQ(tunnel.rc, 2);
    EXPECT_EQ(tunnel.code, 407);
    EXPECT_EQ(tunnel.error, "proxy authentication failed");
    http_transfer_free(anonymous);
    http_transfer *known = make(4, 20, "127.0.0.1", g_server->proxy, "joe:secret");
    Got through = get(known, g_server->tls, "files/hello.txt", true);
    EXPECT_EQ(through.rc, 0) << through.error;
    EXPECT_EQ(through.body, "hello from the stand-in\n");
    http_transfer_free(known);
    // "secret" is the password half of the credentials above; it must not turn up in the captured
    // log.
    EXPECT_FALSE(any_log_contains("secret"));
}

// Sends all requests first, each with its own case number in the query, and then looks up the
// server's log line for each number. The configuration is changed in between, so the order of the
// requests matters.
TEST_F(HttpTransfer, RequestHeadersAsTheServerSawThem) {
    http_transfer *t = make();
    // Max age 5 (the default): no header without the cache-control flag, max-age with it.
    get(t, g_server->plain, "files/hello.txt?case=1");
    get(t, g_server->plain, "files/hello.txt?case=2", false, true);
    // A max age of -1 turns the header off: case 4 sets the cache-control flag and still expects
    // none.
    config_->cache_control_max_age = -1;
    config_->pragma_no_cache = 1;
    get(t, g_server->plain, "files/hello.txt?case=3");
    config_->pragma_no_cache = 0;
    get(t, g_server->plain, "files/hello.txt?case=4", false, true);
    // Digest only with both user and password.
    Got digest = get(t, g_server->plain, "digest/hello.txt?case=5", false, false, "joe", "pw");
    EXPECT_EQ(digest.rc, 0) << digest.error;
    // Without a password no Digest answer is sent, so the server's 401 stands and gives rc 2.
    Got half = get(t, g_server->plain, "digest/hello.txt?case=6", false, false, "joe", nullptr);
    EXPECT_EQ(half.rc, 2);
    // A multipart post without an Expect header.
    config_->pragma_no_cache = 1;
    // Sizes are given explicitly because the payload has a zero byte in third place; strlen would
    // report 2 instead of 4.
    const http_form_part parts[] = {{"headers", "a: b\n", "text/plain", 5},
                                    {"payload", "\x1f\x9d\x00z", "application/x-compress", 4}};
    std::string echoed;
    char error[512] = "";
    int code = 0;
    EXPECT_EQ(http_post_form(t, "127.0.0.1", g_server->plain, "post.cgi?case=7", nullptr, nullptr, 2, parts, collect,
                             &echoed, error, sizeof error, &code, false),
              0)
        << error;
    http_transfer_free(t);

    auto line = [](const std::string &which) {
        auto lines = g_server->lines_for("/files/hello.txt?case=" + which);
        if (lines.empty()) lines = g_server->lines_for("/digest/hello.txt?case=" + which);
        if (lines.empty()) lines = g_server->lines_for("/post.cgi?case=" + which);
        return lines.empty() ? std::string("<none>") : lines.back();
    };
    std::string agent = std::string("\"") + version_manifest() + "-none\"";
    // The quoted fields after the agent hold request header values, with "-" for a header that was
    // not sent.
    EXPECT_NE(line("1").find(agent + " \"-\" \"-\" \"-\" \"-\" \"-\" \""), std::string::npos) << line("1");
    EXPECT_NE(line("1").find("gzip"), std::string::npos) << line("1");
    EXPECT_NE(line("2").find(" \"max-age=5\" \"-\" "), std::string::npos) << line("2");
    EXPECT_NE(line("3").find(" \"-\" \"no-cache\" "), std::string::npos) << line("3");
    EXPECT_NE(line("4").find(agent + " \"-\" \"-\" \"-\" \"-\""), std::string::npos) << line("4");
    EXPECT_NE(line("5").find("200 "), std::string::npos) << line("5");
    // The log escapes quotes inside a header value, hence the backslashes in the expected text.
    EXPECT_NE(line("5").find("\"Digest username=\\\"joe\\\""), std::string::npos) << line("5");
    EXPECT_NE(line("6").find("401 "), std::string::npos) << line("6");
    EXPECT_EQ(line("6").find("Digest"), std::string::npos) << line("6");
    EXPECT_NE(line("7").find("POST /post.cgi?case=7 200 "), std::string::npos) << line("7");
    EXPECT_NE(line("7").find(" \"no-cache\" \"-\" "), std::string::npos) << line("7");
    EXPECT_NE(echoed.find("type=multipart/form-data"), std::string::npos) << echoed;
    EXPECT_NE(echoed.find("name=\"headers\"\r\nContent-Type: text/plain\r\n\r\na: b\n"), std::string::npos) << echoed;
    // The length of 4 keeps the zero byte and the "z" after it in the expected text; without it
    // the string would end after two bytes.
    const std::string payload = std::string("name=\"payload\"\r\nContent-Type: application/x-compress\r\n\r\n") +
                                std::string("\x1f\x9d\x00z", 4);
    EXPECT_NE(echoed.find(payload), std::string::npos) << echoed;
}

TEST_F(HttpTransfer, PairSendsNoAcceptEncodingOnItsSecondTransfer) {
    http_transfer_pair *pair = nullptr;
    ASSERT_EQ(http_transfer_pair_new(&pair, nullptr, nullptr, 0, 0, nullptr, version_manifest(), "cust-7", 5, 20, 4), 0);
    std::string body;
    char error[512] = "";
    int code = 0;
    // The checksum call takes no TLS argument, so the setting is switched off before the plain
    // port is used.
    config_->enable_ssl = 0;
    EXPECT_EQ(http_pair_get_checksum(pair, "127.0.0.1", g_server->plain, "files/hello.txt?case=first", nullptr,
                                     nullptr, nullptr, nullptr, collect, &body, error, sizeof error, &code),
              0);
    EXPECT_EQ(http_pair_get_file(pair, "127.0.0.1", g_server->plain, "files/hello.txt?case=second", nullptr, nullptr,
                                 collect, &body, error, sizeof error, &code, false, false),
              0);
    http_transfer_pair_free(pair);
    auto first = g_server->lines_for("/files/hello.txt?case=first");
    auto second = g_server->lines_for("/files/hello.txt?case=second");
    // Must hold before first[0] and second[0] are read, and also shows that each call made exactly
    // one request.
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(first[0].find(version_manifest() + std::string("-cust-7")), std::string::npos) << first[0];
    EXPECT_NE(first[0].find("gzip"), std::string::npos) << first[0];
    // Cuts out what follows the last space, the final field of the line. It must be "-" here,
    // while the first transfer's line contains gzip.
    EXPECT_EQ(second[0].substr(second[0].rfind(' ') + 1), "\"-\"") << second[0];
}

TEST_F(HttpTransfer, NtlmWinsOverBasicThroughSquid) {
    stand_in::Squid squid;
    if (!squid.start()) {
        squid.stop();
        GTEST_SKIP() << stand_in::skip_text();
    }
    std::string proxy = "127.0.0.1:" + std::to_string(squid.port);
    ASSERT_EQ(commit_one(CFE_SRC_USER, "http proxy", proxy.c_str()).result, 0);
    ASSERT_EQ(commit_one(CFE_SRC_USER, "http proxy basic auth", "joe:basicpw").result, 0);
    // The commits come first and the pin is refreshed after them, so that the default transfer is
    // built from the new values.
    cfg_pin_refresh();
    http_transfer *basic = nullptr;
    ASSERT_TRUE(http_transfer_new_default(&basic));
    Got refused = get(basic, g_server->plain, "files/hello.txt?proxy=basic");
    EXPECT_EQ(refused.rc, 2);
    EXPECT_EQ(refused.code, 407);
    http_transfer_free(basic);
    // The Basic credentials stay committed. As they were just refused with 407, success now shows
    // that the NTLM ones were used.
    ASSERT_EQ(commit_one(CFE_SRC_USER, "http proxy ntlm auth", "dom:joe:ntlmpw").result, 0);
    cfg_pin_refresh();
    http_transfer *ntlm = nullptr;
    ASSERT_TRUE(http_transfer_new_default(&ntlm));
    Got through = get(ntlm, g_server->plain, "files/hello.txt?proxy=ntlm");
    EXPECT_EQ(through.rc, 0) << through.error;
    EXPECT_EQ(through.body, "hello from the stand-in\n");
    http_transfer_free(ntlm);
    squid.stop();
    EXPECT_FALSE(any_log_contains("ntlmpw"));
    EXPECT_FALSE(any_log_contains("basicpw"));
}

TEST_F(HttpTransfer, TransfersNeedAVersionAndACustomerId) {
    http_transfer *t = nullptr;
    EXPECT_EQ(http_transfer_new(&t, nullptr, nullptr, 0, 0, nullptr, version_manifest(), nullptr, 5, 5, 4), 1);
    // A refused creation leaves the caller's pointer null.
    EXPECT_EQ(t, nullptr);
    EXPECT_TRUE(logged(HOST_LOG_ERR, 2255, "version or customer id not set"));
    EXPECT_EQ(http_transfer_new(&t, nullptr, nullptr, 0, 0, nullptr, nullptr, "none", 5, 5, 4), 1);
    // From the configuration: the manifest, "-" and the customer id.
    ASSERT_TRUE(http_transfer_new_default(&t));
    // Contents are compared, not pointers; "none" is the customer id that the loaded defaults
    // supply.
    EXPECT_EQ(std::string(t->user_agent), std::string(version_manifest()) + "-none");
    EXPECT_EQ(t->proxy, nullptr);
    http_transfer_free(t);
    // NTLM proxy credentials win over Basic ones.
    ASSERT_EQ(commit_one(CFE_SRC_USER, "http proxy", "127.0.0.1:3128").result, 0);
    ASSERT_EQ(commit_one(CFE_SRC_USER, "http proxy basic auth", "joe:basic").result, 0);
    cfg_pin_refresh();
    ASSERT_TRUE(http_transfer_new_default(&t));
    // No request is sent in this test, so nothing needs to listen on this port; only the fields of
    // the new transfer are read.
    EXPECT_STREQ(t->proxy, "127.0.0.1:3128");
    EXPECT_STREQ(t->proxy_credentials, "joe:basic");
    http_transfer_free(t);
    ASSERT_EQ(commit_one(CFE_SRC_USER, "http proxy ntlm auth", "dom:joe:ntlm").result, 0);
    cfg_pin_refresh();
    ASSERT_TRUE(http_transfer_new_default(&t));
    // The first colon becomes a slash: "dom:joe:ntlm" turns into "dom/joe:ntlm", the
    // domain/user:password form that libcurl accepts for NTLM.
    EXPECT_STREQ(t->proxy_credentials, "dom/joe:ntlm");
    http_transfer_free(t);
}

}  // namespace
