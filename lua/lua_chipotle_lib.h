#pragma once
// The chipotle-only script components: the content_category type and the cp library, registered as
// extra components of chipotle scripts (lua_chipotle_components), never as common ones.
// - What they need of the chipotle engine (the script's top-level category list and multiple flag,
//   the message's category hook, signatures, the script's domain-suffix set) comes through
//   LuaChipotleServices, installed once at start-up by the engine (tests install stand-ins). Without
//   services a script behaves as one outside any message: apply, remove, reset and cp.signature raise,
//   cp.parse_received gives nil, multiple answers false.
// - "Inside a message" means the script has an open message (LuaScript::message_generation).
// - Categories are owned by their objects: __gc frees the texts and the child list. Every registered
//   category is kept in the state's registry, so it lives as long as the state whatever the script
//   keeps; the engine's lists may hold their records until the state is closed, never after.
// - The services table must outlive every script; its functions run on the script's thread.

#include <cstdint>

#include "analysis/pinnix_analysis.h"
#include "analysis/pinnix_domain_suffix.h"
#include "lua/lua_component.h"
#include "lua/lua_script.h"

// The category hook's answer.
enum LuaCategoryReply : uint8_t {
    LUA_CATEGORY_CONTINUE = 0,   // done; categories remain applied
    LUA_CATEGORY_NONE_LEFT = 1,  // done; no category remains applied to the message
    LUA_CATEGORY_STOP = 2,       // stop the script (with a null stop token)
};

struct LuaChipotleServices {
    // Adds a top-level category to the script's list; false when memory runs out.
    bool (*register_category)(LuaScript *script, ContentCategory *category);
    // The multiple flag: the script's default outside a message, the message's value inside one.
    bool (*multiple)(LuaScript *script, bool in_message);
    void (*set_multiple)(LuaScript *script, bool in_message, bool value);
    LuaCategoryReply (*apply)(LuaScript *script, ContentCategory *category);
    LuaCategoryReply (*remove)(LuaScript *script, ContentCategory *category);
    LuaCategoryReply (*reset)(LuaScript *script);
    // Builds and reports the signature of a rule; capture is null when the script gave none. True
    // when the script must stop (raised with a null stop token).
    bool (*signature)(LuaScript *script, const vq_string *rule, const vq_string *capture);
    // The script's domain-suffix set; null when none is loaded.
    const pinnix_domain_suffix_set *(*domain_suffixes)(LuaScript *script);
};

// Installs the services (null removes them). Call at start-up, before the first chipotle script.
void lua_set_chipotle_services(const LuaChipotleServices *services);
const LuaChipotleServices *lua_chipotle_services();

// Version of the script interface that cp.version reports.
inline constexpr int LUA_CP_VERSION = 4;

extern const LuaObject<ContentCategory> lua_content_category;
extern const LuaLibrary lua_cp;
// content_category and cp, null-terminated: the extra components of chipotle scripts.
extern const LuaComponent *const lua_chipotle_components[];
