/*
 * Installs the hooks of the script components and engines in one fixed sequence and folds the
 * outcomes into a single result. Each call stands to the left of "&& ok", so it runs even after an
 * earlier one failed. Writing ok first would skip every install after the first failure.
 */
#include "engines/engines_startup.h"

#include "analysis/flexproc/flexproc_runtime.h"
#include "analysis/pinnix_chipotle_hooks.h"
#include "analysis/pinnix_registry.h"
#include "engines/catalog/catalog.h"
#include "engines/chipotle/chipotle.h"
#include "engines/cunning/cunning_run.h"
#include "engines/eastbaysig/eastbaysig_run.h"
#include "engines/engines_run.h"
#include "engines/flexparse/flexparse_script.h"
#include "engines/mishmash/mishmash_run.h"
#include "engines/relish/relish_hooks.h"
#include "lua/lua_common.h"
#include "engines/splash/splash.h"
#include "engines/whiplash/whiplash.h"
#include "engines/ultra/ultra_run.h"

bool engines_install_all() {
    // the script components first: runtimes compile their built-in scripts as the instance is made
    bool ok = lua_register_common_components();
    ok = flexproc_runtime_install() && ok;
    ok = engines_register_flexparse() && ok;
    ok = engines_register_catalog() && ok;
    ok = engines_register_run() && ok;
    // Chipotle is entered in two steps: its run record here, its own registration at the end of
    // the list.
    ok = pinnix_run_record_install(PINNIX_ENGINE_CHIPOTLE, &pinnix_chipotle_run_hooks) && ok;
    ok = engines_register_relish() && ok;
    ok = engines_register_cunning() && ok;
    ok = engines_register_eastbaysig() && ok;
    ok = engines_register_whiplash() && ok;
    ok = engines_register_splash() && ok;
    ok = engines_register_mishmash() && ok;
    ok = engines_register_ultra() && ok;
    ok = engines_register_chipotle() && ok;
    // False says that at least one install failed, not which; those that succeeded stay in place.
    return ok;
}
