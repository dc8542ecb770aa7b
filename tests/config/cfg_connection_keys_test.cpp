// The connection keys through the real rows: stored values, refusals with their texts and
// codes, dumps, host lookups only when a feature needs them, the local bind address and its
// invalid mark, and credentials that no log line or dump shows.
#include "config/keys/cfg_connection_keys.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>
#include <vector>

#include "config/cfe_engine.h"
#include "config/cfg_local_address.h"
#include "tests/config/cfe_support.h"

using namespace cfe_test;

namespace {

// Host names in the order they were looked up, so a test can check both that a lookup happened and
// how often.
std::vector<std::string> g_lookups;

// Stands in for name resolution without touching the network: a host containing "bad" fails with a
// fixed text, any other resolves.
int fake_resolve(const char *host, char *error_text, size_t error_size) {
    g_lookups.push_back(host);
    if (std::string(host).find("bad") == std::string::npos) return 0;
    snprintf(error_text, error_size, "Name or service not known");
    return 1;
}

// Holds the generation in force for its lifetime. In Current()->field the temporary lives to the
// end of the full expression, so a string comparison in the same statement still reads a held
// table. A pointer kept beyond that needs a named Current.
struct Current {
    Current() { EXPECT_EQ(cfg_table_borrow(&t), 0); }
    ~Current() { cfg_table_return(t); }
    cfg_table_t *operator->() { return t; }
    cfg_table_t *t = nullptr;
};

bool has(const std::string &haystack, const std::string &needle) {
    return haystack.find(needle) != std::string::npos;
}

// Starts the engine without committing any defaults, so a field stays zero or null until the test
// itself sets it. That is why both features that cause host lookups are off here.
class ConnectionKeys : public ::testing::Test {
  protected:
    void SetUp() override {
        capture_logs();
        // The directory and separator are what relative paths are joined with, and the expected
        // paths below are built from them.
        ASSERT_EQ(cfe_engine_start(cfe_param_table, CFE_PARAM_COUNT, "/etc/tarvik", '/'), 0);
        static const cfg_connection_hooks hooks{fake_resolve};
        cfg_connection_set_hooks(&hooks);
        // The list is global, so lookups from an earlier test would otherwise show up in this one.
        g_lookups.clear();
    }
    void TearDown() override {
        cfg_connection_set_hooks(nullptr);
        cfe_engine_stop();
        stop_capture();
    }
    // The reason is searched rather than compared whole, since the commit wraps the handler's text
    // in a sentence naming the key and the source.
    static void expect_refused(const Outcome &o, int code, const std::string &text) {
        EXPECT_EQ(o.result, code) << text;
        EXPECT_TRUE(has(o.reason, text)) << o.reason;
    }
    // Clears the capture first, so earlier lines with the same code cannot be taken for the dump.
    // Only the first match is returned, so codes shared by several keys, such as 2001 and 2295,
    // are checked another way.
    static std::string dump_of(int code) {
        clear_logs();
        cfe_dump_table(HOST_LOG_DEBUG);
        auto lines = lines_with_code(code);
        return lines.empty() ? "<none>" : lines[0].text;
    }
    // Each commit makes a generation with a new number, so the prefix is read from the current
    // table when the expectation is built.
    static std::string cfgid() { return "(cfgid=" + std::to_string(Current()->cfgid) + ") Parameter: "; }
};

TEST_F(ConnectionKeys, Proxy) {
    ASSERT_EQ(commit_one(CFE_SRC_USER, "http proxy", "proxy:8080").result, CFE_OK);
    EXPECT_STREQ(Current()->http_proxy_host, "proxy");
    EXPECT_EQ(Current()->http_proxy_port, 8080);
    EXPECT_EQ(dump_of(2309), cfgid() + "http proxy=proxy:8080");
    // A missing colon and an empty port get the same text.
    for (const char *bad : {"proxy", "proxy:"})
        expect_refused(commit_one(CFE_SRC_USER, "http proxy", bad), CFE_SYNTAX_ERROR,
                       "Invalid proxy specification " + std::string(bad) +
                           " (must be of the form host:port or addr:port), preserving original setting.");
    // The two port errors differ in code: 0 is a number outside 1-65535 and so a bad value, while
    // "80x" is not a number and so a syntax error.
    expect_refused(commit_one(CFE_SRC_USER, "http proxy", "proxy:0"), CFE_BAD_VALUE, "(port must be in the range 1-65535)");
    expect_refused(commit_one(CFE_SRC_USER, "http proxy", "proxy:80x"), CFE_SYNTAX_ERROR,
                   "(malformed port specification 80x)");
    // After four refusals the first proxy is still in force, host and port together.
    EXPECT_STREQ(Current()->http_proxy_host, "proxy");
    EXPECT_EQ(Current()->http_proxy_port, 8080);
    // The colons inside the brackets do not end the host: the port is 3128, and the host keeps its
    // brackets.
    ASSERT_EQ(commit_one(CFE_SRC_USER, "http proxy", "[::1]:3128").result, CFE_OK);
    EXPECT_STREQ(Current()->http_proxy_host, "[::1]");
    EXPECT_EQ(Current()->http_proxy_port, 3128);
    EXPECT_TRUE(g_lookups.empty());
}

TEST_F(ConnectionKeys, HostLookupsOnlyForAFeatureAndNeverRefusing) {
    // Both features off: no lookup at all.
    ASSERT_EQ(commit_one(CFE_SRC_USER, "micro-update hostname", "bad.example").result, CFE_OK);
    // The name is stored even though it would not resolve; without a feature that needs it nobody
    // asks.
    EXPECT_STREQ(Current()->mu_hostname, "bad.example");
    EXPECT_TRUE(g_lookups.empty());
    expect_refused(commit_one(CFE_SRC_USER, "micro-update hostname", ""), CFE_SYNTAX_ERROR,
                   "Bad host specification \"<empty>\", must be valid host name");
    // Handlers called on a table whose features are on (their keys come later in the table).
    const cfe_param_t *host_row = cfe_find_row("micro-update hostname");
    const cfe_param_t *proxy_row = cfe_find_row("http proxy");
    // The two flags to switch on, and the words the warning must use for that combination.
    struct Feature {
        uint32_t stats, updates;
        const char *text;
    };
    for (Feature f : {Feature{1, 1, "both micro-update downloads and statistics reporting"},
                      Feature{1, 0, "statistics reporting"}, Feature{0, 1, "micro-update downloads"}}) {
        // A zeroed table outside the engine, so only the two flags set here can cause a lookup.
        cfg_table_t table{};
        table.report_statistics = f.stats;
        table.enable_micro_updates = f.updates;
        char error[256] = "";
        cfe_parse_req_t req{};
        req.value = "bad.example";
        // A failed lookup does not refuse the value: parsing returns CFE_OK and stores the host,
        // and the warning travels in the error buffer.
        EXPECT_EQ(host_row->handler(CFE_PARSE, host_row, &table, &req, error, sizeof error), CFE_OK);
        EXPECT_STREQ(table.mu_hostname, "bad.example");
        EXPECT_EQ(std::string(error), std::string("Can not resolve micro-update hostname bad.example (Name or service "
                                                  "not known), expect ") + f.text + " to fail.");
        // Validation does the lookup again, but reports the failure through its return code,
        // CFE_OK_WARNING.
        EXPECT_EQ(host_row->handler(CFE_VALIDATE, host_row, &table, &req, error, sizeof error), CFE_OK_WARNING);
        req.value = "bad.proxy:3128";
        // Emptied so that the next text is known to come from the proxy handler and not from the
        // call before.
        error[0] = '\0';
        EXPECT_EQ(proxy_row->handler(CFE_PARSE, proxy_row, &table, &req, error, sizeof error), CFE_OK);
        EXPECT_STREQ(table.http_proxy_host, "bad.proxy");
        EXPECT_EQ(std::string(error), std::string("Can not resolve http proxy hostname bad.proxy (Name or service not "
                                                  "known), expect ") + f.text + " to fail.");
        // A host that resolves leaves the buffer empty, which shows that the feature flags alone
        // cause no warning.
        req.value = "good.example";
        error[0] = '\0';
        EXPECT_EQ(host_row->handler(CFE_PARSE, host_row, &table, &req, error, sizeof error), CFE_OK);
        EXPECT_STREQ(error, "");
        // The engine never sees this local table, so the handlers' own reset has to let go of the
        // strings they stored.
        host_row->handler(CFE_RESET, host_row, &table, &req, error, sizeof error);
        proxy_row->handler(CFE_RESET, proxy_row, &table, &req, error, sizeof error);
    }
    // Four lookups a round, twelve in all: bad.example for the parse and again for the validation,
    // then bad.proxy and good.example once each. Resets look nothing up.
    EXPECT_EQ(g_lookups, (std::vector<std::string>{"bad.example", "bad.example", "bad.proxy", "good.example",
                                                   "bad.example", "bad.example", "bad.proxy", "good.example",
                                                   "bad.example", "bad.example", "bad.proxy", "good.example"}));
}

TEST_F(ConnectionKeys, CredentialsAreStoredAndNeverShown) {
    ASSERT_EQ(commit_one(CFE_SRC_USER, "http proxy basic auth", "joe:s3cret").result, CFE_OK);
    EXPECT_STREQ(Current()->proxy_basic_credentials, "joe:s3cret");
    // The ready-made request header is kept beside the plain pair. It carries the same secret in
    // Base64, so both forms have to stay out of the logs.
    EXPECT_STREQ(Current()->proxy_basic_header, "Proxy-Authorization: Basic am9lOnMzY3JldA==");
    // A refused credential is not echoed even in the commit's reason.
    Outcome refused = commit_one(CFE_SRC_USER, "http proxy basic auth", "joe:");
    // An empty password is refused here, unlike in "update session credentials", where "joe:" is
    // accepted.
    EXPECT_EQ(refused.result, CFE_SYNTAX_ERROR);
    EXPECT_FALSE(has(refused.reason, "joe"));
    cfg_table_t scratch{};
    cfe_parse_req_t req{};
    req.value = "joe:";
    char error[256] = "";
    const cfe_param_t *basic = cfe_find_row("http proxy basic auth");
    // Called directly, the handler does quote the value in its error text. The commit above gives
    // a reason without it, so a new caller of the handler must not pass this text on to a log.
    EXPECT_EQ(basic->handler(CFE_VALIDATE, basic, &scratch, &req, error, sizeof error), CFE_SYNTAX_ERROR);
    EXPECT_STREQ(error, "Invalid proxy auth value \"joe:\" (must be of the form user:password)");
    // Only the first two colons separate domain, user and password. The first becomes '/', and
    // later ones belong to the password: "dom:joe:se:cret" gives domain "dom", user "joe" and
    // password "se:cret".
    ASSERT_EQ(commit_one(CFE_SRC_USER, "http proxy ntlm auth", "dom:joe:se:cret").result, CFE_OK);
    EXPECT_STREQ(Current()->proxy_ntlm_credentials, "dom/joe:se:cret");
    // All three parts may be empty as long as both colons are there.
    ASSERT_EQ(commit_one(CFE_SRC_USER, "http proxy ntlm auth", "::").result, CFE_OK);
    EXPECT_STREQ(Current()->proxy_ntlm_credentials, "/:");
    // With a single colon there is no third part, so the value is refused.
    EXPECT_EQ(commit_one(CFE_SRC_USER, "http proxy ntlm auth", "dom:joe").result, CFE_SYNTAX_ERROR);
    const cfe_param_t *ntlm = cfe_find_row("http proxy ntlm auth");
    req.value = "dom:joe";
    EXPECT_EQ(ntlm->handler(CFE_VALIDATE, ntlm, &scratch, &req, error, sizeof error), CFE_SYNTAX_ERROR);
    EXPECT_STREQ(error, "Invalid proxy NTLM auth value \"dom:joe\" (must be of the form domain:user:password)");
    EXPECT_EQ(dump_of(2310), cfgid() + "http proxy basic auth=******");
    EXPECT_EQ(dump_of(2311), cfgid() + "http proxy ntlm auth=******");
    // dump_of cleared the capture, so this searches one dump of the whole table, made while the
    // basic pair is still in force.
    EXPECT_FALSE(any_log_contains("s3cret"));
    EXPECT_FALSE(any_log_contains("am9lOnMzY3JldA"));
}

TEST_F(ConnectionKeys, NumbersAndTheirRefusals) {
    struct Case {
        const char *key, *value;
        int result;
        const char *text;
    };
    // The numbers sit just outside their limits: 65536 and 0 for a port, -2 where -1 is the lowest
    // allowed, 0 for a timeout. The blank in " ipv4" is refused too, so this key does not trim its
    // value.
    const Case cases[] = {
        {"micro-update port", "65536", 8, "Invalid micro-update port value 65536, must be a positive integer <=65535"},
        {"micro-update port", "0", 8, "Invalid micro-update port value 0, must be a positive integer <=65535"},
        {"https port", "x", 8, "Invalid https port value x, must be a positive integer <=65535"},
        {"cache control max age", "-2", 8, "Invalid cache control max age value -2, must be an integer >= -1"},
        {"micro-update timeout", "0", 8, "Invalid timeout value 0, must be positive integer"},
        {"micro-update end to end timeout", "0", 8, "Invalid end to end timeout value 0, must be positive integer"},
        {"micro-update short end to end timeout", "-1", 8,
         "Invalid short end to end timeout value -1, must be positive integer"},
        {"ip resolve", "ipv5", 8, "Invalid ip resolution value, must be \"ipv4\" or \"ipv6\""},
        {"ip resolve", " ipv4", 8, "Invalid ip resolution value, must be \"ipv4\" or \"ipv6\""},
        {"pragma no-cache", "maybe", 8, "Boolean value \"maybe\" must be y/n/yes/no/true/false/1/0"},
        {"enable ssl", "maybe", 8, "Value \"maybe\" must be yes/no/y/n/true/false/1/0"},
        {"customer id", "", 8, "Malformed identification string \"<empty>\", must be non-empty"},
        {"micro-update cache path", "", 8, "Invalid path value \"<empty>\""},
    };
    // Each case needs both the code and the text, so a value refused for some other reason fails
    // the test.
    for (const Case &c : cases) expect_refused(commit_one(CFE_SRC_USER, c.key, c.value), c.result, c.text);
    // Only the automatic configuration and the defaults set the redirections.
    expect_refused(commit_one(CFE_SRC_ACF, "follow http redirections", "x"), 8,
                   "Follow http redirections value x, must be positive integer or null");

    clear_logs();
    // An unusual port is accepted and stored; the warning is only advice.
    ASSERT_EQ(commit_one(CFE_SRC_USER, "micro-update port", "8080").result, CFE_OK);
    EXPECT_EQ(Current()->mu_port, 8080u);
    EXPECT_TRUE(logged(HOST_LOG_WARNING, 2302,
                       "micro-update port is set to 8080 but micro-update servers only listen on port 25 or 80"));
    // The capture is cleared for each port, so the warning for 8080 cannot be mistaken for one
    // about these.
    for (const char *quiet : {"25", "80"}) {
        clear_logs();
        ASSERT_EQ(commit_one(CFE_SRC_USER, "micro-update port", quiet).result, CFE_OK);
        EXPECT_TRUE(lines_with_code(2302).empty()) << quiet;
    }
    // Both edge values are accepted, and the second is in force afterwards. Committing -1 again
    // below shows that it is stored as a negative number.
    for (const char *ok : {"-1", "0"}) ASSERT_EQ(commit_one(CFE_SRC_USER, "cache control max age", ok).result, CFE_OK);
    EXPECT_EQ(Current()->cache_control_max_age, 0);
    ASSERT_EQ(commit_one(CFE_SRC_USER, "cache control max age", "-1").result, CFE_OK);
    EXPECT_EQ(Current()->cache_control_max_age, -1);
    // Letter case does not matter, and the dump shows the stored number rather than the word.
    ASSERT_EQ(commit_one(CFE_SRC_USER, "ip resolve", "IPv6").result, CFE_OK);
    EXPECT_EQ(Current()->ip_resolve, 2u);
    EXPECT_EQ(dump_of(2854), cfgid() + "ip resolve=2");
    clear_logs();
    // Zero is a valid count here and is stored as such, although it is refused for the timeouts.
    ASSERT_EQ(commit_one(CFE_SRC_ACF, "follow http redirections", "0").result, CFE_OK);
    EXPECT_EQ(Current()->follow_http_redirections, 0u);
    EXPECT_TRUE(logged(HOST_LOG_DEBUG, 2001, "New mu follow http redirections value 0"));
    ASSERT_EQ(commit_one(CFE_SRC_USER, "micro-update timeout", "3").result, CFE_OK);
    EXPECT_EQ(dump_of(2296), cfgid() + "micro-update timeout=3 seconds");
    ASSERT_EQ(commit_one(CFE_SRC_USER, "enable ssl", "no").result, CFE_OK);
    EXPECT_EQ(Current()->enable_ssl, 0u);
    EXPECT_EQ(dump_of(2849), cfgid() + "enable ssl=false");
}

TEST_F(ConnectionKeys, DefaultsReachTheGeneration) {
    Request r;
    // One request carries every row, including those whose default is null. A null value means the
    // source sets nothing, so their fields stay null below.
    for (const cfe_param_t &row : cfe_param_table) EXPECT_NE(r.add(row.name, row.default_value), nullptr);
    // The warning is expected: the deprecated rows are skipped while the rest of the request takes
    // effect.
    ASSERT_EQ(r.commit(CFE_SRC_DEFAULT, false), CFE_OK_WARNING);
    // One held generation for all the checks, so they describe a single consistent table.
    Current c;
    EXPECT_EQ(c->ip_resolve, 1u);
    EXPECT_STREQ(c->mu_hostname, CFE_UPDATE_SERVICE_HOST);
    EXPECT_EQ(c->mu_port, 80u);
    EXPECT_EQ(c->https_port, 443u);
    EXPECT_EQ(c->cache_control_max_age, 5);
    EXPECT_EQ(c->pragma_no_cache, 0u);
    EXPECT_EQ(c->http_proxy_host, nullptr);
    // Already joined with the engine's directory, so readers of the field need not resolve it.
    EXPECT_STREQ(c->var_directory, "/etc/tarvik/var");
    EXPECT_EQ(c->mu_timeout, 60u);
    EXPECT_EQ(c->mu_end_to_end_timeout, 3600u);
    EXPECT_EQ(c->mu_short_end_to_end_timeout, 300u);
    EXPECT_EQ(c->local_address, nullptr);
    EXPECT_STREQ(c->customer_id, "none");
    EXPECT_EQ(c->follow_http_redirections, 4u);
    EXPECT_EQ(c->enable_ssl, 1u);
    // The same result as an explicit "." in the path test below: directory, value and
    // "micro_updates" are joined and the dot is not folded away.
    EXPECT_STREQ(c->mu_cache_path, "/etc/tarvik/./micro_updates");
}

TEST_F(ConnectionKeys, PathsOfTheVarDirectoryAndTheCache) {
    // A drive letter makes the path absolute even though the engine runs with '/' as its
    // separator, so nothing is put in front of it.
    ASSERT_EQ(commit_one(CFE_SRC_FILE, "var directory", "D:\\state").result, CFE_OK);
    EXPECT_STREQ(Current()->var_directory, "D:\\state");
    ASSERT_EQ(commit_one(CFE_SRC_FILE, "var directory", "/srv/state").result, CFE_OK);
    EXPECT_STREQ(Current()->var_directory, "/srv/state");
    // A relative value is joined to the engine's directory.
    ASSERT_EQ(commit_one(CFE_SRC_FILE, "var directory", "state").result, CFE_OK);
    EXPECT_STREQ(Current()->var_directory, "/etc/tarvik/state");
    // An empty value is not an error for this key: it selects "var" under the engine's directory.
    // The cache path, by contrast, refuses an empty value.
    ASSERT_EQ(commit_one(CFE_SRC_FILE, "var directory", "").result, CFE_OK);
    EXPECT_STREQ(Current()->var_directory, "/etc/tarvik/var");
    // "micro_updates" is appended with the engine's separator, even after a path written with
    // backslashes.
    ASSERT_EQ(commit_one(CFE_SRC_FILE, "micro-update cache path", "C:\\mu").result, CFE_OK);
    EXPECT_STREQ(Current()->mu_cache_path, "C:\\mu/micro_updates");
    ASSERT_EQ(commit_one(CFE_SRC_FILE, "micro-update cache path", "/var/cache/tarvik").result, CFE_OK);
    EXPECT_STREQ(Current()->mu_cache_path, "/var/cache/tarvik/micro_updates");
    // The value as given is kept beside the full path, because the dump prints both.
    EXPECT_STREQ(Current()->mu_cache_path_value, "/var/cache/tarvik");
    ASSERT_EQ(commit_one(CFE_SRC_FILE, "micro-update cache path", ".").result, CFE_OK);
    EXPECT_STREQ(Current()->mu_cache_path, "/etc/tarvik/./micro_updates");
    clear_logs();
    // One dump serves all four checks, since two of these lines share code 2001 and could not be
    // told apart by code alone.
    cfe_dump_table(HOST_LOG_DEBUG);
    EXPECT_TRUE(logged(HOST_LOG_DEBUG, 2175, cfgid() + "micro-update cache path=."));
    EXPECT_TRUE(logged(HOST_LOG_DEBUG, 2001, cfgid() + "full cache path=/etc/tarvik/./micro_updates"));
    EXPECT_TRUE(logged(HOST_LOG_DEBUG, 2001, cfgid() + "full var path=/etc/tarvik/var"));
    // The value committed was empty, yet the dump shows the resolved directory.
    EXPECT_TRUE(logged(HOST_LOG_DEBUG, 2857, cfgid() + "var directory=/etc/tarvik/var"));
}

TEST_F(ConnectionKeys, LocalAddressAndTheInvalidMark) {
    // From the file a malformed address is kept, and marks the generation (copied onwards).
    Outcome kept = commit_one(CFE_SRC_FILE, "local address for m-u conns", "300.1.2.3", true, CFE_FLAG_KEEP_ON_ERROR);
    // CFE_FLAG_KEEP_ON_ERROR does not hide the error: the item still reports the syntax error and
    // its reason, and only the table is treated differently.
    EXPECT_EQ(kept.result, CFE_SYNTAX_ERROR);
    EXPECT_TRUE(has(kept.reason, "Malformed address \"300.1.2.3\"")) << kept.reason;
    // The mark is a particular pointer, compared by identity. Code using the field has to test for
    // it before treating it as an address.
    EXPECT_EQ(Current()->local_address, cfg_invalid_address());
    // Any commit builds a new generation from the old one, so an unrelated key shows whether the
    // copy carries the mark along.
    ASSERT_EQ(commit_one(CFE_SRC_USER, "micro-update timeout", "5").result, CFE_OK);
    EXPECT_EQ(Current()->local_address, cfg_invalid_address());
    // A well-formed address from the same source replaces the mark.
    ASSERT_EQ(commit_one(CFE_SRC_FILE, "local address for m-u conns", "127.0.0.1").result, CFE_OK);
    EXPECT_NE(Current()->local_address, cfg_invalid_address());
    EXPECT_EQ(dump_of(2299), cfgid() + "local address for m-u conns=127.0.0.1");

    ASSERT_EQ(commit_one(CFE_SRC_USER, "local address for m-u conns", "192.0.2.7").result, CFE_OK);
    {
        // The inner scope keeps one generation for all the reads through the address pointer and
        // lets it go before the next commit.
        Current c;
        ASSERT_NE(c->local_address, nullptr);
        ASSERT_EQ(c->local_address->ss_family, AF_INET);
        auto *in = reinterpret_cast<sockaddr_in *>(c->local_address);
        EXPECT_EQ(ntohl(in->sin_addr.s_addr), 0xC0000207u);
        // Port 0 leaves the choice of the local port to the system when the socket is bound.
        EXPECT_EQ(in->sin_port, 0);
        EXPECT_STREQ(c->local_address_text, "192.0.2.7");
    }
    ASSERT_EQ(commit_one(CFE_SRC_USER, "local address for m-u conns", "2001:db8::1").result, CFE_OK);
    EXPECT_EQ(Current()->local_address->ss_family, AF_INET6);
    // From the user a malformed address is refused and changes nothing.
    expect_refused(commit_one(CFE_SRC_USER, "local address for m-u conns", "300.1.2.3"), CFE_SYNTAX_ERROR,
                   "Malformed address \"300.1.2.3\"");
    // Without the keep flag a malformed address leaves no mark, and the IPv6 address set before it
    // stays in force.
    EXPECT_EQ(Current()->local_address->ss_family, AF_INET6);
}

}  // namespace

// Two keys that can hold "nothing" in different ways: the host name as null or as an empty string,
// the session as null or with an empty password.
TEST_F(ConnectionKeys, ChecksumHostAndUpdateSession) {
    // No defaults: no checksum host, no session.
    EXPECT_EQ(Current()->service_hostname, nullptr);
    EXPECT_EQ(Current()->update_session_user, nullptr);
    ASSERT_EQ(commit_one(CFE_SRC_USER, "service hostname", "cksum.example").result, CFE_OK);
    EXPECT_STREQ(Current()->service_hostname, "cksum.example");
    EXPECT_EQ(commit_one(CFE_SRC_FILE, "service hostname", "").result, CFE_LOW_PRECEDENCE);
    EXPECT_STREQ(Current()->service_hostname, "cksum.example") << "the user source ranks above the file";
    // An empty string is accepted and stored as "", not as null, so readers have to treat both as
    // no host. The "micro-update hostname" key refuses the same value.
    ASSERT_EQ(commit_one(CFE_SRC_USER, "service hostname", "").result, CFE_OK);
    EXPECT_STREQ(Current()->service_hostname, "") << "empty: no checksum host";
    EXPECT_NE(commit_one(CFE_SRC_ACF, "service hostname", "x").result, CFE_OK);
    EXPECT_STREQ(Current()->service_hostname, "") << "not from the automatic configuration";

    // user:password split at the first ':', the user not empty, the password possibly so.
    struct Case {
        const char *value;
        int result;
        const char *user, *password;
    };
    // The order matters: the refused rows expect what the row before them left in force, user
    // "joe" with an empty password.
    const Case cases[] = {{"joe:s3cret", CFE_OK, "joe", "s3cret"},
                          {"joe:se:cr:et", CFE_OK, "joe", "se:cr:et"},
                          {"joe:", CFE_OK, "joe", ""},
                          {":s3cret", CFE_SYNTAX_ERROR, "joe", ""},
                          {"joes3cret", CFE_SYNTAX_ERROR, "joe", ""}};
    for (const Case &c : cases) {
        Outcome o = commit_one(CFE_SRC_USER, "update session credentials", c.value);
        EXPECT_EQ(o.result, c.result) << c.value;
        // Holds for accepted and refused values alike: the reason never repeats the password.
        EXPECT_FALSE(has(o.reason, "s3cret")) << o.reason;
        EXPECT_STREQ(Current()->update_session_user, c.user) << c.value;
        EXPECT_STREQ(Current()->update_session_password, c.password) << c.value;
    }
    // The loop ended with an empty password, so a real one is set again; otherwise the search of
    // the dump would prove nothing.
    ASSERT_EQ(commit_one(CFE_SRC_USER, "update session credentials", "joe:s3cret").result, CFE_OK);
    clear_logs();
    cfe_dump_table(HOST_LOG_DEBUG);
    bool host = false, session = false;
    // Both keys dump under the same code, so every line with it is looked at and each key must be
    // found once or more.
    for (const Line &l : lines_with_code(2295)) {
        host = host || l.text == cfgid() + "service hostname=<empty>";
        session = session || l.text == cfgid() + "update session credentials=******";
    }
    EXPECT_TRUE(host);
    EXPECT_TRUE(session);
    EXPECT_FALSE(any_log_contains("s3cret"));
}
