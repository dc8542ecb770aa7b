/*
 * Reads the loader record's init_finished flag, taking no lock around it.
 */
#include "updates/hs_loader.h"

bool hs_loader_init_finished() {
    return hs_loader_get()->init_finished;
}
