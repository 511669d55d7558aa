/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * Broken-down time in a named zone, the platform's replacement for localtime_r and strftime
 * (which utils.h makes unusable in modules).
 */
#ifndef PBX_ASTERISK_LOCALTIME_H
#define PBX_ASTERISK_LOCALTIME_H

#ifndef PBX_ASTERISK_H
#error "Include \"asterisk.h\" first, before any other header of the source file"
#endif

#include <stddef.h>
#include <sys/time.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/*! \brief A broken-down time: struct tm's fields, with microseconds. */
struct ast_tm {
    int tm_sec;
    int tm_min;
    int tm_hour;
    int tm_mday;
    int tm_mon;
    int tm_year;
    int tm_wday;
    int tm_yday;
    int tm_isdst;
    long tm_gmtoff;
    char *tm_zone;
    int tm_usec;
};

/*!
 * \brief \a timep broken down in time zone \a zone (null or empty: the local zone) into \a p_tm.
 * \return \a p_tm, or null when the time cannot be represented.
 */
struct ast_tm *ast_localtime(const struct timeval *timep, struct ast_tm *p_tm, const char *zone);

/*!
 * \brief Format \a tm into \a buf of \a len bytes, as strftime does (and "%q" for the
 * milliseconds, "%1q" to "%6q" for that many digits of the fraction of a second).
 * \return the number of bytes written, without the terminating NUL; 0 when it does not fit.
 */
int ast_strftime(char *buf, size_t len, const char *format, const struct ast_tm *tm);

/*! \brief The time \a tmp stands for in zone \a zone (null or empty: local); -1 when invalid. */
struct timeval ast_mktime(struct ast_tm *const tmp, const char *zone);

#ifdef __cplusplus
}
#endif

#endif
