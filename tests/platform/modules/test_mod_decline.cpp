/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * Loader test module: declines to load.
 */
extern "C" {
#include "asterisk.h"

#include "asterisk/logger.h"
#include "asterisk/module.h"
}

namespace
{

// Logs that its load was called and then answers AST_MODULE_LOAD_DECLINE, so the log shows that
// the loader got as far as asking; the unload function logs a line of its own.
enum ast_module_load_result load_module(void)
{
    ast_log(LOG_NOTICE, "test_mod_decline load called\n");
    return AST_MODULE_LOAD_DECLINE;
}

int unload_module(void)
{
    ast_log(LOG_NOTICE, "test_mod_decline unloaded\n");
    return 0;
}

} // namespace

AST_MODULE_INFO(ASTERISK_GPL_KEY, AST_MODFLAG_LOAD_ORDER, "Loader test: declines", load_module,
                unload_module, nullptr, AST_MODPRI_DEFAULT, AST_MODULE_SUPPORT_CORE);
