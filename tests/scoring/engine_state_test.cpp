// The started flag and the registration of the key handlers' hooks, with the real hot-set and
// the real rows: the precedence in force is installed when the engine starts, later commits
// install theirs, and the library settings reach engine_instance.
#include "scoring/engine_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analysis/pinnix_instance.h"
#include "config/cfe_engine.h"
#include "scoring/hotset/hotset_db.h"
#include "tests/config/cfe_support.h"

using namespace cfe_test;

namespace {

// Checks what raising the started flag does and how committed settings reach the running parts.
// Commits of the category precedence made before the start are only stored;
// engine_set_started(true) installs the value in force into the hot-set, and later commits install
// theirs at once until the flag is lowered. Library settings go to the instance that
// engine_instance points to. The tests read the order back with this function, which copies the
// list's items before freeing the list it was given.
std::vector<uint32_t> precedence_in_force() {
    uint_list *list = hotset_get_category_precedence(hotset_db_global());
    EXPECT_NE(list, nullptr);
    const uint32_t *items = nullptr;
    uint64_t n = uint_list_items(list, &items);
    std::vector<uint32_t> out(items, items + n);
    uint_list_free(list);
    return out;
}

// Callback for hotset_swap: puts the category table passed as user data into the store being
// built.
bool install_categories(hotset_store *store, void *user) {
    return hotset_store_set_categories(store, static_cast<hotset_category_table_t *>(user));
}

// Runs the real configuration engine with the key hooks attached. The global hot-set is shared by
// the whole process, so each test starts by emptying the order a previous one may have left.
class EngineState : public ::testing::Test {
  protected:
    void SetUp() override {
        capture_logs();
        ASSERT_EQ(cfe_engine_start(cfe_param_table, CFE_PARAM_COUNT, "/etc/tarvik", '/'), 0);
        engine_state_attach_config();
        ASSERT_NE(hotset_db_global(), nullptr);
        // Start from an empty order.
        uint_list *empty = uint_list_new();
        // The caller keeps its list and frees it after the call.
        ASSERT_TRUE(hotset_set_category_precedence(hotset_db_global(), empty));
        uint_list_free(empty);
    }
    void TearDown() override {
        // Lowering the flag makes the next test start from the state before the engine's start.
        engine_set_started(false);
        // The pointer is emptied before the instance is freed, so no later commit can reach a
        // freed instance. Tests that stored none get null here.
        pinnix_instance *in = engine_instance.exchange(nullptr);
        pinnix_instance_free(in);
        cfe_engine_stop();
        stop_capture();
    }
};

TEST_F(EngineState, TheDefaultPrecedenceWaitsForTheStart) {
    EXPECT_FALSE(engine_is_started());
    ASSERT_EQ(
        commit_one(CFE_SRC_DEFAULT, "category precedence", "14 10 15 11 12 13 8 9 7 1 16 6 5 4 3 2 0").result,
        CFE_OK);
    // The commit succeeded, but the hot-set keeps its empty order until the start.
    EXPECT_TRUE(precedence_in_force().empty());

    // Only four of the seventeen categories exist in the table. The order may name categories the
    // table lacks, and those that exist still get their ranks.
    hotset_category_table_t *t = hotset_category_table_new();
    for (uint32_t n : {10u, 14u, 15u, 16u}) {
        vq_string name{"c", 1};
        ASSERT_TRUE(hotset_category_table_add(t, n, &name));
    }
    // The table is finished before the swap hands it to a store.
    ASSERT_TRUE(hotset_category_table_finish(t));
    ASSERT_TRUE(hotset_swap(hotset_db_global(), nullptr, install_categories, t));

    ASSERT_TRUE(engine_set_started(true));
    EXPECT_TRUE(engine_is_started());
    EXPECT_EQ(precedence_in_force(),
              (std::vector<uint32_t>{14, 10, 15, 11, 12, 13, 8, 9, 7, 1, 16, 6, 5, 4, 3, 2, 0}));
    // The store is held from acquire to release, and the category pointers are used only in
    // between.
    hotset_store *s = hotset_acquire(hotset_db_global());
    // Ranks count down from the length of the order. With 17 entries the first, 14, gets 17, the
    // second, 10, gets 16, and 16 in eleventh place gets 17 - 10 = 7.
    EXPECT_EQ(hotset_category_by_number(s, 14)->desc.rank, 17u);
    EXPECT_EQ(hotset_category_by_number(s, 10)->desc.rank, 16u);
    EXPECT_EQ(hotset_category_by_number(s, 16)->desc.rank, 7u);
    hotset_release(s);

    // Once started, commits act at once; a repeated category keeps its first place.
    ASSERT_EQ(commit_one(CFE_SRC_ACF, "category precedence", "7 7 3").result, CFE_OK);
    EXPECT_EQ(precedence_in_force(), (std::vector<uint32_t>{7, 3}));
    // An empty list is a syntax error and leaves the installed order as it was.
    EXPECT_EQ(commit_one(CFE_SRC_ACF, "category precedence", "").result, CFE_SYNTAX_ERROR);
    EXPECT_EQ(precedence_in_force(), (std::vector<uint32_t>{7, 3}));

    clear_logs();
    cfe_dump_table(HOST_LOG_DEBUG);
    std::vector<std::string> lines;
    for (const Line &l : lines_with_code(2448)) lines.push_back(l.text);
    cfg_table_t *g = nullptr;
    // The table is borrowed just long enough to read its id, which the dump puts in front of each
    // line, and must be returned.
    ASSERT_EQ(cfg_table_borrow(&g), 0);
    const std::string id = "(cfgid=" + std::to_string(g->cfgid) + ")";
    cfg_table_return(g);
    // Positions count from 0, and the dropped repeat of 7 leaves no gap: 3 is at position 1.
    EXPECT_EQ(lines, (std::vector<std::string>{id + "\tcategory 0 --> 7", id + "\tcategory 1 --> 3"}));

    // A second raise installs nothing again.
    ASSERT_TRUE(engine_set_started(true));
    // The flag was already up, so the order stays as the last commit set it.
    EXPECT_EQ(precedence_in_force(), (std::vector<uint32_t>{7, 3}));

    // After the shutdown, commits are accepted and not applied again.
    engine_set_started(false);
    ASSERT_EQ(commit_one(CFE_SRC_ACF, "category precedence", "1 2").result, CFE_OK);
    // The commit stored "1 2", but with the flag down the hot-set still has the order from before.
    EXPECT_EQ(precedence_in_force(), (std::vector<uint32_t>{7, 3}));
    ASSERT_TRUE(engine_set_started(true));
    // The next start takes the value now in force, not the one that was installed when the flag
    // went down.
    EXPECT_EQ(precedence_in_force(), (std::vector<uint32_t>{1, 2}));
}

TEST_F(EngineState, AnUnusableValueInForceIsLoggedAtTheStart) {
    // Before the start the value is stored without being parsed, so text that is no number is
    // accepted here and fails only when it is to be installed.
    ASSERT_EQ(commit_one(CFE_SRC_ACF, "category precedence", "one two").result, CFE_OK);
    clear_logs();
    EXPECT_FALSE(engine_set_started(true));
    EXPECT_TRUE(logged(HOST_LOG_ERR, 2964,
                       "Could not install the category precedence in force: category precedence contains "
                       "unparsable integer value"));
    EXPECT_TRUE(precedence_in_force().empty());
    // The flag goes up even though the call returned false. The result tells whether the
    // precedence was installed, not whether the engine counts as started.
    EXPECT_TRUE(engine_is_started());
}

TEST_F(EngineState, NoValueInForceInstallsNothing) {
    // With nothing committed there is nothing to install, which counts as success.
    ASSERT_TRUE(engine_set_started(true));
    EXPECT_TRUE(precedence_in_force().empty());
}

TEST_F(EngineState, SettingsReachTheEngineInstance) {
    // Before the instance exists the library keys only store (or do nothing).
    EXPECT_EQ(commit_one(CFE_SRC_USER, "image processing depth", "whatever").result, CFE_OK);
    pinnix_instance *in = pinnix_instance_new();
    ASSERT_NE(in, nullptr);
    // From here on commits find the instance through this pointer; TearDown takes it back and
    // frees it.
    engine_instance.store(in);
    ASSERT_EQ(commit_one(CFE_SRC_USER, "image processing depth", "medium").result, CFE_OK);
    ASSERT_EQ(commit_one(CFE_SRC_ACF, "supported engines mask", "0x380").result, CFE_OK);
    // This switch takes "yes" and refuses "on"; the refused commit must not keep the next one from
    // working.
    ASSERT_EQ(commit_one(CFE_SRC_USER, "experimental mode", "on").result, CFE_SYNTAX_ERROR);
    ASSERT_EQ(commit_one(CFE_SRC_USER, "experimental mode", "yes").result, CFE_OK);
    ASSERT_EQ(commit_one(CFE_SRC_ACF, "reconstruct received headers", "no").result, CFE_OK);
    vq_string cost{};
    // The setting's value is written through the given pointer, so the variable's type has to fit
    // the setting: a string here, then a 32-bit number and single bytes.
    ASSERT_TRUE(pinnix_instance_get_setting(in, pinnix_setting_find("imsig_cost"), &cost));
    EXPECT_EQ(std::string(cost.data, cost.len), "medium");
    uint32_t mask = 0;
    ASSERT_TRUE(pinnix_instance_get_setting(in, pinnix_setting_find("engine_mask"), &mask));
    // The mask was committed as hexadecimal text, so 0x380 arrives as 896.
    EXPECT_EQ(mask, 0x380u);
    uint8_t experimental = 0;
    ASSERT_TRUE(pinnix_instance_get_setting(in, pinnix_setting_find("experimental_mode"), &experimental));
    EXPECT_EQ(experimental, 1);
    // The CORE key reaches the same instance through its own hook.
    uint8_t reconstruct = 1;
    // The variable starts at 1, so the 0 expected below can only come from the call.
    ASSERT_TRUE(pinnix_instance_get_setting(in, pinnix_setting_find("splash_reconstruct"), &reconstruct));
    EXPECT_EQ(reconstruct, 0);
}

}  // namespace
