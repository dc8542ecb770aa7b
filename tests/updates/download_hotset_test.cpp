// The downloads end to end over the library's objects: the "signatures" source defined by the
// hot-set's own registration, fed by hs_downloader from the stand-in, committed into the hot-set
// database. A complete set, a matching incremental that changes the verdict, and files whose
// checksum does not match, which leave the tables as they were.
#include "tests/updates/hotset_update_support.h"

using namespace download_test;

namespace {

class DownloadHotset : public hotset_update_test::HotsetFixture {
  protected:
    void place(uint32_t kind, uint32_t serial, const std::string &plain, bool good_checksum = true) {
        const std::string file = protect(plain, kFileKeyHex);
        std::string checksum = checksum_text(file);
        if (!good_checksum) checksum[0] = checksum[0] == 'a' ? 'b' : 'a';
        const std::string dir = "hs1/sp_sender_rep.4/";
        const std::string s = std::to_string(serial);
        const std::string k = std::to_string(serial / 1000);
        g_server->place(dir + (kind ? "incremental/" + k + "/" : "complete/") + s + ".hs2.z.aes", file);
        g_server->place(dir + (kind ? "incremental/cksum/" + k + "/" : "complete/cksum/") + s + ".txt", checksum);
    }
    int fetch(uint32_t kind, uint32_t serial, int matching) {
        download_ctx *d = nullptr;
        EXPECT_EQ(download_ctx_new(&d, pair_, DOWNLOAD_START, loader_, mu_source_find("signatures"), kind, serial,
                                   matching),
                  0);
        run(d);
        int state = d->state;
        download_ctx_free(d);
        return state;
    }
};

TEST_F(DownloadHotset, CompleteIncrementalAndMismatches) {
    const uint32_t address = 0x0A010203u;
    place(0, 8123, "s=0A010203&e=17&scr=100\n");
    EXPECT_EQ(fetch(0, 8123, 0), DOWNLOAD_SUCCESS);
    EXPECT_EQ(score_of(address), 100);
    EXPECT_TRUE(exists(cached("8123.hs2.z.aes")));

    // A complete set whose checksum does not match changes nothing.
    place(0, 8200, "s=0A010203&e=17&scr=10\n", false);
    EXPECT_EQ(fetch(0, 8200, 0), DOWNLOAD_MU_DISCARD);
    EXPECT_EQ(score_of(address), 100);
    EXPECT_FALSE(exists(cached("8200.hs2.z.aes")));

    // Neither does an incremental whose checksum does not match.
    place(1, 8124, "s=0A010203&e=17&scr=50&a=upd\n", false);
    EXPECT_EQ(fetch(1, 8124, 0), DOWNLOAD_MU_DISCARD);
    EXPECT_EQ(score_of(address), 100);

    // A good incremental updates the address to 50.
    place(1, 8124, "s=0A010203&e=17&scr=50&a=upd\n");
    EXPECT_EQ(fetch(1, 8124, 0), DOWNLOAD_SUCCESS);
    EXPECT_EQ(score_of(address), 50);
    EXPECT_FALSE(exists(cached("8124.cksum.txt"))) << "incremental files keep no checksum file";
    EXPECT_TRUE(exists(cached("8123.cksum.txt")));

    // A complete set the hot-set refuses (an entry of an engine without a table) is a failed
    // commit: the tables stay and the file is not cached.
    place(0, 8300, "s=0A010203&e=17&scr=1\ns=x&e=5\n");
    EXPECT_EQ(fetch(0, 8300, 0), DOWNLOAD_INTERNAL_ERROR_WAIT);
    EXPECT_EQ(score_of(address), 50);
    EXPECT_FALSE(exists(cached("8300.hs2.z.aes")));
}

}  // namespace
