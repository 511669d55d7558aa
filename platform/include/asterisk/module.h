/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * Loadable modules: the module declaration, self-references and reloads.
 *
 * The build defines, for every source of a module, AST_MODULE (the module's name, a string) and
 * AST_MODULE_SELF_SYM (the name of the function that returns the module's own handle).
 */
#ifndef PBX_ASTERISK_MODULE_H
#define PBX_ASTERISK_MODULE_H

#ifndef PBX_ASTERISK_H
#error "Include \"asterisk.h\" first, before any other header of the source file"
#endif

#include <stddef.h> /* NULL, used by AST_MODULE_INFO */

#ifdef __cplusplus
extern "C" {
#endif

struct ast_module;

#define ASTERISK_GPL_KEY "This module is distributed under the terms of the GNU GPL, version 2."

enum ast_module_load_result {
    AST_MODULE_LOAD_SUCCESS = 0,  /*!< loaded and running */
    AST_MODULE_LOAD_DECLINE = 1,  /*!< declined to load; not an error for the host */
    AST_MODULE_LOAD_SKIP = 2,     /*!< already loaded */
    AST_MODULE_LOAD_PRIORITY = 3, /*!< loaded later by priority */
    AST_MODULE_LOAD_FAILURE = -1, /*!< failed; the host stops */
};

enum ast_module_reload_result {
    AST_MODULE_RELOAD_SUCCESS = 0,
    AST_MODULE_RELOAD_QUEUED,
    AST_MODULE_RELOAD_NOT_FOUND,
    AST_MODULE_RELOAD_ERROR,
    AST_MODULE_RELOAD_IN_PROGRESS,
    AST_MODULE_RELOAD_UNINITIALIZED,
    AST_MODULE_RELOAD_NOT_IMPLEMENTED,
};

enum ast_module_flags {
    AST_MODFLAG_DEFAULT = 0,
    AST_MODFLAG_GLOBAL_SYMBOLS = (1 << 0), /*!< opened with global symbols */
    AST_MODFLAG_LOAD_ORDER = (1 << 1),     /*!< load_pri is set */
};

/*!
 * Start-up opens every module first and then starts them by these priorities, lowest first; a
 * module without AST_MODFLAG_LOAD_ORDER starts at AST_MODPRI_DEFAULT. A graceful stop unloads in
 * the reverse of the start order.
 */
enum ast_module_load_priority {
    AST_MODPRI_REALTIME_DEPEND = 10,
    AST_MODPRI_REALTIME_DEPEND2 = 20,
    AST_MODPRI_REALTIME_DRIVER = 30,
    AST_MODPRI_CORE = 40,
    AST_MODPRI_TIMING = 50,
    AST_MODPRI_CHANNEL_DEPEND = 60,
    AST_MODPRI_CHANNEL_DRIVER = 70,
    AST_MODPRI_APP_DEPEND = 80,
    AST_MODPRI_DEVSTATE_PROVIDER = 90,
    AST_MODPRI_DEVSTATE_PLUGIN = 100,
    AST_MODPRI_DEFAULT = 128, /*!< modules without AST_MODFLAG_LOAD_ORDER start here */
};

enum ast_module_support_level {
    AST_MODULE_SUPPORT_UNKNOWN = 0,
    AST_MODULE_SUPPORT_CORE = 1,
    AST_MODULE_SUPPORT_EXTENDED = 2,
    AST_MODULE_SUPPORT_DEPRECATED = 3,
};

/*! What a module declares of itself. The loader fills in self. */
struct ast_module_info {
    struct ast_module *self;
    enum ast_module_load_result (*load)(void);
    int (*reload)(void);
    int (*unload)(void);
    const char *name;
    const char *description;
    const char *key;
    unsigned int flags;
    unsigned char load_pri;
    const char *requires;
    const char *optional_modules;
    const char *enhances;
    enum ast_module_support_level support_level;
};

/*! \brief Called when a module's library is opened and closed (see AST_MODULE_INFO). */
void ast_module_register(const struct ast_module_info *info);
void ast_module_unregister(const struct ast_module_info *info);

#ifdef AST_MODULE_SELF_SYM
/*! \brief The module's own handle (defined by AST_MODULE_INFO). */
struct ast_module *AST_MODULE_SELF_SYM(void);
#define AST_MODULE_SELF AST_MODULE_SELF_SYM()
#endif

/*!
 * The module declaration, positional form (for C++ modules). Declares the module information and
 * registers it with the loader when the library is opened.
 */
#define AST_MODULE_INFO(keystr, flags_to_set, desc, load_func, unload_func, reload_func,           \
                        load_priority, support)                                                    \
    static struct ast_module_info __mod_info = {                                                   \
        NULL,         load_func,     reload_func, unload_func, AST_MODULE, desc,    keystr,        \
        flags_to_set, load_priority, NULL,        NULL,        NULL,       support,                \
    };                                                                                             \
    static void __attribute__((constructor)) __reg_module(void)                                    \
    {                                                                                              \
        ast_module_register(&__mod_info);                                                          \
    }                                                                                              \
    static void __attribute__((destructor)) __unreg_module(void)                                   \
    {                                                                                              \
        ast_module_unregister(&__mod_info);                                                        \
    }                                                                                              \
    struct ast_module *AST_MODULE_SELF_SYM(void)                                                   \
    {                                                                                              \
        return __mod_info.self;                                                                    \
    }                                                                                              \
    static const __attribute__((unused)) struct ast_module_info *ast_module_info = &__mod_info

#define AST_MODULE_INFO_STANDARD(keystr, desc)                                                     \
    AST_MODULE_INFO(keystr, AST_MODFLAG_LOAD_ORDER, desc, load_module, unload_module, NULL,        \
                    AST_MODPRI_DEFAULT, AST_MODULE_SUPPORT_CORE)

/*! \brief Take a reference on module \a mod (its use count); returns \a mod. */
struct ast_module *__ast_module_ref(struct ast_module *mod, const char *file, int line,
                                    const char *func);
/*! \brief Drop a reference taken with __ast_module_ref. */
void __ast_module_unref(struct ast_module *mod, const char *file, int line, const char *func);
#define ast_module_ref(mod) __ast_module_ref(mod, __FILE__, __LINE__, __func__)
#define ast_module_unref(mod) __ast_module_unref(mod, __FILE__, __LINE__, __func__)

/*!
 * \brief Reload module \a name (with or without ".so"), or every module for null. Before
 * start-up is complete the request is queued and run when it completes.
 */
enum ast_module_reload_result ast_module_reload(const char *name);

/*! \brief Non-zero when module \a name is loaded. */
int ast_module_check(const char *name);
/*! \brief The name \a mod is known by. */
const char *ast_module_name(const struct ast_module *mod);

#ifdef __cplusplus
}
#endif

#endif
