#pragma once
// vqsignature, vqsigindex and vqemailaddress: the signatures found so far, the queryable set of them,
// and parsed e-mail addresses.
// - vqsignature and vqsigindex point into the analysis and are bound to its message. Every query of
//   vqsigindex skips error signatures. A script's engine number is never narrowed: negative raises,
//   above 2^32 - 1 finds nothing.
// - vqemailaddress points to an email_address. Records made by parse are script-owned: entered in the
//   process-wide owned-record set and freed exactly once by the collector. Records handed out by
//   other objects belong to the analysis, are bound to its message and are never freed here. A record
//   parsed from a Lua string keeps the string in its user value; one parsed from an xstring inherits
//   that view's binding. Views of a script-owned record keep the address object alive.
// - The components are process-wide constants; lua_register_common_components puts them in their slots.

#include "analysis/email_address.h"
#include "analysis/pinnix_analysis.h"
#include "analysis/pinnix_index.h"
#include "lua/lua_component.h"

extern const LuaObject<const pinnix_signature *> lua_vqsignature;
extern const LuaObject<const pinnix_analysis_scope *> lua_vqsigindex;
extern const LuaObject<email_address *> lua_vqemailaddress;
