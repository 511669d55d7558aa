/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * Allocation and small utilities.
 *
 * Every allocation function can be made to fail on demand (see pbx/testing.h); memory from any of
 * them is released with ast_free.
 */
#ifndef PBX_ASTERISK_UTILS_H
#define PBX_ASTERISK_UTILS_H

#ifndef PBX_ASTERISK_H
#error "Include \"asterisk.h\" first, before any other header of the source file"
#endif

#include <stddef.h>
#include <stdarg.h>

#ifdef __cplusplus
extern "C" {
#endif

/*! \brief Allocate \a len bytes. \retval null on failure. */
void *ast_malloc(size_t len);
/*! \brief Allocate \a num zeroed elements of \a len bytes. \retval null on failure. */
void *ast_calloc(size_t num, size_t len);
/*! \brief Resize \a p (null allocates). \retval null on failure, \a p untouched then. */
void *ast_realloc(void *p, size_t len);
/*! \brief Copy of \a str (null gives null). \retval null on failure. */
char *ast_strdup(const char *str);
/*! \brief Copy of at most \a len bytes of \a str, NUL-terminated. \retval null on failure. */
char *ast_strndup(const char *str, size_t len);
/*! \brief Format into a new string stored in \a *ret. \retval -1 on failure (then *ret is null). */
int ast_asprintf(char **ret, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int ast_vasprintf(char **ret, const char *fmt, va_list ap) __attribute__((format(printf, 2, 0)));
/*! \brief Release memory from any of the calls above; null is fine. */
void ast_free(void *p);
/*! \brief Release memory that the C library allocated (strdup, malloc). */
void ast_std_free(void *p);

#define ARRAY_LEN(a) (size_t)(sizeof(a) / sizeof(0 [a]))

#ifndef MIN
#define MIN(a, b) ((a) < (b) ? (a) : (b))
#endif
#ifndef MAX
#define MAX(a, b) ((a) > (b) ? (a) : (b))
#endif

#ifdef __cplusplus
}
#endif

#endif
