// The message object types from a script: walking and searching the headers of a message, and
// relish_check over an index of 1,000 stored relish signatures.

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "analysis/pinnix_analyze.h"
#include "analysis/pinnix_index.h"
#include "analysis/pinnix_instance.h"
#include "bench/lua/lua_bench_support.h"
#include "lua/lua_common.h"
#include "lua/lua_message.h"
#include "lua/lua_script.h"

namespace {

// A Lua C function gets no user pointer here, so the analysis reaches m_analysis through this
// global. It is set before the script runs and cleared afterwards.
pinnix_analysis *g_analysis = nullptr;

int m_analysis(lua_State *L) {
    lua_vqanalysis.push(L, g_analysis);
    return 1;
}

const luaL_Reg m_functions[] = {{"analysis", m_analysis}, {nullptr, nullptr}};
const LuaLibrary m_library("m", m_functions);
const LuaComponent *const components[] = {&m_library, nullptr};

// Builds 8 + 12 + 2 = 22 headers, the item count BM_HeaderIterate reports; change both together.
std::string message_text() {
    std::string m;
    for (int i = 0; i < 8; ++i) m += "Received: from host" + std::to_string(i) + " by relay; Mon, 1 Jan 2024\r\n";
    for (int i = 0; i < 12; ++i) m += "X-Header-" + std::to_string(i) + ": value " + std::to_string(i) + "\r\n";
    m += "Subject: the subject\r\nFrom: a@b.example\r\n\r\nbody\r\n";
    return m;
}

// Calls function once per iteration inside one open message over the analysis of text; n signatures
// of the relish parser "parser<i>" are stored first.
void run_in_message(benchmark::State &state, const char *source, const char *function, int signatures,
                    int64_t items) {
    if (!lua_register_common_components()) return state.SkipWithError("no components");
    pinnix_instance *instance = pinnix_instance_new();
    pinnix_analyzer *analyzer = instance ? pinnix_analyzer_new(instance) : nullptr;
    std::string text = message_text();
    vq_string t{text.data(), text.size()};
    pinnix_handler_table table{};
    if (analyzer) pinnix_analyze(analyzer, &t, nullptr, nullptr, nullptr, &table, nullptr, &g_analysis);
    std::string names;
    // Stores parser0 to parser999 when asked for 1000, each with its own hash so that no two are
    // alike. Without an analysis the loop does not run.
    for (int i = 0; i < signatures && g_analysis; ++i) {
        std::string hash = "h" + std::to_string(i), extra = "parser" + std::to_string(i);
        pinnix_signature s;
        pinnix_signature_init_texts(&s, PINNIX_ENGINE_RELISH, hash.c_str(), "source", extra.c_str());
        pinnix_signature *stored = nullptr;
        bool first = false;
        pinnix_analysis_index_store(g_analysis->index, nullptr, &s, &stored, &first);
    }
    vq_bytebuf out{};
    vq_string src{source, strlen(source)};
    bool ok = false;
    {
        LuaScript compiler("CLF", components, 0, false);
        // With no analysis nothing is compiled or loaded, and the run ends in the skip below. The
        // compiling state is gone before the timed one is created.
        ok = g_analysis && compiler.compile(&src, nullptr, nullptr, nullptr, &out);
    }
    LuaScript s("CLF", components, 0, false);
    ok = ok && s.load_kept(out.data, out.len);
    vq_buffer_release(&out);
    // begin_message is reached only when loading worked, and end_message is called only in the
    // branch where it succeeded.
    if (!ok || !s.begin_message(nullptr, nullptr)) {
        state.SkipWithError("script did not load");
    } else {
        // The code starts at -1, so if no call ever stores a result, the check after the loop
        // reports it.
        luabench::CallWork work{function, -1};
        for (auto _ : state) s.protect(luabench::call_body, &work, nullptr, nullptr);
        if (work.code != LUA_SCRIPT_OK) state.SkipWithError("call failed");
        state.SetItemsProcessed(state.iterations() * items);
        s.end_message();
    }
    // Freed in the reverse of the order in which they were made, after the message has ended.
    pinnix_analysis_free(g_analysis);
    // The next run tests this pointer to learn whether its own analysis succeeded, so an old value
    // must not remain.
    g_analysis = nullptr;
    pinnix_analyzer_free(analyzer);
    pinnix_instance_free(instance);
}

// walk touches every header and adds up the lengths. find asks for 'subject' in lower case while
// the message spells it 'Subject'.
const char *const header_source =
    "function walk() local n = 0 for h, i in m.analysis():headers():iterate() do n = n + #h end return n end\n"
    "function find() local h = m.analysis():headers() return h:find('subject'), h:find('received', 5) end\n";

void BM_HeaderIterate(benchmark::State &state) {
    run_in_message(state, header_source, "walk", 0, 22);
}
BENCHMARK(BM_HeaderIterate)->Unit(benchmark::kMicrosecond);

void BM_HeaderFind(benchmark::State &state) {
    // The two lookups of one call count as a single item.
    run_in_message(state, header_source, "find", 0, 1);
}
BENCHMARK(BM_HeaderFind)->Unit(benchmark::kMicrosecond);

// One name is the last signature stored, asked for in upper case although it was stored in lower
// case; the other is not in the index. This covers a late entry and a miss, hence two items per
// call.
const char *const relish_source =
    "function check() local si = m.analysis():signatures() "
    "return si:relish_check('PARSER999'), si:relish_check('absent') end\n";

void BM_RelishCheck1000(benchmark::State &state) {
    run_in_message(state, relish_source, "check", 1000, 2);
}
BENCHMARK(BM_RelishCheck1000)->Unit(benchmark::kMicrosecond);

}  // namespace
