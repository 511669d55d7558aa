/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * Loader test module: its load reloads test_mod_basic and itself, its reload reloads
 * test_mod_basic again (a reload inside a reload on one thread), logging every result.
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
    int basic = ast_module_reload("test_mod_basic.so");
    int itself = ast_module_reload(AST_MODULE);
    ast_log(LOG_NOTICE, "test_mod_nested load: reload of 'test_mod_basic' gave %d, of itself %d\n",
            basic, itself);
    return AST_MODULE_LOAD_SUCCESS;
}

int unload_module(void)
{
    ast_log(LOG_NOTICE, "test_mod_nested unloaded\n");
    return 0;
}

int reload_module(void)
{
    int basic = ast_module_reload("test_mod_basic");
    ast_log(LOG_NOTICE, "test_mod_nested reload: reload of 'test_mod_basic' gave %d\n", basic);
    return 0;
}

} // namespace

AST_MODULE_INFO(ASTERISK_GPL_KEY, AST_MODFLAG_LOAD_ORDER, "Loader test: nested reloads",
                load_module, unload_module, reload_module, AST_MODPRI_DEFAULT,
                AST_MODULE_SUPPORT_CORE);
