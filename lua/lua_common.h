#pragma once
// Start-up registration of the common script components (the ones every script state registers):
// xstring, vqip, vqcidrv4, the message object types (the envelope, headers, MIME parts, entities,
// objects, sequences, files, URLs, the analysis, signatures, the signature index, e-mail
// addresses), dbg, environment, xstream and regex.
// - Call once at start-up, before the first script state is made (the flexparse runtime compiles its
//   built-in script when the engine instance is created). Calling it again changes nothing.
// - Returns false when a slot refused its component.
// - The chipotle-only components (lua_chipotle_lib.h) are not common: chipotle scripts add them.

bool lua_register_common_components();
