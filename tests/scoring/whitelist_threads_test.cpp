// The whitelist checks under load: 8 scoring threads run the four callbacks while backend files
// arrive every millisecond and commits replace the local whitelist. Every verdict must be one
// that some generation of the rules gives.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "host/host_adapters.h"
#include "tests/scoring/whitelist_support.h"

using namespace cfe_test;
using namespace wl_test;

namespace {

TEST(WhitelistThreads, ChecksWhileRulesChange) {
    capture_logs();
    std::string dir = boot_suite();
    cfg_pin_enter();
    ASSERT_TRUE(body_whitelist::init(""));
    ASSERT_TRUE(ip_whitelist::init(""));
    ASSERT_TRUE(env_whitelist::init(""));
    ASSERT_TRUE(header_whitelist::init(""));
    cfg_pin_leave();
    // Two backend generations, each whitelisting every aspect of the message. A check may read
    // the backend more than once (the host check: address, then names), so whatever it reads
    // must whitelist: both generations hold the address block and the name.
    const std::string files[2] = {
        awl_file("type=body;regex=backend body\ntype=envelope;command=helo;regex=^partner$\n"
                 "type=header;header=X-Partner;regex=ok\ntype=host;address=198.51.100.0/24\n"
                 "type=host;address=partner.example\n"),
        awl_file("type=host;address=partner.example\ntype=header;header=X-Partner;regex=ok\n"
                 "type=host;address=198.51.100.0/25\n"
                 "type=envelope;command=rcpt to;regex=^a@\ntype=body;regex=backend body\n"),
    };
    const char *const local[2] = {"type=body;regex=local body\n",
                                  "type=header;header=X-Local;regex=yes\ntype=body;regex=local body\n"};
    ASSERT_EQ(commit_one(CFE_SRC_USER, "whitelist", local[0], false).result, 0);
    ASSERT_EQ(deliver(files[0]).decoded, 0);
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0}, scored{0};
    auto scorer = [&] {
        cfg_pin_enter();
        for (int n = 0; !stop.load(); ++n) {
            api_host::Message m =
                api_host::make("X-Partner: ok\nX-Local: yes\n\nlocal body and backend body\n");
            // Every other message comes from outside the block: the name search whitelists it.
            api_host::set_ipv4(m, n % 2 ? "198.51.100.9" : "203.0.113.9");
            m.host = "mx.partner.example";
            m.helo = "partner";
            m.rcpts = {"a@example.org"};
            // Each check on a record of its own: a final verdict would end the host check early.
            Record body, env, header, host;
            wl_body_check(&m, &body.r);
            wl_env_check(&m, &env.r);
            wl_header_check(&m, &header.r);
            wl_ip_check(&m, &host.r);
            host_body_offset_release(&m);
            // The local body rule stands in every generation; envelope, header and host are
            // whitelisted by one source or the other in every generation.
            if (body.r.wl_body_hits != 1 || body.r.awl_body_hits != 0) ++bad;
            if (env.r.wl_envelope_hits + env.r.awl_envelope_hits != 1) ++bad;
            if (header.r.wl_header_hits + header.r.awl_header_hits != 1) ++bad;
            if (host.r.wl_host_hits + host.r.awl_host_hits != 1) ++bad;
            ++scored;
            if (n % 16 == 0) cfg_pin_refresh();
        }
        cfg_pin_leave();
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back(scorer);
    std::thread loader([&] {
        for (int i = 0; !stop.load(); ++i) {
            Delivery d = deliver(files[i % 2]);
            if (d.decoded != 0 || d.received != std::vector<int>{0, 0, 0, 0}) ++bad;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    for (int i = 0; i < 40; ++i) {
        Outcome o = commit_one(CFE_SRC_USER, "whitelist", local[i % 2], false);
        if (o.result != 0) ++bad;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stop = true;
    loader.join();
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(scored.load(), 8);
    ip_whitelist::shutdown();
    env_whitelist::shutdown();
    body_whitelist::shutdown();
    header_whitelist::shutdown();
    shut_down_suite(dir);
    stop_capture();
}

}  // namespace
