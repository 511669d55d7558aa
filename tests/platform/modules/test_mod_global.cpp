/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * Loader test module: asks for global symbols and has no reload.
 */
extern "C" {
#include "asterisk.h"

#include "asterisk/logger.h"
#include "asterisk/module.h"
}

namespace
{

enum ast_module_load_result load_module(void)
{
    ast_log(LOG_NOTICE, "test_mod_global loaded\n");
    return AST_MODULE_LOAD_SUCCESS;
}

int unload_module(void)
{
    ast_log(LOG_NOTICE, "test_mod_global unloaded\n");
    return 0;
}

} // namespace

/* Modules opened after this one (and dlsym on the global scope) see this symbol. */
extern "C" __attribute__((visibility("default"))) int pbx_test_global_marker(void)
{
    return 1;
}

AST_MODULE_INFO(ASTERISK_GPL_KEY,
                (enum ast_module_flags)(AST_MODFLAG_GLOBAL_SYMBOLS | AST_MODFLAG_LOAD_ORDER),
                "Loader test: global symbols", load_module, unload_module, nullptr,
                AST_MODPRI_DEFAULT, AST_MODULE_SUPPORT_CORE);
