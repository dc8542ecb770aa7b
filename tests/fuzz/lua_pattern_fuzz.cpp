// libFuzzer target: Lua patterns over hostile subjects, straight through PatternMatcher and through
// the xstring pattern methods, and the same subject read by an xstream and searched by a regex made
// from the pattern. Input: one option byte (low 7 bits: pattern length; high bit: search from a
// later offset), the pattern, then the subject.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lua/lua_component.h"
#include "lua/lua_pattern.h"
#include "lua/lua_regex.h"
#include "lua/lua_xstream.h"
#include "lua/lua_xstring.h"

namespace {

// Upvalue-free driver run protected: xstring.luafind, luamatch and luagmatch over (subject, pattern).
int run_methods(lua_State *L) {
    const char *methods[] = {"luafind", "luamatch"};
    for (const char *name : methods) {
        lua_getglobal(L, "xstring");
        lua_getfield(L, -1, name);
        lua_getfield(L, -2, "new");
        lua_pushvalue(L, 1);
        lua_call(L, 1, 1);
        lua_pushvalue(L, 2);
        lua_pushvalue(L, 3);
        lua_call(L, 3, LUA_MULTRET);
        lua_settop(L, 3);
    }
    lua_getglobal(L, "xstring");
    lua_getfield(L, -1, "luagmatch");
    lua_getfield(L, -2, "new");
    lua_pushvalue(L, 1);
    lua_call(L, 1, 1);
    lua_pushvalue(L, 2);
    lua_pushvalue(L, 3);
    lua_call(L, 3, 1);
    int iterator = lua_gettop(L);
    for (int i = 0; i < 16; ++i) {
        lua_pushvalue(L, iterator);
        lua_call(L, 0, LUA_MULTRET);
        bool done = lua_gettop(L) == iterator || lua_isnil(L, iterator + 1);
        lua_settop(L, iterator);
        if (done) break;
    }
    return 0;
}

// Arguments: subject, pattern, init. Every step is bounded; malformed patterns are caught.
const char stream_driver[] = R"(
local s, p, init = ...
local x = xstring.new(s)
local st = xstream.new(x, #p % 2 == 1)
for i = 1, 64 do
  if st:done() then break end
  local op = (i + #p) % 9
  local ok = pcall(function()
    if op == 0 then st:scan_line()
    elseif op == 1 then st:scan_number()
    elseif op == 2 then st:skip_whitespace()
    elseif op == 3 then st:scan_pattern(p)
    elseif op == 4 then st:rewind_line() st:discard(1, true)
    elseif op == 5 then st:scan_class('alpha', 'digit', i % 2 == 0)
    elseif op == 6 then st:scan_delimiter(';: ')
    elseif op == 7 then st:u16le() st:byte()
    else st:chunk(3, true) end
  end)
  if not ok then st:discard(1, true) end
end
local ok, r = pcall(regex.compile, p)
if ok then
  r:check(x, init) r:find(s, init) r:match(x, init)
  local it = r:gmatch(x, init)
  for i = 1, 16 do if it() == nil then break end end
  st:reset() st:scan_regex(r) st:position(init, true) st:scan_regex(r, true)
end
)";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    size_t pattern_len = data[0] & 0x7F;
    bool later = (data[0] & 0x80) != 0;
    ++data;
    --size;
    if (pattern_len > size) pattern_len = size;
    const std::string pattern(reinterpret_cast<const char *>(data), pattern_len);
    // the subject in a buffer of its own size, so a read past its end is caught
    size_t subject_len = size - pattern_len;
    char *subject = static_cast<char *>(malloc(subject_len != 0 ? subject_len : 1));
    if (subject_len != 0) memcpy(subject, data + pattern_len, subject_len);
    const size_t offset = later && subject_len != 0 ? subject_len / 2 : 0;

    lua_State *L = luaL_newstate();
    if (L == nullptr) {
        free(subject);
        return 0;
    }
    PatternMatcher m;
    m.init(pattern.c_str(), vq_string{subject, subject_len}, luabind_text_kind{});
    if (m.find(offset)) {
        vq_string w = m.whole_match();
        if (w.data < subject || w.data + w.len > subject + subject_len) abort();
        m.push_captures(L);
    }
    if (m.match_at(offset)) m.push_captures(L);
    m.set_cursor(offset);
    for (int i = 0; i < 16 && m.next(); ++i) {
        if (m.level > PATTERN_MAX_CAPTURES) abort();
        m.push_captures(L);
        lua_settop(L, 0);
    }
    // the same pattern by length, 0 bytes included
    m.init_pattern(vq_string{pattern.data(), pattern.size()});
    m.set_subject(vq_string{subject, subject_len});
    m.find(0);

    luaL_openlibs(L);
    luabind_register(L, &lua_xstring);
    luabind_register(L, &lua_regex);
    luabind_register(L, &lua_xstream);
    lua_pushcfunction(L, run_methods);
    lua_pushlstring(L, subject, subject_len);
    lua_pushlstring(L, pattern.data(), pattern.size());
    lua_pushinteger(L, static_cast<lua_Integer>(offset) + 1);
    // an empty pattern raises; nothing else may
    if (lua_pcall(L, 3, 0, 0) != LUA_OK && pattern.c_str()[0] != '\0') abort();
    lua_settop(L, 0);
    if (luaL_loadstring(L, stream_driver) != LUA_OK) abort();
    lua_pushlstring(L, subject, subject_len);
    lua_pushlstring(L, pattern.data(), pattern.size());
    lua_pushinteger(L, static_cast<lua_Integer>(offset) + 1);
    if (lua_pcall(L, 3, 0, 0) != LUA_OK) abort();
    lua_close(L);
    free(subject);
    return 0;
}
