/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * The host side of the platform: what pbxhost (and an in-process test host) calls to start the
 * platform, load modules and stop. Never included by modules.
 */
#ifndef PBX_HOST_H
#define PBX_HOST_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

struct ast_sorcery;

/*!
 * \brief The "res_pjsip" sorcery instance (no new reference), or null while res_pjsip is not
 * loaded: the call of asterisk/res_pjsip.h, for host programs written in C++, which cannot
 * include that header.
 */
struct ast_sorcery *ast_sip_get_sorcery(void);

struct pbx_host_options {
    const char *config_dir; /*!< vantora.conf, pjsip.conf, modules.conf live here */
    const char *module_dir; /*!< where "NAME.so" is opened from */
    const char *var_dir;    /*!< data kept across restarts (null: "var" beside config_dir) */
    const char *log_file;   /*!< also append every log line here (null: none) */
    int debug_level;        /*!< global debug level */
    int log_to_stderr;      /*!< write log lines to standard error */
};

/*!
 * \brief Start the platform: directories, logger, libcurl's global initialisation, the core's
 * own console commands and wizards. \retval 0 on success, -1 on failure.
 */
int pbx_host_start(const struct pbx_host_options *options);
/*!
 * \brief Stop the in-process host (tests): unload every module still loaded, newest first in
 * start order, whatever its use count, then release the platform (libcurl's global cleanup
 * last). The process goes on; the host can be started again.
 */
void pbx_host_stop(void);

/*! How the host was asked to stop. */
enum pbx_host_stop_kind {
    PBX_STOP_NONE = 0,
    /*! "core stop now", SIGTERM, SIGINT: no module is unloaded. */
    PBX_STOP_NOW = 1,
    /*! "core stop gracefully", and the host's own ends: the modules are unloaded first. */
    PBX_STOP_GRACEFULLY = 2,
    /*! "core stop when convenient": as gracefully (the stand-in has no calls to wait for). */
    PBX_STOP_WHEN_CONVENIENT = 3,
};

/*!
 * \brief End the process as the PBX does, on any thread. PBX_STOP_GRACEFULLY and
 * PBX_STOP_WHEN_CONVENIENT first unload the modules (pbx_modules_unload_gracefully); every kind
 * then runs the exit handlers (those of pbx_host_at_exit, newest first, then the host's own: the
 * log file flushed and closed) and calls exit(\a status), so the static destructors of the
 * modules still loaded run with them loaded and their threads running. The first call ends the
 * process; a call on another thread meanwhile waits for that end and never returns either.
 */
void pbx_host_shutdown(enum pbx_host_stop_kind how, int status) __attribute__((noreturn));

/*!
 * \brief Run \a handler among the exit handlers of pbx_host_shutdown (never for pbx_host_stop).
 * It must not touch loaded modules. \retval 0, -1 when there is no room for it.
 */
int pbx_host_at_exit(void (*handler)(void));

/*!
 * \brief Load module \a name (with or without ".so").
 * \retval 0 loaded, 1 declined (reported), 2 already loaded, -1 failed, -2 could not be opened.
 */
int pbx_module_load(const char *name);
/*!
 * \brief Unload module \a name. A module with a use count above 0 is refused with the warning
 * "Soft unload failed, 'NAME' has use count N" unless \a force, which calls its unload whatever
 * the count ("module unload -f NAME"). \retval 0 unloaded, -1 not.
 */
int pbx_module_unload(const char *name, int force);
/*!
 * \brief Start-up's loading: open every module of modules.conf ([modules], load = NAME) in file
 * order, then start them by load priority (load_pri with AST_MODFLAG_LOAD_ORDER, else
 * AST_MODPRI_DEFAULT), file order within one priority. A module that declines is reported and is
 * no failure. \retval 0, or -1 when one could not be opened (then none is started) or failed to
 * start (then the rest are not started).
 */
int pbx_modules_load_configured(void);
/*!
 * \brief A graceful stop's unloading: the modules in reverse start order, each in use (use count
 * above 0) skipped, round after round while one unloads; what stays is left loaded, with the
 * warning "Some modules could not be unloaded, switching to fast shutdown". No module loads
 * afterwards. \retval how many modules stay loaded.
 */
int pbx_modules_unload_gracefully(void);
/*! \brief Mark start-up complete and run the reloads queued before it. */
void pbx_host_startup_complete(void);
/*! \brief Non-zero once start-up is complete. */
int pbx_host_fully_booted(void);
/*! \brief The use count of module \a name (-1 when not loaded). */
int pbx_module_use_count(const char *name);

/*!
 * \brief Global debug level, and the level of one module (its AST_MODULE, with or without ".so")
 * or source file (as the compiler's __FILE__ names it, exactly); 0 removes it.
 */
void pbx_debug_set(int level);
void pbx_debug_set_module(const char *name, int level);

/*! \brief Log file (null: none). \retval 0, -1 when it cannot be opened. */
int pbx_logger_set_file(const char *path);
void pbx_logger_set_stderr(int enabled);

/*! \brief Set by res_pjsip.so at load (its instance) and cleared at unload. */
void pbx_sip_set_sorcery(struct ast_sorcery *sorcery);

/*! \brief The stop a "core stop ..." command asked for; PBX_STOP_NONE before any. */
enum pbx_host_stop_kind pbx_host_stop_requested(void);

/*!
 * \brief The version line, "pbxhost VERSION" with the project's version and no line feed: what
 * "core show version" and "pbxhost -V" print. Static storage; never null.
 */
const char *pbx_host_version(void);

#ifdef __cplusplus
}
#endif

#endif
