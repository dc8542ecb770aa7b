// IP statistics without the network: counting the address tokens of tracking lines, the IPv6
// aggregation (checked against Python's ipaddress), the records of a report (decoded by the
// independent block reader), the record limit and its estimates.
#include "reporting/tracking/ipstats.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/vq_ip.h"
#include "tests/reporting/tracking/sigtrack_support.h"

namespace {

using sigtrack_test::codec;
using sigtrack_test::ipv4_signature;
using sigtrack_test::ipv6_signature;
using sigtrack_test::key_hex;

constexpr uint32_t kPostSize = 1000000;

std::string v6_signature(const char *text) {
    uint8_t a[16];
    EXPECT_EQ(vq_inet_pton(VQ_AF_INET6, text, a), 0) << text;
    return ipv6_signature(a);
}

// The network of address/prefix as Python's ipaddress writes it.
std::string python_network(const std::string &address, int prefix) {
    std::string out = sigtrack_test::python(
        "-c 'import ipaddress, sys; a, p = sys.stdin.read().split(); "
        "print(ipaddress.ip_network(a + \"/\" + p, strict=False), end=\"\")'",
        "", address + " " + std::to_string(prefix));
    return out;
}

class Ipstats : public ::testing::Test {
  protected:
    void start(const char *aggregations = nullptr) {
        ASSERT_EQ(deploy_keys_load(nullptr), 0);
        ASSERT_TRUE(sigstore_init());
        sigtrack_test::start({});
        // Not a user key; the pin is taken again to see it.
        if (aggregations) {
            ASSERT_EQ(
                cfe_test::commit_one(CFE_SRC_DEFAULT, "ip statistics ipv6 aggregations", aggregations).result,
                CFE_OK);
            cfg_pin_leave();
            cfg_pin_enter();
        }
        state_ = ipstats_new(nullptr, kPostSize);
        ASSERT_NE(state_, nullptr);
    }
    void TearDown() override {
        ipstats_free(state_);
        sigtrack_test::stop();
    }
    uint32_t entries(uint32_t index) const {
        return static_cast<uint32_t>(state_->tables[index].entry_count);
    }
    // The decoded records of one report, and its result.
    std::string report(int *rc = nullptr) {
        vq_strbuilder *out = vq_strbuilder_new(nullptr, 64);
        char error[200] = "";
        const int r = ipstats_build_report(state_, out, error, sizeof error);
        if (rc) *rc = r;
        EXPECT_NE(r, 1) << error;
        std::string encoded(out->data ? out->data : "", out->len);
        vq_strbuilder_free(out);
        return encoded.empty() ? "" : codec("decode " + key_hex(), encoded);
    }
    ipstats_state *state_ = nullptr;
};

// A line with a 17 hit and a 117 client address counts one address in each table; a second
// token of the same type in the line is not counted.
TEST_F(Ipstats, OneAddressPerTypeOfALine) {
    start();
    const std::string a = ipv4_signature(0x0A000001), b = ipv4_signature(0x0A000002);
    const std::string line = "t=1 c=1 sm=0 p=" + a + ":17 a=" + b + ":117 a=" + b + ":17\n";
    EXPECT_EQ(ipstats_add_line(state_, line.c_str(), 0, 1, 3), 0);
    EXPECT_EQ(entries(0), 1u);
    EXPECT_EQ(entries(1), 1u);
    EXPECT_EQ(entries(2) + entries(3) + entries(4), 0u);
    EXPECT_EQ(report(), "4|0a000001|1|1|3|3\n3|0a000002|1|1|3|3\n");
}

TEST_F(Ipstats, TokenRules) {
    start();
    const std::string a = ipv4_signature(0xC0A80102);
    struct Case {
        std::string line;
        int rc;
        uint32_t counted;
    } cases[] = {
        {"=" + a + ":17\n", 0, 0},  // no more than 25 characters before the tag
        {"a=" + a + ":17\n", 0, 1},
        {"x a=" + a + ":17\n", 0, 1},
        {"x a " + a.substr(1) + ":17\n", 0, 0},                           // no "=" 25 characters before
        {"x a=" + a.substr(0, 10) + " " + a.substr(11) + ":17\n", 0, 0},  // a blank inside
        {"x a=" + std::string(24, '!') + ":17\n", 1, 0},                  // not a signature
        {"x a=" + a + ":18\n", 0, 0},
    };
    for (const Case &c : cases) {
        ipstats_reset(state_, kPostSize);
        EXPECT_EQ(ipstats_add_type(state_, 17, c.line.c_str(), 0, 0, 0), c.rc) << c.line;
        EXPECT_EQ(entries(0), c.counted) << c.line;
    }
    EXPECT_EQ(ipstats_add_type(state_, 18, "x", 0, 0, 0), 1);
    EXPECT_EQ(ipstats_add_type(nullptr, 17, "x", 0, 0, 0), 1);
    EXPECT_EQ(ipstats_add_type(state_, 17, nullptr, 0, 0, 0), 0);
    // A failing type ends the line: the later types are not counted.
    const std::string bad = "x a=" + std::string(24, '!') + ":17 a=" + a + ":117\n";
    ipstats_reset(state_, kPostSize);
    EXPECT_EQ(ipstats_add_line(state_, bad.c_str(), 0, 0, 0), 1);
    EXPECT_EQ(entries(1), 0u);
}

// 3 times in category 5 and twice in category 0: min frequency 4 gives one record of count 5
// with |c5=3, 6 gives none. Counts, positives and recipients add up per address.
TEST_F(Ipstats, RecordsAndMinimumFrequency) {
    start();
    const std::string line = "t=1 c=1 sm=0 p=" + ipv4_signature(0xC0A80102) + ":17\n";
    for (int i = 0; i < 3; ++i) ASSERT_EQ(ipstats_add_line(state_, line.c_str(), 5, i == 0, 2), 0);
    for (int i = 0; i < 2; ++i) ASSERT_EQ(ipstats_add_line(state_, line.c_str(), 0, 0, 1), 0);
    ipstats_set_min_frequency(state_, 4);
    EXPECT_EQ(report(), "4|c0a80102|5|1|8|2|c5=3\n");
    EXPECT_EQ(ipstats_record_count(state_), 1u);
    EXPECT_NE(state_->period_end, 0);

    ipstats_reset(state_, kPostSize);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(ipstats_add_line(state_, line.c_str(), 5, 0, 0), 0);
    for (int i = 0; i < 2; ++i) ASSERT_EQ(ipstats_add_line(state_, line.c_str(), 0, 0, 0), 0);
    ipstats_set_min_frequency(state_, 6);
    EXPECT_EQ(report(), "");
    EXPECT_EQ(ipstats_record_count(state_), 0u);
}

// Records go out in address order (the address as a number, not its bytes in memory), the
// short form for 1017 and 6017.
TEST_F(Ipstats, OrderAndForms) {
    start();
    for (uint32_t address : {0x02000001u, 0x01000002u})
        ASSERT_EQ(ipstats_add_line(state_, ("x p=" + ipv4_signature(address) + ":1017\n").c_str(), 0, 1, 4),
                  0);
    ASSERT_EQ(ipstats_add_line(state_, ("x p=" + v6_signature("2001:db8::1") + ":6017\n").c_str(), 0, 0, 4),
              0);
    EXPECT_EQ(report(), "5|01000002|1|1\n5|02000001|1|1\n7|2001:db8::/56|1|0\n");
}

TEST_F(Ipstats, EmptyBuildAppendsNothing) {
    start();
    vq_strbuilder *out = vq_strbuilder_new(nullptr, 16);
    char error[200] = "";
    EXPECT_EQ(ipstats_build_report(state_, out, error, sizeof error), 0);
    EXPECT_EQ(out->len, 0u);
    EXPECT_EQ(state_->period_end, 0);
    EXPECT_EQ(ipstats_build_report(nullptr, out, error, sizeof error), 1);
    vq_strbuilder_free(out);
}

// A record limit of 3 cuts the report after the third record; the next report begins with the
// type after the one that was cut.
TEST_F(Ipstats, RecordLimitMovesTheFirstType) {
    start();
    auto add = [&](uint32_t address, int type) {
        const std::string line = "x a=" + ipv4_signature(address) + ":" + std::to_string(type) + "\n";
        ASSERT_EQ(ipstats_add_line(state_, line.c_str(), 0, 0, 0), 0);
    };
    add(1, 17);
    add(2, 17);
    add(3, 117);
    add(4, 117);
    add(5, 1017);
    state_->max_records = 3;
    int rc = 0;
    EXPECT_EQ(report(&rc), "4|00000001|1|0|0|0\n4|00000002|1|0|0|0\n3|00000003|1|0|0|0\n");
    EXPECT_EQ(rc, 3);
    EXPECT_EQ(state_->next_table, 2u);
    state_->records_written = 0;
    EXPECT_EQ(report(&rc), "5|00000005|1|0\n4|00000001|1|0|0|0\n4|00000002|1|0|0|0\n");
    EXPECT_EQ(rc, 3);
    EXPECT_EQ(state_->next_table, 1u);
}

// The record limit follows the post size and the estimates; a divisor that truncates to 0
// keeps the previous limit.
TEST_F(Ipstats, RecordLimitEstimates) {
    start();
    EXPECT_EQ(state_->max_records, kPostSize / 30);
    EXPECT_EQ(ipstats_report_serial(state_), 1u);
    EXPECT_EQ(state_->min_frequency, 1u);
    state_->average_record_length = 40;
    state_->encoding_ratio = 0.5;
    ipstats_reset(state_, 2000);
    EXPECT_EQ(state_->max_records, 100u);
    state_->average_record_length = 1;
    ipstats_reset(state_, 5000);
    EXPECT_EQ(state_->max_records, 100u);
    EXPECT_EQ(ipstats_last_report_time(nullptr), 0);
    EXPECT_EQ(ipstats_record_count(nullptr), 0u);
    ipstats_set_rules_id(nullptr, 1);
}

struct Aggregation {
    const char *setting;
    std::vector<const char *> addresses;  // RFC 3849 documentation addresses and others
    int prefix;                           // -1: not counted
};

class IpstatsAggregation : public Ipstats, public ::testing::WithParamInterface<Aggregation> {};

// Each address is cut to the prefix of its longest matching range; the record's network is
// the one Python's ipaddress makes of the address and that prefix, and addresses of one
// network count together.
TEST_P(IpstatsAggregation, CutAsPythonCutsIt) {
    const Aggregation &c = GetParam();
    start(c.setting);
    for (const char *address : c.addresses)
        ASSERT_EQ(ipstats_add_line(state_, ("t=1 a=" + v6_signature(address) + ":617\n").c_str(), 0, 0, 1), 0)
            << address;
    if (c.prefix < 0) {
        EXPECT_EQ(entries(3), 0u);
        return;
    }
    EXPECT_EQ(entries(3), 1u);
    const std::string n = std::to_string(c.addresses.size());
    EXPECT_EQ(report(), "6|" + python_network(c.addresses[0], c.prefix) + "|" + n + "|0|" + n + "|0\n");
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, IpstatsAggregation,
    ::testing::Values(
        // The default: two addresses that differ only in their last 72 bits are one /56.
        Aggregation{nullptr, {"2001:db8:0:1234::1", "2001:db8:0:12ff:ffff:ffff:ffff:ffff"}, 56},
        Aggregation{"2001:db8::/32;48", {"2001:db8:aaaa:bbbb::1", "2001:db8:aaaa:1::2"}, 48},
        Aggregation{"2001:db8::/32;48", {"2001:db9::1"}, -1},
        // ::/0;0 counts everything as the one network ::/0.
        Aggregation{"::/0;0", {"2001:db8::1", "fe80::1", "::1"}, 0},
        Aggregation{"::/0;128", {"2001:db8::5"}, 128},
        Aggregation{"::/0;56 2001:db8::/32;64", {"2001:db8:1:2:3::1", "2001:db8:1:2:4::1"}, 64},
        Aggregation{"::/0;57", {"2001:db8:0:ff80::1", "2001:db8:0:ffff::1"}, 57},
        Aggregation{"::/0;7", {"ff00::1", "fe00::1"}, 7}));

}  // namespace
