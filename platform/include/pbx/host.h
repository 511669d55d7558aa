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
 * \brief Stop: unload every module still loaded, in reverse order of loading (whatever its use
 * count), then release the platform (libcurl's global cleanup last).
 */
void pbx_host_stop(void);

/*!
 * \brief Load module \a name (with or without ".so").
 * \retval 0 loaded, 1 declined (reported), 2 already loaded, -1 failed, -2 could not be opened.
 */
int pbx_module_load(const char *name);
/*!
 * \brief Unload module \a name. A module with a use count above 0 is refused with the warning
 * "Soft unload failed, 'NAME' has use count N" unless \a force. \retval 0 unloaded, -1 not.
 */
int pbx_module_unload(const char *name, int force);
/*! \brief Load the modules of modules.conf ([modules], load = NAME) in file order.
 * \retval 0, or -1 when one of them could not be opened. */
int pbx_modules_load_configured(void);
/*! \brief Mark start-up complete and run the reloads queued before it. */
void pbx_host_startup_complete(void);
/*! \brief Non-zero once start-up is complete. */
int pbx_host_fully_booted(void);
/*! \brief The use count of module \a name (-1 when not loaded). */
int pbx_module_use_count(const char *name);

/*! \brief Global debug level, and the level of one module or source file base name (0 removes). */
void pbx_debug_set(int level);
void pbx_debug_set_module(const char *name, int level);

/*! \brief Log file (null: none). \retval 0, -1 when it cannot be opened. */
int pbx_logger_set_file(const char *path);
void pbx_logger_set_stderr(int enabled);

/*! \brief Set by res_pjsip.so at load (its instance) and cleared at unload. */
void pbx_sip_set_sorcery(struct ast_sorcery *sorcery);

/*! \brief True when "core stop now" was asked for. */
int pbx_host_stop_requested(void);

/*!
 * \brief The version line, "pbxhost VERSION" with the project's version and no line feed: what
 * "core show version" and "pbxhost -V" print. Static storage; never null.
 */
const char *pbx_host_version(void);

#ifdef __cplusplus
}
#endif

#endif
