// The library's debug mailbox driven by the key "debug msg mbox" through real commits.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "config/cfe_engine.h"
#include "config/keys/cfg_key_hooks.h"
#include "config/whitelist/wl_local.h"
#include "scoring/debug_mbox.h"
#include "scoring/engine_state.h"
#include "tests/config/cfe_support.h"
#include "tests/test_support.h"

using namespace cfe_test;

using tarvik_test::read_file;

namespace {

// Drives the library-wide debug mailbox through configuration commits and checks which file each
// message lands in. The test starts the configuration engine on a fresh temporary directory,
// commits every row's default, then sets and withdraws the mailbox key from the file, downloaded
// and user sources. After a commit write_one sends one message, and its result (1 written, 0
// dropped) tells whether the mailbox is on. The steps build on each other, because each commit
// changes what the earlier ones left in force.
int write_one(const char *text) {
    vq_string range;
    vq_string_from_cstr(&range, text);
    return g_debug_mbox.write(&range, 1);
}

TEST(DebugMboxConfig, TheKeyPointsTheLibraryMailbox) {
    capture_logs();
    char tmpl[] = "/tmp/debug_mbox_cfg_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    engine_state_attach_config();
    ASSERT_EQ(cfe_engine_start(cfe_param_table, CFE_PARAM_COUNT, dir.c_str(), '\\'), 0);
    {
        Request r;
        for (const cfe_param_t &row : cfe_param_table) ASSERT_NE(r.add(row.name, row.default_value), nullptr);
        ASSERT_EQ(r.commit(CFE_SRC_DEFAULT, false), CFE_OK_WARNING);
    }
    // The defaults alone leave the mailbox off, so the write reports 0 messages.
    EXPECT_FALSE(g_debug_mbox.enabled());
    EXPECT_EQ(write_one("dropped\n"), 0);

    std::string first = dir + "/first.mbox";
    std::string second = dir + "/second.mbox";
    EXPECT_EQ(commit_one(CFE_SRC_FILE, "debug msg mbox", first.c_str()).result, CFE_OK);
    EXPECT_TRUE(g_debug_mbox.enabled());
    EXPECT_EQ(write_one("Subject: one\n\nbody one\n"), 1);

    // Downloaded configuration cannot move it.
    EXPECT_EQ(commit_one(CFE_SRC_ACF, "debug msg mbox", second.c_str(), false).result, CFE_BAD_VALUE);
    // The result 1 does not say which file was used; the search for "body two" in the first file
    // below does.
    EXPECT_EQ(write_one("Subject: two\n\nbody two\n"), 1);

    // The user's path takes over at the next message; withdrawn, the file's comes back.
    EXPECT_EQ(commit_one(CFE_SRC_USER, "debug msg mbox", second.c_str()).result, CFE_OK);
    EXPECT_EQ(write_one("Subject: three\n\nbody three\n"), 1);
    // A null value withdraws the user's setting and uncovers the path the file source committed
    // earlier.
    EXPECT_EQ(commit_one(CFE_SRC_USER, "debug msg mbox", nullptr).result, CFE_OK);
    EXPECT_EQ(write_one("Subject: four\n\nbody four\n"), 1);
    std::string a = read_file(first);
    std::string b = read_file(second);
    EXPECT_NE(a.find("body one\n"), std::string::npos);
    EXPECT_NE(a.find("body two\n"), std::string::npos);
    EXPECT_EQ(a.find("body three"), std::string::npos);
    // Bodies one and four in the same file show that going back to a path appends to it.
    EXPECT_NE(a.find("body four\n"), std::string::npos);
    EXPECT_NE(b.find("body three\n"), std::string::npos);
    EXPECT_EQ(b.find("body four"), std::string::npos);

    // Withdrawn everywhere: the mailbox stops.
    EXPECT_EQ(commit_one(CFE_SRC_FILE, "debug msg mbox", nullptr).result, CFE_OK);
    EXPECT_FALSE(g_debug_mbox.enabled());
    EXPECT_EQ(write_one("Subject: five\n\nbody five\n"), 0);
    EXPECT_EQ(read_file(first).find("body five"), std::string::npos);

    cfe_engine_stop();
    wl_local_shutdown();
    cfg_key_hooks_install(nullptr);
    stop_capture();
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
}

}  // namespace
