// The whitelist checks over the real bootstrap: init order and messages, the four callbacks
// against local and backend rules (tables over one fixture of messages and envelopes), the
// "AWL" decoder against files of an independent writer, the receive callbacks and shutdown.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/whitelist/wl_local.h"
#include "host/host_adapters.h"
#include "tests/scoring/whitelist_support.h"

using namespace cfe_test;
using namespace wl_test;

namespace {

constexpr char kNone[] = "# no rules";

// What happened while the suite started, checked by the InitOrder test.
struct Startup {
    int receive_before_init = -1;
    std::string receive_before_init_error;
    bool env_before_body = true;
    bool inits[4] = {};
    std::vector<Line> lines;
};
Startup g_startup;
std::string g_dir;

class Whitelist : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        capture_logs();
        g_dir = boot_suite();
        cfg_pin_enter();
        // Local rules are in force before the checks start, so init counts them.
        set_key("whitelist",
                "type=body;regex=a\ntype=envelope;command=helo;regex=b\n"
                "type=envelope;command=rcpt to;regex=c\ntype=host;address=10.0.0.0/8\n"
                "type=host;address=relay.branch\n");
        char e[256] = "";
        g_startup.receive_before_init = awl_env_receive(nullptr, "awl", 0, "", 0, e, sizeof e);
        g_startup.receive_before_init_error = e;
        g_startup.env_before_body = env_whitelist::init("");
        g_startup.inits[0] = body_whitelist::init("");
        g_startup.inits[1] = ip_whitelist::init("");
        g_startup.inits[2] = env_whitelist::init("");
        g_startup.inits[3] = header_whitelist::init("");
        {
            std::lock_guard<std::mutex> hold(log_records().mu);
            g_startup.lines = log_records().lines;
        }
        cfg_pin_leave();
    }
    static void TearDownTestSuite() {
        ip_whitelist::shutdown();
        env_whitelist::shutdown();
        body_whitelist::shutdown();
        header_whitelist::shutdown();
        shut_down_suite(g_dir);
        stop_capture();
    }
    void SetUp() override {
        cfg_pin_enter();
        set_key("whitelist", kNone);
        set_key("virus overrides whitelist", "no");
        set_key("favor analysis over speed", "no");
        ASSERT_EQ(backend(kNone), 0);
        clear_logs();
    }
    void TearDown() override { cfg_pin_leave(); }
};

TEST_F(Whitelist, InitOrderAndMessages) {
    EXPECT_EQ(g_startup.receive_before_init, 1);
    EXPECT_EQ(g_startup.receive_before_init_error, "Whitelist has not been initiailized.");
    // Only body_whitelist defines the source the others listen on.
    EXPECT_FALSE(g_startup.env_before_body);
    for (bool ok : g_startup.inits) EXPECT_TRUE(ok);
    auto count = [](int level, const char *facility, int code, const char *text) {
        int n = 0;
        for (const Line &l : g_startup.lines)
            n += l.level == level && l.facility == facility && l.code == code && l.text == text;
        return n;
    };
    EXPECT_EQ(count(HOST_LOG_ERR, "ENVWL", 2131, "listener registration failed"), 1);
    EXPECT_EQ(count(HOST_LOG_INFO, "BODYWL", 2021, "enabled with 1 entry"), 1);
    EXPECT_EQ(count(HOST_LOG_INFO, "ENVWL", 2132, "enabled with 2 entries"), 1);
    EXPECT_EQ(count(HOST_LOG_INFO, "IPWL", 2259, "enabled with 2 entries"), 1);
    for (const Line &l : g_startup.lines) EXPECT_NE(l.code, 2136) << "no local header rules: " << l.text;
    std::lock_guard<std::mutex> hold(registry().lock);
    EXPECT_EQ(registry().sources.count(AWL_SOURCE_NAME), 1u);
    EXPECT_EQ(registry().listeners.size(), 4u);
}

TEST_F(Whitelist, BodyRules) {
    set_key("whitelist", "type=body;regex=unsubscribe-local\ntype=body;regex=shared phrase\n");
    ASSERT_EQ(backend("type=body;regex=shared phrase\ntype=body;regex=backend-only\n"
                      "type=host;address=192.0.2.0/24\n"),
              0);
    struct Case {
        const char *message;
        uint32_t wl_hits, wl_entry, awl_hits, awl_entry;
    } cases[] = {
        {"Subject: a\n\nthis has the Shared Phrase in it\n", 1, 2, 0, 0},
        {"Subject: a\n\nunsubscribe-local\n", 1, 1, 0, 0},
        {"Subject: a\n\nonly backend-only here\n", 0, 0, 1, 2},
        {"Subject: shared phrase\n\nnothing\n", 0, 0, 0, 0},
        {"Subject: a\n\nnothing at all\n", 0, 0, 0, 0},
        {"Subject: a\n", 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        api_host::Message m = api_host::make(c.message);
        Record rec;
        rec.r.score = 55;
        wl_body_check(&m, &rec.r);
        host_body_offset_release(&m);
        SCOPED_TRACE(c.message);
        EXPECT_EQ(rec.r.wl_body_hits, c.wl_hits);
        EXPECT_EQ(rec.r.wl_body_entry, c.wl_entry);
        EXPECT_EQ(rec.r.awl_body_hits, c.awl_hits);
        EXPECT_EQ(rec.r.awl_body_entry, c.awl_entry);
        bool hit = c.wl_hits + c.awl_hits > 0;
        EXPECT_EQ(rec.r.final, hit ? 1u : 0u);
        EXPECT_EQ(rec.r.score, hit ? 0u : 55u);
        EXPECT_EQ(rec.r.overridable_whitelist, 0u);
        // Only the body check's own rules: the backend host rule is not its business.
        EXPECT_EQ(rec.r.awl_host_hits, 0u);
    }
}

TEST_F(Whitelist, VirusOverridesWhitelistMarksInsteadOfFinal) {
    set_key("whitelist", "type=body;regex=hello\n");
    set_key("virus overrides whitelist", "yes");
    api_host::Message m = api_host::make("Subject: a\n\nhello\n");
    Record rec;
    rec.r.score = 70;
    wl_body_check(&m, &rec.r);
    host_body_offset_release(&m);
    EXPECT_EQ(rec.r.overridable_whitelist, 1u);
    EXPECT_EQ(rec.r.final, 0u);
    EXPECT_EQ(rec.r.score, 0u);
    EXPECT_EQ(rec.r.wl_body_hits, 1u);
}

TEST_F(Whitelist, EnvelopeOrderIsHeloMailFromThenEachRecipient) {
    set_key("whitelist",
            "type=envelope;command=rcpt to;regex=^second@\n"
            "type=envelope;command=MAIL FROM;regex=^sender@\n"
            "type=envelope;command=helo;regex=^helo\\.example$\n"
            "type=envelope;command=rcpt to;regex=^first@\n");
    ASSERT_EQ(backend("type=envelope;command=mail from;regex=^partner@\n"), 0);
    struct Case {
        const char *helo, *from;
        std::vector<std::string> rcpts;
        uint32_t wl_entry, awl_entry;
    } cases[] = {
        {"helo.example", "sender@x", {"first@x", "second@x"}, 3, 0},
        {"HELO.EXAMPLE", "", {}, 3, 0},
        {"helo.example.evil", "sender@x", {"first@x"}, 2, 0},
        {"", "sender@x", {"second@x"}, 2, 0},
        {"", "", {"first@x", "second@x"}, 4, 0},
        {"", "", {"second@x", "first@x"}, 1, 0},
        {"", "partner@x", {"third@x"}, 0, 1},
        {"", "sender@x", {}, 2, 0},
        {"mx", "someone@x", {"third@x"}, 0, 0},
        {"", "", {}, 0, 0},
    };
    for (const Case &c : cases) {
        api_host::Message m = api_host::make("Subject: a\n\nbody\n");
        m.envelope = true;
        m.helo = c.helo;
        m.from = c.from;
        m.rcpts = c.rcpts;
        Record rec;
        wl_env_check(&m, &rec.r);
        SCOPED_TRACE(std::string(c.helo) + " / " + c.from);
        EXPECT_EQ(rec.r.wl_envelope_entry, c.wl_entry);
        EXPECT_EQ(rec.r.wl_envelope_hits, c.wl_entry ? 1u : 0u);
        EXPECT_EQ(rec.r.awl_envelope_entry, c.awl_entry);
        EXPECT_EQ(rec.r.awl_envelope_hits, c.awl_entry ? 1u : 0u);
        EXPECT_EQ(rec.r.final, c.wl_entry || c.awl_entry ? 1u : 0u);
    }
}

TEST_F(Whitelist, HeaderRulesTestWholeHeaderNames) {
    set_key("whitelist",
            "type=header;header=X-Trusted-Relay;regex=^yes$\n"
            "type=header;header=X-Route;regex=gateway +one\n");
    ASSERT_EQ(backend("type=header;header=X-Partner;regex=approved\n"), 0);
    struct Case {
        const char *message;
        uint32_t wl_entry, awl_entry;
    } cases[] = {
        {"X-Trusted-Relay: yes\nSubject: a\n\nbody\n", 1, 0},
        {"Subject: a\nx-trusted-relay: YES\n\nbody\n", 1, 0},
        {"X: yes\nSubject: a\n\nbody\n", 0, 0},
        {": yes\nSubject: a\n\nbody\n", 0, 0},
        {"X-Trusted-Relay-2: yes\nSubject: a\n\nbody\n", 0, 0},
        {"X-Trusted-Relay: yes indeed\n\nbody\n", 0, 0},
        // Continuation lines are joined before the pattern is tried.
        {"X-Route: gateway\n one\n\nbody\n", 2, 0},
        {"X-Route: gateway\n\nbody one\n", 0, 0},
        // Rules come before headers: the first rule wins although its header comes later.
        {"X-Route: gateway one\nX-Trusted-Relay: yes\n\nbody\n", 1, 0},
        // Only the header block is walked.
        {"Subject: a\n\nX-Trusted-Relay: yes\n", 0, 0},
        {"X-Partner: approved\n\nbody\n", 0, 1},
        {"", 0, 0},
    };
    for (const Case &c : cases) {
        api_host::Message m = api_host::make(c.message);
        Record rec;
        wl_header_check(&m, &rec.r);
        SCOPED_TRACE(c.message);
        EXPECT_EQ(rec.r.wl_header_entry, c.wl_entry);
        EXPECT_EQ(rec.r.wl_header_hits, c.wl_entry ? 1u : 0u);
        EXPECT_EQ(rec.r.awl_header_entry, c.awl_entry);
        EXPECT_EQ(rec.r.awl_header_hits, c.awl_entry ? 1u : 0u);
    }
    api_host::Message m = api_host::make("X-Trusted-Relay: yes\n\nbody\n");
    Record rec;
    clear_logs();
    unpinned([&] { wl_header_check(&m, &rec.r); });
    EXPECT_TRUE(logged(HOST_LOG_DEBUG, 2001, "whitelist hit: yes"));
}

TEST_F(Whitelist, HostAddressesAndNames) {
    set_key("whitelist",
            "type=host;address=10.0.0.0/8\n"
            "type=host;address=relay.branch\n"
            "type=host;address=2001:db8::/32\n"
            "type=host;address=192.0.2.5\n");
    ASSERT_EQ(backend("type=host;address=198.51.100.0/24\ntype=host;address=partner.example\n"), 0);
    struct Case {
        const char *socket;  // "" none, else an address (0.0.0.0 and :: are all-zero addresses)
        const char *name;
        bool favor;
        uint32_t wl_hits, wl_entry, awl_hits, awl_entry;
    } cases[] = {
        {"10.1.2.3", "", false, 1, 1, 0, 0},
        {"::ffff:10.1.2.3", "", false, 1, 1, 0, 0},
        {"2001:db8::5", "", false, 1, 3, 0, 0},
        {"2001:db9::5", "", false, 0, 0, 0, 0},
        // A name that spells an address counts only without a contradicting socket address.
        {"192.0.2.9", "10.1.2.3", false, 0, 0, 0, 0},
        {"", "10.1.2.3", false, 1, 1, 0, 0},
        {"0.0.0.0", "10.1.2.3", false, 1, 1, 0, 0},
        {"::", "10.1.2.3", false, 1, 1, 0, 0},
        {"", "2001:db8::7", false, 1, 3, 0, 0},
        {"2001:db8:0:0::7", "2001:db8::7", false, 1, 3, 0, 0},
        {"2001:db9::7", "2001:db8::7", false, 0, 0, 0, 0},
        // Name search: the whole name, then after each dot.
        {"203.0.113.1", "mail.relay.branch", false, 1, 2, 0, 0},
        {"203.0.113.1", "Relay.BRANCH", false, 1, 2, 0, 0},
        {"203.0.113.1", "relay.branch.evil", false, 0, 0, 0, 0},
        {"203.0.113.1", "mx.partner.example", false, 0, 0, 1, 2},
        {"203.0.113.1", "", false, 0, 0, 0, 0},
        // A bracketed name is tested neither as an address nor as a name.
        {"203.0.113.1", "[192.0.2.5]", false, 0, 0, 0, 0},
        {"192.0.2.5", "[192.0.2.5]", false, 1, 4, 0, 0},
        {"198.51.100.7", "", false, 0, 0, 1, 1},
        // With "favor analysis over speed" the name is tried after an address hit.
        {"10.1.2.3", "relay.branch", false, 1, 1, 0, 0},
        {"10.1.2.3", "relay.branch", true, 2, 2, 0, 0},
        {"198.51.100.7", "relay.branch", true, 1, 2, 1, 1},
    };
    for (const Case &c : cases) {
        set_key("favor analysis over speed", c.favor ? "yes" : "no");
        api_host::Message m = api_host::make("Subject: a\n\nbody\n");
        std::string socket = c.socket;
        if (socket.find(':') != std::string::npos)
            api_host::set_ipv6(m, c.socket);
        else if (!socket.empty())
            api_host::set_ipv4(m, c.socket);
        else
            m.envelope = true;
        if (socket.empty()) m.family = 0;
        m.host = c.name;
        Record rec;
        wl_ip_check(&m, &rec.r);
        SCOPED_TRACE(std::string(c.socket) + " / " + c.name);
        EXPECT_EQ(rec.r.wl_host_hits, c.wl_hits);
        EXPECT_EQ(rec.r.wl_host_entry, c.wl_entry);
        EXPECT_EQ(rec.r.awl_host_hits, c.awl_hits);
        EXPECT_EQ(rec.r.awl_host_entry, c.awl_entry);
        EXPECT_EQ(rec.r.final, c.wl_hits + c.awl_hits ? 1u : 0u);
    }
}

TEST_F(Whitelist, NullContextLeavesTheRecordAlone) {
    struct Case {
        void (*check)(void *, VQ_Tarv_MsgStats *);
        const char *facility;
        int code;
    } cases[] = {
        {wl_body_check, "BODYWL", 2022},
        {wl_env_check, "ENVWL", 2133},
        {wl_header_check, "HWL", 2137},
        {wl_ip_check, "IPWL", 2260},
    };
    for (const Case &c : cases) {
        clear_logs();
        Record rec;
        rec.r.score = 42;
        c.check(nullptr, &rec.r);
        EXPECT_EQ(rec.r.score, 42u);
        EXPECT_EQ(rec.r.final, 0u);
        std::vector<Line> lines = lines_with_code(c.code);
        ASSERT_EQ(lines.size(), 1u) << c.facility;
        EXPECT_EQ(lines[0].level, HOST_LOG_ERR);
        EXPECT_EQ(lines[0].facility, c.facility);
        EXPECT_EQ(lines[0].text, "null context?");
    }
}

// ---- Backend files ----

TEST_F(Whitelist, DeliveredFileReplacesEachChecksOwnSets) {
    std::string file = awl_file(
        "type=body;regex=backend body\n"
        "type=envelope;command=helo;regex=^partner-helo$\n"
        "type=envelope;command=rcpt to;regex=^a@\n"
        "type=header;header=X-Partner;regex=ok\n"
        "type=host;address=198.51.100.0/24\n"
        "type=host;address=partner.example\n");
    Delivery d;
    unpinned([&] { d = deliver(file); });
    ASSERT_EQ(d.decoded, 0) << d.decode_error;
    ASSERT_EQ(d.received, (std::vector<int>{0, 0, 0, 0}));
    EXPECT_TRUE(logged(HOST_LOG_INFO, 2019, "Backend whitelist enabled with 1 entry"));
    EXPECT_TRUE(logged(HOST_LOG_INFO, 2130, "Backend whitelist enabled with 2 entries"));
    EXPECT_TRUE(logged(HOST_LOG_INFO, 2134, "Backend whitelist enabled with 1 entry"));
    EXPECT_TRUE(logged(HOST_LOG_INFO, 2257, "Backend whitelist enabled with 2 entries"));
    EXPECT_TRUE(logged(HOST_LOG_DEBUG, 2001, "parse callback"));

    api_host::Message m = api_host::make("X-Partner: ok\n\nthe backend body\n");
    api_host::set_ipv4(m, "198.51.100.3");
    m.helo = "partner-helo";
    Record rec;
    set_key("favor analysis over speed", "yes");
    wl_body_check(&m, &rec.r);
    wl_env_check(&m, &rec.r);
    wl_header_check(&m, &rec.r);
    wl_ip_check(&m, &rec.r);
    host_body_offset_release(&m);
    EXPECT_EQ(rec.r.awl_body_entry, 1u);
    EXPECT_EQ(rec.r.awl_envelope_entry, 1u);
    EXPECT_EQ(rec.r.awl_header_entry, 1u);
    EXPECT_EQ(rec.r.awl_host_entry, 1u);
    EXPECT_EQ(rec.r.wl_body_hits + rec.r.wl_envelope_hits + rec.r.wl_header_hits + rec.r.wl_host_hits, 0u);

    // An empty rule text empties the sets, logged at DEBUG.
    clear_logs();
    std::string none = awl_file(kNone);
    unpinned([&] { d = deliver(none); });
    ASSERT_EQ(d.decoded, 0) << d.decode_error;
    EXPECT_TRUE(logged(HOST_LOG_DEBUG, 2001, "Backend whitelist enabled with 0 entries"));
    Record after;
    wl_body_check(&m, &after.r);
    host_body_offset_release(&m);
    EXPECT_EQ(after.r.awl_body_hits, 0u);
}

TEST_F(Whitelist, DecoderRefusalsLeaveTheSetsInForce) {
    ASSERT_EQ(deliver(awl_file("type=body;regex=kept rule\n")).decoded, 0);
    std::string good = awl_file("type=body;regex=other rule\n");
    std::string bound = std::to_string(AWL_MAX_TEXT_LENGTH);
    std::string above = std::to_string(AWL_MAX_TEXT_LENGTH + 1);
    struct Case {
        const char *what;
        std::string file;
        const char *error;
    } cases[] = {
        {"empty", "", "Truncated content"},
        {"above the bound", awl_file("type=body;regex=other\n", above),
         "Could not read uncompressed length from data"},
        {"32 bits", awl_file("type=body;regex=other\n", "4294967296"),
         "Could not read uncompressed length from data"},
        {"all ones", awl_file("type=body;regex=other\n", "4294967295"),
         "Could not read uncompressed length from data"},
        {"no digits", ":" + good.substr(good.find(':') + 1), "Could not read uncompressed length from data"},
        {"digits only", "27", "Could not decrypt data"},
        {"digits and separator", "27:", "Could not decrypt data"},
        {"cut ciphertext", good.substr(0, good.size() - 1), "Could not decrypt data"},
        {"longer than announced", awl_file("type=body;regex=other rule\n", "5"), "Could not decompress data"},
        {"not zlib", awl_file("type=body;regex=other\n", "", true), "Could not decompress data"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Delivery d = deliver(c.file);
        EXPECT_EQ(d.decoded, 1);
        EXPECT_EQ(d.decode_error, c.error);
        api_host::Message m = api_host::make("Subject: a\n\nthe kept rule\n");
        Record rec;
        wl_body_check(&m, &rec.r);
        host_body_offset_release(&m);
        EXPECT_EQ(rec.r.awl_body_entry, 1u);
    }
    // At the bound the length is accepted, and a shorter text is fine.
    Delivery at = deliver(awl_file("type=body;regex=other rule\n", bound));
    EXPECT_EQ(at.decoded, 0) << at.decode_error;
}

TEST_F(Whitelist, ReceiveRefusals) {
    ASSERT_EQ(backend("type=body;regex=kept\ntype=host;address=198.51.100.0/24\n"), 0);
    int (*const receivers[])(void *, const char *, int, const char *, size_t, char *, size_t) = {
        awl_body_receive, awl_env_receive, awl_header_receive, awl_ip_receive};
    for (auto receive : receivers) {
        char e[256] = "";
        EXPECT_EQ(receive(nullptr, "awl", 1, "type=body;regex=x\n", 18, e, sizeof e), 1);
        EXPECT_STREQ(e, "Received an unexpected incomplete backend whitelist");
        e[0] = '\0';
        EXPECT_EQ(receive(nullptr, "awl", 0, nullptr, 0, e, sizeof e), 1);
        EXPECT_STREQ(e, "AWL data parsing failed");
        // The error text is cut to the buffer.
        char small[6];
        EXPECT_EQ(receive(nullptr, "awl", 1, "", 0, small, sizeof small), 1);
        EXPECT_STREQ(small, "Recei");
    }
    api_host::Message m = api_host::make("Subject: a\n\nkept\n");
    api_host::set_ipv4(m, "198.51.100.1");
    Record rec;
    wl_body_check(&m, &rec.r);
    wl_ip_check(&m, &rec.r);
    host_body_offset_release(&m);
    EXPECT_EQ(rec.r.awl_body_entry, 1u);
    EXPECT_EQ(rec.r.awl_host_entry, 1u);
}

TEST_F(Whitelist, ShutdownAndInitAgain) {
    ASSERT_EQ(backend("type=host;address=198.51.100.0/24\n"), 0);
    {
        std::lock_guard<std::mutex> hold(registry().lock);
        registry().refuse_removal = true;
    }
    EXPECT_TRUE(ip_whitelist::shutdown());
    EXPECT_TRUE(logged(HOST_LOG_ERR, 2838, "Could not stop receiving automatic whitelist updates"));
    {
        std::lock_guard<std::mutex> hold(registry().lock);
        registry().refuse_removal = false;
    }
    // After shutdown the check is off: its callback leaves records alone, its receiver refuses.
    api_host::Message m = api_host::make("Subject: a\n\nbody\n");
    api_host::set_ipv4(m, "198.51.100.1");
    Record rec;
    wl_ip_check(&m, &rec.r);
    EXPECT_EQ(rec.r.awl_host_hits, 0u);
    EXPECT_TRUE(logged(HOST_LOG_ERR, 2260, "null context?"));
    char e[256] = "";
    EXPECT_EQ(awl_ip_receive(nullptr, "awl", 0, "", 0, e, sizeof e), 1);
    EXPECT_STREQ(e, "Whitelist has not been initiailized.");
    // A fresh init starts from empty backend sets.
    ASSERT_TRUE(ip_whitelist::init(""));
    Record again;
    wl_ip_check(&m, &again.r);
    EXPECT_EQ(again.r.awl_host_hits, 0u);
    ASSERT_EQ(backend("type=host;address=198.51.100.0/24\n"), 0);
    wl_ip_check(&m, &again.r);
    EXPECT_EQ(again.r.awl_host_entry, 1u);
}

// Runs last: the checks are started again afterwards, with empty backend sets.
TEST_F(Whitelist, ZzInitFailureTexts) {
    {
        std::lock_guard<std::mutex> hold(registry().lock);
        registry().refuse_listeners = true;
    }
    clear_logs();
    EXPECT_FALSE(body_whitelist::init(""));
    EXPECT_FALSE(ip_whitelist::init(""));
    EXPECT_FALSE(env_whitelist::init(""));
    EXPECT_FALSE(header_whitelist::init(""));
    {
        std::lock_guard<std::mutex> hold(registry().lock);
        registry().refuse_listeners = false;
    }
    EXPECT_TRUE(logged(HOST_LOG_ERR, 2020, "listener registration  failed"));
    EXPECT_TRUE(logged(HOST_LOG_ERR, 2258, "listener registration failed"));
    EXPECT_TRUE(logged(HOST_LOG_ERR, 2131, "listener registration failed"));
    EXPECT_TRUE(logged(HOST_LOG_ERR, 2135, "listener registration  failed"));
    EXPECT_TRUE(body_whitelist::init(""));
    EXPECT_TRUE(ip_whitelist::init(""));
    EXPECT_TRUE(env_whitelist::init(""));
    EXPECT_TRUE(header_whitelist::init(""));
}

}  // namespace
