/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * Loader test module: shows how the host ended. Its load starts a worker thread and registers a
 * console command, its unload undoes both; the destructor of a static object logs whether unload
 * ran, whether the loader still lists the module and whether the worker still runs, and removes
 * the command if unload did not. A library's static destructors run when it is closed after its
 * unload, or when the process exits with it loaded.
 */
#include "asterisk.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

extern "C" {
#include "asterisk/cli.h"
#include "asterisk/logger.h"
#include "asterisk/module.h"
}

namespace
{

/* Allocated at load and freed at unload only: after an exit without unload it stays. */
struct Worker {
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    std::thread thread;
};

Worker *worker = nullptr;
std::atomic<bool> worker_running{false};
std::atomic<bool> unload_ran{false};

void work(Worker *self)
{
    std::unique_lock<std::mutex> guard(self->mutex);
    self->wake.wait(guard, [self] { return self->stop; });
    worker_running = false;
}

char *handle_running(ast_cli_entry *e, int cmd, ast_cli_args *a)
{
    switch (cmd) {
    case CLI_INIT:
        e->command = (char *)"testmod exit running";
        e->usage = "Usage: testmod exit running\n";
        return nullptr;
    case CLI_GENERATE:
        return nullptr;
    }
    ast_cli(a->fd, "worker running: %s\n", worker_running ? "yes" : "no");
    return CLI_SUCCESS;
}

ast_cli_entry commands[] = {
    AST_CLI_DEFINE(handle_running, "Tell whether the worker of test_mod_exit runs"),
};

void report_destruction()
{
    ast_log(LOG_NOTICE,
            "test_mod_exit destroyed: unload ran: %s, still loaded: %s, worker running: %s\n",
            unload_ran ? "yes" : "no", ast_module_check(AST_MODULE) ? "yes" : "no",
            worker_running ? "yes" : "no");
    if (!unload_ran) {
        // As a module whose registration a static object owns: gone with the library.
        ast_cli_unregister_multiple(commands, 1);
    }
}

struct Recorder {
    ~Recorder()
    {
        report_destruction();
    }
};

Recorder recorder;

enum ast_module_load_result load_module(void)
{
    worker = new Worker;
    worker_running = true;
    worker->thread = std::thread(work, worker);
    ast_cli_register_multiple(commands, 1);
    ast_log(LOG_NOTICE, "test_mod_exit loaded\n");
    return AST_MODULE_LOAD_SUCCESS;
}

int unload_module(void)
{
    ast_cli_unregister_multiple(commands, 1);
    {
        std::lock_guard<std::mutex> guard(worker->mutex);
        worker->stop = true;
    }
    worker->wake.notify_all();
    worker->thread.join();
    delete worker;
    worker = nullptr;
    unload_ran = true;
    ast_log(LOG_NOTICE, "test_mod_exit unloaded\n");
    return 0;
}

} // namespace

AST_MODULE_INFO(ASTERISK_GPL_KEY, AST_MODFLAG_LOAD_ORDER, "Loader test: how the host ended",
                load_module, unload_module, nullptr, AST_MODPRI_DEFAULT, AST_MODULE_SUPPORT_CORE);
