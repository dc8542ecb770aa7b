// Updates through the program: score --start-checks brings the loader up, which fetches the
// "signatures" source from the stand-in before init, and the hot-set answers for the envelope's
// client address. One cache directory across the runs, as a host keeps it between restarts:
// the served complete set, the served incremental, an incremental whose checksum does not match,
// then a packed local file with the network off.
#include "tests/tools/tarvik_updates_support.h"

using namespace tarvik_test;

namespace {

TEST_F(TarvikUpdates, CompleteIncrementalBadChecksumAndLocalFile) {
    configure(true);
    const int base = score();
    ASSERT_NE(base, -1) << last_.out << last_.err;
    ASSERT_NE(base, 100);

    // The served complete set scores the address 100.
    serve(false, 8123, "s=0A010203&e=17&scr=100\n");
    server_->place("hs1/srl_meta.txt", "sp_sender_rep.4 8123 8123\n");
    EXPECT_EQ(score(), 100) << last_.out << last_.err;
    EXPECT_NE(last_.err.find("Successful signatures download from network (new serial 8123."),
              std::string::npos)
        << last_.err;

    // The served incremental takes the address out, the next brings it back.
    serve(true, 8124, "s=0A010203&e=17&a=rem\n");
    server_->place("hs1/srl_meta.txt", "sp_sender_rep.4 8123 8124\n");
    EXPECT_EQ(
        score_once_logged("Successful signatures incremental download from network (new serial 8123.8124)."),
        base)
        << last_.out << last_.err;
    serve(true, 8125, "s=0A010203&e=17&scr=100\n");
    server_->place("hs1/srl_meta.txt", "sp_sender_rep.4 8123 8125\n");
    EXPECT_EQ(
        score_once_logged("Successful signatures incremental download from network (new serial 8123.8125)."),
        100)
        << last_.out << last_.err;
    EXPECT_NE(
        last_.err.find("Successful signatures incremental download from network (new serial 8123.8125)."),
        std::string::npos)
        << last_.err;

    // An incremental whose checksum does not match leaves the old score.
    serve(true, 8126, "s=0A010203&e=17&a=rem\n", false);
    server_->place("hs1/srl_meta.txt", "sp_sender_rep.4 8123 8126\n");
    EXPECT_EQ(score_once_logged("incremental/8/8126.hs2.z.aes failed the integrity check"), 100)
        << last_.out << last_.err;
    EXPECT_NE(last_.err.find("incremental/8/8126.hs2.z.aes failed the integrity check"), std::string::npos)
        << last_.err;

    // A packed local file, newer than the cache's and without the address, with the network off.
    configure(false);
    const std::string cmd = k_pack + " signatures " + quote(cache_ + "/micro_updates") + " 9000 " +
                            quote(write("local.txt", "s=0A010204&e=17&scr=100\n"));
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(score(), base) << last_.out << last_.err;
    EXPECT_NE(last_.err.find("Successfully updated signatures from disk (new serial 9000.9000)."),
              std::string::npos)
        << last_.err;
    EXPECT_NE(last_.out.find("type sp_sender_rep.4 major 9000 minor 9000 "), std::string::npos) << last_.out;
}

}  // namespace
