/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * Allocation and small utilities.
 *
 * Every allocation function can be made to fail on demand (see pbx/testing.h); memory from any of
 * them is released with ast_free.
 *
 * From the end of this header on, the C library's calls that the platform replaces are compile
 * errors naming the replacement (the allocation family: see asterisk/astmm.h). They are defined
 * after the system headers this header includes, so only the including file's own text after it
 * is hit: C and C++ standard headers come before the first platform header.
 */
#ifndef PBX_ASTERISK_UTILS_H
#define PBX_ASTERISK_UTILS_H

#ifndef PBX_ASTERISK_H
#error "Include \"asterisk.h\" first, before any other header of the source file"
#endif

#include <stddef.h>
#include <stdarg.h>
/* Every header that declares one of the names made unusable below, before they are. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <sched.h>
#include <sys/resource.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <netdb.h>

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

/*!
 * \brief Run the calling thread with real-time (round-robin) scheduling when \a pri is non-zero,
 * with normal scheduling otherwise.
 * \retval 0 on success, -1 when the system refuses (real-time scheduling needs privileges).
 */
int ast_set_priority(int pri);

/*!
 * \brief \a ia in dotted-quad form.
 * \return a buffer of the calling thread, overwritten by its next call.
 */
const char *ast_inet_ntoa(struct in_addr ia);

/*! Room for one host look-up: the entry and the storage its pointers point into. */
struct ast_hostent {
    struct hostent hp;
    char buf[1024];
};

/*!
 * \brief Look up the IPv4 addresses of \a host (a name or a dotted quad) into \a hp.
 * \return &hp->hp, or null when the host is unknown or does not fit.
 */
struct hostent *ast_gethostbyname(const char *host, struct ast_hostent *hp);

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

#include "asterisk/astmm.h"

/*
 * The calls that are never to be used, whatever ASTMM_LIBC says: not thread-safe, or bypassing
 * what the platform does for them. The platform's own implementation, and the programs that host
 * it rather than plug into it (built with PBX_HOST_PROGRAM), are exempt.
 */
#if !defined(PBX_PLATFORM_INTERNAL) && !defined(PBX_HOST_PROGRAM)
#define localtime_r __dont_use_localtime_r_use_ast_localtime_and_ast_strftime__
#define strtok __dont_use_strtok_use_strtok_r__
#define setpriority __dont_use_setpriority_use_ast_set_priority__
#define sched_setscheduler __dont_use_sched_setscheduler_use_ast_set_priority__
#define strlcat __dont_use_strlcat_use_ast_str_or_ast_copy_string__
#define strlcpy __dont_use_strlcpy_use_ast_copy_string_or_ast_str__
#define inet_ntoa __dont_use_inet_ntoa_use_ast_inet_ntoa__
#define getprotobyname __getprotobyname_is_not_reentrant_use_getprotobyname_r__
#define gethostbyname __gethostbyname_is_not_reentrant_use_ast_gethostbyname__
#endif

#endif
