// Start-up of the configuration engine and its source steps over the real key table: the first
// generation, defaults, user settings, tarvik.cfg with its line rules and messages, the text
// parser, read-only overrides, ACF text and shutdown.
#include "config/cfe_startup.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "config/cfg_pin.h"
#include "include/tarvik.h"
#include "tests/config/cfe_support.h"

using namespace cfe_test;

namespace {

// The path has no trailing slash; tests append /tarvik.cfg to it when they build the message text
// they expect.
std::string data_dir(const char *name) {
    return std::string(TARVIK_TEST_DATA_DIR) + "/config/data/cfg/" + name;
}

// The id is copied out before the table is returned, because a borrowed table may only be read
// between borrow and return. If the borrow fails, the result is 0xFFFFFFFF, which cannot be
// mistaken for the small generation numbers the tests expect.
uint32_t current_cfgid() {
    cfg_table_t *t = nullptr;
    if (cfg_table_borrow(&t) != 0) return 0xFFFFFFFFu;
    uint32_t id = t->cfgid;
    cfg_table_return(t);
    return id;
}

// True if at least one captured line matches in level, facility, code and complete text. It says
// nothing about how many lines matched, so tests that care about the number check the size of
// lines_with_code() as well.
bool logged_with(int level, const char *facility, int code, const std::string &text) {
    for (const Line &l : lines_with_code(code))
        if (l.level == level && l.facility == facility && l.text == text) return true;
    return false;
}

// The engine is shared by the whole process, so each test gets its own log capture and temporary
// directory, and the engine is shut down at the end. Without that, values, sources and the
// generation count of one test would reach the next.
class ConfigStartup : public ::testing::Test {
  protected:
    void SetUp() override {
        capture_logs();
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/cfe_startup_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        temp_ = pattern;
    }
    void TearDown() override {
        // This also runs after tests that shut the engine down themselves or never started it, so
        // the fixture relies on a repeated shutdown being harmless.
        cfe_shutdown();
        stop_capture();
        // Write and search permission is restored first, since rm cannot empty a directory that
        // lacks it.
        std::string cmd = "chmod -R u+rwx '" + temp_ + "' && rm -rf '" + temp_ + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    // Init, defaults and the file of a data directory, as bootstrap runs them.
    int start_with(const std::string &dir) {
        // EXPECT is used here because the ASSERT macros return without a value and do not compile
        // in a function that returns int.
        EXPECT_EQ(cfe_init(dir.c_str()), 0);
        EXPECT_EQ(cfe_load_defaults(), CFE_OK_WARNING);
        // Dropping the lines of init and defaults lets callers count messages of the file step
        // alone; the defaults step writes a 2619 line for each deprecated row.
        clear_logs();
        return cfe_load_file(dir.c_str());
    }
    std::string temp_;
};

// Init alone yields generation 0: a table that can be borrowed and that carries the directory and
// log levels, but no parameter values yet.
TEST_F(ConfigStartup, FirstGeneration) {
    ASSERT_EQ(cfe_init("/etc/tarvik"), 0);
    EXPECT_TRUE(cfe_engine_running());
    cfg_table_t *t = nullptr;
    ASSERT_EQ(cfg_table_borrow(&t), 0);
    EXPECT_EQ(t->cfgid, 0u);
    EXPECT_EQ(t->log_levels.forward_threshold, HOST_LOG_INFO);
    EXPECT_EQ(t->log_levels.level_cap, HOST_LOG_INFO);
    EXPECT_STREQ(t->config_dir, "/etc/tarvik");
    EXPECT_EQ(t->separator, '/');
    EXPECT_EQ(t->link, nullptr);
    cfg_table_return(t);
    // The row is known at once because it comes from the key table. Its source is still 0 and
    // nothing is stored under the defaults, since no source step has run.
    EXPECT_NE(cfe_find_row("micro-update port"), nullptr);
    EXPECT_EQ(current_source("micro-update port"), 0u);
    EXPECT_EQ(stored(CFE_SRC_DEFAULT, "micro-update port"), "<none>");

    // A second init starts afresh.
    ASSERT_EQ(cfe_load_defaults(), CFE_OK_WARNING);
    ASSERT_EQ(cfe_init("/opt/other"), 0);
    ASSERT_EQ(cfg_table_borrow(&t), 0);
    // The defaults had raised the generation to 1, so 0 here shows that counting restarted and did
    // not carry on to 2.
    EXPECT_EQ(t->cfgid, 0u);
    EXPECT_STREQ(t->config_dir, "/opt/other");
    cfg_table_return(t);
    EXPECT_EQ(current_source("micro-update port"), 0u);
}

// Both a null and an empty directory make init return 1, yet the engine is running and usable. A
// caller must not treat 1 as a reason to give up, or the steps below would never run.
TEST_F(ConfigStartup, MissingDirectoryStillBuildsTheEngine) {
    for (const char *dir : {static_cast<const char *>(nullptr), ""}) {
        clear_logs();
        ASSERT_EQ(cfe_init(dir), 1);
        ASSERT_TRUE(cfe_engine_running());
        cfg_table_t *t = nullptr;
        ASSERT_EQ(cfg_table_borrow(&t), 0);
        EXPECT_STREQ(t->config_dir, "");
        cfg_table_return(t);
        // Bootstrap goes on: defaults and the user's state directory come into force, the file
        // cannot be read and changes nothing.
        cfg_pin_enter();
        EXPECT_EQ(cfe_load_defaults(), CFE_OK_WARNING);
        cfg_item_t *state = cfg_item_new("var directory", "/state");
        ASSERT_NE(state, nullptr);
        cfg_item_t *items[] = {state};
        EXPECT_EQ(cfe_apply_user(items, 1), CFE_OK);
        cfg_item_free(state);
        // Taken after the defaults and user steps have committed, so that the failed file load can
        // be shown to leave the generation as it was.
        const uint32_t id = current_cfgid();
        // Without a directory the message names plain tarvik.cfg, with no leading slash or path.
        EXPECT_EQ(cfe_load_file(dir), CFE_FAILED);
        EXPECT_TRUE(logged_with(HOST_LOG_ERR, "CONFIG", 2060,
                                "Could not read configuration file tarvik.cfg (Can't stat: No such file or "
                                "directory)"));
        EXPECT_EQ(current_cfgid(), id);
        // The pin was entered before any source step ran. It is refreshed before cfg_current() is
        // read, and must then show the generation of the last successful commit.
        cfg_pin_refresh();
        EXPECT_EQ(cfg_current()->cfgid, id);
        EXPECT_EQ(current_text("micro-update port"), "80");
        EXPECT_EQ(current_text("var directory"), "/state");
        cfg_pin_leave();
        // Shutting down inside the loop makes the second pass start without an engine, so its
        // checks cannot pass on what the first one left.
        cfe_shutdown();
    }
}

TEST_F(ConfigStartup, DefaultsComeIntoForceWithoutCommitLines) {
    ASSERT_EQ(cfe_init("/etc/tarvik"), 0);
    clear_logs();
    ASSERT_EQ(cfe_load_defaults(), CFE_OK_WARNING);
    // A source step commits all its rows as one generation, so the id goes from 0 to 1 however
    // many defaults there are.
    EXPECT_EQ(current_cfgid(), 1u);
    EXPECT_EQ(current_text("micro-update port"), "80");
    EXPECT_EQ(current_source("micro-update port"), CFE_SRC_DEFAULT);
    EXPECT_EQ(stored(CFE_SRC_DEFAULT, "micro-update port"), "80");
    EXPECT_EQ(current_text("micro-update download jitter"), "0.1");
    // A row without a default has no value and no source.
    EXPECT_EQ(current_text("http proxy"), "<null>");
    EXPECT_EQ(current_source("http proxy"), 0u);
    // Only the deprecated rows are skipped, which is what makes the result 2.
    size_t deprecated = 0;
    // The expected number is counted from the key table, so adding or removing deprecated rows
    // does not break the test. The check for more than zero makes sure the warning result has a
    // cause.
    for (const cfe_param_t &row : cfe_param_table) deprecated += (row.flags & CFE_FLAG_DEPRECATED) ? 1 : 0;
    EXPECT_GT(deprecated, 0u);
    EXPECT_EQ(lines_with_code(2619).size(), deprecated);
    EXPECT_TRUE(lines_with_code(2617).empty());
    EXPECT_TRUE(lines_with_code(2055).empty());
    EXPECT_TRUE(lines_with_code(2058).empty());
    EXPECT_TRUE(lines_with_code(2059).empty());
    EXPECT_TRUE(logged_with(HOST_LOG_DEBUG, "CONFIG", 2001, "State of config table after default cfg:"));
}

TEST_F(ConfigStartup, UserStateDirectory) {
    ASSERT_EQ(cfe_init("/etc/tarvik"), 0);
    ASSERT_EQ(cfe_load_defaults(), CFE_OK_WARNING);
    clear_logs();
    // The name is given in mixed case and found below as "var directory", so key lookup ignores
    // case.
    cfg_item_t *state = cfg_item_new("Var Directory", "/var/lib/tarvik");
    ASSERT_NE(state, nullptr);
    // A null entry is allowed and skipped; the count of 2 includes it.
    cfg_item_t *items[] = {nullptr, state};
    EXPECT_EQ(cfe_apply_user(items, 2), CFE_OK);
    EXPECT_EQ(state->result, CFE_OK);  // the caller's item, still the caller's
    EXPECT_EQ(current_text("var directory"), "/var/lib/tarvik");
    EXPECT_EQ(current_source("var directory"), CFE_SRC_USER);
    EXPECT_TRUE(logged_with(HOST_LOG_INFO, "CONFIG", 2055,
                            "Committed key \"var directory\" from \"User Cfg\" value=/var/lib/tarvik"));
    EXPECT_TRUE(logged_with(HOST_LOG_DEBUG, "CONFIG", 2001, "State of config table after user cfg:"));
    cfg_item_free(state);

    // The file outranks the state directory for this key.
    std::ofstream(temp_ + "/tarvik.cfg") << "var directory = /from/the/file\n";
    // The temporary stream above is destroyed at the end of its statement, which flushes and
    // closes the file before it is loaded here.
    EXPECT_EQ(cfe_load_file(temp_.c_str()), CFE_OK);
    EXPECT_EQ(current_text("var directory"), "/from/the/file");
    EXPECT_EQ(current_source("var directory"), CFE_SRC_FILE);
}

TEST_F(ConfigStartup, FileWithACommentAndALineWithoutEquals) {
    const std::string dir = data_dir("basic");
    ASSERT_EQ(start_with(dir), CFE_OK);
    EXPECT_EQ(current_text("report statistics"), "no");
    EXPECT_EQ(current_source("report statistics"), CFE_SRC_FILE);
    EXPECT_EQ(stored(CFE_SRC_FILE, "report statistics"), "no");
    EXPECT_TRUE(logged_with(HOST_LOG_INFO, "CONFIG", 2055,
                            "Committed key \"report statistics\" from \"Cfg File\" value=no"));
    // One item, nothing refused, nothing warned.
    EXPECT_EQ(lines_with_code(2055).size(), 1u);
    for (int code : {2060, 2061, 2062, 2063, 2065, 2066, 2070, 2617, 2751})
        EXPECT_TRUE(lines_with_code(code).empty());
    EXPECT_TRUE(logged_with(HOST_LOG_DEBUG, "CONFIG", 2001, "State of config table after tarvik.cfg:"));
    // Init gives generation 0, the defaults 1 and the file 2.
    EXPECT_EQ(current_cfgid(), 2u);
}

TEST_F(ConfigStartup, FileWithJunkDuplicatesAndUnknownKeys) {
    const std::string dir = data_dir("mixed");
    const std::string path = dir + "/tarvik.cfg";
    // The skipped unknown key is what turns the result into a warning. A duplicate line is logged
    // and counted but does not do so by itself: the ACF test below has one and still gets CFE_OK.
    EXPECT_EQ(start_with(dir), CFE_OK_WARNING);
    // The first of two lines counts; blanks inside a name are reduced.
    EXPECT_EQ(current_text("micro-update port"), "8080");
    EXPECT_EQ(current_source("micro-update port"), CFE_SRC_FILE);
    // Error 2 is the duplicate. Each refused line gets its own warning, and the step then reports
    // the total once as an error with code 2065.
    EXPECT_TRUE(logged_with(HOST_LOG_WARNING, "CORE", 2070,
                            "Could not insert key into cfg src: micro-update port (error 2)"));
    EXPECT_TRUE(logged_with(
        HOST_LOG_ERR, "CONFIG", 2065,
        "Encountered 1 parameter insertion errors while reading from configuration file " + path));
    // Values keep '=' and '#', lose the blanks and the CR around them.
    EXPECT_EQ(current_text("customer id"), "id=with#marks");
    EXPECT_EQ(current_text("report statistics"), "no");
    EXPECT_EQ(current_text("var directory"), "/srv/tarvik/var");
    EXPECT_EQ(current_text("https port"), "8443");  // the last line has no line feed
    EXPECT_TRUE(logged_with(HOST_LOG_WARNING, "CONFIG", 2617,
                            "Skipping parameter because: Unknown key \"unknown key of nowhere\" specified in "
                            "\"Cfg File\" (1)"));
    // Code 2066 belongs to a step that could not commit at all; refused lines and unknown keys
    // leave the rest of the file in force.
    EXPECT_TRUE(lines_with_code(2066).empty());
    EXPECT_TRUE(lines_with_code(2751).empty());
    EXPECT_EQ(lines_with_code(2055).size(), 5u);  // port, customer id, statistics, var directory, https
}

// An empty file is a failure although it is logged only as a warning, and no generation is built.
// A file with content but no items behaves differently, as the next test but one line of comments
// shows.
TEST_F(ConfigStartup, EmptyFileChangesNothing) {
    const std::string dir = data_dir("empty");
    ASSERT_EQ(cfe_init(dir.c_str()), 0);
    ASSERT_EQ(cfe_load_defaults(), CFE_OK_WARNING);
    clear_logs();
    EXPECT_EQ(cfe_load_file(dir.c_str()), CFE_FAILED);
    EXPECT_TRUE(
        logged_with(HOST_LOG_WARNING, "CONFIG", 2063, "Tarvik config file " + dir + "/tarvik.cfg is empty."));
    EXPECT_EQ(current_cfgid(), 1u);  // still the generation the defaults built
    EXPECT_EQ(current_source("report statistics"), CFE_SRC_DEFAULT);
}

// The file has bytes but yields no items. The step still commits, so the generation moves from 1
// to 2 with the same values, and only the 2751 warning tells of it.
TEST_F(ConfigStartup, FileOfCommentsOnlyStillCommits) {
    const std::string dir = data_dir("comments");
    EXPECT_EQ(start_with(dir), CFE_OK);
    EXPECT_TRUE(logged_with(HOST_LOG_WARNING, "CONFIG", 2751,
                            "Could not read any configuration parameters from " + dir + "/tarvik.cfg"));
    EXPECT_EQ(current_cfgid(), 2u);
    EXPECT_TRUE(lines_with_code(2065).empty());
}

// Walks through the three checks made before the file is read, each with its own code: stat
// (2060), regular file (2061) and open (2062). None of them may change the generation.
TEST_F(ConfigStartup, UnreadableFiles) {
    ASSERT_EQ(cfe_init(temp_.c_str()), 0);
    ASSERT_EQ(cfe_load_defaults(), CFE_OK_WARNING);
    const std::string path = temp_ + "/tarvik.cfg";

    clear_logs();
    EXPECT_EQ(cfe_load_file(temp_.c_str()), CFE_FAILED);
    EXPECT_TRUE(logged_with(
        HOST_LOG_ERR, "CONFIG", 2060,
        "Could not read configuration file " + path + " (Can't stat: No such file or directory)"));

    // A directory with the file's name passes stat but is not a regular file.
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    clear_logs();
    EXPECT_EQ(cfe_load_file(temp_.c_str()), CFE_FAILED);
    EXPECT_TRUE(logged_with(HOST_LOG_ERR, "CONFIG", 2061,
                            "Could not read configuration file " + path + " (Not a regular file)"));
    // The directory has to go, or the file of the same name could not be created below.
    ASSERT_EQ(rmdir(path.c_str()), 0);

    EXPECT_EQ(current_cfgid(), 1u);
    // The file is there but cannot be opened: no descriptor is left.
    std::ofstream(path) << "report statistics = no\n";
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // dup returns the lowest free descriptor, which is closed again and only used as a number. The
    // soft limit is one above the highest descriptor allowed: if 0 to 4 are open, lowest is 5, and
    // a limit of 5 leaves no number for the next open. Stat needs no descriptor, so the load gets
    // as far as the open. Unlike file permissions, this also stops root.
    const int lowest = dup(0);
    ASSERT_GE(lowest, 0);
    close(lowest);
    rlimit none = saved;
    none.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    clear_logs();
    // The result is kept and the limit restored before anything is checked, because a failed check
    // or later code may itself need a descriptor.
    const int rc = cfe_load_file(temp_.c_str());
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(rc, CFE_FAILED);
    EXPECT_TRUE(
        logged_with(HOST_LOG_ERR, "CONFIG", 2062,
                    "Could not open configuration file " + path + " for reading (Too many open files)"));
    EXPECT_EQ(current_cfgid(), 1u);
}

TEST_F(ConfigStartup, StatFailureCarriesTheSystemText) {
    ASSERT_EQ(cfe_init(temp_.c_str()), 0);
    // A path component longer than the system allows: the error text is the system's own.
    const std::string dir = temp_ + "/" + std::string(300, 'x');
    clear_logs();
    // The directory comes from the argument, not from the one given to init. A name of 300
    // characters exceeds the usual limit of 255 for one path component, so stat fails with a
    // different error than for a missing file.
    EXPECT_EQ(cfe_load_file(dir.c_str()), CFE_FAILED);
    auto lines = lines_with_code(2060);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].text.find("(Can't stat: File name too long)"), std::string::npos);
}

// Runs the parser directly on a store of its own; no engine is started, so unknown names such as
// "last" are accepted here.
TEST_F(ConfigStartup, ParseTextLineRules) {
    vq_hashtable store{};
    ASSERT_EQ(cfe_store_init(&store, 10, true), 0);
    std::string key51(51, 'k');
    // Nine lines: four are stored (port, the tab name, the empty value and the last line), two are
    // refused and counted (the duplicate and the 51-character name), and three are passed over
    // without an error (no name, comment, no separator). The final line has no line feed and must
    // still be read.
    std::string text =
        "  micro-update \t  port  =  8080  \n"
        "a\t \tb = tab kept\n"
        "empty value =\n"
        "=no name\n"
        "   # comment = x\n"
        "no separator\n"
        "MICRO-UPDATE PORT = 9090\n" +
        key51 + " = too long\n" + "last = line";
    char error[64] = "untouched";
    // The parser takes writable text and may cut it up, so it gets the string's own buffer and the
    // text is not used afterwards. The return value is the number of refused lines.
    EXPECT_EQ(cfe_parse_text(text.data(), &store, error, sizeof error), 2);
    EXPECT_STREQ(error, "Encountered 2 parameter insertion errors");
    EXPECT_EQ(store.entry_count, 4u);
    // The value is 8080 and not 9090: the upper-case line counts as the same name, and the first
    // one stays.
    cfg_item_t *port = cfe_store_find(&store, "micro-update port");
    ASSERT_NE(port, nullptr);
    EXPECT_STREQ(port->value, "8080");
    EXPECT_EQ(port->result, 0);
    EXPECT_EQ(port->enabled, 1);
    EXPECT_STREQ(port->reason, "");
    // A run of blanks inside a name shrinks to a single one, but it is not turned into a space:
    // here the tab remains, while the mixed run in the port name leaves a space.
    cfg_item_t *tab = cfe_store_find(&store, "a\tb");
    ASSERT_NE(tab, nullptr);
    EXPECT_STREQ(tab->value, "tab kept");
    // Nothing after the equals sign is a valid, empty value; only an empty name makes the line
    // drop out.
    cfg_item_t *empty = cfe_store_find(&store, "empty value");
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty->value, "");
    ASSERT_NE(cfe_store_find(&store, "last"), nullptr);
    EXPECT_TRUE(logged_with(HOST_LOG_WARNING, "CORE", 2070,
                            "Could not insert key into cfg src: micro-update port (error 2)"));
    EXPECT_TRUE(logged_with(HOST_LOG_WARNING, "CORE", 2070,
                            "Could not insert key into cfg src: " + key51 + " (error 3)"));
    vq_hashtable_free(&store);

    // No errors: the error text is left empty.
    ASSERT_EQ(cfe_store_init(&store, 10, true), 0);
    char clean[] = "x = 1\n";
    char none[16] = "untouched";
    // The buffer starts with other text to show that it is cleared on success, so a caller never
    // reads a stale message.
    EXPECT_EQ(cfe_parse_text(clean, &store, none, sizeof none), 0);
    EXPECT_STREQ(none, "");
    // Null text counts as having no lines and gives no error.
    EXPECT_EQ(cfe_parse_text(nullptr, &store, none, sizeof none), 0);
    vq_hashtable_free(&store);
}

TEST_F(ConfigStartup, ReadOnlyOverrides) {
    ASSERT_EQ(cfe_init("/etc/tarvik"), 0);
    ASSERT_EQ(cfe_load_defaults(), CFE_OK_WARNING);
    cfe_mark_started();
    EXPECT_TRUE(cfe_is_started());
    clear_logs();
    const char *off[] = {"enable micro-updates", "enable quickstart", "report statistics",
                         "enable ip statistics", "enable fingerprint tracking"};
    cfg_item_t *items[5];
    for (int i = 0; i < 5; ++i)
        ASSERT_NE(items[i] = cfg_item_new_src(off[i], "no", CFE_SRC_OVERRIDE, 0x2), nullptr);
    EXPECT_EQ(cfe_apply_overrides(items, 5, CFE_SRC_OVERRIDE), CFE_OK);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(current_text(off[i]), "no") << off[i];
        EXPECT_EQ(current_source(off[i]), CFE_SRC_OVERRIDE) << off[i];
        // Immutability is recorded on the key's row, not on the item, so it still holds after the
        // item is freed.
        EXPECT_TRUE(cfe_find_row(off[i])->flags & CFE_FLAG_IMMUTABLE) << off[i];
        cfg_item_free(items[i]);
    }
    EXPECT_TRUE(logged_with(HOST_LOG_DEBUG, "CONFIG", 2001, "State of config table after overrides:"));
    cfg_item_t *recovery = cfg_item_new_src("micro-update disable crash recovery", "yes", CFE_SRC_USER, 0x2);
    ASSERT_NE(recovery, nullptr);
    cfg_item_t *user_items[] = {recovery};
    // The same function also applies items under the user source; the source passed in is the one
    // the value then carries.
    EXPECT_EQ(cfe_apply_overrides(user_items, 1, CFE_SRC_USER), CFE_OK);
    EXPECT_EQ(current_text("micro-update disable crash recovery"), "yes");
    EXPECT_EQ(current_source("micro-update disable crash recovery"), CFE_SRC_USER);
    cfg_item_free(recovery);

    // No source changes them any more.
    const char *keys[] = {"report statistics", "micro-update disable crash recovery"};
    const char *values[] = {"yes", "no"};
    // Prefilled with 99 so that a result the call did not write would show up.
    uint32_t results[2] = {99, 99};
    char text0[256], text1[256];
    char *texts[] = {text0, text1};
    // Returns 1 when keys were refused; the reason for each key is in results, translated from the
    // internal code by cfe_external_result().
    EXPECT_EQ(VQ_Tarv_CFE_EXTERNAL_ChangeConfig(keys, values, results, 2, texts, sizeof text0), 1u);
    EXPECT_EQ(results[0], cfe_external_result(CFE_IMMUTABLE));
    EXPECT_EQ(results[1], cfe_external_result(CFE_IMMUTABLE));
    // The source named is that of the attempted change, the user, not the override that holds the
    // current value.
    EXPECT_STREQ(text0, "Key \"report statistics\" from \"User Cfg\" no longer mutable");
    EXPECT_EQ(current_text("report statistics"), "no");
    EXPECT_EQ(current_text("micro-update disable crash recovery"), "yes");
}

TEST_F(ConfigStartup, AcfText) {
    ASSERT_EQ(cfe_init("/etc/tarvik"), 0);
    ASSERT_EQ(cfe_load_defaults(), CFE_OK_WARNING);
    const uint32_t id = current_cfgid();
    // Null text is a successful step without a commit, so the generation stays the same.
    EXPECT_EQ(cfe_apply_acf(nullptr), CFE_OK);
    EXPECT_EQ(current_cfgid(), id);  // nothing committed

    clear_logs();
    // The last key appears twice. The first value, 5, is kept, the second is logged as one
    // insertion error, and the step still returns CFE_OK.
    const char text[] =
        "# from the statistics server\nstats report interval = 30\nmax stats log messages = 5\n"
        "max stats log messages = 6\n";
    const std::string before = text;
    EXPECT_EQ(cfe_apply_acf(text), CFE_OK);
    EXPECT_EQ(before, text);  // the caller's text is not cut
    // Both keys are committed together, so the generation rises by one and not by two.
    EXPECT_EQ(current_cfgid(), id + 1);
    EXPECT_EQ(current_text("stats report interval"), "30");
    EXPECT_EQ(current_source("stats report interval"), CFE_SRC_ACF);
    EXPECT_EQ(current_text("max stats log messages"), "5");
    EXPECT_TRUE(logged_with(HOST_LOG_ERR, "CORE", 2068,
                            "Encountered 1 parameter insertion errors while parsing ACF file"));
    EXPECT_TRUE(lines_with_code(2055).empty());  // ACF commits write no commit lines
    EXPECT_TRUE(lines_with_code(2069).empty());
    EXPECT_TRUE(logged_with(HOST_LOG_DEBUG, "CONFIG", 2001, "State of config table after acf cfg:"));
}

// Each source step must fail cleanly without an engine and log its own message on top of the
// shared cause, code 2046.
TEST_F(ConfigStartup, StepsAfterShutdownFailAndSayWhy) {
    // The file has to exist and be readable; otherwise the load would stop with 2060 before it
    // reached the commit whose failure is tested here.
    std::ofstream(temp_ + "/tarvik.cfg") << "report statistics = no\n";
    ASSERT_EQ(cfe_init(temp_.c_str()), 0);
    cfe_mark_started();
    cfe_shutdown();
    EXPECT_FALSE(cfe_engine_running());
    EXPECT_FALSE(cfe_is_started());
    clear_logs();
    EXPECT_EQ(cfe_load_defaults(), CFE_FAILED);
    EXPECT_TRUE(logged_with(HOST_LOG_ERR, "CONFIG", 2059, "Unable to set default configuration settings"));
    cfg_item_t *item = cfg_item_new("var directory", "/x");
    ASSERT_NE(item, nullptr);
    cfg_item_t *items[] = {item};
    EXPECT_EQ(cfe_apply_user(items, 1), CFE_FAILED);
    EXPECT_TRUE(
        logged_with(HOST_LOG_ERR, "CORE", 2067, "Unable to update configuration based on user settings"));
    EXPECT_EQ(cfe_apply_overrides(items, 1, CFE_SRC_OVERRIDE), CFE_FAILED);
    EXPECT_TRUE(logged_with(HOST_LOG_ERR, "CORE", 2916, "Unable to update configuration settings"));
    cfg_item_free(item);
    EXPECT_EQ(cfe_load_file(temp_.c_str()), CFE_FAILED);
    EXPECT_TRUE(logged_with(
        HOST_LOG_ERR, "CONFIG", 2066,
        "Unable to update configuration based on tarvik config file " + temp_ + "/tarvik.cfg settings"));
    EXPECT_EQ(cfe_apply_acf("report statistics = no"), CFE_FAILED);
    EXPECT_TRUE(
        logged_with(HOST_LOG_ERR, "CORE", 2069, "Unable to update configuration based on ACF settings"));
    EXPECT_TRUE(logged_with(HOST_LOG_ERR, "CONFIG", 2046, "Unable to borrow configuration table"));
}

TEST_F(ConfigStartup, EpochAndBootstrapFlag) {
    // The epoch is compared with its value at the start because earlier tests in the same process
    // have already moved it. Init and shutdown each add one.
    const uint64_t before = cfe_epoch();
    ASSERT_EQ(cfe_init("/etc/tarvik"), 0);
    EXPECT_EQ(cfe_epoch(), before + 1);
    cfe_shutdown();
    EXPECT_EQ(cfe_epoch(), before + 2);
    int *flag = cfe_bootstrap_flag();
    ASSERT_NE(flag, nullptr);
    // The address must stay the same between calls, so callers can keep the pointer.
    EXPECT_EQ(flag, cfe_bootstrap_flag());
    *flag = 1;
    EXPECT_EQ(*cfe_bootstrap_flag(), 1);
    cfe_shutdown();  // the content-update shutdown clears the flag, not the engine
    // Since the flag survives a shutdown, TearDown does not clear it; the test sets it back to 0
    // so that later tests do not find it set.
    EXPECT_EQ(*cfe_bootstrap_flag(), 1);
    *flag = 0;
}

}  // namespace
