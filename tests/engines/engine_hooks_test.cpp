// Whiplash and splash inside the real driver: the whiplash per-object hook's signatures and
// report extras, switchback without whiplash, a halt during a scan, and the splash
// Received-header step.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "analysis/pinnix_analysis.h"
#include "analysis/pinnix_frontend.h"
#include "analysis/pinnix_instance.h"
#include "analysis/pinnix_registry.h"
#include "analysis/pinnix_run.h"
#include "engines/engines_startup.h"
#include "foundation/vq_ip.h"

namespace {

// The view borrows the text without copying it, so the characters must stay alive through the call
// that reads them. The length comes from strlen, so the text ends at its first NUL.
vq_string vs(const char *text) {
    return vq_string{text, strlen(text)};
}

// What one hit looked like, copied into strings so that the tests can check it after the analysis
// has ended. The engine is the signature's own; the descriptor is the id of the engine handed to
// the handler. They differ for switchback hits. A bare of -1 means the hit carried no second
// extra.
struct Report {
    uint32_t engine;
    uint32_t descriptor;
    std::string hash, source, capture, range;
    int bare;
};

// Global because analyze() passes no user pointer to the handler. SetUp resets it, but analyze()
// does not, so the hits of several analyses in one test add up in order.
struct Seen {
    std::vector<Report> reports;
    bool halt_after_first = false;
} g_seen;

bool on_report(pinnix_signature_report *report, const pinnix_engine *engine, const void *, const void *extra2,
               bool, const uint64_t *, void *, pinnix_run *run) {
    const pinnix_signature *s = report->stored;
    Report r{s->engine, engine ? engine->id : 0, std::string(s->hash.data, s->hash.len),
             std::string(s->source.data, s->source.len), std::string(s->capture.data, s->capture.len), "", -1};
    // The value is read as a string view for whiplash and switchback hits only. A splash hit keeps
    // the empty range and the -1.
    if (s->engine != PINNIX_ENGINE_SPLASH) {
        const vq_string *range = static_cast<const vq_string *>(report->value);
        if (range) r.range.assign(range->data, range->len);
        if (extra2) r.bare = *static_cast<const uint8_t *>(extra2);
    }
    g_seen.reports.push_back(r);
    // The halt is requested through the run while the handler still returns true, so the analysis
    // ends as halted and not as a handler error.
    if (g_seen.halt_after_first) pinnix_run_halt(run);
    return true;
}

const pinnix_handler_table k_handlers = {.report = on_report};

void encode_v4(uint32_t address, sigstore_ip_text_t *out) {
    vq_ip_text dotted;
    vq_ipv4_format(address, &dotted);
    out->text.len = static_cast<size_t>(snprintf(out->buf, sizeof out->buf, "sig-%s", dotted.buf));
}

// The whiplash hook with whiplash taken out of the run's mask while it runs.
pinnix_run_hooks g_real;
bool without_whiplash(pinnix_run *run, pinnix_object *object) {
    uint32_t saved = run->settings.engine_mask;
    // Engine n has bit n - 1 in the mask, so 0x80 is the bit of whiplash, engine 8. The switchback
    // bit stays set. The saved mask is put back after the call, so the change is limited to this
    // hook.
    run->settings.engine_mask &= ~0x80u;
    bool ok = g_real.per_object(run, object);
    run->settings.engine_mask = saved;
    return ok;
}
const pinnix_run_hooks k_without_whiplash = {.per_object = without_whiplash};

class EngineHooks : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_TRUE(engines_install_all()); }
    void SetUp() override {
        g_seen = Seen{};
        static const pinnix_frontend_hooks hooks{.encode_ipv4 = encode_v4};
        pinnix_frontend_install(&hooks);
        instance = pinnix_instance_new();
        ASSERT_NE(instance, nullptr);
        load("fsl", "11 seq body DeCR\n11 assign body 8\n");
        load("xrl", "2, .example.com, 1, /go/([A-Za-z]+)\n");
        load("wpl", "dom=.org\ndom=.com\n");  // also turns the smashed-case switchback on
    }
    void TearDown() override {
        // The analyzer was made from the instance, so it goes first.
        pinnix_analyzer_free(analyzer);
        pinnix_instance_free(instance);
        pinnix_frontend_install(nullptr);
        // One test puts a wrapper in the whiplash record. Clearing the record and installing the
        // start-up list again gives the next test the real hook.
        pinnix_run_record_install(PINNIX_ENGINE_WHIPLASH, nullptr);
        ASSERT_TRUE(engines_install_all());
    }
    void load(const char *kind, const char *text) {
        vq_string list = vs(text);
        ASSERT_EQ(pinnix_instance_load_list(instance, pinnix_list_type_find(kind), false, &list, nullptr, nullptr),
                  PINNIX_LOAD_OK);
    }
    void mask(uint32_t value) {
        ASSERT_TRUE(pinnix_instance_set_setting(instance, pinnix_setting_find("engine_mask"), &value));
    }
    // The analyzer is made on the first call and then reused, so lists and settings a test changes
    // beforehand are in place when it is created.
    uint32_t analyze(const char *message) {
        if (!analyzer) analyzer = pinnix_analyzer_new(instance);
        vq_string text = vs(message);
        return pinnix_analyze(analyzer, &text, nullptr, nullptr, nullptr, &k_handlers, nullptr, nullptr);
    }
    pinnix_instance *instance = nullptr;
    pinnix_analyzer *analyzer = nullptr;
};

// The first link can match only the .org rule. The second fits both the xrl rule, whose pattern
// captures "Away", and the .com rule, so it shows which engine takes the hit when one is masked
// out.
constexpr char k_message[] =
    "Subject: x\r\n\r\nsee http://www.example.org/a and http://shop.example.com/go/Away now\r\n";

TEST_F(EngineHooks, WhiplashAndSwitchbackSignatures) {
    EXPECT_EQ(analyze(k_message), PINNIX_ANALYZE_OK_COMPLETE);
    ASSERT_EQ(g_seen.reports.size(), 3u);
    const Report &domain = g_seen.reports[0];
    EXPECT_EQ(domain.engine, PINNIX_ENGINE_WHIPLASH);
    EXPECT_EQ(domain.descriptor, PINNIX_ENGINE_WHIPLASH);
    EXPECT_EQ(domain.source, "example.org");
    EXPECT_EQ(domain.capture, "example.org");
    EXPECT_EQ(domain.range, "www.example.org");
    EXPECT_EQ(domain.bare, 0);
    // The hash has 12 characters, and the last four are "AAAA" for whiplash and switchback alike.
    ASSERT_EQ(domain.hash.size(), 12u);
    EXPECT_EQ(domain.hash.substr(8), "AAAA");
    // A switchback: its own engine, reported with the whiplash descriptor, the capture the path.
    for (int i : {1, 2}) {
        const Report &sw = g_seen.reports[i];
        EXPECT_EQ(sw.engine, PINNIX_ENGINE_SWITCHBACK);
        EXPECT_EQ(sw.descriptor, PINNIX_ENGINE_WHIPLASH);
        EXPECT_EQ(sw.hash.substr(8), "AAAA");
    }
    EXPECT_EQ(g_seen.reports[1].source, "shop.example.com/Away");
    EXPECT_EQ(g_seen.reports[1].capture, "/Away");
    EXPECT_EQ(g_seen.reports[2].source, "shop.example.com/away");  // the smashed-case copy
}

TEST_F(EngineHooks, SameNameInDifferentSizeClassesGivesTheSameHash) {
    // The padding makes the second text over 5000 bytes long while the host name stays the same.
    // Each analysis adds one report, hence two to compare.
    std::string big = std::string("Subject: x\r\n\r\nhttp://www.example.org/ ") + std::string(5000, 'z') + "\r\n";
    EXPECT_EQ(analyze("Subject: x\r\n\r\nhttp://www.example.org/\r\n"), PINNIX_ANALYZE_OK_COMPLETE);
    EXPECT_EQ(analyze(big.c_str()), PINNIX_ANALYZE_OK_COMPLETE);
    ASSERT_EQ(g_seen.reports.size(), 2u);
    EXPECT_EQ(g_seen.reports[0].hash, g_seen.reports[1].hash);
}

TEST_F(EngineHooks, SwitchbackWithoutWhiplashKeepsOnlySwitchbackHits) {
    // The real hooks must be fetched before the wrapper is installed, because the wrapper calls
    // through g_real.
    g_real = pinnix_run_record_hooks(pinnix_run_record_find(PINNIX_ENGINE_WHIPLASH));
    ASSERT_NE(g_real.per_object, nullptr);
    ASSERT_TRUE(pinnix_run_record_install(PINNIX_ENGINE_WHIPLASH, &k_without_whiplash));
    EXPECT_EQ(analyze(k_message), PINNIX_ANALYZE_OK_COMPLETE);
    // Of the three hits this message normally gives, the example.org one is gone and both
    // switchback copies remain.
    ASSERT_EQ(g_seen.reports.size(), 2u);
    for (const Report &r : g_seen.reports) EXPECT_EQ(r.engine, PINNIX_ENGINE_SWITCHBACK);
}

TEST_F(EngineHooks, WithoutSwitchbackInTheMaskNoSwitchbackHits) {
    // Switchback is engine 20, so this clears bit 19 and leaves the other default engines on.
    mask(PINNIX_ENGINE_MASK_DEFAULT & ~(1u << (PINNIX_ENGINE_SWITCHBACK - 1)));
    EXPECT_EQ(analyze(k_message), PINNIX_ANALYZE_OK_COMPLETE);
    ASSERT_EQ(g_seen.reports.size(), 2u);
    // With switchback off, the second link falls to the .com rule and is reported once, as the
    // bare domain without its path.
    EXPECT_EQ(g_seen.reports[1].source, "example.com");
}

TEST_F(EngineHooks, AHaltStopsTheScan) {
    g_seen.halt_after_first = true;
    EXPECT_EQ(analyze(k_message), PINNIX_ANALYZE_OK_HALTED);
    // The same message gives three hits without the halt.
    EXPECT_EQ(g_seen.reports.size(), 1u);
}

TEST_F(EngineHooks, SplashSignatureOfTheFirstOutsideHop) {
    EXPECT_EQ(analyze("Received: from in.example.org ([10.0.0.5]) by mx.example.net\r\n"
                      "Received: from out.sender.com (out.sender.com [198.2.3.4]) by in.example.org\r\n"
                      "Subject: x\r\n\r\nbody\r\n"),
              PINNIX_ANALYZE_OK_COMPLETE);
    ASSERT_EQ(g_seen.reports.size(), 1u);
    EXPECT_EQ(g_seen.reports[0].engine, PINNIX_ENGINE_SPLASH);
    EXPECT_EQ(g_seen.reports[0].descriptor, PINNIX_ENGINE_SPLASH);
    EXPECT_EQ(g_seen.reports[0].hash, "sig-198.2.3.4");
    EXPECT_EQ(g_seen.reports[0].source, "198.2.3.4");
    // A relay in a documentation range is internal: no record.
    g_seen = Seen{};
    EXPECT_EQ(analyze("Received: from a.sender.com ([192.0.2.7]) by mx.example.net\r\n\r\nbody\r\n"),
              PINNIX_ANALYZE_OK_COMPLETE);
    EXPECT_TRUE(g_seen.reports.empty());
}

}  // namespace
