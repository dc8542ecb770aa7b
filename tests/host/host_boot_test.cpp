// Boot exports: interface versions, the engine's own table copies, the coded log callback.
#include "host/host_boot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "host/host_log.h"
#include "tests/host/fake_host.h"

namespace {

// Boots the engine with fake or numbered tables, then inspects the engine's copy of the table and
// sends log lines to see which route they take. A recorded line carries the layout whose log slot
// received it, or 0 for the coded callback, which goes first when installed. The booted version
// and the table copies are process state that outlives a test, while hooks, callback and
// recordings are cleared before each one. Tests therefore boot what they need and do not leave a
// table of made-up addresses in force.
class HostBoot : public ::testing::Test {
  protected:
    void SetUp() override {
        host_log_set_hooks(nullptr);
        TARVIK_BOOT_LOGCB_WCODE(nullptr);
        fake_host::reset();
    }
    void TearDown() override { TARVIK_BOOT_LOGCB_WCODE(nullptr); }
};

// A bytewise comparison is enough because the tables consist of pointer-sized slots with no
// padding between them.
template <typename Table>
bool copy_equals(const Table *copy, const Table &table) {
    return std::memcmp(copy, &table, sizeof(Table)) == 0;
}

// Distinct values in every slot, so a slot read from the wrong position shows.
template <typename Table>
Table numbered_table(uintptr_t base) {
    // Slot i gets base + 16 * i, so slot 15 over base 0x10000 holds 0x100F0. These are not real
    // functions: such a table may be booted and compared, but nothing may be called or logged
    // while it is in force.
    Table t;
    uintptr_t values[sizeof(Table) / sizeof(void *)];
    for (size_t i = 0; i < sizeof values / sizeof values[0]; ++i) values[i] = base + 16 * i;
    std::memcpy(&t, values, sizeof t);
    return t;
}

// Copies the bytes of a function pointer into an integer, so a slot can be compared with its
// number without being called.
template <typename Fn>
uintptr_t slot_value(Fn fn) {
    uintptr_t v;
    static_assert(sizeof fn == sizeof v);
    std::memcpy(&v, &fn, sizeof v);
    return v;
}

// The base version is answered on its own and is not in the list, which holds the further versions
// and ends with 0. The list keeps its address between calls.
TEST_F(HostBoot, BaseAndSupportedVersions) {
    EXPECT_EQ(TARVIK_SDI(), 11u);
    const uint32_t *list = TARVIK_SDIS();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list[0], 12u);
    EXPECT_EQ(list[1], 13u);
    EXPECT_EQ(list[2], 14u);
    EXPECT_EQ(list[3], 0u);
    EXPECT_EQ(TARVIK_SDIS(), list);
}

TEST_F(HostBoot, VersionTexts) {
    EXPECT_STREQ(TARVIK_VERSION(), "3058.2.1.29");
    EXPECT_EQ(TARVIK_VERSION(), TARVIK_VERSION());
    // A protocol constant: the services match it, so it names the same platform everywhere.
    EXPECT_STREQ(version_manifest(), "VQRL FullVersion vqtarvik-3058.2.1.29-Windows-x86_64");
}

// Version 12 takes the version 11 table, so its line arrives by route 11 while
// host_interface_version still says 12.
TEST_F(HostBoot, EachVersionSelectsItsLayoutAndReturnsTheVersion) {
    host_sdi_v11_t v11 = fake_host::table_v11();
    host_sdi_v13_t v13 = fake_host::table_v13();
    host_sdi_v14_t v14 = fake_host::table_v14();
    struct Case {
        int version;
        const void *table;
        int route;
    } cases[] = {{11, &v11, 11}, {12, &v11, 11}, {13, &v13, 13}, {14, &v14, 14}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.version);
        fake_host::reset();
        EXPECT_EQ(TARVIK_BOOT_SDI(c.version, c.table), c.version);
        EXPECT_EQ(host_interface_version(), static_cast<uint32_t>(c.version));
        log_message(HOST_LOG_NOTICE, "CORE", 7, "booted %d", c.version);
        auto lines = fake_host::lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].route, c.route);
        EXPECT_EQ(lines[0].level, HOST_LOG_NOTICE);
        EXPECT_EQ(lines[0].facility, "CORE");
        // A log slot is not given the message code, so the 7 passed above is recorded as -1; the
        // callback does receive it.
        EXPECT_EQ(lines[0].code, -1);
        EXPECT_EQ(lines[0].text, "booted " + std::to_string(c.version));
        EXPECT_TRUE(fake_host::calls().empty());
    }
    // This entry takes no version and stands for 11, here replacing the version 14 left by the
    // loop.
    TARVIK_BOOT(&v11);
    EXPECT_EQ(host_interface_version(), 11u);
}

// Each table is overwritten with 0xA5 and freed before the log line is sent. An engine that kept
// the host's pointer instead of a copy would then call a garbage address.
TEST_F(HostBoot, TheCopyTakesEverySlotAndOutlivesTheHostTable) {
    {
        auto t = std::make_unique<host_sdi_v11_t>(fake_host::table_v11());
        TARVIK_BOOT(t.get());
        EXPECT_TRUE(copy_equals(host_sdi_v11(), *t));
        std::memset(t.get(), 0xA5, sizeof *t);
    }
    log_message(HOST_LOG_ERR, "INIT", 1, "after v11 table freed");
    {
        auto t = std::make_unique<host_sdi_v13_t>(fake_host::table_v13());
        EXPECT_EQ(TARVIK_BOOT_SDI(13, t.get()), 13);
        EXPECT_TRUE(copy_equals(host_sdi_v13(), *t));
        std::memset(t.get(), 0xA5, sizeof *t);
    }
    log_message(HOST_LOG_ERR, "INIT", 1, "after v13 table freed");
    {
        auto t = std::make_unique<host_sdi_v14_t>(fake_host::table_v14());
        EXPECT_EQ(TARVIK_BOOT_SDI(14, t.get()), 14);
        EXPECT_TRUE(copy_equals(host_sdi_v14(), *t));
        std::memset(t.get(), 0xA5, sizeof *t);
    }
    log_message(HOST_LOG_ERR, "INIT", 1, "after v14 table freed");
    auto lines = fake_host::lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].route, 11);
    EXPECT_EQ(lines[0].text, "after v11 table freed");
    EXPECT_EQ(lines[1].route, 13);
    EXPECT_EQ(lines[2].route, 14);
}

// Booting the same numbers as 11 and as 12 must leave identical copies, which rules out a shifted
// layout for 12. A real table is booted before anything is logged.
TEST_F(HostBoot, Versions11And12ReadTheSameSlotPositions) {
    auto a = numbered_table<host_sdi_v11_t>(0x10000);
    ASSERT_EQ(TARVIK_BOOT_SDI(11, &a), 11);
    auto after11 = fake_host::raw_slots(*host_sdi_v11());
    auto b = numbered_table<host_sdi_v11_t>(0x10000);
    ASSERT_EQ(TARVIK_BOOT_SDI(12, &b), 12);
    EXPECT_EQ(fake_host::raw_slots(*host_sdi_v11()), after11);
    EXPECT_EQ(slot_value(host_sdi_v11()->message_data), 0x10000u + 16 * 15);
    EXPECT_EQ(slot_value(host_sdi_v11()->body), 0x10000u + 16 * 13);
    EXPECT_EQ(slot_value(host_sdi_v11()->log_line), 0x10000u + 16 * 1);
    // Both log through slot 1 of the same layout.
    host_sdi_v11_t t = fake_host::table_v11();
    for (int version : {11, 12}) {
        fake_host::reset();
        ASSERT_EQ(TARVIK_BOOT_SDI(version, &t), version);
        log_message(HOST_LOG_INFO, "CORE", 2, "v%d", version);
        auto lines = fake_host::lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].route, 11);
    }
}

// Version 14 has one more slot ahead of these: client_family moves from 7 to 8 and message_record
// from 14 to 15. Reading one layout as the other would call the neighbouring function.
TEST_F(HostBoot, MessageRecordIsSlot15InVersion14AndSlot14InVersion13) {
    auto t14 = numbered_table<host_sdi_v14_t>(0x20000);
    ASSERT_EQ(TARVIK_BOOT_SDI(14, &t14), 14);
    EXPECT_EQ(slot_value(host_sdi_v14()->message_record), 0x20000u + 16 * 15);
    EXPECT_EQ(slot_value(host_sdi_v14()->kv_iter_done), 0x20000u + 16 * 23);
    EXPECT_EQ(slot_value(host_sdi_v14()->client_family), 0x20000u + 16 * 8);
    auto t13 = numbered_table<host_sdi_v13_t>(0x30000);
    ASSERT_EQ(TARVIK_BOOT_SDI(13, &t13), 13);
    EXPECT_EQ(slot_value(host_sdi_v13()->message_record), 0x30000u + 16 * 14);
    EXPECT_EQ(slot_value(host_sdi_v13()->get_user_data), 0x30000u + 16 * 16);
    EXPECT_EQ(slot_value(host_sdi_v13()->client_family), 0x30000u + 16 * 7);
    // Puts real functions back in force, since the numbered table would otherwise stay booted
    // after the test.
    host_sdi_v11_t t11 = fake_host::table_v11();
    TARVIK_BOOT(&t11);
}

TEST_F(HostBoot, BootingOneVersionLeavesTheOtherCopies) {
    host_sdi_v13_t v13 = fake_host::table_v13();
    host_sdi_v14_t v14 = fake_host::table_v14();
    ASSERT_EQ(TARVIK_BOOT_SDI(13, &v13), 13);
    ASSERT_EQ(TARVIK_BOOT_SDI(14, &v14), 14);
    host_sdi_v11_t v11 = fake_host::table_v11();
    TARVIK_BOOT(&v11);
    EXPECT_TRUE(copy_equals(host_sdi_v13(), v13));
    EXPECT_TRUE(copy_equals(host_sdi_v14(), v14));
    // Only the copy of the version in force is used.
    log_message(HOST_LOG_INFO, nullptr, 3, "x");
    ASSERT_EQ(fake_host::lines().size(), 1u);
    EXPECT_EQ(fake_host::lines()[0].route, 11);
}

TEST_F(HostBoot, UnsupportedVersionClearsTheCallbackAndChangesNothingElse) {
    host_sdi_v14_t v14 = fake_host::table_v14();
    ASSERT_EQ(TARVIK_BOOT_SDI(14, &v14), 14);
    // If this table were taken over by mistake, the copy comparison below would fail, and the log
    // line would jump to an address that is no function.
    auto garbage = numbered_table<host_sdi_v14_t>(0x40000);
    for (int version : {15, 10, 9, 0, -1, 1000}) {
        SCOPED_TRACE(version);
        fake_host::reset();
        // Installed anew in each round, because the rejected boot before it has already cleared
        // it.
        TARVIK_BOOT_LOGCB_WCODE(fake_host::log_callback);
        EXPECT_EQ(TARVIK_BOOT_SDI(version, &garbage), -1);
        EXPECT_EQ(host_log_callback(), nullptr);
        EXPECT_EQ(host_interface_version(), 14u);
        EXPECT_TRUE(copy_equals(host_sdi_v14(), v14));
        log_message(HOST_LOG_WARNING, "CORE", 9, "still v14");
        auto lines = fake_host::lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].route, 14);
    }
}

// The two entries differ here: TARVIK_BOOT drops an installed callback, while TARVIK_BOOT_SDI with
// a supported version leaves it in place. A host using the first must install its callback after
// booting.
TEST_F(HostBoot, BootClearsTheCallbackAndBootSdiKeepsIt) {
    host_sdi_v11_t v11 = fake_host::table_v11();
    TARVIK_BOOT_LOGCB_WCODE(fake_host::log_callback);
    TARVIK_BOOT(&v11);
    EXPECT_EQ(host_log_callback(), nullptr);
    log_message(HOST_LOG_INFO, "CORE", 5, "slot");

    host_sdi_v13_t v13 = fake_host::table_v13();
    host_sdi_v14_t v14 = fake_host::table_v14();
    struct Case {
        int version;
        const void *table;
    } cases[] = {{13, &v13}, {11, &v11}, {12, &v11}, {14, &v14}};
    for (const Case &c : cases) {
        TARVIK_BOOT_LOGCB_WCODE(fake_host::log_callback);
        ASSERT_EQ(TARVIK_BOOT_SDI(c.version, c.table), c.version);
        EXPECT_EQ(host_log_callback(), &fake_host::log_callback) << c.version;
    }
    log_message(HOST_LOG_INFO, "CORE", 5, "callback");
    auto lines = fake_host::lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].route, 11);
    // Route 0 with code 5 shows that the callback took the line although version 14 has a filled
    // log slot.
    EXPECT_EQ(lines[1].route, 0);
    EXPECT_EQ(lines[1].code, 5);

    // After TARVIK_BOOT the callback must be installed again.
    TARVIK_BOOT(&v11);
    TARVIK_BOOT_LOGCB_WCODE(fake_host::log_callback);
    EXPECT_EQ(host_log_callback(), &fake_host::log_callback);
    TARVIK_BOOT_LOGCB_WCODE(nullptr);
    EXPECT_EQ(host_log_callback(), nullptr);
}

// Booting with null replaces the earlier copy with empty slots instead of keeping it, so later
// lines are dropped and do not go to the old table's log slot.
TEST_F(HostBoot, NullTableCountsAsEmptySlots) {
    host_sdi_v14_t v14 = fake_host::table_v14();
    ASSERT_EQ(TARVIK_BOOT_SDI(14, &v14), 14);
    ASSERT_EQ(TARVIK_BOOT_SDI(14, nullptr), 14);
    host_sdi_v14_t empty{};
    EXPECT_TRUE(copy_equals(host_sdi_v14(), empty));
    EXPECT_EQ(host_log_slot(), nullptr);
    log_message(HOST_LOG_ERR, "CORE", 1, "dropped");
    TARVIK_BOOT(nullptr);
    EXPECT_EQ(host_interface_version(), 11u);
    host_sdi_v11_t empty11{};
    EXPECT_TRUE(copy_equals(host_sdi_v11(), empty11));
    log_message(HOST_LOG_ERR, "CORE", 1, "dropped");
    EXPECT_TRUE(fake_host::lines().empty());
}

// A missing log slot loses the line, even at the highest severity, and no other slot is tried in
// its place.
TEST_F(HostBoot, AnEmptyLogSlotIsNeverCalled) {
    host_sdi_v13_t v13 = fake_host::table_v13();
    v13.log_line = nullptr;
    ASSERT_EQ(TARVIK_BOOT_SDI(13, &v13), 13);
    EXPECT_EQ(host_log_slot(), nullptr);
    log_message(HOST_LOG_EMERG, "CORE", 1, "nowhere to go");
    EXPECT_TRUE(fake_host::lines().empty());
    EXPECT_TRUE(fake_host::calls().empty());
    // The callback still delivers when the slot is empty.
    TARVIK_BOOT_LOGCB_WCODE(fake_host::log_callback);
    log_message(HOST_LOG_EMERG, "CORE", 77, "callback");
    auto lines = fake_host::lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].route, 0);
    EXPECT_EQ(lines[0].code, 77);
}

}  // namespace
