/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * Loader test module: starts early (AST_MODPRI_REALTIME_DRIVER, as the trunk module does), and
 * can hold a reference on test_mod_basic until it is unloaded itself, so that a graceful stop
 * finds test_mod_basic in use until this module has gone.
 */
#include "asterisk.h"

#include <atomic>

extern "C" {
#include "asterisk/cli.h"
#include "asterisk/logger.h"
#include "asterisk/module.h"
}

namespace
{

std::atomic<bool> holding{false};

/* test_mod_basic takes and drops references on itself through its own console commands. */
void hold_basic(bool hold)
{
    ast_cli_command(-1, hold ? "testmod basic ref" : "testmod basic unref");
}

char *handle_hold(ast_cli_entry *e, int cmd, ast_cli_args *a)
{
    switch (cmd) {
    case CLI_INIT:
        e->command = (char *)"testmod early hold";
        e->usage = "Usage: testmod early hold\n"
                   "       Holds a reference on test_mod_basic until test_mod_early unloads.\n";
        return nullptr;
    case CLI_GENERATE:
        return nullptr;
    }
    (void)a;
    if (!holding.exchange(true)) {
        hold_basic(true);
    }
    return CLI_SUCCESS;
}

ast_cli_entry commands[] = {
    AST_CLI_DEFINE(handle_hold, "Hold a reference on test_mod_basic"),
};

enum ast_module_load_result load_module(void)
{
    holding = false;
    ast_cli_register_multiple(commands, 1);
    ast_log(LOG_NOTICE, "test_mod_early loaded\n");
    return AST_MODULE_LOAD_SUCCESS;
}

int unload_module(void)
{
    ast_cli_unregister_multiple(commands, 1);
    if (holding.exchange(false)) {
        hold_basic(false);
    }
    ast_log(LOG_NOTICE, "test_mod_early unloaded\n");
    return 0;
}

} // namespace

AST_MODULE_INFO(ASTERISK_GPL_KEY, AST_MODFLAG_LOAD_ORDER, "Loader test: starts early", load_module,
                unload_module, nullptr, AST_MODPRI_REALTIME_DRIVER, AST_MODULE_SUPPORT_CORE);
