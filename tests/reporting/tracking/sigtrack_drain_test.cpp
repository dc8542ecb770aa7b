// One drain pass of the tracking thread without the network: hit tokens, shortening, the
// selection by the skip rules, the random queue, the rate limit on the clock seam, and the
// IP statistics fed from every line.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/vq_clock.h"
#include "reporting/tracking/ipstats.h"
#include "reporting/tracking/sigtrack_report.h"
#include "reporting/tracking/sigtrack_settings.h"
#include "reporting/tracking/sigtrack_thread.h"
#include "tests/reporting/tracking/sigtrack_support.h"

namespace {

std::atomic<int64_t> g_now{1000000};

const vq_clock *fake_clock() {
    static const vq_clock clock{[] { return g_now.load(); }, [] { return g_now.load() * 1000; },
                                [](uint32_t ms) { g_now += ms / 1000; }};
    return &clock;
}

TEST(SigtrackTokens, FirstHitTokenAndIpLookup) {
    struct Case {
        const char *line;
        int token;  // offset, -1 none
        int lookup;
    } cases[] = {
        {"t=1 c=1 sm=0 p=a:10\n", 13, 0}, {"t=1 c=1 sm=0 cc=x a=s:117\n", 18, 0},
        {"t=1 c=1 ap=x b=1\n", -1, 0},    {"p=a:10 a=b:22\n", 7, 0},
        {"t=1 sm=4 p=abc:1017\n", 9, 1},  {"t=1 sm=4 p=abc:6017\n", 9, 1},
        {"t=1 sm=4 p=abc:17\n", 9, 0},    {"", -1, 0},
    };
    for (const Case &c : cases) {
        const char *t = sigtrack_first_hit_token(c.line);
        EXPECT_EQ(t ? static_cast<int>(t - c.line) : -1, c.token) << c.line;
        EXPECT_EQ(sigtrack_is_ip_lookup_line(c.line), c.lookup) << c.line;
    }
    EXPECT_EQ(sigtrack_first_hit_token(nullptr), nullptr);
    EXPECT_EQ(sigtrack_is_ip_lookup_line(nullptr), 0);
}

class Drain : public ::testing::Test {
  public:
    struct Counts {
        uint32_t selected, random, dropped;
        bool operator==(const Counts &) const = default;
    };

  protected:
    void SetUp() override {
        ASSERT_EQ(deploy_keys_load(nullptr), 0);
        ASSERT_TRUE(sigstore_init());
        vq_clock_install(fake_clock());
        sigtrack_test::start({{"enable fingerprint tracking", "1"},
                              {"enable ip statistics", "1"},
                              {"tracking input queue size", "300"}});
        s_ = sigtrack_state_get();
        ASSERT_TRUE(s_->set_up.load());
        ASSERT_EQ(sigtrack_dynconfig_new(&s_->current_config), 0);
        config(1000, 20, 100);
        rules()->include_legit = rules()->include_spam = 1;
        ASSERT_EQ(sigtrack_report_new(s_, &s_->report), 0);
        s_->report_start = g_now - 20;
        sigtrack_set_switches(1, 1);
    }
    void TearDown() override {
        sigtrack_test::stop();
        vq_clock_install(nullptr);
    }
    void config(uint32_t max_headers, uint32_t interval, uint32_t per_part) {
        s_->current_config->max_headers_per_report = max_headers;
        s_->current_config->report_interval = interval;
        s_->current_config->headers_per_part = per_part;
    }
    sigtrack_skiprules *rules() { return s_->current_config->skip_rules; }
    // A rule file of the given keys, held by the current skip rules.
    sigfile *file(uint32_t type, std::initializer_list<const char *> keys) {
        sigfile *f = sigfile_new(type, 7, "sigtrack/files/x7.hs2.z.aes");
        uint32_t one = 1;
        for (const char *k : keys) EXPECT_EQ(vq_hashtable_insert(&f->keys, k, strlen(k), &one), 0);
        EXPECT_EQ(sigfile_manager_insert(s_->rule_files, f), 0);
        return f;
    }
    void push(const std::string &line, uint32_t category = 0, uint8_t positive = 0, uint32_t recipients = 0) {
        std::string text = line;
        sigtrack_item item{text.data(), category, positive, recipients};
        vq_mutex_lock(&s_->input_lock);
        ASSERT_EQ(
            vq_ringq_push(s_->input_queue, &item, text.size() + SIGTRACK_ITEM_HEADER, sigtrack_item_pack), 0);
        vq_mutex_unlock(&s_->input_lock);
    }
    Counts counts() const { return {s_->report->selected, s_->report->random, s_->report->dropped}; }
    // The report's plain lines: the encoded first part decoded by the independent reader.
    std::string report_text() {
        report_part *p = s_->report->parts[0];
        EXPECT_EQ(report_part_finalize(p), 0);
        return sigtrack_test::codec("decode " + sigtrack_test::key_hex(),
                                    std::string(p->text->data, p->text->len));
    }
    sigtrack_state *s_ = nullptr;
};

std::ostream &operator<<(std::ostream &o, const Drain::Counts &c) {
    return o << "{" << c.selected << ", " << c.random << ", " << c.dropped << "}";
}

// p=a:10::c=4,1, p=b:22 and a=s:117 with p=b:22 in the shrinking file: p=a:10 a=s:117 and a
// line feed. Without shrinking rules the line stays.
TEST_F(Drain, ShrinkLine) {
    file(SIGFILE_SHRINKING, {"p=b:22"});
    std::string text = "t=1 c=1 sm=0 p=a:10::c=4,1 p=b:22 a=s:117\n";
    sigtrack_item item{text.data(), 0, 0, 0};
    sigtrack_skiprules none{};
    EXPECT_EQ(sigtrack_shrink_line(&none, &item), 0);
    EXPECT_STREQ(item.text, "t=1 c=1 sm=0 p=a:10::c=4,1 p=b:22 a=s:117\n");
    rules()->shrinking = sigfile_manager_lookup(s_->rule_files, SIGFILE_SHRINKING, 7);
    EXPECT_EQ(sigtrack_shrink_line(rules(), &item), 0);
    EXPECT_STREQ(item.text, "t=1 c=1 sm=0 p=a:10 a=s:117\n");

    struct Case {
        const char *line;
        uint64_t mask;
        int rc;
        const char *after;  // null: not checked
    } cases[] = {
        {"t=1 p=x:10:text a=y:22\n", 1ull << 9, 0, "t=1 a=y:22\n"},
        {"t=1 p=x:10 a=y:10\n", 1ull << 9, 1, nullptr},  // every token removed
        {"t=1 c=1\n", 0, 1, nullptr},                    // no hit token
        {"t=1 p=nocolon\n", 0, 1, nullptr},
        {"t=1 p=b:22\n", 0, 1, nullptr},        // the only token is in the file
        {"t=1 p=x:65 a=y:1\n", 1, 1, nullptr},  // bit 64 wraps to bit 0
    };
    for (const Case &c : cases) {
        std::string t = c.line;
        sigtrack_item it{t.data(), 0, 0, 0};
        rules()->shrink_engine_mask = c.mask;
        EXPECT_EQ(sigtrack_shrink_line(rules(), &it), c.rc) << c.line;
        if (c.after) {
            EXPECT_STREQ(it.text, c.after) << c.line;
        }
    }
    EXPECT_EQ(sigtrack_shrink_line(rules(), nullptr), 1);
}

struct Selection {
    const char *name;
    std::string line;
    uint32_t category;
    void (*setup)(sigtrack_skiprules *);
    uint32_t selected, random, dropped;
};

class DrainSelection : public Drain, public ::testing::WithParamInterface<Selection> {};

// Each line through one drain pass under its rules: selected, taken from the random queue,
// dropped, or (IP lookups of unknown addresses) not counted at all.
TEST_P(DrainSelection, Outcome) {
    const Selection &c = GetParam();
    *rules() = sigtrack_skiprules{};
    sigfile *inclusion = file(SIGFILE_INCLUSION, {"X:10"});
    sigfile *exclusion = file(SIGFILE_EXCLUSION, {"E:10"});
    sigfile *shrinking = file(SIGFILE_SHRINKING, {"p=S:10", "a=S:10"});
    (void)inclusion, (void)exclusion, (void)shrinking;
    c.setup(rules());
    push(c.line, c.category);
    EXPECT_EQ(sigtrack_drain(s_), 0);
    EXPECT_EQ(counts(), (Counts{c.selected, c.random, c.dropped}));
}

// The categories of the rules, owned by them.
void categories(sigtrack_skiprules *r, std::initializer_list<uint32_t> list) {
    r->categories = static_cast<uint32_t *>(calloc(list.size(), sizeof(uint32_t)));
    uint32_t n = 0;
    for (uint32_t c : list) r->categories[n++] = c;
    r->category_count = n;
}

sigtrack_state *st() {
    return sigtrack_state_get();
}
sigfile *cached(uint32_t type) {
    return sigfile_manager_lookup(st()->rule_files, type, 7);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, DrainSelection,
    ::testing::Values(Selection{"legit", "t=1 sm=0 a=Y:10\n", 0,
                                [](sigtrack_skiprules *r) { r->include_legit = 1; }, 1, 0, 0},
                      Selection{"legit_not_spam", "t=1 sm=0 p=Y:10\n", 0,
                                [](sigtrack_skiprules *r) { r->include_legit = 1; }, 0, 0, 1},
                      Selection{"spam", "t=1 sm=0 a=Y:22 p=Y:10\n", 0,
                                [](sigtrack_skiprules *r) { r->include_spam = 1; }, 1, 0, 0},
                      Selection{"exclude_legit_first", "t=1 sm=0 a=Y:10\n", 0,
                                [](sigtrack_skiprules *r) {
                                    r->exclude_legit = 1;
                                    r->include_engine_mask = 1ull << 9;
                                },
                                0, 0, 1},
                      Selection{"engine_mask", "t=1 sm=0 p=Y:10\n", 0,
                                [](sigtrack_skiprules *r) { r->include_engine_mask = 1ull << 9; }, 1, 0, 0},
                      Selection{"inclusion_file", "t=1 sm=0 p=Z:22 p=X:10:text\n", 0,
                                [](sigtrack_skiprules *r) { r->inclusion = cached(SIGFILE_INCLUSION); }, 1, 0,
                                0},
                      // exclude_spam drops at the first p= even after an a= of the inclusion file.
                      Selection{"exclude_spam_after_inclusion", "t=1 sm=0 a=X:10 p=Y:10\n", 0,
                                [](sigtrack_skiprules *r) {
                                    r->inclusion = cached(SIGFILE_INCLUSION);
                                    r->exclude_spam = 1;
                                },
                                0, 0, 1},
                      Selection{"exclusion_file", "t=1 sm=0 a=E:10::c=4,1\n", 0,
                                [](sigtrack_skiprules *r) {
                                    r->exclusion = cached(SIGFILE_EXCLUSION);
                                    r->include_legit = 1;
                                },
                                0, 0, 1},
                      Selection{"category", "t=1 sm=0 p=Y:10\n", 7,
                                [](sigtrack_skiprules *r) {
                                    categories(r, {5, 7});
                                },
                                1, 0, 0},
                      Selection{"other_category", "t=1 sm=0 p=Y:10\n", 6,
                                [](sigtrack_skiprules *r) {
                                    categories(r, {5, 7});
                                },
                                0, 0, 1},
                      // A line that include_category selects and the shrinking removes whole is dropped.
                      Selection{"category_shrunk_away", "t=1 sm=0 p=S:10 a=S:10::c=7,0\n", 7,
                                [](sigtrack_skiprules *r) {
                                    categories(r, {7});
                                    r->shrinking = cached(SIGFILE_SHRINKING);
                                },
                                0, 0, 1},
                      Selection{"random", "t=1 sm=0 p=Y:10\n", 0,
                                [](sigtrack_skiprules *r) { r->include_random_headers = 1; }, 0, 1, 0},
                      Selection{"no_rule", "t=1 sm=0 p=Y:10\n", 0, [](sigtrack_skiprules *) {}, 0, 0, 1},
                      Selection{"no_colon", "t=1 sm=0 p=Y\n", 0,
                                [](sigtrack_skiprules *r) { r->include_spam = 1; }, 0, 0, 1},
                      Selection{"long_key", "t=1 sm=0 p=" + std::string(97, 'k') + ":10\n", 0,
                                [](sigtrack_skiprules *r) { r->include_spam = 1; }, 0, 0, 1},
                      // An unknown IPv4 address of IP scoring never reaches the report, not even as dropped;
                      // a known one (17) is selected like any other line.
                      Selection{"ip_lookup", "t=1 sm=4 a=abc:1017\n", 0,
                                [](sigtrack_skiprules *r) { r->include_legit = 1; }, 0, 0, 0},
                      Selection{"known_ip", "t=1 sm=4 a=abc:17\n", 0,
                                [](sigtrack_skiprules *r) { r->include_legit = 1; }, 1, 0, 0}),
    [](const ::testing::TestParamInfo<Selection> &info) { return std::string(info.param.name); });

// Selected lines are shortened and appended; the report decodes to them.
TEST_F(Drain, SelectedLinesReachTheReport) {
    file(SIGFILE_SHRINKING, {"p=b:22"});
    rules()->shrinking = sigfile_manager_lookup(s_->rule_files, SIGFILE_SHRINKING, 7);
    push("t=1 c=1 sm=0 p=a:10::c=4,1 p=b:22 a=s:117\n");
    push("t=2 c=1 sm=0 a=c:22:text\n");
    EXPECT_EQ(sigtrack_drain(s_), 0);
    EXPECT_EQ(counts(), (Counts{2, 0, 0}));
    EXPECT_EQ(report_text(), "t=1 c=1 sm=0 p=a:10 a=s:117\nt=2 c=1 sm=0 a=c:22\n");
}

// At most 100 lines a pass; the rest wait for the next pass.
TEST_F(Drain, HundredLinesAPass) {
    config(100000, 20, 1000);
    for (int i = 0; i < 150; ++i) push("t=" + std::to_string(i) + " a=x:10\n");
    sigtrack_drain(s_);
    EXPECT_EQ(counts(), (Counts{100, 0, 0}));
    sigtrack_drain(s_);
    EXPECT_EQ(counts(), (Counts{150, 0, 0}));
}

// The quota is elapsed seconds * maximum / interval in 64 bits, at most the maximum: 1000
// lines an hour admit one line per 3.6 s (not none), 7200 an hour two lines a second.
TEST_F(Drain, RateLimit) {
    struct Quota {
        uint32_t max, interval;
        int64_t elapsed;
        uint32_t quota;
    } quotas[] = {{1000, 3600, 3, 0},
                  {1000, 3600, 4, 1},
                  {1000, 3600, 36, 10},
                  {7200, 3600, 1, 2},
                  {7200, 3600, 10, 20},
                  {1000, 3600, 100000, 1000},
                  {4000000000u, 20, 19, 3800000000u},
                  {5, 20, 0, 0},
                  {5, 20, -3, 0},
                  {5, 0, 1, 5}};
    for (const Quota &q : quotas)
        EXPECT_EQ(sigtrack_rate_quota(q.max, q.interval, q.elapsed), q.quota) << q.max << " " << q.elapsed;

    config(1000, 3600, 100);
    s_->report_start = g_now - 4;
    for (int i = 0; i < 5; ++i) push("t=1 sm=0 a=Y:10\n");
    sigtrack_drain(s_);
    EXPECT_EQ(counts(), (Counts{1, 0, 4}));
    s_->report_start = g_now - 8;  // 2.2 lines by now
    for (int i = 0; i < 3; ++i) push("t=1 sm=0 a=Y:10\n");
    sigtrack_drain(s_);
    EXPECT_EQ(counts(), (Counts{2, 0, 6}));
}

// Random lines are taken within the quota when the random queue is worked off.
TEST_F(Drain, RandomQueueWithinQuota) {
    config(2, 20, 100);
    *rules() = sigtrack_skiprules{};
    rules()->include_random_headers = 1;
    for (int i = 0; i < 4; ++i) push("t=1 sm=0 p=Y:10\n");
    sigtrack_drain(s_);
    EXPECT_EQ(counts(), (Counts{0, 2, 2}));
    EXPECT_EQ(s_->random_queue->count, 0u);
}

// Every drained line reaches the IP statistics, the IP lookups included; with the IP
// statistics switch off none does.
TEST_F(Drain, IpStatisticsFedFromEveryLine) {
    const std::string a = sigtrack_test::ipv4_signature(0x0A000001);
    push("t=1 sm=4 p=" + a + ":1017\n", 0, 1, 0);
    push("t=1 c=1 rc=2 sm=0 a=" + a + ":117\n", 3, 1, 2);
    sigtrack_drain(s_);
    EXPECT_EQ(s_->ipstats->tables[2].entry_count, 1u);
    EXPECT_EQ(s_->ipstats->tables[1].entry_count, 1u);
    sigtrack_set_switches(1, 0);
    push("t=1 c=1 rc=2 sm=0 a=" + sigtrack_test::ipv4_signature(0x0A000002) + ":117\n", 3, 1, 2);
    sigtrack_drain(s_);
    EXPECT_EQ(s_->ipstats->tables[1].entry_count, 1u);
}

// With the tracking switch off nothing is counted in the report.
TEST_F(Drain, TrackingOffCountsNothing) {
    sigtrack_set_switches(0, 1);
    push("t=1 sm=0 a=Y:10\n");
    sigtrack_drain(s_);
    EXPECT_EQ(counts(), (Counts{0, 0, 0}));
    EXPECT_EQ(s_->input_queue->count, 0u);
}

}  // namespace
