// The local whitelist: the "whitelist" key's handler with inline rules and with the file, the
// file's path and read errors, live and scratch commits, the dump, and shutdown.
#include "config/whitelist/wl_local.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "tests/config/cfe_support.h"

using namespace cfe_test;

namespace {

constexpr uint32_t kUD[] = {CFE_SRC_USER, CFE_SRC_DEFAULT, 0};

// A snapshot of the size of each set, so that a test can compare the whole whitelist at once. Host
// rules are split: names counts host names, blocks counts address blocks.
struct Counts {
    uint32_t helo, mail_from, rcpt_to, header, names, body;
    size_t blocks;
    bool operator==(const Counts &) const = default;
};

// Copies the numbers out between read_begin and read_end, so nothing points into the sets once the
// read has ended. It uses EXPECT and an early return because ASSERT works only in functions
// returning void.
Counts local_counts() {
    const wl_local_sets_t *s = wl_local_read_begin();
    EXPECT_NE(s, nullptr);
    if (!s) return {};
    Counts c{s->helo.count,
             s->mail_from.count,
             s->rcpt_to.count,
             s->header.count,
             s->host_names.count,
             s->body.count,
             wl_host_set_count(&s->host_blocks)};
    wl_local_read_end();
    return c;
}

std::string rule_text() {
    char *t = wl_local_rule_text();
    std::string s = t ? t : "<none>";
    std::free(t);
    return s;
}

// Binary mode keeps "\r\n" exactly as given, which the line-ending test relies on.
void write_file(const std::string &path, const std::string &data) {
    std::ofstream out(path, std::ios::binary);
    out << data;
}

// The whitelist is shared by the whole process, so it is emptied both before and after each test.
// Tests reach the handler through call(), with a row and a table that they may alter first.
class WlLocal : public ::testing::Test {
  protected:
    void SetUp() override {
        capture_logs();
        wl_local_shutdown();
        char tmpl[] = "/tmp/wl_local_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        row = cfe_param_t{53,    "whitelist", WL_LOAD_FROM_FILE, "WL", cfg_whitelist_handler, kUD,
                          0x144, 0,           nullptr,           0};
        table = cfg_table_t{};
        table.cfgid = 5;
        // Points into dir, which must therefore not be changed while the table is in use.
        table.config_dir = dir.data();
    }
    void TearDown() override {
        wl_local_shutdown();
        stop_capture();
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }

    struct Result {
        int code;
        std::string error;
        std::string normalised;
    };
    // Runs the handler once with a fresh request and copies out what it left. With live false the
    // request stands for a parse into a scratch table; error_size can be made smaller to test how
    // the message is cut.
    Result call(int kind, const char *value, bool live = true, size_t error_size = CFE_ERROR_SIZE) {
        cfe_parse_req_t req{};
        req.value = value;
        req.source = CFE_SRC_USER;
        req.level = HOST_LOG_DEBUG;
        req.facility = "CONFIG";
        req.live = live ? 1 : 0;
        // The preset text shows whether the handler wrote an error at all.
        char error[CFE_ERROR_SIZE] = "untouched";
        int code = cfg_whitelist_handler(kind, &row, &table, &req, error, error_size);
        Result r{code, error, req.normalised ? req.normalised : "<null>"};
        // The handler allocates the normalised text and the caller has to free it; free accepts
        // the null left when there is none.
        std::free(req.normalised);
        return r;
    }

    std::string dir;
    cfe_param_t row{};
    cfg_table_t table{};
};

constexpr Counts kNone{0, 0, 0, 0, 0, 0, 0};

TEST_F(WlLocal, FileWithEveryRuleKindAndItsErrors) {
    table.config_dir = const_cast<char *>(TARVIK_TEST_DATA_DIR "/config/data/whitelist");
    Result r = call(CFE_PARSE, "::loadfromfile::");
    EXPECT_EQ(r.code, 0);
    std::ifstream in(TARVIK_TEST_DATA_DIR "/config/data/whitelist/whitelist.cfg", std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The text is kept whole, malformed lines included, although those lines add nothing to the
    // sets.
    EXPECT_EQ(r.normalised, content);
    EXPECT_EQ(rule_text(), content);

    const wl_local_sets_t *s = wl_local_read_begin();
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->helo.count, 1u);
    EXPECT_STREQ(s->helo.texts[0], "^mx\\d+\\.partner\\.example$");
    // The numbers run on across the three envelope sets: 1 for helo, 2 for mail_from, 3 for
    // rcpt_to.
    EXPECT_EQ(s->helo.rule_numbers[0], 1);
    ASSERT_EQ(s->mail_from.count, 1u);
    EXPECT_STREQ(s->mail_from.texts[0], "^billing@");
    EXPECT_EQ(s->mail_from.rule_numbers[0], 2);
    ASSERT_EQ(s->rcpt_to.count, 1u);
    EXPECT_EQ(s->rcpt_to.rule_numbers[0], 3);
    ASSERT_EQ(s->header.count, 2u);
    EXPECT_STREQ(s->header.headers[1], "Subject");
    EXPECT_STREQ(s->header.texts[1], "weekly; report");
    EXPECT_EQ(wl_host_set_count(&s->host_blocks), 3u);
    // A lookup takes the address as text with its length and puts the rule number into first. IPv4
    // and IPv6 blocks sit in the same set.
    vq_ipset_value v{};
    EXPECT_EQ(vq_ipset_lookup(&s->host_blocks.blocks, 0, "10.1.7.7", 8, &v), 1);
    EXPECT_EQ(v.first, 1);
    EXPECT_EQ(vq_ipset_lookup(&s->host_blocks.blocks, 0, "192.0.2.7", 9, &v), 1);
    EXPECT_EQ(v.first, 2);
    EXPECT_EQ(vq_ipset_lookup(&s->host_blocks.blocks, 0, "2001:db8::5", 11, &v), 1);
    EXPECT_EQ(v.first, 3);
    // Sorted without regard to case.
    ASSERT_EQ(s->host_names.count, 2u);
    EXPECT_STREQ(s->host_names.entries[0].name, "GW.Branch");
    // The number travels with its name through the sort, so rule 5 comes before rule 4 here.
    EXPECT_EQ(s->host_names.entries[0].rule_number, 5u);
    EXPECT_STREQ(s->host_names.entries[1].name, "relay.branch");
    EXPECT_EQ(s->host_names.entries[1].rule_number, 4u);
    ASSERT_EQ(s->body.count, 1u);
    EXPECT_STREQ(s->body.texts[0], "unsubscribe here");
    wl_local_read_end();

    // Every error of the file is logged, and none refuses it.
    for (int code : {2530, 2525, 2531, 2524, 2534, 2532, 2538, 2537, 2536})
        EXPECT_EQ(lines_with_code(code).size(), 1u) << code;
    // This code covers both an unknown type and a line with no type at all, so the file yields
    // two.
    EXPECT_EQ(lines_with_code(2529).size(), 2u);
    EXPECT_TRUE(logged(HOST_LOG_WARNING, 2529, "Malformed line 'type=bogus;regex=x', wrong type, skipping"));
    EXPECT_TRUE(logged(HOST_LOG_WARNING, 2529, "Malformed line 'no fields at all', wrong type, skipping"));
    EXPECT_TRUE(logged(HOST_LOG_WARNING, 2538,
                       "Malformed line 'type=body;regex=(unclosed', malformed regex '(unclosed', skipping"));
}

TEST_F(WlLocal, FileIsReadAsText) {
    write_file(dir + "/whitelist.cfg", "type=body;regex=one\r\n# note\r\ntype=host;address=10.1\r\n");
    // The marker is recognised without regard to case.
    Result r = call(CFE_PARSE, "::LoadFromFile::");
    EXPECT_EQ(r.code, 0);
    // Line endings come out as plain "\n". The note stays in the text but makes no rule, which
    // leaves one body rule and one address block.
    EXPECT_EQ(r.normalised, "type=body;regex=one\n# note\ntype=host;address=10.1\n");
    Counts c = local_counts();
    EXPECT_EQ(c.body, 1u);
    EXPECT_EQ(c.blocks, 1u);
}

TEST_F(WlLocal, EmptyDirectoryMeansDotEtc) {
    ASSERT_EQ(mkdir((dir + "/etc").c_str(), 0700), 0);
    write_file(dir + "/etc/whitelist.cfg", "type=body;regex=from etc\n");
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    // With an empty directory the file is looked for in ./etc, relative to the working directory,
    // which is why the test changes into its own directory first.
    table.config_dir = const_cast<char *>("");
    Result r = call(CFE_PARSE, "::loadfromfile::");
    // The working directory belongs to the whole process, so it is put back before any result is
    // checked.
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.normalised, "type=body;regex=from etc\n");
    EXPECT_EQ(local_counts().body, 1u);
}

TEST_F(WlLocal, MissingFileLeavesTheWhitelistEmpty) {
    // Puts a rule in place first, to show that a missing file clears the whitelist instead of
    // keeping the previous rules.
    ASSERT_EQ(call(CFE_PARSE, "type=body;regex=old").code, 0);
    ASSERT_EQ(local_counts().body, 1u);
    Result r = call(CFE_PARSE, "::loadfromfile::");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.normalised, "<null>");  // no rule text: the marker stays the key's value
    EXPECT_EQ(rule_text(), "<none>");
    EXPECT_EQ(local_counts(), kNone);
    auto got = lines_with_code(2522);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].level, HOST_LOG_INFO);
    EXPECT_EQ(got[0].facility, "WL");
    EXPECT_EQ(got[0].text,
              "Could not open config file " + dir +
                  "/whitelist.cfg (No such file or directory), local whitelist will be disabled");
}

TEST_F(WlLocal, FileErrors) {
    // A directory where the file should be.
    ASSERT_EQ(mkdir((dir + "/whitelist.cfg").c_str(), 0700), 0);
    // A path that exists but is no regular file is treated like a missing one: a success with an
    // information line, differing just in the reason given.
    EXPECT_EQ(call(CFE_PARSE, "::loadfromfile::").code, 0);
    EXPECT_TRUE(logged(HOST_LOG_INFO, 2522,
                       "Could not open config file " + dir +
                           "/whitelist.cfg (Not a regular file), local whitelist will be disabled"));

    // No directory at all.
    wl_local_sets_t sets{};
    // Called directly, the loader fills the sets passed to it and reports failure with 1. The live
    // whitelist is not involved, as the last check of this test confirms.
    EXPECT_EQ(wl_load_file(nullptr, &sets), 1);
    EXPECT_TRUE(logged(HOST_LOG_WARNING, 2520, "Invalid configuration directory"));

    // A path that cannot be formatted.
    std::string huge(5000, 'd');
    EXPECT_EQ(wl_load_file(huge.c_str(), &sets), 1);
    auto got = lines_with_code(2521);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].level, HOST_LOG_WARNING);
    // Finding the text at position 0 is a test of how the line begins; its end cannot be compared
    // because the long path is cut.
    EXPECT_EQ(got[0].text.rfind("Could not find config file ddd", 0), 0u);
    EXPECT_EQ(got[0].facility, "WL");  // the line itself is cut by the log core
    EXPECT_EQ(local_counts(), kNone);
}

TEST_F(WlLocal, InlineRulesReplaceTheSetsOnALiveCommit) {
    const char *rules =
        "type=body;regex=one\ntype=host;address=gw.branch\ntype=envelope;command=helo;regex=h\n";
    Result r = call(CFE_PARSE, rules);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.normalised, rules);
    EXPECT_EQ(rule_text(), rules);
    // "gw.branch" is no address, so it counts under names, and blocks stays 0.
    EXPECT_EQ(local_counts(), (Counts{1, 0, 0, 0, 1, 1, 0}));

    // Duplicates alone are accepted.
    r = call(CFE_PARSE, "type=body;regex=a\ntype=body;regex=A\n");
    EXPECT_EQ(r.code, 0);
    // The commit replaces everything: the helo and host rules from before are gone. "a" and "A"
    // are duplicates because case is ignored, so one body rule remains and one line is logged.
    EXPECT_EQ(local_counts(), (Counts{0, 0, 0, 0, 0, 1, 0}));
    EXPECT_EQ(lines_with_code(2526).size(), 1u);
}

TEST_F(WlLocal, MalformedInlineRulesAreRefused) {
    ASSERT_EQ(call(CFE_PARSE, "type=body;regex=kept").code, 0);
    // Two of the three lines are malformed. The error names the first of them, and the good line
    // in front is not committed either.
    Result r = call(CFE_PARSE, "type=body;regex=new\ntype=bogus\ntype=body\n");
    EXPECT_EQ(r.code, 8);
    EXPECT_EQ(r.error, "type=bogus");
    EXPECT_EQ(r.normalised, "<null>");
    // A refused commit leaves both the rule text and the sets as they were.
    EXPECT_EQ(rule_text(), "type=body;regex=kept");
    const wl_local_sets_t *s = wl_local_read_begin();
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->body.count, 1u);
    EXPECT_STREQ(s->body.texts[0], "kept");
    wl_local_read_end();

    // The error text is cut to its room.
    r = call(CFE_VALIDATE, "type=bogus-and-long", true, 6);
    EXPECT_EQ(r.code, 8);
    EXPECT_EQ(r.error, "type=");

    // A missing value has its own code, 11, apart from the 8 for malformed rules.
    r = call(CFE_PARSE, nullptr);
    EXPECT_EQ(r.code, 11);
    EXPECT_EQ(r.error, "Unable to parse whitelist");
}

TEST_F(WlLocal, ValidateAndScratchParsesTouchNothing) {
    ASSERT_EQ(call(CFE_PARSE, "type=body;regex=kept").code, 0);
    // Drops the lines logged so far, so that the check at the end of the test covers just the
    // calls from here on.
    clear_logs();
    Result r = call(CFE_VALIDATE, "type=body;regex=other\ntype=body;regex=third\n");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.normalised, "<null>");
    // A scratch parse checks the rules but hands back no normalised text and commits nothing.
    r = call(CFE_PARSE, "type=body;regex=other\n", false);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.normalised, "<null>");
    EXPECT_EQ(r.error, "untouched");
    r = call(CFE_PARSE, "type=bogus\n", false);
    EXPECT_EQ(r.code, 8);  // still checked
    EXPECT_EQ(rule_text(), "type=body;regex=kept");

    // The file is neither read for a check nor for a scratch table.
    write_file(dir + "/whitelist.cfg", "type=body;regex=from file\n");
    EXPECT_EQ(call(CFE_VALIDATE, "::loadfromfile::").code, 0);
    EXPECT_EQ(call(CFE_PARSE, "::loadfromfile::", false).code, 0);
    EXPECT_EQ(rule_text(), "type=body;regex=kept");
    EXPECT_EQ(local_counts().body, 1u);
    EXPECT_TRUE(lines_with_code(2522).empty());
}

TEST_F(WlLocal, DumpResetAndCopy) {
    // The dump prints the row's current value and not the rules in force; none have been committed
    // at this point.
    row.current_value = const_cast<char *>("type=body;regex=x");
    ASSERT_EQ(call(CFE_DUMP, nullptr).code, 0);
    auto got = lines_with_code(2539);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].level, HOST_LOG_DEBUG);
    EXPECT_EQ(got[0].facility, "CONFIG");
    EXPECT_EQ(got[0].text, "(cfgid=5) Parameter: whitelist=type=body;regex=x");
    row.current_value = nullptr;
    call(CFE_DUMP, nullptr);
    row.current_value = const_cast<char *>("");
    call(CFE_DUMP, nullptr);
    got = lines_with_code(2539);
    // The log is not cleared in between, so the two new lines follow the first one at index 1 and
    // 2.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1].text, "(cfgid=5) Parameter: whitelist=<null>");
    EXPECT_EQ(got[2].text, "(cfgid=5) Parameter: whitelist=<empty>");

    ASSERT_EQ(call(CFE_PARSE, "type=body;regex=x").code, 0);
    // Reset and copy both succeed without touching the live rules, so the body rule committed just
    // before is still counted.
    EXPECT_EQ(call(CFE_RESET, nullptr).code, 0);
    EXPECT_EQ(call(CFE_COPY, nullptr).code, 0);
    EXPECT_EQ(local_counts().body, 1u);
}

TEST_F(WlLocal, ShutdownEmptiesAndTheLockStays) {
    ASSERT_EQ(call(CFE_PARSE, "type=body;regex=x\ntype=host;address=10.1\n").code, 0);
    wl_local_shutdown();
    // Reading still works after a shutdown: local_counts() would fail on a null pointer, so the
    // sets must be there and empty.
    EXPECT_EQ(local_counts(), kNone);
    EXPECT_EQ(rule_text(), "<none>");
    // A second shutdown in a row must be harmless; the fixture itself depends on that.
    wl_local_shutdown();
    // The whitelist works again afterwards.
    ASSERT_EQ(call(CFE_PARSE, "type=host;address=10.2\n").code, 0);
    EXPECT_EQ(local_counts().blocks, 1u);
    write_file(dir + "/whitelist.cfg", "type=host;address=10.3\n");
    // Clears the block from 10.2 so that the one counted at the end can only come from the file.
    wl_local_shutdown();
    ASSERT_EQ(call(CFE_PARSE, "::loadfromfile::").code, 0);
    EXPECT_EQ(local_counts().blocks, 1u);
}

}  // namespace
