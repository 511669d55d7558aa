/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * Loader test module: its reload, and its console command "testmod slow wait", wait until the
 * console command "testmod slow release" (or a generous deadline), so that a test can act while
 * one of them is running.
 */
#include "asterisk.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

extern "C" {
#include "asterisk/cli.h"
#include "asterisk/logger.h"
#include "asterisk/module.h"
#include "asterisk/utils.h"
}

namespace
{

// Holds a reload open until the console lets it go. reload_module clears the released flag and
// waits on the condition variable; the command handler, on another thread, sets the flag under the
// same mutex and signals. Each reload clears the flag first, so a release sent before it started
// does not count.
std::mutex release_mutex;
std::condition_variable release_signal;
bool released = false;

char *handle_release(ast_cli_entry *e, int cmd, ast_cli_args *a)
{
    switch (cmd) {
    case CLI_INIT:
        e->command = (char *)"testmod slow release";
        e->usage = "Usage: testmod slow release\n";
        return nullptr;
    case CLI_GENERATE:
        return nullptr;
    }
    (void)a;
    {
        std::lock_guard<std::mutex> guard(release_mutex);
        released = true;
    }
    release_signal.notify_all();
    return CLI_SUCCESS;
}

/* Wait for "testmod slow release"; \retval whether it came before the deadline. */
bool wait_for_release(const char *what)
{
    std::unique_lock<std::mutex> guard(release_mutex);
    released = false;
    ast_log(LOG_NOTICE, "test_mod_slow %s started\n", what);
    bool in_time =
        release_signal.wait_for(guard, std::chrono::seconds(30), [] { return released; });
    ast_log(LOG_NOTICE, "test_mod_slow %s finished\n", what);
    return in_time;
}

char *handle_wait(ast_cli_entry *e, int cmd, ast_cli_args *a)
{
    switch (cmd) {
    case CLI_INIT:
        e->command = (char *)"testmod slow wait";
        e->usage = "Usage: testmod slow wait\n";
        return nullptr;
    case CLI_GENERATE:
        return nullptr;
    }
    (void)a;
    return wait_for_release("wait") ? CLI_SUCCESS : CLI_FAILURE;
}

ast_cli_entry commands[] = {
    AST_CLI_DEFINE(handle_release, "Let the running reload or wait of test_mod_slow finish"),
    AST_CLI_DEFINE(handle_wait, "Wait until test_mod_slow is released"),
};

enum ast_module_load_result load_module(void)
{
    ast_cli_register_multiple(commands, ARRAY_LEN(commands));
    ast_log(LOG_NOTICE, "test_mod_slow loaded\n");
    return AST_MODULE_LOAD_SUCCESS;
}

int unload_module(void)
{
    ast_cli_unregister_multiple(commands, ARRAY_LEN(commands));
    ast_log(LOG_NOTICE, "test_mod_slow unloaded\n");
    return 0;
}

int reload_module(void)
{
    return wait_for_release("reload") ? 0 : -1;
}

} // namespace

AST_MODULE_INFO(ASTERISK_GPL_KEY, AST_MODFLAG_LOAD_ORDER, "Loader test: slow reload", load_module,
                unload_module, reload_module, AST_MODPRI_DEFAULT, AST_MODULE_SUPPORT_CORE);
