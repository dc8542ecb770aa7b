#pragma once
// vqfile: a file taken out of the message (an attachment, an archive member), as a script sees it.
// - An object holds a pointer to a pinnix_file of the analysis, bound to the open message and refused
//   once it has ended. Nothing is changed; texts come back as xstring views or Lua string copies.
// - Child methods select the archive's direct members (direct true) or every file below it, skip
//   empty items and give nil (or an empty iterator) for a file that is not an archive. children keys
//   each child by its path, so of two children with one path the later one stays.
// - Iterators keep the item array and count of the call and their file object; each step checks that
//   object. child_name_gmatch keeps its compiled pattern in the iterator's state.
// - The component is a process-wide constant; lua_register_common_components puts it in its slot.

#include "analysis/pinnix_file.h"
#include "lua/lua_component.h"

extern const LuaObject<const pinnix_file *> lua_vqfile;
