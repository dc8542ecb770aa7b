// libFuzzer target: the vqurl methods a rule script calls, over hostile URLs. The first byte picks
// how the rest becomes URLs (parsed on its own, extracted from plain text or from HTML with nested
// URLs); a script then calls every method of each URL with a spread of arguments, including
// path-segment indices around both ends and query keys taken from the URL itself. No method may
// raise (beyond the argument errors the driver provokes on purpose), crash or read outside the URL.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "analysis/url_extract.h"
#include "lua/lua_component.h"
#include "lua/lua_ip.h"
#include "lua/lua_script.h"
#include "lua/lua_url.h"
#include "lua/lua_xstring.h"

namespace {

struct Found {
    std::vector<url_match> matches;
    std::vector<url_scratch_block *> blocks;
};

uint32_t keep(const url_match *, const url_found_context *context, void *user) {
    Found *f = static_cast<Found *>(user);
    if (f->matches.size() >= 32) return URL_FOUND_STOP;
    url_match &m = f->matches.emplace_back();
    url_scratch_block *block = nullptr;
    url_match_take(context, &m, &block);
    f->blocks.push_back(block);
    return URL_FOUND_CONTINUE;
}

Found *g_found = nullptr;

// z.urls(): every URL of the input as vqurl objects, in an array.
int z_urls(lua_State *L) {
    lua_createtable(L, static_cast<int>(g_found->matches.size()), 0);
    for (size_t i = 0; i < g_found->matches.size(); ++i) {
        lua_vqurl.push(L, &g_found->matches[i]);
        lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
    }
    return 1;
}

const luaL_Reg z_functions[] = {{"urls", z_urls}, {nullptr, nullptr}};
const LuaLibrary z_library("z", z_functions);
const LuaComponent *const components[] = {&lua_xstring, &lua_vqip, &lua_vqurl, &z_library, nullptr};

const char k_driver[] = R"(
local function all(x)
  local n = #x + #tostring(x) + x:depth()
  for k, v in pairs(x:flags()) do if v ~= true then error('flag value') end n = n + #k end
  local b = x:base() if b then n = n + #b end
  n = n + #x:source() + #x:content()
  local s = x:scheme() if s then n = n + #s end
  x:ishttp() x:isrecursive() x:issplit()
  x:hasauthority() x:haspath() x:hasquery() x:hasfragment() x:hasuserinfo() x:hasport()
  x:host() x:host(true) x:hostisip() x:hostname()
  local ip = x:hostip() if ip then n = n + #tostring(ip) end
  x:hostip(true) x:port() x:port(true) x:userinfo() x:username() x:password()
  x:path() x:path(true) x:pathisrelative() x:pathisstacked()
  n = n + select('#', x:pathsegments()) + select('#', x:pathsegments(true))
  for i = -4, 4 do x:pathsegment(i) x:pathsegment(i, true) end
  x:query()
  local keys = {x:querykeys()}
  for i = 1, math.min(#keys, 8) do
    x:queryitem(keys[i]) x:queryitem(keys[i], false) x:queryitem(keys[i], true, false)
    x:queryitem(keys[i], false, false)
  end
  x:queryitem(1) x:queryitem('')
  if pcall(x.queryitem, x, x:source()) then error('xstring key accepted') end
  x:fragment()
  return n
end
function f()
  local n = 0
  for _, x in ipairs(z.urls()) do n = n + all(x) end
  return n
end
)";

// Only an error the driver did not catch reaches here, and the input is then a finding.
void print_error(const LuaErrorText *e, void *) {
    fprintf(stderr, "lua_url_fuzz: %s\n", e->text != nullptr ? e->text : "(no text)");
}

void ignore_budget(const LuaBudgetReport *, uint32_t, void *) {}
const LuaRunHooks k_hooks = {print_error, ignore_budget};

int call_f(LuaScript *s, lua_State *, void *) {
    if (s->find_function("f") == nullptr) return LUA_SCRIPT_FAILED;
    return s->call(0, 0, &k_hooks, nullptr, nullptr, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    uint8_t mode = data[0] % 3;
    // An exact-size copy, so reads past the text are caught.
    size_t n = size - 1;
    char *text = static_cast<char *>(malloc(n != 0 ? n : 1));
    if (text == nullptr) return 0;
    if (n != 0) memcpy(text, data + 1, n);

    Found found;
    if (mode == 0) {
        url_match &m = found.matches.emplace_back();
        url_scratch_block *block = nullptr;
        vq_string s{text, n};
        if (!url_match_parse(&s, &m, &block)) abort();  // small inputs never exhaust memory
        found.blocks.push_back(block);
    } else {
        int r = url_extract(text, n, mode == 2 ? URL_EXTRACT_HTML : URL_EXTRACT_TEXT, 3,
                            (data[0] & 0x80) != 0, keep, &found);
        if (r != URL_EXTRACT_DONE && r != URL_EXTRACT_STOPPED) abort();
    }

    // Compiled once; a worker script runs the kept bytecode, as chipotle's per-thread scripts do.
    static LuaScript *script = [] {
        vq_string source{k_driver, sizeof k_driver - 1};
        vq_bytebuf out{};
        {
            LuaScript compiler("FUZ", components, 0, false);
            if (!compiler.compile(&source, &k_hooks, nullptr, nullptr, &out)) abort();
        }
        LuaScript *s = new LuaScript("FUZ", components, 0, false);
        if (!s->load_kept(out.data, out.len)) abort();
        vq_buffer_release(&out);
        return s;
    }();
    g_found = &found;
    if (!script->begin_message(nullptr, nullptr)) abort();
    int code = script->protect(call_f, nullptr, &k_hooks, nullptr);
    script->end_message();
    g_found = nullptr;
    if (code != LUA_SCRIPT_OK) abort();

    for (url_scratch_block *b : found.blocks) url_scratch_block_free(b);
    free(text);
    return 0;
}
