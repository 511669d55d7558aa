/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * Loader test module: loads, reloads and unloads, logging each, and offers console commands that
 * take and drop references on itself and make its next reloads fail.
 */
#include "asterisk.h"

#include <atomic>
#include <cstring>

extern "C" {
#include "asterisk/cli.h"
#include "asterisk/logger.h"
#include "asterisk/module.h"
}

namespace
{

// Gives loader tests a module whose use count and reload result can be steered from the console.
// Loading registers the three commands and unloading takes them away again. The reload-fails
// command writes one atomic flag, which reload_module reads to choose its return value, while the
// ref and unref commands work on the module's own use count.
std::atomic<bool> reload_fails{false};

char *handle_ref(ast_cli_entry *e, int cmd, ast_cli_args *a)
{
    switch (cmd) {
    case CLI_INIT:
        e->command = (char *)"testmod basic ref";
        e->usage = "Usage: testmod basic ref\n";
        return nullptr;
    case CLI_GENERATE:
        return nullptr;
    }
    (void)a;
    // Nothing here gives the reference back: two runs of ref need two runs of unref.
    ast_module_ref(AST_MODULE_SELF);
    return CLI_SUCCESS;
}

char *handle_unref(ast_cli_entry *e, int cmd, ast_cli_args *a)
{
    switch (cmd) {
    case CLI_INIT:
        e->command = (char *)"testmod basic unref";
        e->usage = "Usage: testmod basic unref\n";
        return nullptr;
    case CLI_GENERATE:
        return nullptr;
    }
    (void)a;
    ast_module_unref(AST_MODULE_SELF);
    return CLI_SUCCESS;
}

char *handle_reload_fails(ast_cli_entry *e, int cmd, ast_cli_args *a)
{
    switch (cmd) {
    case CLI_INIT:
        e->command = (char *)"testmod basic reload-fails";
        e->usage = "Usage: testmod basic reload-fails yes|no\n";
        return nullptr;
    case CLI_GENERATE:
        return nullptr;
    }
    // The command's own words count too, so "testmod basic reload-fails yes" has argc 4 and its
    // answer in argv[3].
    if (a->argc != 4) {
        return CLI_SHOWUSAGE;
    }
    // Only the exact word "yes" sets the flag; "no", "YES" or any other word clears it.
    reload_fails = std::strcmp(a->argv[3], "yes") == 0;
    return CLI_SUCCESS;
}

ast_cli_entry commands[] = {
    AST_CLI_DEFINE(handle_ref, "Take a reference on test_mod_basic"),
    AST_CLI_DEFINE(handle_unref, "Drop a reference on test_mod_basic"),
    AST_CLI_DEFINE(handle_reload_fails, "Make the reloads of test_mod_basic fail"),
};

enum ast_module_load_result load_module(void)
{
    // A static keeps its value if the library stays mapped after an unload, so each load sets it
    // afresh.
    reload_fails = false;
    ast_cli_register_multiple(commands, 3);
    ast_log(LOG_NOTICE, "test_mod_basic loaded\n");
    ast_debug(1, "test_mod_basic loaded at debug level 1\n");
    return AST_MODULE_LOAD_SUCCESS;
}

int unload_module(void)
{
    ast_cli_unregister_multiple(commands, 3);
    ast_log(LOG_NOTICE, "test_mod_basic unloaded\n");
    return 0;
}

int reload_module(void)
{
    ast_log(LOG_NOTICE, "test_mod_basic reloaded\n");
    // The notice above is logged before the flag is read, so a reload made to fail logs the same
    // line.
    return reload_fails ? -1 : 0;
}

} // namespace

/* Found through the global scope only if the loader opened this module with global symbols. */
extern "C" __attribute__((visibility("default"))) int pbx_test_basic_marker(void)
{
    return 1;
}

AST_MODULE_INFO(ASTERISK_GPL_KEY, AST_MODFLAG_LOAD_ORDER, "Loader test: basic module", load_module,
                unload_module, reload_module, AST_MODPRI_DEFAULT, AST_MODULE_SUPPORT_CORE);
