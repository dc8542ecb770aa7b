#pragma once
// A fixture of the hot-set update tests: the download fixture with the hot-set's own
// "signatures" registration (the real hot-set listener) over a hot-set database, and helpers to
// offer a complete set on the stand-in, run a pass, restart the hot set and score an address.

#include <random>

#include "scoring/checks/single_gene.h"
#include "scoring/hotset/hotset_db.h"
#include "scoring/hotset/hotset_sources.h"
#include "scoring/hotset/sigstore.h"
#include "tests/updates/download_support.h"
#include "updates/hs_update.h"

namespace hotset_update_test {

using namespace download_test;

// The address every offered set lists with its own score.
constexpr uint32_t kAddress = 0x0A010203u;

// The score of an IPv4 address in the database's current store; -1 when it is not listed.
inline int hotset_score(hotset_db *db, uint32_t address) {
    hotset_store *s = hotset_acquire(db);
    hotset_verdict_t v{};
    bool hit = hotset_lookup_ipv4(s, address, &v);
    hotset_release(s);
    return hit ? static_cast<int>(v.score) : -1;
}

// The listed address with the score, then that many addresses that compress poorly (random low
// bits and scores drawn from the seed): about 6.5 bytes each on the wire.
inline std::string scattered_set(uint32_t seed, int score, uint32_t entries) {
    std::string s = "s=0A010203&e=17&scr=" + std::to_string(score) + "\n";
    std::mt19937 random(seed);
    char line[64];
    for (uint32_t i = 0; i < entries; ++i) {
        snprintf(line, sizeof line, "s=%08X&e=17&scr=%u\n",
                 0x14000000u + (i << 12) + static_cast<unsigned>(random() & 0xFFFu),
                 1u + static_cast<unsigned>(random() % 99));
        s += line;
    }
    return s;
}

// The download fixture with the hot-set's real "signatures" registration over its own database.
class HotsetFixture : public DownloadFixture {
  protected:
    void SetUp() override {
        DownloadFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(sigstore_init());
        ASSERT_NE(db_ = hotset_db_create(), nullptr);
        service_.db = db_;
        single_gene_services_install(&download_test::k_update_services);
        signature_sources_register(&service_);
    }
    void TearDown() override {
        if (db_) {
            signature_sources_unregister(&service_);
            single_gene_services_install(nullptr);
        }
        DownloadFixture::TearDown();
        hotset_db_destroy(db_);
    }
    int score_of(uint32_t address) { return hotset_score(db_, address); }
    hotset_db *db_ = nullptr;
    signature_service service_{};
};

class UpdateHotset : public HotsetFixture {
  protected:
    void SetUp() override {
        HotsetFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        vq_mutex_init(&loader_->stop_lock);
        loader_->stop = 0;
        loader_->init_finished = true;
        loader_->serial_list_next_fetch = 0;
        signatures_ = mu_source_find("signatures");
        signatures_->checksum_files = 1;
    }
    void TearDown() override {
        if (db_) {
            loader_->init_finished = false;
            free(loader_->serial_list);
            loader_->serial_list = nullptr;
        }
        HotsetFixture::TearDown();
    }
    // A complete set on the service, with its checksum file and the meta list naming it.
    void offer(uint32_t serial, const std::string &plain) {
        const std::string file = protect(plain, kFileKeyHex);
        place_signatures(serial, file, checksum_text(file));
        g_server->place("hs1/srl_meta.txt", "sp_sender_rep.4 " + std::to_string(serial) + " 0\n");
        loader_->serial_list_next_fetch = 0;
    }
    // Many addresses, the listed one with the score.
    static std::string big_set(int score, size_t entries) {
        std::string s = "s=0A010203&e=17&scr=" + std::to_string(score) + "\n";
        char line[64];
        for (size_t i = 0; i < entries; ++i) {
            snprintf(line, sizeof line, "s=%08X&e=17&scr=5\n", static_cast<unsigned>(0x14000000u + i));
            s += line;
        }
        return s;
    }
    int pass() {
        char error[512] = "";
        int rc = hs_loader_update_source(loader_, signatures_, error, sizeof error);
        EXPECT_EQ(rc, HS_UPDATE_OK) << error;
        return rc;
    }
    // As a restart sees it: a fresh hot set with nothing loaded, registered again.
    void restart_hotset() {
        signature_sources_unregister(&service_);
        hotset_db_destroy(db_);
        ASSERT_NE(db_ = hotset_db_create(), nullptr);
        service_.db = db_;
        signature_sources_register(&service_);
        signatures_ = mu_source_find("signatures");
        signatures_->checksum_files = 1;
        signatures_->major_serial = signatures_->minor_serial = 0;
    }
    mu_source *signatures_ = nullptr;
};

}  // namespace hotset_update_test
