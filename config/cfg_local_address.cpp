#include "config/cfg_local_address.h"

sockaddr_storage *cfg_invalid_address() {
    // Known by its address only; its family (AF_UNSPEC) is no address a connection could use.
    static sockaddr_storage mark{};
    return &mark;
}
