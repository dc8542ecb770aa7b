// The networking module over loopback sockets and a replaced resolver: reference counting,
// the shared generator, waits with their time-out and stop flag, connections, resolution,
// the network settings text, directories, the installation id and the pid file.
#include "net/net_module.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "config/cfe_startup.h"
#include "config/cfg_local_address.h"
#include "config/cfg_pin.h"
#include "foundation/vq_strbuf.h"
#include "tests/config/cfe_support.h"
#include "tests/net/stand_in.h"

using namespace cfe_test;

namespace {

// Runs each test against a fresh temporary tree: the fixture starts the configuration there, pins
// the current table and edits it in place, so a test changes a setting by writing to config_. Host
// names go through fake_resolver, which knows one name and answers loopback, so connections land
// on a stand_in listener; the resolution test swaps it out for a while. Outcomes are read from
// return values, error texts and captured log lines picked by code. The module is one shared
// instance behind a reference count, so a test that starts it also has to stop it.
int fake_resolver(const char *host, int, sockaddr_storage *out) {
    if (strcmp(host, "update.test") != 0) return EAI_NONAME;
    memset(out, 0, sizeof *out);
    auto *in = reinterpret_cast<sockaddr_in *>(out);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return 0;
}

class NetModule : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and not a literal.
        char tmpl[] = "/tmp/tarvik-net-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        cache_ = dir_ + "/cache";
        var_ = dir_ + "/var";
        ASSERT_EQ(mkdir(cache_.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(var_.c_str(), 0700), 0);
        capture_logs();
        ASSERT_EQ(cfe_init(dir_.c_str()), 0);
        cfe_load_defaults();
        // The pin is held for the whole test body. Reading the cache path depends on it: the pid
        // file test drops the pin and both pid file calls then fail.
        cfg_pin_enter();
        config_ = cfg_current();
        ASSERT_NE(config_, nullptr);
        // A member-wise copy: it keeps the original text pointers, not copies of the texts, which
        // is what TearDown needs to put back.
        saved_ = *config_;
        config_->enable_ssl = 0;
        config_->mu_hostname = nullptr;
        // The table only borrows this buffer, so cache_ and var_ must not be changed or moved
        // while config_ points into them.
        config_->mu_cache_path = cache_.data();
        config_->var_directory = var_.data();
        // The wait test's time limits and the expected settings text both rely on these 3 seconds.
        config_->mu_timeout = 3;
        net_set_resolver(fake_resolver);
        clear_logs();
    }
    // Puts back the pointer fields the tests redirect; numbers and flags own no storage and are
    // left as they are. A test that points another field at its own memory needs a matching line
    // here.
    void TearDown() override {
        net_set_resolver(nullptr);
        // The generation owns its texts: put its own back before it is freed.
        config_->mu_cache_path = saved_.mu_cache_path;
        config_->var_directory = saved_.var_directory;
        config_->mu_hostname = saved_.mu_hostname;
        config_->http_proxy_host = saved_.http_proxy_host;
        config_->local_address = saved_.local_address;
        config_->local_address_text = saved_.local_address_text;
        config_->proxy_basic_credentials = saved_.proxy_basic_credentials;
        config_->proxy_ntlm_credentials = saved_.proxy_ntlm_credentials;
        cfg_pin_leave();
        cfe_shutdown();
        stop_capture();
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    // A file that can't be opened gives an empty string, the same as an empty file.
    static std::string slurp(const std::string &path) {
        std::ifstream f(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    }
    std::string dir_, cache_, var_;
    cfg_table_t *config_ = nullptr;
    cfg_table_t saved_{};
};

TEST_F(NetModule, TwoStartsAndOneStopKeepTheModule) {
    // Set before the first start, which takes the port into the module; the second start returns
    // the same instance.
    config_->mu_port = 8080;
    net_module *a = net_subsystem_start(nullptr);
    net_module *b = net_subsystem_start(nullptr);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->port, 8080);
    EXPECT_EQ(net_module_references(), 2);
    net_subsystem_stop();
    EXPECT_EQ(net_module_references(), 1);
    EXPECT_FALSE(net_stop_requested(a));
    net_request_stop(a);
    EXPECT_TRUE(net_stop_requested(a));
    net_subsystem_stop();
    EXPECT_EQ(net_module_references(), 0);
    // One stop more than there were starts: the count stays at 0 instead of going negative.
    net_subsystem_stop();
    EXPECT_EQ(net_module_references(), 0);
    // A new start clears the stop flag.
    a = net_subsystem_start(nullptr);
    EXPECT_FALSE(net_stop_requested(a));
    net_subsystem_stop();
}

TEST_F(NetModule, RandomIsErand48OfTheModulesState) {
    net_module *m = net_subsystem_start(nullptr);
    // Copied before the first draw, because net_random advances the module's state. From here the
    // two sequences move in step, and equality can be exact since both do the same arithmetic.
    unsigned short state[3] = {m->random[0], m->random[1], m->random[2]};
    for (int i = 0; i < 100; ++i) {
        double want = erand48(state);
        double got = net_random();
        ASSERT_EQ(got, want) << i;
        ASSERT_GE(got, 0.0);
        ASSERT_LT(got, 1.0);
    }
    net_subsystem_stop();
}

TEST_F(NetModule, WaitOnASilentSocketTimesOutInOneSecondSteps) {
    net_module *m = net_subsystem_start(nullptr);
    stand_in::Silent l;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(l.port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The kernel completes the handshake although the listener never accepts, so the socket is
    // connected and has nothing to read.
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    char error[64] = "";
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(net_wait_socket(m, fd, true, false, false, error, sizeof error), -1);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_STREQ(error, "timed out");
    // Three steps of one second give about 3.0 s; the bounds leave a little room for timer
    // rounding and more for a busy machine.
    EXPECT_GE(seconds, 2.9);
    EXPECT_LT(seconds, 4.5);
    // Writable at once.
    EXPECT_EQ(net_wait_socket(m, fd, false, true, false, error, sizeof error), 0);
    // The stop flag ends a wait within one step.
    config_->mu_timeout = 60;
    std::thread stopper([m] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        net_request_stop(m);
    });
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(net_wait_socket(m, fd, true, false, false, error, sizeof error), 1);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 1.6);
    // Joined before the module is stopped, since the thread uses m; destroying a thread that is
    // still joinable would end the program.
    stopper.join();
    close(fd);
    net_subsystem_stop();
}

TEST_F(NetModule, ResolutionStripsBracketsAndFollowsTheFamily) {
    net_set_resolver(nullptr);
    sockaddr_storage a{};
    int error = -1;
    // 2 restricts resolution to IPv6 and 1 to IPv4. The literals used here need no name server.
    config_->ip_resolve = 2;
    ASSERT_EQ(net_resolve_host("[::1]", &a, &error), 0);
    EXPECT_EQ(error, 0);
    ASSERT_EQ(a.ss_family, AF_INET6);
    EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<sockaddr_in6 *>(&a)->sin6_addr));
    config_->ip_resolve = 1;
    ASSERT_EQ(net_resolve_host("127.0.0.1", &a, nullptr), 0);
    EXPECT_EQ(a.ss_family, AF_INET);
    // An IPv6 literal cannot be resolved while only IPv4 is allowed, so the family setting wins
    // over the form of the host.
    EXPECT_EQ(net_resolve_host("[::1]", &a, &error), 1);
    EXPECT_NE(error, 0);
    net_set_resolver(fake_resolver);
    // fake_resolver writes to its output unconditionally, so a null address works only because
    // net_resolve_host gives the resolver storage of its own.
    EXPECT_EQ(net_resolve_host("update.test", nullptr, nullptr), 0);
    EXPECT_EQ(net_resolve_host("nowhere.test", nullptr, &error), 1);
    EXPECT_EQ(error, EAI_NONAME);
    EXPECT_EQ(net_resolve_host(nullptr, nullptr, nullptr), 1);
}

TEST_F(NetModule, ConnectionsToTheServiceOrItsFailures) {
    net_module *m = net_subsystem_start(nullptr);
    stand_in::Silent l;
    m->port = l.port;
    char host[] = "update.test";
    config_->mu_hostname = host;
    int fd = -1;
    char error[256] = "";
    ASSERT_EQ(net_connect(m, &fd, error, sizeof error), 0) << error;
    EXPECT_GE(fd, 0);
    EXPECT_EQ(net_close_socket(fd), 0);
    EXPECT_EQ(lines_with_code(2001).back().text, "Connecting to update.test:" + std::to_string(l.port));
    // TLS takes the https port.
    config_->enable_ssl = 1;
    config_->https_port = l.port;
    // Port 1 is a decoy: the connection succeeds only if the port comes from https_port. The
    // silent listener never answers a TLS handshake, so success also shows that net_connect stops
    // at the TCP connection.
    m->port = 1;
    ASSERT_EQ(net_connect(m, &fd, error, sizeof error), 0) << error;
    net_close_socket(fd);
    config_->enable_ssl = 0;
    // Nothing listens on the port the listener had once it is gone.
    uint16_t closed_port;
    {
        stand_in::Silent gone;
        closed_port = gone.port;
    }
    m->port = closed_port;
    EXPECT_EQ(net_connect(m, &fd, error, sizeof error), -1);
    // fd still held the number of a descriptor closed above. It has to be reset on failure, or a
    // caller could close a number that by then belongs to something else.
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(std::string(error), "Can not connect to host update.test:" + std::to_string(closed_port) +
                                      " (addr 127.0.0.1)--Connection refused");
    char proxy[] = "nowhere.test";
    config_->http_proxy_host = proxy;
    config_->http_proxy_port = 3128;
    // With a proxy set, its name is resolved in place of the service's, and the failure comes
    // before port 3128 matters.
    EXPECT_EQ(net_connect(m, &fd, error, sizeof error), -1);
    EXPECT_STREQ(error, "Can not resolve http proxy hostname nowhere.test");
    config_->http_proxy_host = nullptr;
    config_->local_address = cfg_invalid_address();
    EXPECT_EQ(net_connect(m, &fd, error, sizeof error), -1);
    EXPECT_STREQ(error, "Invalid local bind address specified at startup");
    // A bind address of its own family.
    sockaddr_storage local{};
    auto *in = reinterpret_cast<sockaddr_in *>(&local);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    config_->local_address = &local;
    m->port = l.port;
    ASSERT_EQ(net_connect(m, &fd, error, sizeof error), 0) << error;
    net_close_socket(fd);
    net_subsystem_stop();
}

TEST_F(NetModule, SettingsTextShowsNoCredentials) {
    char host[] = "update.test", proxy[] = "proxy", basic[] = "joe:secret", ntlm[] = "dom/joe:secret",
         local[] = "127.0.0.1";
    vq_strbuilder *b = vq_strbuilder_new(nullptr, 256);
    net_log_configuration(nullptr, b);
    EXPECT_EQ(std::string(b->data, b->len),
              "\tmicro-update host: <null>\n\thttp proxy: none\n\thttp proxy basic authentication not enabled\n"
              "\thttp proxy ntlm authentication not enabled\n\tmicro-update connection timeout: 3 seconds\n"
              "\tlocal address for micro-update connections: none");
    config_->mu_hostname = host;
    config_->http_proxy_host = proxy;
    config_->http_proxy_port = 8080;
    config_->proxy_basic_credentials = basic;
    config_->proxy_ntlm_credentials = ntlm;
    config_->local_address_text = local;
    // Empties the builder; otherwise the second text would follow the first one.
    vq_strbuilder_reset(b);
    net_log_configuration(nullptr, b);
    std::string text(b->data, b->len);
    EXPECT_EQ(text,
              "\tmicro-update host: update.test\n\thttp proxy: proxy on port 8080\n"
              "\thttp proxy basic authentication enabled\n\thttp proxy ntlm authentication enabled\n"
              "\tmicro-update connection timeout: 3 seconds\n\tlocal address for micro-update connections: 127.0.0.1");
    EXPECT_EQ(text.find("secret"), std::string::npos);
    vq_strbuilder_free(b);
}

TEST_F(NetModule, DirectoriesOfAPathAreMade) {
    std::string deep = dir_ + "/a/b/c";
    make_directory_path(deep.c_str(), '/');
    struct stat st {};
    ASSERT_EQ(stat(deep.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    std::string file = dir_ + "/plain";
    std::ofstream(file) << "x";
    make_directory_path((file + "/sub").c_str(), '/');
    // "plain" already exists (as a file); the whole path then fails.
    EXPECT_TRUE(lines_with_code(2324).empty());
    auto w = lines_with_code(2326);
    ASSERT_EQ(w.size(), 1u);
    // Error 20 is ENOTDIR on Linux: a component of the path, here "plain", is not a directory.
    EXPECT_EQ(w[0].text, "Can not create directory " + file +
                             "/sub (Error 20). Expect errors saving micro-update files.");
    EXPECT_EQ(w[0].level, HOST_LOG_WARNING);
}

// Works out an expected value independently of the code under test. The expression sits inside a
// double-quoted shell word, so its own strings need single quotes. The result is the first output
// line, or empty if python3 cannot run, which callers have to check.
std::string python(const std::string &expr) {
    std::string cmd = "python3 -c \"import hashlib,base64;print(" + expr + ")\"";
    FILE *p = popen(cmd.c_str(), "r");
    char buffer[256] = "";
    if (p) {
        if (!fgets(buffer, sizeof buffer, p)) buffer[0] = '\0';
        pclose(p);
    }
    std::string out = buffer;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

TEST_F(NetModule, InstallIdFromTheFileAndTheAbsoluteCachePath) {
    std::ofstream(var_ + "/install_id.cfg") << "123abc";
    uint32_t number = 0;
    // Parsing stops at the first character that is not a digit, so "123abc" reads as 123.
    ASSERT_EQ(install_id_read(&number), 0);
    EXPECT_EQ(number, 123u);
    EXPECT_TRUE(install_id_present());
    char id[17];
    ASSERT_EQ(install_id_get(id, sizeof id), 0);
    // The id is derived in steps: SHA-1 of the cache path plus "-123", written as 40 hex digits,
    // base64 of those digits (56 characters), cut to the first 16. With the terminator that takes
    // 17 bytes, so the 16-byte buffer below is refused.
    std::string want = python("base64.b64encode(hashlib.sha1(b'" + cache_ +
                              "-123').hexdigest().encode()).decode()[:16]");
    ASSERT_EQ(want.size(), 16u);
    EXPECT_EQ(std::string(id), want);
    char small[16];
    EXPECT_EQ(install_id_get(small, sizeof small), 1);
    // Without a file one is made with a number from the shared generator.
    unlink((var_ + "/install_id.cfg").c_str());
    EXPECT_FALSE(install_id_present());
    // The module has to be running here because the new number is drawn from its generator.
    net_subsystem_start(nullptr);
    ASSERT_EQ(install_id_get(id, sizeof id), 0);
    net_subsystem_stop();
    std::string made = slurp(var_ + "/install_id.cfg");
    ASSERT_FALSE(made.empty());
    EXPECT_EQ(made.find_first_not_of("0123456789"), std::string::npos) << made;
    std::ofstream(var_ + "/install_id.cfg") << "none";
    // A file that exists but has no leading digits is an error, not a reason to make a new id.
    EXPECT_EQ(install_id_get(id, sizeof id), 1);
    EXPECT_EQ(lines_with_code(2321).back().text, "Failed to read install id from " + var_ + "/install_id.cfg");
}

TEST_F(NetModule, PidFileIsReplacedWhenStaleAndNeverThroughALink) {
    std::string pid = cache_ + "/tarvik.pid";
    int stale = -1;
    ASSERT_EQ(pid_file_create(&stale), 0);
    EXPECT_EQ(stale, 0);
    EXPECT_EQ(slurp(pid), std::to_string(getpid()) + "\n");
    // The file left by the call above counts as stale even though it names this very process; it
    // is removed and written anew.
    ASSERT_EQ(pid_file_create(&stale), 0);
    EXPECT_EQ(stale, 1);
    EXPECT_EQ(lines_with_code(2001).back().text, "removing stale " + pid);
    ASSERT_EQ(pid_file_remove(), 0);
    EXPECT_NE(access(pid.c_str(), F_OK), 0);
    EXPECT_EQ(pid_file_remove(), 1);
    EXPECT_EQ(lines_with_code(2317)[0].text, "Cannot find " + pid + ".");
    // A planted link is removed as stale, never written through.
    std::string target = dir_ + "/victim";
    std::ofstream(target) << "keep";
    ASSERT_EQ(symlink(target.c_str(), pid.c_str()), 0);
    ASSERT_EQ(pid_file_create(&stale), 0);
    EXPECT_EQ(stale, 1);
    EXPECT_EQ(slurp(target), "keep");
    struct stat st {};
    // lstat looks at the path itself; stat would follow a surviving link and report the regular
    // file behind it.
    ASSERT_EQ(lstat(pid.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    ASSERT_EQ(pid_file_remove(), 0);
    // Read-only mode makes and removes none.
    config_->enable_read_only = 1;
    ASSERT_EQ(pid_file_create(&stale), 0);
    EXPECT_NE(access(pid.c_str(), F_OK), 0);
    EXPECT_EQ(pid_file_remove(), 0);
    config_->enable_read_only = 0;
    // A cache directory that cannot take the file.
    config_->mu_cache_path = nullptr;
    EXPECT_EQ(pid_file_create(&stale), 1);
    config_->mu_cache_path = cache_.data();
    cfg_pin_leave();
    EXPECT_EQ(pid_file_create(&stale), 1);
    EXPECT_EQ(pid_file_remove(), 1);
    EXPECT_EQ(lines_with_code(2312).back().text, "Could not read micro-update cache path from configuration.");
    EXPECT_EQ(lines_with_code(2315).back().facility, "SHUTDOWN");
    // Taken again so that the cfg_pin_leave in TearDown has a pin to release.
    cfg_pin_enter();
}

TEST_F(NetModule, CleanShutdownFlagAndSystemText) {
    EXPECT_EQ(get_clean_shutdown(), 1);
    set_clean_shutdown(0);
    EXPECT_EQ(get_clean_shutdown(), 0);
    // The flag belongs to the process and not to the fixture, so it is set back to its initial 1
    // for the tests that follow.
    set_clean_shutdown(1);
    char *text = os_info_string();
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text).rfind("Linux ", 0), 0u) << text;
    // The trailing blank is part of the text, so code appending to it needs no separator.
    EXPECT_EQ(std::string(text).back(), ' ');
    free(text);
}

TEST_F(NetModule, LocalNameWithoutNetworkFeatures) {
    net_module *m = net_subsystem_start(nullptr);
    char name[256];
    net_local_fqdn(m, name, sizeof name);
    EXPECT_STRNE(name, "");
    char again[256];
    net_local_fqdn(m, again, sizeof again);
    EXPECT_STREQ(name, again);
    // The buffer still holds the name from the call before, so an empty result shows that a null
    // module clears it.
    net_local_fqdn(nullptr, again, sizeof again);
    EXPECT_STREQ(again, "");
    net_subsystem_stop();
}

}  // namespace
