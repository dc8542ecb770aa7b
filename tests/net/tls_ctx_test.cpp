// TLS trust against the stand-in server: where a certificate publishes its CRL, the CA file
// check, revocation and cipher choices through the HTTP layer, and the CRL refresh.
#include "net/tls_ctx.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "config/cfe_startup.h"
#include "config/cfg_pin.h"
#include "host/host_boot.h"
#include "net/http_transfer.h"
#include "tests/config/cfe_support.h"
#include "tests/net/stand_in.h"
#include "updates/hs_loader.h"

using namespace cfe_test;

namespace {

stand_in::Server *g_server = nullptr;
bool g_available = false;
// Incremented before use, so tests get case1, case2 and so on, and none sees the configuration or
// CRL file of another.
int g_case = 0;

// Certificates from an installed package. Without them the table that uses this path stops at its
// fopen check.
constexpr const char *kVectors = "/usr/lib/python3/dist-packages/cryptography_vectors/x509/custom/";

// Write callback for the body; user is the string that get() passes. It must return the full byte
// count, as libcurl treats a smaller one as a write error and ends the transfer.
size_t collect(char *data, size_t size, size_t count, void *user) {
    static_cast<std::string *>(user)->append(data, size * count);
    return size * count;
}

bool exists(const std::string &path) {
    return access(path.c_str(), F_OK) == 0;
}

class Tls : public ::testing::Test {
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
    // Builds a private etc and var directory, then starts the configuration on them. Defaults are
    // loaded before the two commits so that they cannot overwrite them, and the configuration is
    // pinned last, with both values in place.
    void SetUp() override {
        if (!g_available) GTEST_SKIP() << stand_in::skip_text();
        std::string base = g_server->dir + "/case" + std::to_string(++g_case);
        etc_ = base + "/etc";
        var_ = base + "/var";
        ASSERT_TRUE(stand_in::run("mkdir -p '" + etc_ + "' '" + var_ + "'"));
        stand_in::write_file(etc_ + "/vq_cert.pem", stand_in::slurp(g_server->ca_file()));
        crl_ = var_ + "/vq_crl.pem";
        capture_logs();
        ASSERT_EQ(cfe_init(etc_.c_str()), 0);
        cfe_load_defaults();
        ASSERT_EQ(commit_one(CFE_SRC_USER, "var directory", var_.c_str()).result, 0);
        ASSERT_EQ(commit_one(CFE_SRC_USER, "https port", std::to_string(g_server->tls).c_str()).result, 0);
        cfg_pin_enter();
        // Marks start-up as over. The budget test turns this off again to get the start-up
        // behaviour.
        hs_loader_get()->init_finished = true;
    }
    void TearDown() override {
        // TearDown also runs after a skip in SetUp, when nothing has been initialised or pinned
        // yet.
        if (!g_available) return;
        hs_loader_get()->init_finished = false;
        // The loader object is shared by the process, so a budget set by one test must not reach
        // the next.
        hs_loader_get()->init_budget = 0;
        cfg_pin_leave();
        cfe_shutdown();
        stop_capture();
    }
    // Changes a setting in mid-test and refreshes the pin so that the pinned configuration
    // follows. A failed ASSERT here leaves only this helper, so the calling test is marked failed
    // but runs on.
    static void commit(const char *key, const std::string &value) {
        ASSERT_EQ(commit_one(CFE_SRC_USER, key, value.c_str()).result, 0) << key;
        cfg_pin_refresh();
    }
    struct Got {
        int rc;
        std::string error;
    };
    // One GET of the hello file on a fresh transfer.
    static Got get(uint16_t port) {
        http_transfer *t = nullptr;
        EXPECT_EQ(http_transfer_new(&t, nullptr, nullptr, 0, 0, nullptr, version_manifest(), "none", 5, 20, 0), 0);
        // If no transfer could be made, rc stays -1, which matches neither the 0 nor the 1 that
        // the tests expect.
        Got g{-1, ""};
        if (!t) return g;
        char error[512] = "";
        std::string body;
        g.rc = http_request(t, "localhost", port, "files/hello.txt", nullptr, nullptr, nullptr, 0, false, nullptr,
                            nullptr, collect, &body, error, sizeof error, nullptr, true, false, false);
        g.error = error;
        http_transfer_free(t);
        return g;
    }
    // Sets up the local CRL file for the next transfer: a variant name copies that CRL into place,
    // an empty name removes the file.
    void put_crl(const std::string &variant) const {
        if (variant.empty())
            unlink(crl_.c_str());
        else
            stand_in::write_file(crl_, stand_in::slurp(g_server->crl(variant)));
    }
    // Stores the root's distribution point for the whole process, which crl_refresh needs to know
    // where to fetch from. An unreadable certificate leaves x null; the parser then returns -1 and
    // the result is false.
    bool read_dp() const {
        FILE *f = fopen(g_server->ca_file().c_str(), "r");
        X509 *x = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
        if (f) fclose(f);
        int rc = crl_dp_parse(x);
        X509_free(x);
        return rc == 0;
    }
    std::string etc_, var_, crl_;
};

// Runs first: the distribution point is process-wide and nothing has stored one yet.
TEST_F(Tls, RefreshWithoutDistributionPointWarns) {
    ASSERT_STREQ(crl_dp_host(), "");
    crl_refresh();
    EXPECT_TRUE(logged(HOST_LOG_WARNING, 2648, "No valid CRL distribution point specified in certificates"));
    EXPECT_FALSE(exists(crl_));
}

TEST_F(Tls, DistributionPointTable) {
    struct Row {
        std::string file;
        int rc;
        const char *host, *path;
    };
    // The order of the rows matters. The last two are refused with -1 and expect the host and path
    // that the second row stored, so moving them changes what they should find.
    const Row rows[] = {
        {g_server->ca_file(), 0, "localhost", "vq_crl.pem"},
        {std::string(kVectors) + "cdp_all_reasons.pem", 0, "domain.com", "some.crl"},
        {std::string(kVectors) + "cdp_empty_hostname.pem", -1, "domain.com", "some.crl"},
        {std::string(kVectors) + "cdp_crl_issuer.pem", -1, "domain.com", "some.crl"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.file);
        FILE *f = fopen(r.file.c_str(), "r");
        ASSERT_NE(f, nullptr);
        X509 *x = PEM_read_X509(f, nullptr, nullptr, nullptr);
        fclose(f);
        // The parser also returns -1 for a null certificate, so without this check an unreadable
        // file could pass for a refused distribution point.
        ASSERT_NE(x, nullptr);
        EXPECT_EQ(crl_dp_parse(x), r.rc);
        X509_free(x);
        // A refused one leaves what was stored before.
        EXPECT_STREQ(crl_dp_host(), r.host);
        EXPECT_STREQ(crl_dp_path(), r.path);
    }
    EXPECT_EQ(crl_dp_parse(nullptr), -1);
}

TEST_F(Tls, CaFileTable) {
    const std::string root = stand_in::slurp(g_server->ca_file());
    const std::string foreign = stand_in::slurp(g_server->foreign_ca_file());
    struct Row {
        const char *name;
        bool present;
        std::string text;
        // A code of 0 means that no failure message is looked for in that row.
        int rc, code;
        size_t issuers;
    };
    // Garbage after a certificate still expects one issuer, because the first certificate is
    // logged before the bad text is reached. Trailing white space is accepted. The row with two
    // certificates must stay last, since the checks after the loop read its log, where the root is
    // #2.
    const Row rows[] = {
        {"missing", false, "", 1, 2624, 0},
        {"empty", true, "", 1, 2644, 0},
        {"garbage", true, "not a certificate\n", 1, 2625, 0},
        {"garbage after a certificate", true, root + "junk\n", 1, 2625, 1},
        {"trailing blank line", true, root + "\n \n", 0, 0, 1},
        {"two certificates", true, foreign + root, 0, 0, 2},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        clear_logs();
        std::string path = etc_ + "/vq_cert.pem";
        if (r.present)
            stand_in::write_file(path, r.text);
        else
            unlink(path.c_str());
        EXPECT_EQ(ssl_read_local_cert_file(), r.rc);
        if (r.code) {
            auto lines = lines_with_code(r.code);
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].level, HOST_LOG_CRIT);
            EXPECT_EQ(lines[0].facility, "INIT");
        }
        size_t issuers = 0;
        // The expected prefix holds the next number, so the lines must run #1, #2 in order to be
        // counted. Other messages with code 2001 are passed over.
        for (const Line &l : lines_with_code(2001))
            if (l.text.rfind("Local SSL certificate file - CA cert #" + std::to_string(issuers + 1) + " issuer: ", 0) ==
                0)
                ++issuers;
        EXPECT_EQ(issuers, r.issuers);
    }
    EXPECT_TRUE(logged(HOST_LOG_DEBUG, 2001, "Local SSL certificate file - CA cert #2 issuer: /CN=Velquin Root"));
    // Reading the CA file also stores a distribution point. In a full run the table test before
    // this one left domain.com, so localhost must come from this reading.
    EXPECT_STREQ(crl_dp_host(), "localhost");
    EXPECT_STREQ(crl_dp_path(), "vq_crl.pem");
}

TEST_F(Tls, RevocationAndCiphersThroughTheHttpLayer) {
    // The expired variant has to be past its end before the rows use it, otherwise they would test
    // a current CRL.
    g_server->wait_crl_expired();
    struct Row {
        const char *name;
        uint16_t port;
        const char *crl;
        int rc;
    };
    // Problems with the CRL itself are forgiven, but a listing counts: an expired CRL lets the
    // good certificate through and still stops the revoked one. The chacha20 row fails because the
    // client offers only AES-GCM suites for TLS 1.3, so the two sides share none.
    const Row rows[] = {
        {"good", g_server->tls, "valid", 0},
        {"good, no CRL file", g_server->tls, "", 0},
        {"good, expired CRL", g_server->tls, "expired", 0},
        {"good, CRL listing another", g_server->tls, "revoked", 0},
        {"revoked, not listed", g_server->tls_revoked, "valid", 0},
        {"revoked, listed", g_server->tls_revoked, "revoked", 1},
        {"revoked, listed by an expired CRL", g_server->tls_revoked, "expired", 1},
        {"only chacha20 on TLS 1.3", g_server->tls_chacha, "valid", 1},
        {"another CA", g_server->tls_foreign, "valid", 1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // The file must be in place before get(), which makes a new transfer and so a new TLS
        // set-up for each row.
        put_crl(r.crl);
        clear_logs();
        Got g = get(r.port);
        EXPECT_EQ(g.rc, r.rc) << g.error;
        if (r.rc) {
            EXPECT_EQ(g.error.rfind("download failure for [", 0), 0u) << g.error;
        }
        if (r.crl[0]) {
            EXPECT_TRUE(logged(HOST_LOG_DEBUG, 2001, "Success loading CRL file: " + crl_ + " (1 CRLs loaded)"));
        } else {
            // A missing CRL file is a normal state and must not raise the warning meant for a file
            // that fails to load.
            EXPECT_TRUE(lines_with_code(2643).empty());
        }
    }
    // A CRL file that does not read is a warning, and the transfer goes on unchecked.
    put_crl("corrupt");
    clear_logs();
    EXPECT_EQ(get(g_server->tls).rc, 0);
    EXPECT_EQ(lines_with_code(2643).size(), 1u);
}

TEST_F(Tls, RefreshReplacesKeepsOrWarns) {
    ASSERT_TRUE(read_dp());
    // A current CRL replaces the file; no temporary file is left.
    g_server->publish_crl("revoked");
    crl_refresh();
    EXPECT_EQ(stand_in::slurp(crl_), stand_in::slurp(g_server->crl("revoked")));
    EXPECT_FALSE(exists(crl_ + ".temp"));
    EXPECT_TRUE(logged(HOST_LOG_DEBUG, 2001, "CRL file - issuer: /CN=Velquin Root"));
    // A corrupt download is refused and the old file stays byte for byte.
    const std::string before = stand_in::slurp(crl_);
    g_server->publish_crl("corrupt");
    clear_logs();
    crl_refresh();
    auto corrupt = lines_with_code(2646);
    ASSERT_EQ(corrupt.size(), 1u);
    // Only the prefix is compared; what follows the bracket is the reason, which is left open.
    EXPECT_EQ(corrupt[0].text.rfind("Temp CRL file is corrupt: " + crl_ + ".temp (", 0), 0u) << corrupt[0].text;
    EXPECT_EQ(stand_in::slurp(crl_), before);
    EXPECT_FALSE(exists(crl_ + ".temp"));
    // Nothing published.
    g_server->publish_crl("");
    clear_logs();
    crl_refresh();
    auto failed = lines_with_code(2632);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].text.rfind("Failure to download new CRL file (", 0), 0u);
    EXPECT_EQ(stand_in::slurp(crl_), before);
    EXPECT_FALSE(exists(crl_ + ".temp"));
    // The server logs a request once its answer is out.
    size_t fetched = 0;
    // Polls up to 40 times with 50 ms between, about two seconds in all. Three refreshes have run
    // by now, and the failed one counts as a request too.
    for (int i = 0; i < 40 && (fetched = g_server->scan("/vq_crl.pem").size()) < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(fetched, 3u);
    // With TLS off nothing is fetched or written.
    commit("enable ssl", "0");
    g_server->publish_crl("valid");
    clear_logs();
    crl_refresh();
    EXPECT_EQ(stand_in::slurp(crl_), before);
    // Requests are logged after they are answered, so a stray one needs a moment to show up before
    // the count is checked again.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(g_server->scan("/vq_crl.pem").size(), 3u);
    // The record list is read directly here, so its mutex is held. An empty list means that the
    // disabled refresh logged nothing at all, not even at debug level.
    std::lock_guard<std::mutex> lock(log_records().mu);
    EXPECT_TRUE(log_records().lines.empty());
}

TEST_F(Tls, NewTransferAfterARefreshSeesTheNewCrl) {
    ASSERT_TRUE(read_dp());
    put_crl("valid");
    // The revoked certificate passes while the CRL does not list it, which shows that the refusal
    // after the refresh comes from the new file.
    EXPECT_EQ(get(g_server->tls_revoked).rc, 0);
    g_server->publish_crl("revoked");
    crl_refresh();
    EXPECT_EQ(get(g_server->tls_revoked).rc, 1);
    // The good certificate still passes, so the refresh has not simply broken every transfer.
    EXPECT_EQ(get(g_server->tls).rc, 0);
}

TEST_F(Tls, DuringInitialisationTheBudgetBoundsTheRefresh) {
    ASSERT_TRUE(read_dp());
    stand_in::Silent silent;
    // Points the refresh at the silent server's port; the host still comes from the stored
    // distribution point.
    commit("https port", std::to_string(silent.port));
    // The configured time-outs are a minute; the budget left is one second.
    hs_loader_get()->init_finished = false;
    hs_loader_get()->init_budget = 1;
    auto start = std::chrono::steady_clock::now();
    crl_refresh();
    auto took = std::chrono::steady_clock::now() - start;
    // Ten seconds lies well above the budget of one second and well below the configured minute,
    // so a slow machine passes while a refresh that ignores the budget does not.
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_EQ(lines_with_code(2632).size(), 1u);
    EXPECT_FALSE(exists(crl_));
    EXPECT_FALSE(exists(crl_ + ".temp"));
}

// Without a CRL file the context keeps its store flags, gets the callback and the two cipher
// lists: the 1.2 list has no TLS 1.3 names and TLS 1.3 offers exactly the two AES-GCM suites.
TEST(TlsContext, SetUpWithoutCrlFile) {
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(ctx, nullptr);
    // Set beforehand because SSL_CTX_set_verify takes mode and callback together: the set-up has
    // to install its callback without losing the peer check.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // The last argument is the CRL path, handed over as the callback's user pointer. A path that
    // does not exist must still give CURLE_OK.
    EXPECT_EQ(tls_ssl_ctx_setup(nullptr, ctx, const_cast<char *>("/nonexistent/vq_crl.pem")), CURLE_OK);
    EXPECT_EQ(SSL_CTX_get_verify_mode(ctx), SSL_VERIFY_PEER);
    EXPECT_EQ(SSL_CTX_get_verify_callback(ctx), &tls_verify_callback);
    // With this flag set and no CRL loaded, OpenSSL would report a missing CRL for each
    // certificate it checks, so it must stay off here.
    EXPECT_EQ(X509_VERIFY_PARAM_get_flags(X509_STORE_get0_param(SSL_CTX_get_cert_store(ctx))) &
                  X509_V_FLAG_CRL_CHECK,
              0u);
    // The names are joined in list order, so the comparison fixes the order of preference as well
    // as the set. OpenSSL puts the TLS 1.3 suites first.
    std::string names;
    STACK_OF(SSL_CIPHER) *ciphers = SSL_CTX_get_ciphers(ctx);
    for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i)
        names += std::string(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, i))) + ":";
    EXPECT_EQ(names,
              "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
              "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-SHA384:ECDHE-RSA-AES128-SHA256:");
    SSL_CTX_free(ctx);
}

// A preverify of 0 means that OpenSSL found a problem, and returning 1 lets the check continue.
// For an expired CRL the callback turns 0 into 1 and resets the error to X509_V_OK; for a revoked
// certificate both the 0 and the error stay.
TEST(TlsContext, VerifyCallbackClearsOnlyCrlProblems) {
    X509_STORE_CTX *store = X509_STORE_CTX_new();
    ASSERT_NE(store, nullptr);
    struct Row {
        int error, preverify, result, left;
    };
    const Row rows[] = {
        {X509_V_ERR_UNABLE_TO_GET_CRL, 0, 1, X509_V_OK},
        {X509_V_ERR_CRL_HAS_EXPIRED, 0, 1, X509_V_OK},
        {X509_V_ERR_CRL_NOT_YET_VALID, 0, 1, X509_V_OK},
        {X509_V_ERR_CRL_SIGNATURE_FAILURE, 0, 1, X509_V_OK},
        {X509_V_ERR_UNHANDLED_CRITICAL_CRL_EXTENSION, 0, 1, X509_V_OK},
        {X509_V_ERR_CERT_REVOKED, 0, 0, X509_V_ERR_CERT_REVOKED},
        {X509_V_ERR_CERT_HAS_EXPIRED, 0, 0, X509_V_ERR_CERT_HAS_EXPIRED},
        {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, 0, 0, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
        {X509_V_OK, 1, 1, X509_V_OK},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.error);
        X509_STORE_CTX_set_error(store, r.error);
        EXPECT_EQ(tls_verify_callback(r.preverify, store), r.result);
        // The stored error matters as well as the return value: if it were left set, the
        // connection's verify result would still report a failure after the callback had accepted
        // it.
        EXPECT_EQ(X509_STORE_CTX_get_error(store), r.left);
    }
    X509_STORE_CTX_free(store);
}

TEST_F(Tls, LibraryStartAndCleanup) {
    EXPECT_EQ(tls_library_init(), 0);
    EXPECT_EQ(tls_library_cleanup(), 0);
    // The first cleanup has already undone the start, so a second one returns 1 instead of 0.
    EXPECT_EQ(tls_library_cleanup(), 1);
}

}  // namespace
