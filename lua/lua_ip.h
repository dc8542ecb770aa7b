#pragma once
// vqip and vqcidrv4: network addresses and IPv4 blocks as script values.
// - vqip holds a vq_ip by value (kind 0 none, 1 IPv4, 2 IPv6); vqcidrv4 a vq_ipv4_block by value.
//   Both are bound to nothing and own nothing.
// - Text that does not parse gives nil (with the parser's message where the method says so); only
//   malformed arguments raise.
// - The components are process-wide constants; lua_register_common_components puts them in their
//   slots.

#include "foundation/vq_ip.h"
#include "foundation/vq_ipv4.h"
#include "lua/lua_component.h"

extern const LuaObject<vq_ip> lua_vqip;
extern const LuaObject<vq_ipv4_block> lua_vqcidrv4;
