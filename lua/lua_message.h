#pragma once
// The message object types: read-only views of the records of the analysis being run.
// - vqheader, vqheaders, vqmimepart, vqentity, vqobject and vqanalysis hold a pointer to a record the
//   analysis owns; vqsequence and vqobjectset hold a copy of the small {name/items, count} record whose
//   arrays the analysis owns. Every object is bound to the open message and refused once it has ended.
// - Text comes back as xstring views bound to the same message; nothing is copied unless a method
//   returns a Lua string.
// - Iterators keep their array and count from the call and the object they came from; each step checks
//   that object, so an iterator kept past its message raises the stale-object error.
// - The components are process-wide constants; lua_register_common_components puts them in their slots.

#include "analysis/pinnix_analysis.h"
#include "analysis/pinnix_header.h"
#include "analysis/pinnix_mime_tree.h"
#include "lua/lua_component.h"

extern const LuaObject<const pinnix_header *> lua_vqheader;
extern const LuaObject<const pinnix_header_array *> lua_vqheaders;
extern const LuaObject<const pinnix_mime_part *> lua_vqmimepart;
extern const LuaObject<const pinnix_entity *> lua_vqentity;
extern const LuaObject<const pinnix_object *> lua_vqobject;
extern const LuaObject<pinnix_object_sequence> lua_vqsequence;
extern const LuaObject<pinnix_object_sequence_array> lua_vqobjectset;
extern const LuaObject<const pinnix_analysis *> lua_vqanalysis;
