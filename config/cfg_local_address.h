#pragma once
// The invalid-address mark of "local address for m-u conns": one static address, never freed,
// that a generation holds when the configuration file gave a malformed address. Connections
// then refuse to start until a valid address is committed.

#include <sys/socket.h>

sockaddr_storage *cfg_invalid_address();
