// The registration of the update modules' services: single_gene's init and shutdown over the
// real source registry define the 13 meta-data sources in order, register one listener on
// each and remove them all, and a second start redefines the same sources.
#include "reporting/reporting_services.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "config/cfe_startup.h"
#include "include/tarvik_checks.h"
#include "net/net_module.h"
#include "scoring/bootstrap.h"
#include "scoring/checks/single_gene.h"
#include "scoring/hotset/hotset_payload.h"
#include "scoring/hotset/hotset_sources.h"
#include "scoring/scoring_services.h"
#include "tests/config/cfe_support.h"
#include "updates/download_machine.h"
#include "updates/hs_loader.h"
#include "updates/mu_source.h"

using namespace cfe_test;

namespace {

// Gives single_gene a real but disposable home: a temporary directory with a configuration file
// and a certificate, plus the installed service tables. The tests run init and shutdown there and
// then look at the pid file, the tables and the source registry. Sources stay in the registry
// after shutdown and only their listeners go, so the helper takes the expected listener count and
// serves both states. TearDown therefore has to empty the registry itself, after shutdown and
// before the tables are removed.
class ReportingServices : public ::testing::Test {
  protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the X characters in place. The finished name
        // is copied to dir_ afterwards.
        char tmpl[] = "/tmp/tarvik-rs-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        FILE *f = fopen((dir_ + "/tarvik.cfg").c_str(), "w");
        ASSERT_NE(f, nullptr);
        // The stale pid file message is logged at debug level, and a test looks for it.
        fputs("tarvik max log level = debug:debug\n", f);
        fclose(f);
        // init checks the CA file: a throw-away root, its key not kept.
        std::string cert = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                           "-subj '/CN=Velquin Root' -keyout /dev/null -out '" + dir_ + "/vq_cert.pem' 2>/dev/null";
        // Fails where the openssl command is not available. A failed assertion in SetUp skips the
        // test body, but TearDown still runs.
        ASSERT_EQ(system(cert.c_str()), 0);
        capture_logs();
        reporting_register_services();
    }
    void TearDown() override {
        // Runs even after a test that has already shut down. It comes first because removing
        // listeners needs both the sources and the service tables that are taken away below.
        single_gene::shutdown();
        scoring_shutdown();
        *cfe_bootstrap_flag() = 0;
        cfe_shutdown();
        mu_registry_teardown(hs_loader_get());
        single_gene_services_install(nullptr);
        scoring_services_install(nullptr);
        stop_capture();
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    // The statistics reporter's "auto configuration", the meta-data sources, then the hot-set's
    // "signatures" and "signature categories".
    static void expect_meta_sources(uint32_t listeners) {
        // With 13 meta-data sources this is 16. A failed assertion in this helper returns from the
        // helper only, and the calling test goes on.
        ASSERT_EQ(mu_source_count(), META_SOURCE_COUNT + 3);
        mu_source *acf = mu_source_find("auto configuration");
        ASSERT_NE(acf, nullptr);
        EXPECT_STREQ(acf->server_directory, "acf");
        EXPECT_STREQ(acf->extension, "acf");
        EXPECT_EQ(acf->kind, 3u);
        // Expected to be 1 while single_gene is running and 0 after its shutdown, as for every
        // other source checked here.
        EXPECT_EQ(acf->listener_count, listeners);
        mu_source *sigs = mu_source_find("signatures");
        ASSERT_NE(sigs, nullptr);
        EXPECT_STREQ(sigs->server_directory, "sp_sender_rep.4");
        EXPECT_STREQ(sigs->extension, "hs2.z.aes");
        EXPECT_EQ(sigs->kind, 1u);
        // The signatures source has no callbacks of its own here, unlike the categories source
        // below, which must carry its decoder.
        EXPECT_EQ(sigs->ops, nullptr);
        EXPECT_EQ(sigs->listener_count, listeners);
        mu_source *cats = mu_source_find("signature categories");
        ASSERT_NE(cats, nullptr);
        EXPECT_STREQ(cats->server_directory, "cats");
        EXPECT_STREQ(cats->extension, "cats");
        EXPECT_EQ(cats->kind, 3u);
        ASSERT_NE(cats->ops, nullptr);
        EXPECT_EQ(cats->ops->decode, &hotset_categories_decode_cb);
        EXPECT_EQ(cats->listener_count, listeners);
        for (size_t i = 0; i < META_SOURCE_COUNT; ++i) {
            mu_source *s = mu_source_find(meta_source_name(i));
            ASSERT_NE(s, nullptr) << i;
            // Directory and extension are both the list name, while the lookup above uses the
            // display name at the same index.
            EXPECT_STREQ(s->server_directory, meta_source_list(i));
            EXPECT_STREQ(s->extension, meta_source_list(i));
            // The index counts from 0, so the eleventh and twelfth meta-data sources are the two
            // exceptions.
            EXPECT_EQ(s->kind, (i == 10 || i == 11) ? 3u : 2u) << s->name;
            ASSERT_NE(s->ops, nullptr);
            EXPECT_EQ(s->ops->decode, &mu_decode_payload_cb);
            EXPECT_EQ(s->listener_count, listeners) << s->name;
        }
    }
    static void expect_no_listener_messages() {
        // Held for the whole loop, so that code taking the same mutex cannot add a record while
        // the list is being walked.
        std::lock_guard<std::mutex> lock(log_records().mu);
        for (const Line &l : log_records().lines) {
            EXPECT_EQ(l.text.find("Could not receive"), std::string::npos) << l.text;
            EXPECT_EQ(l.text.find("Could not stop receiving"), std::string::npos) << l.text;
        }
    }
    std::string dir_;
};

TEST_F(ReportingServices, StalePidFileClearsTheCleanShutdownFlag) {
    // The default cache path: the configuration directory's "./micro_updates".
    std::string cache = dir_ + "/micro_updates";
    // Made by hand, because the old pid file has to be in place before init runs.
    ASSERT_EQ(mkdir(cache.c_str(), 0700), 0);
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // init reads it.
    std::ofstream(cache + "/tarvik.pid") << "1\n";
    // Starts from 1, so that the 0 expected below can only come from init finding the old file.
    set_clean_shutdown(1);
    ASSERT_TRUE(single_gene::init(dir_.c_str()));
    EXPECT_TRUE(logged(HOST_LOG_DEBUG, 2001,
                       "found stale pid file: the tarvik appears to have crashed during the previous session."));
    EXPECT_EQ(get_clean_shutdown(), 0);
    std::ifstream pid(cache + "/tarvik.pid");
    int written = 0;
    pid >> written;
    // The old file held 1, so this shows that init replaced its content. If the read fails, the
    // value stays 0, which is no process's own id here, and the check fails too.
    EXPECT_EQ(written, static_cast<int>(getpid()));
    // Puts back the value that init cleared, so the 0 is not carried out of this test.
    set_clean_shutdown(1);
}

TEST_F(ReportingServices, FillsTheListenerMembers) {
    // Reads the table that SetUp registered; init has not run, so registration alone must have
    // filled these members.
    const single_gene_services *s = single_gene_services_current();
    EXPECT_EQ(s->mu_add_source, &mu_add_source);
    EXPECT_EQ(s->mu_add_listener, &mu_add_listener);
    EXPECT_EQ(s->mu_remove_listener, &mu_remove_listener);
    EXPECT_EQ(s->mu_downloader, &mu_downloader);
    EXPECT_EQ(s->hs_downloader, &hs_downloader);
    EXPECT_EQ(s->net_subsystem_start, &net_subsystem_start);
    EXPECT_EQ(s->pid_file_create, &pid_file_create);
    EXPECT_EQ(s->signature_sources_register, &signature_sources_register);
    EXPECT_EQ(s->signature_sources_unregister, &signature_sources_unregister);
    EXPECT_EQ(s->hotset_payload_decode, &hotset_payload_decode);
    EXPECT_EQ(scoring_services_current()->os_info_string, &os_info_string);
}

TEST_F(ReportingServices, SingleGeneRegistersAndRemovesOverTheRealRegistry) {
    // Nothing installed: init's own bootstrap installs the tables before init uses them.
    single_gene_services_install(nullptr);
    // Undoes the registration from SetUp, so any table found after init was put there by init
    // itself.
    scoring_services_install(nullptr);
    ASSERT_TRUE(single_gene::init(dir_.c_str()));
    EXPECT_EQ(single_gene_services_current()->mu_add_listener, &mu_add_listener);
    EXPECT_TRUE(lines_with_code(2117).empty());
    EXPECT_NE(single_gene_net_module(), nullptr);
    expect_meta_sources(1);
    for (size_t i = 0; i < META_SOURCE_COUNT; ++i)
        EXPECT_STREQ(mu_source_find(meta_source_name(i))->name, meta_source_name(i));
    ASSERT_TRUE(single_gene::shutdown());
    // The sources are all still counted after shutdown, each with no listener left.
    expect_meta_sources(0);
    // A second start finds the sources of the first and redefines them.
    ASSERT_TRUE(single_gene::init(dir_.c_str()));
    // One listener again, not two, and still 16 sources: the second start neither piles up
    // listeners nor defines a source twice.
    expect_meta_sources(1);
    ASSERT_TRUE(single_gene::shutdown());
    expect_meta_sources(0);
    // The log was not cleared between the rounds, so this covers both starts and both shutdowns.
    expect_no_listener_messages();
    EXPECT_TRUE(lines_with_code(2161).empty());
    // Definition order is the registry's order, which the loader copies.
    mu_registry_snapshot(hs_loader_get());
    // The reporter starts before the meta-data sources are defined; the hot-set's come last.
    ASSERT_EQ(hs_loader_get()->source_count, META_SOURCE_COUNT + 3);
    // The order is fixed by index: 0 is the reporter's source, 1 to 13 are the meta-data sources,
    // 14 is "signatures" and 15 is "signature categories".
    EXPECT_STREQ(hs_loader_get()->sources[0]->name, "auto configuration");
    for (size_t i = 0; i < META_SOURCE_COUNT; ++i)
        EXPECT_STREQ(hs_loader_get()->sources[i + 1]->name, meta_source_name(i));
    EXPECT_STREQ(hs_loader_get()->sources[META_SOURCE_COUNT + 1]->name, "signatures");
    EXPECT_STREQ(hs_loader_get()->sources[META_SOURCE_COUNT + 2]->name, "signature categories");
}

}  // namespace
