/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * Loader test module: declares a load priority without AST_MODFLAG_LOAD_ORDER, so the loader
 * must ignore it and start the module at AST_MODPRI_DEFAULT.
 */
#include "asterisk.h"

extern "C" {
#include "asterisk/logger.h"
#include "asterisk/module.h"
}

namespace
{

enum ast_module_load_result load_module(void)
{
    ast_log(LOG_NOTICE, "test_mod_unordered loaded\n");
    return AST_MODULE_LOAD_SUCCESS;
}

int unload_module(void)
{
    ast_log(LOG_NOTICE, "test_mod_unordered unloaded\n");
    return 0;
}

} // namespace

AST_MODULE_INFO(ASTERISK_GPL_KEY, AST_MODFLAG_DEFAULT, "Loader test: no load order", load_module,
                unload_module, nullptr, AST_MODPRI_REALTIME_DEPEND, AST_MODULE_SUPPORT_CORE);
