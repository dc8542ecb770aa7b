/*
 * Checks the analysis registry's tables and functions against expected rows written out by hand.
 * The tables build on one another: a runtime points at the list types it reads, a run record joins
 * an engine to an optional runtime, and a setting change names runtimes as bits. Lookups are
 * mostly compared by pointer, so a result must be the registry's own descriptor and not an equal
 * copy. Installed hooks outlive the call that installs them, so a test that installs some puts
 * null back before it ends; other checks rely on the built-in state. Settings tests each work on
 * their own Values object.
 */
#include "analysis/pinnix_registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/vq_ipset.h"

namespace {

// Builds the string from pointer and length, so a comparison also catches a wrong length field
// instead of stopping at the first NUL.
std::string str(const char *p, size_t n) {
    return std::string(p, n);
}

struct EngineRow {
    uint32_t id;
    uint32_t mask;
    uint64_t ordinal;
    const char *name;
    const char *tag;
    uint64_t siglen;
};

// Ids have gaps but ordinals do not: the ordinal is the row's position, while the mask comes from
// the id as 1 << (id - 1). For id 14 that is 1 << 13 = 0x2000, at ordinal 3.
const EngineRow kEngines[] = {
    {8, 0x80, 0, "whiplash", "wh", 12},        {9, 0x100, 1, "mishmash", "mm", 20},
    {10, 0x200, 2, "relish", "re", 12},        {14, 0x2000, 3, "ultra", "ul", 20},
    {17, 0x10000, 4, "splash", "sp", 24},      {18, 0x20000, 5, "imsig", "im", 16},
    {19, 0x40000, 6, "cunning", "cu", 28},     {20, 0x80000, 7, "switchback", "sw", 12},
    {21, 0x100000, 8, "eastbaysig", "eb", 16}, {22, 0x200000, 9, "chipotle", "ch", 20},
};

TEST(Engines, TableRowsInOrder) {
    pinnix_engine_array list = pinnix_engine_list();
    ASSERT_EQ(list.count, 10u);
    uint32_t all = 0;
    for (size_t i = 0; i < 10; ++i) {
        const pinnix_engine *e = list.items[i];
        SCOPED_TRACE(kEngines[i].name);
        EXPECT_EQ(e->id, kEngines[i].id);
        EXPECT_EQ(e->mask, kEngines[i].mask);
        EXPECT_EQ(e->mask, 1u << (e->id - 1));
        EXPECT_EQ(e->ordinal, kEngines[i].ordinal);
        EXPECT_EQ(str(e->name, e->name_len), kEngines[i].name);
        // Together with the line above, this shows that the name is NUL-terminated exactly at
        // name_len, so it can be used either as a C string or with its length.
        EXPECT_EQ(strlen(e->name), e->name_len);
        EXPECT_EQ(str(e->tag, e->tag_len), kEngines[i].tag);
        EXPECT_EQ(e->signature_length, kEngines[i].siglen);
        // Looking the id up must lead back to the same object that the list holds.
        EXPECT_EQ(pinnix_engine_by_id(e->id), e);
        all |= e->mask;
    }
    // Ids 8 to 10 give 0x380, id 14 gives 0x2000 and ids 17 to 22 give 0x3F0000, which combine to
    // 0x3F2380. A new engine changes this sum, the count above and the masks in the foreach tests.
    EXPECT_EQ(all, 0x3F2380u);
    EXPECT_EQ(pinnix_engine_mask_all(), 0x3F2380u);
    // The default leaves out one engine, imsig (0x20000), which makes it 0x3D2380.
    EXPECT_EQ(PINNIX_ENGINE_MASK_DEFAULT, 0x3F2380u & ~0x20000u);
}

TEST(Engines, ById) {
    ASSERT_NE(pinnix_engine_by_id(17), nullptr);
    EXPECT_STREQ(pinnix_engine_by_id(17)->name, "splash");
    // Covers zero, the gaps inside the table (11 to 13, 15 and 16), the ids just outside it (7 and
    // 23) and far larger values. An id works neither as an array index nor as a shift count until
    // it has been matched.
    for (uint32_t id : {0u, 1u, 7u, 11u, 12u, 13u, 15u, 16u, 23u, 100u, 0xFFFFFFFFu}) {
        EXPECT_EQ(pinnix_engine_by_id(id), nullptr) << id;
    }
}

// The user pointer must be a std::vector<uint32_t>, since the cast is unchecked. Returning true
// asks the walk to go on.
bool collect(const pinnix_engine *engine, void *user) {
    static_cast<std::vector<uint32_t> *>(user)->push_back(engine->id);
    return true;
}

// Records the engine before deciding, so relish itself appears in the result even though the
// callback returns false for it.
bool stop_at_relish(const pinnix_engine *engine, void *user) {
    static_cast<std::vector<uint32_t> *>(user)->push_back(engine->id);
    return engine->id != PINNIX_ENGINE_RELISH;
}

TEST(Engines, ForeachAllPlusStrayBit) {
    std::vector<uint32_t> seen;
    // Starts with a junk value so that the check below proves rest was written.
    uint32_t rest = 0xDEAD;
    // Bit 0x1 would belong to id 1, which no engine has. It does not make the call fail; it comes
    // back in rest. The engines are visited in ascending id order.
    EXPECT_TRUE(pinnix_engine_foreach(0x3F2380 | 0x1, collect, &seen, &rest));
    EXPECT_EQ(seen, (std::vector<uint32_t>{8, 9, 10, 14, 17, 18, 19, 20, 21, 22}));
    EXPECT_EQ(rest, 0x1u);
}

TEST(Engines, ForeachStopsAtRelish) {
    std::vector<uint32_t> seen;
    uint32_t rest = 0;
    // The call returns true although the callback stopped it, so the return value does not tell a
    // full walk from a stopped one. The caller has to look at rest.
    EXPECT_TRUE(pinnix_engine_foreach(0x3F2380, stop_at_relish, &seen, &rest));
    EXPECT_EQ(seen, (std::vector<uint32_t>{8, 9, 10}));
    // Relish's bit was taken before the call; ultra and every later engine remain.
    EXPECT_EQ(rest, 0x3F2380u & ~(0x80u | 0x100u | 0x200u));
    EXPECT_TRUE(rest & 0x2000u);
}

TEST(Engines, ForeachWithoutCallbackOrRest) {
    uint32_t rest = 0;
    // Without a callback the known bits are still taken out: 0x10000 is splash and disappears,
    // while 0x4 matches no engine and stays. This splits a mask into known and unknown bits.
    EXPECT_TRUE(pinnix_engine_foreach(0x10000 | 0x4, nullptr, nullptr, &rest));
    EXPECT_EQ(rest, 0x4u);
    EXPECT_TRUE(pinnix_engine_foreach(0x10000, nullptr, nullptr, nullptr));
    std::vector<uint32_t> seen;
    // rest still holds 0x4 from the first call, so the zero expected below shows that an empty
    // mask writes it too.
    EXPECT_TRUE(pinnix_engine_foreach(0, collect, &seen, &rest));
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(rest, 0u);
}

TEST(ListTypes, TableAndFind) {
    const char *names[] = {"fsl", "fmav2", "wpl", "xrl", "rplv2", "dpl",   "mfl", "implv1",
                           "csl", "ebl",   "lgl", "esp", "cdfv1", "clfv2", "atc"};
    // Runs parallel to names, and the index in both is the list type's id. The display name is not
    // simply the name in upper case: implv1 is shown as IMPL and fmav2 as FMAv2.
    const char *displays[] = {"FSL", "FMAv2", "WPL", "XRL", "RPLv2", "DPL",   "MFL", "IMPL",
                              "CSL", "EBL",   "LGL", "ESP", "CDFv1", "CLFv2", "ATC"};
    pinnix_list_type_array list = pinnix_list_types();
    ASSERT_EQ(list.count, 15u);
    for (uint32_t i = 0; i < 15; ++i) {
        const pinnix_list_type *t = list.items[i];
        EXPECT_EQ(t->id, i);
        EXPECT_EQ(str(t->name, t->name_len), names[i]);
        EXPECT_EQ(str(t->display_name, t->display_name_len), displays[i]);
        EXPECT_EQ(pinnix_list_type_find(names[i]), t);
        EXPECT_TRUE(pinnix_list_type_is_known(t));
    }
    // Only the lower-case names match.
    EXPECT_EQ(pinnix_list_type_find("WPL"), nullptr);
    EXPECT_EQ(pinnix_list_type_find("FMAv2"), nullptr);
    EXPECT_EQ(pinnix_list_type_find("Wpl"), nullptr);
    EXPECT_EQ(pinnix_list_type_find("wpl "), nullptr);
    EXPECT_EQ(pinnix_list_type_find(""), nullptr);
    EXPECT_EQ(pinnix_list_type_find(nullptr), nullptr);
    // The copy has the same fields as wpl but another address. Being known depends on identity, so
    // code must pass the registry's pointers around and not copies of the structs.
    pinnix_list_type copy = *list.items[2];
    EXPECT_FALSE(pinnix_list_type_is_known(&copy));
    EXPECT_FALSE(pinnix_list_type_is_known(nullptr));
}

// The order of reads matters, because a list type's position in it is the handler index that the
// runtime uses for that list.
struct RuntimeRow {
    const char *name;
    std::vector<std::string> reads;
};

TEST(Runtimes, TableRows) {
    const RuntimeRow rows[] = {
        {"flexproc", {"fsl"}},
        {"whiplash", {"wpl", "xrl"}},
        {"relish", {"rplv2"}},
        {"splash", {"wpl", "mfl"}},
        {"imsig", {"implv1"}},
        {"cunning", {"csl"}},
        {"eastbasysig", {"ebl", "lgl"}},
        {"chipotle", {"cdfv1", "wpl", "esp", "clfv2"}},
        {"bulksender", {"esp"}},
        {"flexparse", {"fmav2"}},
        {"catalog", {"atc"}},
    };
    for (uint32_t i = 0; i < 11; ++i) {
        const pinnix_runtime *rt = pinnix_runtime_at(i);
        ASSERT_NE(rt, nullptr);
        EXPECT_EQ(str(rt->name, rt->name_len), rows[i].name);
        EXPECT_EQ(rt->index, i);
        // This bit is the form in which pinnix_setting_change::runtimes names a runtime.
        EXPECT_EQ(rt->bit, 1u << i);
        std::vector<std::string> reads;
        for (uint64_t k = 0; k < rt->read_count; ++k) {
            reads.push_back(rt->reads[k]->name);
            // The handler index belongs to the pair of runtime and list type, not to the list type
            // alone: esp is handler 2 for chipotle but 0 for bulksender.
            EXPECT_EQ(pinnix_runtime_handler_of(rt, rt->reads[k]), static_cast<int>(k));
        }
        EXPECT_EQ(reads, rows[i].reads) << rows[i].name;
    }
    EXPECT_EQ(pinnix_runtime_at(11), nullptr);
    // Runtime 0 is flexproc, which reads only fsl. A list the runtime does not read gives -1, so
    // the result has to be checked before it is used as an index.
    EXPECT_EQ(pinnix_runtime_handler_of(pinnix_runtime_at(0), pinnix_list_type_find("wpl")), -1);
    // No runtime reads dpl lists.
    for (uint32_t i = 0; i < 11; ++i) {
        EXPECT_EQ(pinnix_runtime_handler_of(pinnix_runtime_at(i), pinnix_list_type_find("dpl")), -1);
    }
}

TEST(Runtimes, BuiltInHooksAndInstalling) {
    // Only bulksender is built in; the others have the empty behaviour until installed.
    for (uint32_t i = 0; i < 11; ++i) {
        // This loop expects nothing to be installed, so it fails if another test in the same
        // process leaves its hooks behind.
        const pinnix_runtime_hooks *h = pinnix_runtime_current_hooks(pinnix_runtime_at(i));
        if (i == PINNIX_RUNTIME_BULKSENDER) {
            ASSERT_NE(h, nullptr);
            EXPECT_NE(h->init, nullptr);
            EXPECT_EQ(pinnix_hooks_workers(h), nullptr);
        } else {
            EXPECT_EQ(h, nullptr) << i;
        }
    }
    // A non-null start value, so that the null expected after init proves the call wrote it. With
    // null hooks, init and load both succeed and leave the runtime without data.
    void *data = reinterpret_cast<void *>(1);
    EXPECT_TRUE(pinnix_hooks_init(nullptr, &data));
    EXPECT_EQ(data, nullptr);
    vq_string text{"x", 1};
    EXPECT_EQ(pinnix_hooks_load(nullptr, 0, &data, &text, nullptr, nullptr), PINNIX_LOADER_OK);
    EXPECT_EQ(data, nullptr);

    // Static because the registry hands back this very pointer instead of a copy, so the hooks
    // must live as long as they are installed.
    static const pinnix_runtime_hooks hooks = {};
    EXPECT_TRUE(pinnix_runtime_install(PINNIX_RUNTIME_RELISH, &hooks));
    EXPECT_EQ(pinnix_runtime_current_hooks(pinnix_runtime_at(PINNIX_RUNTIME_RELISH)), &hooks);
    // Installing null takes relish back to its built-in state, which is no hooks at all.
    EXPECT_TRUE(pinnix_runtime_install(PINNIX_RUNTIME_RELISH, nullptr));
    EXPECT_EQ(pinnix_runtime_current_hooks(pinnix_runtime_at(PINNIX_RUNTIME_RELISH)), nullptr);
    // Valid indexes are 0 to 10, so 11 is the first one refused.
    EXPECT_FALSE(pinnix_runtime_install(11, &hooks));

    // Worker hooks count only with both members.
    static const pinnix_worker_hooks half = {.worker_free = [](void *) {}};
    static const pinnix_runtime_hooks with_half = {.worker_hooks = &half};
    EXPECT_EQ(pinnix_hooks_workers(&with_half), nullptr);
}

// Takes a runtime's data through its whole life: init creates the set, load fills it from list
// text, and destroy releases it. The data pointer is opaque to the hooks' caller; the cast below
// works because bulksender keeps a vq_ipset there.
TEST(Runtimes, BulksenderEspLoader) {
    const pinnix_runtime_hooks *h =
        pinnix_runtime_current_hooks(pinnix_runtime_at(PINNIX_RUNTIME_BULKSENDER));
    void *data = nullptr;
    ASSERT_TRUE(pinnix_hooks_init(h, &data));
    ASSERT_NE(data, nullptr);
    // Mixes CRLF and LF line ends, a comment, blank lines, IPv4 and IPv6 ranges, a bare address, a
    // repeated range and a last line without a newline. All of these must load without an error.
    const char list[] = "# comment\r\n\r\n192.0.2.0/24\r\n2001:db8::/32\n\n198.51.100.7\n192.0.2.0/24";
    // sizeof counts the closing NUL, so one is subtracted to keep it out of the text.
    vq_string text{list, sizeof(list) - 1};
    EXPECT_EQ(pinnix_hooks_load(h, 0, &data, &text, nullptr, nullptr), PINNIX_LOADER_OK);
    vq_ipset *set = static_cast<vq_ipset *>(data);
    EXPECT_TRUE(vq_ipset_contains(set, "192.0.2.77", 10));
    EXPECT_TRUE(vq_ipset_contains(set, "198.51.100.7", 12));
    EXPECT_TRUE(vq_ipset_contains(set, "2001:db8::1", 11));
    EXPECT_FALSE(vq_ipset_contains(set, "198.51.100.8", 12));

    // No context: the failure is not reported, only answered.
    const char bad[] = "10.0.0.0/8\nnot an address\n";
    vq_string bad_text{bad, sizeof(bad) - 1};
    // One bad line makes the whole load answer with an error, even though the line before it is
    // valid.
    EXPECT_EQ(pinnix_hooks_load(h, 0, &data, &bad_text, nullptr, nullptr), PINNIX_LOADER_ERROR);
    // A failed load does not end the data's life; the caller still has to destroy it.
    pinnix_hooks_destroy(h, data);
}

// ---- Run records ----

bool hook_object(pinnix_run *, pinnix_object *) {
    return false;
}
bool hook_set(pinnix_run *, pinnix_object_list) {
    return false;
}
bool hook_entity(pinnix_run *, flexproc_entity_run *) {
    return false;
}
bool hook_end(pinnix_run *) {
    return false;
}

// Nine of the ten engines have a record, as switchback has none. The run order holds only eight,
// because splash, whose record takes no hooks, is left out of it.
TEST(RunRecords, TableAndOrder) {
    struct Row {
        uint32_t engine;
        // An int and not an index type, so that -1 can stand for an engine without a runtime; the
        // loop turns it into a null pointer.
        int runtime;  // -1 none
        uint32_t kinds;
    };
    const Row rows[] = {
        {8, PINNIX_RUNTIME_WHIPLASH, PINNIX_HOOK_PER_OBJECT},
        {9, -1, PINNIX_HOOK_PER_OBJECT},
        {10, PINNIX_RUNTIME_RELISH, PINNIX_HOOK_ENTITY},
        {14, -1, PINNIX_HOOK_PER_OBJECT},
        {17, PINNIX_RUNTIME_SPLASH, 0},
        {18, PINNIX_RUNTIME_IMSIG, PINNIX_HOOK_PER_OBJECT},
        {19, PINNIX_RUNTIME_CUNNING, PINNIX_HOOK_PER_OBJECT},
        {21, PINNIX_RUNTIME_EASTBASYSIG, PINNIX_HOOK_OBJECT_SET},
        {22, PINNIX_RUNTIME_CHIPOTLE, PINNIX_HOOK_ENTITY | PINNIX_HOOK_END},
    };
    pinnix_run_record_array records = pinnix_run_records();
    ASSERT_EQ(records.count, 9u);
    for (size_t i = 0; i < 9; ++i) {
        const pinnix_run_record *r = records.items[i];
        EXPECT_EQ(r->engine->id, rows[i].engine);
        EXPECT_EQ(r->runtime, rows[i].runtime < 0 ? nullptr : pinnix_runtime_at(rows[i].runtime));
        EXPECT_EQ(r->hook_kinds, rows[i].kinds);
        EXPECT_EQ(pinnix_run_record_find(rows[i].engine), r);
    }
    EXPECT_EQ(pinnix_run_record_find(PINNIX_ENGINE_SWITCHBACK), nullptr);
    EXPECT_EQ(pinnix_run_record_find(11), nullptr);

    pinnix_run_record_array order = pinnix_run_order();
    ASSERT_EQ(order.count, 8u);
    std::vector<uint32_t> ids;
    for (size_t i = 0; i < order.count; ++i) ids.push_back(order.items[i]->engine->id);
    // The order follows neither id nor ordinal: cunning (19) and eastbaysig (21) come before ultra
    // (14), and relish (10) is next to last. It is a sequence of its own and has to be kept by
    // hand here.
    EXPECT_EQ(ids, (std::vector<uint32_t>{8, 9, 19, 21, 14, 18, 10, 22}));
}

// Installing hands over a full set of hooks, but a record gives back only the kinds named in its
// hook_kinds. The same set is installed for three engines to show three different results.
TEST(RunRecords, HooksInstalledPerEngineKinds) {
    // Imsig's per-object hook is built in and always true.
    pinnix_run_hooks imsig = pinnix_run_record_hooks(pinnix_run_record_find(PINNIX_ENGINE_IMSIG));
    ASSERT_NE(imsig.per_object, nullptr);
    // Works with null arguments because the built-in hook looks at neither of them.
    EXPECT_TRUE(imsig.per_object(nullptr, nullptr));
    EXPECT_EQ(imsig.entity, nullptr);

    pinnix_run_hooks none = pinnix_run_record_hooks(pinnix_run_record_find(PINNIX_ENGINE_CHIPOTLE));
    EXPECT_EQ(none.entity, nullptr);
    EXPECT_EQ(none.end, nullptr);

    static const pinnix_run_hooks all = {
        .per_object = hook_object, .object_set = hook_set, .entity = hook_entity, .end = hook_end};
    // Chipotle takes the entity and end kinds only, so the two other members of the set come back
    // null while the install still succeeds.
    EXPECT_TRUE(pinnix_run_record_install(PINNIX_ENGINE_CHIPOTLE, &all));
    pinnix_run_hooks chip = pinnix_run_record_hooks(pinnix_run_record_find(PINNIX_ENGINE_CHIPOTLE));
    EXPECT_EQ(chip.per_object, nullptr);
    EXPECT_EQ(chip.object_set, nullptr);
    EXPECT_EQ(chip.entity, hook_entity);
    EXPECT_EQ(chip.end, hook_end);
    EXPECT_TRUE(pinnix_run_record_install(PINNIX_ENGINE_EASTBAYSIG, &all));
    pinnix_run_hooks eb = pinnix_run_record_hooks(pinnix_run_record_find(PINNIX_ENGINE_EASTBAYSIG));
    EXPECT_EQ(eb.object_set, hook_set);
    EXPECT_EQ(eb.per_object, nullptr);
    // Splash has no hook kinds, so the install returns true and yet none of the hooks can be seen.
    // Success means that a record exists, not that a hook was taken.
    EXPECT_TRUE(pinnix_run_record_install(PINNIX_ENGINE_SPLASH, &all));
    pinnix_run_hooks sp = pinnix_run_record_hooks(pinnix_run_record_find(PINNIX_ENGINE_SPLASH));
    EXPECT_EQ(sp.per_object, nullptr);
    EXPECT_EQ(sp.entity, nullptr);
    // Switchback has no run record, so there is nowhere to install and the call fails.
    EXPECT_FALSE(pinnix_run_record_install(PINNIX_ENGINE_SWITCHBACK, &all));

    // Puts the built-in state back for all three engines; the check for chipotle's empty hooks at
    // the start of this test depends on that when tests are repeated in one process.
    EXPECT_TRUE(pinnix_run_record_install(PINNIX_ENGINE_CHIPOTLE, nullptr));
    EXPECT_TRUE(pinnix_run_record_install(PINNIX_ENGINE_EASTBAYSIG, nullptr));
    EXPECT_TRUE(pinnix_run_record_install(PINNIX_ENGINE_SPLASH, nullptr));
    EXPECT_EQ(pinnix_run_record_hooks(pinnix_run_record_find(PINNIX_ENGINE_CHIPOTLE)).entity, nullptr);
    EXPECT_EQ(pinnix_run_record_hooks(nullptr).per_object, nullptr);
}

// ---- Settings ----

struct Values {
    pinnix_settings settings{};
    Values() {
        // Has to be set before the defaults, because engine_mask takes its default from it. The
        // value lacks chipotle's bit (0x200000) and so differs from both the full mask and
        // PINNIX_ENGINE_MASK_DEFAULT, which shows where the default came from.
        settings.instance_engine_mask = 0x1F2380;
        pinnix_setting_array list = pinnix_setting_list();
        for (uint64_t i = 0; i < list.count; ++i) {
            pinnix_setting_change change{};
            // The last argument marks the initial fill, when there is no earlier value to compare
            // with. No runtime may be reported as changed then, which the next line checks for
            // each setting.
            EXPECT_TRUE(list.items[i]->set_default(&settings, &settings.values, &change, true));
            EXPECT_EQ(change.runtimes, 0u);
        }
    }
    ~Values() {
        // The values hold their own heap copies, which is why free is right here even though the
        // data pointer is const.
        free(const_cast<char *>(settings.values.envelope_header.data));
        free(const_cast<char *>(settings.values.kv_data_header.data));
    }
};

TEST(Settings, TableRows) {
    struct Row {
        const char *name;
        const char *description;
        // Decides what set and get point at: 0 is a uint8_t, 1 a uint32_t, and 2 and 3 a
        // vq_string. Type 2 is the enum, passed as text but stored as a number.
        uint32_t type;
        uint64_t flag;
        bool validate;
    };
    const Row rows[] = {
        {"imsig_cost", "image processing depth", 2, 1, true},
        {"splash_reconstruct", "reconstruct missing trace headers", 0, 1, false},
        {"engine_mask", "active engine mask", 1, 1, true},
        {"chipotle_profiling", "chipotle execution mode for profiling", 0, 0, false},
        {"experimental_mode", "enable experimental mode", 0, 1, false},
        {"envelope_header", "header to extract encoded envelope data from", 3, 1, false},
        {"kv_data_header", "header to extract encoded kv data from", 3, 1, false},
    };
    pinnix_setting_array list = pinnix_setting_list();
    ASSERT_EQ(list.count, 7u);
    for (size_t i = 0; i < 7; ++i) {
        const pinnix_setting *s = list.items[i];
        EXPECT_EQ(str(s->name, s->name_len), rows[i].name);
        EXPECT_EQ(str(s->description, s->description_len), rows[i].description);
        EXPECT_EQ(s->type, rows[i].type);
        EXPECT_EQ(s->flag, rows[i].flag);
        EXPECT_EQ(s->validate != nullptr, rows[i].validate) << rows[i].name;
        EXPECT_EQ(pinnix_setting_find(rows[i].name), s);
        EXPECT_EQ(s->enumeration != nullptr, s->type == PINNIX_SETTING_ENUM);
    }
    const pinnix_setting_enum *e = pinnix_setting_find("imsig_cost")->enumeration;
    ASSERT_EQ(e->count, 4u);
    const char *levels[] = {"none", "low", "medium", "high"};
    // An entry's position is the number stored for it, so reordering the names would change what a
    // stored level means.
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(str(e->entries[i].name, e->entries[i].name_len), levels[i]);
    EXPECT_EQ(pinnix_setting_find("IMSIG_COST"), nullptr);
    EXPECT_EQ(pinnix_setting_find("imsig"), nullptr);
    EXPECT_EQ(pinnix_setting_find(nullptr), nullptr);
}

TEST(Settings, Defaults) {
    Values v;
    const pinnix_setting_values &x = v.settings.values;
    EXPECT_EQ(x.imsig_cost, 3u);
    EXPECT_EQ(x.splash_reconstruct, 1);
    EXPECT_EQ(x.engine_mask, 0x1F2380u);
    EXPECT_EQ(x.chipotle_profiling, 0);
    EXPECT_EQ(x.experimental_mode, 0);
    EXPECT_EQ(str(x.envelope_header.data, x.envelope_header.len), "X-VQAE-Envelope");
    EXPECT_EQ(x.envelope_header.data[x.envelope_header.len], '\0');
    EXPECT_EQ(str(x.kv_data_header.data, x.kv_data_header.len), "X-VQAE-Input-Data");
}

TEST(Settings, ImsigCost) {
    Values v;
    const pinnix_setting *s = pinnix_setting_find("imsig_cost");
    struct Case {
        const char *text;
        bool ok;
        uint32_t level;
    };
    const Case cases[] = {{"none", true, 0}, {"low", true, 1},   {"medium", true, 2}, {"high", true, 3},
                          {"Low", false, 0}, {"HIGH", false, 0}, {"lo", false, 0},    {"lowx", false, 0},
                          {"", false, 0},    {" low", false, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // Reset before each case, so that a refused text can be seen to leave the old value, 2, in
        // place.
        v.settings.values.imsig_cost = 2;
        vq_string text{c.text, strlen(c.text)};
        pinnix_setting_change change{};
        EXPECT_EQ(s->set(&v.settings, &v.settings.values, &text, &change), c.ok);
        // Validation must agree with set on each text, so a value can be checked beforehand
        // without being stored.
        EXPECT_EQ(pinnix_setting_validate(s, &text), c.ok);
        EXPECT_EQ(v.settings.values.imsig_cost, c.ok ? c.level : 2u);
        EXPECT_EQ(change.runtimes, 0u);
    }
    EXPECT_FALSE(s->set(&v.settings, &v.settings.values, nullptr, nullptr));
    EXPECT_FALSE(pinnix_setting_validate(s, nullptr));
    for (uint32_t level = 0; level < 6; ++level) {
        // Written straight into the values because set would refuse 4 and 5. They have no name,
        // but get must still hand back a non-null, terminated string.
        v.settings.values.imsig_cost = level;
        // Starts with a null pointer and a wrong length, so get has to fill in both members.
        vq_string out{nullptr, 99};
        s->get(&v.settings, &v.settings.values, &out);
        const char *want[] = {"none", "low", "medium", "high", "", ""};
        EXPECT_EQ(str(out.data, out.len), want[level]);
        ASSERT_NE(out.data, nullptr);
        EXPECT_EQ(out.data[out.len], '\0');
    }
}

TEST(Settings, BytesAndMask) {
    Values v;
    for (const char *name : {"splash_reconstruct", "experimental_mode", "chipotle_profiling"}) {
        const pinnix_setting *s = pinnix_setting_find(name);
        // Neither 0 nor 1 on purpose: byte settings keep the value as given and do not reduce it
        // to a flag, so 7 comes back as 7.
        uint8_t in = 7, out = 0;
        pinnix_setting_change change{};
        EXPECT_TRUE(s->set(&v.settings, &v.settings.values, &in, &change));
        s->get(&v.settings, &v.settings.values, &out);
        EXPECT_EQ(out, 7) << name;
        EXPECT_TRUE(pinnix_setting_validate(s, &in));
    }
    const pinnix_setting *mask = pinnix_setting_find("engine_mask");
    uint32_t in = 0x200, out = 0;
    // The change argument is optional; null means that the caller does not want to know which
    // runtimes are affected.
    EXPECT_TRUE(mask->set(&v.settings, &v.settings.values, &in, nullptr));
    mask->get(&v.settings, &v.settings.values, &out);
    EXPECT_EQ(out, 0x200u);
    EXPECT_TRUE(pinnix_setting_validate(mask, &in));
    pinnix_setting_change change{};
    // Not the initial fill this time: the default must replace the 0x200 stored above with the
    // instance mask.
    EXPECT_TRUE(mask->set_default(&v.settings, &v.settings.values, &change, false));
    EXPECT_EQ(v.settings.values.engine_mask, 0x1F2380u);
}

// A runtime is reported only when the stored value really changes. The steps go 0 to 0 (nothing),
// 0 to 1 (chipotle) and 1 to 1 (nothing), and then through the defaults.
TEST(Settings, ChipotleProfilingEntersChipotleOnlyOnChange) {
    Values v;
    const pinnix_setting *s = pinnix_setting_find("chipotle_profiling");
    const uint32_t chip = 1u << PINNIX_RUNTIME_CHIPOTLE;
    uint8_t zero = 0, one = 1;
    pinnix_setting_change change{};
    EXPECT_TRUE(s->set(&v.settings, &v.settings.values, &zero, &change));
    EXPECT_EQ(change.runtimes, 0u);
    EXPECT_TRUE(s->set(&v.settings, &v.settings.values, &one, &change));
    EXPECT_EQ(change.runtimes, chip);
    // Cleared so that the bit reported by the previous call cannot be taken for a result of the
    // next one.
    change = {};
    EXPECT_TRUE(s->set(&v.settings, &v.settings.values, &one, &change));
    EXPECT_EQ(change.runtimes, 0u);
    // Default: initial just sets 0; later only a real change enters chipotle.
    EXPECT_TRUE(s->set_default(&v.settings, &v.settings.values, &change, true));
    // The value was 1 before this call, so it did change; only the initial flag kept chipotle from
    // being reported.
    EXPECT_EQ(v.settings.values.chipotle_profiling, 0);
    EXPECT_EQ(change.runtimes, 0u);
    EXPECT_TRUE(s->set_default(&v.settings, &v.settings.values, &change, false));
    EXPECT_EQ(change.runtimes, 0u);
    // Set directly, not through set, so that the only change reported is the default's step from 1
    // back to 0.
    v.settings.values.chipotle_profiling = 1;
    EXPECT_TRUE(s->set_default(&v.settings, &v.settings.values, &change, false));
    EXPECT_EQ(v.settings.values.chipotle_profiling, 0);
    EXPECT_EQ(change.runtimes, chip);
}

TEST(Settings, StringsAreCopied) {
    Values v;
    for (const char *name : {"envelope_header", "kv_data_header"}) {
        const pinnix_setting *s = pinnix_setting_find(name);
        char buffer[] = "X-Other-Header";
        vq_string in{buffer, strlen(buffer)};
        EXPECT_TRUE(s->set(&v.settings, &v.settings.values, &in, nullptr));
        // Overwrites the text but keeps its terminator. Had set kept the pointer, the value read
        // below would be all z.
        memset(buffer, 'z', strlen(buffer));  // the caller's buffer stays the caller's
        vq_string out{};
        s->get(&v.settings, &v.settings.values, &out);
        EXPECT_EQ(str(out.data, out.len), "X-Other-Header");
        EXPECT_NE(out.data, buffer);
        EXPECT_EQ(out.data[out.len], '\0');
        // A null pointer with length 0 is a valid empty string, while null with length 3, or no
        // string at all, is refused.
        vq_string empty{nullptr, 0};
        EXPECT_TRUE(s->set(&v.settings, &v.settings.values, &empty, nullptr));
        s->get(&v.settings, &v.settings.values, &out);
        EXPECT_EQ(out.len, 0u);
        vq_string broken{nullptr, 3};
        EXPECT_FALSE(s->set(&v.settings, &v.settings.values, &broken, nullptr));
        EXPECT_FALSE(s->set(&v.settings, &v.settings.values, nullptr, nullptr));
        EXPECT_TRUE(s->set_default(&v.settings, &v.settings.values, nullptr, false));
        s->get(&v.settings, &v.settings.values, &out);
        EXPECT_EQ(str(out.data, out.len),
                  strcmp(name, "envelope_header") == 0 ? "X-VQAE-Envelope" : "X-VQAE-Input-Data");
    }
}

// The copied descriptor still has its validate handler, but it is refused because its address is
// not in the registry. Unknown and null descriptors fail, whereas a known setting without a
// handler accepts even a null value that its set would refuse.
TEST(Settings, ValidateUnknownDescriptor) {
    pinnix_setting copy = *pinnix_setting_find("engine_mask");
    uint32_t mask = 1;
    EXPECT_FALSE(pinnix_setting_validate(&copy, &mask));
    EXPECT_FALSE(pinnix_setting_validate(nullptr, &mask));
    EXPECT_FALSE(pinnix_setting_is_known(&copy));
    // Without a validate handler every value passes.
    EXPECT_TRUE(pinnix_setting_validate(pinnix_setting_find("envelope_header"), nullptr));
}

}  // namespace
