#pragma once
// Start-up registration of the common script components (the ones every script state registers).
// - Call once at start-up, before the first script state is made (the flexparse runtime compiles its
//   built-in script when the engine instance is created). Calling it again changes nothing.
// - Returns false when a slot refused its component.

bool lua_register_common_components();
