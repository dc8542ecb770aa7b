// The configuration exports: per-key codes and reasons of ChangeConfig, keys refused before the
// commit, repeated keys, error-text buffers, low precedence and withdrawal, a failed commit, and
// the rows QueryConfig lists with their values in force.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/cfe_startup.h"
#include "foundation/vq_safestr.h"
#include "include/tarvik.h"
#include "tests/config/cfe_support.h"

using namespace cfe_test;

namespace {

// Drives the two exported calls, ChangeConfig and QueryConfig, against the real key table and
// checks return values, per-key codes, reason texts, log lines and the value left in force. The
// fixture starts the configuration, loads the defaults and wraps the port row's handler so that a
// test can have a value refused at will. change() and query() turn the raw arrays of the exports
// into vectors and release what the exports allocate. The key table is global, so whatever the
// fixture or a test patches in a row has to be put back before the next test.
constexpr const char kPort[] = "micro-update port";

// Compares names exactly, case included, and returns a pointer into the global table, so a write
// through it changes the row for the whole process. Null when no row matches.
cfe_param_t *row_named(const char *name) {
    for (cfe_param_t &row : cfe_param_table)
        if (strcmp(row.name, name) == 0) return &row;
    return nullptr;
}

// A handler is a plain function pointer and carries no state, so the wrapped one is kept here
// where refusing_port_handler can reach it.
cfe_handler_fn g_original_port_handler = nullptr;

// The port row refuses texts starting with "bad"; everything else goes to its own handler.
cfe_result refusing_port_handler(int kind, const cfe_param_t *row, cfg_table_t *table, cfe_parse_req_t *req,
                                 char *error_text, size_t error_size) {
    // The value can be null, as in a withdrawal, so it is tested before strncmp. "bad1" is refused
    // here, while "8080" goes on to the row's own handler.
    if ((kind == CFE_PARSE || kind == CFE_VALIDATE) && req->value && strncmp(req->value, "bad", 3) == 0) {
        vq_snprintf(error_text, error_size, "not a port: %s", req->value);
        return CFE_SYNTAX_ERROR;
    }
    // Storing, resetting and copying stay with the real handler, so an accepted port behaves as it
    // does without the wrapper.
    return g_original_port_handler(kind, row, table, req, error_text, error_size);
}

// One call's outcome.
struct Change {
    uint32_t result;
    std::vector<uint32_t> codes;
    std::vector<std::string> texts;
};

// Both vectors must have the same length, because only keys.size() is passed on. Codes start at
// 0xEEEE, so an entry the call never wrote cannot pass for a success.
Change change(const std::vector<const char *> &keys, const std::vector<const char *> &values,
              size_t error_size = 256) {
    Change c;
    c.codes.assign(keys.size(), 0xEEEEu);
    // Each buffer is two bytes longer than the size told to the call and filled with '#', which
    // lets a test tell an untouched buffer from an emptied one.
    std::vector<std::vector<char>> buffers(keys.size(), std::vector<char>(error_size + 2, '#'));
    std::vector<char *> texts;
    for (auto &b : buffers) texts.push_back(b.data());
    c.result = VQ_Tarv_CFE_EXTERNAL_ChangeConfig(const_cast<const char **>(keys.data()),
                                                 const_cast<const char **>(values.data()), c.codes.data(),
                                                 keys.size(), texts.data(), error_size);
    for (auto &b : buffers) {
        // Ends the text even if the call wrote no terminator, so building the string cannot run
        // past the buffer.
        b.back() = '\0';
        c.texts.emplace_back(b.data());
    }
    return c;
}

// QueryConfig's listing as pairs, "<null>" for a null value; the arrays are freed here.
std::vector<std::pair<std::string, std::string>> query() {
    // Neither null pointers nor a zero count to start with, so a call that left its outputs alone
    // could not look like an empty listing.
    char **keys = reinterpret_cast<char **>(1);
    char **values = reinterpret_cast<char **>(1);
    uint32_t count = 12345;
    EXPECT_EQ(VQ_Tarv_CFE_EXTERNAL_QueryConfig(&keys, &values, &count), 0u);
    std::vector<std::pair<std::string, std::string>> out;
    // Each string is copied before it is freed, and the strings go before the arrays that hold
    // their addresses.
    for (uint32_t i = 0; i < count; ++i) {
        out.emplace_back(keys[i], values[i] ? values[i] : "<null>");
        VQ_Tarv_Free(keys[i]);
        VQ_Tarv_Free(values[i]);
    }
    VQ_Tarv_Free(keys);
    VQ_Tarv_Free(values);
    return out;
}

// The result points into the list passed in. With a temporary from query() it is valid only within
// the same expression, so tests that look again keep the list in a variable.
const std::pair<std::string, std::string> *find_listed(
    const std::vector<std::pair<std::string, std::string>> &list, const std::string &key) {
    for (const auto &p : list)
        if (p.first == key) return &p;
    return nullptr;
}

// Holds the generation just long enough to read its number. 0xFFFFFFFF stands for a failed borrow.
uint32_t current_cfgid() {
    cfg_table_t *t = nullptr;
    if (cfg_table_borrow(&t) != 0) return 0xFFFFFFFFu;
    uint32_t id = t->cfgid;
    cfg_table_return(t);
    return id;
}

class ExternalConfig : public ::testing::Test {
  protected:
    void SetUp() override {
        port_row_ = row_named(kPort);
        ASSERT_NE(port_row_, nullptr);
        // Must be saved before the next line overwrites it; the other way round the wrapper would
        // call itself without end.
        g_original_port_handler = port_row_->handler;
        port_row_->handler = refusing_port_handler;
        saved_flags_ = port_row_->flags;
        ASSERT_EQ(cfe_init("/etc/tarvik"), 0);
        // The table has deprecated rows, which the load skips, so a warning is the normal outcome
        // here and plain CFE_OK would fail the setup.
        ASSERT_EQ(cfe_load_defaults(), CFE_OK_WARNING);
        capture_logs();
    }
    void TearDown() override {
        // FailedCommit has already shut the configuration down when it gets here, so a second
        // shutdown has to be harmless.
        cfe_shutdown();
        port_row_->handler = g_original_port_handler;
        // RefusalsOfTheCommit sets a flag in the shared row, which would otherwise shorten the
        // reasons seen by later tests.
        port_row_->flags = saved_flags_;
        stop_capture();
    }
    cfe_param_t *port_row_ = nullptr;
    uint64_t saved_flags_ = 0;
};

TEST_F(ExternalConfig, AcceptedKey) {
    Change c = change({kPort}, {"8080"});
    EXPECT_EQ(c.result, 0u);
    EXPECT_EQ(c.codes[0], 0u);
    // Empty rather than "#": a successful key has its buffer cleared, not left alone.
    EXPECT_EQ(c.texts[0], "");
    EXPECT_EQ(current_text(kPort), "8080");
    EXPECT_EQ(current_source(kPort), CFE_SRC_USER);
    EXPECT_TRUE(
        logged(HOST_LOG_INFO, 2055, "Committed key \"micro-update port\" from \"User Cfg\" value=8080"));
    EXPECT_TRUE(logged(HOST_LOG_DEBUG, 2001, "State of config table after user cfg:"));
    EXPECT_TRUE(lines_with_code(2073).empty());
}

TEST_F(ExternalConfig, KeysRefusedBeforeTheCommit) {
    // 50 characters is the longest name that gets as far as the commit; one more is refused on
    // length beforehand.
    const std::string key50(50, 'k');
    const std::string key51(51, 'k');
    Change c = change({nullptr, "", key51.c_str(), key50.c_str(), kPort}, {"1", "2", "3", "4", "8081"});
    // One refused key is enough for 1, even though the port in the last place is committed.
    EXPECT_EQ(c.result, 1u);
    EXPECT_EQ(c.codes[0], 4u);
    EXPECT_EQ(c.texts[0], "A key can not be <null>");
    EXPECT_EQ(c.codes[1], 4u);
    EXPECT_EQ(c.texts[1], "A key can not be <null>");
    EXPECT_EQ(c.codes[2], 4u);
    EXPECT_EQ(c.texts[2], "Key name too long");
    // 50 characters reach the commit, which does not know the key.
    EXPECT_EQ(c.codes[3], 4u);
    EXPECT_EQ(c.texts[3], "Unknown key \"" + key50 + "\" specified in \"User Cfg\"");
    // The others are still committed.
    EXPECT_EQ(c.codes[4], 0u);
    EXPECT_EQ(current_text(kPort), "8081");
    EXPECT_TRUE(logged(HOST_LOG_ERR, 2073, "Config error \"<null>\" bad key: "));
    EXPECT_TRUE(logged(HOST_LOG_ERR, 2073, "Config error \"<empty>\" bad key: "));
    EXPECT_TRUE(logged(HOST_LOG_ERR, 2073, "Config error \"" + key51 + "\" bad key: "));
    // Four keys failed but only three lines appear: the 50-character key was refused by the
    // commit, which does not log 2073.
    EXPECT_EQ(lines_with_code(2073).size(), 3u);

    // Refused before the store and nothing else: still reported as not all committed.
    Change only = change({nullptr}, {"x"});
    EXPECT_EQ(only.result, 1u);
    EXPECT_EQ(only.codes[0], 4u);
}

TEST_F(ExternalConfig, RefusalsOfTheCommit) {
    // One key the user is not a source for, one deprecated, one refused by its handler and one
    // good, giving 4, 9, 5 and 0 in the order passed.
    Change c = change({"stats report interval", "pico-update interval", kPort, "enable read-only"},
                      {"30", "2", "bad1", "yes"});
    EXPECT_EQ(c.result, 1u);
    EXPECT_EQ(c.codes[0], 4u);
    EXPECT_EQ(c.texts[0], "Unknown key \"stats report interval\" specified in \"User Cfg\"");
    EXPECT_EQ(c.codes[1], 9u);
    EXPECT_EQ(c.texts[1], "Key \"pico-update interval\" from \"User Cfg\" has been deprecated");
    EXPECT_EQ(c.codes[2], 5u);
    EXPECT_EQ(c.texts[2], "Unable to commit key \"micro-update port\" from \"User Cfg\" (not a port: bad1)");
    EXPECT_EQ(c.codes[3], 0u);
    EXPECT_EQ(c.texts[3], "");
    EXPECT_EQ(current_text(kPort), "80");
    EXPECT_TRUE(lines_with_code(2073).empty());

    // With flag 0x4 the reason is the handler's text alone.
    port_row_->flags |= CFE_FLAG_SHORT_ERROR;
    Change short_text = change({kPort}, {"bad2"});
    EXPECT_EQ(short_text.result, 1u);
    EXPECT_EQ(short_text.codes[0], 5u);
    EXPECT_EQ(short_text.texts[0], "not a port: bad2");
}

TEST_F(ExternalConfig, RepeatedKeysShareTheFirstResult) {
    // The second spelling differs only in case and counts as the same key, so 9999 is never
    // applied and its entry takes over the first one's code.
    Change c = change({kPort, "Micro-Update Port"}, {"8082", "9999"});
    EXPECT_EQ(c.result, 0u);
    EXPECT_EQ(c.codes[0], 0u);
    EXPECT_EQ(c.codes[1], 0u);
    EXPECT_EQ(current_text(kPort), "8082");

    // 8083 would be a valid port, but the repeat is not tried on its own: it inherits code 5 and
    // the reason, and the earlier 8082 stays.
    Change refused = change({kPort, kPort}, {"bad3", "8083"});
    EXPECT_EQ(refused.codes[0], 5u);
    EXPECT_EQ(refused.codes[1], 5u);
    EXPECT_EQ(refused.texts[1], refused.texts[0]);
    EXPECT_EQ(current_text(kPort), "8082");
}

TEST_F(ExternalConfig, ErrorTextBuffers) {
    // Cut to the buffer.
    Change cut = change({"stats report interval"}, {"30"}, 10);
    EXPECT_EQ(cut.codes[0], 4u);
    // A size of 10 leaves nine characters and the terminator.
    EXPECT_EQ(cut.texts[0], "Unknown k");
    // Size 0 writes nothing at all.
    Change none = change({"stats report interval", nullptr}, {"30", "1"}, 0);
    EXPECT_EQ(none.codes[0], 4u);
    EXPECT_EQ(none.codes[1], 4u);
    // With size 0 the buffer is just "##", and change() turns the second byte into the terminator,
    // so a lone '#' proves nothing was written.
    EXPECT_EQ(none.texts[0], "#");
    EXPECT_EQ(none.texts[1], "#");
    // No buffers: only the results.
    const char *keys[] = {kPort, nullptr};
    const char *values[] = {"8084", "x"};
    uint32_t results[2] = {7, 7};
    EXPECT_EQ(VQ_Tarv_CFE_EXTERNAL_ChangeConfig(keys, values, results, 2, nullptr, 256), 1u);
    EXPECT_EQ(results[0], 0u);
    EXPECT_EQ(results[1], 4u);
    EXPECT_EQ(current_text(kPort), "8084");
    // A null buffer among given ones is passed over.
    char one[64] = "old";
    char *texts[] = {one, nullptr};
    EXPECT_EQ(VQ_Tarv_CFE_EXTERNAL_ChangeConfig(keys, values, results, 2, texts, sizeof one), 1u);
    EXPECT_STREQ(one, "");
}

TEST_F(ExternalConfig, LowPrecedenceAndWithdrawal) {
    // The ACF ranks above the user for this key, so the user's value is stored yet not in force,
    // and the call reports that as code 10.
    ASSERT_EQ(cfe_apply_acf("micro-update hostname = acf.example.net"), CFE_OK);
    Change low = change({"micro-update hostname"}, {"user.example.net"});
    EXPECT_EQ(low.result, 1u);
    EXPECT_EQ(low.codes[0], 10u);
    EXPECT_EQ(low.texts[0], "Manipulating low-precedence key");
    EXPECT_EQ(current_text("micro-update hostname"), "acf.example.net");
    EXPECT_EQ(stored(CFE_SRC_USER, "micro-update hostname"), "user.example.net");

    ASSERT_EQ(change({kPort}, {"8085"}).codes[0], 0u);
    // A null value takes the user's entry out of the store, and the next source holding a value
    // takes over.
    Change withdraw = change({kPort}, {nullptr});
    EXPECT_EQ(withdraw.result, 0u);
    EXPECT_EQ(withdraw.codes[0], 0u);
    EXPECT_EQ(current_text(kPort), "80");  // back to the default
    EXPECT_EQ(current_source(kPort), CFE_SRC_DEFAULT);
    EXPECT_EQ(stored(CFE_SRC_USER, kPort), "<none>");
}

TEST_F(ExternalConfig, EmptyCallStillPublishes) {
    const uint32_t id = current_cfgid();
    // Null arrays are accepted only because the count is 0; FailedCommit shows them refused with a
    // count of 1.
    EXPECT_EQ(VQ_Tarv_CFE_EXTERNAL_ChangeConfig(nullptr, nullptr, nullptr, 0, nullptr, 0), 0u);
    EXPECT_EQ(current_cfgid(), id + 1);
}

TEST_F(ExternalConfig, FailedCommit) {
    cfe_shutdown();
    clear_logs();
    // The null key is caught in the first pass, so it has its code and reason before the commit
    // fails. The 3 for the whole call then outranks the usual 1, and the 0 left for the port does
    // not mean it was committed.
    Change c = change({kPort, nullptr}, {"8086", "x"});
    EXPECT_EQ(c.result, 3u);
    EXPECT_EQ(c.codes[0], 0u);  // as the first pass left it
    EXPECT_EQ(c.codes[1], 4u);
    EXPECT_EQ(c.texts[1], "A key can not be <null>");
    EXPECT_TRUE(logged(HOST_LOG_ERR, 2072, "Unable to set user-specified configuration settings"));
    EXPECT_TRUE(lines_with_code(2073).empty());

    const char *keys[] = {kPort};
    uint32_t results[1];
    EXPECT_EQ(VQ_Tarv_CFE_EXTERNAL_ChangeConfig(nullptr, keys, results, 1, nullptr, 0), 3u);
    EXPECT_EQ(VQ_Tarv_CFE_EXTERNAL_ChangeConfig(keys, nullptr, results, 1, nullptr, 0), 3u);
    EXPECT_EQ(VQ_Tarv_CFE_EXTERNAL_ChangeConfig(keys, keys, nullptr, 1, nullptr, 0), 3u);
}

TEST_F(ExternalConfig, QueryListsWhatTheFileOrTheUserMaySet) {
    auto listed = query();
    // Table order, no deprecated rows, no rows outside the file's and the user's reach.
    std::vector<std::string> expected;
    // Builds the expected list from the table's own flags and sources, so a new row needs no
    // change here. Either bit of 0x18 keeps a row out while its default is in force.
    for (const cfe_param_t &row : cfe_param_table) {
        bool file_or_user = false;
        for (const uint32_t *p = row.precedence; *p; ++p)
            file_or_user |= *p == CFE_SRC_FILE || *p == CFE_SRC_USER;
        if (!(row.flags & CFE_FLAG_DEPRECATED) && file_or_user && !(row.flags & 0x18))
            expected.push_back(row.name);
    }
    std::vector<std::string> names;
    for (const auto &p : listed) names.push_back(p.first);
    EXPECT_EQ(names, expected);
    EXPECT_EQ(find_listed(listed, "stats report interval"), nullptr);
    EXPECT_EQ(find_listed(listed, "pico-update interval"), nullptr);
    ASSERT_NE(find_listed(listed, kPort), nullptr);
    EXPECT_EQ(find_listed(listed, kPort)->second, "80");
    ASSERT_NE(find_listed(listed, "http proxy"), nullptr);
    // A key without any value is still listed, with a null value.
    EXPECT_EQ(find_listed(listed, "http proxy")->second, "<null>");

    ASSERT_EQ(change({"enable read-only"}, {"yes"}).codes[0], 0u);
    listed = query();
    ASSERT_NE(find_listed(listed, "enable read-only"), nullptr);
    EXPECT_EQ(find_listed(listed, "enable read-only")->second, "yes");
}

TEST_F(ExternalConfig, QueryShowsFlaggedKeysOnlyWhileTheFileOrUserValueIsInForce) {
    const char *key = "pico-update interval seconds";
    ASSERT_EQ(cfe_find_row(key)->flags & 0x18, 0x18u);
    EXPECT_EQ(find_listed(query(), key), nullptr);  // the default is in force
    ASSERT_EQ(change({key}, {"30"}).codes[0], 0u);
    auto listed = query();
    ASSERT_NE(find_listed(listed, key), nullptr);
    EXPECT_EQ(find_listed(listed, key)->second, "30");
    // Withdrawing brings the default back into force, which hides the row again.
    ASSERT_EQ(change({key}, {nullptr}).codes[0], 0u);
    EXPECT_EQ(find_listed(query(), key), nullptr);
}

TEST_F(ExternalConfig, QueryMasksCredentials) {
    const char *key = "http proxy basic auth";
    ASSERT_NE(cfe_find_row(key), nullptr);
    ASSERT_TRUE(cfe_find_row(key)->secret);
    EXPECT_EQ(find_listed(query(), key)->second, "<null>");  // nothing set, nothing to mask
    ASSERT_EQ(change({key}, {"proxyuser:s3cret"}).codes[0], 0u);
    auto listed = query();
    ASSERT_NE(find_listed(listed, key), nullptr);
    EXPECT_EQ(find_listed(listed, key)->second, "******");
    // Looks through every listed value, so the password cannot slip out under another key either.
    for (const auto &p : listed) EXPECT_EQ(p.second.find("s3cret"), std::string::npos) << p.first;
}

TEST_F(ExternalConfig, QueryArguments) {
    char **keys = nullptr;
    char **values = nullptr;
    uint32_t count = 0;
    EXPECT_EQ(VQ_Tarv_CFE_EXTERNAL_QueryConfig(nullptr, &values, &count), 3u);
    EXPECT_EQ(VQ_Tarv_CFE_EXTERNAL_QueryConfig(&keys, nullptr, &count), 3u);
    EXPECT_EQ(VQ_Tarv_CFE_EXTERNAL_QueryConfig(&keys, &values, nullptr), 3u);
    // query() depends on this, since it frees null values without checking.
    VQ_Tarv_Free(nullptr);
}

}  // namespace
