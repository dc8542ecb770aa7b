// The per-source network update against the stand-in update service: the request sequences
// read back from its request log, the serial-list failures, the stale incremental, the
// initialisation budget, the signature-type switch and the refused checksum download. The
// files go through a stand-in download machine installed where the product installs its own
// (the source's machine), which fetches the file's paths with the same transfer pair.
#include "updates/hs_update.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/http_transfer.h"
#include "net/net_module.h"
#include "tests/net/stand_in.h"
#include "tests/updates/hs_cache_support.h"
#include "updates/download_ctx.h"
#include "updates/download_state.h"
#include "updates/hs_local_files.h"



using namespace cfe_test;
using namespace hs_test;

namespace {

// Each test places files on one loopback server, runs update passes on a source whose machine is
// stand_in_machine, and compares the requests in the server's log and the source's serials with
// what the lists call for. The server, the loader and the configuration are shared by the suite,
// so SetUp resets the loader and TearDown puts saved configuration pointers back. No test removes
// the files it placed, so each one that reads the meta list first places its own. Call settle()
// before a pass whose requests are to be counted apart from earlier ones.
stand_in::Server *g_server = nullptr;

// Claims the whole chunk as consumed and drops it, so the transfers leave no files behind and
// placed bodies such as "c" and "i" carry no meaning.
size_t sink(char *, size_t size, size_t count, void *) {
    return size * count;
}

// The stand-in machine: the checksum file first for sources that have one, then the file; a
// refusal waits (INVALID_SESSION_WAIT), anything else that fails is fatal.
int stand_in_machine(download_ctx *d, download_step_status *status, int *http_code) {
    // The first step only moves to DOWNLOAD_START and sends nothing. The transfers happen on the
    // following call, so the caller has to step the machine again.
    if (d->state == DOWNLOAD_LOAD_FROM_CACHE) {
        d->state = DOWNLOAD_START;
        return 0;
    }
    const cfg_table_t *c = cfg_current();
    // Starting from HTTP_SENT lets a source without checksum files go straight to its data file.
    // With checksum files, the data file is requested only after the checksum arrived, which is
    // why a failed checksum shows up as a single request in the tests below.
    int rc = HTTP_SENT;
    if (d->source->checksum_files)
        rc = http_pair_get_checksum(d->pair, c->mu_hostname, c->mu_port, d->checksum_path, "joe", "pw", nullptr,
                                    nullptr, sink, nullptr, status->error_text, status->error_size, http_code);
    if (rc == HTTP_SENT)
        rc = http_pair_get_file(d->pair, c->mu_hostname, c->mu_port, d->file_path, nullptr, nullptr, sink, nullptr,
                                status->error_text, status->error_size, http_code, false, false);
    if (rc == HTTP_SENT) {
        d->state = DOWNLOAD_SUCCESS;
        // This time is shared by all sources of the loader, and it affects how a 404 on an
        // incremental is treated. The stale incremental test sets it by hand for that reason.
        d->loader->last_download = vq_clock_now();
        return 0;
    }
    // A refusal returns -2 and leaves status->fatal alone, which sets it apart from the failures
    // below that return -1 with fatal set.
    if (rc == HTTP_REFUSED) {
        d->state = DOWNLOAD_INVALID_SESSION_WAIT;
        return -2;
    }
    d->state = *http_code == HTTP_CODE_TIMED_OUT ? DOWNLOAD_NETWORK_TIMEOUT : DOWNLOAD_OTHER_ERROR;
    status->fatal = 1;
    return -1;
}

class Update : public CacheDir {
  public:
    static void SetUpTestSuite() {
        g_server = new stand_in::Server();
        // A server that cannot start leaves g_server null, which turns every test of the suite
        // into a skip rather than a failure.
        if (!g_server->start()) {
            delete g_server;
            g_server = nullptr;
        }
    }
    static void TearDownTestSuite() {
        if (g_server) g_server->stop();
        delete g_server;
        g_server = nullptr;
    }
    void SetUp() override {
        // Skipping returns before CacheDir::SetUp, yet gtest still calls TearDown, so TearDown has
        // to leave early on the same null check.
        if (!g_server) GTEST_SKIP() << stand_in::skip_text();
        CacheDir::SetUp();
        net_subsystem_start(nullptr);
        hs_loader *l = hs_loader_get();
        vq_mutex_init(&l->stop_lock);
        l->stop = 0;
        // Tests begin in the state after initialisation, with no budget in play. The stalled
        // service test reverses both fields.
        l->init_finished = true;
        l->init_budget = 0;
        l->first_run = false;
        l->last_download = 0;
        // Together with dropping the kept list below, this makes the first pass of a test fetch
        // the meta list instead of answering from the previous test's copy.
        l->serial_list_next_fetch = 0;
        free(l->serial_list);
        l->serial_list = nullptr;
        l->serial_list_length = 0;
        l->duration_count = 0;
        cfg_table_t *c = config();
        // The string settings are pointed at literals below, which must not be freed, so the
        // original pointers are kept here and restored before CacheDir::TearDown runs.
        saved_host_ = c->mu_hostname;
        saved_customer_ = c->customer_id;
        c->mu_hostname = const_cast<char *>("127.0.0.1");
        c->customer_id = const_cast<char *>("test");
        c->mu_port = g_server->plain;
        c->enable_ssl = 0;
        c->enable_micro_updates = 1;
        c->mu_interval = 86400;
        // Without jitter the intervals are exact, so tests can compare complete_interval with
        // round values such as 3600 and 7200.
        c->mu_download_jitter = 0;
        c->pico_update_interval_seconds = 60;
        c->mu_timeout = 5;
        c->mu_short_end_to_end_timeout = 20;
        c->mu_end_to_end_timeout = 20;
        c->mu_disable_crash_recovery = 1;
        saved_overrides_ = c->mu_timing_overrides;
        saved_override_count_ = c->mu_timing_override_count;
        c->mu_timing_overrides = nullptr;
        c->mu_timing_override_count = 0;
        saved_type_ = c->mu_signature_type;
        settle();
    }
    void TearDown() override {
        if (!g_server) return;
        cfg_table_t *c = config();
        c->mu_hostname = saved_host_;
        c->customer_id = saved_customer_;
        c->mu_timing_overrides = saved_overrides_;
        c->mu_timing_override_count = saved_override_count_;
        c->mu_signature_type = saved_type_;
        hs_loader *l = hs_loader_get();
        free(l->serial_list);
        // The loader outlives the test and the next SetUp frees this pointer again, so it must be
        // null by then.
        l->serial_list = nullptr;
        l->init_finished = false;
        net_subsystem_stop();
        CacheDir::TearDown();
    }
    mu_source *define(const char *name, const char *directory, const char *extension,
                      uint32_t kind = MU_KIND_OTHER) {
        // The snapshot follows the registration and comes before the lookup. The tests set fields
        // on the returned source directly but do not free it.
        mu_add_source(name, directory, extension, kind, nullptr, stand_in_machine, nullptr);
        mu_registry_snapshot(hs_loader_get());
        return mu_source_find(name);
    }
    // The URIs requested since the test began, with their status ("GET /hs1/x 200").
    std::vector<std::string> requests(size_t expected = 0) const {
        // The server logs a request once its response is out: wait for the lines expected.
        std::vector<std::string> out = logged_requests();
        // Waits at most 40 times 50 ms, about two seconds. Running out of time is not reported
        // here; the caller's comparison then fails on the missing lines.
        for (int i = 0; i < 40 && out.size() < expected; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            out = logged_requests();
        }
        // Even when the expected number is reached, a further 100 ms lets surplus requests get
        // into the log. Without it, a request too many, or one where none is expected, could go
        // unnoticed.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return logged_requests();
    }
    std::vector<std::string> logged_requests() const {
        std::string text = g_server->log().substr(mark_);
        std::vector<std::string> out;
        size_t at = 0;
        while (at < text.size()) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(at, end - at);
            // a, b and c are the first three spaces. In "GET /hs1/x 200 " they are at 3, 10 and
            // 14, which yields "/hs1/x 200". A line without a third space is dropped, and the npos
            // checks keep each search from starting past the end.
            size_t a = line.find(' '), b = a == std::string::npos ? a : line.find(' ', a + 1);
            size_t c = b == std::string::npos ? b : line.find(' ', b + 1);
            if (c != std::string::npos) out.push_back(line.substr(a + 1, c - a - 1));
            at = end + 1;
        }
        // A Digest challenge (401) and the answered retry of the same URI count as one request.
        // The retry need not be the next line: requests on other connections that were answered
        // before the challenge may be logged after it on a loaded machine.
        std::vector<std::string> merged;
        for (size_t i = 0; i < out.size(); ++i) {
            const std::string uri = out[i].substr(0, out[i].rfind(' '));
            bool retried = false;
            // A prefix test on the URI plus a space: the space keeps a request for "/a/1" from
            // being taken for a retry of "/a/10".
            for (size_t j = i + 1; j < out.size() && !retried; ++j) retried = out[j].rfind(uri + " ", 0) == 0;
            // Only a 401 with a later line for the same URI is dropped. If every answer was 401
            // the last one stays, so a real refusal is still visible to the refused checksum test.
            if (out[i].size() > 4 && out[i].compare(out[i].size() - 4, 4, " 401") == 0 && retried) continue;
            merged.push_back(out[i]);
        }
        return merged;
    }
    // Later requests only: the lines of earlier ones are in first.
    void settle() {
        std::string before;
        // Ends when two readings 60 ms apart agree, or after ten rounds if the log keeps growing.
        // An empty log ends it at once.
        for (int i = 0; i < 10 && before != g_server->log(); ++i) {
            before = g_server->log();
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
        }
        // A byte offset into the log, not a line count; logged_requests() reads from here on.
        mark_ = g_server->log().size();
    }
    int update(mu_source *s, std::string *error = nullptr) {
        // Starts empty, so a pass that writes no message gives the caller an empty error rather
        // than stale bytes.
        char text[512] = "";
        int rc = hs_loader_update_source(hs_loader_get(), s, text, sizeof text);
        if (error) *error = text;
        return rc;
    }
    size_t mark_ = 0;
    char *saved_host_ = nullptr, *saved_customer_ = nullptr, *saved_type_ = nullptr;
    cfg_timing_override *saved_overrides_ = nullptr;
    uint64_t saved_override_count_ = 0;
};

using Uris = std::vector<std::string>;

void place_fsl(int complete, int first, int last) {
    g_server->place("hs1/fsl/complete/" + std::to_string(complete) + ".fsl", "c");
    // The range includes both ends: place_fsl(8, 8, 12) makes one complete file and five
    // incrementals, 8 to 12.
    for (int i = first; i <= last; ++i)
        g_server->place("hs1/fsl/incremental/0/" + std::to_string(i) + ".fsl", "i");
}

TEST_F(Update, CompleteThenMatchingThenIncrementals) {
    g_server->place("hs1/srl_meta.txt", "cats 1 1\nfsl 8 12\n");
    place_fsl(8, 8, 12);
    mu_source *fsl = define("fsl", "fsl", "fsl");
    // At 5.7 against the list's 8 and 12 both kinds are due. The complete set must come first, and
    // the incrementals then start at 8, the complete set's own number, giving seven requests with
    // the meta list.
    fsl->major_serial = 5;
    fsl->minor_serial = 7;
    EXPECT_EQ(update(fsl), HS_UPDATE_OK);
    EXPECT_EQ(requests(7), (Uris{"/hs1/srl_meta.txt 200", "/hs1/fsl/complete/8.fsl 200",
                                "/hs1/fsl/incremental/0/8.fsl 200", "/hs1/fsl/incremental/0/9.fsl 200",
                                "/hs1/fsl/incremental/0/10.fsl 200", "/hs1/fsl/incremental/0/11.fsl 200",
                                "/hs1/fsl/incremental/0/12.fsl 200"}));
    EXPECT_EQ(fsl->major_serial, 8u);
    EXPECT_EQ(fsl->minor_serial, 12u);
    EXPECT_EQ(fsl->caught_up, 1);
    EXPECT_TRUE(logged(HOST_LOG_INFO, 2202, "Successful fsl download from network (new serial 8.8)."));
    EXPECT_TRUE(logged(HOST_LOG_INFO, 2204, "Successful fsl incremental download from network (new serial 8.12)."));

    // Caught up: only the meta list, once per half pico interval.
    settle();
    clock_now() += 30;
    EXPECT_EQ(update(fsl), HS_UPDATE_OK);
    EXPECT_EQ(requests(1), (Uris{"/hs1/srl_meta.txt 200"}));
    settle();
    // The clock has not moved since the last pass, so the kept list is still current and the pass
    // needs no request at all.
    EXPECT_EQ(update(fsl), HS_UPDATE_OK);
    EXPECT_EQ(requests(), Uris{});
    EXPECT_EQ(fsl->caught_up, 1);
}

TEST_F(Update, IntervalRunningFetchesIncrementalsOnly) {
    g_server->place("hs1/srl_meta.txt", "fsl 9 12\n");
    place_fsl(9, 9, 12);
    config()->mu_interval = 3600;
    mu_source *fsl = define("fsl", "fsl", "fsl");
    fsl->major_serial = 8;
    fsl->minor_serial = 8;
    // Complete set 9 is newer than 8, but only 100 of the 3600 seconds have passed, so it is left
    // alone. Incrementals 9 to 12 still come in, and the major serial stays at 8 while the minor
    // one reaches 12.
    fsl->last_complete_download = clock_now() - 100;
    EXPECT_EQ(update(fsl), HS_UPDATE_OK);
    EXPECT_EQ(requests(5), (Uris{"/hs1/srl_meta.txt 200", "/hs1/fsl/incremental/0/9.fsl 200",
                                "/hs1/fsl/incremental/0/10.fsl 200", "/hs1/fsl/incremental/0/11.fsl 200",
                                "/hs1/fsl/incremental/0/12.fsl 200"}));
    EXPECT_EQ(fsl->complete_interval, 3600);
    EXPECT_EQ(fsl->major_serial, 8u);
    EXPECT_EQ(fsl->minor_serial, 12u);
}

TEST_F(Update, WithoutIncrementalsTheOverrideIntervalHolds) {
    g_server->place("hs1/srl_meta.txt", "cats 9 0\n");
    g_server->place("hs1/cats/complete/9.cats", "c");
    // Static because the configuration keeps a pointer to the array until TearDown, after this
    // function's locals are gone. The upper-case name also checks that it matches the source
    // "cats" regardless of case.
    static cfg_timing_override overrides[] = {{const_cast<char *>("CATS"), 7200, 0}};
    config()->mu_timing_overrides = overrides;
    config()->mu_timing_override_count = 1;
    mu_source *cats = define("cats", "cats", "cats");
    cats->major_serial = 8;
    cats->minor_serial = 8;
    // 100 seconds is well inside the override's 7200, so the first pass fetches the list but not
    // the newer set 9.
    cats->last_complete_download = clock_now() - 100;
    EXPECT_EQ(update(cats), HS_UPDATE_OK);
    EXPECT_EQ(cats->complete_interval, 7200);
    EXPECT_EQ(requests(1), (Uris{"/hs1/srl_meta.txt 200"}));
    // Without an override: every newer complete set at once.
    config()->mu_timing_override_count = 0;
    settle();
    EXPECT_EQ(update(cats), HS_UPDATE_OK);
    // The meta list is absent here because the clock is unchanged and the copy from the first pass
    // still serves.
    EXPECT_EQ(requests(1), (Uris{"/hs1/cats/complete/9.cats 200"}));
    EXPECT_EQ(cats->major_serial, 9u);
}

TEST_F(Update, SerialListFailures) {
    // The meta list names none of the sources below, which sends each of them to the
    // srl_complete.txt of its own directory.
    g_server->place("hs1/srl_meta.txt", "other 1 1\n");
    // The server delivers this page as an ordinary file, so the failure has to be recognised from
    // its text and not from an HTTP status.
    g_server->place("hs1/fsl/srl_complete.txt", "<html><title>404 Not Found</title></html>\n");
    g_server->place("hs1/empty/srl_complete.txt", "");
    g_server->place("hs1/junk/srl_complete.txt", "12 13\n");
    struct Case {
        const char *directory;
        std::string error;
    } cases[] = {
        {"fsl", "File not found on server"},
        {"empty", "Malformed/truncated serial number ''"},
        {"junk", "Malformed/truncated serial number '12 13\n'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.directory);
        mu_source *s = define(c.directory, c.directory, c.directory);
        std::string error;
        EXPECT_EQ(update(s, &error), HS_UPDATE_FAILED);
        EXPECT_EQ(error, c.error);
    }
    mu_source *s = define("gone", "gone", "gone");
    std::string error;
    EXPECT_EQ(update(s, &error), HS_UPDATE_FAILED);
    // Only the start is compared, since the part in brackets depends on how the transfer failed.
    EXPECT_EQ(error.rfind("Could not fetch serial gone/srl_complete.txt [", 0), 0u) << error;
}

TEST_F(Update, IncrementalFromDirectoryListsWhenMetaLacksTheSource) {
    g_server->place("hs1/srl_meta.txt", "other 1 1\n");
    g_server->place("hs1/dir/srl_complete.txt", " 4\n");
    g_server->place("hs1/dir/srl_incremental.txt", "5\n");
    g_server->place("hs1/dir/incremental/0/5.x", "i");
    mu_source *s = define("dir", "dir", "x");
    // The complete list also says 4, so no complete set is due and only incremental 5 is fetched.
    // Both directory lists are read before that is known.
    s->major_serial = 4;
    s->minor_serial = 4;
    EXPECT_EQ(update(s), HS_UPDATE_OK);
    EXPECT_EQ(requests(4), (Uris{"/hs1/srl_meta.txt 200", "/hs1/dir/srl_complete.txt 200",
                                "/hs1/dir/srl_incremental.txt 200", "/hs1/dir/incremental/0/5.x 200"}));
    EXPECT_EQ(s->minor_serial, 5u);
}

TEST_F(Update, StaleSignaturesIncrementalRightAfterStart) {
    // The list promises incrementals up to 14 but none is placed, so the first one needed after
    // 8.12, which is 8.13, answers 404.
    g_server->place("hs1/srl_meta.txt", "sp 8 14\n");
    mu_source *sigs = define("signatures", "sp", "hs2.z.aes", MU_KIND_SIGNATURE);
    sigs->major_serial = 8;
    sigs->minor_serial = 12;
    sigs->last_complete_download = clock_now() - 10;
    EXPECT_EQ(update(sigs), HS_UPDATE_STALE);
    EXPECT_TRUE(logged(HOST_LOG_INFO, 2203,
                       "Stale signatures incremental 8.13 because of http return code: 404, will retry complete."));
    // Clearing the time and setting the interval to -1 discards the running interval, so that it
    // no longer holds back the complete set.
    EXPECT_EQ(sigs->last_complete_download, 0);
    EXPECT_EQ(sigs->complete_interval, -1);
    // After a completed download a 404 is tried three times before falling back.
    hs_loader_get()->last_download = clock_now();
    // The first pass cleared these two fields. Without setting them again the complete set would
    // be due and no incremental would be tried.
    sigs->last_complete_download = clock_now() - 10;
    sigs->complete_interval = 86400;
    settle();
    EXPECT_EQ(update(sigs), HS_UPDATE_STALE);
    // The meta list is still current, so all three requests are attempts at the same incremental.
    EXPECT_EQ(requests(3).size(), 3u);
}

TEST_F(Update, StalledServiceDuringInitialisationEndsThePass) {
    stand_in::Silent silent;
    config()->mu_port = silent.port;
    hs_loader *l = hs_loader_get();
    l->init_finished = false;
    // One unit of budget for two sources: the first failure uses it up, and the pass ends before
    // the second source is tried.
    l->init_budget = 1;
    mu_source *a = define("fsl", "fsl", "fsl");
    define("cats", "cats", "cats");
    // Set to 1 beforehand so that the 0 expected below proves the failed pass changed it.
    a->state = 1;
    EXPECT_EQ(hs_loader_update_all(l), 0);
    EXPECT_EQ(l->init_budget, 0);
    EXPECT_EQ(a->state, 0);
    // A single failure line for two sources shows that the second was never attempted.
    // hs_loader_update_all still returns 0.
    EXPECT_EQ(lines_with_code(2209).size(), 1u);
}

TEST_F(Update, SignatureTypeSwitch) {
    state("srl_set.current", "old\nsignatures 7 9\n");
    for (const char *f : {"6.hs2.z.aes", "7.hs2.z.aes", "6.cksum.txt", "7.cksum.txt"}) put(f);
    mu_source *sigs = define("signatures", "old", "hs2.z.aes", MU_KIND_SIGNATURE);
    sigs->checksum_files = 1;
    sigs->major_serial = 7;
    sigs->minor_serial = 9;
    config()->mu_signature_type = const_cast<char *>("new");
    ASSERT_EQ(hs_loader_check_signature_type(hs_loader_get(), 1), 0);
    EXPECT_EQ(sigs->type_switch, HS_TYPE_SWITCH_PENDING);
    EXPECT_STREQ(sigs->server_directory, "new");

    // A failed switch brings the old serials and directory back.
    g_server->place("hs1/srl_meta.txt", "new 3 0\n");
    EXPECT_EQ(update(sigs), HS_UPDATE_FAILED);
    // The missing checksum file stops the switch before the data file is requested.
    EXPECT_EQ(requests(2), (Uris{"/hs1/srl_meta.txt 200", "/hs1/new/complete/cksum/3.txt 404"}));
    EXPECT_EQ(sigs->major_serial, 7u);
    EXPECT_EQ(sigs->minor_serial, 9u);
    EXPECT_STREQ(sigs->server_directory, "old");

    // The next pass downloads the new type from 0 and drops the old type's files.
    ASSERT_EQ(hs_loader_check_signature_type(hs_loader_get(), 1), 0);
    g_server->place("hs1/new/complete/cksum/3.txt", "sums");
    g_server->place("hs1/new/complete/3.hs2.z.aes", "c");
    // Moves past the 30 seconds for which the meta list is kept, so the list is requested again
    // and counts as the first of the three requests.
    clock_now() += 60;
    settle();
    EXPECT_EQ(update(sigs), HS_UPDATE_OK);
    EXPECT_EQ(requests(3), (Uris{"/hs1/srl_meta.txt 200", "/hs1/new/complete/cksum/3.txt 200",
                                "/hs1/new/complete/3.hs2.z.aes 200"}));
    EXPECT_EQ(sigs->major_serial, 3u);
    EXPECT_EQ(sigs->type_switch, HS_TYPE_SWITCH_NONE);
    EXPECT_TRUE(logged(HOST_LOG_INFO, 2205, "Successful switch to signature type new"));
    // The files of sets 6 and 7 and their checksums must be gone, although they were left in place
    // while the switch was only pending or had failed.
    EXPECT_EQ(files(), (std::vector<std::string>{"3-zdata.txt"}));
}

TEST_F(Update, RefusedChecksumFailsTheSourceForThePass) {
    g_server->place("hs1/srl_meta.txt", "sp 8 10\n");
    // The forced 401 stands even for a request that answers the challenge, so the credentials the
    // machine sends cannot get through.
    g_server->choose("hs1/sp/complete/cksum/8.txt", 401);
    mu_source *sigs = define("signatures", "sp", "hs2.z.aes", MU_KIND_SIGNATURE);
    sigs->checksum_files = 1;
    sigs->state = 1;
    hs_loader *l = hs_loader_get();
    // The return value is 0 although the only source failed. The failure shows in the source's
    // state and in the log line instead.
    EXPECT_EQ(hs_loader_update_all(l), 0);
    // The server serves the whole suite, so the forced status is lifted before anything is
    // checked.
    g_server->unchoose("hs1/sp/complete/cksum/8.txt");
    EXPECT_EQ(sigs->state, 0);
    EXPECT_EQ(lines_with_code(2209).size(), 1u);
    EXPECT_EQ(requests(2), (Uris{"/hs1/srl_meta.txt 200", "/hs1/sp/complete/cksum/8.txt 401"}));
    EXPECT_EQ(sigs->major_serial, 0u);
}

}  // namespace
