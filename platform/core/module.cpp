/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * The module loader: opens NAME.so from the module directory, takes the module information its
 * library registers while it is being opened, runs load, unload and reload, keeps use counts and
 * the start order, and queues the reloads asked for before start-up is complete.
 *
 * Opening and starting are two steps, as on the PBX: start-up opens every module of modules.conf
 * first and then starts them by load priority, so the order of the file decides only between
 * modules of one priority. A graceful stop unloads in reverse start order and leaves loaded what
 * is still in use; the in-process host's stop unloads everything.
 *
 * Locking: one load, unload or reload runs at a time (a recursive lock, so a module's load may
 * reload another module on the same thread); a second recursive lock is held for the whole of a
 * reload, so a reload asked for by another thread meanwhile is answered "in progress" at once.
 * Module code is never called with the lock that guards the module list held.
 */
#include "asterisk.h"

#include "internal.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <strings.h>
#include <vector>

extern "C" {
#include "asterisk/cli.h"
#include "asterisk/config.h"
#include "asterisk/logger.h"
#include "asterisk/module.h"
#include "asterisk/utils.h"
#include "pbx/host.h"
}

/* A module the loader opened. Owned by the loader; freed when the module is unloaded. */
struct ast_module {
    ast_module_info *info = nullptr; // inside the module's library
    std::string name;                // the name it is known by (its AST_MODULE)
    std::string file;                // the name it was opened by, without ".so"
    void *library = nullptr;
    std::atomic<int> use_count{0};
    std::atomic<bool> running{false}; // its load succeeded and its unload has not begun
    bool started = false;             // its load has been called; guarded by Loader::busy
};

namespace pbx
{
size_t cli_unregister_module(const ast_module *module); // cli.cpp
}

namespace
{

struct Loader {
    std::recursive_mutex busy;      // one load, unload or reload at a time
    std::recursive_mutex reloading; // held for the whole of a reload
    std::mutex lock;                // guards everything below
    bool started = false;
    std::string module_dir;
    /* In start order, a module being started included; modules opened and not yet started
     * come before them until they start (start-up opens all of them first). */
    std::vector<ast_module *> modules;
    /* Module information registered by a library and not yet unregistered, by library path. */
    std::map<std::string, const ast_module_info *> resident;
    std::vector<std::string> queued_reloads; // names; an empty name stands for every module
    /* Modules whose unload failed at shutdown: their library stays open, so the record does. */
    std::vector<ast_module *> stranded;
};

/* Never destroyed: libraries still open at exit unregister from their destructors. */
Loader &loader()
{
    static auto *state = new Loader;
    return *state;
}

/* The library being opened by this thread, and the module information it registered. */
struct Opening {
    std::string path;
    const ast_module_info *info = nullptr;
};
thread_local Opening *opening = nullptr;

/* "res_pjsip.so", "res_pjsip" -> "res_pjsip". */
std::string base_name(const char *name)
{
    std::string base = name ? name : "";
    if (base.size() > 3 && base.compare(base.size() - 3, 3, ".so") == 0) {
        base.resize(base.size() - 3);
    }
    return base;
}

/* The module known by, or opened as, \a name; caller holds Loader::lock. */
ast_module *find_locked(const std::string &name)
{
    Loader &l = loader();
    for (ast_module *mod : l.modules) {
        if (mod->name == name) {
            return mod;
        }
    }
    for (ast_module *mod : l.modules) {
        if (mod->file == name) {
            return mod;
        }
    }
    return nullptr;
}

ast_module *find_module(const std::string &name)
{
    std::lock_guard<std::mutex> guard(loader().lock);
    return find_locked(name);
}

ast_module *find_running(const std::string &name)
{
    ast_module *mod = find_module(name);
    return mod && mod->running ? mod : nullptr;
}

bool still_listed(const ast_module *mod)
{
    Loader &l = loader();
    std::lock_guard<std::mutex> guard(l.lock);
    return std::find(l.modules.begin(), l.modules.end(), mod) != l.modules.end();
}

void unlist(const ast_module *mod)
{
    Loader &l = loader();
    std::lock_guard<std::mutex> guard(l.lock);
    l.modules.erase(std::remove(l.modules.begin(), l.modules.end(), mod), l.modules.end());
}

/* Forget a module that is not running: its leftover commands, its handle, its library. */
void discard(ast_module *mod)
{
    unlist(mod);
    pbx::cli_unregister_module(mod);
    mod->info->self = nullptr;
    dlclose(mod->library);
    delete mod;
}

/*
 * Open \a path with \a mode; \a info receives the module information its library registered
 * while it was being opened, or null when its constructor did not run during this open: when it
 * declares no module, or when the library was never really closed since an earlier open (the
 * dynamic linker keeps a library with a GNU-unique symbol loaded, so its constructor does not
 * run again). \a resident tells the second case.
 */
void *open_library(const std::string &path, int mode, const ast_module_info **info, bool *resident)
{
    Opening here{path};
    Opening *outer = opening;
    opening = &here;
    void *library = dlopen(path.c_str(), mode);
    opening = outer;
    *info = here.info;
    Loader &l = loader();
    std::lock_guard<std::mutex> guard(l.lock);
    *resident = l.resident.count(path) > 0;
    return library;
}

/* The error of a library whose constructor did not register a module during its open. */
void report_unregistered(const std::string &name, bool resident)
{
    if (resident) {
        ast_log(LOG_ERROR, "Module '%s.so' did not register itself during load\n", name.c_str());
    } else {
        ast_log(LOG_ERROR, "Module '%s' declares no module information\n", name.c_str());
    }
}

/* The priority a module starts at: its own with AST_MODFLAG_LOAD_ORDER, the default otherwise. */
int start_priority(const ast_module *mod)
{
    if (mod->info->flags & AST_MODFLAG_LOAD_ORDER) {
        return mod->info->load_pri;
    }
    return AST_MODPRI_DEFAULT;
}

/*
 * Loading is two steps, both named load_module as the loader's log lines have it: opening and
 * starting.
 *
 * Open module \a name without starting it: its library opened (again with global symbols when
 * it asks for them) and its record listed. \a opened receives the record.
 * \retval 0 opened, 2 already loaded or opened, -1 failed, -2 could not be opened.
 * Caller holds Loader::busy.
 */
int load_module(const char *name, ast_module **opened)
{
    *opened = nullptr;
    std::string base = base_name(name);
    if (base.empty()) {
        ast_log(LOG_ERROR, "No module name given to load\n");
        return -2;
    }
    Loader &l = loader();
    std::string path;
    {
        std::lock_guard<std::mutex> guard(l.lock);
        if (!l.started) {
            ast_log(LOG_ERROR, "Module '%s' not loaded: the host is not running\n", base.c_str());
            return -1;
        }
        if (find_locked(base)) {
            return 2;
        }
        path = l.module_dir + "/" + base + ".so";
    }
    if (pbx::allocation_should_fail()) {
        ast_log(LOG_ERROR, "Module '%s' not loaded: out of memory\n", base.c_str());
        return -1;
    }

    const ast_module_info *info = nullptr;
    bool resident = false;
    dlerror();
    void *library = open_library(path, RTLD_NOW | RTLD_LOCAL, &info, &resident);
    if (!library) {
        const char *why = dlerror();
        ast_log(LOG_ERROR, "Module '%s' could not be opened: %s\n", base.c_str(),
                why ? why : "unknown error");
        return -2;
    }
    if (!info) {
        report_unregistered(base, resident);
        dlclose(library);
        return -1;
    }
    std::string known = info->name && *info->name ? base_name(info->name) : base;
    if (find_module(known)) {
        ast_log(LOG_ERROR, "Module '%s' (from '%s.so') is already loaded\n", known.c_str(),
                base.c_str());
        dlclose(library);
        return -1;
    }
    if (info->flags & AST_MODFLAG_GLOBAL_SYMBOLS) {
        // Its symbols serve the modules opened after it. As the PBX's loader does, the library
        // is closed and opened again with global symbols, and must register itself again: a
        // library that the close leaves loaded is refused here, as it would be there.
        dlclose(library);
        dlerror();
        library = open_library(path, RTLD_NOW | RTLD_GLOBAL, &info, &resident);
        if (!library) {
            const char *why = dlerror();
            ast_log(LOG_ERROR, "Module '%s' could not be opened with global symbols: %s\n",
                    known.c_str(), why ? why : "unknown error");
            return -1;
        }
        if (!info) {
            report_unregistered(base, true);
            dlclose(library);
            return -1;
        }
    }

    auto *mod = new (std::nothrow) ast_module;
    if (!mod) {
        ast_log(LOG_ERROR, "Module '%s' not loaded: out of memory\n", known.c_str());
        dlclose(library);
        return -1;
    }
    mod->info = const_cast<ast_module_info *>(info); // the module's own, writable declaration
    mod->name = known;
    mod->file = base;
    mod->library = library;
    mod->info->self = mod;
    {
        std::lock_guard<std::mutex> guard(l.lock);
        l.modules.push_back(mod);
    }
    *opened = mod;
    return 0;
}

/*
 * Start an opened module: it takes its place at the end of the start order and its load runs.
 * \retval 0 running, 1 declined (reported, closed again), -1 failed (closed again).
 * Caller holds Loader::busy.
 */
int load_module(ast_module *mod)
{
    Loader &l = loader();
    {
        std::lock_guard<std::mutex> guard(l.lock);
        l.modules.erase(std::remove(l.modules.begin(), l.modules.end(), mod), l.modules.end());
        l.modules.push_back(mod);
    }
    mod->started = true;
    const ast_module_info *info = mod->info;
    std::string known = mod->name;
    enum ast_module_load_result result = info->load ? info->load() : AST_MODULE_LOAD_SUCCESS;
    switch (result) {
    case AST_MODULE_LOAD_SUCCESS:
    case AST_MODULE_LOAD_PRIORITY:
        mod->running = true;
        ast_verb(2, "Loaded module '%s' (%s)\n", known.c_str(),
                 info->description ? info->description : "");
        return 0;
    case AST_MODULE_LOAD_DECLINE:
    case AST_MODULE_LOAD_SKIP:
        ast_log(LOG_WARNING, "Module '%s' declined to load.\n", known.c_str());
        discard(mod);
        return 1;
    default:
        ast_log(LOG_ERROR, "Module '%s' failed to load.\n", known.c_str());
        discard(mod);
        return -1;
    }
}

/* Open and start at once: "module load NAME" and pbx_module_load. */
int load_module(const char *name)
{
    std::lock_guard<std::recursive_mutex> busy(loader().busy);
    ast_module *mod = nullptr;
    int opened = load_module(name, &mod);
    return opened == 0 ? load_module(mod) : opened;
}

/* Unload a listed, running module; caller holds Loader::busy. */
int unload_record(ast_module *mod, bool force)
{
    std::string name = mod->name;
    int count = mod->use_count.load();
    if (!force && count > 0) {
        ast_log(LOG_WARNING, "Soft unload failed, '%s' has use count %d\n", name.c_str(), count);
        return -1;
    }
    mod->running = false;
    int result = mod->info->unload ? mod->info->unload() : 0;
    if (result != 0) {
        if (!force) {
            ast_log(LOG_WARNING, "Module '%s' refused to unload\n", name.c_str());
            mod->running = true;
            return -1;
        }
        ast_log(LOG_ERROR, "Module '%s' failed to unload; its library stays open\n", name.c_str());
        unlist(mod);
        pbx::cli_unregister_module(mod);
        std::lock_guard<std::mutex> guard(loader().lock);
        loader().stranded.push_back(mod);
        return 0;
    }
    discard(mod);
    ast_verb(2, "Unloaded module '%s'\n", name.c_str());
    return 0;
}

int unload_module(const char *name, bool force)
{
    std::string base = base_name(name);
    std::lock_guard<std::recursive_mutex> busy(loader().busy);
    ast_module *mod = find_running(base);
    if (!mod) {
        ast_log(LOG_WARNING, "Unload failed, module '%s' is not loaded\n", base.c_str());
        return -1;
    }
    return unload_record(mod, force);
}

/*
 * A graceful stop's unloading: in reverse start order, a module in use (use count above 0)
 * skipped, and round again while a round unloaded something, since a module unloaded late in a
 * round may have released one skipped earlier. \retval how many modules stay loaded.
 */
int unload_gracefully()
{
    Loader &l = loader();
    {
        std::lock_guard<std::mutex> guard(l.lock);
        l.started = false; // no module loads once the stop has begun
    }
    std::lock_guard<std::recursive_mutex> busy(l.busy);
    for (bool unloaded = true; unloaded;) {
        unloaded = false;
        std::vector<ast_module *> snapshot;
        {
            std::lock_guard<std::mutex> guard(l.lock);
            snapshot = l.modules;
        }
        for (auto it = snapshot.rbegin(); it != snapshot.rend(); ++it) {
            ast_module *mod = *it;
            // An unload earlier in this round may have unloaded this one too.
            if (!still_listed(mod) || !mod->running || mod->use_count.load() > 0) {
                continue;
            }
            if (unload_record(mod, false) == 0) {
                unloaded = true;
            }
        }
    }
    int left = 0;
    {
        std::lock_guard<std::mutex> guard(l.lock);
        for (const ast_module *mod : l.modules) {
            left += mod->running ? 1 : 0;
        }
    }
    if (left > 0) {
        ast_log(LOG_WARNING, "Some modules could not be unloaded, switching to fast shutdown\n");
    }
    return left;
}

enum ast_module_reload_result reload_one(ast_module *mod)
{
    if (!mod->running) {
        return AST_MODULE_RELOAD_UNINITIALIZED;
    }
    if (!mod->info->reload) {
        return AST_MODULE_RELOAD_NOT_IMPLEMENTED;
    }
    ast_verb(3, "Reloading module '%s' (%s)\n", mod->name.c_str(),
             mod->info->description ? mod->info->description : "");
    return mod->info->reload() ? AST_MODULE_RELOAD_ERROR : AST_MODULE_RELOAD_SUCCESS;
}

/* Every running module that can reload, in load order; an error from any is the result. */
enum ast_module_reload_result reload_all()
{
    std::vector<ast_module *> snapshot;
    {
        std::lock_guard<std::mutex> guard(loader().lock);
        snapshot = loader().modules;
    }
    enum ast_module_reload_result overall = AST_MODULE_RELOAD_SUCCESS;
    for (ast_module *mod : snapshot) {
        // A module reloaded earlier may have unloaded a later one.
        if (!still_listed(mod) || !mod->running || !mod->info->reload) {
            continue;
        }
        if (reload_one(mod) == AST_MODULE_RELOAD_ERROR) {
            overall = AST_MODULE_RELOAD_ERROR;
        }
    }
    return overall;
}

enum ast_module_reload_result reload_module(const char *name)
{
    Loader &l = loader();
    std::string base = name ? base_name(name) : std::string();
    {
        std::lock_guard<std::mutex> guard(l.lock);
        if (!l.started) {
            return AST_MODULE_RELOAD_UNINITIALIZED;
        }
        if (!pbx_host_fully_booted()) {
            auto &queue = l.queued_reloads;
            if (std::find(queue.begin(), queue.end(), base) == queue.end()) {
                queue.push_back(base);
            }
            return AST_MODULE_RELOAD_QUEUED;
        }
    }
    std::unique_lock<std::recursive_mutex> reloading(l.reloading, std::try_to_lock);
    if (!reloading.owns_lock()) {
        return AST_MODULE_RELOAD_IN_PROGRESS;
    }
    std::lock_guard<std::recursive_mutex> busy(l.busy);
    if (base.empty()) {
        return reload_all();
    }
    ast_module *mod = find_module(base);
    return mod ? reload_one(mod) : AST_MODULE_RELOAD_NOT_FOUND;
}

/* The n-th name beginning with \a word among \a names, ast_malloc'd for completion. */
char *nth_completion(const std::vector<std::string> &names, const char *word, int n)
{
    size_t len = word ? std::strlen(word) : 0;
    int seen = 0;
    for (const std::string &name : names) {
        if (strncasecmp(name.c_str(), word ? word : "", len) == 0 && seen++ == n) {
            return ast_strdup(name.c_str());
        }
    }
    return nullptr;
}

std::vector<std::string> running_names()
{
    std::vector<std::string> names;
    std::lock_guard<std::mutex> guard(loader().lock);
    for (const ast_module *mod : loader().modules) {
        if (mod->running) {
            names.push_back(mod->name);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

/* The modules the module directory offers, for completing "module load". */
std::vector<std::string> available_names()
{
    std::string dir;
    {
        std::lock_guard<std::mutex> guard(loader().lock);
        dir = loader().module_dir;
    }
    std::vector<std::string> names;
    if (DIR *listing = opendir(dir.c_str())) {
        while (dirent *entry = readdir(listing)) {
            std::string file = entry->d_name;
            if (file.size() > 3 && file.compare(file.size() - 3, 3, ".so") == 0) {
                names.push_back(base_name(file.c_str()));
            }
        }
        closedir(listing);
    }
    std::sort(names.begin(), names.end());
    return names;
}

char *handle_module_load(ast_cli_entry *e, int cmd, ast_cli_args *a)
{
    switch (cmd) {
    case CLI_INIT:
        e->command = (char *)"module load";
        e->usage = "Usage: module load NAME\n"
                   "       Loads module NAME (with or without \".so\") from the module "
                   "directory.\n";
        return nullptr;
    case CLI_GENERATE:
        return a->pos == e->args ? nth_completion(available_names(), a->word, a->n) : nullptr;
    }
    if (a->argc != e->args + 1) {
        return CLI_SHOWUSAGE;
    }
    std::string name = base_name(a->argv[e->args]);
    switch (pbx_module_load(a->argv[e->args])) {
    case 0:
        ast_cli(a->fd, "Loaded module '%s'\n", name.c_str());
        return CLI_SUCCESS;
    case 1:
        ast_cli(a->fd, "Module '%s' declined to load\n", name.c_str());
        return CLI_SUCCESS;
    case 2:
        ast_cli(a->fd, "Module '%s' is already loaded\n", name.c_str());
        return CLI_SUCCESS;
    default:
        ast_cli(a->fd, "Unable to load module '%s'\n", name.c_str());
        return CLI_FAILURE;
    }
}

char *handle_module_unload(ast_cli_entry *e, int cmd, ast_cli_args *a)
{
    switch (cmd) {
    case CLI_INIT:
        e->command = (char *)"module unload";
        e->usage = "Usage: module unload [-f] NAME\n"
                   "       Unloads module NAME, unless it is in use (its use count is above 0).\n"
                   "       -f: unload it even while it is in use.\n";
        return nullptr;
    case CLI_GENERATE: {
        bool forced = a->pos > e->args && strcasecmp(a->argv[e->args], "-f") == 0;
        return a->pos == e->args || (forced && a->pos == e->args + 1)
                   ? nth_completion(running_names(), a->word, a->n)
                   : nullptr;
    }
    }
    int next = e->args;
    bool force = false;
    if (next < a->argc && a->argv[next][0] == '-') {
        if (std::strcmp(a->argv[next], "-f") != 0) {
            return CLI_SHOWUSAGE;
        }
        force = true;
        ++next;
    }
    if (a->argc != next + 1) {
        return CLI_SHOWUSAGE;
    }
    const char *typed = a->argv[next];
    std::string name = base_name(typed);
    if (pbx_module_unload(typed, force ? 1 : 0) != 0) {
        ast_cli(a->fd, "Unable to unload module '%s'\n", name.c_str());
        return CLI_FAILURE;
    }
    ast_cli(a->fd, "Unloaded module '%s'\n", name.c_str());
    return CLI_SUCCESS;
}

char *handle_module_reload(ast_cli_entry *e, int cmd, ast_cli_args *a)
{
    switch (cmd) {
    case CLI_INIT:
        e->command = (char *)"module reload";
        e->usage = "Usage: module reload [NAME]\n"
                   "       Reloads module NAME, or every module that can reload.\n";
        return nullptr;
    case CLI_GENERATE:
        return a->pos == e->args ? nth_completion(running_names(), a->word, a->n) : nullptr;
    }
    if (a->argc > e->args + 1) {
        return CLI_SHOWUSAGE;
    }
    const char *typed = a->argc > e->args ? a->argv[e->args] : nullptr;
    std::string name = typed ? base_name(typed) : std::string();
    switch (ast_module_reload(typed)) {
    case AST_MODULE_RELOAD_SUCCESS:
        if (typed) {
            ast_cli(a->fd, "Module '%s' reloaded\n", name.c_str());
        } else {
            ast_cli(a->fd, "Modules reloaded\n");
        }
        return CLI_SUCCESS;
    case AST_MODULE_RELOAD_QUEUED:
        ast_cli(a->fd, "Reload queued until start-up is complete\n");
        return CLI_SUCCESS;
    case AST_MODULE_RELOAD_NOT_FOUND:
        ast_cli(a->fd, "Module '%s' is not loaded\n", name.c_str());
        return CLI_SUCCESS;
    case AST_MODULE_RELOAD_ERROR:
        if (typed) {
            ast_cli(a->fd, "Module '%s' reported a reload failure\n", name.c_str());
        } else {
            ast_cli(a->fd, "A module reported a reload failure\n");
        }
        return CLI_FAILURE;
    case AST_MODULE_RELOAD_IN_PROGRESS:
        ast_cli(a->fd, "A module reload is already in progress; try again later\n");
        return CLI_SUCCESS;
    case AST_MODULE_RELOAD_UNINITIALIZED:
        ast_cli(a->fd, "Module '%s' is not running\n", name.c_str());
        return CLI_SUCCESS;
    case AST_MODULE_RELOAD_NOT_IMPLEMENTED:
        ast_cli(a->fd, "Module '%s' does not support reloads\n", name.c_str());
        return CLI_SUCCESS;
    }
    return CLI_SUCCESS;
}

char *handle_module_show(ast_cli_entry *e, int cmd, ast_cli_args *a)
{
    switch (cmd) {
    case CLI_INIT:
        e->command = (char *)"module show";
        e->usage = "Usage: module show\n"
                   "       Lists the loaded modules: name, description and use count.\n";
        return nullptr;
    case CLI_GENERATE:
        return nullptr;
    }
    if (a->argc != e->args) {
        return CLI_SHOWUSAGE;
    }
    struct Row {
        std::string name;
        std::string description;
        int use_count;
    };
    std::vector<Row> rows;
    {
        std::lock_guard<std::mutex> guard(loader().lock);
        for (const ast_module *mod : loader().modules) {
            if (mod->running) {
                const char *description = mod->info->description;
                rows.push_back({mod->name, description ? description : "", mod->use_count.load()});
            }
        }
    }
    std::sort(rows.begin(), rows.end(), [](const Row &x, const Row &y) { return x.name < y.name; });
    ast_cli(a->fd, "%-30s %-50s %s\n", "Module", "Description", "Use Count");
    for (const Row &row : rows) {
        ast_cli(a->fd, "%-30s %-50s %d\n", row.name.c_str(), row.description.c_str(),
                row.use_count);
    }
    ast_cli(a->fd, "%zu module%s loaded\n", rows.size(), rows.size() == 1 ? "" : "s");
    return CLI_SUCCESS;
}

ast_cli_entry module_cli_commands[] = {
    AST_CLI_DEFINE(handle_module_load, "Load a module"),
    AST_CLI_DEFINE(handle_module_unload, "Unload a module"),
    AST_CLI_DEFINE(handle_module_reload, "Reload one module, or every module"),
    AST_CLI_DEFINE(handle_module_show, "List the loaded modules"),
};

} // namespace

namespace pbx
{

/* Called by the host at start: where modules come from, and the loader's console commands. */
int module_start(const char *module_dir)
{
    Loader &l = loader();
    {
        std::lock_guard<std::mutex> guard(l.lock);
        l.module_dir = module_dir;
        l.queued_reloads.clear();
        l.started = true;
    }
    return __ast_cli_register_multiple(module_cli_commands, ARRAY_LEN(module_cli_commands),
                                       nullptr);
}

/* Called by the host at stop: unload every module, newest first, whatever its use count. */
void module_stop()
{
    Loader &l = loader();
    {
        // No load starts from here on, not even from a console command already running.
        std::lock_guard<std::mutex> guard(l.lock);
        l.started = false;
    }
    {
        std::lock_guard<std::recursive_mutex> busy(l.busy);
        for (;;) {
            ast_module *newest = nullptr;
            {
                std::lock_guard<std::mutex> guard(l.lock);
                if (l.modules.empty()) {
                    break;
                }
                newest = l.modules.back();
            }
            if (newest->started) {
                unload_record(newest, true);
            } else {
                discard(newest); // opened by a start-up that stopped before starting it
            }
        }
    }
    ast_cli_unregister_multiple(module_cli_commands, ARRAY_LEN(module_cli_commands));
    std::lock_guard<std::mutex> guard(l.lock);
    l.queued_reloads.clear();
}

/* Start-up is complete: run the reloads queued during it, in the order they were asked for. */
void module_run_queued_reloads()
{
    std::vector<std::string> queued;
    {
        std::lock_guard<std::mutex> guard(loader().lock);
        queued.swap(loader().queued_reloads);
    }
    for (const std::string &name : queued) {
        if (ast_module_reload(name.empty() ? nullptr : name.c_str()) ==
            AST_MODULE_RELOAD_NOT_FOUND) {
            ast_log(LOG_WARNING, "Reload of module '%s' asked for during start-up: not loaded\n",
                    name.c_str());
        }
    }
}

} // namespace pbx

extern "C" {

/* The core's own handle: the core is not a loadable module. */
struct ast_module *AST_MODULE_SELF_SYM(void)
{
    return nullptr;
}

void ast_module_register(const struct ast_module_info *info)
{
    if (!info || !opening || opening->info) {
        return; // not opened by the loader, or a second declaration in one library
    }
    try {
        Loader &l = loader();
        std::lock_guard<std::mutex> guard(l.lock);
        l.resident[opening->path] = info;
        opening->info = info;
    } catch (const std::bad_alloc &) {
        // Unregistered: the load reports that the library declares no module.
    }
}

void ast_module_unregister(const struct ast_module_info *info)
{
    Loader &l = loader();
    std::lock_guard<std::mutex> guard(l.lock);
    for (auto it = l.resident.begin(); it != l.resident.end();) {
        it = it->second == info ? l.resident.erase(it) : std::next(it);
    }
}

struct ast_module *__ast_module_ref(struct ast_module *mod, const char *file, int line,
                                    const char *func)
{
    (void)file;
    (void)line;
    (void)func;
    if (mod) {
        mod->use_count.fetch_add(1);
    }
    return mod;
}

void __ast_module_unref(struct ast_module *mod, const char *file, int line, const char *func)
{
    if (!mod) {
        return;
    }
    int count = mod->use_count.load();
    while (count > 0 && !mod->use_count.compare_exchange_weak(count, count - 1)) {
    }
    if (count <= 0) {
        ast_log(__LOG_ERROR, file, line, func,
                "Module '%s' released a reference it does not hold\n", mod->name.c_str());
    }
}

enum ast_module_reload_result ast_module_reload(const char *name)
{
    try {
        return reload_module(name);
    } catch (const std::bad_alloc &) {
        return AST_MODULE_RELOAD_ERROR;
    }
}

int ast_module_check(const char *name)
{
    try {
        return find_running(base_name(name)) ? 1 : 0;
    } catch (const std::bad_alloc &) {
        return 0;
    }
}

const char *ast_module_name(const struct ast_module *mod)
{
    return mod ? mod->name.c_str() : nullptr;
}

int pbx_module_load(const char *name)
{
    try {
        return load_module(name);
    } catch (const std::bad_alloc &) {
        ast_log(LOG_ERROR, "Module '%s' not loaded: out of memory\n", name ? name : "");
        return -1;
    }
}

int pbx_module_unload(const char *name, int force)
{
    try {
        return unload_module(name, force != 0);
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

int pbx_modules_load_configured(void)
{
    struct ast_flags flags = {CONFIG_FLAG_NOCACHE};
    struct ast_config *cfg = ast_config_load2("modules.conf", "core", flags);
    if (cfg == CONFIG_STATUS_FILEMISSING) {
        ast_log(LOG_NOTICE, "No 'modules.conf' found; no modules loaded\n");
        return 0;
    }
    if (cfg == CONFIG_STATUS_FILEINVALID || cfg == CONFIG_STATUS_FILEUNCHANGED) {
        ast_log(LOG_ERROR, "'modules.conf' is invalid; no modules loaded\n");
        return -1;
    }
    try {
        std::lock_guard<std::recursive_mutex> busy(loader().busy);
        // Every module is opened first, in file order; a module that cannot be opened stops the
        // start-up before any module has started.
        std::vector<ast_module *> opened;
        int result = 0;
        for (struct ast_variable *var = ast_variable_browse(cfg, "modules"); var; var = var->next) {
            if (strcasecmp(var->name, "load") != 0) {
                continue;
            }
            ast_module *mod = nullptr;
            int outcome = load_module(var->value, &mod);
            if (outcome < 0) {
                result = -1;
                break;
            }
            if (mod) {
                opened.push_back(mod);
            }
        }
        ast_config_destroy(cfg);
        cfg = nullptr;
        // Then they start by priority, file order within one priority. A module that declines
        // is reported and is no failure; one that fails stops the start-up.
        std::stable_sort(opened.begin(), opened.end(),
                         [](const ast_module *x, const ast_module *y) {
                             return start_priority(x) < start_priority(y);
                         });
        size_t next = 0;
        while (result == 0 && next < opened.size()) {
            if (load_module(opened[next++]) < 0) {
                result = -1;
            }
        }
        // What a stopped start-up never started is closed again without its load being called
        // (a started record may be gone: a module that declines or fails is closed at once).
        for (; next < opened.size(); ++next) {
            discard(opened[next]);
        }
        return result;
    } catch (const std::bad_alloc &) {
        ast_log(LOG_ERROR, "The modules of 'modules.conf' not loaded: out of memory\n");
        if (cfg) {
            ast_config_destroy(cfg);
        }
        return -1;
    }
}

int pbx_modules_unload_gracefully(void)
{
    try {
        return unload_gracefully();
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

int pbx_module_use_count(const char *name)
{
    try {
        ast_module *mod = find_running(base_name(name));
        return mod ? mod->use_count.load() : -1;
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

} // extern "C"
