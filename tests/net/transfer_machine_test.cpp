// The transfer state machine: retries, protection fallback, outcomes and their states, as one
// table of scripted callbacks.
#include "net/transfer_machine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/cfe_startup.h"
#include "config/cfg_pin.h"
#include "net/http_result.h"
#include "tests/config/cfe_support.h"

using namespace cfe_test;

namespace {

// Runs transfer_run against a callback that plays back a prepared list of results and records what
// each try was handed. The callback and the test share one Script through the machine's user
// pointer: the test fills in results and retry flags, the callback appends credentials and protect
// values, and the test compares them afterwards. The fixture holds a configuration pin, so a case
// can set its threshold before the run. The state and exit lines in the captured log are checked
// against the same try count.
struct Script {
    std::vector<int> results;    // one per try
    std::vector<bool> retries;   // the retry flag each try sets
    std::vector<std::string> credentials;  // what each try got: "user:pw" or "-"
    std::vector<int> protects;
    size_t at = 0;
};

// The nth call uses the nth entry, because the counter in Script moves on with every call. The
// error text carries the try number counted from 1, so the text left after a run tells which call
// wrote last.
int scripted(void *user, void *, const char *name, const char *password, download_step_status *status,
             uint8_t protect) {
    auto *s = static_cast<Script *>(user);
    // Name and password together become "joe:pw", neither becomes "-". Only one of them becomes
    // "half", which no expected list contains, so credentials dropped by halves fail the
    // comparison.
    s->credentials.push_back(name && password ? std::string(name) + ":" + password
                                              : (name || password ? "half" : "-"));
    s->protects.push_back(protect);
    size_t i = s->at++;
    // Written on every try, so a flag from the try before cannot carry over. A list shorter than
    // the number of tries means no retry for the rest.
    status->retry = i < s->retries.size() && s->retries[i];
    snprintf(status->error_text, status->error_size, "try %zu", i + 1);
    return i < s->results.size() ? s->results[i] : HTTP_SENT;
}

struct Case {
    const char *name;
    std::vector<int> results;
    std::vector<bool> retries;
    uint8_t protect;
    // Failed tries after which the credentials are withheld: 1 drops them from the second try, 2
    // from the third, and 0 keeps them throughout.
    uint32_t threshold;
    // Sets the fatal flag before the run. Its case shows that a sent transfer does not clear it:
    // the exit state is SUCCESS, yet the return value is -1.
    bool fatal_before;
    int want_rc;
    std::vector<std::string> want_credentials;
    std::string want_exit;
    // A refusal leaves this 0 although it returns -2, while failures and time-outs set it to 1 and
    // return -1.
    uint8_t want_fatal;
    int want_suspended;  // "protection suspended" lines
};

class TransferMachine : public ::testing::Test {
  protected:
    void SetUp() override {
        capture_logs();
        ASSERT_EQ(cfe_init("/nonexistent-tarvik-dir"), 0);
        cfe_load_defaults();
        // The pin must be held before a case writes through cfg_current(), and it is left again in
        // TearDown before the configuration shuts down.
        cfg_pin_enter();
        clear_logs();
    }
    void TearDown() override {
        cfg_pin_leave();
        cfe_shutdown();
        stop_capture();
    }
};

TEST_F(TransferMachine, OutcomesOfScriptedTransfers) {
    const std::string P = "joe:pw";
    // In the row "threshold 2", tries 1 and 2 fail with the retry flag set and carry the
    // credentials. Two retries then reach the threshold, one suspension is logged, and try 3 goes
    // out with "-" and is sent. In "three tries at most" the fourth result, HTTP_SENT, is never
    // reached.
    const std::vector<Case> cases = {
        {"sent at once", {HTTP_SENT}, {}, 1, 1, false, 0, {P}, "SUCCESS", 0, 0},
        {"retry with threshold 1 drops protection", {HTTP_FAILED, HTTP_SENT}, {true}, 1, 1, false, 0, {P, "-"},
         "SUCCESS", 0, 1},
        {"three tries at most", {HTTP_FAILED, HTTP_FAILED, HTTP_FAILED, HTTP_SENT}, {true, true, true}, 1, 1, false,
         -1, {P, "-", "-"}, "INTERNAL_ERROR_WAIT", 1, 2},
        {"threshold 0 keeps protection", {HTTP_FAILED, HTTP_FAILED, HTTP_SENT}, {true, true}, 1, 0, false, 0,
         {P, P, P}, "SUCCESS", 0, 0},
        {"threshold 2", {HTTP_FAILED, HTTP_FAILED, HTTP_SENT}, {true, true}, 1, 2, false, 0, {P, P, "-"}, "SUCCESS",
         0, 1},
        {"unprotected from the start", {HTTP_FAILED, HTTP_SENT}, {true}, 0, 1, false, 0, {"-", "-"}, "SUCCESS", 0, 0},
        {"failure without retry", {HTTP_FAILED}, {false}, 1, 1, false, -1, {P}, "INTERNAL_ERROR_WAIT", 1, 0},
        {"time-out", {HTTP_TIMED_OUT}, {true}, 1, 1, false, -1, {P}, "NETWORK_TIMEOUT", 1, 0},
        {"refusal", {HTTP_REFUSED}, {true}, 1, 1, false, -2, {P}, "INVALID_SESSION_WAIT", 0, 0},
        {"fatal left set by the caller", {HTTP_SENT}, {}, 1, 1, true, -1, {P}, "SUCCESS", 1, 0},
        {"unknown result is a failure without retry", {7}, {true}, 1, 1, false, -1, {P}, "INTERNAL_ERROR_WAIT", 1,
         0},
    };
    for (const Case &c : cases) {
        // Without this, the first line found below would be the START of an earlier case.
        clear_logs();
        cfg_current()->protected_upload_fallback = c.threshold;
        Script script{c.results, c.retries, {}, {}, 0};
        char error[64] = "";
        char user[] = "joe", password[] = "pw";
        update_session session{user, password, {}};
        download_step_status status{error, sizeof error, c.fatal_before ? uint8_t{1} : uint8_t{0}, 1, 0};
        int request = 0;
        transfer_machine m{scripted, &script, &request, &session, &status, c.protect};
        EXPECT_EQ(transfer_run(&m), c.want_rc) << c.name;
        EXPECT_EQ(script.credentials, c.want_credentials) << c.name;
        EXPECT_EQ(status.fatal, c.want_fatal) << c.name;
        EXPECT_EQ(std::string(error), "try " + std::to_string(c.want_credentials.size())) << c.name;
        auto debug = lines_with_code(2001);
        // An assertion, because front() and back() need a non-empty list. Even the shortest run
        // logs START, one TRANSFER and the exit state.
        ASSERT_GE(debug.size(), 3u) << c.name;
        EXPECT_EQ(debug.front().text, "transfer state: START") << c.name;
        EXPECT_EQ(debug.front().facility, "CORE");
        EXPECT_EQ(debug.back().text, "transfer exit state: " + c.want_exit) << c.name;
        int suspended = 0;
        for (const Line &l : debug) {
            if (l.text.rfind("transfer protection suspended", 0) == 0) {
                ++suspended;
                // The first suspension must name the threshold as its retry count; later ones are
                // only counted. With threshold 1 and three failed tries there are two, one after
                // each of the first two failures.
                if (suspended == 1) {
                    EXPECT_EQ(l.text, "transfer protection suspended (retries:" + std::to_string(c.threshold) + ")")
                        << c.name;
                }
            }
        }
        EXPECT_EQ(suspended, c.want_suspended) << c.name;
        size_t transfers = 0;
        for (const Line &l : debug) transfers += l.text == "transfer state: TRANSFER";
        EXPECT_EQ(transfers, c.want_credentials.size()) << c.name;
    }
}

// Each round takes one of the five pointers away and expects -2, the value a refusal also gives.
TEST_F(TransferMachine, IncompleteMachineWaits) {
    char error[16] = "";
    int request = 0;
    Script script;
    update_session session{};
    download_step_status status{error, sizeof error, 0, 0, 0};
    transfer_machine full{scripted, &script, &request, &session, &status, 1};
    for (int missing = 0; missing < 5; ++missing) {
        transfer_machine m = full;
        if (missing == 0) m.transfer = nullptr;
        if (missing == 1) m.user = nullptr;
        if (missing == 2) m.request = nullptr;
        if (missing == 3) m.session = nullptr;
        if (missing == 4) m.status = nullptr;
        EXPECT_EQ(transfer_run(&m), -2) << missing;
    }
    EXPECT_EQ(transfer_run(nullptr), -2);
    // The script is shared by all rounds, so an empty list proves that no call got as far as the
    // callback.
    EXPECT_TRUE(script.credentials.empty());
}

TEST_F(TransferMachine, WithoutAPinTheThresholdIsOne) {
    cfg_pin_leave();
    Script script{{HTTP_FAILED, HTTP_SENT}, {true}, {}, {}, 0};
    char error[16] = "", user[] = "u", password[] = "p";
    update_session session{user, password, {}};
    download_step_status status{error, sizeof error, 0, 0, 0};
    int request = 0;
    transfer_machine m{scripted, &script, &request, &session, &status, 1};
    EXPECT_EQ(transfer_run(&m), 0);
    EXPECT_EQ(script.credentials, (std::vector<std::string>{"u:p", "-"}));
    // Matches the leave at the top of this test, so that TearDown's own leave has a pin to
    // release.
    cfg_pin_enter();
}

}  // namespace
