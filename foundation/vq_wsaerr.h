#pragma once
// Texts of Windows Sockets error codes, as the configuration and update code report them.
// The texts are constant and static; thread-safe.

#include <cstdint>

// The text for code, or "Unknown Error" for a code not in the table.
const char *vq_wsa_strerror(int32_t code);
