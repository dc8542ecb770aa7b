/*
 * Checks how an instance turns list texts and settings into rule states, and how analyzers follow
 * those states, using fake engine runtimes in place of real ones. The fixture installs the fakes;
 * a load or a setting change then calls their loaders, which note each text in a FakeData that the
 * tests read back through an acquired rule state. States and engine data are shared by reference,
 * so a test that acquires a state must release it, and analyzers and instances must be freed. The
 * global counters of live data and workers catch what was forgotten, since the fixture expects
 * both to be zero at the end of each test. Global switches make the fakes refuse to start, and the
 * fixture resets them before each test.
 */
#include "analysis/pinnix_instance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/vq_ipset.h"

namespace {

// ---- Stand-in engine runtimes ----
//
// Each fake engine data records the texts its loaders saw ("kind:text", "+ctx" when the loader
// had a load context, "@1" when the state's chipotle_profiling was on). A text drives the
// loader's answer:
//   "failN"            answer N (and report through the context when there is one)
//   "requires=T;N"     answer N unless an earlier loader of the same data saw the text T
//   "noprof"           answer 1 when the state's chipotle_profiling is on

struct FakeData {
    // One entry per loader call, in call order, so a test can check both which texts a rebuild fed
    // and in what sequence.
    std::vector<std::string> seen;
};

std::atomic<int> g_live_data{0};
std::atomic<int> g_live_workers{0};
std::atomic<bool> g_fail_init{false};
std::atomic<bool> g_fail_worker{false};
// Counts the workers ever made for each runtime and is not lowered when one is freed. Together
// with g_live_workers this tells a replaced worker from one that was kept.
int g_workers_made[PINNIX_RUNTIME_COUNT];
// The last non-null context a loader was given. It is only good for a comparison after the load,
// because the context belongs to the load that made it.
pinnix_load_context *g_context_seen = nullptr;

// On refusal nothing is allocated or counted, so no matching destroy is due.
bool fake_init(void **data) {
    if (g_fail_init) return false;
    *data = new FakeData;
    ++g_live_data;
    return true;
}

void fake_destroy(void *data) {
    delete static_cast<FakeData *>(data);
    --g_live_data;
}

// Turns the text into the loader's result, reading only what was recorded before it. A text
// without one of the known forms is accepted.
int answer(FakeData *d, const std::string &text, pinnix_rule_state *state, pinnix_load_context *context) {
    if (text.rfind("fail", 0) == 0) {
        int code = atoi(text.c_str() + 4);
        // The position, like the message, lives only for the duration of this call, so the
        // callback has to copy what it wants to keep.
        pinnix_load_position pos{{"item", 4}, 12, {"the line", 8}};
        pinnix_load_report report{PINNIX_REPORT_ERROR, {text.data(), text.size()}, &pos};
        pinnix_load_context_report(context, &report);
        return code;
    }
    if (text.rfind("requires=", 0) == 0) {
        // For "requires=tables-v1;1" the prefix takes 9 characters and the semicolon is at index
        // 18, so the needed text is the 9 characters "tables-v1" and the answer is 1. The text
        // must contain the semicolon.
        size_t semi = text.find(';');
        std::string need = text.substr(9, semi - 9);
        for (const std::string &s : d->seen) {
            // The colon ties the match to the start of a recorded text, as in "cdfv1:tables-v1". A
            // search is used instead of a comparison because the entry may carry "+ctx" or "@1" at
            // its end.
            if (s.find(":" + need) != std::string::npos) return PINNIX_LOADER_OK;
        }
        return atoi(text.c_str() + semi + 1);
    }
    if (text == "noprof" && state->settings->values.chipotle_profiling) return PINNIX_LOADER_ERROR;
    return PINNIX_LOADER_OK;
}

// R is the runtime and H the position of the handler within it. Having them as template arguments
// gives each handler its own plain function, which can look up the name of the list kind it
// serves.
template <uint32_t R, int H>
int fake_load(void **data, const vq_string *text, pinnix_rule_state *state, pinnix_load_context *context) {
    FakeData *d = static_cast<FakeData *>(*data);
    std::string t(text->data, text->len);
    // Loaders may treat the text as a C string, so the byte after its length must be a NUL.
    EXPECT_EQ(text->data[text->len], '\0');
    if (context) g_context_seen = context;
    // Only the list being loaded comes with a context, and it must then be the thread's current
    // one. Stored texts that are fed again get null.
    EXPECT_TRUE(context == nullptr || context == pinnix_load_context_current());
    // The answer is worked out before this text is recorded, so "requires" sees earlier loaders
    // only. The entry is added even when the answer is a failure.
    int r = answer(d, t, state, context);
    std::string entry = std::string(pinnix_runtime_at(R)->reads[H]->name) + ":" + t;
    if (context) entry += "+ctx";
    if (state->settings->values.chipotle_profiling) entry += "@1";
    d->seen.push_back(entry);
    return r;
}

// The worker is just an int on the heap, so each has its own address that tests can compare. A
// refused call counts nothing, which matters to the test of a repeated rebind.
template <uint32_t R>
bool fake_worker_new(void *data, void **worker) {
    if (g_fail_worker) return false;
    EXPECT_NE(data, nullptr);
    *worker = new int(static_cast<int>(R));
    ++g_live_workers;
    ++g_workers_made[R];
    return true;
}

void fake_worker_free(void *worker) {
    delete static_cast<int *>(worker);
    --g_live_workers;
}

// One table per runtime with static lifetime, so make_hooks can hand out its address in a constant
// expression.
template <uint32_t R>
const pinnix_worker_hooks k_workers = {.worker_new = fake_worker_new<R>, .worker_free = fake_worker_free};

// All four loader places are filled, whatever number of kinds the runtime reads. Without the
// workers flag the hook pointer is null, and analyzers make no worker for that runtime.
template <uint32_t R>
constexpr pinnix_runtime_hooks make_hooks(bool workers) {
    return {fake_init,
            fake_destroy,
            {fake_load<R, 0>, fake_load<R, 1>, fake_load<R, 2>, fake_load<R, 3>},
            workers ? &k_workers<R> : nullptr};
}

// Indexed by runtime number, so the order of the entries matters. Entries 2, 7, 9 and 10 have
// worker hooks, which is where the four live workers expected of a default analyzer come from.
const pinnix_runtime_hooks k_fake[PINNIX_RUNTIME_COUNT] = {
    make_hooks<0>(false), make_hooks<1>(false), make_hooks<2>(true),  make_hooks<3>(false),
    make_hooks<4>(false), make_hooks<5>(false), make_hooks<6>(false), make_hooks<7>(true),
    make_hooks<8>(false), make_hooks<9>(true),  make_hooks<10>(true),
};

// Owns copies of everything in a report, so that it can be checked after the load has returned.
struct Report {
    std::string type;
    std::string list;
    uint32_t kind;
    std::string message;
    bool has_position;
    std::string item;
    uint64_t line_number;
    std::string line;
    void *user;
};

std::vector<Report> g_reports;

// The position is optional. Without one the item and line stay empty and the line number stays 0,
// and has_position tells this apart from a real position.
void on_error(const pinnix_list_type *type, const vq_string *list, const pinnix_load_report *report,
              void *user) {
    Report r{type->name,
             std::string(list->data, list->len),
             report->kind,
             std::string(report->message.data, report->message.len),
             report->position != nullptr,
             {},
             0,
             {},
             user};
    if (report->position) {
        r.item.assign(report->position->item.data, report->position->item.len);
        r.line_number = report->position->line_number;
        r.line.assign(report->position->line.data, report->position->line.len);
    }
    g_reports.push_back(r);
}

// Only the error callback is set; the initializer leaves any other member zero.
const pinnix_load_callbacks k_callbacks = {.error = on_error};

const pinnix_list_type *T(const char *name) {
    return pinnix_list_type_find(name);
}

// Borrows the C string, so the caller's text must live as long as the result is used.
vq_string S(const char *s) {
    return vq_string{s, strlen(s)};
}

// The cast holds only for runtimes that run the fake hooks; bulksender's data is an address set.
// The pointer is borrowed from the state and is good while the state is held.
FakeData *fake(const pinnix_rule_state *state, uint32_t runtime) {
    pinnix_engine_data *d = pinnix_rule_state_engine_data(state, runtime);
    return d ? static_cast<FakeData *>(d->data) : nullptr;
}

// Copies the entries before the release, as the state may hold the last reference to the data. The
// runtime must have engine data, since there is no null check.
std::vector<std::string> seen(pinnix_instance *instance, uint32_t runtime) {
    pinnix_rule_state *state = pinnix_instance_acquire_state(instance);
    std::vector<std::string> out = fake(state, runtime)->seen;
    pinnix_rule_state_release(state);
    return out;
}

uint64_t generation(pinnix_instance *instance) {
    pinnix_rule_state *state = pinnix_instance_acquire_state(instance);
    uint64_t g = state->generation;
    pinnix_rule_state_release(state);
    return g;
}

// This number belongs to one runtime's data and moves only when that data is rebuilt, unlike the
// generation of the whole state. 0 stands for a runtime without data, as real ones begin at 1.
uint64_t data_generation(pinnix_instance *instance, uint32_t runtime) {
    pinnix_rule_state *state = pinnix_instance_acquire_state(instance);
    pinnix_engine_data *d = pinnix_rule_state_engine_data(state, runtime);
    uint64_t g = d ? d->generation : 0;
    pinnix_rule_state_release(state);
    return g;
}

// Each load goes through k_callbacks, so anything a loader reports ends up in g_reports along with
// the user pointer given here.
int load(pinnix_instance *instance, const char *type, const char *text, void *user = nullptr) {
    vq_string t = S(text);
    return pinnix_instance_load_list(instance, T(type), false, &t, &k_callbacks, user);
}

class Instance : public ::testing::Test {
  protected:
    void SetUp() override {
        for (uint32_t r = 0; r < PINNIX_RUNTIME_COUNT; ++r) {
            // Bulksender keeps its own implementation, because the esp tests check real address
            // lookups and real messages about malformed lines.
            if (r != PINNIX_RUNTIME_BULKSENDER) pinnix_runtime_install(r, &k_fake[r]);
        }
        memset(g_workers_made, 0, sizeof(g_workers_made));
        g_reports.clear();
        g_fail_init = false;
        g_fail_worker = false;
        g_context_seen = nullptr;
    }
    void TearDown() override {
        // Takes the hooks off all runtimes so that no fake stays installed for tests outside this
        // fixture. The zero counts then show that each fake data and worker was destroyed.
        for (uint32_t r = 0; r < PINNIX_RUNTIME_COUNT; ++r) pinnix_runtime_install(r, nullptr);
        EXPECT_EQ(g_live_data.load(), 0);
        EXPECT_EQ(g_live_workers.load(), 0);
    }
};

// ---- Creation ----

TEST_F(Instance, DefaultInstance) {
    pinnix_instance *in = pinnix_instance_new();
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(in->engine_mask, 0x3D2380u);
    EXPECT_EQ(in->runtimes, 0x7EFu);     // every runtime but imsig
    EXPECT_EQ(in->list_types, 0x7F5Fu);  // every kind but dpl and implv1
    // One entry for each bit set in list_types: 0x7F5F has 13 bits set, with 5 and 7 missing below
    // bit 15. The loop after it requires the entries in rising id order.
    ASSERT_EQ(in->enabled.count, 13u);
    for (uint64_t i = 1; i < in->enabled.count; ++i)
        EXPECT_LT(in->enabled.items[i - 1]->id, in->enabled.items[i]->id);
    pinnix_rule_state *s = pinnix_instance_acquire_state(in);
    EXPECT_EQ(s->generation, 1u);
    EXPECT_EQ(s->engine_mask, in->engine_mask);
    EXPECT_EQ(s->runtimes, in->runtimes);
    EXPECT_EQ(s->list_types, in->list_types);
    for (uint32_t r = 0; r < PINNIX_RUNTIME_COUNT; ++r) {
        pinnix_engine_data *d = s->engine_data[r];
        if (r == PINNIX_RUNTIME_IMSIG) {
            EXPECT_EQ(d, nullptr);
        } else {
            ASSERT_NE(d, nullptr) << r;
            EXPECT_EQ(d->generation, 1u);
            EXPECT_EQ(d->runtime, pinnix_runtime_at(r));
        }
    }
    EXPECT_EQ(s->settings->values.engine_mask, 0x3D2380u);
    // Level 3 is the one the settings interface reads back as "high".
    EXPECT_EQ(s->settings->values.imsig_cost, 3u);
    pinnix_rule_state_release(s);
    // A new instance has no list texts at all, which is why an empty first load counts as
    // identical later.
    for (const vq_string &l : in->lists) EXPECT_EQ(l.len, 0u);
    pinnix_instance_free(in);
    pinnix_instance_free(nullptr);
}

// Each enabled engine adds its runtime bit and the bits of the kinds it reads to a base that is
// present even for mask 0. For mask 0x80 the base 0x601 gains bit 1 and becomes 0x603, and the
// kinds 0x4003 gain bits 2 and 3 and become 0x400F.
TEST_F(Instance, EnabledRuntimesFollowTheEngineMask) {
    struct Case {
        uint32_t mask;
        bool bulk;
        uint32_t runtimes;
        uint32_t types;
    };
    const Case cases[] = {
        {0, false, 0x601, 0x4003},
        {0, true, 0x701, 0x4803},
        {0x80000, false, 0x601, 0x4003},         // switchback has no run record
        {0x100 | 0x2000, false, 0x601, 0x4003},  // mishmash and ultra need no runtime
        {0x80, false, 0x603, 0x400F},            // whiplash: wpl, xrl
        {0x10000, false, 0x609, 0x4047},         // splash: wpl, mfl
        {0x20000, false, 0x611, 0x4083},         // imsig: implv1
        {0x100000, false, 0x641, 0x4603},        // eastbasysig: ebl, lgl
        {0x200000, false, 0x681, 0x7807},        // chipotle: cdfv1, wpl, esp, clfv2
        {0x3F2380, false, 0x6FF, 0x7FDF},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mask);
        pinnix_instance *in = pinnix_instance_init(c.mask, c.bulk);
        ASSERT_NE(in, nullptr);
        EXPECT_EQ(in->runtimes, c.runtimes);
        EXPECT_EQ(in->list_types, c.types);
        uint64_t n = 0;
        // Counts the bits among the 15 kind ids, so 0x400F gives 5 enabled kinds.
        for (uint32_t id = 0; id < 15; ++id) n += (c.types >> id) & 1;
        EXPECT_EQ(in->enabled.count, n);
        pinnix_instance_free(in);
    }
}

TEST_F(Instance, CreationFailsWhenARuntimeCannotStart) {
    g_fail_init = true;
    EXPECT_EQ(pinnix_instance_new(), nullptr);
    EXPECT_EQ(g_live_data.load(), 0);
}

// ---- List loads ----

TEST_F(Instance, BadArgumentsAndRefusals) {
    pinnix_instance *in = pinnix_instance_new();
    vq_string text = S("x");
    // A copy has the same contents but another address. It is refused, so a list type is
    // recognised by its pointer and must come from the lookup.
    pinnix_list_type foreign = *T("wpl");
    EXPECT_EQ(pinnix_instance_load_list(nullptr, T("wpl"), false, &text, nullptr, nullptr), 5);
    EXPECT_EQ(pinnix_instance_load_list(in, T("wpl"), false, nullptr, nullptr, nullptr), 5);
    EXPECT_EQ(pinnix_instance_load_list(in, nullptr, false, &text, nullptr, nullptr), 5);
    EXPECT_EQ(pinnix_instance_load_list(in, &foreign, false, &text, nullptr, nullptr), 5);
    vq_string broken{nullptr, 4};
    EXPECT_EQ(pinnix_instance_load_list(in, T("wpl"), false, &broken, nullptr, nullptr), 5);
    // The only difference from an accepted call is the third argument, and it alone gives result
    // 3.
    EXPECT_EQ(pinnix_instance_load_list(in, T("wpl"), true, &text, nullptr, nullptr), 3);
    // Kinds no enabled engine reads.
    EXPECT_EQ(load(in, "implv1", "x"), 1);
    EXPECT_EQ(load(in, "dpl", "x"), 1);
    // Refused loads publish nothing, so the state is still the one from creation.
    EXPECT_EQ(generation(in), 1u);
    pinnix_instance_free(in);
}

// Result 0 means the text was taken and a new state published; result 2 means it equals the stored
// text and nothing was done. A repeat therefore costs no rebuild, and both generations stay at 2
// until the text really changes.
TEST_F(Instance, SameTextTwiceIsIdentical) {
    pinnix_instance *in = pinnix_instance_new();
    EXPECT_EQ(load(in, "csl", "entries"), 0);
    EXPECT_EQ(generation(in), 2u);
    EXPECT_EQ(data_generation(in, PINNIX_RUNTIME_CUNNING), 2u);
    EXPECT_EQ(load(in, "csl", "entries"), 2);
    EXPECT_EQ(generation(in), 2u);
    EXPECT_EQ(data_generation(in, PINNIX_RUNTIME_CUNNING), 2u);
    EXPECT_EQ(load(in, "csl", "entries2"), 0);
    EXPECT_EQ(generation(in), 3u);
    EXPECT_EQ(data_generation(in, PINNIX_RUNTIME_CUNNING), 3u);
    // An empty text when none is loaded is identical too.
    EXPECT_EQ(load(in, "xrl", ""), 2);
    pinnix_instance_free(in);
}

TEST_F(Instance, WplRebuildsThreeRuntimesAndOnlyTheChipotleWorker) {
    pinnix_instance *in = pinnix_instance_new();
    pinnix_analyzer *an = pinnix_analyzer_new(in);
    ASSERT_NE(an, nullptr);
    EXPECT_EQ(g_workers_made[PINNIX_RUNTIME_RELISH], 1);
    EXPECT_EQ(g_workers_made[PINNIX_RUNTIME_CHIPOTLE], 1);
    EXPECT_EQ(g_workers_made[PINNIX_RUNTIME_FLEXPARSE], 1);
    EXPECT_EQ(g_workers_made[PINNIX_RUNTIME_CATALOG], 1);
    EXPECT_EQ(g_live_workers.load(), 4);
    EXPECT_EQ(an->generation, 1u);

    // Holding the old state keeps its data allocated during the comparison. Otherwise a new block
    // could reuse a freed address and look unchanged.
    pinnix_rule_state *before = pinnix_instance_acquire_state(in);
    EXPECT_EQ(load(in, "wpl", "dom example.com"), 0);
    pinnix_rule_state *after = pinnix_instance_acquire_state(in);
    EXPECT_EQ(after->generation, 2u);
    for (uint32_t r = 0; r < PINNIX_RUNTIME_COUNT; ++r) {
        bool rebuilt =
            r == PINNIX_RUNTIME_WHIPLASH || r == PINNIX_RUNTIME_SPLASH || r == PINNIX_RUNTIME_CHIPOTLE;
        if (rebuilt) {
            EXPECT_NE(after->engine_data[r], before->engine_data[r]) << r;
            EXPECT_EQ(after->engine_data[r]->generation, 2u);
            // The single entry carries "+ctx" because this is the list being loaded, and the other
            // lists are still empty.
            EXPECT_EQ(fake(after, r)->seen, std::vector<std::string>{"wpl:dom example.com+ctx"});
        } else {
            EXPECT_EQ(after->engine_data[r], before->engine_data[r]) << r;
        }
    }
    EXPECT_EQ(after->settings, before->settings);
    // The run that started before the load still sees the old data.
    EXPECT_TRUE(fake(before, PINNIX_RUNTIME_CHIPOTLE)->seen.empty());
    EXPECT_EQ(before->generation, 1u);

    void *old_relish = pinnix_analyzer_worker(an, PINNIX_RUNTIME_RELISH);
    // The analyzer does not notice a load by itself; it moves to the new state only here. Whiplash
    // and splash were rebuilt too but have no workers, so chipotle's is the only one replaced.
    EXPECT_TRUE(pinnix_analyzer_rebind(an, after));
    EXPECT_EQ(an->generation, 2u);
    EXPECT_EQ(g_workers_made[PINNIX_RUNTIME_CHIPOTLE], 2);
    EXPECT_EQ(g_workers_made[PINNIX_RUNTIME_RELISH], 1);
    EXPECT_EQ(g_workers_made[PINNIX_RUNTIME_FLEXPARSE], 1);
    EXPECT_EQ(g_workers_made[PINNIX_RUNTIME_CATALOG], 1);
    EXPECT_EQ(pinnix_analyzer_worker(an, PINNIX_RUNTIME_RELISH), old_relish);
    EXPECT_EQ(an->slots[PINNIX_RUNTIME_CHIPOTLE].generation, 2u);
    EXPECT_EQ(an->slots[PINNIX_RUNTIME_CHIPOTLE].data, after->engine_data[PINNIX_RUNTIME_CHIPOTLE]);
    // Two chipotle workers were made by now and still four are alive, so the old one was freed.
    EXPECT_EQ(g_live_workers.load(), 4);
    // Rebinding to the same state changes nothing.
    EXPECT_TRUE(pinnix_analyzer_rebind(an, after));
    EXPECT_EQ(g_workers_made[PINNIX_RUNTIME_CHIPOTLE], 2);

    pinnix_rule_state_release(before);
    pinnix_rule_state_release(after);
    pinnix_analyzer_free(an);
    pinnix_instance_free(in);
}

// A rebuild starts from empty data and feeds all stored texts of the runtime in a fixed order of
// kinds, not in the order of loading. The script comes last although it was loaded first, and only
// the text of the current load has a context.
TEST_F(Instance, RebuildFeedsStoredTextsInHandlerOrder) {
    pinnix_instance *in = pinnix_instance_new();
    EXPECT_EQ(load(in, "clfv2", "script"), 0);
    EXPECT_EQ(load(in, "cdfv1", "tables"), 0);
    EXPECT_EQ(load(in, "wpl", "domains"), 0);
    EXPECT_EQ(seen(in, PINNIX_RUNTIME_CHIPOTLE),
              (std::vector<std::string>{"cdfv1:tables", "wpl:domains+ctx", "clfv2:script"}));
    EXPECT_EQ(load(in, "esp", "192.0.2.1"), 0);
    EXPECT_EQ(seen(in, PINNIX_RUNTIME_CHIPOTLE),
              (std::vector<std::string>{"cdfv1:tables", "wpl:domains", "esp:192.0.2.1+ctx", "clfv2:script"}));
    // Splash got only its own kinds; the whiplash xrl list is still empty and skipped.
    EXPECT_EQ(seen(in, PINNIX_RUNTIME_WHIPLASH), std::vector<std::string>{"wpl:domains+ctx"});
    // Each of the four loads published a state, 1 + 4 = 5, and chipotle reads all four kinds, so
    // its own number is 5 as well. Whiplash was rebuilt once, for wpl, and stands at 2.
    EXPECT_EQ(generation(in), 5u);
    EXPECT_EQ(data_generation(in, PINNIX_RUNTIME_CHIPOTLE), 5u);
    EXPECT_EQ(data_generation(in, PINNIX_RUNTIME_WHIPLASH), 2u);
    EXPECT_EQ(std::string(in->lists[PINNIX_LIST_WPL].data), "domains");
    pinnix_instance_free(in);
}

// One list feeds two runtimes here, and both must be replaced in the same new state.
TEST_F(Instance, EspRebuildsBulksenderAndChipotle) {
    pinnix_instance *in = pinnix_instance_new();
    pinnix_rule_state *before = pinnix_instance_acquire_state(in);
    EXPECT_EQ(load(in, "esp", "# senders\n192.0.2.0/24\n"), 0);
    pinnix_rule_state *after = pinnix_instance_acquire_state(in);
    EXPECT_NE(after->engine_data[PINNIX_RUNTIME_BULKSENDER], before->engine_data[PINNIX_RUNTIME_BULKSENDER]);
    EXPECT_NE(after->engine_data[PINNIX_RUNTIME_CHIPOTLE], before->engine_data[PINNIX_RUNTIME_CHIPOTLE]);
    EXPECT_EQ(after->engine_data[PINNIX_RUNTIME_WHIPLASH], before->engine_data[PINNIX_RUNTIME_WHIPLASH]);
    const vq_ipset *set = static_cast<const vq_ipset *>(after->engine_data[PINNIX_RUNTIME_BULKSENDER]->data);
    // The address lies in the loaded /24 range, and 9 is the length of its text. The set in the
    // old state must still not contain it, so a load may not alter data already published.
    EXPECT_TRUE(vq_ipset_contains(set, "192.0.2.9", 9));
    const vq_ipset *old = static_cast<const vq_ipset *>(before->engine_data[PINNIX_RUNTIME_BULKSENDER]->data);
    EXPECT_FALSE(vq_ipset_contains(old, "192.0.2.9", 9));
    pinnix_rule_state_release(before);
    pinnix_rule_state_release(after);
    pinnix_instance_free(in);
}

// One bad line refuses the whole list, even though the first line was good. The line number counts
// the comment line as well, giving 3, and the reported item and line come without the carriage
// return.
TEST_F(Instance, MalformedEspLineIsReported) {
    pinnix_instance *in = pinnix_instance_new();
    int user = 0;
    const char list[] = "10.0.0.0/8\r\n# comment\r\nnot an address\r\n";
    EXPECT_EQ(load(in, "esp", list, &user), 4);
    ASSERT_EQ(g_reports.size(), 1u);
    const Report &r = g_reports[0];
    EXPECT_EQ(r.type, "esp");
    EXPECT_EQ(r.list, list);
    EXPECT_EQ(r.kind, 0u);
    EXPECT_EQ(r.message, "malformed line");
    ASSERT_TRUE(r.has_position);
    EXPECT_EQ(r.item, "not an address");
    EXPECT_EQ(r.line_number, 3u);
    EXPECT_EQ(r.line, "not an address");
    EXPECT_EQ(r.user, &user);
    EXPECT_EQ(generation(in), 1u);
    EXPECT_EQ(in->lists[PINNIX_LIST_ESP].len, 0u);
    // The thread's context has to be cleared on the failing path too.
    EXPECT_EQ(pinnix_load_context_current(), nullptr);
    pinnix_instance_free(in);
}

// Covers the answers of the list being loaded. The test's callback gets the loader's report
// whatever the result: "fail0" reports and is still accepted, and an unknown answer such as 9 is
// treated like an error in the list.
TEST_F(Instance, LoaderResultsOfTheLoadedList) {
    struct Case {
        const char *text;
        int result;
    };
    // 1 and 3 (and anything unknown) are the list's own errors; 2 is memory.
    const Case cases[] = {{"fail1", 4}, {"fail2", 6}, {"fail3", 4}, {"fail9", 4}, {"fail0", 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // A new instance for each case, so that the generation and the stored text start from the
        // same point.
        pinnix_instance *in = pinnix_instance_new();
        g_reports.clear();
        int user = 0;
        EXPECT_EQ(load(in, "rplv2", c.text, &user), c.result);
        ASSERT_EQ(g_reports.size(), 1u);  // the loader reported through the context
        EXPECT_EQ(g_reports[0].message, c.text);
        EXPECT_EQ(g_reports[0].type, "rplv2");
        EXPECT_EQ(g_reports[0].line_number, 12u);
        EXPECT_EQ(g_reports[0].item, "item");
        EXPECT_EQ(g_reports[0].user, &user);
        EXPECT_EQ(generation(in), c.result == 0 ? 2u : 1u);
        // On success the stored text is "fail0", 5 characters; after a failure nothing is stored.
        EXPECT_EQ(in->lists[PINNIX_LIST_RPLV2].len, c.result == 0 ? 5u : 0u);
        pinnix_instance_free(in);
    }
}

// Loading new tables also runs the stored script again, and here it is the script that refuses.
// That gives result 7 instead of the 4 used for the loaded list's own errors, while memory failure
// stays 6.
TEST_F(Instance, LoaderResultsOfAnotherList) {
    struct Case {
        const char *script;
        int result;
    };
    const Case cases[] = {
        {"requires=tables-v1;1", 7}, {"requires=tables-v1;2", 6}, {"requires=tables-v1;3", 7}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.script);
        pinnix_instance *in = pinnix_instance_new();
        // The tables must go in before the script, which is accepted only if its loader finds
        // "tables-v1" recorded ahead of it.
        EXPECT_EQ(load(in, "cdfv1", "tables-v1"), 0);
        EXPECT_EQ(load(in, "clfv2", c.script), 0);
        uint64_t g = generation(in);
        pinnix_rule_state *kept = pinnix_instance_acquire_state(in);
        // The stored script no longer loads against the new tables: nothing changes.
        EXPECT_EQ(load(in, "cdfv1", "tables-v2"), c.result);
        EXPECT_EQ(generation(in), g);
        pinnix_rule_state *now = pinnix_instance_acquire_state(in);
        // Even the state pointer is the same, so no replacement was published and then undone.
        EXPECT_EQ(now, kept);
        EXPECT_EQ(std::string(in->lists[PINNIX_LIST_CDFV1].data), "tables-v1");
        // The old text still counts as identical, which shows that the refused one did not replace
        // it.
        EXPECT_EQ(load(in, "cdfv1", "tables-v1"), 2);
        pinnix_rule_state_release(now);
        pinnix_rule_state_release(kept);
        pinnix_instance_free(in);
    }
}

// A runtime that cannot start gives the memory result. The text of the failed load is not stored,
// so trying it again is a real load with result 0 and not an identical one.
TEST_F(Instance, RuntimeInitFailureDuringALoad) {
    pinnix_instance *in = pinnix_instance_new();
    g_fail_init = true;
    EXPECT_EQ(load(in, "wpl", "x"), 6);
    g_fail_init = false;
    EXPECT_EQ(generation(in), 1u);
    EXPECT_EQ(load(in, "wpl", "x"), 0);
    pinnix_instance_free(in);
}

TEST_F(Instance, LoadContextIsThreadLocalAndCleared) {
    pinnix_instance *in = pinnix_instance_new();
    EXPECT_EQ(pinnix_load_context_current(), nullptr);
    EXPECT_EQ(load(in, "fsl", "sequences"), 0);
    // Shows that the loader really ran with a context, without which the null check after the load
    // would prove little.
    ASSERT_NE(g_context_seen, nullptr);
    EXPECT_EQ(pinnix_load_context_current(), nullptr);
    pinnix_instance_free(in);
}

// A runtime without hooks accepts its lists without any loader, and the texts are only stored. Its
// engine data record exists, but the data inside is null and analyzers get no worker from it.
TEST_F(Instance, WithoutInstalledHooksListsAreKeptForLater) {
    for (uint32_t r = 0; r < PINNIX_RUNTIME_COUNT; ++r) pinnix_runtime_install(r, nullptr);
    pinnix_instance *in = pinnix_instance_new();
    pinnix_analyzer *an = pinnix_analyzer_new(in);
    ASSERT_NE(an, nullptr);
    for (const char *kind :
         {"fsl", "fmav2", "wpl", "xrl", "rplv2", "mfl", "csl", "ebl", "lgl", "cdfv1", "clfv2", "atc"}) {
        EXPECT_EQ(load(in, kind, "anything"), 0) << kind;
        EXPECT_EQ(std::string(in->lists[T(kind)->id].data), "anything");
    }
    pinnix_rule_state *s = pinnix_instance_acquire_state(in);
    EXPECT_EQ(s->engine_data[PINNIX_RUNTIME_RELISH]->data, nullptr);
    EXPECT_TRUE(pinnix_analyzer_rebind(an, s));
    for (uint32_t r = 0; r < PINNIX_RUNTIME_COUNT; ++r) EXPECT_EQ(pinnix_analyzer_worker(an, r), nullptr);
    pinnix_rule_state_release(s);
    pinnix_analyzer_free(an);
    pinnix_instance_free(in);
}

// ---- Settings ----

TEST_F(Instance, GetAndSetEverySetting) {
    pinnix_instance *in = pinnix_instance_new();
    const pinnix_setting *cost = pinnix_setting_find("imsig_cost");
    vq_string level{};
    ASSERT_TRUE(pinnix_instance_get_setting(in, cost, &level));
    EXPECT_STREQ(level.data, "high");

    // Level names are matched with case, and a refused value publishes no state.
    vq_string capital = S("Low");
    EXPECT_FALSE(pinnix_instance_set_setting(in, cost, &capital));
    EXPECT_EQ(generation(in), 1u);
    vq_string low = S("low");
    EXPECT_TRUE(pinnix_instance_set_setting(in, cost, &low));
    EXPECT_EQ(generation(in), 2u);
    ASSERT_TRUE(pinnix_instance_get_setting(in, cost, &level));
    EXPECT_STREQ(level.data, "low");
    pinnix_rule_state *s = pinnix_instance_acquire_state(in);
    EXPECT_EQ(s->settings->values.imsig_cost, 1u);
    pinnix_rule_state_release(s);

    const pinnix_setting *mask = pinnix_setting_find("engine_mask");
    uint32_t m = 0;
    ASSERT_TRUE(pinnix_instance_get_setting(in, mask, &m));
    EXPECT_EQ(m, 0x3D2380u);
    m = 0x200;
    EXPECT_TRUE(pinnix_instance_set_setting(in, mask, &m));
    // Cleared first, so that the value read back must have come from the instance.
    m = 0;
    ASSERT_TRUE(pinnix_instance_get_setting(in, mask, &m));
    EXPECT_EQ(m, 0x200u);

    for (const char *name : {"splash_reconstruct", "experimental_mode"}) {
        const pinnix_setting *b = pinnix_setting_find(name);
        // 0xFF is neither of the two valid answers, so a get that wrote nothing would show.
        uint8_t v = 0xFF;
        ASSERT_TRUE(pinnix_instance_get_setting(in, b, &v));
        // The two switches have different defaults: splash_reconstruct starts on,
        // experimental_mode off.
        EXPECT_EQ(v, strcmp(name, "splash_reconstruct") == 0 ? 1 : 0);
        v = 1;
        EXPECT_TRUE(pinnix_instance_set_setting(in, b, &v));
        v = 0xFF;
        ASSERT_TRUE(pinnix_instance_get_setting(in, b, &v));
        EXPECT_EQ(v, 1);
    }

    const pinnix_setting *env = pinnix_setting_find("envelope_header");
    char buffer[] = "X-Our-Envelope";
    vq_string name{buffer, strlen(buffer)};
    EXPECT_TRUE(pinnix_instance_set_setting(in, env, &name));
    // Overwriting the caller's buffer after the set proves that the instance took its own copy of
    // the text.
    memset(buffer, '!', strlen(buffer));
    vq_string out{};
    ASSERT_TRUE(pinnix_instance_get_setting(in, env, &out));
    EXPECT_EQ(std::string(out.data, out.len), "X-Our-Envelope");
    vq_string kv{};
    ASSERT_TRUE(pinnix_instance_get_setting(in, pinnix_setting_find("kv_data_header"), &kv));
    EXPECT_EQ(std::string(kv.data, kv.len), "X-VQAE-Input-Data");

    // Refusals.
    pinnix_setting foreign = *mask;
    EXPECT_FALSE(pinnix_instance_set_setting(in, &foreign, &m));
    EXPECT_FALSE(pinnix_instance_set_setting(nullptr, mask, &m));
    EXPECT_FALSE(pinnix_instance_set_setting(in, mask, nullptr));
    EXPECT_FALSE(pinnix_instance_get_setting(in, &foreign, &m));
    EXPECT_FALSE(pinnix_instance_get_setting(in, mask, nullptr));
    EXPECT_FALSE(pinnix_instance_get_setting(nullptr, mask, &m));
    vq_string broken{nullptr, 2};
    uint64_t g = generation(in);
    EXPECT_FALSE(pinnix_instance_set_setting(in, env, &broken));
    EXPECT_EQ(generation(in), g);
    pinnix_instance_free(in);
}

// A setting change publishes a new state with new settings but passes the engine data on by
// reference. Most changes are cheap for that reason, and readers of the old state keep the old
// value.
TEST_F(Instance, SettingChangesShareEngineData) {
    pinnix_instance *in = pinnix_instance_new();
    pinnix_rule_state *before = pinnix_instance_acquire_state(in);
    uint8_t on = 1;
    EXPECT_TRUE(pinnix_instance_set_setting(in, pinnix_setting_find("experimental_mode"), &on));
    pinnix_rule_state *after = pinnix_instance_acquire_state(in);
    EXPECT_NE(after->settings, before->settings);
    EXPECT_EQ(before->settings->values.experimental_mode, 0);
    EXPECT_EQ(after->settings->values.experimental_mode, 1);
    for (uint32_t r = 0; r < PINNIX_RUNTIME_COUNT; ++r)
        EXPECT_EQ(after->engine_data[r], before->engine_data[r]);
    // The header texts were duplicated, not shared.
    EXPECT_NE(after->settings->values.envelope_header.data, before->settings->values.envelope_header.data);
    pinnix_rule_state_release(before);
    pinnix_rule_state_release(after);
    pinnix_instance_free(in);
}

// Profiling is the setting that the chipotle loaders see while loading, so a changed value needs a
// rebuild. After two loads both numbers are 3; writing the same 0 gives state 4 and data 3, and
// switching to 1 gives state 5 and data 4.
TEST_F(Instance, ChipotleProfilingRebuildsOnlyOnChange) {
    pinnix_instance *in = pinnix_instance_new();
    EXPECT_EQ(load(in, "cdfv1", "tables"), 0);
    EXPECT_EQ(load(in, "clfv2", "script"), 0);
    pinnix_analyzer *an = pinnix_analyzer_new(in);
    const pinnix_setting *prof = pinnix_setting_find("chipotle_profiling");
    uint64_t g = generation(in);
    uint64_t dg = data_generation(in, PINNIX_RUNTIME_CHIPOTLE);

    uint8_t zero = 0;
    EXPECT_TRUE(pinnix_instance_set_setting(in, prof, &zero));
    EXPECT_EQ(generation(in), g + 1);
    EXPECT_EQ(data_generation(in, PINNIX_RUNTIME_CHIPOTLE), dg);
    pinnix_rule_state *s = pinnix_instance_acquire_state(in);
    EXPECT_TRUE(pinnix_analyzer_rebind(an, s));
    pinnix_rule_state_release(s);
    // The rebind moved to a newer state, but the chipotle data was the same, so the worker made
    // with the analyzer was kept.
    EXPECT_EQ(g_workers_made[PINNIX_RUNTIME_CHIPOTLE], 1);

    uint8_t one = 1;
    EXPECT_TRUE(pinnix_instance_set_setting(in, prof, &one));
    EXPECT_EQ(generation(in), g + 2);
    EXPECT_EQ(data_generation(in, PINNIX_RUNTIME_CHIPOTLE), dg + 1);
    // Rebuilt from the stored texts, without a load context, seeing the new value.
    EXPECT_EQ(seen(in, PINNIX_RUNTIME_CHIPOTLE),
              (std::vector<std::string>{"cdfv1:tables@1", "clfv2:script@1"}));
    s = pinnix_instance_acquire_state(in);
    EXPECT_TRUE(pinnix_analyzer_rebind(an, s));
    pinnix_rule_state_release(s);
    EXPECT_EQ(g_workers_made[PINNIX_RUNTIME_CHIPOTLE], 2);
    EXPECT_EQ(g_workers_made[PINNIX_RUNTIME_RELISH], 1);
    EXPECT_TRUE(g_reports.empty());
    pinnix_analyzer_free(an);
    pinnix_instance_free(in);
}

// The script loads while profiling is off and is refused once it is on. The rebuild happens before
// anything is published, so its failure refuses the setting and leaves value and generation alone.
TEST_F(Instance, SettingRebuildFailureKeepsTheOldState) {
    pinnix_instance *in = pinnix_instance_new();
    EXPECT_EQ(load(in, "clfv2", "noprof"), 0);
    uint64_t g = generation(in);
    uint8_t one = 1;
    EXPECT_FALSE(pinnix_instance_set_setting(in, pinnix_setting_find("chipotle_profiling"), &one));
    EXPECT_EQ(generation(in), g);
    uint8_t v = 9;
    ASSERT_TRUE(pinnix_instance_get_setting(in, pinnix_setting_find("chipotle_profiling"), &v));
    EXPECT_EQ(v, 0);
    pinnix_instance_free(in);
}

// ---- Analyzers ----

TEST_F(Instance, WorkersKeepTheirEngineDataAlive) {
    pinnix_instance *in = pinnix_instance_new();
    pinnix_analyzer *an = pinnix_analyzer_new(in);
    const int with_instance = g_live_data.load();
    EXPECT_EQ(load(in, "rplv2", "parsers"), 0);
    EXPECT_EQ(g_live_data.load(), with_instance + 1);  // the old relish data lives on in the worker
    pinnix_instance_free(in);
    // The state is gone; the four workers still hold the data they were made from.
    EXPECT_EQ(g_live_data.load(), 4);
    EXPECT_EQ(g_live_workers.load(), 4);
    pinnix_analyzer_free(an);
    EXPECT_EQ(g_live_data.load(), 0);
}

// A failed rebind leaves the slot empty, since the old worker is already gone, and keeps the
// analyzer's generation at 1. Because that number still differs from the state's, the next rebind
// tries again and fills only what is lacking.
TEST_F(Instance, FailedRebindIsRetried) {
    pinnix_instance *in = pinnix_instance_new();
    pinnix_analyzer *an = pinnix_analyzer_new(in);
    EXPECT_EQ(load(in, "rplv2", "parsers"), 0);
    pinnix_rule_state *s = pinnix_instance_acquire_state(in);
    g_fail_worker = true;
    EXPECT_FALSE(pinnix_analyzer_rebind(an, s));
    EXPECT_EQ(an->generation, 1u);
    EXPECT_EQ(pinnix_analyzer_worker(an, PINNIX_RUNTIME_RELISH), nullptr);
    EXPECT_EQ(an->slots[PINNIX_RUNTIME_RELISH].generation, 1u);
    EXPECT_EQ(an->slots[PINNIX_RUNTIME_RELISH].data, nullptr);
    // The data of this runtime did not change, so its worker survives the failure next to it.
    EXPECT_NE(pinnix_analyzer_worker(an, PINNIX_RUNTIME_CHIPOTLE), nullptr);
    g_fail_worker = false;
    EXPECT_TRUE(pinnix_analyzer_rebind(an, s));
    EXPECT_EQ(an->generation, 2u);
    EXPECT_NE(pinnix_analyzer_worker(an, PINNIX_RUNTIME_RELISH), nullptr);
    EXPECT_EQ(an->slots[PINNIX_RUNTIME_RELISH].generation, 2u);
    // One from creation and one from the second attempt; the refused attempt was not counted.
    EXPECT_EQ(g_workers_made[PINNIX_RUNTIME_RELISH], 2);
    pinnix_rule_state_release(s);
    EXPECT_FALSE(pinnix_analyzer_rebind(an, nullptr));
    EXPECT_FALSE(pinnix_analyzer_rebind(nullptr, s));
    pinnix_analyzer_free(an);
    pinnix_instance_free(in);
}

// If a worker cannot be made, no analyzer is returned, so there is nothing to free. The fixture's
// final counts check that no worker or data was left over.
TEST_F(Instance, AnalyzerCreationFailsCleanly) {
    pinnix_instance *in = pinnix_instance_new();
    g_fail_worker = true;
    EXPECT_EQ(pinnix_analyzer_new(in), nullptr);
    g_fail_worker = false;
    EXPECT_EQ(pinnix_analyzer_new(nullptr), nullptr);
    EXPECT_EQ(pinnix_instance_acquire_state(nullptr), nullptr);
    EXPECT_EQ(pinnix_analyzer_worker(nullptr, 0), nullptr);
    pinnix_analyzer_free(nullptr);
    pinnix_instance_free(in);
}

// An update runs two callbacks in turn with the same context pointer, and either can refuse it. A
// refusal by the first keeps the second from running, and a refusal by the second still prevents
// the new state from being published.
TEST_F(Instance, UpdateStateSteps) {
    pinnix_instance *in = pinnix_instance_new();
    auto refuse = [](pinnix_instance *, pinnix_rule_state *, void *) { return false; };
    auto accept = [](pinnix_instance *, pinnix_rule_state *, void *ctx) {
        ++*static_cast<int *>(ctx);
        return true;
    };
    int calls = 0;
    EXPECT_FALSE(pinnix_instance_update_state(in, refuse, accept, &calls));
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(pinnix_instance_update_state(in, accept, refuse, &calls));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(generation(in), 1u);
    EXPECT_TRUE(pinnix_instance_update_state(in, accept, accept, &calls));
    // One call came from the accepted first step of the refused update, and two more from this
    // one.
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(generation(in), 2u);
    EXPECT_FALSE(pinnix_instance_update_state(nullptr, accept, accept, &calls));
    pinnix_instance_free(in);
}

}  // namespace
