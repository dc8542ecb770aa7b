// vqurl from a script over the 200 links of one HTML message: the flags table, queryitem, and a walk
// through every part of each URL. Time is per message; items are URLs.

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "analysis/pinnix_analysis.h"
#include "analysis/url_extract.h"
#include "bench/lua/lua_bench_support.h"
#include "lua/lua_common.h"
#include "lua/lua_message.h"
#include "lua/lua_script.h"

namespace {

constexpr int k_links = 200;

// Holds pointers into a Urls object owned by run_over_urls, so it is valid only while that
// function runs.
pinnix_object_sequence g_urls{};

int m_urls(lua_State *L) {
    lua_vqsequence.push(L, g_urls);
    return 1;
}

const luaL_Reg m_functions[] = {{"urls", m_urls}, {nullptr, nullptr}};
const LuaLibrary m_library("m", m_functions);
const LuaComponent *const components[] = {&m_library, nullptr};

// Link 8, for example, points to host click.shop1.example and path /ls/click/8/item-8. The seven
// hosts repeat. Ampersands are written as entities and the u parameter holds a percent-encoded
// URL, so extraction and query parsing both meet escaped text.
std::string html_body() {
    std::string html = "<html><body><table>";
    for (int i = 0; i < k_links; ++i) {
        std::string n = std::to_string(i);
        html += "<tr><td><a href=\"https://click.shop" + std::to_string(i % 7) + ".example/ls/click/" + n +
                "/item-" + n +
                "?utm_source=newsletter&amp;utm_medium=email&amp;u=https%3A%2F%2Fwww.shop.example%2Fp%2F" +
                n + "&amp;c=spring\">Item " + n + "</a></td></tr>";
    }
    return html + "</table></body></html>";
}

// The URL objects the analysis would hand a script: each holds its url_match by value.
struct Urls {
    // The text is a member because the extracted URLs may refer to it. An instance must not be
    // copied: refs points into its own objects and the destructor frees its blocks.
    std::string text = html_body();
    std::vector<pinnix_object> objects;
    std::vector<pinnix_object *> refs;
    std::vector<url_scratch_block *> blocks;

    // Called by url_extract for each link, with the Urls object as user. It takes the match over
    // into a new object and keeps the block that comes with it until the destructor, so the URL
    // outlives the callback.
    static uint32_t take(const url_match *, const url_found_context *context, void *user) {
        Urls *u = static_cast<Urls *>(user);
        pinnix_object o{};
        o.kind = PINNIX_OBJECT_URL;
        url_scratch_block *block = nullptr;
        url_match_take(context, &o.data.url, &block);
        // The object's content is the URL's own text, so the two have to stay valid together.
        o.content = o.data.url.text;
        u->objects.push_back(o);
        u->blocks.push_back(block);
        return URL_FOUND_CONTINUE;
    }

    bool find() {
        objects.reserve(4 * k_links);
        if (url_extract(text.data(), text.size(), URL_EXTRACT_HTML, 0, false, take, this) != URL_EXTRACT_DONE)
            return false;
        // Pointers are collected only after extraction, because a push_back that outgrows the
        // reserved 800 entries would move the objects and leave earlier pointers dangling.
        for (pinnix_object &o : objects) refs.push_back(&o);
        return true;
    }

    ~Urls() {
        for (url_scratch_block *b : blocks) url_scratch_block_free(b);
    }
};

void run_over_urls(benchmark::State &state, const char *source, const char *function) {
    if (!lua_register_common_components()) return state.SkipWithError("no components");
    // Declared before the script states, so it is destroyed after them and the objects outlive the
    // scripts that use them.
    Urls urls;
    // The item rate assumes exactly 200 URLs per call, so any other number stops the benchmark.
    if (!urls.find() || urls.refs.size() != k_links) return state.SkipWithError("links not found");
    g_urls = pinnix_object_sequence{{"urls", 4}, urls.refs.data(), urls.refs.size()};
    vq_bytebuf out{};
    vq_string src{source, strlen(source)};
    bool ok = false;
    {
        LuaScript compiler("CLF", components, 0, false);
        ok = compiler.compile(&src, nullptr, nullptr, nullptr, &out);
    }
    LuaScript s("CLF", components, 0, false);
    ok = ok && s.load_kept(out.data, out.len);
    // Released on every path, whether or not the script loaded, and before timing starts.
    vq_buffer_release(&out);
    if (!ok || !s.begin_message(nullptr, nullptr)) {
        state.SkipWithError("script did not load");
    } else {
        luabench::CallWork work{function, -1};
        for (auto _ : state) s.protect(luabench::call_body, &work, nullptr, nullptr);
        if (work.code != LUA_SCRIPT_OK) state.SkipWithError("call failed");
        state.SetItemsProcessed(state.iterations() * k_links);
        s.end_message();
    }
    // The objects behind the sequence go away when this function returns, so the global must not
    // keep pointing at them.
    g_urls = {};
}

// queryitem reads 'newsletter' from utm_source, then asks for 'U' with false as the second
// argument, while the links spell that key u. walk reads path and query only where the flags
// report them, and covers four path segments and four query keys per link. Each function returns a
// sum so that every value read is used.
const char *const url_source =
    "function flags() local n = 0 for o in m.urls():iterate() do "
    "  for _ in pairs(o:url():flags()) do n = n + 1 end end return n end\n"
    "function queryitem() local n = 0 for o in m.urls():iterate() do "
    "  local x = o:url() n = n + #x:queryitem('utm_source') + #x:queryitem('U', false) end return n end\n"
    "function walk() local n = 0 for o in m.urls():iterate() do local x = o:url() local f = x:flags() "
    "  if x:ishttp() and x:hasauthority() then n = n + #x:host(true) + #(x:hostname() or '') end "
    "  if f.ANCHOR_PATH then n = n + #x:path(true) + select('#', x:pathsegments()) + #(x:pathsegment(-1) or "
    "'') end "
    "  if f.ANCHOR_QUERY then n = n + select('#', x:querykeys()) + #x:queryitem('c') end "
    "  n = n + #x + x:depth() end return n end\n";

void BM_UrlFlags200(benchmark::State &state) {
    run_over_urls(state, url_source, "flags");
}
BENCHMARK(BM_UrlFlags200)->Unit(benchmark::kMicrosecond);

void BM_UrlQueryItem200(benchmark::State &state) {
    run_over_urls(state, url_source, "queryitem");
}
BENCHMARK(BM_UrlQueryItem200)->Unit(benchmark::kMicrosecond);

void BM_UrlWalk200(benchmark::State &state) {
    run_over_urls(state, url_source, "walk");
}
BENCHMARK(BM_UrlWalk200)->Unit(benchmark::kMicrosecond);

}  // namespace
