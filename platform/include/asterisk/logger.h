/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * The logger. Lines go to standard error (and to the log file when one is set) as
 *   [YYYY-MM-DD HH:MM:SS.mmm] LEVEL[TID]: FILE:LINE FUNCTION: MESSAGE
 * FILE is the compiler's __FILE__ as it is. Lines written by several threads at once never
 * interleave.
 */
#ifndef PBX_ASTERISK_LOGGER_H
#define PBX_ASTERISK_LOGGER_H

#ifndef PBX_ASTERISK_H
#error "Include \"asterisk.h\" first, before any other header of the source file"
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define __LOG_DEBUG 0
#define __LOG_TRACE 1
#define __LOG_NOTICE 2
#define __LOG_WARNING 3
#define __LOG_ERROR 4
#define __LOG_VERBOSE 5

#define _A_ __FILE__, __LINE__, __func__

#define LOG_DEBUG __LOG_DEBUG, _A_
#define LOG_NOTICE __LOG_NOTICE, _A_
#define LOG_WARNING __LOG_WARNING, _A_
#define LOG_ERROR __LOG_ERROR, _A_
#define LOG_VERBOSE __LOG_VERBOSE, _A_
#define AST_LOG_DEBUG __LOG_DEBUG, _A_

/*! \brief Write one log line of \a level (use the LOG_* macros for the first four arguments). */
void ast_log(int level, const char *file, int line, const char *function, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));

/*! \brief Write a verbose message (level is informational only). */
void __ast_verbose(const char *file, int line, const char *func, int level, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
#define ast_verbose(...) __ast_verbose(__FILE__, __LINE__, __func__, -1, __VA_ARGS__)
#define ast_verb(level, ...) __ast_verbose(__FILE__, __LINE__, __func__, level, __VA_ARGS__)

/*! \brief The debug level set for module \a module (with or without ".so"; 0 when none). */
unsigned int ast_debug_get_by_module(const char *module);

/*! \brief The global debug level ("core set debug N"). */
int ast_option_debug(void);

/*
 * True when a debug message of \a level from this module and source file is written: the global
 * level, the level of the module, or that of the source file (its __FILE__ exactly) reaches it.
 */
int __pbx_debug_atleast(int level, const char *module, const char *file);

#ifndef AST_MODULE
#define AST_MODULE ""
#endif

#define DEBUG_ATLEAST(level) __pbx_debug_atleast((level), AST_MODULE, __FILE__)

/*! \brief Log a debug message when DEBUG_ATLEAST(level). */
#define ast_debug(level, ...)                                                                      \
    do {                                                                                           \
        if (DEBUG_ATLEAST(level)) {                                                                \
            ast_log(AST_LOG_DEBUG, __VA_ARGS__);                                                   \
        }                                                                                          \
    } while (0)

#ifdef __cplusplus
}
#endif

#endif
