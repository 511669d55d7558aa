/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * The host's life cycle: start (directories, logger, libcurl's global state, the core's console
 * commands), start-up complete, and its two ends. A process that is the PBX (pbxhost) ends as the
 * PBX does: "core stop now" and the stop signals run the exit handlers and exit() with every
 * module loaded; a graceful stop unloads what it can first. The in-process host of tests stops
 * instead: every module unloaded newest first, then the rest released, and the process goes on.
 * A process may start and stop a host many times, one at a time: each test runs a fresh one.
 */
#include "asterisk.h"

#include "internal.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <strings.h>
#include <unistd.h>

#include <curl/curl.h>

extern "C" {
#include "asterisk/cli.h"
#include "asterisk/logger.h"
#include "asterisk/paths.h"
#include "asterisk/utils.h"
#include "pbx/host.h"
}

#ifndef PBX_VERSION
#error "PBX_VERSION (the project's version, a string literal) is defined by the build"
#endif

/* Start-up and shut-down of the core's other subsystems, defined in their own sources. */
namespace pbx
{
int cli_register_core_commands();         // cli.cpp
void cli_unregister_core_commands();      // cli.cpp
int message_register_commands();          // message.cpp
void message_unregister_commands();       // message.cpp
int module_start(const char *module_dir); // module.cpp
void module_stop();                       // module.cpp
void module_run_queued_reloads();         // module.cpp
} // namespace pbx

namespace
{

struct Host {
    std::mutex lock; // guards start and stop and the members below
    bool started = false;
    std::string config_dir; // what ast_config_AST_CONFIG_DIR points into
    std::string module_dir; // what ast_config_AST_MODULE_DIR points into
    std::string var_dir;    // what ast_config_AST_VAR_DIR points into
    /* Names given a debug level on the console, cleared at stop so the next host starts clean. */
    std::mutex debug_lock; // guards debug_names (a console command takes it during a stop)
    std::set<std::string> debug_names;
    std::atomic<bool> booted{false};
    std::atomic<pbx_host_stop_kind> stop_requested{PBX_STOP_NONE};
};

/* The handlers pbx_host_shutdown runs before exit(); a fixed table, so registering cannot fail
 * for want of memory. */
struct ExitHandlers {
    static constexpr int capacity = 16;
    std::mutex lock; // guards the members below
    void (*handlers[capacity])(void) = {};
    int count = 0;
};

ExitHandlers &exit_handlers()
{
    static auto *state = new ExitHandlers;
    return *state;
}

/* Never destroyed: a module may ask whether the host is booted while the process exits. */
Host &host()
{
    static auto *state = new Host;
    return *state;
}

/* The folder "var" beside configuration directory \a config_dir: ./etc gives ./var. */
std::string var_beside(const std::string &config_dir)
{
    std::filesystem::path config(config_dir);
    if (config.filename().empty()) {
        config = config.parent_path(); /* written with a final slash */
    }
    return (config.parent_path() / "var").string();
}

/* A debug level as typed: digits only; "off" is 0. \retval -1 when it is neither. */
int parse_level(const char *text)
{
    if (strcasecmp(text, "off") == 0) {
        return 0;
    }
    if (!*text || std::strspn(text, "0123456789") != std::strlen(text) || std::strlen(text) > 6) {
        return -1;
    }
    return std::atoi(text);
}

/* "core set debug N [NAME]" and "core set debug off [NAME]". */
char *handle_core_set_debug(ast_cli_entry *e, int cmd, ast_cli_args *a)
{
    switch (cmd) {
    case CLI_INIT:
        e->command = (char *)"core set debug";
        e->usage = "Usage: core set debug N [NAME]\n"
                   "       core set debug off [NAME]\n"
                   "       Sets the global debug level, or the level of NAME: a module name\n"
                   "       (with or without \".so\"), or a source file as the compiler names it\n"
                   "       (its __FILE__, matched exactly).\n";
        return nullptr;
    case CLI_GENERATE:
        return nullptr;
    }
    if (a->argc != e->args + 1 && a->argc != e->args + 2) {
        return CLI_SHOWUSAGE;
    }
    int level = parse_level(a->argv[e->args]);
    if (level < 0) {
        return CLI_SHOWUSAGE;
    }
    if (a->argc == e->args + 1) {
        pbx_debug_set(level);
        if (level) {
            ast_cli(a->fd, "Core debug is now %d\n", level);
        } else {
            ast_cli(a->fd, "Core debug is now off\n");
        }
        return CLI_SUCCESS;
    }
    const char *name = a->argv[e->args + 1];
    pbx_debug_set_module(name, level);
    {
        std::lock_guard<std::mutex> guard(host().debug_lock);
        host().debug_names.insert(name);
    }
    if (level) {
        ast_cli(a->fd, "Core debug is now %d for '%s'\n", level, name);
    } else {
        ast_cli(a->fd, "Core debug is now off for '%s'\n", name);
    }
    return CLI_SUCCESS;
}

/* The "core stop ..." commands: each asks the host to stop as it says; the host then stops. */
char *request_stop(ast_cli_entry *e, int cmd, ast_cli_args *a, const char *words, const char *usage,
                   pbx_host_stop_kind kind)
{
    switch (cmd) {
    case CLI_INIT:
        e->command = (char *)words;
        e->usage = usage;
        return nullptr;
    case CLI_GENERATE:
        return nullptr;
    }
    if (a->argc != e->args) {
        return CLI_SHOWUSAGE;
    }
    pbx_host_stop_kind none = PBX_STOP_NONE;
    host().stop_requested.compare_exchange_strong(none, kind); // the first request stands
    return CLI_SUCCESS;
}

char *handle_core_stop_now(ast_cli_entry *e, int cmd, ast_cli_args *a)
{
    return request_stop(e, cmd, a, "core stop now",
                        "Usage: core stop now\n"
                        "       Stops the host at once, without unloading any module: the host's\n"
                        "       exit handlers run and the process exits with the modules loaded.\n",
                        PBX_STOP_NOW);
}

char *handle_core_stop_gracefully(ast_cli_entry *e, int cmd, ast_cli_args *a)
{
    return request_stop(e, cmd, a, "core stop gracefully",
                        "Usage: core stop gracefully\n"
                        "       Unloads the modules, newest first, leaving loaded those still in\n"
                        "       use, then stops the host as 'core stop now' does.\n",
                        PBX_STOP_GRACEFULLY);
}

char *handle_core_stop_when_convenient(ast_cli_entry *e, int cmd, ast_cli_args *a)
{
    return request_stop(e, cmd, a, "core stop when convenient",
                        "Usage: core stop when convenient\n"
                        "       Stops the host as 'core stop gracefully' does: the modules are\n"
                        "       unloaded, newest first, except those still in use.\n",
                        PBX_STOP_WHEN_CONVENIENT);
}

char *handle_core_show_version(ast_cli_entry *e, int cmd, ast_cli_args *a)
{
    switch (cmd) {
    case CLI_INIT:
        e->command = (char *)"core show version";
        e->usage = "Usage: core show version\n"
                   "       Shows the version of the host.\n";
        return nullptr;
    case CLI_GENERATE:
        return nullptr;
    }
    if (a->argc != e->args) {
        return CLI_SHOWUSAGE;
    }
    ast_cli(a->fd, "%s\n", pbx_host_version());
    return CLI_SUCCESS;
}

ast_cli_entry host_cli_commands[] = {
    AST_CLI_DEFINE(handle_core_set_debug, "Set the debug level, globally or of one module"),
    AST_CLI_DEFINE(handle_core_show_version, "Show the version of the host"),
    AST_CLI_DEFINE(handle_core_stop_now, "Stop the host now, without unloading modules"),
    AST_CLI_DEFINE(handle_core_stop_gracefully, "Unload the modules, then stop the host"),
    AST_CLI_DEFINE(handle_core_stop_when_convenient, "Unload the modules, then stop the host"),
};

/* The host's own exit handler, last: what was logged is on disk, the log file closed. */
void close_outputs()
{
    pbx_logger_set_file(nullptr);
    std::fflush(stdout);
    std::fflush(stderr);
}

/* Undo what a start did, newest first; caller holds Host::lock. */
void stop_locked(Host &h)
{
    pbx::module_stop();
    ast_cli_unregister_multiple(host_cli_commands, ARRAY_LEN(host_cli_commands));
    pbx::message_unregister_commands();
    pbx::cli_unregister_core_commands();
    {
        std::lock_guard<std::mutex> debug_guard(h.debug_lock);
        for (const std::string &name : h.debug_names) {
            pbx_debug_set_module(name.c_str(), 0);
        }
        h.debug_names.clear();
    }
    pbx_debug_set(0);
    pbx_logger_set_file(nullptr);
    curl_global_cleanup();
    h.booted = false;
    h.started = false;
}

int start_locked(Host &h, const pbx_host_options *options)
{
    if (h.started) {
        ast_log(LOG_ERROR, "The host is already running\n");
        return -1;
    }
    h.config_dir = options && options->config_dir ? options->config_dir : "./etc";
    h.module_dir = options && options->module_dir ? options->module_dir : "./modules";
    ast_config_AST_CONFIG_DIR = h.config_dir.c_str();
    h.var_dir = options && options->var_dir ? options->var_dir : var_beside(h.config_dir);
    ast_config_AST_MODULE_DIR = h.module_dir.c_str();
    ast_config_AST_VAR_DIR = h.var_dir.c_str();
    pbx_logger_set_stderr(options ? options->log_to_stderr : 1);
    const char *log_file = options ? options->log_file : nullptr;
    if (pbx_logger_set_file(log_file) != 0) {
        ast_log(LOG_ERROR, "Unable to open log file '%s': %s\n", log_file, std::strerror(errno));
        return -1;
    }
    pbx_debug_set(options ? options->debug_level : 0);
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        ast_log(LOG_ERROR, "Unable to initialise libcurl\n");
        pbx_logger_set_file(nullptr);
        return -1;
    }
    h.booted = false;
    h.stop_requested = PBX_STOP_NONE;
    h.started = true;
    if (pbx::cli_register_core_commands() || pbx::message_register_commands() ||
        __ast_cli_register_multiple(host_cli_commands, ARRAY_LEN(host_cli_commands), nullptr) ||
        pbx::module_start(h.module_dir.c_str())) {
        ast_log(LOG_ERROR, "Unable to register the core's console commands\n");
        stop_locked(h);
        return -1;
    }
    return 0;
}

} // namespace

extern "C" {

int pbx_host_start(const struct pbx_host_options *options)
{
    Host &h = host();
    std::lock_guard<std::mutex> guard(h.lock);
    try {
        return start_locked(h, options);
    } catch (const std::bad_alloc &) {
        if (h.started) {
            stop_locked(h);
        }
        return -1;
    }
}

void pbx_host_stop(void)
{
    Host &h = host();
    std::lock_guard<std::mutex> guard(h.lock);
    if (h.started) {
        stop_locked(h);
    }
}

void pbx_host_startup_complete(void)
{
    host().booted = true;
    pbx::module_run_queued_reloads();
}

int pbx_host_fully_booted(void)
{
    return host().booted ? 1 : 0;
}

enum pbx_host_stop_kind pbx_host_stop_requested(void)
{
    return host().stop_requested.load();
}

void pbx_host_shutdown(enum pbx_host_stop_kind how, int status)
{
    static std::atomic<bool> ending{false};
    if (ending.exchange(true)) {
        // Another thread is ending the process; this one waits for the end.
        for (;;) {
            pause();
        }
    }
    if (how == PBX_STOP_GRACEFULLY || how == PBX_STOP_WHEN_CONVENIENT) {
        pbx_modules_unload_gracefully();
    }
    ExitHandlers &table = exit_handlers();
    void (*handlers[ExitHandlers::capacity])(void);
    int count = 0;
    {
        std::lock_guard<std::mutex> guard(table.lock);
        count = table.count;
        std::copy(table.handlers, table.handlers + count, handlers);
    }
    while (count > 0) {
        handlers[--count]();
    }
    close_outputs();
    std::exit(status);
}

int pbx_host_at_exit(void (*handler)(void))
{
    ExitHandlers &table = exit_handlers();
    std::lock_guard<std::mutex> guard(table.lock);
    if (!handler || table.count >= ExitHandlers::capacity) {
        return -1;
    }
    table.handlers[table.count++] = handler;
    return 0;
}

const char *pbx_host_version(void)
{
    return "pbxhost " PBX_VERSION;
}

} // extern "C"
